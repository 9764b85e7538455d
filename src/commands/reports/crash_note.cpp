/*
 * Turns the bytes of a crash note into a CrashNote and writes a queue entry as the panic report,
 * both kept in "reports" under the roaming folder. The bytes from read_crash_note go to
 * parse_crash_note. A failed read gives an empty string, which the parser turns down like a
 * malformed note, so the two cases look the same to a caller.
 */
#include "commands/reports/crash_note.hpp"

#include <charconv>

#include "commands/reports/report_queue.hpp"
#include "commands/reports/reports_state.hpp"
#include "core/log/diagnostics_files.hpp"

namespace ridod::reports {
namespace {

// Takes a line only when its "\n" is present, so a header line cut off midway counts as missing
// and `text` stays as it was.
std::optional<std::string_view> take_line(std::string_view& text) {
  const auto end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return line;
}

}  // namespace

std::optional<CrashNote> parse_crash_note(std::string_view bytes) {
  std::string_view rest = bytes;
  const auto magic = take_line(rest);
  const auto at_line = take_line(rest);
  const auto message_line = take_line(rest);
  const auto blank = take_line(rest);
  if (!magic || *magic != "ridod-crash 1" || !at_line || !at_line->starts_with("at ") || !message_line ||
      !message_line->starts_with("message ") || !blank || !blank->empty()) {
    return std::nullopt;
  }
  CrashNote note;
  const std::string_view digits = at_line->substr(3);
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), note.at);
  // The whole rest of the line must be the number: "at 12x", "at " and a value beyond 64 bits are
  // all refused.
  if (parsed.ec != std::errc{} || parsed.ptr != digits.data() + digits.size()) return std::nullopt;
  note.message = std::string(message_line->substr(8));
  if (!rest.empty()) note.log_tail = std::string(rest);
  return note;
}

std::filesystem::path crash_note_path(const std::filesystem::path& roaming_folder) {
  return roaming_folder / "reports" / crash_note_file_name;
}

std::string read_crash_note(const std::filesystem::path& roaming_folder) {
  auto bytes = log::read_diagnostics_file_capped(crash_note_path(roaming_folder), crash_note_read_cap);
  return bytes ? std::move(*bytes) : std::string();
}

Result<void, std::string> write_panic_report(const std::filesystem::path& roaming_folder, const Disk& entry) {
  auto text = write_report_queue_entry(entry);
  if (!text) return fail(std::move(text).error());
  // Checked before the write, so an oversized entry leaves an existing panic.json in place.
  if (text->size() > queue_entry_max_bytes) return fail(std::string(panic_report_too_large_text));
  return log::write_diagnostics_file_atomically(roaming_folder / "reports" / "panic.json", *text);
}

}  // namespace ridod::reports

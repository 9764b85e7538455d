/*
 * Writes and reads back a small log of started-file counts tied to one journal by its checksum.
 * The writer truncates the log, puts the checksum on the first line and then adds one checked line
 * per `record`, flushing each before it returns. The reader walks the same format from the top and
 * keeps the count of the last line that passes, so both sides must build the check through the
 * same helper.
 */
#include "blocks/managed/engine/journal_progress.hpp"

#include <charconv>

#include "core/crypto/sha256.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"

namespace ridod::managed {

namespace {

constexpr std::size_t check_digits = 16;
// A log of millions of lines is no log this program wrote.
constexpr std::uint64_t progress_read_cap = std::uint64_t{16} << 20;

// Hashes the journal checksum together with the count, so a line copied from another journal's
// log, or one whose digits changed, fails the comparison.
std::string check_of(std::string_view journal_checksum, std::uint64_t started) {
  const std::string text = std::string(journal_checksum) + ":" + std::to_string(started);
  return crypto::sha256_hex(text).substr(0, check_digits);
}

}  // namespace

std::string journal_progress_line(std::string_view journal_checksum, std::uint64_t started) {
  return std::to_string(started) + " " + check_of(journal_checksum, started) + "\n";
}

ManagedResult<JournalProgress> JournalProgress::begin(const std::filesystem::path& path,
                                                      std::string_view journal_checksum) {
  if (auto refused = fs::refuse_link_or_reparse_path(path); !refused) return fail(from_status(refused.error()));
  auto file = platform::File::open(path, {.mode = platform::OpenMode::write_truncate, .no_follow = true});
  if (!file) return fail(from_io(file.error()));
  // Every later line goes to the end, as the log is read.
  const std::string first = std::string(journal_checksum) + "\n";
  if (auto wrote = file->write_all(first); !wrote) return fail(from_io(wrote.error()));
  if (auto synced = file->sync(); !synced) return fail(from_io(synced.error()));
  return JournalProgress(std::move(*file), std::string(journal_checksum));
}

ManagedResult<void> JournalProgress::record(std::uint64_t started) {
  // The handle stays open from `begin` and writes where the last line ended, so calls must come
  // one at a time and in rising order.
  if (auto wrote = file_.write_all(journal_progress_line(journal_checksum_, started)); !wrote) {
    return fail(from_io(wrote.error()));
  }
  if (auto synced = file_.sync(); !synced) return fail(from_io(synced.error()));
  return {};
}

std::optional<std::uint64_t> read_journal_progress(const std::filesystem::path& path,
                                                   std::string_view journal_checksum, std::uint64_t file_count) {
  if (!fs::refuse_link_or_reparse_path(path)) return std::nullopt;
  auto text = fs::read_regular_file_capped(path, progress_read_cap);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  const auto first_end = rest.find('\n');
  // A first line without its newline counts as cut short, and the log is then refused even if the
  // checksum text is complete.
  if (first_end == std::string_view::npos || rest.substr(0, first_end) != journal_checksum) return std::nullopt;
  rest.remove_prefix(first_end + 1);
  std::uint64_t started = 0;
  // Whole lines only: a line cut short or damaged ends the log there. The
  // lines after it were never written, since each was flushed before the
  // next one was.
  for (;;) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) break;
    const auto line = rest.substr(0, end);
    const auto space = line.find(' ');
    if (space == std::string_view::npos || space == 0) break;
    std::uint64_t value = 0;
    const auto digits = line.substr(0, space);
    const auto [at, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The digits must be used up to the space: "12x" stops early, and a number too large for 64
    // bits sets the error. Either ends the log and keeps the count read so far.
    if (error != std::errc{} || at != digits.data() + digits.size()) break;
    if (line.substr(space + 1) != check_of(journal_checksum, value)) break;
    // A line with a valid check but an impossible count discredits the whole log instead of just
    // ending it. With 10 files, counts 4, 8 and then a torn line give 8, but 4, 8, 6 or 4, 12 give
    // none. A repeated count is accepted.
    if (value < started || value > file_count) return std::nullopt;
    started = value;
    rest.remove_prefix(end + 1);
  }
  return started;
}

}  // namespace ridod::managed

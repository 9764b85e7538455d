/*
 * Turns messages into redacted lines in one file per day and keeps recent lines in memory. An
 * append holds the sink's append mutex from the path check to the pruning and takes the names lock
 * and then the tail lock only for short stretches inside it; code that needs several of them must
 * take the append mutex first. The message is cleaned, stamped, written by appending or by
 * rewriting the file, added to the tail, and then outdated files go. A process-wide cell holds the
 * installed sink, and filling it also hands over the lines logged earlier.
 */
#include "core/log/log_sink.hpp"

#include <limits>
#include <mutex>
#include <utility>

#include "core/async/once_cell.hpp"
#include "core/log/diagnostics_files.hpp"
#include "core/log/log.hpp"
#include "core/log/log_text.hpp"
#include "core/text/redaction.hpp"
#include "core/text/unicode.hpp"
#include "platform/crash_capture.hpp"
#include "platform/fs.hpp"

namespace ridod::log {
namespace {

namespace fs = std::filesystem;

// Folds only A to Z, so "Users" equals "USERS", while bytes outside ASCII must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Stops at the smallest value instead of overflowing: with a = min + 5 and b = 10 the result is
// min. b must not be negative, or the sum in the test would itself overflow.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  if (a < std::numeric_limits<std::int64_t>::min() + b) return std::numeric_limits<std::int64_t>::min();
  return a - b;
}

// The new content of a file that the line would carry past the size cap:
// the old content's last 2.5 MiB, starting after the first newline in that
// part so no torn line is kept, then the line.
Result<std::string, std::string> rewritten_content(const fs::path& file, std::string_view line) {
  // Read with the same cap that write_line tests, so a file that has grown past it by now fails
  // here rather than being loaded.
  auto bytes = read_diagnostics_file_capped(file, max_log_file_bytes);
  if (!bytes) return fail(std::move(bytes).error());
  const std::string old_text = text::lossy_utf8(*bytes);
  std::string_view part = old_text;
  if (part.size() > log_rewrite_keep_bytes) {
    // The cut is measured in the decoded text, whose length can differ from the file's because
    // invalid bytes are replaced, and is moved up to a character boundary.
    part.remove_prefix(text::ceil_char_boundary(old_text, old_text.size() - log_rewrite_keep_bytes));
  }
  if (const auto newline = part.find('\n'); newline != std::string_view::npos) {
    part.remove_prefix(newline + 1);
  }
  std::string content;
  content.reserve(part.size() + line.size());
  content.append(part);
  content.append(line);
  return content;
}

Result<void, std::string> write_line(const fs::path& file, std::string_view line) {
  // Metadata that cannot be read counts as an empty file.
  std::uint64_t size = 0;
  if (auto status = platform::metadata_follow(file)) size = status->size;

  // A file already over the cap could not be read back for a rewrite, so it starts again with this
  // line alone. Testing this first also keeps the sum below from wrapping.
  if (size > max_log_file_bytes) return write_diagnostics_file_atomically(file, line);
  // A line that fills the file exactly to the cap is still appended; one byte more leads to the
  // rewrite.
  if (size + line.size() <= max_log_file_bytes) {
    auto opened = platform::File::open(file, {.mode = platform::OpenMode::append, .no_follow = true});
    if (!opened) return fail(opened.error().display());
    if (auto written = opened->write_all(line); !written) return fail(written.error().display());
    if (auto closed = opened->close(); !closed) return fail(closed.error().display());
    return ok;
  }
  auto content = rewritten_content(file, line);
  if (!content) return fail(std::move(content).error());
  return write_diagnostics_file_atomically(file, *content);
}

// Removes the daily files dated before `cutoff` or after `today`; files
// with other names are never touched.
Result<void, std::string> prune_log_files(const fs::path& folder, const std::string& cutoff,
                                          const std::string& today) {
  auto entries = platform::list_directory(folder);
  if (!entries) return fail(entries.error().display());
  for (const auto& entry : *entries) {
    const fs::path path = folder / entry.name;
    const auto date = log_file_date(path);
    // Dates are compared as text, which relies on a form that sorts in date order. Both ends are
    // kept: a file dated exactly at the cutoff or today stays.
    if (!date || (*date >= cutoff && *date <= today)) continue;
    if (!check_diagnostics_path(path)) continue;
    auto status = platform::metadata_no_follow(path);
    if (!status || !status->is_regular()) continue;
    (void)platform::remove_file(path);
  }
  return ok;
}

async::OnceCell<std::shared_ptr<LogSink>>& sink_cell() {
  static async::OnceCell<std::shared_ptr<LogSink>> cell;
  return cell;
}

}  // namespace

LogSink::LogSink(fs::path logs_folder) : logs_folder_(std::move(logs_folder)) {}

std::vector<std::string> LogSink::remembered_names() const {
  std::shared_lock lock(names_lock_);
  return names_;
}

std::optional<std::vector<std::string>> LogSink::try_remembered_names() const {
  std::shared_lock lock(names_lock_, std::try_to_lock);
  // An empty optional means that the lock was busy; an empty list means that no names are held.
  if (!lock.owns_lock()) return std::nullopt;
  return names_;
}

std::string LogSink::tail() const {
  std::shared_lock lock(tail_lock_);
  return tail_;
}

Result<std::shared_ptr<LogSink>, std::string> open_log_sink(const fs::path& roaming_folder) {
  const fs::path folder = roaming_folder / "logs";
  // Checked before anything is created, so that no folder is made through a link.
  RIDOD_TRY_VOID(check_diagnostics_path(folder));
  if (auto made = platform::make_directories(folder); !made) return fail(made.error().display());
  return std::make_shared<LogSink>(folder);
}

Result<void, std::string> append_daily_log(LogSink& sink, std::int64_t unix_seconds,
                                           std::string_view message, bool keep_in_tail) {
  auto append_guard = sink.lock_appends();

  RIDOD_TRY_VOID(check_diagnostics_path(sink.logs_folder_));
  const std::string today = log_date_string(unix_seconds);
  const fs::path file = sink.logs_folder_ / (today + ".log");
  RIDOD_TRY_VOID(check_diagnostics_path(file));

  std::shared_ptr<const std::vector<text::PathRedaction>> redactions;
  {
    std::shared_lock names(sink.names_lock_);
    // The shared pointer keeps this list alive after the names lock is released, so redacting a
    // long message does not hold up a change of the names.
    redactions = sink.redactions_.current(sink.names_);
  }
  // Redaction comes before the cut: cutting first could leave half of a name at the end, which
  // would no longer match and would stay readable.
  const std::string cleaned = text::redact_text(*redactions, remove_nul_bytes(message));
  const std::string_view kept = text::truncate_at_char_boundary(cleaned, max_log_message_bytes);

  std::string line = log_timestamp(unix_seconds);
  line.reserve(line.size() + 1 + kept.size() + 1);
  line.push_back(' ');
  line.append(kept);
  line.push_back('\n');

  // A line that could not be written returns here, so it does not enter the tail and no pruning
  // takes place.
  RIDOD_TRY_VOID(write_line(file, line));

  if (keep_in_tail) {
    std::unique_lock tail(sink.tail_lock_);
    std::string joined = std::move(sink.tail_);
    if (!joined.empty()) joined.push_back('\n');
    joined.append(line);
    sink.tail_ = keep_last_log_lines(joined);
    // The crash capture carries the process sink's tail in its note.
    if (&sink == installed_log_sink()) platform::set_crash_context_text(sink.tail_);
  }

  const std::string cutoff = log_date_string(saturating_sub(unix_seconds, log_retention_seconds));
  // A failure from here concerns the clean-up only; the line is already in the file and, if asked
  // for, in the tail.
  return prune_log_files(sink.logs_folder_, cutoff, today);
}

void remember_unique_name_ci(LogSink& sink, std::string_view name) {
  if (name.empty() || name.size() > max_remembered_name_bytes) return;
  std::unique_lock lock(sink.names_lock_);
  if (sink.names_.size() >= max_remembered_names) return;
  // The search and the insertion share one exclusive lock, so two threads adding the same name
  // cannot both succeed.
  for (const auto& held : sink.names_) {
    if (equal_ignoring_ascii_case(held, name)) return;
  }
  sink.names_.emplace_back(name);
}

void clear_log_tail(LogSink& sink) {
  std::unique_lock lock(sink.tail_lock_);
  sink.tail_.clear();
  // Done while the tail lock is held, as in append_daily_log, so the crash text and the tail
  // change in the same order.
  if (&sink == installed_log_sink()) platform::set_crash_context_text({});
}

bool install_log_sink(std::shared_ptr<LogSink> sink) {
  // The cell can be filled only once, so a null pointer in it would block a real sink for good.
  if (!sink) return false;
  LogSink& installed = *sink;
  if (!sink_cell().set(std::move(sink))) return false;
  // The cell must be filled first. A thread that found no sink has stored its line under the early
  // lines' mutex before this call empties them, and a later one sees the sink and appends the line
  // itself.
  append_early_lines(installed);
  return true;
}

LogSink* installed_log_sink() noexcept {
  const auto* held = sink_cell().get();
  return held ? held->get() : nullptr;
}

std::shared_ptr<LogSink> installed_log_sink_shared() noexcept {
  const auto* held = sink_cell().get();
  return held ? *held : nullptr;
}

Result<void, std::string> set_up_log_sink(const fs::path& roaming_folder) {
  // A second set-up keeps the sink that is in place and touches nothing.
  if (installed_log_sink() != nullptr) return ok;
  auto sink = open_log_sink(roaming_folder);
  if (!sink) return fail(std::move(sink).error());
  (void)install_log_sink(std::move(*sink));
  // Also reached when another thread installed its sink after the test above; the one opened here
  // is then dropped and the call still succeeds.
  return ok;
}

}  // namespace ridod::log

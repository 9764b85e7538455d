// The daily log sink: one per process. It appends stamped, redacted lines
// to the file of the line's UTC day in the "logs" folder of the roaming
// data folder, keeps each file under 5 MiB, removes files older than six
// days, and keeps the most recent lines in memory for error reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/text/redaction.hpp"

namespace ridod::log {

// Limits of the remembered names (folders to hide in logs and reports).
inline constexpr std::size_t max_remembered_names = 256;
inline constexpr std::size_t max_remembered_name_bytes = 4096;

class LogSink {
public:
  // `logs_folder` must be absolute; open_log_sink creates it.
  explicit LogSink(std::filesystem::path logs_folder);
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  const std::filesystem::path& logs_folder() const noexcept { return logs_folder_; }

  // Serialises every append, tail update and pruning pass; readers of the
  // log files take it too. A holder that ended with an exception released
  // it, and later callers use it as usual.
  std::unique_lock<std::mutex> lock_appends() { return std::unique_lock(append_lock_); }

  // Copies taken under the reader side of their locks.
  std::vector<std::string> remembered_names() const;
  std::string tail() const;
  // The writer side of the remembered names' lock, as a change of the
  // names holds it (readers that must not wait then see it busy).
  std::unique_lock<std::shared_mutex> lock_names_for_change() { return std::unique_lock(names_lock_); }
  // The remembered names without waiting: none while a writer holds or
  // waits for their lock (a panic hook must never block on it).
  std::optional<std::vector<std::string>> try_remembered_names() const;

private:
  friend Result<void, std::string> append_daily_log(LogSink&, std::int64_t, std::string_view, bool);
  friend void remember_unique_name_ci(LogSink&, std::string_view);
  friend void clear_log_tail(LogSink&);

  std::filesystem::path logs_folder_;
  std::mutex append_lock_;
  mutable std::shared_mutex names_lock_;
  std::vector<std::string> names_;
  mutable std::shared_mutex tail_lock_;
  std::string tail_;
  text::PrivacyRedactionCache redactions_;
};

// Creates the "logs" folder of the roaming data folder (after checking its
// path) and a sink for it with no remembered names and an empty tail.
Result<std::shared_ptr<LogSink>, std::string> open_log_sink(const std::filesystem::path& roaming_folder);

// Writes one line stamped with `unix_seconds` (UTC) to that day's file:
// NUL bytes removed, redacted, cut to 65536 bytes at a character boundary.
// With `keep_in_tail` the line also enters the in-memory tail. Afterwards
// log files dated more than six days back or after the line's day go.
Result<void, std::string> append_daily_log(LogSink& sink, std::int64_t unix_seconds,
                                           std::string_view message, bool keep_in_tail);

// Adds a folder name to hide: ignored when empty, longer than 4096 bytes,
// when 256 names are held, or when an equal name (ASCII case ignored) is.
void remember_unique_name_ci(LogSink& sink, std::string_view name);

// Empties the in-memory tail.
void clear_log_tail(LogSink& sink);

// The process-wide sink cell, set once at setup and never cleared; the
// lines logged before it are appended to it then (log.hpp). False (and the
// sink dropped) when a sink was installed already.
bool install_log_sink(std::shared_ptr<LogSink> sink);
// The installed sink, or nullptr before setup.
LogSink* installed_log_sink() noexcept;
// The same, shared, for services that keep it for the life of the process.
std::shared_ptr<LogSink> installed_log_sink_shared() noexcept;

// Setup's entry point: opens the sink for the roaming data folder and
// installs it; does nothing once a sink is installed. Fails with the
// folder check's or creation's text.
Result<void, std::string> set_up_log_sink(const std::filesystem::path& roaming_folder);

}  // namespace ridod::log

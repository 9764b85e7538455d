#include "core/log/log.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/log_sink.hpp"
#include "core/text/redaction.hpp"
#include "platform/system.hpp"

namespace ridod::log {
namespace {

std::int64_t now_seconds() {
  const auto since_epoch = platform::wall_now().time_since_epoch();
  return static_cast<std::int64_t>(std::chrono::floor<std::chrono::seconds>(since_epoch).count());
}

// The lines written before the sink, kept for it. Never destroyed: a thread
// may still log while the process exits.
struct EarlyLines {
  std::mutex mutex;
  std::vector<std::pair<std::int64_t, std::string>> lines;
  std::size_t bytes = 0;
};
EarlyLines& early_lines() {
  static auto* const held = new EarlyLines;
  return *held;
}

// Keeps the line for the sink unless the sink came meanwhile; true when it
// did (the caller then appends it itself).
bool keep_for_sink(std::int64_t seconds, std::string_view message) {
  EarlyLines& early = early_lines();
  std::lock_guard lock(early.mutex);
  if (installed_log_sink() != nullptr) return true;
  if (early.lines.size() < early_lines_kept && early.bytes + message.size() <= early_bytes_kept) {
    early.lines.emplace_back(seconds, std::string(message));
    early.bytes += message.size();
  }
  return false;
}

}  // namespace

void append_early_lines(LogSink& sink) noexcept {
  try {
    std::vector<std::pair<std::int64_t, std::string>> lines;
    {
      EarlyLines& early = early_lines();
      std::lock_guard lock(early.mutex);
      lines.swap(early.lines);
      early.bytes = 0;
    }
    for (const auto& [seconds, message] : lines) (void)append_daily_log(sink, seconds, message, true);
  } catch (...) {
    // Out of memory: the early lines are lost from the log, as any line is.
  }
}

void write_log_line(std::string_view message) noexcept {
  try {
    const std::int64_t seconds = now_seconds();
    if (LogSink* sink = installed_log_sink()) {
      (void)append_daily_log(*sink, seconds, message, true);
      return;
    }
    if (keep_for_sink(seconds, message)) {
      if (LogSink* sink = installed_log_sink()) (void)append_daily_log(*sink, seconds, message, true);
      return;
    }
    // Lines from before setup can name user folders and carry secrets just
    // like later ones; they get the same redaction (without remembered
    // names, which only the sink holds).
    // Never destroyed: a thread may still log while the process exits.
    static auto* const redactions = new text::PrivacyRedactionCache;
    std::string line = text::redact_text(*redactions->current({}), message);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // Out of memory while logging: the line is lost, the caller goes on.
  }
}

}  // namespace ridod::log

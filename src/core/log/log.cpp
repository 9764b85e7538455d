#include "core/log/log.hpp"

#include <chrono>
#include <cstdio>
#include <string>

#include "core/log/log_sink.hpp"
#include "core/text/redaction.hpp"
#include "platform/system.hpp"

namespace ridod::log {

void write_log_line(std::string_view message) noexcept {
  try {
    if (LogSink* sink = installed_log_sink()) {
      const auto since_epoch = platform::wall_now().time_since_epoch();
      const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
      (void)append_daily_log(*sink, static_cast<std::int64_t>(seconds), message, true);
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

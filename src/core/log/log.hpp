// The one call through which the program writes a log line.
//
// A message begins with a component tag in square brackets and a blank
// ("[reports] running marker unavailable"); the call adds nothing to it.
#pragma once

#include <string_view>

namespace ridod::log {

// Before setup has installed the log sink the line goes, redacted, to the
// error stream; afterwards it is appended to the day's log file and kept in
// the in-memory tail. Never fails towards the caller: a line that cannot be
// written is lost.
void write_log_line(std::string_view message) noexcept;

}  // namespace ridod::log

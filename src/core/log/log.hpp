// The one call through which the program writes a log line.
//
// A message begins with a component tag in square brackets and a blank
// ("[reports] running marker unavailable"); the call adds nothing to it.
#pragma once

#include <cstddef>
#include <string_view>

namespace ridod::log {

// Before setup has installed the log sink the line goes, redacted, to the
// error stream, and is kept (the first 256 lines, 64 KiB) for the sink,
// which writes them to the day's log with their own times once it is
// installed: what the start says before setup (its folder steps among it)
// reaches the log too. Afterwards a line is appended to the day's log file
// and kept in the in-memory tail. Never fails towards the caller: a line
// that cannot be written is lost.
void write_log_line(std::string_view message) noexcept;

inline constexpr std::size_t early_lines_kept = 256;
inline constexpr std::size_t early_bytes_kept = 65536;

class LogSink;
// Appends the kept early lines to `sink` and forgets them; the installing
// of the process's sink calls it.
void append_early_lines(LogSink& sink) noexcept;

}  // namespace ridod::log

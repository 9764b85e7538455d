// Crash capture: what the program leaves behind when a fatal signal
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) or an uncaught C++ exception
// ends it, for the next start to file as a crash report.
//
// A signal handler may only make async-signal-safe calls, so everything it
// needs is prepared beforehand: the note file is opened (and emptied) when
// the capture is armed, the context text (the recent log lines) is copied
// into one of two fixed buffers whenever it changes, and the handler only
// formats integers by hand, copies bytes into a static buffer and calls
// pwrite, ftruncate, fsync, sigaction and raise. It runs on an alternate
// stack so a stack overflow is caught too, and ends by re-raising the
// signal with its default action, so the exit status stays that of the
// crash. A SIGSEGV that is a first write to a watched page
// (watched_pages.hpp) is resolved instead, and the program goes on.
//
// The note's form: "ridod-crash 1\nat <unix seconds>\nmessage <text>\n\n"
// followed by the context text. An uncaught exception gives the message
// "uncaught exception: <what()>"; a signal "fatal signal <NAME>".
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"

namespace ridod::platform {

inline constexpr std::size_t crash_context_max_bytes = 16384;
inline constexpr std::size_t crash_message_max_bytes = 1024;

// Opens (creating, emptying) the note file and installs the handlers.
// Arming a second time moves the capture to the new file.
Result<void, IoError> arm_crash_capture(const std::filesystem::path& note_file);

// Replaces the context text the note will carry (its last 16384 bytes).
void set_crash_context_text(std::string_view text) noexcept;

}  // namespace ridod::platform

// The one piece of the page watch (watched_pages.hpp) that other fault
// handlers of the platform layer call: a handler installed after the
// watch's own must resolve watched writes itself, or the first write to a
// watched page would look like a crash.
#pragma once

#include <signal.h>

namespace ridod::platform {

// For SIGSEGV handlers: true when the fault was a first write to a watched
// page, now made writable, so the handler returns and the write goes on.
// Async-signal-safe.
bool resolve_watched_write(const siginfo_t* info) noexcept;

}  // namespace ridod::platform

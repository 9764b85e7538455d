// The asking side of the installer quit pipe: one request to one running
// copy, one reply.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/base/result.hpp"
#include "quitwarden/pipe/guard_error.hpp"
#include "quitwarden/pipe/identity.hpp"

namespace ridod::quitwarden {

enum class QuitOutcome {
  exiting,      // the copy began its exit
  busy,         // the copy will not exit now
  no_listener,  // the copy has no quit pipe
};

inline constexpr std::chrono::milliseconds quit_request_deadline{3000};

// Connects to the pipe of `target`, which runs as user `user`, makes sure
// the process that serves it is the target and runs as that user, sends the
// request, reads the reply and acknowledges it. Everything shares one
// deadline, `deadline` from now. Any failure, a reply of another process or
// a refused request is GuardError::request.
Result<QuitOutcome, GuardError> send_quit_request(const ProcessIdentity& target, std::uint32_t user,
                                                  std::chrono::milliseconds deadline = quit_request_deadline);
// The same for a target of this process's own user.
Result<QuitOutcome, GuardError> send_quit_request(const ProcessIdentity& target,
                                                  std::chrono::milliseconds deadline = quit_request_deadline);

}  // namespace ridod::quitwarden

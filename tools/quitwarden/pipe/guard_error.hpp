// The failure kinds of the process guard, each the exit code it produces.
// The quit-pipe listener reports its own start failures with the same
// numbers.
#pragma once

namespace ridod::quitwarden {

enum class GuardError : int {
  user = 11,          // the own user cannot be read
  target_path = 12,   // the target path is unusable
  process_list = 13,  // the process list cannot be read
  busy = 14,          // a copy said it was busy and still ran afterwards
  request = 15,       // a quit request failed, or the version rule keeps a copy
  terminate = 16,     // a copy may not be ended, or ending it failed
  wait = 17,          // a wait failed, or a copy still runs after the close
};

constexpr int exit_code(GuardError error) noexcept { return static_cast<int>(error); }

}  // namespace ridod::quitwarden

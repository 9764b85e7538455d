/*
 * Reads the active window once and requires both full screen and a bypass value of exactly 1.
 */
#include "commands/game_runtime/api/fullscreen.hpp"

namespace ridod::runtime_api {

bool is_exclusive_fullscreen(platform::WindowSystem& windows) {
  const auto state = windows.active_window_state();
  return state && state->fullscreen && state->bypass_compositor == 1u;
}

}  // namespace ridod::runtime_api

// Whether a program runs in exclusive full screen, so that the front end
// holds back what would disturb a game. On X11 the nearest form of
// exclusive full screen is a window in front that is full screen and asks
// the compositor to step aside (_NET_WM_BYPASS_COMPOSITOR 1). Any failed
// query answers false.
#pragma once

#include "platform/desktop/desktop.hpp"

namespace ridod::runtime_api {

bool is_exclusive_fullscreen(platform::WindowSystem& windows);

}  // namespace ridod::runtime_api

// The close hotkey of a GTA6 game under the vantle runtime: while the
// verified game window is in front, Alt+F4 is taken from it (a key grab)
// and turned into one regular close request, recorded in the session's
// close request cell, so that a later stop knows the game was already asked
// to quit. Further presses are swallowed while the request stays recorded;
// a cancelled close attempt clears it and the next press asks again.
//
// One thread per armed session ("gta6-close-hotkey") looks at the front
// window every 150 ms, moves the grab after every change and ends with the
// game's process or when the watcher is dropped. While the grab holds, the
// game never sees Alt+F4: a press the rule does not turn into a request is
// dropped, since a grabbed key cannot be handed back to the window.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "commands/launch/game_sessions.hpp"

namespace ridod::launch {

inline constexpr std::chrono::milliseconds close_hotkey_interval{150};

struct ForegroundGame {
  bool is_game = false;
  std::optional<std::uint64_t> window;
  friend bool operator==(const ForegroundGame&, const ForegroundGame&) = default;
};

// Whether the window in front is the game window of the target (by the
// GTA6 choice rule, the original process still running).
ForegroundGame foreground_game_window(const ProcessTarget& target, platform::WindowSystem& windows);

enum class HotkeyAnswer : std::uint8_t { let_through, swallow };

struct HotkeyPress {
  std::optional<std::uint64_t> hooked_window;  // the window the grab is on
  ForegroundGame foreground;
};

// The decision on one Alt+F4. `confirm_and_post` re-checks the game and the
// window and sends the close request; true when it went out.
HotkeyAnswer handle_close_hotkey(const HotkeyPress& press, CloseRequestCell& cell,
                                 const std::function<bool(std::uint64_t window)>& confirm_and_post);

class CloseHotkeyWatcher {
public:
  // Starts the thread; none when the window system offers no key grab.
  static std::unique_ptr<CloseHotkeyWatcher> start(ProcessTarget target, std::shared_ptr<CloseRequestCell> cell,
                                                   std::shared_ptr<platform::WindowSystem> windows);
  // Stops the thread and waits for it.
  ~CloseHotkeyWatcher();
  CloseHotkeyWatcher(const CloseHotkeyWatcher&) = delete;
  CloseHotkeyWatcher& operator=(const CloseHotkeyWatcher&) = delete;

private:
  CloseHotkeyWatcher() = default;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

enum class HotkeyArm : std::uint8_t { off, on };

// Arms or disarms the hotkey for the managed sessions of the installation
// folder whose verified executable is "vantle.exe". Failures leave the
// session without a hotkey; nothing is reported.
void set_close_hotkey(ProcessSessionTable& table, std::string_view install_directory, HotkeyArm arm,
                      const std::shared_ptr<platform::WindowSystem>& windows);

}  // namespace ridod::launch

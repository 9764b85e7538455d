// The window-state record ".window-state.json" in the roaming data folder:
// size, position and maximized state of every window by label. Every window
// is recorded; a window is restored from it when it is created, except
// "main", whose size is restored by its own sizing rule.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace ridod::shell {

struct WindowGeometry {
  std::uint32_t width = 0;  // inner size, 1..4294967295
  std::uint32_t height = 0;
  std::int32_t x = 0;  // outer position
  std::int32_t y = 0;
  bool maximized = false;
  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

using WindowStates = std::map<std::string, WindowGeometry, std::less<>>;

// The entries of a window-state text; an entry that is not sound (a size of
// 0 or out of range, a position out of range, a missing member) is left
// out, and a text that is not a JSON object gives no entries.
WindowStates parse_window_states(std::string_view text);
std::string window_states_text(const WindowStates& states);

WindowStates read_window_states(const std::filesystem::path& roaming_folder);

// Writes the given windows over what the file holds for them, keeping the
// records of windows not given (a window not opened in this run keeps its
// last state). The file is replaced atomically.
Result<void, std::string> save_window_states(const std::filesystem::path& roaming_folder,
                                             const WindowStates& windows);

// What the window-state service restores when the window `label` is
// created: its record, never one for "main".
std::optional<WindowGeometry> restorable_geometry(const WindowStates& states, std::string_view label);

}  // namespace ridod::shell

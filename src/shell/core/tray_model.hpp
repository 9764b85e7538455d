// The tray menu as data (built into GTK by the shell), the icon size for a
// taskbar DPI, the one-time "still running" hint, the exiting flag, and
// what a close or a start does with the main window depending on whether
// a tray host answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace ridod::shell {

inline constexpr std::string_view tray_id = "main-tray";
inline constexpr std::string_view tray_tooltip = "Ridod Lanternhall";
inline constexpr std::string_view tray_hint_marker = ".tray-hint-shown";
inline constexpr std::string_view tray_hint_title = "Ridod Lanternhall";
inline constexpr std::string_view tray_hint_body = "已最小化到托盘，程序仍在后台运行";

struct TrayToolEntry {
  std::string id;
  std::string title;
};

struct TrayMenuItem {
  enum class Kind { item, separator, submenu } kind = Kind::item;
  std::string id;
  std::string text;
  bool enabled = true;
  std::vector<TrayMenuItem> children;  // submenu only
};

std::vector<TrayMenuItem> build_tray_menu_model(const std::vector<TrayToolEntry>& tools);

// 16, 20, 24, 32, 40 or 48 pixels for a DPI (0 when unknown).
unsigned tray_icon_size_for_dpi(unsigned dpi);

// The DPI of the display the tray lives on: 96 (or the font DPI the
// desktop sets, in 1/1024 units as GTK reports it; 0 or less when unset)
// times the monitor's scale factor. 0 when there is no monitor to measure
// (scale factor 0 or less), which gives the smallest icon.
unsigned tray_dpi_from_display(int scale_factor, int font_dpi_1024);

// The brand mark as a PNG image of exactly `size` by `size` RGBA pixels,
// for the six icon sizes; empty for any other size.
std::string_view tray_icon_png(unsigned size);
inline constexpr unsigned tray_icon_sizes[] = {16, 20, 24, 32, 40, 48};

// The file the tray host reads the icon from: "ridod-tray-<size>.png" in
// `folder`, (re)written when missing or different. The tray host is
// another process, so the image has to exist as a file.
Result<std::filesystem::path, std::string> place_tray_icon(const std::filesystem::path& folder, unsigned size);

// What a tray menu choice asks for.
enum class RunningToolAction { open, quit };
struct TrayChoice {
  enum class Kind { ignore, open_main_window, quit_requested, running_tool } kind = Kind::ignore;
  std::string tool_id;  // running_tool only; may be empty
  RunningToolAction action = RunningToolAction::open;
  friend bool operator==(const TrayChoice&, const TrayChoice&) = default;
};
// The choice behind a menu item id; everything is ignored once the exit
// has begun, and so are the disabled title items and unknown ids.
TrayChoice route_tray_menu_event(std::string_view id);

// What closing the main window does. The program is meant to live in the
// tray, so a close only hides the window; but a desktop where no tray host
// answers would then hold a program nobody can see or reach. There the
// close takes the tray's quit road instead (the page asks when something
// is busy, then the deferred exit ends the program), and the window stays
// shown until the exit hides it. Once the exit has begun a close is
// swallowed: the exit ends the program by its own means.
enum class TrayHost : std::uint8_t { answers, absent };
enum class CloseAction : std::uint8_t { swallow, hide_to_tray, request_quit };
CloseAction decide_main_window_close(TrayHost host);

// Whether the program's start shows the main window.
// "--minimized" asks to start in the tray (the autostart entry gives it);
// with no tray host to draw the icon there is no tray to start in, and a
// hidden window would leave a program nobody can see or reach. There the
// window is shown as if the switch were absent; everywhere else the
// start-up switches decide (`should_show_main_window`).
enum class StartWindow : std::uint8_t { show, keep_hidden, show_without_tray };
StartWindow decide_start_window(std::span<const std::string> args, bool exiting, TrayHost host);

// True when the hint is due now; then writes the marker (results ignored).
bool claim_tray_hint(const std::filesystem::path& roaming_folder);

// The process-wide exiting flag.
bool is_exiting() noexcept;
// Sets the flag; answers its previous value.
bool set_exiting() noexcept;
// Clears it (a cancelled update).
void clear_exiting() noexcept;

}  // namespace ridod::shell

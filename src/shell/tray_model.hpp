// The tray menu as data (built into GTK by the shell), the icon size for a
// taskbar DPI, the one-time "still running" hint and the exiting flag.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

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

// True when the hint is due now; then writes the marker (results ignored).
bool claim_tray_hint(const std::filesystem::path& roaming_folder);

// The process-wide exiting flag.
bool is_exiting() noexcept;
// Sets the flag; answers its previous value.
bool set_exiting() noexcept;
// Clears it (a cancelled update).
void clear_exiting() noexcept;

}  // namespace ridod::shell

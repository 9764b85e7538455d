/*
 * Builds the tray menu as plain data, picks the icon size, and keeps the one-time hint marker and
 * the process-wide exiting flag.
 */
#include "shell/tray_model.hpp"

#include "core/fs/durable_write.hpp"
#include "platform/fs.hpp"

namespace ridod::shell {
namespace {
std::atomic<bool> exiting_flag{false};
}

// Tool ids carry their action as a prefix, so a tool "a" gives "tool-open:a" and "tool-quit:a".
// The submenu is left out when no tool runs.
std::vector<TrayMenuItem> build_tray_menu_model(const std::vector<TrayToolEntry>& tools) {
  std::vector<TrayMenuItem> menu;
  menu.push_back({TrayMenuItem::Kind::item, "open", "打开 Ridod Lanternhall", true, {}});
  if (!tools.empty()) {
    TrayMenuItem sub{TrayMenuItem::Kind::submenu, "", "工具", true, {}};
    bool first = true;
    for (const TrayToolEntry& tool : tools) {
      if (!first) sub.children.push_back({TrayMenuItem::Kind::separator, "", "", true, {}});
      first = false;
      sub.children.push_back({TrayMenuItem::Kind::item, "tool-title:" + tool.id, tool.title + " · 正在运行", false, {}});
      sub.children.push_back({TrayMenuItem::Kind::item, "tool-open:" + tool.id, "打开主窗口", true, {}});
      sub.children.push_back({TrayMenuItem::Kind::item, "tool-quit:" + tool.id, "退出 " + tool.title, true, {}});
    }
    menu.push_back(std::move(sub));
  }
  menu.push_back({TrayMenuItem::Kind::item, "quit", "退出", true, {}});
  return menu;
}

unsigned tray_icon_size_for_dpi(unsigned dpi) {
  // A sixth of the DPI, rounded up, then raised to the next listed size: 96 gives 16, 97 gives 17
  // and so 20. An unknown DPI of 0 gives 16.
  const unsigned e = (dpi + 5) / 6;
  if (e <= 16) return 16;
  if (e <= 20) return 20;
  if (e <= 24) return 24;
  if (e <= 32) return 32;
  if (e <= 40) return 40;
  return 48;
}

// Returns true when no marker was found, even if writing it fails.
bool claim_tray_hint(const std::filesystem::path& folder) {
  if (platform::metadata_no_follow(folder / tray_hint_marker)) return false;
  (void)platform::make_directories(folder);
  (void)fs::write_file_via_temp(folder / tray_hint_marker, "D90\n");
  return true;
}

bool is_exiting() noexcept { return exiting_flag.load(); }
// Returns the previous value, so of several concurrent callers just one sees false.
bool set_exiting() noexcept { return exiting_flag.exchange(true); }
void clear_exiting() noexcept { exiting_flag.store(false); }

}  // namespace ridod::shell

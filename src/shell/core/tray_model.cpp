/*
 * Turns the tray's inputs into plain data and decisions that the shell carries out. The menu model
 * gives its items ids, and route_tray_menu_event maps a chosen id back to an action, so the id
 * texts in both must agree. A display's DPI leads to one of six icon sizes and from there to a PNG
 * file on disk. The close, start and menu decisions depend on the process-wide exiting flag, which
 * is atomic and may be read from any thread.
 */
#include "shell/core/tray_model.hpp"

#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "platform/fs.hpp"
#include "shell/core/start_args.hpp"

namespace ridod::shell {

// The icon images, compiled in from tray_icons/.
extern const std::string_view tray_icon_png_16;
extern const std::string_view tray_icon_png_20;
extern const std::string_view tray_icon_png_24;
extern const std::string_view tray_icon_png_32;
extern const std::string_view tray_icon_png_40;
extern const std::string_view tray_icon_png_48;

namespace {
std::atomic<bool> exiting_flag{false};
}

std::vector<TrayMenuItem> build_tray_menu_model(const std::vector<TrayToolEntry>& tools) {
  std::vector<TrayMenuItem> menu;
  menu.push_back({TrayMenuItem::Kind::item, "open", "打开 Ridod Lanternhall", true, {}});
  if (!tools.empty()) {
    TrayMenuItem sub{TrayMenuItem::Kind::submenu, "", "工具", true, {}};
    bool first = true;
    for (const TrayToolEntry& tool : tools) {
      // Separators stand between tools only, so two tools give 3 + 1 + 3 = 7 children.
      if (!first) sub.children.push_back({TrayMenuItem::Kind::separator, "", "", true, {}});
      first = false;
      // This id has no branch in route_tray_menu_event, so it would be ignored even if the item
      // were chosen.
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
  // A 16-pixel icon at 96 DPI means dpi / 6, rounded up here; the next size that is large enough
  // is then taken. 96 gives 16, 97 gives 17 and so the 20-pixel icon, and an unknown DPI of 0
  // gives 16.
  const unsigned e = (dpi + 5) / 6;
  if (e <= 16) return 16;
  if (e <= 20) return 20;
  if (e <= 24) return 24;
  if (e <= 32) return 32;
  if (e <= 40) return 40;
  return 48;
}

unsigned tray_dpi_from_display(int scale_factor, int font_dpi_1024) {
  if (scale_factor <= 0) return 0;
  // Adding 512 rounds to the nearest whole DPI. A font DPI of 98304 gives 96, which a scale factor
  // of 2 turns into 192.
  const unsigned base = font_dpi_1024 > 0 ? static_cast<unsigned>((font_dpi_1024 + 512) / 1024) : 96u;
  return base * static_cast<unsigned>(scale_factor);
}

std::string_view tray_icon_png(unsigned size) {
  switch (size) {
    case 16: return tray_icon_png_16;
    case 20: return tray_icon_png_20;
    case 24: return tray_icon_png_24;
    case 32: return tray_icon_png_32;
    case 40: return tray_icon_png_40;
    case 48: return tray_icon_png_48;
    default: return {};
  }
}

Result<std::filesystem::path, std::string> place_tray_icon(const std::filesystem::path& folder, unsigned size) {
  const std::string_view png = tray_icon_png(size);
  if (png.empty()) return fail("no tray icon of " + std::to_string(size) + " pixels");
  const std::filesystem::path file = folder / ("ridod-tray-" + std::to_string(size) + ".png");
  // A file that already holds the same bytes is returned without being written again.
  if (auto present = fs::read_regular_file_capped(file, png.size()); present && *present == png) return file;
  auto written = fs::write_file_atomically(file, png);
  if (!written) return fail(written.error().detail.message.value_or(written.error().display()));
  return file;
}

TrayChoice route_tray_menu_event(std::string_view id) {
  if (is_exiting()) return {};
  if (id == "open") return {TrayChoice::Kind::open_main_window, {}, RunningToolAction::open};
  if (id == "quit") return {TrayChoice::Kind::quit_requested, {}, RunningToolAction::open};
  constexpr std::string_view open_prefix = "tool-open:";
  constexpr std::string_view quit_prefix = "tool-quit:";
  // "tool-open:abc" yields the tool id "abc", and the bare prefix yields an empty one.
  if (id.starts_with(open_prefix)) {
    return {TrayChoice::Kind::running_tool, std::string(id.substr(open_prefix.size())), RunningToolAction::open};
  }
  if (id.starts_with(quit_prefix)) {
    return {TrayChoice::Kind::running_tool, std::string(id.substr(quit_prefix.size())), RunningToolAction::quit};
  }
  return {};
}

CloseAction decide_main_window_close(TrayHost host) {
  if (is_exiting()) return CloseAction::swallow;
  return host == TrayHost::answers ? CloseAction::hide_to_tray : CloseAction::request_quit;
}

StartWindow decide_start_window(std::span<const std::string> args, bool exiting, TrayHost host) {
  if (should_show_main_window(args, exiting)) return StartWindow::show;
  // Reaching this line without exiting means "--minimized" was given with no open request, the one
  // case where the tray host matters.
  if (exiting || host == TrayHost::answers) return StartWindow::keep_hidden;
  return StartWindow::show_without_tray;
}

bool claim_tray_hint(const std::filesystem::path& folder) {
  // The marker's presence is what counts, not its content, and a symbolic link at that name counts
  // without being followed. If the write below fails, the hint is due again at the next call.
  if (platform::metadata_no_follow(folder / tray_hint_marker)) return false;
  (void)platform::make_directories(folder);
  (void)fs::write_file_via_temp(folder / tray_hint_marker, "D90\n");
  return true;
}

bool is_exiting() noexcept { return exiting_flag.load(); }
// The exchange is one atomic step, so of several callers racing to begin the exit just one gets
// false.
bool set_exiting() noexcept { return exiting_flag.exchange(true); }
void clear_exiting() noexcept { exiting_flag.store(false); }

}  // namespace ridod::shell

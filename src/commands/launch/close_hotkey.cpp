#include "commands/launch/close_hotkey.hpp"

#include "commands/launch/process_rules.hpp"
#include "platform/system.hpp"

namespace ridod::launch {
namespace close_hotkey_detail {

bool process_running(const ProcessTarget& target) {
  auto ended = target.handle.wait_for_exit(std::chrono::milliseconds(0));
  return ended && !*ended;
}

std::optional<std::uint32_t> window_pid(platform::WindowSystem& windows, std::uint64_t window) {
  for (const auto& w : windows.list_top_windows()) {
    if (w.id == window) return w.pid;
  }
  return std::nullopt;
}

// The last component of a comparable (backslash-separated) path.
std::string_view file_name_of(std::string_view path) {
  const auto cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

void run_hotkey_thread(const ProcessTarget& target, CloseRequestCell& cell, platform::WindowSystem& windows,
                       platform::CloseKeyGrab& grab, const std::atomic<bool>& stop) {
  platform::name_current_thread("gta6-close-hotkey");
  std::optional<std::uint64_t> hooked;
  std::optional<std::uint64_t> last_foreground;
  while (!stop && process_running(target)) {
    const ForegroundGame front = foreground_game_window(target, windows);
    // Every change of the front window moves the grab.
    if (front.window != last_foreground || front.is_game != hooked.has_value()) {
      hooked = front.is_game ? front.window : std::nullopt;
      grab.grab(hooked);
      last_foreground = front.window;
    }
    if (!grab.wait_for_close_key(close_hotkey_interval)) continue;
    if (stop || !process_running(target)) break;
    const ForegroundGame now = foreground_game_window(target, windows);
    (void)handle_close_hotkey(HotkeyPress{hooked, now}, cell, [&](std::uint64_t window) {
      if (stop || !process_running(target) || !hooked) return false;
      const ForegroundGame again = foreground_game_window(target, windows);
      if (!again.is_game || again.window != window) return false;
      if (window_pid(windows, window) != target.pid || windows.foreground_window() != window) return false;
      return windows.post_close(window);
    });
  }
  grab.grab(std::nullopt);
}

}  // namespace close_hotkey_detail

using namespace close_hotkey_detail;

ForegroundGame foreground_game_window(const ProcessTarget& target, platform::WindowSystem& windows) {
  const auto front = windows.foreground_window();
  if (!front) return {};
  if (window_pid(windows, *front) != target.pid) return {false, front};
  if (find_game_window(windows, target.pid, GameFlavor::gta6) != front) return {false, front};
  if (!verify_original_process(target) || !process_running(target) || windows.foreground_window() != front) {
    return {false, front};
  }
  return {true, front};
}

HotkeyAnswer handle_close_hotkey(const HotkeyPress& press, CloseRequestCell& cell,
                                 const std::function<bool(std::uint64_t window)>& confirm_and_post) {
  if (!press.hooked_window || !press.foreground.is_game || press.foreground.window != press.hooked_window) {
    return HotkeyAnswer::let_through;
  }
  // The hotkey never waits for a close attempt that holds the cell.
  std::unique_lock lock(cell.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return HotkeyAnswer::let_through;
  if (cell.requested_at) return HotkeyAnswer::swallow;  // the game was asked already
  if (!confirm_and_post(*press.hooked_window)) return HotkeyAnswer::let_through;
  cell.requested_at = platform::monotonic_now();
  return HotkeyAnswer::swallow;
}

std::unique_ptr<CloseHotkeyWatcher> CloseHotkeyWatcher::start(ProcessTarget target,
                                                              std::shared_ptr<CloseRequestCell> cell,
                                                              std::shared_ptr<platform::WindowSystem> windows) {
  if (!windows || !cell) return nullptr;
  std::shared_ptr<platform::CloseKeyGrab> grab = windows->open_close_key_grab();
  if (!grab) return nullptr;
  std::unique_ptr<CloseHotkeyWatcher> watcher(new CloseHotkeyWatcher());
  watcher->thread_ = std::thread([target = std::move(target), cell = std::move(cell), windows = std::move(windows),
                                  grab = std::move(grab), stop = &watcher->stop_] {
    run_hotkey_thread(target, *cell, *windows, *grab, *stop);
  });
  return watcher;
}

CloseHotkeyWatcher::~CloseHotkeyWatcher() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void set_close_hotkey(ProcessSessionTable& table, std::string_view install_directory, HotkeyArm arm,
                      const std::shared_ptr<platform::WindowSystem>& windows) {
  const std::string folder = comparable_path_text(install_directory);
  for (auto& [key, session] : table.managed) {
    if (!session.running.verified || comparable_path_text(session.launch_directory) != folder) continue;
    if (!equal_ascii_nocase(file_name_of(session.running.verified->image), "vantle.exe")) continue;
    if (arm == HotkeyArm::off) {
      session.hotkey.reset();
      continue;
    }
    if (session.hotkey) continue;
    if (!session.cell) session.cell = std::make_shared<CloseRequestCell>();
    auto target = open_process_target(key, session.running.verified->image);
    if (!target) continue;
    session.hotkey = CloseHotkeyWatcher::start(std::move(*target), session.cell, windows);
  }
}

}  // namespace ridod::launch

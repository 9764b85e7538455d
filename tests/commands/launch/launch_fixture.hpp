// Shared parts of the launch tests: the stub game copied under a game's
// executable name, a recording address opener, a recording child starter
// and a fake window system.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "commands/launch/launch_target.hpp"
#include "platform/desktop/desktop.hpp"

namespace ridod::launch::fixture {

// Copies the stub game to `folder`/`name` (folders created, executable).
std::filesystem::path install_stub(const std::filesystem::path& folder, const std::string& name);

// What the stub wrote when it started ("cwd=…", "arg=…" lines), or "" when
// it did not start within the time.
std::string wait_for_start_record(const std::filesystem::path& exe,
                                  std::chrono::milliseconds within = std::chrono::seconds(5));

// Polls `done` until it holds or the time is up.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds within = std::chrono::seconds(5));

class RecordingOpener final : public platform::AddressOpener {
public:
  Result<void, std::string> open_address(std::string_view address) override;
  Result<void, std::string> open_folder(const std::string& folder) override { return open_address(folder); }
  std::vector<std::string> opened;
  bool refuse = false;
};

struct RecordingStarter {
  std::vector<platform::ChildCommand> commands;
  // Starts each command for real unless set to record only.
  bool start_for_real = true;
};

// Ports whose opener records and whose starter records and then starts.
LaunchPorts recording_ports(std::shared_ptr<RecordingOpener> opener, std::shared_ptr<RecordingStarter> starter);

// A key grab whose presses a test makes: each press is answered once by
// the next wait while a window is grabbed.
struct FakeKeyboard {
  std::mutex mutex;
  std::optional<std::uint64_t> grabbed;
  std::vector<std::optional<std::uint64_t>> grabs;  // every grab change, in order
  int presses = 0;
  int waits = 0;
};

class FakeWindows final : public platform::WindowSystem {
public:
  std::vector<platform::TopWindow> list_top_windows() override;
  std::optional<std::uint64_t> foreground_window() override {
    std::lock_guard lock(mutex);
    return foreground;
  }
  bool post_close(std::uint64_t window) override;
  std::unique_ptr<platform::CloseKeyGrab> open_close_key_grab() override;
  void set_foreground(std::optional<std::uint64_t> window) {
    std::lock_guard lock(mutex);
    foreground = window;
  }

  std::shared_ptr<FakeKeyboard> keyboard = std::make_shared<FakeKeyboard>();

  std::mutex mutex;
  std::vector<platform::TopWindow> windows;
  std::optional<std::uint64_t> foreground;
  std::vector<std::uint64_t> closed;
  // Runs on each close request (a test ends the process here).
  std::function<void(std::uint64_t)> on_close;
};

// A private X server for the tests that need a real one. Xvfb takes a free
// display itself and names it, so tests running side by side never share a
// server. `display` is empty when no server could be started.
struct PrivateXServer {
  PrivateXServer();
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;
  std::string display;  // ":N"
  // What the server wrote to its error output: why no display came of it.
  std::string what_it_said() const;

private:
  std::filesystem::path folder_;
  std::uint32_t pid_ = 0;
};

// Every top window the window system lists, one a line (id, process,
// title, class, size, whether it is visible): what a wait on a window saw
// when it ran out.
std::string describe_windows(platform::WindowSystem& windows);

// A plain game window of the process.
platform::TopWindow game_window(std::uint64_t id, std::uint32_t pid, int width = 800, int height = 600);

}  // namespace ridod::launch::fixture

// The full-screen question against a real X server: a stand-in game's
// window in front, full screen and bypassing the compositor, answers true;
// the same window without the full-screen wish answers false.
#include <gtest/gtest.h>

#include <thread>

#include "commands/game_runtime/api/fullscreen.hpp"
#include "launch_fixture.hpp"
#include "platform/process_list.hpp"
#include "support/temp_dir.hpp"

namespace ridod::runtime_api::test {
namespace {

bool answer_within(platform::WindowSystem& windows, bool wanted) {
  // Up to 20 s: a loaded machine may take seconds to map a window.
  for (int i = 0; i < 400; ++i) {
    if (is_exclusive_fullscreen(windows) == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(FullscreenX11, AFullScreenWindowInFrontThatBypassesTheCompositor) {
  launch::fixture::PrivateXServer server;
  if (server.display.empty()) GTEST_SKIP() << "no Xvfb";
  testing::ScopedEnv display("DISPLAY", server.display.c_str());
  testing::TempDir folder;
  const auto stub = folder / "game";
  std::filesystem::copy_file(LAUNCH_STUB_GAME, stub);
  auto windows = platform::x11_window_system();
  EXPECT_FALSE(is_exclusive_fullscreen(*windows));

  for (const auto& [mode, exclusive] : std::vector<std::pair<std::string, bool>>{{"front", false},
                                                                                 {"fullscreen", true}}) {
    auto child = platform::start_child({stub, {mode}, folder.path(), {{"DISPLAY", server.display}}});
    ASSERT_TRUE(child) << mode;
    // The window comes up in front; only then is the answer final.
    for (int i = 0; i < 400 && !windows->foreground_window(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(windows->foreground_window()) << mode << ": no window in front; the windows:\n"
                                              << launch::fixture::describe_windows(*windows);
    EXPECT_TRUE(answer_within(*windows, exclusive)) << mode << "; the windows:\n"
                                                    << launch::fixture::describe_windows(*windows);
    (void)child->terminate();
    (void)child->wait_for_exit(std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace ridod::runtime_api::test

/*
 * Follows a press of Alt+F4 until it becomes a recorded close request, at three depths: the
 * decision function with hand-made presses, a watcher over a fake window system, and the same
 * watcher over a real X server. The depths meet in the session's close cell, whose requested_at
 * mark says that the game was already asked to close. The watcher works beside the test, so its
 * effects are polled with wait_until and the shared fakes are read under their mutexes. A stub
 * process plays the game and has to be running before set_close_hotkey is called for its folder.
 */
#include "commands/launch/close_hotkey.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "launch_fixture.hpp"
#include "platform/fs.hpp"
#include "platform/process_list.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace ridod::launch {
namespace {

using namespace std::chrono_literals;

// The first row is the one press that is both swallowed and recorded; the rows after it vary the
// grab, the front window, the cell or the sending. When sending fails the callback has run, yet
// the press is let through and no mark stays behind, so a later press can try again.
TEST(CloseHotkey, DecisionOnOnePress) {
  enum class Cell : std::uint8_t { free, held_elsewhere, recorded };
  struct Case {
    const char* name;
    // The window the grab was on when the key came, empty for no grab. It has to equal the front
    // window: 7 against {true, 8} lets the press through although a game is in front.
    std::optional<std::uint64_t> hooked;
    ForegroundGame front;
    Cell cell;
    bool post_succeeds;
    HotkeyAnswer answer;
    // Tells that the sending callback ran, not that it succeeded: the last row expects true here
    // together with let_through.
    bool posted;
    bool recorded_after;
  };
  const std::vector<Case> cases = {
      {"first press in the game", 7, {true, 7}, Cell::free, true, HotkeyAnswer::swallow, true, true},
      {"second press is swallowed without a second request", 7, {true, 7}, Cell::recorded, true,
       HotkeyAnswer::swallow, false, true},
      {"no grab", std::nullopt, {true, 7}, Cell::free, true, HotkeyAnswer::let_through, false, false},
      {"another window in front", 7, {false, 9}, Cell::free, true, HotkeyAnswer::let_through, false, false},
      {"front window is not the grabbed one", 7, {true, 8}, Cell::free, true, HotkeyAnswer::let_through, false,
       false},
      {"a close attempt holds the cell", 7, {true, 7}, Cell::held_elsewhere, true, HotkeyAnswer::let_through, false,
       false},
      {"the request cannot be sent", 7, {true, 7}, Cell::free, false, HotkeyAnswer::let_through, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ManualClock clock{std::chrono::system_clock::now()};
    platform::ScopedClock scoped{clock};
    CloseRequestCell cell;
    // A mark set before the press stands for a request already made, which is why this row expects
    // a swallowed key and no call of the callback.
    if (c.cell == Cell::recorded) cell.requested_at = platform::monotonic_now();
    std::unique_lock<std::mutex> elsewhere(cell.mutex, std::defer_lock);
    if (c.cell == Cell::held_elsewhere) {
      // Held by another thread: the hotkey must not wait for it.
      std::thread([&] { elsewhere.lock(); }).join();
    }
    bool posted = false;
    const HotkeyAnswer answer = handle_close_hotkey(HotkeyPress{c.hooked, c.front}, cell, [&](std::uint64_t window) {
      posted = true;
      EXPECT_EQ(window, *c.hooked);
      return c.post_succeeds;
    });
    if (c.cell == Cell::held_elsewhere) elsewhere.unlock();
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(posted, c.posted);
    std::lock_guard lock(cell.mutex);
    EXPECT_EQ(cell.requested_at.has_value(), c.recorded_after);
  }
}

// A running stub, its entry in the session table and one fake window that carries the stub's pid.
// Members are destroyed in reverse order, so the temporary folder declared first outlives the
// table and the processes started from it.
struct HotkeyRig {
  ridod::testing::TempDir home;
  ProcessSessionTable table;
  std::shared_ptr<fixture::FakeWindows> windows = std::make_shared<fixture::FakeWindows>();
  ProcessKey key;
  // Both the root the session is registered with and the folder the tests hand to
  // set_close_hotkey; the executable itself lies one level deeper, in bin.
  std::filesystem::path root = home / "Vantle";

  explicit HotkeyRig(const char* exe_name = "vantle.exe") {
    const auto exe = fixture::install_stub(root / "bin", exe_name);
    auto ports = desktop_launch_ports();
    auto started = start_managed_game_process(table, ExeTarget{exe.string(), {"ignore"}},
                                              {"install-v", "v1", root.string()}, "gta6", ports);
    EXPECT_TRUE(started.has_value());
    key = std::get<ProcessKey>(*started);
    // The pid ties window 7 to the stub. Without it nothing would link the fake window to the
    // session being armed.
    platform::TopWindow window = fixture::game_window(7, key.pid);
    window.title = "GTA6 | VantleCity build";
    windows->windows.push_back(window);
    // The grab follows the front window, so a rig whose window stayed in the background would
    // leave the tests waiting for a grab that never comes.
    windows->set_foreground(7);
  }
  // Drops the watcher before its process is ended, so no watcher is still following the session
  // when the stub goes away.
  ~HotkeyRig() {
    for (auto& [k, session] : table.managed) {
      session.hotkey.reset();
      (void)session.process.terminate();
    }
  }
  // Adds to a count that the fake keyboard keeps until somebody takes the press. A press made
  // while there is no grab therefore stays visible to presses_taken.
  void press() {
    std::lock_guard lock(windows->keyboard->mutex);
    ++windows->keyboard->presses;
  }
  // Counts the close requests since the rig was made, so the tests compare running totals: 1 after
  // the first press, still 1 after the swallowed one, 2 after the mark is released.
  std::size_t closes() {
    std::lock_guard lock(windows->mutex);
    return windows->closed.size();
  }
  std::optional<std::uint64_t> grabbed() {
    std::lock_guard lock(windows->keyboard->mutex);
    return windows->keyboard->grabbed;
  }
  // Also true when nothing was pressed yet, so it says something only after a call of press.
  bool presses_taken() {
    std::lock_guard lock(windows->keyboard->mutex);
    return windows->keyboard->presses == 0;
  }
};

TEST(CloseHotkey, ArmedSessionTurnsAltF4IntoOneCloseRequest) {
  HotkeyRig rig;
  // The trailing slash is deliberate: the folder must match the registered root with or without
  // it. The call that turns the hotkey off passes the same folder without one.
  set_close_hotkey(rig.table, rig.root.string() + "/", HotkeyArm::on, rig.windows);
  ManagedSession& session = rig.table.managed.at(rig.key);
  ASSERT_NE(session.hotkey, nullptr);
  ASSERT_NE(session.cell, nullptr);
  // Arming may return before the watcher has taken its grab, so the test waits for window 7 to be
  // held before it presses.
  ASSERT_TRUE(fixture::wait_until([&] { return rig.grabbed() == std::optional<std::uint64_t>(7); }));

  rig.press();
  ASSERT_TRUE(fixture::wait_until([&] { return rig.closes() == 1; }));
  {
    // The lock lives in its own block because the hotkey does not wait for a cell that is held
    // elsewhere. Keeping it over the next press would turn the expected swallow into a
    // let-through.
    std::lock_guard lock(session.cell->mutex);
    EXPECT_TRUE(session.cell->requested_at.has_value());
  }
  rig.press();  // swallowed: the game was asked already
  ASSERT_TRUE(fixture::wait_until([&] { return rig.presses_taken(); }));
  // A request that must not come cannot be polled for. The press has been taken by now, and the
  // pause gives a wrong second request time to show up in the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.closes(), 1U);

  {  // a cancelled close attempt releases the mark
    std::lock_guard lock(session.cell->mutex);
    session.cell->requested_at.reset();
  }
  rig.press();
  ASSERT_TRUE(fixture::wait_until([&] { return rig.closes() == 2; }));

  // Another window in front: the grab is released and presses are not taken.
  rig.windows->set_foreground(99);
  // The press has to wait for this: made while window 7 was still grabbed, it could be taken and
  // the check below would fail.
  ASSERT_TRUE(fixture::wait_until([&] { return !rig.grabbed().has_value(); }));
  rig.press();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(rig.presses_taken());
  EXPECT_EQ(rig.closes(), 2U);

  // Turning the hotkey off takes effect within the call, so the pointer is checked without
  // polling.
  set_close_hotkey(rig.table, rig.root.string(), HotkeyArm::off, rig.windows);
  EXPECT_EQ(session.hotkey, nullptr);
}

// Both the folder and the executable's name have to match, the name in any letter case.
TEST(CloseHotkey, OnlyTheVantleExecutableOfThatFolderIsArmed) {
  struct Case {
    const char* exe;
    // Appended to the real root. With "2" the folder asked for is a neighbour that merely begins
    // with the same text, which a comparison by prefix would take for a match.
    const char* folder_suffix;
    bool armed;
  };
  const std::vector<Case> cases = {
      {"vantle.exe", "", true},
      {"VANTLE.EXE", "", true},
      {"game.exe", "", false},
      {"vantle.exe", "2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.exe) + c.folder_suffix);
    HotkeyRig rig(c.exe);
    set_close_hotkey(rig.table, rig.root.string() + c.folder_suffix, HotkeyArm::on, rig.windows);
    EXPECT_EQ(rig.table.managed.at(rig.key).hotkey != nullptr, c.armed);
  }
}

// The fake still lists window 7 as the front one after the stub is ended, so the release can only
// come from the watcher noticing that the process is gone.
TEST(CloseHotkey, WatcherEndsWithTheGame) {
  HotkeyRig rig;
  set_close_hotkey(rig.table, rig.root.string(), HotkeyArm::on, rig.windows);
  // Without this wait the last check could pass at once, before any grab had been taken.
  ASSERT_TRUE(fixture::wait_until([&] { return rig.grabbed().has_value(); }));
  (void)rig.table.managed.at(rig.key).process.terminate();
  EXPECT_TRUE(fixture::wait_until([&] { return !rig.grabbed().has_value(); }));
}

// The real window system, telling the test when a grab of a window is in
// place (the real grab has returned, so the server holds it).
class GrabNoticingWindows final : public platform::WindowSystem {
public:
  // The flag is shared by the test, this object and the grabs it hands out, and is atomic because
  // the watcher sets it while the test reads it.
  GrabNoticingWindows(std::shared_ptr<platform::WindowSystem> real, std::shared_ptr<std::atomic<bool>> grabbed)
      : real_(std::move(real)), grabbed_(std::move(grabbed)) {}
  std::unique_ptr<platform::CloseKeyGrab> open_close_key_grab() override {
    auto inner = real_->open_close_key_grab();
    // A null grab is passed on as it is, so a caller meets the same failure the real window system
    // reported and no wrapper is built around nothing.
    if (!inner) return nullptr;
    return std::make_unique<NoticingGrab>(std::move(inner), grabbed_);
  }
  std::vector<platform::TopWindow> list_top_windows() override { return real_->list_top_windows(); }
  std::optional<std::uint64_t> foreground_window() override { return real_->foreground_window(); }
  bool post_close(std::uint64_t window) override { return real_->post_close(window); }

private:
  class NoticingGrab final : public platform::CloseKeyGrab {
  public:
    NoticingGrab(std::unique_ptr<platform::CloseKeyGrab> inner, std::shared_ptr<std::atomic<bool>> grabbed)
        : inner_(std::move(inner)), grabbed_(std::move(grabbed)) {}
    void grab(std::optional<std::uint64_t> window) override {
      inner_->grab(window);
      // Stored after the inner call, so true means the grab was already requested and returned
      // from. An empty window is a release and clears the flag again.
      grabbed_->store(window.has_value());
    }
    bool wait_for_close_key(std::chrono::milliseconds timeout) override { return inner_->wait_for_close_key(timeout); }

  private:
    std::unique_ptr<platform::CloseKeyGrab> inner_;
    std::shared_ptr<std::atomic<bool>> grabbed_;
  };
  std::shared_ptr<platform::WindowSystem> real_;
  std::shared_ptr<std::atomic<bool>> grabbed_;
};

// The real window system under a private X server: Alt+F4 pressed on the
// keyboard while the stub's window is in front reaches the stub as a close
// request, and the key itself never reaches it.
TEST(CloseHotkey, AltF4UnderXvfbBecomesTheRegularCloseRequest) {
  if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) GTEST_SKIP() << "Xvfb is not installed";
  ridod::testing::TempDir home;
  fixture::PrivateXServer server;
  ASSERT_FALSE(server.display.empty()) << "Xvfb did not start: " << server.what_it_said();
  // Set before any helper is started: the stub, the presser and xdpyinfo run as child processes
  // and find the private server through this variable.
  ridod::testing::ScopedEnv env("DISPLAY", server.display.c_str());
  ridod::testing::ScopedEnv no_cookie("XAUTHORITY", nullptr);
  // A known display name does not yet mean that the server answers, so a client is tried until it
  // can connect.
  ASSERT_TRUE(fixture::wait_until([&] { return std::system("xdpyinfo >/dev/null 2>&1") == 0; }, 20s));

  const auto presser = fixture::install_stub(home / "tools", "presser");
  // A trial press before any game or grab exists. A server that cannot simulate keys thus leads to
  // a skip here instead of a puzzling timeout later.
  if (std::system((presser.string() + " press-alt-f4").c_str()) != 0) {
    GTEST_SKIP() << "the stub cannot press keys (no XTest)";
  }

  auto grabbed = std::make_shared<std::atomic<bool>>(false);
  auto windows = std::make_shared<GrabNoticingWindows>(platform::x11_window_system(), grabbed);
  ProcessSessionTable table;
  const auto root = home / "Vantle";
  const auto exe = fixture::install_stub(root / "bin", "vantle.exe");
  auto ports = desktop_launch_ports();
  auto started = start_managed_game_process(table, ExeTarget{exe.string(), {"front"}}, {"i", "v", root.string()},
                                            "gta6", ports);
  ASSERT_TRUE(started.has_value());
  const ProcessKey key = std::get<ProcessKey>(*started);
  // A failed ASSERT returns from the test at once, so the cleanup sits in a destructor. Declared
  // after the table, the display settings and the server, it runs while all of them still exist.
  struct EndHotkeyGame {
    ProcessSessionTable& table;
    ~EndHotkeyGame() {
      for (auto& [k, session] : table.managed) {
        session.hotkey.reset();
        (void)session.process.terminate();
      }
    }
  } end_game{table};
  // On a timeout the message names what the server showed: the window in
  // front and the game's own window, if it had one.
  std::optional<std::uint64_t> last_front;
  std::optional<std::uint64_t> last_game;
  ASSERT_TRUE(fixture::wait_until(
      [&] {
        const auto front = windows->foreground_window();
        const auto game = find_game_window(*windows, key.pid, GameFlavor::gta6);
        last_front = front ? std::optional<std::uint64_t>(*front) : std::nullopt;
        last_game = game ? std::optional<std::uint64_t>(*game) : std::nullopt;
        // The front window must be present as well as equal: two empty values compare equal and
        // would end the wait with no window at all.
        return front && game == front;
      },
      20s))
      << "the game window never came to the front; front window "
      << (last_front ? std::to_string(*last_front) : std::string("none")) << ", game window "
      << (last_game ? std::to_string(*last_game) : std::string("none")) << ", game "
      << (table.managed.at(key).process.wait_for_exit(0ms).value_or(false) ? "ended" : "still running")
      << ", server " << (std::system("xdpyinfo >/dev/null 2>&1") == 0 ? "answers" : "does not answer")
      << "; the windows (game pid " << key.pid << "):\n"
      << fixture::describe_windows(*windows);
  set_close_hotkey(table, root.string(), HotkeyArm::on, windows);
  ManagedSession& session = table.managed.at(key);
  ASSERT_NE(session.hotkey, nullptr);
  // Press only once the watcher holds the grab: a press before it would
  // reach the game.
  ASSERT_TRUE(fixture::wait_until([&] { return grabbed->load(); }, 20s)) << "the watcher takes the grab";
  ASSERT_EQ(std::system((presser.string() + " press-alt-f4").c_str()), 0);
  // A timeout of zero merely looks at the process, and value_or(false) counts a failed look as
  // still running, so the poll goes on.
  EXPECT_TRUE(fixture::wait_until([&] { return session.process.wait_for_exit(0ms).value_or(false); }, 20s))
      << "the stub ends on the close request";
  // Declared last, so the cell is unlocked before end_game takes the watcher down.
  std::lock_guard lock(session.cell->mutex);
  EXPECT_TRUE(session.cell->requested_at.has_value());
  EXPECT_FALSE(platform::read_file(exe.string() + ".keys").has_value()) << "Alt+F4 itself never reached the game";
}

}  // namespace
}  // namespace ridod::launch

/*
 * Gives the launch tests a runnable stub, ports that record what is opened or started, an
 * in-memory window system and a real Xvfb server. Waiting is by polling: wait_until drives both
 * the wait for a stub's start record and the wait for the server's display number. The recorders
 * and the fake keyboard are held by shared_ptr, so a test reads the same object that the ports or
 * a key grab write to. FakeWindows and FakeKeyboard each have their own mutex, which is not held
 * while a test's callback runs or a wait sleeps.
 */
#include "launch_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace ridod::launch::fixture {

std::filesystem::path install_stub(const std::filesystem::path& folder, const std::string& name) {
  std::filesystem::create_directories(folder);
  const auto target = folder / name;
  std::filesystem::copy_file(LAUNCH_STUB_GAME, target, std::filesystem::copy_options::overwrite_existing);
  // permissions replaces the mode by default, so the copy ends as 0700 whatever mode the source
  // had.
  std::filesystem::permissions(target, std::filesystem::perms::owner_all);
  return target;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline catches a condition that came true during the final sleep. It
  // also gives a `within` of zero exactly one call of `done`.
  return done();
}

std::string wait_for_start_record(const std::filesystem::path& exe, std::chrono::milliseconds within) {
  // The suffix is added to the whole name, not swapped for the extension: PathOfExile.exe gives
  // PathOfExile.exe.started in the same folder.
  const auto record = std::filesystem::path(exe.string() + ".started");
  std::string text;
  wait_until(
      [&] {
        auto read = platform::read_file(record);
        // A file can exist before its text does, so an empty one counts as not written yet.
        if (read && !read->empty()) text = *read;
        return !text.empty();
      },
      within);
  return text;
}

Result<void, std::string> RecordingOpener::open_address(std::string_view address) {
  // Recorded before the refusal, so `opened` lists refused attempts too; folders land in the same
  // list through open_folder.
  opened.emplace_back(address);
  if (refuse) return fail(std::string("no handler"));
  return ok;
}

LaunchPorts recording_ports(std::shared_ptr<RecordingOpener> opener, std::shared_ptr<RecordingStarter> starter) {
  return LaunchPorts{opener, [starter](const platform::ChildCommand& command)
                                 -> Result<platform::ProcessHandle, IoError> {
                       starter->commands.push_back(command);
                       // With no child there is no handle to give, so a record-only start answers
                       // an OS error and the launch sees a failed start.
                       if (!starter->start_for_real) {
                         return fail(IoError::from_os(2, "recorded only"));
                       }
                       return platform::start_child(command);
                     }};
}

std::vector<platform::TopWindow> FakeWindows::list_top_windows() {
  std::lock_guard lock(mutex);
  return windows;
}

bool FakeWindows::post_close(std::uint64_t window) {
  std::function<void(std::uint64_t)> callback;
  {
    std::lock_guard lock(mutex);
    closed.push_back(window);
    // Copied under the lock and called after it is released: std::mutex is not recursive, so a
    // callback that calls set_foreground or list_top_windows would otherwise deadlock.
    callback = on_close;
  }
  if (callback) callback(window);
  return true;
}

namespace {

class FakeKeyGrab final : public platform::CloseKeyGrab {
public:
  explicit FakeKeyGrab(std::shared_ptr<FakeKeyboard> keyboard) : keyboard_(std::move(keyboard)) {}
  void grab(std::optional<std::uint64_t> window) override {
    std::lock_guard lock(keyboard_->mutex);
    // Only a change is recorded: grabbing 7, 7 and then none leaves 7, none in `grabs`.
    if (keyboard_->grabbed == window) return;
    keyboard_->grabbed = window;
    keyboard_->grabs.push_back(window);
  }
  bool wait_for_close_key(std::chrono::milliseconds timeout) override {
    {
      std::lock_guard lock(keyboard_->mutex);
      ++keyboard_->waits;
      // A press made while nothing is grabbed stays counted and is answered by the first wait
      // after a grab.
      if (keyboard_->grabbed && keyboard_->presses > 0) {
        --keyboard_->presses;
        return true;
      }
    }
    // The sleep is outside the lock, so a test can add a press meanwhile. It is cut to 5 ms, so a
    // wait of 200 ms answers false early and the caller has to loop.
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(5)));
    return false;
  }

private:
  std::shared_ptr<FakeKeyboard> keyboard_;
};

}  // namespace

std::unique_ptr<platform::CloseKeyGrab> FakeWindows::open_close_key_grab() {
  return std::make_unique<FakeKeyGrab>(keyboard);
}

PrivateXServer::PrivateXServer() {
  char name[] = "/tmp/ridod-xserver-XXXXXX";
  if (::mkdtemp(name) == nullptr) return;
  folder_ = name;
  // -noreset: an X server resets when its last client leaves, and a test's
  // first client (a probe) may leave just before the game connects.
  // What it says goes to a file of its own: while it looks for a free
  // display it names each taken one ("server already running"), which is
  // no fault, and the text is shown only when no display came of it.
  const std::string command = "Xvfb -displayfd 3 -nolisten tcp -noreset 3>'" + (folder_ / "display").string() +
                              "' >/dev/null 2>'" + (folder_ / "stderr").string() + "' & echo $! >'" +
                              (folder_ / "pid").string() + "'";
  // The server runs in the background, so a zero status says only that the shell wrote the pid,
  // not that a display is ready.
  if (std::system(command.c_str()) != 0) return;
  std::string number;
  const bool named = wait_until(
      [&] {
        auto text = platform::read_file(folder_ / "display");
        // Without its newline the number may be half written: "9" could be the start of "99".
        if (!text || text->find('\n') == std::string::npos) return false;
        number = text->substr(0, text->find('\n'));
        return true;
      },
      std::chrono::seconds(20));
  // Read even when no display was named, so the destructor can still stop a server that started
  // but stayed silent.
  if (auto pid = platform::read_file(folder_ / "pid")) pid_ = static_cast<std::uint32_t>(std::strtoul(pid->c_str(), nullptr, 10));
  if (named && !number.empty()) display = ":" + number;
}

std::string PrivateXServer::what_it_said() const {
  if (folder_.empty()) return "(no folder for the server)";
  auto text = platform::read_file(folder_ / "stderr");
  return text && !text->empty() ? *text : std::string("(nothing)");
}

PrivateXServer::~PrivateXServer() {
  if (pid_ != 0) {
    if (auto server = platform::ProcessHandle::open(pid_)) {
      (void)server->terminate();
      (void)server->wait_for_exit(std::chrono::seconds(5));
    }
  }
  // With an error_code a failed removal is reported instead of thrown; an exception leaving a
  // destructor would end the test program.
  std::error_code ec;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

std::string describe_windows(platform::WindowSystem& windows) {
  std::string out;
  for (const platform::TopWindow& w : windows.list_top_windows()) {
    out += "  window " + std::to_string(w.id) + " pid " + (w.pid ? std::to_string(*w.pid) : std::string("none")) +
           " \"" + w.title + "\" class \"" + w.class_name + "\" " + std::to_string(w.width) + "x" +
           std::to_string(w.height) + (w.visible ? " visible" : " not visible") + (w.owned ? " owned" : "") +
           (w.tool ? " tool" : "") + "\n";
  }
  return out.empty() ? std::string("  (no window)\n") : out;
}

platform::TopWindow game_window(std::uint64_t id, std::uint32_t pid, int width, int height) {
  platform::TopWindow w;
  w.id = id;
  w.pid = pid;
  w.visible = true;
  w.width = width;
  w.height = height;
  w.title = "Game";
  w.class_name = "GameWindow";
  return w;
}

}  // namespace ridod::launch::fixture

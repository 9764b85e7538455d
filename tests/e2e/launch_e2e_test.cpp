// The launch side of the real program: the game-process watcher started at
// setup reports a watched game (a stub copied under the game's executable
// name) as it starts and ends, and the launch commands answer the page.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process_list.hpp"
#include "program_run.hpp"

namespace ridod::e2e {
namespace {

class LaunchRun : public ProgramRun {};

TEST_F(LaunchRun, TheWatcherReportsAWatchedGameAndTheCommandsAnswer) {
  // Both halves must hold at once: the document has finished loading and the IPC object exists,
  // since the script further down calls into it straight away.
  ASSERT_TRUE(wait_until(
      [&] {
        auto state = session_->run("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;");
        return state && *state == json::Value("complete object");
      },
      30s));
  const auto folder = home_.path() / "Games" / "PoE";
  std::filesystem::create_directories(folder);
  const auto exe = folder / "PathOfExile.exe";
  std::filesystem::copy_file(LAUNCH_STUB_GAME, exe);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);

  // Subscribing comes before the game starts, so its "started" event cannot be missed. The
  // callback reports "number" when the listener id arrives; a rejection passes the error itself,
  // which then fails the comparison below.
  auto listened = session_->run_async(
      "const done = arguments[arguments.length - 1]; const ipc = window.__RIDOD_IPC__;"
      "window.__gameProcess = [];"
      "const handler = ipc.transformCallback(e => window.__gameProcess.push(e && e.payload ? e.payload : e));"
      "ipc.invoke('shell:event_listen', {event: 'game-process', target: {kind: 'Any'}, handler})"
      ".then(id => done(typeof id), e => done(e));");
  ASSERT_EQ(listened.value_or(json::Value()), json::Value("number"));

  // The process is already running when lifecycle_watch names its folder, so the "started" report
  // below concerns a game that was there before the watch.
  auto game = platform::start_child({exe, {"sleep"}, folder, {}});
  ASSERT_TRUE(game.has_value());
  // json::to_text supplies the quotes and escapes around the path, so the raw string has none
  // there.
  const std::string watch = R"({"installs":[{"game":"poe1","region":null,"installRoot":)" +
                            json::to_text(json::Value(folder.string())) + "}]}";
  EXPECT_EQ(invoke("lifecycle_watch", watch), json::Value(json::Array{json::Value("ok"), json::Value()}));
  // Events pile up in the page's array and are never cleared, hence the filter on pid and state.
  // The count must be exactly 1: a second "started" seen before the poll gives "2", and the wait
  // runs out.
  const std::string started = "return JSON.stringify(window.__gameProcess.filter(p => p.pid === " +
                              std::to_string(game->pid()) + " && p.state === 'started').length);";
  EXPECT_TRUE(wait_until([&] { return session_->run(started) == json::Value("1"); }, 15s));
  const std::string args = R"({"gameKey":"poe1","installPath":)" + json::to_text(json::Value(folder.string())) + "}";
  EXPECT_EQ(invoke("game_running", args), json::Value(json::Array{json::Value("ok"), json::Value(true)}));

  ASSERT_TRUE(game->terminate().has_value());
  const std::string exited = "return JSON.stringify(window.__gameProcess.filter(p => p.pid === " +
                             std::to_string(game->pid()) + " && p.state === 'exited').length);";
  EXPECT_TRUE(wait_until([&] { return session_->run(exited) == json::Value("1"); }, 15s));
  // Asked only after the wait for the "exited" event, with the same arguments that answered true
  // while the game ran.
  EXPECT_EQ(invoke("game_running", args), json::Value(json::Array{json::Value("ok"), json::Value(false)}));
  EXPECT_EQ(invoke("launch_game", R"({"gameKey":"gta6","installPath":"/nowhere"})"),
            json::Value(json::Array{json::Value("err"), json::Value("没找到这个目录的启动方式")}));
}

}  // namespace
}  // namespace ridod::e2e

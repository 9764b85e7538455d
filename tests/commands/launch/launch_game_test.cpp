/*
 * Runs launch_game and launch_game_lead to their end over recorded ports, and checks what is
 * opened, in which order the steps come and which text a refusal carries. A test builds a
 * LaunchRig, sets the target its lookup answers, launches, and then reads the opener, starter and
 * repair lists. The operation lock is reached through free functions keyed by game and folder, not
 * through the rig, so a test can hold it itself to stand in a launch's way.
 */
#include "commands/launch/launch_game.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "core/async/spawn.hpp"
#include "games/game_operations.hpp"
#include "launch_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ridod::launch {
namespace {

using namespace std::chrono_literals;
using ridod::testing::TempDir;

// The service callbacks capture `this`, so a rig has to stay where it was built; a copy or a moved
// rig would still answer from the old one.
struct LaunchRig {
  async::Runtime runtime{{.io_threads = 2, .blocking_threads = 4}};
  TempDir home;
  std::shared_ptr<fixture::RecordingOpener> opener = std::make_shared<fixture::RecordingOpener>();
  std::shared_ptr<fixture::RecordingStarter> starter = std::make_shared<fixture::RecordingStarter>();
  std::optional<LaunchTarget> target;
  std::vector<std::string> repairs;
  LaunchGameServices services;

  LaunchRig() {
    services.ports = fixture::recording_ports(opener, starter);
    // Answers whatever `target` holds at the time of the call, for any game and folder, so one rig
    // can serve several launches in turn. An empty `target` means that no way to launch was found.
    services.find_target = [this](std::string_view, std::string_view) -> Result<std::optional<LaunchTarget>, std::string> {
      return target;
    };
    services.repair_runtime = [this](std::string_view game, std::string_view folder) {
      repairs.push_back(std::string(game) + "@" + std::string(folder));
      // The repair fails by default, so each launch that succeeds with it also shows that a failed
      // runtime check does not stop the game.
      throw std::runtime_error("the runtime could not be repaired");
    };
  }

  Result<void, std::string> launch(std::string game, std::string folder) {
    // Two results are nested: the outer one says whether the task finished, the inner one is the
    // launch's own answer.
    auto done = async::block_on(runtime, launch_game(runtime, services, std::move(game), std::move(folder)));
    EXPECT_TRUE(done.has_value());
    return done ? std::move(*done) : fail(std::string("task failed"));
  }
};

TEST(LaunchGame, OpensTheStoreAddressAfterTheRuntimeCheckWhateverItsOutcome) {
  LaunchRig rig;
  // The mixed case is on purpose: the scheme is accepted in any case, and the address must reach
  // the opener letter for letter.
  rig.target = UrlTarget{"Steam://RunGameId/238960"};
  ASSERT_TRUE(rig.launch("poe1", "/games/PoE").has_value());
  EXPECT_EQ(rig.opener->opened, std::vector<std::string>{"Steam://RunGameId/238960"});
  EXPECT_EQ(rig.repairs, std::vector<std::string>{"poe1@/games/PoE"});
}

TEST(LaunchGame, AnswersTheRefusalTexts) {
  LaunchRig rig;
  EXPECT_EQ(rig.launch("poe1", "/games/PoE").error(), "没找到这个目录的启动方式");
  // The lookup now has a usable address, so it is the game key that gets "gta6" refused, with the
  // same text as a missing target.
  rig.target = UrlTarget{"steam://rungameid/1"};
  EXPECT_EQ(rig.launch("gta6", "/games/GTA6").error(), "没找到这个目录的启动方式");
  rig.target = UrlTarget{"https://example.invalid/"};
  EXPECT_EQ(rig.launch("poe1", "/games/PoE").error(), "这个启动方式不能用");
  // The stub exists and can run, so its place outside the launched folder is what makes the target
  // unusable.
  const auto outside = fixture::install_stub(rig.home / "Other", "PathOfExile.exe");
  rig.target = ExeTarget{outside.string(), {"exit"}};
  EXPECT_EQ(rig.launch("poe1", (rig.home / "PoE").string()).error(), "这个启动方式不能用");
  rig.services.find_target = [](std::string_view, std::string_view) -> Result<std::optional<LaunchTarget>, std::string> {
    return fail(std::string("the library could not be read"));
  };
  EXPECT_EQ(rig.launch("poe1", "/games/PoE").error(), "启动游戏失败: the library could not be read");
  // None of the five refusals may reach a port, not even the usable address that was set for the
  // refused game key.
  EXPECT_TRUE(rig.opener->opened.empty());
  EXPECT_TRUE(rig.starter->commands.empty());
}

TEST(LaunchGame, StartsTheExecutableOfTheFolderWithItsArgumentVector) {
  LaunchRig rig;
  const auto exe = fixture::install_stub(rig.home / "PoE", "PathOfExile.exe");
  // The second argument holds a space. It has to arrive as one "arg=" line; a command line that
  // was joined and split again would give two.
  rig.target = ExeTarget{exe.string(), {"exit", "--realm pc"}};
  ASSERT_TRUE(rig.launch("poe1", (rig.home / "PoE").string()).has_value());
  EXPECT_EQ(fixture::wait_for_start_record(exe), "cwd=" + (rig.home / "PoE").string() + "\narg=exit\narg=--realm pc\n");
}

TEST(LaunchGame, WaitsForTheRunningOperationOfTheSameInstall) {
  LaunchRig rig;
  rig.target = UrlTarget{"steam://rungameid/238960"};
  // Plays the running repair: while the test holds this lock, a launch of the same game and folder
  // has to wait.
  auto held = async::game_operation_lock("poe1", "/games/PoE");
  ASSERT_TRUE(std::holds_alternative<async::StartedGameOperation>(held));
  auto launch = async::spawn(rig.runtime, launch_game(rig.runtime, rig.services, "poe1", "/games/PoE"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(rig.opener->opened.empty());  // still waiting for the repair that holds the install
  // Another install is not held up.
  auto other = async::block_on(rig.runtime, launch_game(rig.runtime, rig.services, "poe1", "/games/PoE-b"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(rig.opener->opened.size(), 1U);
  // Giving the lock back lets the first launch go on. The opener then holds two addresses, one
  // from each folder, and each launch has made its own runtime check.
  async::finish_game_operation(std::get<async::StartedGameOperation>(std::move(held)));
  auto done = std::move(launch).join_blocking();
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->has_value());
  EXPECT_EQ(rig.opener->opened.size(), 2U);
  EXPECT_EQ(rig.repairs.size(), 2U);
}

// VevidovORO's launch goes through its installation's save protection,
// which opens the target between its own steps, with the install's
// operation lock already given back (it may wait for a restore or the
// player); every other key, and a folder without protection, opens
// plainly without asking.
TEST(LaunchGame, OpensAVevidovOroTargetThroughItsSaveProtectionOutsideTheLock) {
  enum class Protection : std::uint8_t { none, opens, declines, throws };
  struct Case {
    const char* game;
    Protection protection;
    const char* answer;  // "": null
    std::vector<std::string> steps;
    std::size_t opened;
  };
  // Only the exact key "pbz" asks for protection; "PBZ" and "poe1" go from the repair straight to
  // the open. With Protection::none the count is 1 though "opened" is not among the steps, because
  // only the protected path adds that step.
  const Case cases[] = {
      {"pbz", Protection::opens, "", {"asked", "repair", "before", "lock free", "opened"}, 1},
      {"pbz", Protection::declines, "玩家取消启动", {"asked", "repair", "before"}, 0},
      {"pbz", Protection::throws, "启动游戏失败", {"asked", "repair", "before"}, 0},
      {"pbz", Protection::none, "", {"asked", "repair"}, 1},
      {"PBZ", Protection::opens, "", {"repair"}, 1},
      {"poe1", Protection::opens, "", {"repair"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.game) + " " + std::to_string(static_cast<int>(c.protection)));
    LaunchRig rig;
    rig.target = UrlTarget{"steam://rungameid/4115450"};
    std::vector<std::string> steps;
    // Replaces the rig's failing repair so that its place in the order shows in the same list as
    // the other steps.
    rig.services.repair_runtime = [&](std::string_view, std::string_view) { steps.emplace_back("repair"); };
    rig.services.find_save_protection = [&](std::string_view folder) -> std::optional<ProtectedOpen> {
      steps.emplace_back("asked");
      EXPECT_EQ(folder, "/games/PBZ");
      if (c.protection == Protection::none) return std::nullopt;
      return ProtectedOpen([&](const OpenTarget& open) -> Result<void, std::string> {
        steps.emplace_back("before");
        // The text of this exception stays out of the answer, which is the bare failure text,
        // unlike a failed lookup, whose reason is appended.
        if (c.protection == Protection::throws) throw std::runtime_error("the save service went away");
        if (c.protection == Protection::declines) return fail(std::string("玩家取消启动"));
        // Taking the launch's own lock works here only if the launch has already given it back;
        // otherwise "lock free" is missing from the steps. It is released at once.
        auto lock = async::game_operation_lock(c.game, "/games/PBZ");
        if (auto* free = std::get_if<async::StartedGameOperation>(&lock)) {
          steps.emplace_back("lock free");
          async::finish_game_operation(std::move(*free));
        }
        auto opened = open();
        // Added only once the opener really holds the address, so the step proves that open() did
        // the opening and not the launch afterwards.
        if (rig.opener->opened.size() == 1) steps.emplace_back("opened");
        return opened;
      });
    };
    const auto answer = rig.launch(c.game, "/games/PBZ");
    EXPECT_EQ(answer ? std::string() : answer.error(), c.answer);
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(rig.opener->opened.size(), c.opened);
  }
}

TEST(LaunchGameLead, OpensTheLeadsTargetWithoutLockOrRuntimeCheck) {
  LaunchRig rig;
  std::vector<std::string> asked;
  rig.services.find_lead_target = [&](std::string_view, std::string_view lead)
      -> Result<std::optional<LaunchTarget>, std::string> {
    asked.emplace_back(lead);
    if (lead == "steam:238960") return std::optional<LaunchTarget>(UrlTarget{"steam://rungameid/238960"});
    if (lead == "web") return std::optional<LaunchTarget>(UrlTarget{"https://example.invalid/"});
    return std::optional<LaunchTarget>{};
  };
  auto lead = [&](const char* game, const char* id) {
    auto done = async::block_on(rig.runtime, launch_game_lead(rig.runtime, rig.services, game, id));
    EXPECT_TRUE(done.has_value());
    return done ? std::move(*done) : fail(std::string("task failed"));
  };
  // Held through all the lead launches below: one that asked for this lock would be left waiting
  // instead of answering.
  auto held = async::game_operation_lock("poe1", "/games/PoE");  // no lock is asked for
  ASSERT_TRUE(lead("poe1", "steam:238960").has_value());
  EXPECT_EQ(rig.opener->opened, std::vector<std::string>{"steam://rungameid/238960"});
  EXPECT_TRUE(rig.repairs.empty());
  // The id has to reach the lookup unchanged. The lookup above knows only the lower-case spelling,
  // so a launch that folded the case would open the game here.
  EXPECT_EQ(lead("poe1", "STEAM:238960").error(), "没找到这个目录的启动方式");
  // The lookup ignores the game and would find this id, so the refusal comes from the game key.
  EXPECT_EQ(lead("gta6", "steam:238960").error(), "没找到这个目录的启动方式");
  EXPECT_EQ(lead("poe1", "web").error(), "这个启动方式不能用");
}

}  // namespace
}  // namespace ridod::launch

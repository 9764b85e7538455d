// Removing an external tool: the step list row by row, the restore of the
// game folders (the whole runtime, or only the tool's mod while another
// tool still needs the runtime), the automatic removal's guards and its
// record, the uninstall command line, and a removal killed at each crash
// point of the engine, after which the same request leaves the root as
// removed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "commands/game_runtime/api/ensure.hpp"
#include "commands/game_runtime/api/tool_removal.hpp"
#include "commands/game_runtime/api/uninstaller.hpp"
#include "commands/game_runtime/engine/runtime_removal.hpp"
#include "commands/game_runtime/engine/tool_mod_removal.hpp"
#include "commands/ledger/restore.hpp"
#include "core/text/path_text.hpp"
#include "platform/fault_injection.hpp"
#include "platform/process_list.hpp"
#include "platform/system.hpp"
#include "runtime_scene.hpp"
#include "support/child_process.hpp"
#include "support/running_stub_game.hpp"

namespace ridod::runtime_api::test {
namespace {

// Takes external tools out of a scratch game root and checks what is left: the step list, the
// files, the ledger, the events, the reports and the log lines. The scene answers the removal's
// outside questions (does the game run, did the tool quit, how did its uninstaller end) from plain
// fields read at the moment of the call. A test sets those fields, usually places the runtime,
// asks for the removal and compares the tree with a snapshot or a second scene. Tables build a new
// scene for a row where an earlier row's state would otherwise leak in.
class RemovalScene : public RuntimeScene {
public:
  // The hooks capture this, so a scene has to stay where it was built: a copy's hooks would still
  // read the first object's fields. Because the fields are read on each call, a test may change
  // them after construction and before the removal.
  RemovalScene() {
    services_.hand_off_quit = [this](const content_rules::ToolEntry&) -> Result<std::vector<std::uint32_t>, std::string> {
      return still_running_;
    };
    services_.run_uninstaller = [this](const content_rules::ToolEntry&, bool purge,
                                       std::chrono::seconds limit) -> Result<void, std::string> {
      // The call is recorded before the answer is given, so a failing uninstaller still counts as
      // called, and an empty list proves that the removal never got this far.
      uninstall_calls_.push_back({purge, limit});
      return uninstall_answer_;
    };
    services_.watched_roots = [this](std::string_view) { return std::vector<stdfs::path>{root_}; };
    // A set failure wins over the entry. The version and folder given here also go into the
    // identity that the "three like failures" row computes, so both places have to change
    // together.
    services_.read_uninstall_entry = [this](std::string_view) -> Result<UninstallEntry, UninstallEntryFailure> {
      if (entry_failure_) return fail(*entry_failure_);
      return UninstallEntry{std::string("1.2.0"), std::string("C:\\Tools\\Trellan")};
    };
    services_.tool_entry_current = [](const content_rules::ToolEntry&) { return true; };
    services_.game_processes_running = [this](std::string_view) -> Result<bool, std::string> { return game_running_; };
  }

  // Add a second tool before this call if its mod is to be placed too. The seen events and reports
  // are dropped at the end, so that a later count covers the removal alone. A failed assertion
  // here leaves this method and not the calling test.
  void place() {
    auto placed = ensure_runtime_and_report(services_, "lostark", root(), "page");
    ASSERT_TRUE(placed);
    ASSERT_EQ(placed->state, RuntimeState::placed) << placed->display();
    forget_seen();
  }
  // A second installed tool of the game that also declares a game mod.
  void add_second_tool() {
    // The copy is taken now, so later changes to tool_ don't reach second_. The key, the mod name
    // and the folder are then made different, which keeps the two tools from claiming the same
    // mod.
    second_ = tool_;
    second_.id = "ember-hud";
    second_.install.uninstall_key = "EmberHud";
    second_.install.game_mod->name = "EmberHud";
    write_bytes(home_ / "tools" / "ember" / "Mod" / "main.lua", "print('ember')");
    // The list is built anew on each call from the current fields, so a test that alters tool_
    // after this still sees its change in the catalogue.
    services_.tool_entries = [this] { return std::vector<content_rules::ToolEntry>{tool_, second_}; };
    // This replaces the scene's earlier hook and doesn't read tool_installed_: after
    // add_second_tool the first tool has a folder whatever that field says, and second_installed_
    // alone can make a tool's folder vanish here.
    services_.installed_tool_folder = [this](const content_rules::ToolEntry& e) -> std::optional<stdfs::path> {
      if (e.id == tool_.id) return tool_folder();
      if (e.id == second_.id && second_installed_) return home_ / "tools" / "ember";
      return std::nullopt;
    };
  }
  // Turns each step into one word so that a whole run compares as a list: a skipped purge reads
  // "purge(skipped)" and a failed quit reads "quit!". Both marks can appear on one step, the skip
  // mark first.
  std::vector<std::string> step_names(const std::vector<RuntimeStepResult>& steps) {
    std::vector<std::string> out;
    for (const auto& s : steps) out.push_back(s.step + (s.skipped ? "(skipped)" : "") + (s.success ? "" : "!"));
    return out;
  }

  // Process ids the quit hook reports as still alive. Any entry makes the quit step fail and ends
  // the removal there; {11, 12} gives the single step "quit!" with a detail that counts 2
  // processes.
  std::vector<std::uint32_t> still_running_;
  Result<void, std::string> uninstall_answer_ = ok;
  // One pair per uninstaller call, in call order: whether a purge was asked for, and the time
  // limit given.
  std::vector<std::pair<bool, std::chrono::seconds>> uninstall_calls_;
  std::optional<UninstallEntryFailure> entry_failure_;
  bool game_running_ = false;
  // Claims a test holds while the removal asks for them.
  RuntimeHold held_;
  // Kept in the scene so that the claim lasts through the row's removal and ends when the scene is
  // destroyed, before the next row needs the permit.
  std::optional<RuntimePermit> permit_;
  content_rules::ToolEntry second_;
  bool second_installed_ = true;
};

// Gives each test a scene of its own. Table tests that build further scenes per row still have
// this one beside them, and use it for the checks outside their rows.
class Removal : public RemovalScene, public ::testing::Test {};

TEST_F(Removal, ManualRemovalTakesTheWholeRuntimeOutKeepingThePlayersLines) {
  const auto before = snapshot_tree(root_);
  place();
  // The player adds a line of their own while the runtime is placed.
  const auto mods_txt = read_bytes(file("ue4ss/Mods/mods.txt"));
  // The player's line goes in front of the runtime's own lines, so the removal can neither delete
  // the file whole nor put back an earlier copy without losing it.
  write_bytes(file("ue4ss/Mods/mods.txt"), "PlayerMod : 1\n" + mods_txt);
  tool_.install.purge_on_uninstall = true;
  // Gives the purge step a folder to delete; the check near the end would prove nothing if the
  // folder had never existed.
  write_bytes(local_ / "tools" / "trellan-map" / "facts.json", "{}");
  // The tool is no longer installed by the time its mod leaves.
  tool_installed_ = false;
  // The two flags are the purge and the automatic mode, in that order: here a removal asked for by
  // hand, with a purge.
  auto steps = ext_tool_remove(services_, "trellan-map", true, false);
  ASSERT_TRUE(steps) << steps.error();
  // The game check comes twice, once before the files are restored and once more before the
  // uninstaller starts, since the game could have been started in between.
  EXPECT_EQ(step_names(*steps),
            (std::vector<std::string>{"quit", "gameStopped", "restore", "gameStopped", "uninstall", "purge"}));
  auto after = snapshot_tree(root_);
  EXPECT_EQ(after["Bin/ue4ss/Mods/mods.txt"], "PlayerMod : 1\n");
  // This walks the files that were there before the placement, so it finds lost or altered ones
  // but not leftovers. The two checks below look for leftovers of the runtime and of the mod.
  for (const auto& [path, content] : before) EXPECT_EQ(after[path], content) << path;
  EXPECT_FALSE(stdfs::exists(file("ue4ss/UE4SS.dll")));
  EXPECT_FALSE(stdfs::exists(file("ue4ss/Mods/TrellanMap")));
  // One event for the one root. The placement sent its own before forget_seen, so a second event
  // here would come from the removal.
  EXPECT_EQ(events_named(game_files_changed_event).size(), 1u);
  ASSERT_EQ(uninstall_calls_.size(), 1u);
  EXPECT_TRUE(uninstall_calls_[0].first);
  // The uninstaller gets two minutes; the scene records the limit and doesn't wait for it.
  EXPECT_EQ(uninstall_calls_[0].second, std::chrono::seconds(120));
  EXPECT_FALSE(stdfs::exists(local_ / "tools" / "trellan-map"));
  EXPECT_TRUE(reports_.empty());
}

// The purge deletes nothing through a linked "tools" folder: another
// folder's contents of that name stay, and the step says it failed.
TEST_F(Removal, ThePurgeRefusesALinkedToolsFolder) {
  tool_.install.purge_on_uninstall = true;
  const auto elsewhere = home_ / "elsewhere";
  write_bytes(elsewhere / "trellan-map" / "keep.txt", "not the tool's");
  // With this link local_/tools/trellan-map leads to elsewhere/trellan-map, so a purge that
  // followed it would delete keep.txt, a file outside the tool's own data.
  stdfs::create_directory_symlink(elsewhere, local_ / "tools");
  tool_installed_ = false;
  auto steps = ext_tool_remove(services_, "trellan-map", true, false);
  ASSERT_TRUE(steps) << steps.error();
  // back() on an empty list is undefined, so the test stops here if no step came back.
  ASSERT_FALSE(steps->empty());
  const auto& purge = steps->back();
  EXPECT_EQ(purge.step, "purge");
  EXPECT_FALSE(purge.success);
  EXPECT_EQ(read_bytes(elsewhere / "trellan-map" / "keep.txt"), "not the tool's");
}

TEST_F(Removal, AnotherToolKeepsTheRuntimeAndOnlyThisModLeaves) {
  add_second_tool();
  place();
  // Both mods have to be in place first; otherwise the later check that the second one stays could
  // not tell a kept mod from one that was never there.
  ASSERT_TRUE(stdfs::exists(file("ue4ss/Mods/EmberHud/main.lua")));
  auto steps = ext_tool_remove(services_, "trellan-map", false, false);
  ASSERT_TRUE(steps) << steps.error();
  EXPECT_FALSE(stdfs::exists(file("ue4ss/Mods/TrellanMap")));
  EXPECT_TRUE(stdfs::exists(file("ue4ss/Mods/EmberHud/main.lua")));
  // The second tool still needs the runtime, so its dll stays with its content unchanged, and the
  // mod list loses the first tool's name instead of being deleted.
  EXPECT_EQ(read_bytes(file("ue4ss/UE4SS.dll")), "runtime dll");
  EXPECT_EQ(read_bytes(file("ue4ss/Mods/mods.txt")).find("TrellanMap"), std::string::npos);
}

// A tool's removal while the game runs from another folder than the root
// it restores (a second copy of the game, started on its own): whether the
// whole runtime would leave or only the tool's mod, nothing of the root or
// the ledger changes and the removal answers that the game runs; once the
// game is gone the same removal goes through.
TEST(RemovalWhileTheGameRunsElsewhere, NeitherTheRuntimeNorTheToolsModLeaves) {
  // The expected refusal is built as a status and compared through display(), so the test follows
  // the wording of the status and holds no copy of the text.
  RuntimeStatus running;
  running.state = RuntimeState::waiting;
  running.detail.reason = RuntimeBlockReason::game_running;
  for (const bool another_tool : {false, true}) {
    SCOPED_TRACE(another_tool ? "another tool keeps the runtime" : "the whole runtime leaves");
    RemovalScene scene;
    if (another_tool) scene.add_second_tool();
    scene.place();
    // One request serves both attempts, so nothing but the running game can explain why the first
    // is refused and the second goes through.
    const ToolRemovalRequest request{"lostark", scene.tool_.install.game_mod, "trellan-map", scene.ledger_path(),
                                     {scene.root_},  {scene.profile_},          scene.local_,  "lostark",
                                     false};
    const auto tree = snapshot_tree(scene.root_);
    const auto ledger = read_bytes(scene.ledger_path());
    {
      // The stub carries the game's program name but lies outside the root, so a check limited to
      // images under the root would miss it. The inner block ends its life before the second
      // attempt.
      testing::RunningStubGame game(LAUNCH_STUB_GAME, scene.home_ / "Elsewhere" / "Binaries" / "Win64" / "LOSTARK.exe");
      auto refused = remove_tool_from_game_roots(scene.services_, request);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), running.display());
      EXPECT_EQ(snapshot_tree(scene.root_), tree);
      EXPECT_EQ(read_bytes(scene.ledger_path()), ledger);
    }
    auto removed = remove_tool_from_game_roots(scene.services_, request);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(stdfs::exists(scene.file("ue4ss/Mods/TrellanMap")));
    // The dll's fate follows the variant: with another tool it must still exist, without one it
    // must be gone.
    EXPECT_EQ(stdfs::exists(scene.file("ue4ss/UE4SS.dll")), another_tool);
  }
}

// The engine's own checks on the way look at the whole game as well: a
// game started from another folder while the removal is under way (held
// at one of the engine's steps, after the removal's first look) stops it
// at its next check; once the game is gone the same removal finishes.
TEST(RemovalWhileTheGameRunsElsewhere, AGameStartedPartWayStopsTheEngineAtItsNextCheck) {
  RuntimeStatus running;
  running.state = RuntimeState::waiting;
  running.detail.reason = RuntimeBlockReason::game_running;
  struct Row {
    const char* name;
    bool another_tool;
    std::string_view held_at;
    // A file the refused removal has not reached yet, and what it holds.
    const char* kept_file;
    const char* kept_text;
  };
  // Each row pairs a hold point with a file that the removal touches later. Finding that file's
  // text afterwards shows that the engine stopped at its next check and did not run on to the end.
  const Row rows[] = {
      {"the whole runtime leaves", false, runtime_engine::crash_removal_after_mods_recorded, "ue4ss/UE4SS.dll",
       "runtime dll"},
      {"only the tool's mod leaves", true, runtime_engine::crash_tool_mod_after_files, "ue4ss/Mods/mods.txt",
       "TrellanMap"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RemovalScene scene;
    if (row.another_tool) scene.add_second_tool();
    scene.place();
    const ToolRemovalRequest request{"lostark", scene.tool_.install.game_mod, "trellan-map", scene.ledger_path(),
                                     {scene.root_},  {scene.profile_},          scene.local_,  "lostark",
                                     false};
    const auto hold = scene.home_ / "hold";
    const auto reached = stdfs::path(hold.string() + ".reached");
    // The hold file has to exist before the removal starts. The engine answers by making
    // "hold.reached" when it arrives at the named point, and goes on once the hold file is gone.
    write_bytes(hold, "hold");
    ::setenv("RIDOD_HOLD_AT", std::string(row.held_at).c_str(), 1);
    ::setenv("RIDOD_HOLD_FILE", hold.c_str(), 1);
    // Owned outside the thread so that the game keeps running after the starter has ended, until
    // the test stops it ahead of the second attempt.
    std::unique_ptr<testing::RunningStubGame> game;
    std::thread starter([&] {
      // The wait ends after 60 seconds at the latest, so a removal that never reaches the point
      // leads to a failed check below instead of a test that hangs.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!stdfs::exists(reached) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (stdfs::exists(reached)) {
        game = std::make_unique<testing::RunningStubGame>(
            LAUNCH_STUB_GAME, scene.home_ / "Elsewhere" / "Binaries" / "Win64" / "LOSTARK.exe");
      }
      // Removed after the game has been started, so the engine can't go on before there is a game
      // to find. It is removed after a timeout as well, or a removal that arrives late would stay
      // held.
      stdfs::remove(hold);
    });
    auto refused = remove_tool_from_game_roots(scene.services_, request);
    // The thread writes game, so it is joined before game is used. It also has to come before the
    // assertions: leaving the test with a thread still joinable would end the whole program.
    starter.join();
    ::unsetenv("RIDOD_HOLD_AT");
    ::unsetenv("RIDOD_HOLD_FILE");
    // Checked before the refusal, because a removal refused ahead of the hold point would give the
    // same error without testing the engine's later check.
    ASSERT_TRUE(stdfs::exists(reached)) << "the removal never passed " << row.held_at;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), running.display());
    EXPECT_NE(read_bytes(scene.file(row.kept_file)).find(row.kept_text), std::string::npos);

    game.reset();
    auto removed = remove_tool_from_game_roots(scene.services_, request);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(stdfs::exists(scene.file("ue4ss/Mods/TrellanMap")));
    const auto list = scene.file("ue4ss/Mods/mods.txt");
    // Both outcomes are right: when the whole runtime leaves, the list may go with it, and when
    // another tool stays, the list remains without this tool's name.
    EXPECT_TRUE(!stdfs::exists(list) || read_bytes(list).find("TrellanMap") == std::string::npos);
    EXPECT_EQ(stdfs::exists(scene.file("ue4ss/UE4SS.dll")), row.another_tool);
  }
}

TEST_F(Removal, CommunityModsAtTheRootKeepTheRuntime) {
  place();
  // The state file ties a community mod to a root by the hash of its normalized path. The entry
  // written below has to carry this root's hash to count as a mod installed here.
  const auto id = text::hash_normalized_root_path(root());
  write_bytes(local_ / "mods" / "state.json",
              R"({"entries":[{"game":"lostark","installId":")" + id +
                  R"(","modId":"m","installedVersion":"1.0.0","desiredEnabled":true,"appliedEnabled":true,"pending":false,"unverifiedOverride":null,"receiptId":"r","modFolder":"M"}]})");
  // With the tool gone, the community mod's entry is what keeps the runtime: the tool's mod still
  // leaves, but the dll stays.
  tool_installed_ = false;
  auto steps = ext_tool_remove(services_, "trellan-map", false, false);
  ASSERT_TRUE(steps) << steps.error();
  EXPECT_FALSE(stdfs::exists(file("ue4ss/Mods/TrellanMap")));
  EXPECT_EQ(read_bytes(file("ue4ss/UE4SS.dll")), "runtime dll");
}

// Before a removal takes the runtime out of the game's roots, every
// unfinished community-mod transaction of the game is settled through the
// program's hook; what it answers decides whether the removal goes on.
TEST_F(Removal, UnfinishedModTransactionsOfTheGameAreSettledFirst) {
  // How the hook behaves in a row. Absent leaves it unset; settles deletes the transaction and
  // answers false; busy answers true, meaning that the mods' slot is taken; game_running fails
  // with a status.
  enum class Hook { absent, settles, busy, game_running };
  struct Row {
    std::string name;
    std::string folder_game;  // the game key the transaction folder is named with
    Hook hook;
    std::optional<std::string> error;  // none: the removal runs
    bool hook_asked;
  };
  RuntimeStatus running;
  running.state = RuntimeState::waiting;
  running.detail.reason = RuntimeBlockReason::game_running;
  // The first row uses the same root hash under another game's key, so the removal must go by the
  // key in the folder's name: it runs even though there is no hook. The second row has the right
  // key and is refused for lack of a hook.
  const std::vector<Row> rows = {
      {"no transaction of this game", "pbz", Hook::absent, std::nullopt, false},
      {"no way to settle it", "lostark", Hook::absent, std::string(community_mods_unavailable_text), false},
      {"settled", "lostark", Hook::settles, std::nullopt, true},
      {"the mods' slot is taken", "lostark", Hook::busy, std::string(mod_operation_busy_text), true},
      {"the game runs somewhere", "lostark", Hook::game_running, running.display(), true},
  };
  for (const auto& row : rows) {
    // The rows share one scene, and an earlier row may have taken the runtime out, so the tool and
    // the runtime are put back before each row.
    tool_installed_ = true;
    place();
    // The tool is gone by the time its mod leaves, so the runtime leaves too.
    tool_installed_ = false;
    const auto folder = local_ / "mods" / "transactions" / (row.folder_game + "-" + text::hash_normalized_root_path(root()));
    // The folder is named with the game key and the root's hash, and active.json stands for the
    // unfinished transaction inside it.
    write_bytes(folder / "active.json", "{}");
    std::vector<std::string> asked;
    // Cleared for each row, since the hook set below refers to that row's own variables and must
    // not be called in a later one.
    services_.settle_mod_transactions_of_game = nullptr;
    if (row.hook != Hook::absent) {
      services_.settle_mod_transactions_of_game = [&](std::string_view game) -> Result<bool, RuntimeStatus> {
        asked.emplace_back(game);
        if (row.hook == Hook::game_running) return fail(running);
        if (row.hook == Hook::busy) return true;
        stdfs::remove_all(folder);
        return false;
      };
    }
    auto steps = ext_tool_remove(services_, "trellan-map", false, false);
    if (row.error) {
      ASSERT_FALSE(steps) << row.name;
      EXPECT_EQ(steps.error(), *row.error) << row.name;
      EXPECT_EQ(read_bytes(file("ue4ss/UE4SS.dll")), "runtime dll") << row.name << ": the runtime stays";
    } else {
      ASSERT_TRUE(steps) << row.name << ": " << steps.error();
      EXPECT_FALSE(stdfs::exists(file("ue4ss/UE4SS.dll"))) << row.name << ": the runtime left";
    }
    // The hook is asked exactly once and with the game's key. In the rows without one the list
    // must stay empty.
    EXPECT_EQ(asked, row.hook_asked ? std::vector<std::string>{"lostark"} : std::vector<std::string>{}) << row.name;
    // The refused rows leave their transaction behind, and it would block the next row's removal.
    stdfs::remove_all(local_ / "mods" / "transactions");
  }
}

TEST_F(Removal, StepTable) {
  struct Row {
    const char* name;
    std::function<void(RemovalScene&)> arrange;
    std::vector<std::string> steps;
    std::optional<std::string> first_detail;
  };
  // The list ends at the first step that fails: when a process stays there is no restore and no
  // uninstall, and when the uninstaller fails there is no purge step. Nothing is placed in these
  // scenes, and the restore step still succeeds.
  const std::vector<Row> rows = {
      {"two processes stay", [](RemovalScene& r) { r.still_running_ = {11, 12}; }, {"quit!"},
       "工具仍有 2 个进程没能退出"},
      {"uninstaller fails", [](RemovalScene& r) { r.uninstall_answer_ = fail(std::string("卸载工具失败: exit 3")); },
       {"quit", "gameStopped", "restore", "gameStopped", "uninstall!"}, std::nullopt},
      {"uninstaller hangs", [](RemovalScene& r) { r.uninstall_answer_ = fail(std::string(uninstall_timeout_text)); },
       {"quit", "gameStopped", "restore", "gameStopped", "uninstall!"}, std::nullopt},
      {"purge not asked", [](RemovalScene&) {},
       {"quit", "gameStopped", "restore", "gameStopped", "uninstall", "purge(skipped)"}, std::nullopt},
  };
  for (const auto& row : rows) {
    RemovalScene scene;
    row.arrange(scene);
    auto steps = ext_tool_remove(scene.services_, "trellan-map", false, false);
    ASSERT_TRUE(steps) << row.name;
    EXPECT_EQ(scene.step_names(*steps), row.steps) << row.name;
    if (row.first_detail) {
      EXPECT_EQ(steps->front().detail, row.first_detail) << row.name;
    }
    // A failed run is reported once, under the name of the step that ended it: "quit" in the first
    // row, "uninstall" in the next two. A clean run is not checked for reports here.
    if (!steps->back().success) {
      ASSERT_EQ(scene.reports_.size(), 1u) << row.name;
      EXPECT_EQ(scene.reports_.back().message, removal_incomplete_text);
      EXPECT_EQ(scene.reports_.back().code, steps->back().step);
    }
  }
  // Not in the catalogue; a runtime operation under way.
  EXPECT_EQ(ext_tool_remove(services_, "ghost", false, false).error(), tool_not_listed_text);
  // Not read again, but its lifetime matters: the permit is held until the test ends, so the
  // removal on the next line finds the runtime busy.
  auto held = RuntimePermit::try_take();
  EXPECT_EQ(ext_tool_remove(services_, "trellan-map", false, false).error(), runtime_busy_text);
}

// The account link's release of the tool comes once its uninstaller has
// succeeded, and again inside the purge while the tool's folder still
// holds the link's files; a failed uninstaller or an earlier failed step
// releases nothing.
TEST_F(Removal, TheAccountLinkIsReleasedAfterTheUninstallerAndInThePurge) {
  struct Row {
    const char* name;
    std::function<void(RemovalScene&)> arrange;
    bool purge;
    // Whether the tool's folder was there at each release, in order.
    std::vector<bool> releases;
  };
  // {true, true} means that the tool's files were still there at both releases, so the one inside
  // the purge comes before the folder is deleted. A purge that deleted first would give {true,
  // false}.
  const std::vector<Row> rows = {
      {"uninstalled", [](RemovalScene&) {}, false, {true}},
      {"uninstalled and purged", [](RemovalScene&) {}, true, {true, true}},
      {"uninstaller fails", [](RemovalScene& r) { r.uninstall_answer_ = fail(std::string("卸载工具失败: exit 3")); },
       true, {}},
      {"a process stays", [](RemovalScene& r) { r.still_running_ = {11}; }, true, {}},
  };
  for (const auto& row : rows) {
    RemovalScene scene;
    row.arrange(scene);
    scene.tool_.install.purge_on_uninstall = true;
    const auto folder = scene.local_ / "tools" / "trellan-map";
    write_bytes(folder / "poe-link.json", "{}");
    std::vector<bool> releases;
    scene.services_.release_tool_account_link = [&](const stdfs::path& local, std::string_view id) {
      EXPECT_EQ(local, scene.local_) << row.name;
      EXPECT_EQ(id, "trellan-map") << row.name;
      // The file is looked for at the moment of the release; after the removal it would be too
      // late to tell the order.
      releases.push_back(stdfs::exists(folder / "poe-link.json"));
    };
    auto steps = ext_tool_remove(scene.services_, "trellan-map", row.purge, false);
    ASSERT_TRUE(steps) << row.name;
    EXPECT_EQ(releases, row.releases) << row.name;
    // The folder goes when a purge was asked for and the uninstaller succeeded, which a non-empty
    // release list stands for. Row three asks for the purge but has no release, so !(true &&
    // false) expects the folder to stay.
    EXPECT_EQ(stdfs::exists(folder), !(row.purge && !row.releases.empty())) << row.name;
  }
}

TEST_F(Removal, GameStoppedChecks) {
  EXPECT_TRUE(check_game_stopped_for_removal(services_, "gta6", false, false));
  // The scene's process hook ignores the game's name and answers that nothing runs, so this
  // refusal comes from the check itself, which has no process rule for the name.
  auto unknown = check_game_stopped_for_removal(services_, "nogame", true, false);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("未知游戏进程规则"), std::string::npos);
}

TEST_F(Removal, RestoreWithNoPlacementSendsAnEventPerRootAndWarnsOnlyForAnUnreadableLedger) {
  // Two roots and no placement in either, so the events below are counted per root asked about and
  // not per root changed.
  ToolRemovalRequest request{"lostark", tool_.install.game_mod, "trellan-map", ledger_path(),
                             {root_, home_ / "other"}, {profile_}, local_, "lostark", false};
  auto result = remove_tool_from_game_roots(services_, request);
  ASSERT_TRUE(result) << result.error();
  // The result has two layers: the outer one says whether the restore went through, the inner one
  // holds a warning if there is one. A missing ledger gives success without a warning.
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_EQ(events_named(game_files_changed_event).size(), 2u);
  write_bytes(ledger_path(), "{ broken");
  auto warned = remove_tool_from_game_roots(services_, request);
  ASSERT_TRUE(warned);
  // An unreadable ledger is no failure either: the outer layer succeeds and the inner one now
  // holds a warning. In automatic mode that warning is a fixed text.
  ASSERT_TRUE(*warned);
  request.automatic = true;
  EXPECT_EQ(remove_tool_from_game_roots(services_, request).value(), std::optional<std::string>(automatic_warning));
  // The broken ledger is left as it was, since writing a new one over it would destroy whatever
  // could still be recovered from it.
  EXPECT_EQ(read_bytes(ledger_path()), "{ broken");
}

TEST_F(Removal, AnUnreadableLedgerUsesTheRootsReclaimLedger) {
  place();
  // Broken after the placement, so the runtime's files are really there while the ledger that
  // recorded them can no longer be read.
  write_bytes(ledger_path(), "{ broken");
  tool_installed_ = false;
  auto steps = ext_tool_remove(services_, "trellan-map", false, false);
  ASSERT_TRUE(steps) << steps.error();
  EXPECT_FALSE(stdfs::exists(file("ue4ss/UE4SS.dll")));
  EXPECT_EQ(read_bytes(ledger_path()), "{ broken");
  bool reclaim = false;
  // The removal keeps its records in a separate ledger in the roaming folder. The test goes by the
  // start of the file name and leaves the rest open.
  for (const auto& entry : stdfs::directory_iterator(roaming_)) {
    reclaim = reclaim || entry.path().filename().string().starts_with("runtime-reclaim-");
  }
  EXPECT_TRUE(reclaim);
}

TEST_F(Removal, AutomaticGuardsTable) {
  struct Row {
    const char* name;
    std::function<void(RemovalScene&)> arrange;
    std::string skip;  // "" when the removal runs
  };
  const std::vector<Row> rows = {
      {"listed tool", [](RemovalScene& r) { r.tool_.listed = true; }, "notEligible"},
      {"no game mod", [](RemovalScene& r) { r.tool_.install.game_mod.reset(); }, "notEligible"},
      {"entry absent", [](RemovalScene& r) { r.entry_failure_ = UninstallEntryFailure::absent; }, "notEligible"},
      {"entry unreadable", [](RemovalScene& r) { r.entry_failure_ = UninstallEntryFailure::unreadable; },
       "probeFailed"},
      {"not current",
       [](RemovalScene& r) { r.services_.tool_entry_current = [](const content_rules::ToolEntry&) { return false; }; },
       "notEligible"},
      {"guard failed",
       [](RemovalScene& r) {
         // The hook fails instead of answering yes or no, which has to stop the removal with a
         // reason of its own, different from the one for a running game.
         r.services_.game_processes_running = [](std::string_view) -> Result<bool, std::string> {
           return fail(std::string("未知游戏进程规则"));
         };
       },
       "guardFailed"},
      {"history unreadable",
       [](RemovalScene& r) {
         // 4097 spaces make no record. The removal must stop at a history it can't read, not take
         // it for an empty one and start counting again.
         write_bytes(r.local_ / "tools" / r.tool_.id / "auto-remove.json", std::string(4097, ' '));
       },
       "historyUnreadable"},
      {"three like failures",
       [](RemovalScene& r) {
         // Computed from the same version and folder that the scene's uninstall entry answers
         // with, so that the three failures written below belong to the installation now being
         // removed.
         const auto identity = installed_tool_identity(r.tool_, {std::string("1.2.0"), std::string("C:\\Tools\\Trellan")});
         write_bytes(r.local_ / "tools" / r.tool_.id / "auto-remove.json",
                     R"({"schema":1,"identity":")" + identity + R"(","reason":"uninstall:failed","consecutive":3})");
       },
       "failureLimit"},
      {"state unavailable",
       [](RemovalScene& r) {
         r.services_.ledger_path = []() -> Result<stdfs::path, std::string> { return fail(std::string("x")); };
       },
       "stateUnavailable"},
      {"job busy",
       [](RemovalScene& r) {
         // An install task for a different tool is enough to hold back the removal. The scene
         // keeps the task, so it is still open when the removal asks.
         r.installing_.emplace(std::move(r.tools_->registry()->begin_install_task("trellan-other").value()));
       },
       "jobBusy"},
      {"removal already under way",
       [](RemovalScene& r) { r.held_ = r.services_.admit_automatic_removal(r.tool_.id).value(); },
       "operationBusy"},
      {"runtime permit taken", [](RemovalScene& r) { r.permit_ = RuntimePermit::try_take(); }, "operationBusy"},
      {"game running", [](RemovalScene& r) { r.game_running_ = true; }, "gameRunning"},
      {"runs", [](RemovalScene&) {}, ""},
  };
  int n = 0;
  for (const auto& row : rows) {
    RemovalScene scene;
    // An automatic removal is tried once per tool in a run of the program, so each row gets its
    // own id ("auto-1", "auto-2" and so on). It is set before arrange, because several rows use
    // the id for their files or claims.
    scene.tool_.id = "auto-" + std::to_string(++n);
    row.arrange(scene);
    // A purge is asked for on purpose: the automatic mode has to override it, which shows as
    // "purge(skipped)" and as a false purge flag at the uninstaller.
    auto steps = ext_tool_remove(scene.services_, scene.tool_.id, true, true);
    ASSERT_TRUE(steps) << row.name;
    if (row.skip.empty()) {
      EXPECT_EQ(scene.step_names(*steps),
                (std::vector<std::string>{"quit", "gameStopped", "restore", "gameStopped", "uninstall",
                                          "purge(skipped)"}))
          << row.name;
      EXPECT_FALSE(scene.uninstall_calls_.at(0).first) << "an automatic removal never purges";
      ASSERT_FALSE(scene.logs_.empty());
      EXPECT_EQ(scene.logs_.back(), "[tools] automatic removal id=" + scene.tool_.id +
                                        " version=1.2.0 result=removed reason=none historySaved=true");
      // Tried once per run: the next request is refused.
      auto again = ext_tool_remove(scene.services_, scene.tool_.id, false, true);
      EXPECT_EQ(again->at(0).detail, std::optional<std::string>("alreadyTried"));
      continue;
    }
    ASSERT_EQ(steps->size(), 1u) << row.name;
    // A guard that stops the removal is no error: the answer is a list with one step, and the
    // reason stands in its detail.
    EXPECT_EQ(steps->at(0), (RuntimeStepResult{"automaticSkipped", true, true, false, row.skip})) << row.name;
    EXPECT_TRUE(scene.uninstall_calls_.empty()) << row.name;
    ASSERT_FALSE(scene.logs_.empty()) << row.name;
    EXPECT_EQ(scene.logs_.back(), "[tools] automatic removal id=" + scene.tool_.id + " reason=" + row.skip) << row.name;
  }
}

TEST_F(Removal, AutomaticRecordCountsLikeFailuresAndIsDeletedBySuccess) {
  const std::string id = "record-tool";
  const auto identity = std::string(64, 'c');
  // A step given by name alone counts as done, so this run quit the tool and then failed in its
  // uninstaller, which the record calls "uninstall:failed".
  const std::vector<RuntimeStepResult> failed_uninstall = {{"quit"}, {"uninstall", false, false, false, "exit 3"}};
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(record_automatic_removal_outcome(local_, id, identity, failed_uninstall));
  EXPECT_EQ(read_bytes(local_ / "tools" / id / "auto-remove.json"),
            R"({"schema":1,"identity":")" + identity + R"(","reason":"uninstall:failed","consecutive":2})");
  // Another reason starts again at 1.
  ASSERT_TRUE(record_automatic_removal_outcome(local_, id, identity, RemovalOutcome(std::string("x"))));
  // The outcome was an error text and not a step list, and is recorded as "runtimeRecoveryFailed".
  // That differs from the earlier reason, so the count falls from 2 to 1.
  EXPECT_EQ(read_auto_remove_record(local_, id).value()->consecutive, 1u);
  EXPECT_EQ(read_auto_remove_record(local_, id).value()->reason, "runtimeRecoveryFailed");
  // 255 stays 255.
  write_bytes(local_ / "tools" / id / "auto-remove.json",
              R"({"schema":1,"identity":")" + identity + R"(","reason":"uninstall:failed","consecutive":255})");
  // The count stops at 255. Running over to 0 would lift the failure limit and also leave a record
  // that the reader rejects, as the cases below show.
  ASSERT_TRUE(record_automatic_removal_outcome(local_, id, identity, failed_uninstall));
  EXPECT_EQ(read_auto_remove_record(local_, id).value()->consecutive, 255u);
  // A clean uninstall deletes it.
  ASSERT_TRUE(record_automatic_removal_outcome(local_, id, identity, std::vector<RuntimeStepResult>{{"uninstall"}}));
  EXPECT_FALSE(stdfs::exists(local_ / "tools" / id / "auto-remove.json"));

  // Invalid records.
  for (const auto& text : {R"({"schema":2,"identity":")" + identity + R"(","reason":"r","consecutive":1})",
                           R"({"schema":1,"identity":")" + identity + R"(","reason":"r","consecutive":0})",
                           R"({"schema":1,"identity":")" + identity + R"(","reason":"r","consecutive":1,"x":1})"}) {
    // One fault per text: a schema other than 1, a count of 0, and a key the record doesn't have.
    // The reader is strict, so an extra key is refused and not ignored.
    write_bytes(local_ / "tools" / id / "auto-remove.json", text);
    EXPECT_EQ(read_auto_remove_record(local_, id).error(), invalid_record_text) << text;
  }
}

TEST_F(Removal, FailureReasonsAndLogLines) {
  using Steps = std::vector<RuntimeStepResult>;
  struct Row {
    Steps steps;
    std::optional<std::string> reason;
  };
  // A reason is the failed step's name and a kind drawn from its detail: a timeout text gives
  // "timeout", "os error 5" gives "accessDenied", other text gives "failed". With no failed step
  // the uninstaller must really have run; a missing or skipped one gives "incomplete".
  const std::vector<Row> rows = {
      {{{"restore"}, {"gameFilesMayRemain", false, false, true, std::string(automatic_warning)}},
       "gameFilesMayRemain:failed"},
      {{{"uninstall", false, false, false, std::string("卸载工具超时了")}}, "uninstall:timeout"},
      {{{"restore", false, false, false, std::string("拒绝访问 (os error 5)")}}, "restore:accessDenied"},
      {{}, "incomplete"},
      {{{"quit"}, {"uninstall", true, true, false, std::nullopt}}, "incomplete"},
      {{{"quit"}, {"uninstall"}}, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(automatic_removal_failure_reason(row.steps), row.reason);
  const Steps clean = {{"uninstall"}};
  // The quotes around the version are dropped before it is logged. A version that starts with a
  // letter, as in "v1.2", or the 81-character one below is logged as "unknown", so odd text from
  // the uninstall entry stays out of the log.
  EXPECT_EQ(format_automatic_removal_log("t", std::string("\"1.2-b+3.x\""), clean),
            "[tools] automatic removal id=t version=1.2-b+3.x result=removed reason=none");
  EXPECT_EQ(format_automatic_removal_log("t", std::string("v1.2"), clean),
            "[tools] automatic removal id=t version=unknown result=removed reason=none");
  EXPECT_EQ(format_automatic_removal_log("t", std::string("1") + std::string(80, '0'), Steps{}),
            "[tools] automatic removal id=t version=unknown result=failed reason=incomplete");
  EXPECT_EQ(skip_reason_word(SkipReason::history_unreadable), "historyUnreadable");
  EXPECT_EQ(match_skip_reason("retryExhausted"), SkipReason::retry_exhausted);
  // The match is exact in case, so a word with a capital first letter is no known reason.
  EXPECT_EQ(match_skip_reason("RetryExhausted"), std::nullopt);
  EXPECT_TRUE(is_valid_tool_id("a-1-b"));
  // The refused forms are an empty id, a hyphen at either end, two hyphens in a row, a capital
  // letter, and a length of 41.
  for (const std::string& bad : std::vector<std::string>{"", "-a", "a-", "a--b", "A", std::string(41, 'a')}) {
    EXPECT_FALSE(is_valid_tool_id(bad)) << bad;
  }
}

TEST_F(Removal, UninstallCommandLines) {
  // Quotes group words and are dropped, also when they surround a whole option. A backslash before
  // a quote makes that quote part of the argument, so a\"b becomes a"b, while the backslashes in
  // paths stay.
  EXPECT_EQ(split_windows_command_line(R"("C:\Program Files\T\unins000.exe" /SILENT "/DIR=C:\a b" a\"b)"),
            (std::vector<std::string>{R"(C:\Program Files\T\unins000.exe)", "/SILENT", R"(/DIR=C:\a b)", R"(a"b)"}));
  EXPECT_EQ(uninstall_arguments(R"(C:\T\u.exe /S)", true),
            (std::vector<std::string>{R"(C:\T\u.exe)", "/S", "/RIDOD_PURGE=1"}));
  // A purge switch already on the command line is found whatever its case and kept as written, so
  // it isn't added twice.
  EXPECT_EQ(uninstall_arguments(R"(C:\T\u.exe /ridod_purge=1)", true),
            (std::vector<std::string>{R"(C:\T\u.exe)", "/ridod_purge=1"}));
  // MsiExec gets no purge switch even when a purge is asked for; its own arguments pass through
  // unchanged.
  EXPECT_EQ(uninstall_arguments("MsiExec.exe /X{1234}", true), (std::vector<std::string>{"MsiExec.exe", "/X{1234}"}));
  EXPECT_EQ(uninstall_arguments(R"(C:\T\u.exe /S)", false), (std::vector<std::string>{R"(C:\T\u.exe)", "/S"}));
}

// The processes of the machine named like Lost Ark's program, with their
// images: the removal's running check counts any whose image lies in the
// root or cannot be read, so a failure names them.
std::string removal_killed_lost_ark_processes() {
  auto snapshot = platform::snapshot_running_processes();
  // A process list that couldn't be read has its own answer, so that it isn't mistaken for "none",
  // which means that the list was read and held no such process.
  if (!snapshot) return "(no process list)";
  std::string out;
  for (const auto& process : *snapshot) {
    if (process.name != "LOSTARK.exe") continue;
    out += std::to_string(process.pid) + " " + (process.image ? process.image->string() : "(image unreadable)") + "; ";
  }
  return out.empty() ? "none" : out;
}

// A removal killed at each point of the engine's writes: the same request
// afterwards leaves the root as an uninterrupted removal does.
class RemovalKilled : public RemovalScene, public ::testing::TestWithParam<std::string_view> {};

TEST_P(RemovalKilled, TheSameRemovalAgainLeavesTheRootAsRemoved) {
  const std::string point(GetParam());
  // The name of the point decides the scene: points with this prefix lie on the path that takes
  // out just the tool's mod, which is walked when a second tool keeps the runtime. With the wrong
  // scene the point would never be reached.
  const bool mod_only = point.starts_with("tool-mod-removal");
  // A second root that goes through the same preparation and is then removed without interruption;
  // its tree is the expected result.
  RemovalScene reference;
  // The runtime replaces one of the game's own files: its original comes
  // back from the ledger's backup.
  for (auto* scene : {static_cast<RemovalScene*>(this), &reference}) {
    if (mod_only) scene->add_second_tool();
    // Written before the placement, so that the runtime really replaces a file of the game and the
    // ledger has an original to bring back.
    write_bytes(scene->file("loader.dll"), "the game's loader");
    scene->set_package({{"dwmapi.dll", "proxy dll"}, {"loader.dll", "runtime loader"}, {"ue4ss/UE4SS.dll", "runtime dll"}});
  }
  ASSERT_EQ(ensure_runtime_and_report(services_, "lostark", root(), "page")->state, RuntimeState::placed);
  ASSERT_EQ(ensure_runtime_and_report(reference.services_, "lostark", reference.root(), "page")->state,
            RuntimeState::placed);
  // The player's own line, kept through every interruption.
  for (auto* scene : {static_cast<RemovalScene*>(this), &reference}) {
    write_bytes(scene->file("ue4ss/Mods/mods.txt"), "PlayerMod : 1\n" + read_bytes(scene->file("ue4ss/Mods/mods.txt")));
    scene->tool_installed_ = false;
  }
  ASSERT_TRUE(ext_tool_remove(reference.services_, "trellan-map", false, false));

  // The crash point ends the whole process, so the interrupted removal runs in a child. What it
  // leaves on disk is what the second removal below has to finish.
  const auto child = testing::run_in_child(
      [&] {
        // Reached only when the crash point was not: the child says what the
        // removal did instead, for the failure below.
        auto done = ext_tool_remove(services_, "trellan-map", false, false);
        const std::string said = done ? json::to_text(steps_answer_value(*done)) : done.error();
        std::fprintf(stderr, "%s not reached; the removal answered: %s\n", point.c_str(), said.c_str());
        // Neither value is the crash code, so a child that gets this far fails the assertion
        // below, with the printed answer as the explanation.
        return done ? 0 : 1;
      },
      {{"RIDOD_CRASH_AT", point}});
  // Without this check a point that is never reached would let the test pass, as the first removal
  // would simply have finished.
  ASSERT_EQ(child.code, platform::crash_exit_code)
      << point << " (the child " << (child.exited ? "exited with " + std::to_string(child.code)
                                                  : "ended by signal " + std::to_string(child.signal))
      << "); Lost Ark processes now: " << removal_killed_lost_ark_processes();
  // The crash setting was given to the child alone, so the same request can run to its end here.
  auto steps = ext_tool_remove(services_, "trellan-map", false, false);
  ASSERT_TRUE(steps) << steps.error();
  auto removed = snapshot_tree(root_);
  auto expected = snapshot_tree(reference.root_);
  // Taken out on both sides, so neither the presence nor the content of this file counts in the
  // comparison.
  removed.erase("Bin/ue4ss/ridod-runtime.json");
  expected.erase("Bin/ue4ss/ridod-runtime.json");
  EXPECT_EQ(removed, expected) << point;
  // Equal trees aren't enough here: if both removals had lost the player's line, the comparison
  // above would still hold.
  EXPECT_NE(removed["Bin/ue4ss/Mods/mods.txt"].find("PlayerMod : 1\n"), std::string::npos) << point;
  // When the runtime stays, its own loader stays with it. When it leaves, the game's loader must
  // be back, even if the crash came in the middle of the restore.
  EXPECT_EQ(removed["Bin/loader.dll"], mod_only ? "runtime loader" : "the game's loader") << point;
}

// Joins the three lists of crash points, and each entry becomes a test of its own. A point added
// to one of them is covered without a change here, provided that the scene chosen by its prefix
// passes through it.
std::vector<std::string_view> removal_points() {
  std::vector<std::string_view> out(runtime_engine::removal_crash_points.begin(),
                                    runtime_engine::removal_crash_points.end());
  out.insert(out.end(), ledger::restore_crash_points.begin(), ledger::restore_crash_points.end());
  out.insert(out.end(), runtime_engine::tool_mod_removal_crash_points.begin(),
             runtime_engine::tool_mod_removal_crash_points.end());
  return out;
}

INSTANTIATE_TEST_SUITE_P(CrashPoints, RemovalKilled, ::testing::ValuesIn(removal_points()));

}  // namespace
}  // namespace ridod::runtime_api::test

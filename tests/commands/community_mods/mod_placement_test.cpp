// Community mods placed into a real game folder by the runtime's own
// placement inside the mod transaction: the store copy, receipt, state and
// the game's files commit together. A child killed at every named point of
// the transaction, of the placement and of the journals leaves, once
// recovered, exactly the old data and game folders or the new ones, with
// nothing journalled; a second recovery changes nothing. The inspection of
// a foreign runtime refuses placement with its reason.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <regex>
#include <span>

#include "commands/community_mods/failure_records.hpp"
#include "commands/community_mods/mod_plan.hpp"
#include "commands/community_mods/state_file.hpp"
#include "commands/community_mods/transaction/mod_transaction.hpp"
#include "commands/community_mods/transaction/receipts.hpp"
#include "commands/game_runtime/engine/placement.hpp"
#include "commands/game_runtime/engine/tool_mod_removal.hpp"
#include "commands/game_runtime/engine/runtime_removal.hpp"
#include "commands/ledger/restore.hpp"
#include "commands/game_runtime/journal/journal.hpp"
#include "content_rules/address_rules.hpp"
#include "core/crypto/sha256.hpp"
#include "core/zip/writer.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "runtime_fixture.hpp"

namespace ridod::mod_transaction {
namespace {

namespace stdfs = std::filesystem;
using community_mods::Entry;
using content_rules::ModEntry;

const std::vector<std::pair<std::string, std::string>> lantern_files = {{"Scripts/main.lua", "print('lantern')"},
                                                                        {"enabled.txt", "on"}};
const std::string gate_bytes = R"({"allow":["main"]})";

// Digest and size of each declared file are computed from the given content, so the entry agrees
// with what stage() writes from the same list. Passing different lists to the two would break
// that.
ModEntry mod_entry(std::string version, const std::vector<std::pair<std::string, std::string>>& files) {
  ModEntry e;
  e.id = "lantern";
  e.game = "pbz";
  e.name = "Lantern";
  e.summary = "Lights";
  e.category = "visual";
  e.version = std::move(version);
  e.upstream.provider = "nexus";
  e.upstream.page_url = "https://example.invalid/lantern";
  e.upstream.version = e.version;
  e.upstream.authors = {"Ada"};
  e.upstream.permission_evidence_ref = "evidence/lantern";
  e.delivery_artifact = {"https://dl.example.invalid/x.zip", std::string(64, 'a'), 100};
  e.install.adapter_id = "ue4ss-mods";
  e.install.mod_folder = "Lantern";
  for (const auto& [path, content] : files) e.install.files.push_back({path, crypto::sha256_hex(content), content.size()});
  return e;
}

Result<void, RuntimeStatus> not_running(std::string_view, const stdfs::path&) { return ok; }

using testing::tree_of;

// Shared ground for the tests: a data folder, a game folder and the runtime package under one
// temporary home. The ledger lies inside the data folder while the package lies outside it, so a
// test can wipe data and root to start afresh and still place the runtime again. home is declared
// first because the paths after it are initialised from it.
class ModPlacementTest : public ::testing::Test {
protected:
  testing::TempDir home;
  stdfs::path data = home / "data";
  stdfs::path root = home / "games" / "PBZ";
  stdfs::path ledger = home / "data" / "install_ledger.json";
  stdfs::path package = home / "cache" / "runtimes" / "ue4ss" / "3.0.1" / "runtime.zip";
  content_rules::RuntimeProfile profile;
  int stage_count = 0;

  void SetUp() override {
    stdfs::create_directories(root);
    profile = testing::write_pbz_ue4ss_runtime(package, gate_bytes);
  }

  // Writes an already unpacked copy without going through a download. The folder is named from the
  // mod's receipt, "-1-" and a counter, so the same mod staged twice in a test gets two folders;
  // the returned release carries the folder into the transaction.
  ModRelease stage(const ModEntry& mod, const std::vector<std::pair<std::string, std::string>>& files) {
    const auto folder =
        data / "mods" / "staging" / (*serialize_mod_receipt(mod) + "-1-" + std::to_string(stage_count++));
    for (const auto& [path, content] : files) testing::write_bytes(folder / path, content);
    return ModRelease(mod, folder);
  }

  // Desired and applied state are always set to the same value: true for a placed mod, false for
  // one that is switched off but stays installed. The receipt id comes from the same function that
  // names the staging folder.
  Entry state_entry(const ModEntry& mod, bool applied) {
    Entry e;
    e.game = "pbz";
    e.install_id = community_mods::mod_root_id(root);
    e.mod_id = mod.id;
    e.installed_version = mod.version;
    e.desired_enabled = applied;
    e.applied_enabled = applied;
    e.receipt_id = *serialize_mod_receipt(mod);
    e.mod_folder = mod.install.mod_folder;
    return e;
  }

  runtime_engine::PlacementRequest request(std::vector<runtime_engine::ToolModSource> mods) {
    return {root, profile, std::move(mods), package, ledger, "pbz", root, content_rules::ManifestPolicy{}};
  }

  // The transaction as the commit step builds it: the files the placement
  // would touch, worked out from the staged copy, journalled first; the
  // placement itself from the store.
  TransactionInputs inputs(const ModEntry& mod, std::optional<std::vector<std::pair<std::string, std::string>>> files,
                           bool placed, std::optional<std::size_t> journal_cut = std::nullopt) {
    // With files the result is an install or update; without them but placed, the store's copy is
    // placed again; with neither, no mod is desired and the runtime step takes out what was there.
    TransactionInputs in;
    in.data_folder = data;
    in.root = root;
    in.game = "pbz";
    in.ledger_path = ledger;
    in.running = not_running;
    // The two lists name the same mod in different places. The list of touched files has to be
    // worked out before the transaction runs, when a new version exists only in staging, but the
    // step itself runs after the copy has reached the store.
    std::vector<runtime_engine::ToolModSource> from_store;
    std::vector<runtime_engine::ToolModSource> from_stage;
    const auto store = *community_mods::resolve_mod_store_dir(data, mod.id, mod.version);
    if (files) {
      in.releases.push_back(stage(mod, *files));
      from_stage.push_back({mod.id, mod.install.mod_folder, in.releases.back().staging_dir()});
    } else if (placed) {
      from_stage.push_back({mod.id, mod.install.mod_folder, store});
    }
    if (placed) {
      in.desired.entries.push_back(state_entry(mod, true));
      from_store.push_back({mod.id, mod.install.mod_folder, store});
    }
    auto journal = runtime_engine::placement_journal_files(request(from_stage));
    // The result is nested: a failure, or success with or without a list. A fatal assertion cannot
    // be used in a function that returns a value, so the next line falls back to an empty list.
    EXPECT_TRUE(journal && *journal) << (journal ? "none" : journal.error().display());
    in.runtime_files = journal && *journal ? **journal : std::vector<stdfs::path>{};
    // The minimum keeps resize from growing the list, which would append empty paths.
    if (journal_cut) in.runtime_files->resize(std::min(*journal_cut, in.runtime_files->size()));
    // Request and file list are captured by value, and only after the cut, so the step is held to
    // exactly the list that the transaction journals, and stays valid when the inputs are moved.
    in.runtime_step = [placement = request(from_store), files = in.runtime_files]() -> Result<void, RuntimeStatus> {
      auto done = runtime_engine::place_game_runtime_within(placement, files);
      if (!done) return fail(std::move(done).error());
      // A placement can succeed as a call and still report another state, such as blocked. Handing
      // that status back as a failure makes the transaction roll back instead of committing a mod
      // that is not in the game.
      if (done->state != RuntimeState::placed) return fail(*done);
      return ok;
    };
    return in;
  }

  // The commit that takes the root's last mod out when the game's own tool
  // is not installed: the runtime's files go back inside the transaction,
  // every file the removal may touch journalled first.
  TransactionInputs restore_inputs(std::optional<std::size_t> journal_cut = std::nullopt) {
    // Neither a release nor a desired entry is set, so after the commit no mod is left in the
    // state.
    TransactionInputs in;
    in.data_folder = data;
    in.root = root;
    in.game = "pbz";
    in.ledger_path = ledger;
    in.running = not_running;
    auto files = runtime_engine::runtime_removal_files(root, "pbz", profile.base, ledger);
    EXPECT_TRUE(files && *files) << (files ? "none" : files.error().display());
    in.runtime_files = files && *files ? **files : std::vector<stdfs::path>{};
    if (journal_cut) in.runtime_files->resize(std::min(*journal_cut, in.runtime_files->size()));
    // The step captures the fixture and reads root, profile and ledger when it runs; only the file
    // list is a copy, taken after the cut.
    in.runtime_step = [this, files = *in.runtime_files]() -> Result<void, RuntimeStatus> {
      RIDOD_TRY_VOID(runtime_engine::restore_runtime_mod_files(root, "pbz", profile.base, ledger, {"Lantern"}, files));
      return ok;
    };
    return in;
  }

  stdfs::path in_game(std::string_view relative) const { return root / "Bin" / relative; }
  // Two journals can be open at once: the runtime's own, found from root and ledger, and the mod
  // transaction's in the data folder. Each counts as open while its active.json exists, and a
  // finished or recovered run has to leave neither.
  bool journals_open() const {
    return stdfs::exists(runtime_journal::runtime_journal_dir(root, ledger, "pbz-runtime") / "active.json") ||
           stdfs::exists(*mod_transaction_dir(data, "pbz", root) / "active.json");
  }
  // The data and the game folder; the transactions folder holds no data,
  // and a killed run's staging folders are not part of it.
  std::map<std::string, std::string> snapshot() const {
    auto tree = tree_of(data);
    std::erase_if(tree, [](const auto& item) {
      return item.first.starts_with("mods/transactions") || item.first.starts_with("mods/staging") ||
             item.first.starts_with("runtime-undo-");
    });
    for (auto& [path, bytes] : tree_of(root)) tree["game/" + path] = bytes;
    // Times the ledger and the marker record (and so the digest of the
    // marker) differ from run to run.
    static const std::regex times(R"re(("(placedAt|writtenMtime|mtimeMs|mtime|sum)"\s*:\s*)(-?[0-9]+|"[^"]*"))re");
    // null is masked as well as a string, so a marker that has been verified equals one that has
    // not.
    static const std::regex verified(R"re(("verifiedAt"\s*:\s*)("[^"]*"|null))re");
    for (auto& [path, bytes] : tree) {
      // For example "mtimeMs": 1712 and "mtimeMs": 1980 both become "mtimeMs": T. Only the keys
      // named in the patterns are masked, so any other difference in a file's bytes still makes
      // two snapshots unequal.
      bytes = std::regex_replace(bytes, times, "$1T");
      bytes = std::regex_replace(bytes, verified, "$1T");
    }
    return tree;
  }
};

TEST_F(ModPlacementTest, InstallPlacesTheStoreCopyAndRemovalTakesItOut) {
  const auto v1 = mod_entry("1.0", lantern_files);
  auto done = run_mod_transaction(inputs(v1, lantern_files, true));
  ASSERT_TRUE(done) << done.error().status.display();
  EXPECT_EQ(testing::read_bytes(in_game("ue4ss/Mods/Lantern/Scripts/main.lua")), "print('lantern')");
  EXPECT_EQ(testing::read_bytes(in_game("ue4ss/UE4SS.dll")), "runtime dll");
  const auto mods_txt = testing::read_bytes(in_game("ue4ss/Mods/mods.txt"));
  EXPECT_NE(mods_txt.find("Lantern : 1"), std::string::npos) << mods_txt;
  // The player adds a line of their own.
  testing::write_bytes(in_game("ue4ss/Mods/mods.txt"), mods_txt + "PlayerMod : 1\n");
  EXPECT_FALSE(journals_open());
  ASSERT_EQ(community_mods::read_mods_state(data)->entries.size(), 1u);

  // Removing the mod takes its folder and line out; the player's stay.
  auto removed = run_mod_transaction(inputs(v1, std::nullopt, false));
  ASSERT_TRUE(removed) << removed.error().status.display();
  EXPECT_FALSE(stdfs::exists(in_game("ue4ss/Mods/Lantern")));
  // The mod's line has to go while the player's, added after the placement, survives, so the
  // removal must edit the current list and not put back an earlier copy of it.
  const auto after = testing::read_bytes(in_game("ue4ss/Mods/mods.txt"));
  EXPECT_NE(after.find("PlayerMod : 1"), std::string::npos) << after;
  EXPECT_EQ(after.find("Lantern"), std::string::npos) << after;
  EXPECT_TRUE(community_mods::read_mods_state(data)->entries.empty());
}

TEST_F(ModPlacementTest, APlacementOutsideTheJournalledFilesIsRefusedAndRolledBack) {
  const auto v1 = mod_entry("1.0", lantern_files);
  // The commit journalled fewer files than the placement would touch.
  auto in = inputs(v1, lantern_files, true, 4);
  // A list with fewer than four files would have passed through inputs() uncut, and the
  // transaction would then have nothing to refuse.
  ASSERT_EQ(in.runtime_files->size(), 4u);
  const auto before = snapshot();
  auto done = run_mod_transaction(std::move(in));
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().status.display().find(runtime_engine::placement_outside_journal_text), std::string::npos)
      << done.error().status.display();
  // The refusal comes from inside the transaction, after its journals, so it is not enough that
  // the call fails: the rollback has to report clean, and data and game have to match the earlier
  // snapshot.
  EXPECT_EQ(done.error().rollback, community_mods::Rollback::clean);
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(journals_open());
}

TEST_F(ModPlacementTest, ForeignRuntimeFilesAreInspectedBeforeAnything) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<RuntimeState> state;
    std::optional<RuntimeBlockReason> reason;
  };
  // What decides is the bytes, not the name: a dwmapi.dll with the runtime's own content leaves
  // the folder waiting, the same name with other content blocks it. The unrecorded allow-list and
  // the folder holding another manager's marker file block as a foreign runtime.
  const std::vector<Case> cases = {
      {"empty folder", {}, RuntimeState::waiting, RuntimeBlockReason::preparing},
      {"foreign dwmapi.dll", {{"dwmapi.dll", "someone else's proxy"}}, RuntimeState::blocked,
       RuntimeBlockReason::foreign_dwmapi},
      {"another manager's folder",
       {{"ue4ss/Mods/Other/__folder_managed_by_vortex", ""}},
       RuntimeState::blocked,
       RuntimeBlockReason::foreign_runtime},
      {"our runtime's files in place", {{"dwmapi.dll", "proxy dll"}, {"ue4ss/UE4SS.dll", "runtime dll"}},
       RuntimeState::waiting, RuntimeBlockReason::preparing},
      {"an allow-list file nobody recorded", {{"ue4ss/allowlist.json", R"({"allow":["x"]})"}}, RuntimeState::blocked,
       RuntimeBlockReason::foreign_runtime},
  };
  for (const auto& c : cases) {
    // Every case starts with an empty root and no earlier placement in this test, so the ledger
    // has nothing to vouch for the files found there.
    stdfs::remove_all(root);
    stdfs::create_directories(root);
    for (const auto& [path, content] : c.files) testing::write_bytes(in_game(path), content);
    const auto before = tree_of(root);
    auto inspected = runtime_engine::inspect_runtime_ownership(root, profile, ledger);
    ASSERT_TRUE(inspected) << c.name << ": " << inspected.error().display();
    EXPECT_EQ(inspected->state, c.state) << c.name;
    EXPECT_EQ(inspected->reason, c.reason) << c.name;
    EXPECT_EQ(tree_of(root), before) << c.name;
  }
  // After our own placement the runtime is on record and placed.
  stdfs::remove_all(root);
  stdfs::create_directories(root);
  ASSERT_TRUE(run_mod_transaction(inputs(mod_entry("1.0", lantern_files), lantern_files, true)));
  auto placed = runtime_engine::inspect_runtime_ownership(root, profile, ledger);
  ASSERT_TRUE(placed) << placed.error().display();
  EXPECT_EQ(placed->state, RuntimeState::placed);
}

// The uncut update first gives the two allowed results. Then, for each crash point, version 1.0 is
// installed afresh, the update to 2.0 is killed there in a child process, and recovery in the
// parent must end at one of those two trees.
TEST_F(ModPlacementTest, ACrashAtEveryPointLeavesTheOldOrTheNewDataAndGame) {
  const auto v1 = mod_entry("1.0", lantern_files);
  auto v2_files = lantern_files;
  // One file changes and one is new, so the update has to both replace and add, and a half-done
  // update differs from either tree.
  v2_files[0].second = "print('lantern 2')";
  v2_files.push_back({"Scripts/more.lua", "more"});
  const auto v2 = mod_entry("2.0", v2_files);

  auto install_v1 = [&] {
    stdfs::remove_all(data);
    stdfs::remove_all(root);
    stdfs::create_directories(root);
    auto done = run_mod_transaction(inputs(v1, lantern_files, true));
    // A fatal assertion leaves only this lambda, not the test; the loop notices a failed install
    // when the snapshot differs from the old tree.
    ASSERT_TRUE(done) << done.error().status.display();
    const auto lines = testing::read_bytes(in_game("ue4ss/Mods/mods.txt"));
    testing::write_bytes(in_game("ue4ss/Mods/mods.txt"), lines + "PlayerMod : 1\n");
  };
  auto run_update = [&](std::optional<std::string_view> crash_at) {
    // The inputs are built in the parent, so staging and the file list are complete before the
    // child starts and the kill falls inside the transaction itself.
    auto in = inputs(v2, v2_files, true);
    std::map<std::string, std::string> env;
    // Set for the child alone, so the later recovery in the parent does not crash at the same
    // point.
    if (crash_at) env["RIDOD_CRASH_AT"] = std::string(*crash_at);
    return testing::run_in_child(
        [&] {
          auto copy = std::move(in);
          return run_mod_transaction(std::move(copy)) ? 0 : 1;
        },
        env);
  };

  install_v1();
  const auto old_tree = snapshot();
  ASSERT_EQ(run_update(std::nullopt).code, 0);
  const auto new_tree = snapshot();
  ASSERT_NE(old_tree, new_tree);
  EXPECT_EQ(new_tree.at("game/Bin/ue4ss/Mods/Lantern/Scripts/more.lua"), "more");

  std::vector<std::string> points(transaction_crash_points.begin(), transaction_crash_points.end());
  points.insert(points.end(), runtime_engine::placement_crash_points.begin(),
                runtime_engine::placement_crash_points.end());
  points.insert(points.end(), runtime_journal::journal_crash_points.begin(),
                runtime_journal::journal_crash_points.end());
  for (const auto p : {"durable-write.after-temp-synced", "durable-write.after-replace", "retire.after-move"}) {
    points.emplace_back(p);
  }
  for (const auto& point : points) {
    install_v1();
    // Guards the comparison below: if the fresh install did not reproduce the old tree after
    // masking, neither result would mean anything.
    ASSERT_EQ(snapshot(), old_tree) << point;
    const auto child = run_update(point);
    ASSERT_TRUE(child.exited) << point;
    // A point that this update never passes lets the child finish with 0, which is allowed. A
    // refusal, 1, is not.
    ASSERT_TRUE(child.code == platform::crash_exit_code || child.code == 0) << point << ": " << child.code;
    auto recovered = recover_mod_transaction_of_root(data, root, "pbz", ledger, not_running);
    ASSERT_TRUE(recovered) << point << ": " << recovered.error().display();
    const auto after = snapshot();
    EXPECT_TRUE(after == old_tree || after == new_tree) << point;
    EXPECT_FALSE(journals_open()) << point;
    // Recovery has to be repeatable: with no journal open, the second call succeeds and changes
    // nothing.
    ASSERT_TRUE(recover_mod_transaction_of_root(data, root, "pbz", ledger, not_running)) << point;
    EXPECT_EQ(snapshot(), after) << point;
  }
}

// Switching the last mod off while the runtime stays takes the mod out
// with the runtime's tool-mod removal, no package needed: killed at any
// point, the next recovery leaves the mod placed with the old state, or
// taken out (the player's line kept) with the new one.
TEST_F(ModPlacementTest, ASwitchOffKilledAtEveryPointLeavesTheModPlacedOrTakenOut) {
  const auto v1 = mod_entry("1.0", lantern_files);
  auto install_v1 = [&] {
    stdfs::remove_all(data);
    stdfs::remove_all(root);
    stdfs::create_directories(root);
    auto done = run_mod_transaction(inputs(v1, lantern_files, true));
    ASSERT_TRUE(done) << done.error().status.display();
    const auto lines = testing::read_bytes(in_game("ue4ss/Mods/mods.txt"));
    testing::write_bytes(in_game("ue4ss/Mods/mods.txt"), lines + "PlayerMod : 1\n");
  };
  auto switch_off = [&] {
    TransactionInputs in;
    in.data_folder = data;
    in.root = root;
    in.game = "pbz";
    in.ledger_path = ledger;
    in.running = not_running;
    // The entry stays in the state with both flags false, so the mod remains installed while its
    // files leave the game.
    in.desired.entries.push_back(state_entry(v1, false));
    // With no mod wanted any more, exactly the id of Lantern has to come back as leaving. This
    // reads the root, so version 1.0 must be in place before switch_off is called.
    const auto leaving = runtime_engine::tool_mods_leaving(root, profile.base, {});
    EXPECT_TRUE(leaving && *leaving == std::vector<std::string>{v1.id});
    auto files = runtime_engine::tool_mods_removal_files(root, profile.base, leaving ? *leaving : std::vector<std::string>{});
    EXPECT_TRUE(files);
    in.runtime_files = files ? *files : std::vector<stdfs::path>{};
    in.runtime_step = [this, files = *in.runtime_files]() {
      return runtime_engine::remove_tool_mods_within("pbz", root, profile.base, ledger, {}, files,
                                                     runtime_engine::GameCheck::at_install);
    };
    return in;
  };
  auto run_switch_off = [&](std::optional<std::string_view> crash_at) {
    auto in = switch_off();
    std::map<std::string, std::string> env;
    if (crash_at) env["RIDOD_CRASH_AT"] = std::string(*crash_at);
    return testing::run_in_child(
        [&] {
          auto copy = std::move(in);
          return run_mod_transaction(std::move(copy)) ? 0 : 1;
        },
        env);
  };

  install_v1();
  const auto old_tree = snapshot();
  ASSERT_EQ(run_switch_off(std::nullopt).code, 0);
  const auto new_tree = snapshot();
  // Checks the uncut result itself, because the loop only compares against it: the mod's file and
  // line are gone, the runtime and the player's line remain.
  EXPECT_FALSE(new_tree.contains("game/Bin/ue4ss/Mods/Lantern/Scripts/main.lua"));
  EXPECT_EQ(new_tree.at("game/Bin/ue4ss/UE4SS.dll"), "runtime dll");
  EXPECT_NE(new_tree.at("game/Bin/ue4ss/Mods/mods.txt").find("PlayerMod : 1"), std::string::npos);
  EXPECT_EQ(new_tree.at("game/Bin/ue4ss/Mods/mods.txt").find("Lantern"), std::string::npos);

  std::vector<std::string> points(transaction_crash_points.begin(), transaction_crash_points.end());
  // The removal's points take the place of the placement's, since no placement runs here;
  // transaction and journal points are common to both.
  points.insert(points.end(), runtime_engine::tool_mod_removal_crash_points.begin(),
                runtime_engine::tool_mod_removal_crash_points.end());
  points.insert(points.end(), runtime_journal::journal_crash_points.begin(),
                runtime_journal::journal_crash_points.end());
  for (const auto p : {"durable-write.after-temp-synced", "durable-write.after-replace", "retire.after-move"}) {
    points.emplace_back(p);
  }
  for (const auto& point : points) {
    install_v1();
    ASSERT_EQ(snapshot(), old_tree) << point;
    const auto child = run_switch_off(point);
    ASSERT_TRUE(child.exited) << point;
    ASSERT_TRUE(child.code == platform::crash_exit_code || child.code == 0) << point << ": " << child.code;
    auto recovered = recover_mod_transaction_of_root(data, root, "pbz", ledger, not_running);
    ASSERT_TRUE(recovered) << point << ": " << recovered.error().display();
    // The removal's own journal beside the ledger is settled by the next
    // engine operation on the root.
    ASSERT_TRUE(runtime_journal::recover_all_runtime_journals(root, ledger, "pbz-runtime")) << point;
    const auto after = snapshot();
    EXPECT_TRUE(after == old_tree || after == new_tree) << point;
    EXPECT_FALSE(journals_open()) << point;
  }
}

// The game's own files before the runtime came, and whether the player
// adds a line of their own to the runtime's mod list while it is there:
// that line, and the folders that hold it, are all that stays.
struct GameFolder {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;
  // True makes install_v1 add the line after the placement and restored() expect it afterwards.
  bool player_line = false;
};
const std::vector<GameFolder> game_folders = {
    {"game files only", {{"Game.exe", "the game"}, {"Content/data.pak", "game data"}}, false},
    {"the player's line in the mod list", {{"Game.exe", "the game"}}, true},
};
// The bytes matter: after the restore mods.txt must hold exactly this line, with its CRLF, and
// nothing the runtime wrote.
const std::string player_line = "PlayerMod : 1\r\n";

// Adds to the fixture what a restore is measured against. install_v1 records the game folder
// before the runtime comes, and restored() derives from that record the tree expected after the
// runtime has gone, so install_v1 has to run first.
class RuntimeRestoreTest : public ModPlacementTest {
protected:
  std::map<std::string, std::string> pristine;

  void install_v1(const GameFolder& folder) {
    stdfs::remove_all(data);
    stdfs::remove_all(root);
    stdfs::create_directories(root);
    for (const auto& [path, content] : folder.files) testing::write_bytes(in_game(path), content);
    // Has to be taken between writing the game's files and the transaction, or the runtime's files
    // would count as the game's own.
    pristine = tree_of(root);
    auto done = run_mod_transaction(inputs(mod_entry("1.0", lantern_files), lantern_files, true));
    ASSERT_TRUE(done) << folder.name << ": " << done.error().status.display();
    ASSERT_TRUE(stdfs::exists(in_game("ue4ss/UE4SS.dll"))) << folder.name;
    if (folder.player_line) {
      const auto lines = testing::read_bytes(in_game("ue4ss/Mods/mods.txt"));
      testing::write_bytes(in_game("ue4ss/Mods/mods.txt"), lines + player_line);
    }
  }
  // The game folder as it must be once the runtime is gone.
  std::map<std::string, std::string> restored(const GameFolder& folder) const {
    auto tree = pristine;
    if (folder.player_line) {
      // tree_of lists folders too, with "<dir>" as their value. Bin itself is already in the
      // pristine tree because both samples put Game.exe there.
      tree["Bin/ue4ss"] = "<dir>";
      tree["Bin/ue4ss/Mods"] = "<dir>";
      tree["Bin/ue4ss/Mods/mods.txt"] = player_line;
    }
    return tree;
  }
};

TEST_F(RuntimeRestoreTest, RemovingTheLastModPutsTheGameFolderBackAsBeforeTheRuntime) {
  for (const auto& folder : game_folders) {
    install_v1(folder);
    // Shows that the install changed the folder, so that the equality after the removal is not met
    // by a runtime that never came.
    ASSERT_NE(tree_of(root), restored(folder)) << folder.name;
    auto removed = run_mod_transaction(restore_inputs());
    ASSERT_TRUE(removed) << folder.name << ": " << removed.error().status.display();
    EXPECT_EQ(tree_of(root), restored(folder)) << folder.name;
    EXPECT_TRUE(community_mods::read_mods_state(data)->entries.empty()) << folder.name;
    EXPECT_FALSE(stdfs::exists(*community_mods::resolve_mod_store_dir(data, "lantern", "1.0"))) << folder.name;
    EXPECT_FALSE(journals_open()) << folder.name;
    // Nothing of the runtime is on record any more: a second restore has
    // nothing to journal.
    auto left = runtime_engine::runtime_removal_files(root, "pbz", profile.base, ledger);
    ASSERT_TRUE(left) << folder.name << ": " << left.error().display();
    // An empty optional inside a successful result means nothing to remove; that is also why
    // restore_inputs expects a list to be present.
    EXPECT_FALSE(*left) << folder.name;
  }
}

TEST_F(RuntimeRestoreTest, ARestoreTouchingAFileTheJournalLacksIsRefusedAndRolledBack) {
  install_v1(game_folders[1]);
  const auto before = snapshot();
  auto in = restore_inputs(2);
  auto done = run_mod_transaction(std::move(in));
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().status.display().find(runtime_engine::restore_outside_journal_text), std::string::npos)
      << done.error().status.display();
  EXPECT_EQ(done.error().rollback, community_mods::Rollback::clean);
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(journals_open());
}

TEST_F(RuntimeRestoreTest, ACrashAtEveryStepOfTheRestoreSettlesOnTheNextStart) {
  const auto& folder = game_folders[1];
  auto run_removal = [&](std::optional<std::string_view> crash_at) {
    // restore_inputs reads the installed root and the ledger, so each run needs install_v1 before
    // it.
    auto in = restore_inputs();
    std::map<std::string, std::string> env;
    if (crash_at) env["RIDOD_CRASH_AT"] = std::string(*crash_at);
    return testing::run_in_child(
        [&] {
          auto copy = std::move(in);
          return run_mod_transaction(std::move(copy)) ? 0 : 1;
        },
        env);
  };

  install_v1(folder);
  const auto old_tree = snapshot();
  ASSERT_EQ(run_removal(std::nullopt).code, 0);
  const auto new_tree = snapshot();
  ASSERT_NE(old_tree, new_tree);
  EXPECT_EQ(tree_of(root), restored(folder));

  std::vector<std::string> points(transaction_crash_points.begin(), transaction_crash_points.end());
  points.insert(points.end(), runtime_engine::removal_crash_points.begin(), runtime_engine::removal_crash_points.end());
  points.insert(points.end(), ledger::restore_crash_points.begin(), ledger::restore_crash_points.end());
  points.insert(points.end(), runtime_journal::journal_crash_points.begin(),
                runtime_journal::journal_crash_points.end());
  for (const auto p : {"durable-write.after-temp-synced", "durable-write.after-replace", "retire.after-move"}) {
    points.emplace_back(p);
  }
  // Collects the points at which a child really died, since the loop also accepts children that
  // finished without meeting theirs.
  std::set<std::string> reached;
  for (const auto& point : points) {
    install_v1(folder);
    ASSERT_EQ(snapshot(), old_tree) << point;
    const auto child = run_removal(point);
    ASSERT_TRUE(child.exited) << point;
    ASSERT_TRUE(child.code == platform::crash_exit_code || child.code == 0) << point << ": " << child.code;
    if (child.code == platform::crash_exit_code) reached.insert(point);
    auto recovered = recover_mod_transaction_of_root(data, root, "pbz", ledger, not_running);
    ASSERT_TRUE(recovered) << point << ": " << recovered.error().display();
    const auto after = snapshot();
    EXPECT_TRUE(after == old_tree || after == new_tree) << point;
    // snapshot() masks some values, but the game folder must be exactly as before the runtime, so
    // it is compared once more unmasked.
    if (after == new_tree) {
      EXPECT_EQ(tree_of(root), restored(folder)) << point;
    }
    EXPECT_FALSE(journals_open()) << point;
    ASSERT_TRUE(recover_mod_transaction_of_root(data, root, "pbz", ledger, not_running)) << point;
    EXPECT_EQ(snapshot(), after) << point;
  }
  // The removal's own steps and the restore engine's all ran in the cut
  // children, inside the transaction.
  for (const auto point : {runtime_engine::crash_removal_after_mods_written, runtime_engine::crash_removal_after_mods_recorded,
                           runtime_engine::crash_removal_after_mod_files, ledger::crash_restore_after_created_dirs,
                           ledger::crash_restore_after_entry, crash_after_runtime_journals, crash_after_runtime_step,
                           crash_after_ledger, crash_after_committed}) {
    // Without this a renamed or skipped point would pass unnoticed, as its child exits with 0 and
    // leaves the new tree.
    EXPECT_TRUE(reached.contains(std::string(point))) << point;
  }
}

}  // namespace
}  // namespace ridod::mod_transaction

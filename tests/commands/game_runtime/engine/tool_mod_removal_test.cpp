// One tool's mod taken out of a placed runtime on a real game root, and the
// removal killed at each of its writes: recovery leaves the root and the
// ledger's runtime records exactly as before, or as after once committed.
#include <gtest/gtest.h>

#include <map>

#include "commands/game_runtime/engine/adoption.hpp"
#include "commands/game_runtime/engine/marker.hpp"
#include "commands/game_runtime/engine/tool_mod_removal.hpp"
#include "commands/game_runtime/journal/journal.hpp"
#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/ledger/restore.hpp"
#include "platform/fault_injection.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::runtime_engine {
namespace {

namespace stdfs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Takes one tool's mod out of a placed runtime and holds the result against two allowed states:
// the root and runtime records as saved before, or the end state in expect_removed. The
// constructor builds the root, saves the ledger and only then records the first state, so later
// comparisons start from what is on disk. A removal by itself is covered by a journal that
// recovery can roll back after a kill. The form used inside a larger transaction is given the
// files the outer journal saved, and refuses if one it needs is not among them.
constexpr std::string_view tool_key = "lostark-runtime";

// Every file and folder below a root, with the files' contents.
std::map<std::string, std::string> snapshot(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    // The generic form puts forward slashes in the keys on every platform.
    const auto relative = stdfs::relative(entry.path(), root).generic_string();
    // Folders get an entry of their own, so one left behind or lost changes the snapshot even when
    // it is empty.
    out[relative] = entry.is_directory() ? std::string("<dir>") : read_bytes(entry.path());
  }
  return out;
}

class ToolModRemoval : public ::testing::Test {
protected:
  ToolModRemoval() {
    install("ue4ss/UE4SS.dll", "runtime");
    // ToolMod has an enabled and a disabled line with the player's line between them. Only the
    // enabled one is the tool's to take back.
    install("ue4ss/Mods/mods.txt", "ToolMod : 1\nPlayerMod : 1\nToolMod : 0\n");
    // Written before the install of the same path, so the tool's file covers a player's original
    // that the removal must bring back.
    write_bytes(file("ue4ss/Mods/ToolMod/enabled.txt"), "player's own enabled.txt");
    install("ue4ss/Mods/ToolMod/enabled.txt", "tool enabled");
    install("ue4ss/Mods/ToolMod/Scripts/main.lua", "tool script");
    // Both folders are recorded as made by the runtime, the inner one first. Only Scripts can go
    // in the end, as ToolMod gets the player's file back.
    record_created_dir_in_ledger(ledger_, tool_key, root_.string(), file("ue4ss/Mods/ToolMod/Scripts"));
    record_created_dir_in_ledger(ledger_, tool_key, root_.string(), file("ue4ss/Mods/ToolMod"));
    // The second mod and the 5 in placed_at are there to be kept: taking out one mod must rewrite
    // the marker without touching the rest.
    Marker m{"rt", "1", 5, true, {}, {},
             {{"tool", "ToolMod", {"Bin/ue4ss/Mods/ToolMod/enabled.txt", "Bin/ue4ss/Mods/ToolMod/Scripts/main.lua"}},
              {"other", "Other", {}}},
             std::nullopt};
    install("ue4ss/ridod-runtime.json", encode_runtime_marker(m).value());
    // A record of another game in the same ledger, which no removal or recovery here may drop.
    ledger_.entries.push_back(ledger::make_entry("poe1", "/poe", "/poe/x", std::nullopt));
    EXPECT_TRUE(ledger::save_install_ledger(ledger_path_, ledger_));
    // Taken last, after the ledger is saved; runtime_records reads the file, not ledger_.
    before_root_ = snapshot(root_);
    before_records_ = runtime_records();
  }

  stdfs::path file(std::string_view relative) const { return root_ / "Bin" / relative; }

  void install(std::string_view relative, const std::string& content) {
    const auto target = file(relative);
    // Goes before the write, while a player's file at the target can still be kept; the digest is
    // refreshed afterwards, from the new content.
    ASSERT_TRUE(ledger::replace_ledger_entry_for_install(ledger_.entries, tool_key, root_.string(), target,
                                                         ledger::fingerprint_bytes(content), std::nullopt,
                                                         ledger::MustExist::no));
    write_bytes(target, content);
    ledger::refresh_recorded_file_digest(ledger_, target);
  }

  // The ledger's runtime records of the root, as text.
  std::string runtime_records() const {
    // Reads the saved ledger and keeps just the entries and folders under tool_key. As text, two
    // states can be compared whole, with no list of fields to keep up to date.
    auto l = ledger::load_ledger_file(ledger_path_).value();
    ledger::Ledger only;
    for (const auto& e : l.entries) {
      if (e.game == tool_key) only.entries.push_back(e);
    }
    for (const auto& d : l.created_dirs) {
      if (d.game == tool_key) only.created_dirs.push_back(d);
    }
    return ledger::write_ledger_text(only);
  }

  Result<void, RuntimeStatus> remove(std::string_view id = "tool") {
    return remove_tool_mod_for_mod_transaction("lostark", root_, "Bin", ledger_path_, id, GameCheck::at_install);
  }

  // The state after a completed removal: the mod's files gone, the player's enabled.txt back, and
  // the runtime, the other mod and their records as they were.
  void expect_removed() {
    EXPECT_FALSE(stdfs::exists(file("ue4ss/Mods/ToolMod/Scripts")));
    EXPECT_EQ(read_bytes(file("ue4ss/Mods/ToolMod/enabled.txt")), "player's own enabled.txt");
    EXPECT_FALSE(stdfs::exists(file("ue4ss/Mods/ToolMod/enabled.txt.bak")));
    EXPECT_TRUE(stdfs::exists(file("ue4ss/Mods/ToolMod")));  // it holds the player's file again
    // Only "ToolMod : 1" has gone. The disabled line stays, and the order of the rest is
    // unchanged.
    EXPECT_EQ(read_bytes(file("ue4ss/Mods/mods.txt")), "PlayerMod : 1\nToolMod : 0\n");
    EXPECT_EQ(read_bytes(file("ue4ss/UE4SS.dll")), "runtime");
    auto marker = read_runtime_marker(root_, "Bin").value();
    // The marker has to be present, not merely readable, before its content is looked at.
    ASSERT_TRUE(marker);
    ASSERT_EQ(marker->mods.size(), 1u);
    EXPECT_EQ(marker->mods[0].id, "other");
    EXPECT_EQ(marker->placed_at, 5u);
    auto l = ledger::load_ledger_file(ledger_path_).value();
    // The ledger has to follow the disk: the script's entry goes with the script, while the
    // runtime's own entry stays for its later removal.
    EXPECT_FALSE(ledger_records_file_for_root(l, tool_key, root_.string(), file("ue4ss/Mods/ToolMod/Scripts/main.lua")));
    EXPECT_TRUE(ledger_records_file_for_root(l, tool_key, root_.string(), file("ue4ss/UE4SS.dll")));
    // No open journal (a kill during the commit may leave its emptied folder).
    EXPECT_FALSE(stdfs::exists(runtime_journal::runtime_journal_dir(root_, ledger_path_, tool_key) / "active.json"));
  }

  TempDir home_;
  stdfs::path root_ = home_ / "Games" / "Lost Ark";
  stdfs::path ledger_path_ = home_ / "roaming" / "install_ledger.json";
  ledger::Ledger ledger_;
  std::map<std::string, std::string> before_root_;
  std::string before_records_;
};

TEST_F(ToolModRemoval, TakesOutOnlyTheModAndItsEnabledLine) {
  ASSERT_TRUE(remove()) << remove().error().display();
  expect_removed();
  // A second removal finds nothing to do.
  const auto after = snapshot(root_);
  // The marker no longer lists the tool, so this is the same quiet success as for an id it never
  // had.
  ASSERT_TRUE(remove());
  EXPECT_EQ(snapshot(root_), after);
}

TEST_F(ToolModRemoval, AnUnlistedModChangesNothingAndAMissingMarkerRefuses) {
  ASSERT_TRUE(remove("not-listed"));
  EXPECT_EQ(snapshot(root_), before_root_);
  // Without the marker it is unknown which files belong to the tool, so the removal refuses
  // instead of reporting that there was nothing to do.
  stdfs::remove(file("ue4ss/ridod-runtime.json"));
  auto refused = remove();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail.message, "缺少 Mod 归属记录，未卸载工具");
}

// The mod list failing to be looked at, on the first or on later looks:
// the removal either goes through or changes nothing, and the player's
// line is never written away as if the list were missing.
// Inside a community-mod transaction: every mod the marker lists and the
// kept list lacks goes, and only when the outer journal saved each file
// that takes; otherwise nothing changes.
TEST_F(ToolModRemoval, TheModsTheKeptListLacksLeaveOnlyInsideTheOuterJournalsFiles) {
  // The marker lists tool and other, and the kept list has other, which leaves tool.
  const auto leaving = tool_mods_leaving(root_, "Bin", {"other"}).value();
  ASSERT_EQ(leaving, std::vector<std::string>{"tool"});
  // The files the removal will touch, worked out beforehand so that the outer journal can save
  // them. mods.txt is among them, though it is rewritten and not a file of the mod.
  const auto files = tool_mods_removal_files(root_, "Bin", leaving).value();
  struct Case {
    std::string name;
    std::optional<stdfs::path> unsaved;
  };
  // The order matters: the two refused cases must leave the root untouched for the last one, which
  // really removes the mod.
  const std::vector<Case> cases = {{"mods.txt not saved", file("ue4ss/Mods/mods.txt")},
                                   {"a mod file not saved", file("ue4ss/Mods/ToolMod/Scripts/main.lua")},
                                   {"every file saved", std::nullopt}};
  for (const auto& c : cases) {
    auto journalled = files;
    if (c.unsaved) std::erase(journalled, *c.unsaved);
    // Makes sure the erase hit exactly one path. If the list spelled it differently, nothing would
    // be left out and the case would test no gap at all.
    ASSERT_EQ(journalled.size() + (c.unsaved ? 1 : 0), files.size()) << c.name;
    const auto removed = remove_tool_mods_within("lostark", root_, "Bin", ledger_path_, {"other"}, journalled,
                                                 GameCheck::at_install);
    if (c.unsaved) {
      ASSERT_FALSE(removed) << c.name;
      EXPECT_EQ(removed.error().detail.message, std::string(tool_removal_outside_journal_text)) << c.name;
      // Both the tree and the ledger are compared, as a refusal halfway through could show in
      // either.
      EXPECT_EQ(snapshot(root_), before_root_) << c.name;
      EXPECT_EQ(runtime_records(), before_records_) << c.name;
    } else {
      ASSERT_TRUE(removed) << c.name << ": " << removed.error().display();
      expect_removed();
    }
  }
  // Nothing left to take out: the kept mod stays.
  EXPECT_EQ(tool_mods_leaving(root_, "Bin", {"other"}).value(), std::vector<std::string>{});
  // With nothing leaving, an empty list of saved files is enough: no file is needed, so none is
  // missing.
  EXPECT_TRUE(remove_tool_mods_within("lostark", root_, "Bin", ledger_path_, {"other"}, {}, GameCheck::at_install));
  EXPECT_EQ(read_runtime_marker(root_, "Bin").value()->mods.size(), 1u);
}

class ToolModRemovalUnseenList : public ToolModRemoval, public ::testing::WithParamInterface<int> {};

TEST_P(ToolModRemovalUnseenList, KeepsThePlayersLines) {
  platform::ScopedFaults faults;
  // The parameter picks which look at the list fails, so that the fault strikes at different
  // stages of the removal.
  platform::arm_fault(platform::FsOp::metadata, file("ue4ss/Mods/mods.txt"), win_error::sharing_violation, GetParam());
  const auto removed = remove();
  // Cleared before the checks below, which look at the same file themselves.
  platform::clear_faults();
  // Whether a given look is fatal is left open. What is fixed is that the outcome is complete
  // either way, with no state in between.
  if (removed) {
    expect_removed();
  } else {
    EXPECT_EQ(snapshot(root_), before_root_);
    EXPECT_EQ(runtime_records(), before_records_);
  }
  // Asked in both branches, as the loss of this line is what the test guards against.
  EXPECT_NE(read_bytes(file("ue4ss/Mods/mods.txt")).find("PlayerMod : 1\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Looks, ToolModRemovalUnseenList, ::testing::Values(1, 2, 3));

class ToolModRemovalKilled : public ToolModRemoval, public ::testing::WithParamInterface<std::string_view> {};

TEST_P(ToolModRemovalKilled, RecoveryLeavesBeforeOrAfter) {
  const auto child = testing::run_in_child([&] { return remove() ? 0 : 1; },
                                           {{"RIDOD_CRASH_AT", std::string(GetParam())}});
  ASSERT_TRUE(child.exited);
  // Neither 0 nor 1 from the lambda, so the child really died at the named point and did not
  // finish or fail normally.
  ASSERT_EQ(child.code, platform::crash_exit_code) << GetParam();
  // Runs in the test's own process and has only the journal on disk to go by, as after a restart.
  ASSERT_TRUE(runtime_journal::recover_all_runtime_journals(root_, ledger_path_, std::string(tool_key)));
  // The retire points lie in the commit, when the journal is being put away. From there on rolling
  // back would undo a finished removal; a kill at any other point has to end in the state before.
  if (GetParam().starts_with("retire.")) {
    expect_removed();  // the commit had begun: the removal stands
  } else {
    EXPECT_EQ(snapshot(root_), before_root_);
    EXPECT_EQ(runtime_records(), before_records_);
  }
  auto l = ledger::load_ledger_file(ledger_path_).value();
  // Checked apart from the rest, since runtime_records leaves other games out and the comparisons
  // above would not notice this entry missing.
  EXPECT_TRUE(std::any_of(l.entries.begin(), l.entries.end(), [](const auto& e) { return e.path == "/poe/x"; }));
}

INSTANTIATE_TEST_SUITE_P(Points, ToolModRemovalKilled,
                         ::testing::Values(runtime_journal::crash_begin_after_copies,
                                           std::string_view("durable-write.after-temp-synced"),
                                           std::string_view("durable-write.after-replace"),
                                           ledger::crash_restore_after_copy, ledger::crash_restore_after_entry,
                                           crash_tool_mod_after_files, crash_tool_mod_after_folders,
                                           crash_tool_mod_after_mods_list, crash_tool_mod_after_marker,
                                           std::string_view("retire.after-move"),
                                           std::string_view("retire.after-remove")),
                         [](const auto& info) {
                           std::string name;
                           // Test names may not hold dots or hyphens, so "retire.after-move"
                           // becomes retire_after_move. Points must stay distinct after this, as
                           // two tests cannot share a name.
                           for (const char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace ridod::runtime_engine

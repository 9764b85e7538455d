// The whole runtime taken out of a real game root: the player's mods.txt
// lines kept byte for byte, originals back, the runtime's files gone; and
// the removal killed at each of its points, then run again.
#include <gtest/gtest.h>

#include "commands/game_runtime/engine/marker.hpp"
#include "commands/game_runtime/engine/runtime_removal.hpp"
#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/ledger/restore.hpp"
#include "platform/fault_injection.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/running_stub_game.hpp"
#include "support/temp_dir.hpp"

namespace ridod::runtime_engine {
namespace {

namespace stdfs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Lays a runtime over a player's mods.txt and x.ini in a temporary game root, removes it whole and
// compares the root with what the player had. The fixture installs each file through the ledger,
// as the removal depends on those records, and saves the ledger once all is in place.
// expect_removed is the common end state for a plain removal, for one allowed beside a game
// running elsewhere, and for one repeated after a kill. The kill tests run the first removal in a
// child process and the second in the test itself, so only what reached the disk links the two.
constexpr std::string_view key = "lostark-runtime";
// An enabled line, a disabled one and a note, with \r\n endings: a rewrite that tidies any of
// these fails the byte comparison.
const std::string player_lines = "PlayerA : 1\r\nPlayerB : 0\r\n; the player's note\r\n";

class RuntimeRemoval : public ::testing::Test {
protected:
  RuntimeRemoval() {
    // The player's two files come before the installs, so that the ledger finds originals to keep;
    // the other files are new.
    write_bytes(file("ue4ss/Mods/mods.txt"), player_lines);
    write_bytes(file("x.ini"), "original ini");
    install("ue4ss/Mods/mods.txt", "Tool : 1\r\n" + player_lines);
    install("x.ini", "runtime ini");
    install("dwmapi.dll", "proxy");
    install("ue4ss/UE4SS.dll", "runtime");
    install("ue4ss/Mods/Tool/Scripts/main.lua", "tool");
    // The marker ties the folder name Tool to its mod, which is how a removal without names knows
    // which line of mods.txt to drop. Its file paths start at the game root, hence the leading
    // Binaries.
    Marker m{"rt", "1", 0, true, {}, {}, {{"tool", "Tool", {"Binaries/ue4ss/Mods/Tool/Scripts/main.lua"}}}, std::nullopt};
    // Installed like the other files, so the ledger knows the marker and the removal takes it too.
    install("ue4ss/ridod-runtime.json", encode_runtime_marker(m).value());
    EXPECT_TRUE(ledger::save_install_ledger(ledger_path_, ledger_));
  }

  stdfs::path file(std::string_view relative) const { return root_ / "Binaries" / relative; }

  void install(std::string_view relative, const std::string& content) {
    const auto target = file(relative);
    // The entry is made while the target still has its old content. Writing first would leave the
    // runtime's bytes where the original should be kept. MustExist::no lets a target be new, as
    // dwmapi.dll is.
    ASSERT_TRUE(ledger::replace_ledger_entry_for_install(ledger_.entries, key, root_.string(), target,
                                                         ledger::fingerprint_bytes(content), std::nullopt,
                                                         ledger::MustExist::no));
    write_bytes(target, content);
    ledger::refresh_recorded_file_digest(ledger_, target);
  }

  // names stands in for a lost marker; left empty, the mod names have to come from the marker.
  Result<ledger::RestoreResultView, RuntimeStatus> remove(const std::vector<std::string>& names = {}) {
    return remove_runtime_from_root(root_, "lostark", "Binaries", ledger_path_, names);
  }

  void expect_removed() {
    EXPECT_EQ(read_bytes(file("ue4ss/Mods/mods.txt")), player_lines);
    EXPECT_EQ(read_bytes(file("x.ini")), "original ini");
    // The backups have to go as well as the runtime's files: after a restore they have no further
    // use.
    for (const auto* gone : {"dwmapi.dll", "ue4ss/UE4SS.dll", "ue4ss/Mods/Tool/Scripts/main.lua",
                             "ue4ss/ridod-runtime.json", "ue4ss/Mods/mods.txt.bak", "x.ini.bak"}) {
      EXPECT_FALSE(stdfs::exists(file(gone))) << gone;
    }
    // Read from disk, since the removal works on the saved file and ledger_ still holds the state
    // before it.
    auto l = ledger::load_ledger_file(ledger_path_).value();
    EXPECT_FALSE(ledger::ledger_has_install(l, key, root_.string()));
  }

  TempDir home_;
  stdfs::path root_ = home_ / "Games" / "Lost Ark";
  stdfs::path ledger_path_ = home_ / "roaming" / "install_ledger.json";
  ledger::Ledger ledger_;
};

TEST_F(RuntimeRemoval, KeepsThePlayersLinesAndPutsOriginalsBack) {
  auto report = remove();
  ASSERT_TRUE(report) << report.error().display();
  expect_removed();
  EXPECT_EQ(report->restored, 2u);  // mods.txt and x.ini
}

// A tool's removal takes the runtime out while any process of the game
// counts, wherever it runs from: the game started from another folder
// stops it before anything changes; the root's own check lets it pass.
TEST_F(RuntimeRemoval, TheWholeGameCheckStopsForTheGameRunningFromAnotherFolder) {
  const auto before = read_bytes(ledger_path_);
  {
    testing::RunningStubGame game(LAUNCH_STUB_GAME, home_ / "Elsewhere" / "Binaries" / "Win64" / "LOSTARK.exe");
    auto refused = remove_runtime_from_root(root_, "lostark", "Binaries", ledger_path_, {}, GameCheck::anywhere);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail.reason, RuntimeBlockReason::game_running);
    // Equal ledger bytes and a runtime file still in place show that the refusal came before any
    // change.
    EXPECT_EQ(read_bytes(ledger_path_), before);
    EXPECT_TRUE(stdfs::exists(file("ue4ss/UE4SS.dll")));
    // The same process is still running here; only the kind of check differs.
    auto passed = remove_runtime_from_root(root_, "lostark", "Binaries", ledger_path_, {}, GameCheck::at_install);
    ASSERT_TRUE(passed) << passed.error().display();
  }
  expect_removed();
}

TEST_F(RuntimeRemoval, AModListOfOnlyRuntimeLinesThatTheRuntimeCreatedIsDeleted) {
  // Starts from an empty ledger and a missing list, so that the new entry has no original behind
  // it.
  ledger_ = {};
  write_bytes(file("ue4ss/Mods/mods.txt"), "");
  stdfs::remove(file("ue4ss/Mods/mods.txt"));
  install("ue4ss/Mods/mods.txt", "Tool : 1\n");
  ASSERT_TRUE(ledger::save_install_ledger(ledger_path_, ledger_));
  auto report = remove({"Tool"});
  ASSERT_TRUE(report) << report.error().display();
  // The ledger now knows only mods.txt, so that is the one file counted; the constructor's other
  // files are not its concern.
  EXPECT_EQ(report->removed, 1u);
  // Without its Tool line the list is empty, and as no original existed it is deleted, not left
  // behind as an empty file.
  EXPECT_FALSE(stdfs::exists(file("ue4ss/Mods/mods.txt")));
}

TEST_F(RuntimeRemoval, WithoutMarkerOnlyVerifiedNamesMayFilterTheList) {
  stdfs::remove(file("ue4ss/ridod-runtime.json"));
  // Without the marker and without names nothing says which lines are the runtime's. Going on
  // would either leave Tool enabled or cost the player lines.
  auto refused = remove();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail.message, marker_lost_text);
  EXPECT_EQ(read_bytes(file("ue4ss/Mods/mods.txt")), "Tool : 1\r\n" + player_lines);  // nothing changed
  // Given names are checked too: one that does not fit is refused while list and backup are both
  // still in place.
  auto bad_name = remove({"Tool X"});
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().detail.message, "Mod 还原名称不符");
  EXPECT_EQ(read_bytes(file("ue4ss/Mods/mods.txt")), "Tool : 1\r\n" + player_lines);  // refused before any change
  EXPECT_TRUE(stdfs::exists(file("ue4ss/Mods/mods.txt.bak")));
  // The right name makes up for the marker, and the end state is the same as with it.
  ASSERT_TRUE(remove({"Tool"}));
  expect_removed();
}

TEST_F(RuntimeRemoval, AModListThatCannotBeLookedAtIsNeverRewritten) {
  {
    platform::ScopedFaults faults;
    // The list exists but cannot be looked at. Handled as missing, it would be restored without
    // the player's present lines, so the removal has to fail and pass the code on.
    platform::arm_fault(platform::FsOp::metadata, file("ue4ss/Mods/mods.txt"), 32);
    auto failed = remove();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().detail.os_code, 32);
  }
  EXPECT_EQ(read_bytes(file("ue4ss/Mods/mods.txt")), "Tool : 1\r\n" + player_lines);
}

class RuntimeRemovalKilled : public RuntimeRemoval, public ::testing::WithParamInterface<std::string_view> {};

TEST_P(RuntimeRemovalKilled, RunAgainEndsWithOriginalsAndThePlayersLines) {
  const auto child = testing::run_in_child([&] { return remove() ? 0 : 1; },
                                           {{"RIDOD_CRASH_AT", std::string(GetParam())}});
  ASSERT_TRUE(child.exited);
  // The child would return 0 or 1 by itself, so this code proves that the named point was reached
  // and the removal cut short there.
  ASSERT_EQ(child.code, platform::crash_exit_code) << GetParam();
  // The killed run may already have deleted the marker, and without it a removal needs the name
  // given.
  auto again = remove({"Tool"});
  ASSERT_TRUE(again) << again.error().display();
  expect_removed();
}

INSTANTIATE_TEST_SUITE_P(Points, RuntimeRemovalKilled,
                         ::testing::Values(crash_removal_after_mods_written, crash_removal_after_mods_recorded,
                                           crash_removal_after_mod_files, ledger::crash_restore_after_created_dirs,
                                           ledger::crash_restore_after_copy, ledger::crash_restore_after_entry,
                                           std::string_view("durable-write.after-temp-synced"),
                                           std::string_view("durable-write.after-replace")),
                         [](const auto& info) {
                           std::string name;
                           // GoogleTest allows only letters, digits and underscores here, so
                           // "durable-write.after-replace" becomes durable_write_after_replace.
                           // The cast is needed as std::isalnum is undefined for negative values.
                           for (const char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace ridod::runtime_engine

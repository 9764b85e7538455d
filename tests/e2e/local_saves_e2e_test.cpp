// GTA6's saves kept from its block page by the real program, end to end:
// the home holds the page game with its claimed slot (marker, binding and
// the managed engine's records) and saves in the slot's data folder; the
// save tool comes from the stand-in. The page takes a snapshot; its
// restore asks the player in the program's GTK dialog ("还原 GTA6 存档"):
// closed on the keyboard (Escape) it is cancelled and the saves stay; its
// "还原" pressed on the keyboard (XTest) puts the snapshot's saves back,
// and the main window hears that the game's saves were used. While a stub
// game runs from the game's folder under one of GTA6's own executable
// names, a snapshot is refused and the saves stay as they are.
#include <gtest/gtest.h>

#include <regex>

#include "blocks/game/installations.hpp"
#include "core/crypto/sha256.hpp"
#include "stand_in_home.hpp"
#include "support/managed_install_records.hpp"
#include "support/running_stub_game.hpp"

namespace ridod::e2e {
namespace {

class LocalSavesRun : public StandInHomeRun {
protected:
  void prepare_stand_in_home() override {
    StandInHomeRun::prepare_stand_in_home();
    planted_.game_root = game_folder_;
    planted_.layout_root = game_folder_.parent_path();
    planted_.slot_directory = planted_.layout_root / "Page Game-RIDOD";
    planted_.install_id = blocks::game::installation_identifier("gta6", "pc", game_folder_.string());
    // The runtime build the page's game description knows: the saves
    // page finds the installation through it.
    planted_.runtime_artifact_id = std::string(testing::configured_runtime_artifact);
    planted_.runtime_sha256 = crypto::sha256_hex(testing::configured_runtime_bytes);
    testing::write_bytes(planted_.slot_directory / "Vantle" / "bin" / "vantle.exe", testing::configured_runtime_bytes);
    testing::write_bytes(planted_.slot_directory / ".ridod-gta6-slot.json",
                         R"({"schema":1,"install_id":")" + planted_.install_id + R"(","test":false})");
    testing::plant_managed_install(local(), planted_);
    testing::write_bytes(saves() / "slot.sav", "first");
    testing::write_bytes(storage() / "profile.bin", "profile");
    keyboard_ = home_.path() / "tools" / "keyboard";
    std::filesystem::create_directories(keyboard_.parent_path());
    std::filesystem::copy_file(LAUNCH_STUB_GAME, keyboard_);
  }

  std::filesystem::path saves() const { return planted_.slot_directory / "Vantle" / "data" / "7952987A" / "saves"; }
  std::filesystem::path storage() const {
    return planted_.slot_directory / "Vantle" / "data" / "7952987A" / "storage";
  }

  std::string wait_window_titled(std::string_view title) {
    std::string id;
    wait_until(
        [&] {
          std::smatch found;
          const std::string tree = window_list();
          const std::regex line("(0x[0-9a-f]+) \"" + std::string(title) + "\"");
          if (std::regex_search(tree, found, line)) id = found[1].str();
          return !id.empty();
        },
        30s);
    return id;
  }
  bool press_in(const std::string& window, const std::string& key) {
    const pid_t typist = start_process({keyboard_.string(), "type-into", window, "", key}, {{"DISPLAY", display_}});
    const auto typed = wait_for_exit(typist, 30s);
    return typed && WIFEXITED(*typed) && WEXITSTATUS(*typed) == 0;
  }
  // The page's restore, answered in the dialog with `keys` in turn.
  std::string restore_answering(std::initializer_list<const char*> keys) {
    if (click_for("save-restore", "save-result") != "clicked") return "no restore button";
    const std::string dialog = wait_window_titled("还原 GTA6 存档");
    if (dialog.empty()) return "no dialog; save-result \"" + frame_text("save-result") + "\"";
    for (const char* key : keys) {
      if (!press_in(dialog, key)) return "the keyboard stub cannot type (no XTest)";
    }
    return wait_frame_holding("save-result", {" "}, 60s);
  }

  testing::PlantedManagedInstall planted_;
  std::filesystem::path keyboard_;
};

TEST_F(LocalSavesRun, ASnapshotIsRestoredOnlyOnceThePlayerAgreesInTheDialog) {
  ASSERT_TRUE(wait_until(
      [&] { return run_text("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;") == "complete object"; },
      30s));
  EXPECT_EQ(run_text("const ipc = window.__RIDOD_IPC__; window.__gameUsed = [];"
                     "const handler = ipc.transformCallback(e => window.__gameUsed.push(e && e.payload ? e.payload : e));"
                     "ipc.invoke('shell:event_listen', {event: 'block-game-used', target: {kind: 'Any'}, handler});"
                     "return 'listening';"),
            "listening");
  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  ASSERT_TRUE(wait_frame_text("game-state", "ok ready").starts_with("ok ready")) << program_log();

  // The snapshot, with the save tool the program prepared.
  EXPECT_EQ(click_for("save-snapshot", "save-result"), "clicked");
  ASSERT_EQ(wait_frame_holding("save-result", {" "}, 120s), "ok snapshot succeeded") << program_log();

  testing::write_bytes(saves() / "slot.sav", "second");
  testing::write_bytes(saves() / "new.sav", "new");
  // Declined: nothing changes.
  EXPECT_EQ(restore_answering({"Escape"}), "error cancelled") << program_log();
  EXPECT_EQ(read_file_text(saves() / "slot.sav"), "second");
  EXPECT_TRUE(std::filesystem::exists(saves() / "new.sav"));

  // Agreed: the focus moves from "取消" to "还原", which is pressed.
  EXPECT_EQ(restore_answering({"Tab", "Return"}), "ok restore succeeded") << program_log();
  EXPECT_EQ(read_file_text(saves() / "slot.sav"), "first");
  EXPECT_FALSE(std::filesystem::exists(saves() / "new.sav"));
  EXPECT_EQ(read_file_text(storage() / "profile.bin"), "profile");
  (void)leave_block_frame();
  keep("e2e-local-saves-restored.png");
  // The snapshot and the restore each used the game's saves.
  EXPECT_EQ(wait_for("return JSON.stringify(window.__gameUsed) === '[\"gta6\",\"gta6\"]' ? 'yes' :"
                     " JSON.stringify(window.__gameUsed);",
                     20s),
            "yes");
}

TEST_F(LocalSavesRun, ASnapshotIsRefusedWhileTheGameRunsAndTakenOnceItEnded) {
  ASSERT_TRUE(wait_until(
      [&] { return run_text("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;") == "complete object"; },
      30s));
  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  ASSERT_TRUE(wait_frame_text("game-state", "ok ready").starts_with("ok ready")) << program_log();
  {
    // The game's own executable name, inside the game's folder.
    testing::RunningStubGame running(LAUNCH_STUB_GAME, game_folder_ / "stub-run" / "gta6.exe");
    EXPECT_EQ(click_for("save-snapshot", "save-result"), "clicked");
    const std::string refused = wait_frame_holding("save-result", {" "}, 120s);
    EXPECT_TRUE(refused.starts_with("ok snapshot failed ") && refused.find("\"game_running\"") != std::string::npos)
        << refused << "\n" << program_log();
    EXPECT_EQ(read_file_text(saves() / "slot.sav"), "first");
    EXPECT_EQ(read_file_text(storage() / "profile.bin"), "profile");
  }
  // The game ended: the same page's snapshot is taken.
  EXPECT_EQ(click_for("save-snapshot", "save-result"), "clicked");
  EXPECT_EQ(wait_frame_holding("save-result", {"ok snapshot"}, 120s), "ok snapshot succeeded") << program_log();
  (void)leave_block_frame();
}

}  // namespace
}  // namespace ridod::e2e

// VevidovORO started from the main page's own game page, as the whole
// program composes `launch_game`: the home holds the game in a Steam
// library, Steam's login list names its player, and the local data folder
// holds the installation record an earlier read of its saves kept. The
// launch goes through the automatic backups' save protection: a running
// restore of the install is waited for and the main view told, and a
// restore recovery cannot finish is put to the player before Steam is
// asked; declining ends the launch with "玩家取消启动".
//
// Its own test program: the program's finder service keeps the machine it
// read for a few seconds, so the game found in this home must not follow
// another test's finding in the same process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "blocks/foundation/foundation_start.hpp"
#include "blocks/game/installations.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "core/async/named_locks.hpp"
#include "core/json/json.hpp"
#include "program/support/hosted_program.hpp"
#include "program/support/signed_page.hpp"
#include "saves/snapshot/pending_backup.hpp"
#include "saves/steam/steam_players.hpp"
#include "saves/store/save_journal.hpp"
#include "saves/store/save_locks.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t player = 7;

class MainPageVevidovOroLaunch : public ::testing::Test {
protected:
  testing::HostedProgram run;
  stdfs::path game;
  std::string install_id;

  void SetUp() override {
    ASSERT_TRUE(run.register_commands());
    run.run_setup();
    const auto home = run.fixture().home();
    game = testing::plant_steam_game(home, "4115450", "VevidovORO", "PBZ.exe");
    install_id = blocks::game::installation_identifier("pbz", "pc", game.string());
    ridod::testing::write_bytes(home / ".local" / "share" / "Steam" / "config" / "loginusers.vdf",
                                "\"users\"\n{\n\t\"" + saves::steam_id64_from_account_id(player) +
                                    "\"\n\t{\n\t\t\"AccountName\"\t\t\"alder\"\n\t\t\"MostRecent\"\t\t\"1\"\n\t}\n}\n");
    ridod::testing::write_bytes(saves::pbz_player_folder(game, player) / "SaveGame0.sav", "before the run");
    saves::PbzInstallation record;
    record.root = game;
    record.id = install_id;
    payload::SaveMember member;
    member.member_id = "steamSave";
    member.relative_path = std::string(saves::pbz_save_member_path);
    record.declaration.members = {std::move(member)};
    record.processes = saves::canonical_process_list({});
    ASSERT_TRUE(saves::refresh_pbz_installation_record(run.local_data(), record));
  }

  testing::CommandReply launch() {
    return run.call("launch_game",
                    R"({"gameKey": "pbz", "installPath": )" + json::to_canonical_text(json::Value(game.string())) + "}");
  }
};

TEST_F(MainPageVevidovOroLaunch, WaitsForARunningRestoreAndAsksAboutOneLeftUnfinished) {
  // A restore of the player's saves that recovery cannot finish (its
  // folders are not this player's).
  const auto root = blocks::saves_local::pbz_save_root(run.local_data(), install_id, game, player);
  saves::Journal journal;
  journal.operation_id = std::string(32, 'c');
  journal.targets = {(run.fixture().home() / "elsewhere").string()};
  stdfs::create_directories(root.journal_path.parent_path());
  ASSERT_TRUE(saves::write_save_journal(root.journal_path, journal));
  // And one still running, which lets go after a while.
  auto restore = async::try_lock_named_exclusive(*run.ctx().states().foundation->named_locks, saves::pbz_install_lock,
                                                 install_id);
  ASSERT_TRUE(restore);
  std::thread ends([guard = std::make_shared<async::NamedExclusiveGuard>(std::move(*restore))]() mutable {
    std::this_thread::sleep_for(500ms);
    guard.reset();
  });

  const auto declined = launch();
  ends.join();
  EXPECT_FALSE(declined.ok);
  EXPECT_EQ(json::to_canonical_text(declined.value), json::to_canonical_text(json::Value("玩家取消启动")));
  EXPECT_EQ(run.events_starting("main:pbz-restore-launch-wait true"), 1u);
  EXPECT_EQ(run.events_starting("main:pbz-restore-launch-wait false"), 1u);
  const auto asked = run.dialogs().asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "存档还原未完成");
  EXPECT_EQ(asked[0].message, "没能完成存档还原。选择「照样启动」会保留原件和保护快照。");
  EXPECT_TRUE(stdfs::exists(root.journal_path)) << "the declined launch keeps the restore's journal";
}

}  // namespace
}  // namespace ridod::program

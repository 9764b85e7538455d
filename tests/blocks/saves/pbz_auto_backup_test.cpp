// VevidovORO automatic backups on real folders with real stub game
// processes (a native one named "PBZ.exe" and, with Wine, a Windows one)
// and the stand-in save tool: the game found running from its install
// folder by its image, a store launch awaited and its player's saves in
// one snapshot, a launch never seen counted as a failed attempt, the
// attach that follows the player Steam runs, and the named locks of a
// settle.
#include "blocks/saves/auto_backup/auto_backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/process_list.hpp"
#include "saves/snapshot/snapshot_listing.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "saves/steam/steam_players.hpp"
#include "saves/store/save_locks.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::auto_backup {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;
using namespace std::chrono_literals;

constexpr std::string_view pbz_install = "0a1b2c3d4e5f6a7b";

struct PbzRun {
  TempDir dir;
  stdfs::path local = dir / "local";
  stdfs::path install = dir / "games" / "VevidovORO";
  std::atomic<std::uint32_t> player{5};
  AutoBackupSetup setup;

  PbzRun() {
    stdfs::create_directories(local);
    write_bytes(player_folder(5) / "SaveGame0.sav", "five");
    write_bytes(player_folder(6) / "SaveGame0.sav", "six");
    // The installation record the saves page keeps: a backup is the
    // installation's only while it is there.
    write_bytes(install / "PBZ.exe", "MZ");
    EXPECT_TRUE(saves_local::refresh_pbz_installation(local, std::string(pbz_install), install, {}));
    setup.local_data_folder = local;
    setup.open_tool = []() -> saves::SaveResult<saves::SaveToolHandle> {
      auto file = platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
      if (!file) return fail(saves::SaveError::of(saves::SaveErrorKind::unavailable, "tool"));
      return saves::SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
    };
    setup.tool_time_limit = 60s;
    setup.poll_interval = 50ms;
    setup.quiet_time = 300ms;
    setup.settle_limit = 20s;
    setup.pbz_steam_account = [this](const stdfs::path&) { return player.load(); };
    setup.game_still_running = [](const saves::PendingBackup& pending) {
      return pbz_game_running_from_install(pending.installation, pending.processes);
    };
    setup.named_locks = std::make_shared<async::NamedLockTable>();
  }
  stdfs::path player_folder(std::uint32_t account) const { return saves::pbz_player_folder(install, account); }
  stdfs::path snapshots(std::uint32_t account) const {
    return local / "local-saves" / "pbz" / "snapshots" / saves::hash_pbz_install_id(account, install);
  }
  saves::PendingBackup recorded(std::uint32_t account) {
    auto pending = build_pbz_pending_backup(std::string(pbz_install), install, account, 0, std::nullopt,
                                            std::chrono::system_clock::now());
    EXPECT_TRUE(pending) << (pending ? "" : pending.error());
    auto file = record_pending_backup(local, *pending);
    EXPECT_TRUE(file) << (file ? "" : file.error());
    return *pending;
  }
  stdfs::path live_record(const saves::PendingBackup& pending) const {
    return pending_backups_folder(local) / saves::live_pending_backup_name(pending);
  }
  // A native stand-in game named "PBZ.exe" in `folder`: it writes the
  // player's save, then runs until `end` exists.
  platform::ProcessHandle start_native_game(const stdfs::path& folder, const std::string& save_text,
                                            const stdfs::path& end) {
    stdfs::create_directories(folder);
    stdfs::copy_file("/bin/sh", folder / "PBZ.exe", stdfs::copy_options::overwrite_existing);
    platform::ChildCommand game;
    game.program = folder / "PBZ.exe";
    game.arguments = {std::string("-c"),
                      std::string("printf '%s' \"$1\" > \"$0/SaveGame0.sav\"; while [ ! -e \"$2\" ]; do sleep 0.05; done"),
                      player_folder(5).string(), save_text, end.string()};
    game.working_folder = folder;
    auto child = platform::start_child(game);
    EXPECT_TRUE(child);
    return child ? std::move(*child) : platform::ProcessHandle{};
  }
};

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return check();
}

TEST(PbzAutoBackup, TheRecordOfAPlayerPassesTheReadersChecksAndNamesThePlayersStore) {
  PbzRun run;
  auto pending = run.recorded(5);
  auto back = saves::load_pending_backup(pending_backups_folder(run.local), run.live_record(pending));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pending);
  EXPECT_EQ(run.live_record(pending).filename().string(), "pbz-" + saves::hash_pbz_install_id(5, run.install) + ".json");
  EXPECT_EQ(pending.processes, std::vector<std::string>{"PBZ.exe"});
  EXPECT_EQ(snapshots_folder_of(run.local, pending), run.snapshots(5));
  // The saves are the player's only while Steam names that player.
  auto root = backup_root_of(run.setup, pending);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->set.targets.at(0).folder, run.player_folder(5));
  run.player = 6;
  EXPECT_FALSE(backup_root_of(run.setup, pending));
  run.player = 0;
  EXPECT_FALSE(backup_root_of(run.setup, pending));
  EXPECT_FALSE(build_pbz_pending_backup(std::string(pbz_install), run.install, 0, 0, std::nullopt,
                                        std::chrono::system_clock::now()))
      << "no record without a player";
}

TEST(PbzAutoBackup, TheGameCountsAsRunningOnlyFromInsideItsInstallFolder) {
  PbzRun run;
  struct Row {
    const char* name;
    stdfs::path folder;
    bool running;
  };
  // A sibling whose name only begins with the install folder's does not
  // count.
  const Row rows[] = {
      {"inside", run.install / "Binaries", true},
      {"sibling", stdfs::path(run.install.string() + "2"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto end = run.dir / (std::string(row.name) + ".end");
    auto game = run.start_native_game(row.folder, "x", end);
    ASSERT_TRUE(game.is_open());
    // The process is its program once it runs.
    ASSERT_TRUE(eventually([&] { return stdfs::exists(run.player_folder(5) / "SaveGame0.sav") &&
                                        platform::running_program_path(game.pid()).has_value(); }, 10s));
    EXPECT_EQ(eventually([&] { return pbz_game_running_from_install(run.install, {"PBZ.exe"}); }, 2s), row.running);
    EXPECT_FALSE(pbz_game_running_from_install(run.install, {"Other.exe"}));
    write_bytes(end, "");
    ASSERT_TRUE(game.wait_for_exit(10s).value_or(false));
    EXPECT_FALSE(pbz_game_running_from_install(run.install, {"PBZ.exe"}));
  }
}

#ifdef PBZ_STUB_GAME
// The Windows game as Steam's Proton or Wine runs it: found by the Windows
// image the loader hosts.
TEST(PbzAutoBackup, AWineHostedGameIsFoundByItsWindowsImage) {
  PbzRun run;
  const auto binaries = run.install / "Binaries" / "Win64";
  stdfs::create_directories(binaries);
  stdfs::copy_file(PBZ_STUB_GAME, binaries / "PBZ.exe");
  platform::ChildCommand game;
  game.program = WINE_PROGRAM;
  game.arguments = {(binaries / "PBZ.exe").string()};
  game.working_folder = binaries;
  game.environment = {{"WINEPREFIX", (run.dir / "prefix").string()}, {"WINEDEBUG", "-all"}, {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
  auto child = platform::start_child(game);
  ASSERT_TRUE(child);
  ASSERT_TRUE(eventually([&] { return stdfs::exists(binaries / "PBZ.exe.started"); }, 180s)) << "the stub did not start";
  EXPECT_TRUE(eventually([&] { return pbz_game_running_from_install(run.install, {"PBZ.exe"}); }, 5s));
  EXPECT_FALSE(pbz_game_running_from_install(stdfs::path(run.install.string() + "2"), {"PBZ.exe"}));
  write_bytes(binaries / "PBZ.exe.end", "");
  EXPECT_TRUE(eventually([&] { return !pbz_game_running_from_install(run.install, {"PBZ.exe"}); }, 30s));
  (void)child->wait_for_exit(30s);
}
#endif

// A store launch: the worker is handed no process; it finds the game
// running from the install, waits for its end and quiet saves, and the
// player's saves of that run become one snapshot; the record goes.
TEST(PbzAutoBackup, AnAwaitedStoreLaunchEndsInOneSnapshotOfThePlayersSaves) {
  PbzRun run;
  auto pending = run.recorded(5);
  AutoBackupWorker worker(run.setup, pending, platform::ProcessHandle{}, AwaitLaunch::yes);
  std::this_thread::sleep_for(500ms);  // Steam takes its time
  EXPECT_FALSE(worker.finished());
  const auto end = run.dir / "game.end";
  auto game = run.start_native_game(run.install, "five, played", end);
  ASSERT_TRUE(eventually([&] { return pbz_game_running_from_install(run.install, {"PBZ.exe"}); }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(worker.finished()) << "the game still runs";
  write_bytes(end, "");
  ASSERT_TRUE(worker.wait_finished(60s)) << "the worker did not end";
  ASSERT_TRUE(worker.result() && *worker.result()) << (worker.result() && !*worker.result() ? worker.result()->error().detail : "");
  auto receipt = saves::read_snapshot_record(run.snapshots(5) / pending.key);
  ASSERT_TRUE(receipt);
  // Nobody saw how a game Steam started ended.
  EXPECT_EQ(receipt->reason, saves::Reason::automatic);
  EXPECT_EQ(receipt->tree.at("steamSave")->files.at("SaveGame0.sav").bytes, std::string("five, played").size());
  EXPECT_FALSE(stdfs::exists(run.live_record(pending)));
  EXPECT_FALSE(stdfs::exists(run.snapshots(6))) << "the other player's saves are not touched";
}

// The player's automatic snapshot keeps the times Steam knows the files
// by, so that a restore of it gives them back.
TEST(PbzAutoBackup, ASettledSnapshotKeepsThePlayersSteamTimes) {
  PbzRun run;
  const stdfs::path save = run.player_folder(5) / "SaveGame0.sav";
  const timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, save.c_str(), times, 0), 0);
  auto pending = run.recorded(5);
  auto settled = settle_pending_backup(run.setup, pending, saves::SaveExitKind::normal);
  ASSERT_TRUE(settled) << settled.error().detail;
  auto receipt = saves::read_snapshot_record(run.snapshots(5) / pending.key);
  ASSERT_TRUE(receipt);
  ASSERT_TRUE(receipt->steam_times);
  EXPECT_EQ(*receipt->steam_times, (saves::SteamTimes{{"savegame0.sav", 1600000000}}));
}

// A store launch whose game never appears: after the launch window the
// attempt fails (counted, its retry written into the record), and nothing
// is snapshotted.
TEST(PbzAutoBackup, AStoreLaunchNeverSeenIsAFailedAttemptAfterTheLaunchWindow) {
  PbzRun run;
  run.setup.launch_window = 1500ms;
  auto pending = run.recorded(5);
  const auto started = std::chrono::steady_clock::now();
  AutoBackupWorker worker(run.setup, pending, platform::ProcessHandle{}, AwaitLaunch::yes);
  ASSERT_TRUE(worker.wait_attempts(1, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  ASSERT_TRUE(worker.result() && !*worker.result());
  EXPECT_EQ(worker.result()->error().kind, saves::SaveErrorKind::scope_changed);
  auto left = saves::load_pending_backup(pending_backups_folder(run.local), run.live_record(pending));
  ASSERT_TRUE(left);
  ASSERT_TRUE(left->retry);
  EXPECT_EQ(left->retry->attempts, 1);
  EXPECT_FALSE(stdfs::exists(run.snapshots(5)));
}

// The named locks of a settle: a VevidovORO settle from the live saves
// needs "pbz-save-files" of the install; a GTA6 settle one permit of the
// install lock, which a launch holding the install exclusively denies.
TEST(PbzAutoBackup, ASettleTriesTheSaveFilesAndInstallLocksAndNeverWaitsForThem) {
  PbzRun run;
  auto pending = run.recorded(5);
  {
    auto files = saves::try_lock_pbz_save_files(run.setup.named_locks.get(), run.install);
    ASSERT_TRUE(files);
    auto refused = settle_pending_backup(run.setup, pending, saves::SaveExitKind::normal);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, saves::SaveErrorKind::scope_changed);
    EXPECT_TRUE(stdfs::exists(run.live_record(pending)));
  }
  auto settled = settle_pending_backup(run.setup, pending, saves::SaveExitKind::normal);
  ASSERT_TRUE(settled) << settled.error().detail;
  EXPECT_EQ(*settled, AttemptOutcome::snapshot_written);

  const stdfs::path runtime = run.dir / "runtime";
  write_bytes(runtime / "data" / "7952987A" / "saves" / "slot.sav", "slot");
  write_bytes(runtime / "data" / "7952987A" / "storage" / "profile.bin", "profile");
  auto gta6 = build_gta6_pending_backup("0a1b2c3d4e5f", runtime, std::chrono::system_clock::now());
  ASSERT_TRUE(gta6 && record_pending_backup(run.local, *gta6));
  {
    std::optional<async::NamedExclusiveGuard> launch;
    {
      auto taken = async::try_lock_named_exclusive(*run.setup.named_locks, saves::gta6_scope_lock, "0a1b2c3d4e5f");
      ASSERT_TRUE(taken);
      launch.emplace(std::move(*taken));
    }
    EXPECT_TRUE(install_permit_busy(run.setup, *gta6));
    auto refused = settle_pending_backup(run.setup, *gta6, saves::SaveExitKind::normal);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, saves::SaveErrorKind::game_running);
    // A worker waits while the launch holds the install, then settles.
    AutoBackupWorker worker(run.setup, *gta6, platform::ProcessHandle{});
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(worker.attempts_made(), 0u) << "a held install is waited for, not failed";
    launch.reset();
    ASSERT_TRUE(worker.wait_finished(60s));
    ASSERT_TRUE(worker.result() && *worker.result());
  }
  EXPECT_FALSE(install_permit_busy(run.setup, *gta6));
}

// The attach of a store launch: the prepared record goes on when Steam runs
// the game for its player; for another player it is taken back and a
// record of the player who plays is written and handed on; a game that
// never runs attaches nothing.
TEST(PbzAutoBackup, TheAttachFollowsThePlayerSteamRuns) {
  struct Row {
    const char* name;
    bool runs;
    std::uint32_t steam_player;
    bool attached;
    bool prepared_kept;
  };
  const Row rows[] = {
      {"same player", true, 5, true, true},
      {"other player", true, 6, true, false},
      {"never runs", false, 5, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PbzRun run;
    run.setup.launch_window = 1200ms;
    run.player = row.steam_player;
    auto prepared = run.recorded(5);
    PbzAttach attach;
    attach.install_id = std::string(pbz_install);
    attach.installation = run.install;
    attach.prepared = prepared;
    attach.poll = 50ms;
    attach.game_running = [&] { return row.runs; };
    std::vector<saves::PendingBackup> started;
    attach.start = [&](saves::PendingBackup pending) { started.push_back(std::move(pending)); };
    std::atomic<bool> stop{false};
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(attach_pbz_launch_backup(run.setup, attach, stop), row.attached);
    ASSERT_EQ(started.size(), row.attached ? 1u : 0u);
    if (!row.attached) {
      EXPECT_GE(std::chrono::steady_clock::now() - begun, 1200ms);
    }
    EXPECT_EQ(stdfs::exists(run.live_record(prepared)), row.prepared_kept);
    if (row.attached) {
      EXPECT_EQ(started[0].key == prepared.key, row.prepared_kept);
      EXPECT_EQ(started[0].store_key, saves::hash_pbz_install_id(row.steam_player, run.install));
      auto on_disk = saves::load_pending_backup(pending_backups_folder(run.local), run.live_record(started[0]));
      ASSERT_TRUE(on_disk);
      EXPECT_EQ(on_disk->key, started[0].key);
    }
  }
}

}  // namespace
}  // namespace ridod::blocks::auto_backup

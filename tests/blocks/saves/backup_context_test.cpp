// Whether a pending backup is still current: its folders against the slot
// binding of its installation, the deadline, a newer run's record, and the
// snapshot writer refusing a backup that stops being current at each of
// its checks, on real folders with the stand-in save tool.
#include "blocks/saves/auto_backup/backup_context.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "blocks/saves/local/gta6_profiles.hpp"
#include "saves/snapshot/pending_backup.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "saves/steam/steam_players.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::auto_backup {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct BoundRun {
  TempDir dir;
  stdfs::path local = dir / "local";
  stdfs::path runtime = dir / "slot" / "Vantle";
  AutoBackupSetup setup;
  // What the binding names now; each question is counted.
  std::optional<stdfs::path> bound = runtime;
  int asked = 0;
  int moves_at = 0;  // the binding names another slot from this question on (0: never)

  BoundRun() {
    stdfs::create_directories(local);
    write_bytes(runtime / "data" / "7952987A" / "saves" / "slot.sav", "first");
    write_bytes(runtime / "data" / "7952987A" / "storage" / "profile.bin", "profile");
    setup.local_data_folder = local;
    setup.open_tool = []() -> saves::SaveResult<saves::SaveToolHandle> {
      auto file = platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
      if (!file) return fail(saves::SaveError::of(saves::SaveErrorKind::unavailable, "tool"));
      return saves::SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
    };
    setup.tool_time_limit = 60s;
    setup.bound_runtime_root = [this](const std::string& install_id) -> std::optional<stdfs::path> {
      EXPECT_EQ(install_id, "0a1b2c3d4e5f");
      ++asked;
      if (moves_at != 0 && asked >= moves_at) return dir / "other-slot" / "Vantle";
      return bound;
    };
  }
  stdfs::path snapshots() const {
    return local / "local-saves" / "snapshots" / saves_local::gta6_store_key(runtime);
  }
  saves::PendingBackup recorded() {
    auto pending = build_gta6_pending_backup("0a1b2c3d4e5f", runtime, std::chrono::system_clock::now());
    EXPECT_TRUE(pending);
    EXPECT_TRUE(record_pending_backup(local, *pending));
    return *pending;
  }
  bool record_present(const saves::PendingBackup& pending) const {
    return stdfs::exists(pending_backups_folder(local) / saves::live_pending_backup_name(pending));
  }
};

TEST(BackupSlotBinding, TheRecordMatchesOnlyTheFoldersItsBindingNamesNow) {
  const stdfs::path runtime = "/home/p/Games/GTA6-RIDOD/Vantle";
  saves::PendingBackup pending;
  pending.scope.game = "gta6";
  pending.installation = runtime;
  pending.slot = runtime / "data" / "7952987A";
  struct Case {
    const char* what;
    std::optional<stdfs::path> bound;
    std::optional<stdfs::path> slot;  // the record's slot folder, when not the runtime's
    bool matches;
  } cases[] = {
      {"the same folders", runtime, std::nullopt, true},
      {"a trailing separator", stdfs::path("/home/p/Games/GTA6-RIDOD/Vantle/"), std::nullopt, true},
      {"dot components", stdfs::path("/home/p/Games/./GTA6-RIDOD/x/../Vantle"), std::nullopt, true},
      {"no binding", std::nullopt, std::nullopt, false},
      {"another slot", stdfs::path("/home/p/Games/GTA6-RIDOD-2/Vantle"), std::nullopt, false},
      {"a name in other case", stdfs::path("/home/p/Games/gta6-ridod/Vantle"), std::nullopt, false},
      {"a relative binding", stdfs::path("Games/GTA6-RIDOD/Vantle"), std::nullopt, false},
      {"the record's slot elsewhere", runtime, stdfs::path("/home/p/other/data/7952987A"), false},
      {"the record's slot another profile", runtime, runtime / "data" / "7952987B", false},
  };
  for (const auto& c : cases) {
    auto record = pending;
    if (c.slot) record.slot = *c.slot;
    EXPECT_EQ(backup_matches_slot_binding("/home/p/.local/share/ridod", record, c.bound), c.matches) << c.what;
  }
}

TEST(BackupSlotBinding, TheSavesOfAnotherProfileOfTheSameInstallationMatch) {
  const stdfs::path local = "/home/p/.local/share/ridod";
  const stdfs::path runtime = "/home/p/Games/GTA6-RIDOD/Vantle";
  const auto place = saves_local::derive_gta6_profile_place(local, saves_local::gta6_store_key(runtime));
  ASSERT_TRUE(place);
  const auto other = saves_local::derive_gta6_profile_place(
      local, saves_local::gta6_store_key("/home/p/Games/GTA6-RIDOD-2/Vantle"));
  ASSERT_TRUE(other);
  struct Case {
    const char* what;
    stdfs::path installation;
    bool matches;
  } cases[] = {
      {"a profile of the bound installation", place->state_folder / "p" / std::string(32, 'a'), true},
      {"the default profile's scope as a folder", place->state_folder / "p" / place->default_scope, false},
      {"a profile of another installation", other->state_folder / "p" / std::string(32, 'a'), false},
      {"not a profile scope", place->state_folder / "p" / "profile-x", false},
      {"beside the profiles", place->state_folder / std::string(32, 'a'), false},
  };
  for (const auto& c : cases) {
    saves::PendingBackup pending;
    pending.scope.game = "gta6";
    pending.installation = c.installation;
    pending.slot = c.installation / "data" / "7952987A";
    EXPECT_EQ(backup_matches_slot_binding(local, pending, runtime), c.matches) << c.what;
  }
}

TEST(BackupContextCurrent, TheDeadlineANewerRecordAndTheBindingEachRefuse) {
  struct Case {
    const char* what;
    std::optional<Clock::duration> deadline_in;
    bool superseded;
    bool rebound;
    bool binding_asked;  // whether the setup asks the binding at all
    bool current;
  } cases[] = {
      {"all current", 60s, false, false, true, true},
      {"no deadline", std::nullopt, false, false, true, true},
      {"the deadline passed", -1ms, false, false, true, false},
      {"the deadline is now", 0s, false, false, true, false},
      {"a newer run's record", 60s, true, false, true, false},
      {"the binding names another slot", 60s, false, true, true, false},
      {"no binding check given", 60s, false, true, false, true},
  };
  for (const auto& c : cases) {
    BoundRun run;
    auto pending = run.recorded();
    if (c.superseded) run.recorded();  // the same saves' live record, another key
    if (c.rebound) run.bound = run.dir / "other-slot" / "Vantle";
    if (!c.binding_asked) run.setup.bound_runtime_root = nullptr;
    std::optional<Clock::time_point> deadline;
    if (c.deadline_in) deadline = Clock::now() + *c.deadline_in;
    auto checked = check_backup_context_current(run.setup, pending, deadline);
    EXPECT_EQ(checked.has_value(), c.current) << c.what;
    if (!checked) {
      EXPECT_EQ(checked.error().kind, saves::SaveErrorKind::scope_changed) << c.what;
    }
    // The readiness check makes the same three checks first.
    auto ready = check_backup_readiness(run.setup, pending, deadline);
    EXPECT_EQ(ready.has_value(), c.current) << c.what;
    if (!ready) {
      EXPECT_EQ(ready.error().kind, saves::SaveErrorKind::scope_changed) << c.what;
    }
  }
}

TEST(BackupContextCurrent, ABindingThatMovesAtAnyOfTheWritersChecksLeavesNoSnapshot) {
  // The writer asks before its first scan, after the read-back and right
  // before the receipt: a move seen at any of them refuses the snapshot.
  int questions = 0;
  {
    BoundRun run;
    auto pending = run.recorded();
    auto settled = settle_pending_backup(run.setup, pending, saves::SaveExitKind::normal);
    ASSERT_TRUE(settled) << settled.error().detail;
    EXPECT_EQ(*settled, AttemptOutcome::snapshot_written);
    questions = run.asked;
  }
  ASSERT_GE(questions, 3);
  for (int at = 1; at <= questions; ++at) {
    BoundRun run;
    run.moves_at = at;
    auto pending = run.recorded();
    auto settled = settle_pending_backup(run.setup, pending, saves::SaveExitKind::normal);
    ASSERT_FALSE(settled) << "moved at question " << at;
    EXPECT_EQ(settled.error().kind, saves::SaveErrorKind::scope_changed) << at;
    // No snapshot folder, no receipt; the record stays for a later try.
    std::error_code error;
    EXPECT_FALSE(stdfs::exists(run.snapshots() / pending.key, error)) << at;
    EXPECT_FALSE(saves::read_snapshot_record(run.snapshots() / pending.key)) << at;
    EXPECT_TRUE(run.record_present(pending)) << at;
  }
}

TEST(BackupContextCurrent, ASettleWhoseDeadlinePassedWritesNothing) {
  struct Case {
    Clock::duration deadline_in;
    bool written;
  } cases[] = {{-1s, false}, {0s, false}, {10min, true}};
  for (const auto& c : cases) {
    BoundRun run;
    auto pending = run.recorded();
    auto settled = settle_pending_backup(run.setup, pending, saves::SaveExitKind::normal, Clock::now() + c.deadline_in);
    EXPECT_EQ(settled.has_value(), c.written);
    EXPECT_EQ(saves::read_snapshot_record(run.snapshots() / pending.key).has_value(), c.written);
    EXPECT_EQ(run.record_present(pending), !c.written);
    if (!settled) {
      EXPECT_EQ(settled.error().kind, saves::SaveErrorKind::scope_changed);
      std::error_code error;
      EXPECT_FALSE(stdfs::exists(run.snapshots() / pending.key, error));
    }
  }
}

// The VevidovORO half: the kept installation record of the folder and the
// Steam player whose saves the folder shows now.
TEST(BackupSteamOwner, TheRecordMatchesWhileItsInstallationIsKeptAndItsPlayerIsSteams) {
  enum class Kept : std::uint8_t { same, id_upper_case, none, damaged, another_id, another_root };
  struct Case {
    const char* what;
    Kept kept;
    std::optional<std::uint32_t> player;  // none: the setup has no player lookup
    bool matches;
  } cases[] = {
      {"its record, its player", Kept::same, 5u, true},
      {"the id in upper case", Kept::id_upper_case, 5u, true},
      {"another player", Kept::same, 6u, false},
      {"nobody known", Kept::same, 0u, false},
      {"no player lookup", Kept::same, std::nullopt, false},
      {"no installation record", Kept::none, 5u, false},
      {"a damaged record", Kept::damaged, 5u, false},
      {"a record of another installation id", Kept::another_id, 5u, false},
      {"a record naming another folder", Kept::another_root, 5u, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const stdfs::path local = dir / "local";
    const stdfs::path install = dir / "games" / "VevidovORO";
    write_bytes(install / "PBZ.exe", "MZ");
    write_bytes(saves::pbz_player_folder(install, 5) / "SaveGame0.sav", "five");
    const std::string id = "0a1b2c3d4e5f6a7b";
    const stdfs::path record = saves::pbz_installation_record_path(local, install);
    switch (c.kept) {
      case Kept::same: ASSERT_TRUE(saves_local::refresh_pbz_installation(local, id, install, {})); break;
      case Kept::id_upper_case:
        ASSERT_TRUE(saves_local::refresh_pbz_installation(local, "0A1B2C3D4E5F6A7B", install, {}));
        break;
      case Kept::none: break;
      case Kept::damaged:
        ASSERT_TRUE(saves_local::refresh_pbz_installation(local, id, install, {}));
        write_bytes(record, "{\"root\":");
        break;
      case Kept::another_id:
        ASSERT_TRUE(saves_local::refresh_pbz_installation(local, "ffff0000ffff0000", install, {}));
        break;
      case Kept::another_root: {
        // Another folder's record put under this folder's name.
        const stdfs::path other = dir / "games" / "VevidovORO-2";
        write_bytes(other / "PBZ.exe", "MZ");
        ASSERT_TRUE(saves_local::refresh_pbz_installation(local, id, other, {}));
        stdfs::create_directories(record.parent_path());
        stdfs::copy_file(saves::pbz_installation_record_path(local, other), record);
        break;
      }
    }
    AutoBackupSetup setup;
    setup.local_data_folder = local;
    if (c.player) setup.pbz_steam_account = [player = *c.player](const stdfs::path&) { return player; };
    auto pending = build_pbz_pending_backup(id, install, 5, 0, std::nullopt, std::chrono::system_clock::now());
    ASSERT_TRUE(pending);
    ASSERT_TRUE(record_pending_backup(local, *pending));
    EXPECT_EQ(backup_matches_steam_owner(setup, *pending), c.matches) << c.what;
    auto checked = check_backup_context_current(setup, *pending, Clock::now() + 60s);
    EXPECT_EQ(checked.has_value(), c.matches) << c.what;
    if (!checked) {
      EXPECT_EQ(checked.error().kind, saves::SaveErrorKind::scope_changed) << c.what;
    }
    // A GTA6 record is never matched against a Steam player.
    auto gta6 = *pending;
    gta6.scope.game = "gta6";
    EXPECT_FALSE(backup_matches_steam_owner(setup, gta6)) << c.what;
  }
}

// The installation record is kept only for a folder that is its own
// canonical path and holds "PBZ.exe", with a usable id, and is rewritten
// only when it changed.
TEST(BackupSteamOwner, TheInstallationRecordIsKeptOnlyForAVevidovOROFolder) {
  struct Case {
    const char* what;
    bool exe;
    bool through_link;
    std::string id;
    std::vector<std::string> processes;
    bool kept;
    std::vector<std::string> stored;
  } cases[] = {
      {"a plain install", true, false, "0a1b2c3d4e5f", {}, true, {"PBZ.exe"}},
      {"its processes in order", true, false, "0a1b2c3d4e5f", {"Zed.exe", "Helper.exe", "PBZ.exe"}, true,
       {"Helper.exe", "PBZ.exe", "Zed.exe"}},
      {"unusable process names left out", true, false, "0a1b2c3d4e5f", {"bin/x.exe", "notes.txt", "a.exe"}, true,
       {"PBZ.exe", "a.exe"}},
      {"no PBZ.exe", false, false, "0a1b2c3d4e5f", {}, false, {}},
      {"reached through a link", true, true, "0a1b2c3d4e5f", {}, false, {}},
      {"an id of eleven digits", true, false, "0a1b2c3d4e5", {}, false, {}},
      {"an id of 129 digits", true, false, std::string(129, 'a'), {}, false, {}},
      {"an id of 128 digits", true, false, std::string(128, 'a'), {}, true, {"PBZ.exe"}},
      {"an id that is not hex", true, false, "0a1b2c3d4e5g", {}, false, {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const stdfs::path local = dir / "local";
    const stdfs::path real = dir / "games" / "VevidovORO";
    stdfs::create_directories(real);
    if (c.exe) write_bytes(real / "PBZ.exe", "MZ");
    stdfs::path install = real;
    if (c.through_link) {
      install = dir / "linked";
      stdfs::create_directory_symlink(real, install);
    }
    EXPECT_EQ(saves_local::refresh_pbz_installation(local, c.id, install, c.processes), c.kept) << c.what;
    const stdfs::path record = saves::pbz_installation_record_path(local, install);
    const auto stored = saves::load_pbz_installation(record);
    ASSERT_EQ(stored.has_value(), c.kept) << c.what;
    if (!stored) continue;
    EXPECT_EQ(stored->processes, c.stored) << c.what;
    EXPECT_EQ(stored->id, c.id) << c.what;
    // An unchanged record keeps its file; a changed one is replaced.
    const auto written = stdfs::last_write_time(record);
    stdfs::last_write_time(record, written - 10s);
    EXPECT_TRUE(saves_local::refresh_pbz_installation(local, c.id, install, c.processes)) << c.what;
    EXPECT_EQ(stdfs::last_write_time(record), written - 10s) << c.what;
    EXPECT_TRUE(saves_local::refresh_pbz_installation(local, c.id, install, {"Other.exe"})) << c.what;
    EXPECT_EQ(saves::load_pbz_installation(record)->processes, (std::vector<std::string>{"Other.exe", "PBZ.exe"}))
        << c.what;
  }
}

}  // namespace
}  // namespace ridod::blocks::auto_backup

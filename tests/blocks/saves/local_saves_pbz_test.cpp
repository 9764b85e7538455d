// The local saves host for VevidovORO pages on real folders: a fixture
// Steam in a Wine prefix, player folders in the install, the stand-in save
// tool. Whose saves are meant (unknown: the players to choose from; a
// choice by token or by the folder dialog), the cloud facts of a read, a
// snapshot and confirmed restore of the owner's saves, and the automatic
// backup service's seam.
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "blocks/saves/local/local_saves.hpp"
#include "local_saves_pbz_fixture.hpp"
#include "core/json/json.hpp"
#include "platform/fault_injection.hpp"
#include "platform/registry.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "saves/steam/steam_players.hpp"
#include "saves/store/save_locks.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::saves_local {
namespace {

namespace stdfs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

TEST(LocalSavesPbz, WithoutAnOwnerThePageGetsThePlayersToChooseFrom) {
  PbzHost host;
  auto empty = host.ok("save.read");
  EXPECT_EQ(json_text(empty),
            R"({"abandonedRestores":[],"automaticBackup":null,"cloud":null,"ownerChoices":[],"ownerScope":null,)"
            R"("presence":"not_created","reason":null,"snapshots":[]})");
  write_bytes(host.player(5) / "a.sav", "five");
  write_bytes(host.player(6) / "notes", "six");
  auto read = host.ok("save.read");
  EXPECT_EQ(read.as_object().find("presence")->as_string(), "unknown");
  EXPECT_EQ(read.as_object().find("reason")->as_string(), "unknown_owner");
  const auto& choices = read.as_object().find("ownerChoices")->as_array();
  ASSERT_EQ(choices.size(), 2u);
  EXPECT_EQ(choices[0].as_object().find("choice")->as_string(), saves::hash_pbz_install_id(5, host.game));
  struct Case {
    const char* name;
    std::string answer;
  };
  const Case fixed[] = {
      {"save.preview", R"({"changes":[],"cloud":null,"expiresAt":null,"planId":null,"reason":"unknown_owner","state":"blocked"})"},
      {"save.state", R"({"tasks":[]})"},
      {"save.retry", R"({"queued":false})"},
  };
  for (const auto& c : fixed) {
    const std::string args = std::string(c.name) == "save.preview"
                                 ? R"("source":{"kind":"snapshot","snapshotId":")" + std::string(32, 'a') + R"("})"
                                 : "";
    EXPECT_EQ(json_text(host.ok(c.name, args)), c.answer) << c.name;
  }
  EXPECT_EQ(host.refused("save.snapshot", R"("requestId":"r1")"), TaskError::unavailable);
  EXPECT_EQ(host.refused("save.profiles"), TaskError::not_permitted);
}

TEST(LocalSavesPbz, AChoiceByTokenNamesTheOwner) {
  PbzHost host;
  write_bytes(host.player(5) / "a.sav", "five");
  write_bytes(host.player(6) / "b.sav", "six");
  // A token of another install is refused.
  EXPECT_EQ(host.refused("save.pickplayer", R"("choice":")" + saves::hash_pbz_install_id(6, host.dir / "other") + "\""),
            TaskError::unavailable);
  EXPECT_EQ(json_text(host.ok("save.pickplayer", R"("choice":")" + saves::hash_pbz_install_id(6, host.game) + "\"")),
            R"({"selected":true})");
  auto read = host.ok("save.read");
  EXPECT_EQ(read.as_object().find("presence")->as_string(), "ready") << json_text(read);
  EXPECT_EQ(json_text(*read.as_object().find("cloud")), R"({"differentFiles":null,"state":"unknown"})");
  // Known now: another choice is refused, none is fine.
  EXPECT_EQ(host.refused("save.pickplayer", R"("choice":")" + saves::hash_pbz_install_id(5, host.game) + "\""),
            TaskError::unavailable);
  EXPECT_EQ(json_text(host.ok("save.pickplayer")), R"({"selected":true})");
}

TEST(LocalSavesPbz, AChoiceThroughTheFolderDialog) {
  PbzHost host;
  write_bytes(host.player(5) / "a.sav", "five");
  write_bytes(host.player(6) / "deeper" / "b.sav", "six");
  EXPECT_EQ(host.refused("save.pickplayer"), TaskError::cancelled);
  ASSERT_EQ(host.pick_requests.size(), 1u);
  EXPECT_EQ(host.pick_requests[0].title, "选择影之刃零 Steam 玩家存档目录");
  EXPECT_EQ(host.pick_requests[0].start, host.game / "VevidovORO" / "Saved" / "SaveGames" / "Steam");
  struct Case {
    std::optional<stdfs::path> picked;
    TaskError code;
  };
  const Case refused[] = {
      {host.player(6) / "deeper", TaskError::invalid_params},
      {stdfs::path(), TaskError::invalid_params},
      {host.game, TaskError::invalid_params},
  };
  for (const auto& c : refused) {
    host.picked = c.picked;
    EXPECT_EQ(host.refused("save.pickplayer"), c.code) << c.picked->string();
  }
  host.picked = host.player(6);
  EXPECT_EQ(json_text(host.ok("save.pickplayer")), R"({"selected":true})");
  EXPECT_EQ(read_bytes(saves::pbz_owner_choice_path(host.local, host.game)), saves::hash_pbz_install_id(6, host.game));
}

TEST(LocalSavesPbz, SnapshotAndConfirmedRestoreOfTheOwnersSaves) {
  PbzHost host;
  host.machine->registry.add_hive_text(platform::RegistryRoot::current_user,
                                       "[Software\\\\Valve\\\\Steam\\\\ActiveProcess] 1\n\"ActiveUser\"=dword:00000007\n");
  write_bytes(host.player(7) / "slot.sav", "first");
  write_bytes(host.player(8) / "slot.sav", "other player");
  auto snap = host.ok("save.snapshot", R"("requestId":"r1")");
  const std::string op = snap.as_object().find("operationId")->as_string();
  const std::string id = save_folder_id(op);
  auto state = host.ok("save.state", R"("operationId":")" + op + "\"");
  ASSERT_EQ(state.as_object().find("tasks")->as_array().size(), 1u);
  EXPECT_EQ(state.as_object().find("tasks")->as_array()[0].as_object().find("status")->as_string(), "succeeded")
      << json_text(state);
  write_bytes(host.player(7) / "slot.sav", "second");
  auto plan = host.ok("save.preview", R"("source":{"kind":"snapshot","snapshotId":")" + id + R"("})");
  ASSERT_EQ(plan.as_object().find("state")->as_string(), "ready") << json_text(plan);
  const std::string plan_id = plan.as_object().find("planId")->as_string();
  SavePageCall page{CallerView{"main", std::string(app_origin)}, 1, std::string(64, 'a'), "inst1"};
  auto restore = handle_local_save_call(
      host.service, page,
      *json::from_text<json::Value>(R"({"name":"save.restore","args":{"planId":")" + plan_id + R"(","requestId":"r2"}})"));
  ASSERT_TRUE(restore) << payload::task_error_word(restore.error());
  EXPECT_EQ(read_bytes(host.player(7) / "slot.sav"), "first");
  EXPECT_EQ(read_bytes(host.player(8) / "slot.sav"), "other player");
}

// A read names whose saves it shows: the owner token of Steam's active
// user (the page moves its watch when it changes).
TEST(LocalSavesPbz, AReadNamesTheOwnerScopeOfItsSaves) {
  PbzHost host;
  host.machine->registry.add_hive_text(platform::RegistryRoot::current_user,
                                       "[Software\\\\Valve\\\\Steam\\\\ActiveProcess] 1\n\"ActiveUser\"=dword:00000007\n");
  write_bytes(host.player(7) / "slot.sav", "seven");
  write_bytes(host.player(8) / "slot.sav", "eight");
  const auto read = host.ok("save.read");
  const json::Value* owner = read.as_object().find("ownerScope");
  ASSERT_TRUE(owner && owner->is_string()) << json_text(read);
  EXPECT_EQ(owner->as_string(), saves::hash_pbz_install_id(7, host.game));
}

// A snapshot of the player's file at one time, the file changed at
// another, then a restore of that snapshot, as the page asks for them:
// what the snapshot's record and the protection snapshot's record hold,
// and the restored file's bytes and time, in one line ("error: ..." when
// a step fails).
std::string steam_times_round_trip(PbzHost& host) {
  host.machine->registry.add_hive_text(platform::RegistryRoot::current_user,
                                       "[Software\\\\Valve\\\\Steam\\\\ActiveProcess] 1\n\"ActiveUser\"=dword:00000007\n");
  const stdfs::path slot = host.player(7) / "Slot.sav";
  const auto set_time = [](const stdfs::path& file, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    return ::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0;
  };
  const auto times_text = [](const saves::Receipt& record) {
    if (!record.steam_times) return std::string("none");
    std::string out;
    for (const auto& [path, seconds] : *record.steam_times) out += path + ":" + std::to_string(seconds) + ";";
    return out;
  };
  write_bytes(slot, "first");
  if (!set_time(slot, 1600000000)) return "error: the first time";
  auto snapshot = host.call("save.snapshot", R"("requestId":"r1")");
  if (!snapshot) return "error: the snapshot";
  const std::string id = save_folder_id(snapshot->as_object().find("operationId")->as_string());
  const SaveRoot root = pbz_save_root(host.local, "inst1", host.game, 7);
  auto receipt = saves::read_snapshot_record(root.snapshots_folder / id);
  if (!receipt) return "error: the snapshot's record";

  write_bytes(slot, "second");
  if (!set_time(slot, 1700000000)) return "error: the second time";
  auto plan = host.call("save.preview", R"("source":{"kind":"snapshot","snapshotId":")" + id + R"("})");
  if (!plan || plan->as_object().find("state")->as_string() != "ready") return "error: the preview";
  // A restore names its plan, not the installation.
  SavePageCall page{CallerView{"main", std::string(app_origin)}, 1, std::string(64, 'a'), "inst1"};
  auto restore = handle_local_save_call(
      host.service, page,
      *json::from_text<json::Value>(R"({"name":"save.restore","args":{"planId":")" +
                                    plan->as_object().find("planId")->as_string() + R"(","requestId":"r2"}})"));
  if (!restore) return "error: the restore, " + std::string(payload::task_error_word(restore.error()));
  const std::string restore_id = save_folder_id(restore->as_object().find("operationId")->as_string());
  auto protection = saves::read_snapshot_record(root.snapshots_folder / restore_id);
  if (!protection) return "error: the protection snapshot's record";
  struct stat status {};
  if (::stat(slot.c_str(), &status) != 0) return "error: the restored file";
  return "recorded " + times_text(*receipt) + " restored " + read_bytes(slot) + "@" +
         std::to_string(status.st_mtim.tv_sec) + " protection " + times_text(*protection);
}

const std::string steam_times_kept = "recorded slot.sav:1600000000; restored first@1600000000 protection slot.sav:1700000000;";

// The Steam times of the player's files go with every snapshot of a
// VevidovORO page (its manual one and a restore's protection snapshot),
// and a restore gives the files the times the snapshot recorded: Steam
// compares them with its cloud record.
TEST(LocalSavesPbz, SnapshotsKeepTheSteamTimesAndARestoreGivesThemBack) {
  PbzHost host;
  EXPECT_EQ(steam_times_round_trip(host), steam_times_kept);
}

// The same with the game on a disk of its own (a Steam library on a
// second drive, here a tmpfs over the games folder in a child with mounts
// of its own) and the data folder where it is: the unpacked snapshot
// cannot move onto the game's disk and is copied there, and the copy
// still gives the restored file the recorded time, not the restore's
// moment, which Steam would take for a changed save. On a game's disk
// that answers success to a time change and keeps nothing, the copy fails
// and the restore with it: the saves stay as they were, never restored
// with the wrong time.
TEST(LocalSavesPbz, ARestoreOntoAGameOnAnotherDiskGivesTheSteamTimesBack) {
  struct Case {
    const char* name;
    std::optional<platform::IgnoredTimeSets> game_disk_drops;
    std::string line;
  };
  const Case cases[] = {
      {"a disk that keeps times", std::nullopt, steam_times_kept},
      {"a disk that drops a time alone", platform::IgnoredTimeSets::modified_alone, steam_times_kept},
      {"a disk that drops every time", platform::IgnoredTimeSets::every_set,
       "recorded slot.sav:1600000000; restored second@1700000000 protection slot.sav:1700000000;"},
  };
  for (const auto& c : cases) {
    enum Ending : int { ran = 0, no_mount = 3 };
    TempDir results;
    const stdfs::path seen = results / "seen";
    const auto child = ridod::testing::run_in_child([&] {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return static_cast<int>(no_mount);
      PbzHost host;
      const stdfs::path games = host.dir / "games";
      if (::mount("tmpfs", games.c_str(), "tmpfs", 0, "size=64m") != 0) return static_cast<int>(no_mount);
      write_bytes(host.game / "PBZ.exe", "MZ");
      std::optional<platform::ScopedVolumeIgnoringTimeSets> dropping;
      if (c.game_disk_drops) dropping.emplace(games, *c.game_disk_drops);
      struct stat game_disk {}, data_disk {};
      std::string line = ::stat(games.c_str(), &game_disk) == 0 && ::stat(host.local.c_str(), &data_disk) == 0 &&
                                 game_disk.st_dev != data_disk.st_dev
                             ? steam_times_round_trip(host)
                             : "error: the game folder is on the data folder's disk";
      dropping.reset();
      (void)::umount2(games.c_str(), MNT_DETACH);
      write_bytes(seen, line);
      return static_cast<int>(ran);
    });
    ASSERT_TRUE(child.exited) << c.name << ": signal " << child.signal;
    if (child.code == no_mount) GTEST_SKIP() << "no tmpfs can be mounted here";
    ASSERT_EQ(child.code, ran) << c.name;
    EXPECT_EQ(read_bytes(seen), c.line) << c.name;
  }
}

// Between the preview and the restore the player's save folder is
// replaced by another of equal content and times, or only its file times
// change: the restore is not the one the player confirmed, its task fails
// and the saves stay as they are.
TEST(LocalSavesPbz, ARestoreChecksTheFolderItWasPlannedOn) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& folder)> change;
  };
  const auto set_time = [](const stdfs::path& file, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  const Case cases[] = {
      {"another folder of equal content",
       [&](const stdfs::path& folder) {
         stdfs::rename(folder, folder.string() + ".old");
         stdfs::copy(folder.string() + ".old", folder, stdfs::copy_options::recursive);
         stdfs::remove_all(folder.string() + ".old");
         set_time(folder / "slot.sav", 1700000000);
       }},
      {"a file's time only", [&](const stdfs::path& folder) { set_time(folder / "slot.sav", 1700000100); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PbzHost host;
    host.machine->registry.add_hive_text(platform::RegistryRoot::current_user,
                                         "[Software\\\\Valve\\\\Steam\\\\ActiveProcess] 1\n\"ActiveUser\"=dword:00000007\n");
    write_bytes(host.player(7) / "slot.sav", "first");
    const std::string op = host.ok("save.snapshot", R"("requestId":"r1")").as_object().find("operationId")->as_string();
    write_bytes(host.player(7) / "slot.sav", "second");
    set_time(host.player(7) / "slot.sav", 1700000000);
    auto plan = host.ok("save.preview", R"("source":{"kind":"snapshot","snapshotId":")" + save_folder_id(op) + R"("})");
    ASSERT_EQ(plan.as_object().find("state")->as_string(), "ready") << json_text(plan);
    c.change(host.player(7));
    SavePageCall page{CallerView{"main", std::string(app_origin)}, 1, std::string(64, 'a'), "inst1"};
    auto restore = handle_local_save_call(
        host.service, page,
        *json::from_text<json::Value>(R"({"name":"save.restore","args":{"planId":")" +
                                      plan.as_object().find("planId")->as_string() + R"(","requestId":"r2"}})"));
    ASSERT_TRUE(restore) << payload::task_error_word(restore.error());
    auto state = host.ok("save.state", R"("operationId":")" + restore->as_object().find("operationId")->as_string() + "\"");
    const auto& row = state.as_object().find("tasks")->as_array().at(0).as_object();
    EXPECT_EQ(row.find("status")->as_string(), "failed") << json_text(state);
    EXPECT_EQ(read_bytes(host.player(7) / "slot.sav"), "second");
  }
}

// A restore holds the install's "pbz" lock, the one a launch waits for:
// while another holder has it, the confirmed restore is refused busy and
// the saves stay; a snapshot does not need it.
TEST(LocalSavesPbz, ARestoreTakesTheInstallsLaunchLock) {
  PbzHost host;
  host.machine->registry.add_hive_text(platform::RegistryRoot::current_user,
                                       "[Software\\Valve\\Steam\\ActiveProcess] 1\n\"ActiveUser\"=dword:00000007\n");
  write_bytes(host.player(7) / "slot.sav", "first");
  ASSERT_TRUE(host.service->named_locks);
  auto held = async::try_lock_named_exclusive(*host.service->named_locks, saves::pbz_install_lock, "inst1");
  ASSERT_TRUE(held);
  const std::string op = host.ok("save.snapshot", R"("requestId":"r1")").as_object().find("operationId")->as_string();
  write_bytes(host.player(7) / "slot.sav", "second");
  auto plan = host.ok("save.preview", R"("source":{"kind":"snapshot","snapshotId":")" + save_folder_id(op) + R"("})");
  ASSERT_EQ(plan.as_object().find("state")->as_string(), "ready") << json_text(plan);
  SavePageCall page{CallerView{"main", std::string(app_origin)}, 1, std::string(64, 'a'), "inst1"};
  auto restore = [&](const std::string& request_id) {
    return handle_local_save_call(host.service, page,
                                  *json::from_text<json::Value>(R"({"name":"save.restore","args":{"planId":")" +
                                                                plan.as_object().find("planId")->as_string() +
                                                                R"(","requestId":")" + request_id + R"("}})"));
  };
  auto refused = restore("r2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TaskError::busy);
  EXPECT_EQ(read_bytes(host.player(7) / "slot.sav"), "second");
  // Once the lock is free the same plan restores.
  { auto released = std::move(*held); }
  auto again = restore("r3");
  ASSERT_TRUE(again) << payload::task_error_word(again.error());
  EXPECT_EQ(read_bytes(host.player(7) / "slot.sav"), "first");
}

// The lock of the save root's path is the process's, whichever lock
// table another replacement of those folders uses: while it is held, the
// confirmed restore is refused busy and the saves stay.
TEST(LocalSavesPbz, ARestoreTakesTheSaveRootsPathLock) {
  PbzHost host;
  host.machine->registry.add_hive_text(platform::RegistryRoot::current_user,
                                       "[Software\\Valve\\Steam\\ActiveProcess] 1\n\"ActiveUser\"=dword:00000007\n");
  write_bytes(host.player(7) / "slot.sav", "first");
  const std::string op = host.ok("save.snapshot", R"("requestId":"r1")").as_object().find("operationId")->as_string();
  write_bytes(host.player(7) / "slot.sav", "second");
  auto plan = host.ok("save.preview", R"("source":{"kind":"snapshot","snapshotId":")" + save_folder_id(op) + R"("})");
  ASSERT_EQ(plan.as_object().find("state")->as_string(), "ready") << json_text(plan);
  async::NamedLockTable elsewhere;
  auto held = saves::try_lock_pbz_save_root(&elsewhere, host.game, "inst1");
  ASSERT_TRUE(held);
  SavePageCall page{CallerView{"main", std::string(app_origin)}, 1, std::string(64, 'a'), "inst1"};
  auto restore = handle_local_save_call(
      host.service, page,
      *json::from_text<json::Value>(R"({"name":"save.restore","args":{"planId":")" +
                                    plan.as_object().find("planId")->as_string() + R"(","requestId":"r2"}})"));
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error(), TaskError::busy);
  EXPECT_EQ(read_bytes(host.player(7) / "slot.sav"), "second");
}

// The preview's cloud facts after Steam's record names a file the
// snapshot lacks, and the answer to a restore confirmed after Steam wrote
// its record again; then what the player's save holds.
std::string cloud_check_of_a_restore(PbzHost& host) {
  host.machine->registry.add_hive_text(platform::RegistryRoot::current_user,
                                       "[Software\\Valve\\Steam\\ActiveProcess] 1\n\"ActiveUser\"=dword:00000007\n");
  const stdfs::path cache = host.steam / "userdata" / "7" / "4115450" / "remotecache.vdf";
  const std::string entry = "\"" + saves::steam_id64_from_account_id(7) + "/cloud-only.sav\" { \"time\" \"5\" }";
  write_bytes(cache, "\"4115450\" { " + entry + " }");
  write_bytes(host.player(7) / "slot.sav", "first");
  const std::string op = host.ok("save.snapshot", R"("requestId":"r1")").as_object().find("operationId")->as_string();
  write_bytes(host.player(7) / "slot.sav", "second");
  auto plan = host.ok("save.preview", R"("source":{"kind":"snapshot","snapshotId":")" + save_folder_id(op) + R"("})");
  const auto* cloud = plan.is_object() ? plan.as_object().find("cloud") : nullptr;
  const auto* plan_id = plan.is_object() ? plan.as_object().find("planId") : nullptr;
  if (cloud == nullptr || plan_id == nullptr || !plan_id->is_string()) return "no plan: " + json_text(plan);
  std::string seen = "preview: " + plan.as_object().find("state")->as_string() + " " + json_text(*cloud) + "\n";
  // Steam wrote its record again meanwhile.
  write_bytes(cache, "\"4115450\" {\n " + entry + "\n}");
  SavePageCall page{CallerView{"main", std::string(app_origin)}, 1, std::string(64, 'a'), "inst1"};
  auto restore = handle_local_save_call(
      host.service, page,
      *json::from_text<json::Value>(R"({"name":"save.restore","args":{"planId":")" + plan_id->as_string() +
                                    R"(","requestId":"r2"}})"));
  seen += "restore: " + std::string(restore ? "carried out" : payload::task_error_word(restore.error())) + "\n";
  return seen + "slot: " + read_bytes(host.player(7) / "slot.sav") + "\n";
}

constexpr std::string_view restore_refused_on_cloud_change =
    "preview: ready {\"differentFiles\":1,\"state\":\"possible_conflict\"}\nrestore: unavailable\nslot: second\n";

TEST(LocalSavesPbz, ARestoreIsRefusedWhenSteamsCloudRecordChangedSinceThePreview) {
  PbzHost host;
  EXPECT_EQ(cloud_check_of_a_restore(host), restore_refused_on_cloud_change);
}

// The same with the prefix moved to another disk and its drive linked
// back, as players do to make room (here a tmpfs in a child with mounts
// of its own): Steam's record is read where the drive really lies, whether
// the link's target is named "wine-c" or "drive_c" again, and whether the
// prefix has its drive links (as Wine makes them) or not.
TEST(LocalSavesPbz, TheCloudCheckReadsSteamInAPrefixWhoseDriveIsALinkToAnotherDisk) {
  enum Ending : int { ran = 0, no_mount = 3 };
  const struct {
    std::string target;
    bool drive_links;
  } rows[] = {{"wine-c", false}, {"moved/drive_c", false}, {"wine-c", true}};
  for (const auto& row : rows) {
    TempDir results;
    const stdfs::path seen = results / "seen";
    const auto child = ridod::testing::run_in_child([&] {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return static_cast<int>(no_mount);
      PbzHost host;
      const stdfs::path other_disk = host.dir / "other disk";
      stdfs::create_directories(other_disk);
      if (::mount("tmpfs", other_disk.c_str(), "tmpfs", 0, "size=16m") != 0) return static_cast<int>(no_mount);
      const stdfs::path drive = host.dir / "prefix" / "drive_c";
      stdfs::remove_all(drive);
      stdfs::create_directories(other_disk / row.target / "Steam" / "config");
      stdfs::create_directory_symlink(other_disk / row.target, drive);
      if (row.drive_links) {
        stdfs::create_directories(host.dir / "prefix" / "dosdevices");
        stdfs::create_directory_symlink("../drive_c", host.dir / "prefix" / "dosdevices" / "c:");
      }
      write_bytes(seen, cloud_check_of_a_restore(host));
      (void)::umount2(other_disk.c_str(), MNT_DETACH);
      return static_cast<int>(ran);
    });
    ASSERT_TRUE(child.exited) << "signal " << child.signal;
    if (child.code == no_mount) GTEST_SKIP() << "no tmpfs can be mounted here";
    ASSERT_EQ(child.code, ran);
    EXPECT_EQ(read_bytes(seen), restore_refused_on_cloud_change) << row.target << (row.drive_links ? " with drive links" : "");
  }
}

// A call works for the Steam player whose saves it shows: its task rows
// are that player's (the automatic snapshots of the player's runs among
// them, never another player's work), and a restore confirmed after
// Steam's active user changed answers unavailable and leaves both
// players' saves as they were.
TEST(LocalSavesPbz, ACallIsBoundToTheSteamPlayerWhoseSavesItShows) {
  PbzHost host;
  const auto make_active = [&](std::uint32_t account) {
    host.machine->registry.add_hive_text(platform::RegistryRoot::current_user,
                                         "[Software\\\\Valve\\\\Steam\\\\ActiveProcess] 1\n\"ActiveUser\"=dword:0000000" +
                                             std::to_string(account) + "\n");
  };
  const auto tasks = [&] { return host.ok("save.state").as_object().find("tasks")->as_array().size(); };
  make_active(7);
  write_bytes(host.player(7) / "slot.sav", "seven");
  write_bytes(host.player(8) / "slot.sav", "eight");
  const std::string op = host.ok("save.snapshot", R"("requestId":"r1")").as_object().find("operationId")->as_string();
  EXPECT_EQ(tasks(), 1u);
  // The automatic backup of a run of player 7 is filed under the player's
  // owner scope.
  payload::Scope backup_scope;
  backup_scope.game = "pbz";
  backup_scope.install = "inst1";
  backup_scope.local_player = saves::hash_pbz_install_id(7, host.game);
  publish_local_save_notification(*host.service, backup_scope,
                                  AutomaticSnapshotMade{std::string(32, 'b'), *backup_scope.local_player});
  EXPECT_EQ(tasks(), 2u);
  // Player 8 is Steam's user now: none of player 7's rows are theirs.
  make_active(8);
  EXPECT_EQ(tasks(), 0u);
  EXPECT_EQ(host.refused("save.state", R"("operationId":")" + op + "\""), TaskError::not_permitted);

  // Back to player 7, who previews a restore; Steam's user changes while
  // the dialog asks.
  make_active(7);
  write_bytes(host.player(7) / "slot.sav", "seven later");
  auto plan = host.ok("save.preview", R"("source":{"kind":"snapshot","snapshotId":")" + save_folder_id(op) + R"("})");
  ASSERT_EQ(plan.as_object().find("state")->as_string(), "ready") << json_text(plan);
  host.service->neighbours.confirm = [&](const ConfirmRequest&) {
    make_active(8);
    return true;
  };
  SavePageCall page{CallerView{"main", std::string(app_origin)}, 1, std::string(64, 'a'), "inst1"};
  auto restore = handle_local_save_call(
      host.service, page,
      *json::from_text<json::Value>(R"({"name":"save.restore","args":{"planId":")" +
                                    plan.as_object().find("planId")->as_string() + R"(","requestId":"r2"}})"));
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error(), TaskError::unavailable);
  EXPECT_EQ(read_bytes(host.player(7) / "slot.sav"), "seven later");
  EXPECT_EQ(read_bytes(host.player(8) / "slot.sav"), "eight");
}

// A waiting automatic backup whose retries keep failing (overnight, every
// 15 minutes) files one failed row, so the page's own rows stay listed.
TEST(LocalSavesPbz, ABackupsFailingRetriesFileOneRowAndThePagesOwnStay) {
  PbzHost host;
  host.machine->registry.add_hive_text(platform::RegistryRoot::current_user,
                                       "[Software\\Valve\\Steam\\ActiveProcess] 1\n\"ActiveUser\"=dword:00000007\n");
  write_bytes(host.player(7) / "slot.sav", "seven");
  const std::string op = host.ok("save.snapshot", R"("requestId":"r1")").as_object().find("operationId")->as_string();
  payload::Scope backup_scope;
  backup_scope.game = "pbz";
  backup_scope.install = "inst1";
  backup_scope.local_player = saves::hash_pbz_install_id(7, host.game);
  for (int attempt = 0; attempt < 40; ++attempt) {
    publish_local_save_notification(*host.service, backup_scope,
                                    AutomaticBackupFailed{std::string(32, 'b'), *backup_scope.local_player,
                                                          saves::SaveError::of(saves::SaveErrorKind::scope_changed, "the saves' Steam player changed")});
  }
  const auto tasks = host.ok("save.state").as_object().find("tasks")->as_array();
  EXPECT_EQ(tasks.size(), 2u) << json_text(json::Value(tasks));
  EXPECT_TRUE(host.ok("save.state", R"("operationId":")" + op + "\"").is_object()) << "the page's snapshot row";
}

TEST(LocalSavesPbz, TheAutomaticBackupServiceFillsItsSeam) {
  PbzHost host;
  write_bytes(host.player(5) / "a.sav", "five");
  // Without the service a retry is unavailable.
  EXPECT_EQ(host.refused("save.retry"), TaskError::unavailable);
  std::vector<std::uint32_t> retried;
  host.service->neighbours.automatic_backup = [](const SaveRoot& root) {
    return json::Value(json::Object{{"status", json::Value("protected")}, {"owner", json::Value(root.steam_owner)}});
  };
  host.service->neighbours.retry_backup = [&](const SaveRoot& root) -> Result<json::Value, TaskError> {
    retried.push_back(root.steam_owner);
    return json::Value(json::Object{{"queued", json::Value(true)}});
  };
  EXPECT_EQ(json_text(*host.ok("save.read").as_object().find("automaticBackup")), R"({"owner":5,"status":"protected"})");
  EXPECT_EQ(json_text(host.ok("save.retry")), R"({"queued":true})");
  EXPECT_EQ(retried, (std::vector<std::uint32_t>{5}));
}

}  // namespace
}  // namespace ridod::blocks::saves_local

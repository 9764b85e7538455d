// A restore of the local saves host cut off at each named point of its
// protection snapshot and replacement, in a child process: the next start
// reads the saves, and they are exactly the old or the new ones, the task
// row is final, and no journal, work folder or receipt-less copy is left.
#include <cstdlib>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "blocks/saves/local/local_saves.hpp"
#include "blocks/saves/local/profile_jobs.hpp"
#include "core/json/json.hpp"
#include "platform/fault_injection.hpp"
#include "platform/system.hpp"
#include "saves/manifest_text.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "saves/store/save_names.hpp"
#include "saves/store/slot_scan.hpp"
#include "saves/snapshot/snapshot_listing.hpp"
#include "saves/steam/steam_players.hpp"
#include "saves/store/save_journal.hpp"
#include "support/child_process.hpp"
#include "support/running_stub_game.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::saves_local {
namespace {

namespace stdfs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

struct Program {
  stdfs::path local;
  stdfs::path runtime;
  std::string game;
  // The account the page's calls are signed in as (0: nobody).
  std::uint64_t account = 0;
  std::shared_ptr<PagePermit> permit = std::make_shared<PagePermit>();
  std::shared_ptr<LocalSaveService> service;

  // A GTA6 install whose managed runtime is `runtime_root`, or another
  // game's whose root `root_of` answers.
  Program(stdfs::path local_folder, stdfs::path runtime_root, std::string game_key = "gta6",
          std::function<SaveRoot()> root_of = nullptr)
      : local(std::move(local_folder)), runtime(std::move(runtime_root)), game(std::move(game_key)) {
    auto store = open_save_store(local);
    EXPECT_TRUE(store);
    service = open_local_save_service(local, *store, std::make_shared<async::NamedLockTable>());
    service->admit = [this](const SavePageCall& page, PermissionGroup group) -> Result<SaveAdmission, TaskError> {
      Binding binding;
      binding.scope.game = game;
      binding.scope.install = page.install_id;
      binding.scope.account = account;
      return SaveAdmission{BlockCaller{binding, AdmissionCheck(permit), group}, [this] { return permit->mounted(); }};
    };
    service->neighbours.resolve_root = [this, root_of](const payload::Scope&) -> Result<SaveRoot, TaskError> {
      if (root_of) return root_of();
      return gta6_save_root(local, "inst1", runtime);
    };
    service->neighbours.open_tool = []() -> saves::SaveResult<saves::SaveToolHandle> {
      auto file = platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
      if (!file) return fail(saves::SaveError::of(saves::SaveErrorKind::unavailable));
      return saves::SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
    };
    service->neighbours.tool_time_limit = std::chrono::seconds(60);
    service->neighbours.confirm = [](const ConfirmRequest&) { return true; };
  }
  Result<json::Value, TaskError> call(const std::string& request) {
    SavePageCall page{CallerView{"main", std::string(app_origin)}, 1, std::string(64, 'a'), "inst1"};
    return handle_local_save_call(service, page, json::from_text<json::Value>(request).value());
  }
  json::Value ok(const std::string& request) {
    auto answer = call(request);
    EXPECT_TRUE(answer) << request;
    return answer ? std::move(*answer) : json::Value();
  }
};

// The GTA6 home every cut restore here starts from: a managed runtime whose
// data root holds one slot and a profile, and the program's folder beside.
struct Gta6Home {
  TempDir dir;
  stdfs::path data = dir / "runtime" / "data" / "7952987A";
  Gta6Home() {
    write_bytes(data / "saves" / "slot.sav", "old slot");
    write_bytes(data / "storage" / "profile.bin", "old profile");
  }
  SaveRoot root() const { return gta6_save_root(dir / "local", "inst1", dir / "runtime"); }
};

TEST(LocalSaveHostCrash, ARestoreCutOffAtEachPointEndsOldOrNew) {
  struct Row {
    const char* point;
    bool replaced;       // the saves after recovery are the snapshot's
    const char* status;  // the restore row after recovery
  };
  const Row rows[] = {
      {"snapshot.receipt-pending", false, "failed"},
      {"save-replace.work-folder", false, "failed"},
      {"save-replace.replacement", false, "failed"},
      {"save-replace.journal", false, "rolled_back"},
      {"save-replace.original-moved", false, "rolled_back"},
      {"save-replace.replacement-moved", false, "rolled_back"},
      {"save-replace.committed", true, "succeeded"},
      // The finish cut off once the journal went, its work folder left.
      {"save-journal.removed", true, "succeeded"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.point);
    const Gta6Home home;
    const TempDir& dir = home.dir;
    const stdfs::path& data = home.data;
    std::string plan_id;
    {
      Program program(dir / "local", dir / "runtime");
      auto snapshot = program.ok(R"({"name":"save.snapshot","args":{"installId":"inst1","requestId":"s"}})");
      const std::string id = save_folder_id(snapshot.as_object().find("operationId")->as_string());
      write_bytes(data / "saves" / "slot.sav", "new slot");
      write_bytes(data / "saves" / "extra.sav", "extra");
      auto plan = program.ok(R"({"name":"save.preview","args":{"installId":"inst1","source":{"kind":"snapshot","snapshotId":")" +
                             id + R"("}}})");
      plan_id = plan.as_object().find("planId")->as_string();
      // The restore runs in a child cut off at the point.
      const auto child = testing::run_in_child(
          [&] {
            auto answer = program.call(R"({"name":"save.restore","args":{"planId":")" + plan_id +
                                       R"(","requestId":"r"}})");
            return answer ? 0 : 1;
          },
          {{"RIDOD_CRASH_AT", row.point}});
      ASSERT_TRUE(child.exited);
      ASSERT_EQ(child.code, platform::crash_exit_code);
    }
    // The next start: the save state is read and recovery settles.
    Program next(dir / "local", dir / "runtime");
    auto read = next.ok(R"({"name":"save.read","args":{"installId":"inst1"}})");
    EXPECT_EQ(read.as_object().find("presence")->as_string(), "ready");
    if (row.replaced) {
      EXPECT_EQ(read_bytes(data / "saves" / "slot.sav"), "old slot");
      EXPECT_FALSE(stdfs::exists(data / "saves" / "extra.sav"));
    } else {
      EXPECT_EQ(read_bytes(data / "saves" / "slot.sav"), "new slot");
      EXPECT_EQ(read_bytes(data / "saves" / "extra.sav"), "extra");
    }
    EXPECT_EQ(read_bytes(data / "storage" / "profile.bin"), "old profile");
    auto state = next.ok(R"({"name":"save.state","args":{"installId":"inst1"}})");
    std::size_t restores = 0;
    for (const auto& task : state.as_object().find("tasks")->as_array()) {
      const auto& object = task.as_object();
      EXPECT_NE(object.find("status")->as_string(), "writing");
      const json::Value* result = object.find("result");
      if (result->is_object() && result->as_object().contains("snapshotId")) continue;  // the manual snapshot
      EXPECT_EQ(object.find("status")->as_string(), row.status) << json::to_text(task);
      ++restores;
    }
    EXPECT_EQ(restores, 1u);
    const SaveRoot root = gta6_save_root(dir / "local", "inst1", dir / "runtime");
    EXPECT_FALSE(stdfs::exists(root.journal_path));
    for (const auto& e : stdfs::directory_iterator(data))
      EXPECT_TRUE(e.path().filename() == "saves" || e.path().filename() == "storage") << e.path();
    // Every snapshot folder left has its receipt, and none is a preview.
    for (const auto& e : stdfs::directory_iterator(root.snapshots_folder)) {
      EXPECT_TRUE(saves::read_snapshot_record(e.path())) << e.path();
    }
  }
}

// Takes a manual snapshot of the saves as they are, lets `play` change
// them, and starts a restore of that snapshot in a child cut off at
// `point`. Answers the restore's folder id.
std::string restore_cut_off_at(Program& program, const char* point, const std::function<void()>& play) {
  auto snapshot = program.ok(R"({"name":"save.snapshot","args":{"installId":"inst1","requestId":"s"}})");
  const std::string snapshot_id = save_folder_id(snapshot.as_object().find("operationId")->as_string());
  play();
  auto plan = program.ok(R"({"name":"save.preview","args":{"installId":"inst1","source":{"kind":"snapshot","snapshotId":")" +
                         snapshot_id + R"("}}})");
  const std::string plan_id = plan.as_object().find("planId")->as_string();
  const auto child = testing::run_in_child(
      [&] {
        auto answer = program.call(R"({"name":"save.restore","args":{"planId":")" + plan_id + R"(","requestId":"r"}})");
        return answer ? 0 : 1;
      },
      {{"RIDOD_CRASH_AT", point}});
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.code, platform::crash_exit_code);
  // The restore's folder id names its protection snapshot, the one folder
  // of the store beside the manual snapshot and the preview.
  const SaveRoot root = program.service->neighbours.resolve_root(payload::Scope{}).value();
  for (const auto& entry : stdfs::directory_iterator(root.snapshots_folder)) {
    const std::string name = entry.path().filename().string();
    if (name != snapshot_id && saves::is_lower_hex_32(name)) return name;
  }
  ADD_FAILURE() << "no protection snapshot";
  return "";
}

// The restore row of the install's task list (the one that is not the
// manual snapshot).
json::Object restore_row(Program& program) {
  auto state = program.ok(R"({"name":"save.state","args":{"installId":"inst1"}})");
  for (const auto& task : state.as_object().find("tasks")->as_array()) {
    const json::Value* result = task.as_object().find("result");
    if (result->is_object() && result->as_object().contains("snapshotId")) continue;
    return task.as_object();
  }
  ADD_FAILURE() << "no restore row";
  return {};
}

// A restore whose finish was cut off once its journal went, after the
// commit or after a rollback (the move of "storage" refused): the next
// start removes the work folder left beside the saves only while the
// saves in it are held elsewhere (the protection snapshot's receipt reads
// after a commit, "original" is empty after a rollback).
TEST(LocalSaveHostCrash, ASettledRestoresLeftWorkFolderGoesOnlyWhileItsSavesAreHeldElsewhere) {
  struct Row {
    const char* what;
    bool refused;  // the replacement fails and rolls back
    std::function<void(const stdfs::path& work, const stdfs::path& protection)> after_cut;
    const char* status;
    bool work_left;
  };
  const auto nothing = [](const stdfs::path&, const stdfs::path&) {};
  const Row rows[] = {
      {"committed", false, nothing, "succeeded", false},
      {"committed, protection receipt gone", false,
       [](const stdfs::path&, const stdfs::path& protection) {
         stdfs::remove(protection / std::string(saves::receipt_name));
       },
       "succeeded", true},
      {"rolled back", true, nothing, "rolled_back", false},
      {"rolled back, something in original", true,
       [](const stdfs::path& work, const stdfs::path&) { write_bytes(work / "original" / "saves" / "slot.sav", "kept"); },
       "rolled_back", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Gta6Home home;
    const TempDir& dir = home.dir;
    const stdfs::path& data = home.data;
    const SaveRoot root = home.root();
    std::string id;
    {
      Program program(dir / "local", dir / "runtime");
      id = restore_cut_off_at(program, "save-journal.removed", [&] {
        write_bytes(data / "saves" / "slot.sav", "new slot");
        if (row.refused) platform::arm_fault(platform::FsOp::rename, data / "storage", win_error::access_denied, 1);
      });
      platform::clear_faults();
    }
    const auto work = saves::resolve_save_work_folder(root.set.targets, root.journal_path, id);
    ASSERT_TRUE(work);
    ASSERT_TRUE(stdfs::exists(*work)) << "the cut left its work folder";
    ASSERT_FALSE(stdfs::exists(root.journal_path));
    row.after_cut(*work, root.snapshots_folder / id);
    Program next(dir / "local", dir / "runtime");
    auto read = next.ok(R"({"name":"save.read","args":{"installId":"inst1"}})");
    EXPECT_EQ(read.as_object().find("presence")->as_string(), "ready");
    EXPECT_EQ(restore_row(next).find("status")->as_string(), row.status);
    EXPECT_EQ(read_bytes(data / "saves" / "slot.sav"), row.refused ? "new slot" : "old slot");
    EXPECT_EQ(stdfs::exists(*work), row.work_left);
  }
}

// A signed-in player's restore whose finish was cut off once its journal
// went: the program's start-up pass, which recovers as nobody's sign-in,
// removes the work folder it left (its saves are held by the protection
// snapshot), and the player's row keeps its outcome. A work folder whose
// "original" holds saves nothing else keeps stays.
TEST(LocalSaveHostCrash, AnotherPlayersSettledRestoreLeavesNoWorkFolderAfterTheStartUpPass) {
  struct Row {
    const char* what;
    bool receipt_kept;
    bool work_left;
  };
  const Row rows[] = {{"its protection snapshot holds the saves", true, false},
                      {"its protection receipt is gone", false, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Gta6Home home;
    const SaveRoot root = home.root();
    std::string id;
    {
      Program program(home.dir / "local", home.dir / "runtime");
      program.account = 7;
      id = restore_cut_off_at(program, "save-journal.removed",
                              [&] { write_bytes(home.data / "saves" / "slot.sav", "new slot"); });
    }
    const auto work = saves::resolve_save_work_folder(root.set.targets, root.journal_path, id);
    ASSERT_TRUE(work);
    ASSERT_TRUE(stdfs::exists(*work)) << "the cut left its work folder";
    if (!row.receipt_kept) stdfs::remove(root.snapshots_folder / id / std::string(saves::receipt_name));

    Program next(home.dir / "local", home.dir / "runtime");
    EXPECT_EQ(finish_cut_off_restores(*next.service), 1u);
    EXPECT_EQ(stdfs::exists(*work), row.work_left);
    EXPECT_EQ(read_bytes(home.data / "saves" / "slot.sav"), "old slot");
    next.account = 7;
    EXPECT_EQ(restore_row(next).find("status")->as_string(), "succeeded") << "the player's row keeps its outcome";
  }
}

// A restore cut off after the live "saves" moved into the work folder,
// while a game started meanwhile made a new "saves" (so the rollback must
// refuse); the player then launches anyway ("照样启动": the journal is set
// aside as abandoned and recovery runs again). Every save byte stays: the
// game's in the live folder, the player's pre-restore saves in the work
// folder's "original" that the dialog promised to keep, and the
// protection snapshot.
TEST(LocalSaveHostCrash, AnAbandonedRestoreKeepsTheOriginalsThePlayerWasPromised) {
  const Gta6Home home;
  const TempDir& dir = home.dir;
  const stdfs::path& data = home.data;
  const SaveRoot root = home.root();
  std::string id;
  {
    Program program(dir / "local", dir / "runtime");
    id = restore_cut_off_at(program, "save-replace.original-moved", [&] {
      write_bytes(data / "saves" / "slot.sav", "new slot");
      write_bytes(data / "saves" / "extra.sav", "extra");
    });
  }
  const stdfs::path original = data / (".ridod-save-" + id) / "original" / "saves";
  ASSERT_EQ(read_bytes(original / "slot.sav"), "new slot");
  write_bytes(data / "saves" / "game.sav", "written by the game");

  Program next(dir / "local", dir / "runtime");
  (void)next.ok(R"({"name":"save.read","args":{"installId":"inst1"}})");
  auto journal = saves::read_save_journal(root.journal_path);
  ASSERT_TRUE(journal && *journal) << "the rollback must refuse over the game's folder";
  // "照样启动": the journal set aside, then recovery again.
  ASSERT_TRUE(saves::archive_save_journal(root.journal_path, **journal));
  (void)next.ok(R"({"name":"save.read","args":{"installId":"inst1"}})");

  const auto row = restore_row(next);
  EXPECT_EQ(row.find("status")->as_string(), "failed");
  EXPECT_EQ(json::to_text(*row.find("error")), R"({"code":"abandoned"})");
  EXPECT_EQ(read_bytes(data / "saves" / "game.sav"), "written by the game");
  EXPECT_EQ(read_bytes(original / "slot.sav"), "new slot");
  EXPECT_EQ(read_bytes(original / "extra.sav"), "extra");
  EXPECT_EQ(read_bytes(data / "storage" / "profile.bin"), "old profile");
  EXPECT_TRUE(saves::read_snapshot_record(root.snapshots_folder / id));
  // The page still lists the kept folder, and it exists.
  const auto records = saves::list_abandoned_restore_records(root.journal_path.parent_path(), root.set.targets);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].protection_snapshot_id, id);
  // A later read changes nothing more.
  (void)next.ok(R"({"name":"save.read","args":{"installId":"inst1"}})");
  EXPECT_EQ(read_bytes(original / "slot.sav"), "new slot");
}

// Two Steam players of one VevidovORO install share the parent of their
// save folders, and so a restore's work folder name. Player 7's restore
// is cut off mid-swap (their only live copy lies in the work folder);
// player 8, who restored before, is Steam's active user at the next
// start. Player 8's recovery leaves player 7's row and folder alone, and
// player 7's own recovery later puts their saves back.
TEST(LocalSaveHostCrash, AnotherSteamPlayersRecoveryLeavesACutOffRestoreAlone) {
  TempDir dir;
  const stdfs::path local = dir / "local";
  const stdfs::path game = dir / "games" / "VevidovORO";
  write_bytes(game / "PBZ.exe", "MZ");
  std::uint32_t owner = 7;
  const auto root_of = [&] { return pbz_save_root(local, "inst1", game, owner); };
  const stdfs::path seven = saves::pbz_player_folder(game, 7);
  const stdfs::path eight = saves::pbz_player_folder(game, 8);
  write_bytes(seven / "slot.sav", "seven old");
  write_bytes(eight / "slot.sav", "eight's");
  std::string id;
  {
    Program program(local, game, "pbz", root_of);
    id = restore_cut_off_at(program, "save-replace.original-moved", [&] { write_bytes(seven / "slot.sav", "seven new"); });
  }
  const stdfs::path work = seven.parent_path() / (".ridod-save-" + id);
  ASSERT_FALSE(stdfs::exists(seven));
  ASSERT_EQ(read_bytes(work / "original" / "steamSave" / "slot.sav"), "seven new");
  // Player 8 restored once before: their restores folder exists.
  owner = 8;
  stdfs::create_directories(root_of().journal_path.parent_path());
  {
    Program next(local, game, "pbz", root_of);
    (void)next.ok(R"({"name":"save.read","args":{"installId":"inst1"}})");
    EXPECT_EQ(read_bytes(work / "original" / "steamSave" / "slot.sav"), "seven new");
    // Player 8's page lists none of player 7's rows, and player 7's
    // restore row is left "writing".
    EXPECT_EQ(json::to_text(next.ok(R"({"name":"save.state","args":{"installId":"inst1"}})")), R"({"tasks":[]})");
    auto rows = next.service->store->list_rows();
    ASSERT_TRUE(rows);
    std::vector<std::string> restores;
    for (const auto& row : *rows)
      if (row.plan.kind.tag == SaveWorkKind::Tag::restore) restores.push_back(row.snapshot.state.status);
    EXPECT_EQ(restores, std::vector<std::string>{"writing"});
    EXPECT_EQ(read_bytes(eight / "slot.sav"), "eight's");
  }
  // Player 7 again: their journal rolls the restore back.
  owner = 7;
  Program later(local, game, "pbz", root_of);
  (void)later.ok(R"({"name":"save.read","args":{"installId":"inst1"}})");
  EXPECT_EQ(read_bytes(seven / "slot.sav"), "seven new");
  EXPECT_EQ(restore_row(later).find("status")->as_string(), "rolled_back");
  EXPECT_FALSE(stdfs::exists(work));
  EXPECT_FALSE(stdfs::exists(root_of().journal_path));
  EXPECT_EQ(read_bytes(eight / "slot.sav"), "eight's");
}

// A restore cut off mid-swap while GTA6, started from Steam after the
// crash, runs: the page's reads leave the journal and every folder as
// they are; once the game has ended, the next read rolls back.
TEST(LocalSaveHostCrash, ARecoveryWaitsForAGameStartedOutsideTheProgram) {
  struct Row {
    const char* name;
    const char* exe;  // below the test folder
  };
  const Row rows[] = {{"the game in its folder", "game/gta6.exe"},
                      {"the runtime's vantle", "runtime/bin/vantle.exe"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Gta6Home home;
    const TempDir& dir = home.dir;
    const stdfs::path& data = home.data;
    const SaveRoot root = home.root();
    const auto facts = [&](const payload::Scope&, const SaveRoot&) -> Result<SaveGameFacts, TaskError> {
      SaveGameFacts found;
      found.game_folder = dir / "game";
      found.runtime_root = dir / "runtime";
      return found;
    };
    std::string id;
    {
      Program program(dir / "local", dir / "runtime");
      program.service->neighbours.game_facts = facts;
      id = restore_cut_off_at(program, "save-replace.replacement-moved", [&] {
        write_bytes(data / "saves" / "slot.sav", "new slot");
      });
    }
    const std::string journal = read_bytes(root.journal_path);
    const stdfs::path work = data / (".ridod-save-" + id);
    ASSERT_EQ(read_bytes(data / "saves" / "slot.sav"), "old slot");
    ASSERT_EQ(read_bytes(work / "original" / "saves" / "slot.sav"), "new slot");
    Program next(dir / "local", dir / "runtime");
    next.service->neighbours.game_facts = facts;
    {
      testing::RunningStubGame running(LAUNCH_STUB_GAME, dir / row.exe);
      (void)next.ok(R"({"name":"save.read","args":{"installId":"inst1"}})");
      (void)next.ok(R"({"name":"save.state","args":{"installId":"inst1"}})");
      EXPECT_EQ(read_bytes(root.journal_path), journal);
      EXPECT_EQ(read_bytes(data / "saves" / "slot.sav"), "old slot");
      EXPECT_EQ(read_bytes(work / "original" / "saves" / "slot.sav"), "new slot");
      EXPECT_EQ(restore_row(next).find("status")->as_string(), "writing");
    }
    (void)next.ok(R"({"name":"save.read","args":{"installId":"inst1"}})");
    EXPECT_EQ(read_bytes(data / "saves" / "slot.sav"), "new slot");
    EXPECT_EQ(read_bytes(data / "storage" / "profile.bin"), "old profile");
    EXPECT_EQ(restore_row(next).find("status")->as_string(), "rolled_back");
    EXPECT_FALSE(stdfs::exists(root.journal_path));
    EXPECT_FALSE(stdfs::exists(work));
  }
}

// A restore cut off after its protection snapshot was completed, before
// its journal: the snapshot's receipt cannot be read at the next start
// (a newer form, larger than the cap, unreadable). Recovery settles the
// row but keeps the completed snapshot, and the saves stay live.
TEST(LocalSaveHostCrash, AProtectionSnapshotWhoseReceiptFailsToReadIsKept) {
  struct Row {
    const char* name;
    std::function<void(const stdfs::path& receipt)> spoil;
  };
  const Row rows[] = {
      {"a newer form", [](const stdfs::path& receipt) {
         std::string text = read_bytes(receipt);
         text.insert(1, R"("formVersion":2,)");
         write_bytes(receipt, text);
       }},
      {"larger than the cap", [](const stdfs::path& receipt) {
         write_bytes(receipt, read_bytes(receipt) + std::string(saves::receipt_cap, ' '));
       }},
      {"not a file", [](const stdfs::path& receipt) {
         stdfs::remove(receipt);
         stdfs::create_directories(receipt);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Gta6Home home;
    const TempDir& dir = home.dir;
    const stdfs::path& data = home.data;
    const SaveRoot root = home.root();
    std::string id;
    {
      Program program(dir / "local", dir / "runtime");
      id = restore_cut_off_at(program, "save-replace.work-folder", [&] { write_bytes(data / "saves" / "slot.sav", "new slot"); });
    }
    const stdfs::path protection = root.snapshots_folder / id;
    ASSERT_TRUE(saves::read_snapshot_record(protection));
    const auto files_before = std::distance(stdfs::recursive_directory_iterator(protection), {});
    row.spoil(protection / std::string(saves::receipt_name));
    Program next(dir / "local", dir / "runtime");
    (void)next.ok(R"({"name":"save.read","args":{"installId":"inst1"}})");
    EXPECT_EQ(json::to_text(*restore_row(next).find("error")), R"({"code":"interrupted"})");
    ASSERT_TRUE(stdfs::is_directory(protection));
    EXPECT_GE(std::distance(stdfs::recursive_directory_iterator(protection), {}), files_before);
    EXPECT_EQ(read_bytes(data / "saves" / "slot.sav"), "new slot");
    EXPECT_EQ(read_bytes(data / "storage" / "profile.bin"), "old profile");
  }
}

TEST(LocalSaveHostCrash, AManualSnapshotCutOffBeforeItsReceiptLeavesNoCopy) {
  {
    const char* point = "snapshot.receipt-pending";
    TempDir dir;
    const stdfs::path data = dir / "runtime" / "data" / "7952987A";
    write_bytes(data / "saves" / "slot.sav", "slot");
    write_bytes(data / "storage" / "profile.bin", "profile");
    {
      Program program(dir / "local", dir / "runtime");
      const auto child = testing::run_in_child(
          [&] {
            auto answer = program.call(R"({"name":"save.snapshot","args":{"installId":"inst1","requestId":"s"}})");
            return answer ? 0 : 1;
          },
          {{"RIDOD_CRASH_AT", point}});
      ASSERT_TRUE(child.exited);
      ASSERT_EQ(child.code, platform::crash_exit_code);
    }
    Program next(dir / "local", dir / "runtime");
    auto read = next.ok(R"({"name":"save.read","args":{"installId":"inst1"}})");
    EXPECT_TRUE(read.as_object().find("snapshots")->as_array().empty());
    auto state = next.ok(R"({"name":"save.state","args":{"installId":"inst1"}})");
    const auto& tasks = state.as_object().find("tasks")->as_array();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(json::to_text(*tasks.front().as_object().find("error")), R"({"code":"interrupted"})");
    const SaveRoot root = gta6_save_root(dir / "local", "inst1", dir / "runtime");
    EXPECT_TRUE(stdfs::is_empty(root.snapshots_folder));
  }
}

TEST(LocalSaveHostCrash, ARenameCutOffAtEachPointEndsOldOrNew) {
  struct Row {
    const char* point;
    bool renamed;        // the slot's name after recovery is the new one
    const char* status;  // the rename row after recovery
  };
  const Row rows[] = {
      {"snapshot.receipt-pending", false, "failed"},
      {"rename.stage-made", false, "failed"},
      {"rename.recorded", false, "failed"},
      {"blob-set.blobs-staged", false, "failed"},
      {"blob-set.count-staged", false, "failed"},
      {"blob-set.manifest-staged", false, "failed"},
      {"blob-set.committed", true, "succeeded"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.point);
    TempDir dir;
    const stdfs::path data = dir / "runtime" / "data" / "7952987A";
    const stdfs::path slot = data / "saves" / "profile" / "ab" / saves::encode_slot_folder_name("slot one");
    write_bytes(slot / "v1" / "0", "blob zero");
    write_bytes(slot / "v1" / "1", "blob one");
    const std::string manifest =
        saves::entry("slot one") + saves::entry("old name") + saves::entry("b0") + saves::entry("b1");
    write_bytes(slot / "v1" / "manifest", manifest);
    write_bytes(data / "storage" / "profile.bin", "profile");
    {
      Program program(dir / "local", dir / "runtime");
      auto listed = program.ok(R"({"name":"save.slots","args":{"installId":"inst1"}})");
      const std::string id = listed.as_object().find("slots")->as_array().at(0).as_object().find("slotId")->as_string();
      auto plan = program.ok(R"({"name":"save.preview","args":{"installId":"inst1","source":{"kind":"rename","slotId":")" +
                             id + R"(","displayName":"new name"}}})");
      const std::string plan_id = plan.as_object().find("planId")->as_string();
      const auto child = testing::run_in_child(
          [&] {
            auto answer = program.call(R"({"name":"save.restore","args":{"planId":")" + plan_id +
                                       R"(","requestId":"r"}})");
            return answer ? 0 : 1;
          },
          {{"RIDOD_CRASH_AT", row.point}});
      ASSERT_TRUE(child.exited);
      ASSERT_EQ(child.code, platform::crash_exit_code);
    }
    Program next(dir / "local", dir / "runtime");
    auto read = next.ok(R"({"name":"save.read","args":{"installId":"inst1"}})");
    EXPECT_EQ(read.as_object().find("presence")->as_string(), "ready");
    auto scanned = saves::read_gta6_slot_folder(slot);
    ASSERT_TRUE(scanned && *scanned);
    EXPECT_EQ((*scanned)->label, row.renamed ? "new name" : "old name");
    EXPECT_EQ(read_bytes(slot / "v1" / "manifest"), manifest);
    // Only whole generations are left: no staging folder, and "v2" only
    // when the rename went through.
    for (const auto& e : stdfs::directory_iterator(slot)) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "v1" || (row.renamed && name == "v2")) << name;
    }
    auto state = next.ok(R"({"name":"save.state","args":{"installId":"inst1"}})");
    const auto& tasks = state.as_object().find("tasks")->as_array();
    ASSERT_EQ(tasks.size(), 1u);
    const auto& task = tasks[0].as_object();
    EXPECT_EQ(task.find("status")->as_string(), row.status) << json::to_text(tasks[0]);
    if (row.renamed) {
      EXPECT_TRUE(task.find("result")->as_object().find("renamed")->as_bool());
    } else {
      EXPECT_EQ(json::to_text(*task.find("error")), R"({"code":"interrupted"})");
    }
    // Every snapshot folder left has its receipt.
    const SaveRoot root = gta6_save_root(dir / "local", "inst1", dir / "runtime");
    for (const auto& e : stdfs::directory_iterator(root.snapshots_folder))
      EXPECT_TRUE(saves::read_snapshot_record(e.path())) << e.path();
  }
}

TEST(LocalSaveHostCrash, ARenameThatCannotBeDecidedStaysPendingAndBlocksTheNext) {
  TempDir dir;
  const stdfs::path data = dir / "runtime" / "data" / "7952987A";
  const stdfs::path slot = data / "saves" / "profile" / "ab" / saves::encode_slot_folder_name("slot one");
  write_bytes(slot / "v1" / "0", "blob zero");
  write_bytes(slot / "v1" / "manifest", saves::entry("slot one") + saves::entry("old name") + saves::entry("b0"));
  write_bytes(data / "storage" / "profile.bin", "profile");
  std::string slot_id;
  {
    Program program(dir / "local", dir / "runtime");
    auto listed = program.ok(R"({"name":"save.slots","args":{"installId":"inst1"}})");
    slot_id = listed.as_object().find("slots")->as_array().at(0).as_object().find("slotId")->as_string();
    auto plan = program.ok(R"({"name":"save.preview","args":{"installId":"inst1","source":{"kind":"rename","slotId":")" +
                           slot_id + R"(","displayName":"new name"}}})");
    const std::string plan_id = plan.as_object().find("planId")->as_string();
    const auto child = testing::run_in_child(
        [&] {
          auto answer = program.call(R"({"name":"save.restore","args":{"planId":")" + plan_id + R"(","requestId":"r"}})");
          return answer ? 0 : 1;
        },
        {{"RIDOD_CRASH_AT", "blob-set.committed"}});
    ASSERT_TRUE(child.exited);
    ASSERT_EQ(child.code, platform::crash_exit_code);
  }
  // The committed generation no longer matches the plan.
  write_bytes(slot / "v2" / "0", "damaged");
  Program next(dir / "local", dir / "runtime");
  auto state = next.ok(R"({"name":"save.state","args":{"installId":"inst1"}})");
  const auto& tasks = state.as_object().find("tasks")->as_array();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].as_object().find("status")->as_string(), "recovery_pending") << json::to_text(tasks[0]);
  EXPECT_EQ(json::to_text(*tasks[0].as_object().find("error")), R"({"code":"recovery_pending"})");
  // Another rename waits for it.
  auto listed = next.ok(R"({"name":"save.slots","args":{"installId":"inst1"}})");
  const std::string id = listed.as_object().find("slots")->as_array().at(0).as_object().find("slotId")->as_string();
  auto blocked = next.ok(R"({"name":"save.preview","args":{"installId":"inst1","source":{"kind":"rename","slotId":")" + id +
                         R"(","displayName":"third name"}}})");
  EXPECT_EQ(blocked.as_object().find("state")->as_string(), "blocked");
  EXPECT_EQ(blocked.as_object().find("reason")->as_string(), "recovery_pending");
  // Put right, the next read settles it as done.
  write_bytes(slot / "v2" / "0", "blob zero");
  auto settled = next.ok(R"({"name":"save.state","args":{"installId":"inst1"}})");
  EXPECT_EQ(settled.as_object().find("tasks")->as_array().at(0).as_object().find("status")->as_string(), "succeeded");
}


// A profile job started through the host and cut off at each named point
// in a child: the next "save.read" settles its row, "succeeded" exactly
// when the profile state carries its operation, and the state is the old
// or the new one with no half-made profile folder.
TEST(LocalSaveHostCrash, AProfileJobCutOffAtEachPointEndsOldOrNew) {
  struct Row {
    std::string_view point;
    const char* source;
    const char* status;
  };
  const Row rows[] = {
      {crash_profile_staged, R"({"kind":"profile_create","displayName":"新档"})", "failed"},
      {crash_profile_moved, R"({"kind":"profile_create","displayName":"新档"})", "failed"},
      {crash_profile_written, R"({"kind":"profile_create","displayName":"新档"})", "succeeded"},
      {crash_profile_written, R"({"kind":"profile_switch","scope":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"})", "succeeded"},
      // A save of the save library: its protection snapshot, the staged
      // copy, the moved profile, the written state.
      {saves::crash_receipt_pending, R"({"kind":"library","artifactId":"curated"})", "failed"},
      {crash_profile_staged, R"({"kind":"library","artifactId":"curated"})", "failed"},
      {crash_profile_moved, R"({"kind":"library","artifactId":"curated"})", "failed"},
      {crash_profile_written, R"({"kind":"library","artifactId":"curated"})", "succeeded"},
  };
  // The library's one archive, as Python's zipfile writes it.
  TempDir archives;
  const stdfs::path archive = archives / "curated.zip";
  // Its slot as the generation writer leaves one; each file's bytes go to
  // Python in hexadecimal.
  std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n";
  const auto add = [&script](const std::string& name, const std::string& bytes) {
    static const char* const digits = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : bytes) {
      hex.push_back(digits[c >> 4]);
      hex.push_back(digits[c & 15]);
    }
    script += "    z.writestr('" + name + "', bytes.fromhex('" + hex + "'))\n";
  };
  for (const auto& [name, bytes] : saves::gta6_slot_files("curated", "curated", {"curated"}))
    add("7952987A/saves/p/" + name, bytes);
  add("7952987A/storage/profile.bin", "curated storage");
  write_bytes(archives / "make.py", script);
  ASSERT_EQ(std::system(("python3 '" + (archives / "make.py").string() + "' '" + archive.string() + "'").c_str()), 0);
  const auto offer_library = [&archive](LocalSaveService& service) {
    service.neighbours.save_library = [](const payload::Scope&) -> Result<std::vector<SaveLibraryItem>, TaskError> {
      return std::vector<SaveLibraryItem>{{"n1", "curated", "精选存档", std::nullopt, std::nullopt,
                                           SaveLibraryArchive{"curated", "1", std::string(64, 'c'), 100}}};
    };
    service.neighbours.open_library_archive = [archive](const SaveAdmission&, const SaveLibraryArchive&)
        -> Result<std::optional<platform::File>, TaskError> {
      auto file = platform::File::open(archive, {});
      if (!file) return fail(TaskError::failed);
      return std::optional<platform::File>(std::move(*file));
    };
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.point) + " " + row.source);
    TempDir dir;
    const stdfs::path runtime = dir / "runtime";
    write_bytes(runtime / "data" / "7952987A" / "saves" / "slot.sav", "slot");
    write_bytes(runtime / "data" / "7952987A" / "storage" / "profile.bin", "profile");
    const auto place = derive_gta6_profile_place(dir / "local", gta6_store_key(runtime));
    ASSERT_TRUE(place);
    // A second local profile to switch to, stored as a job stores it.
    const std::string second(32, 'b');
    stdfs::create_directories(place->state_folder / "p" / second / "data");
    auto seeded = saves::default_profiles_ledger(place->default_scope);
    seeded.profiles.push_back({second, "第二个", payload::ProfileKind::local});
    saves::SaveProfileState seed(place->state_folder, place->default_scope);
    ASSERT_TRUE(saves::write_save_profiles_ledger(seed, std::nullopt, seeded, std::string(32, 'c')));
    const auto before = saves::load_save_profiles_ledger(place->state_folder, place->default_scope);
    ASSERT_TRUE(before);
    {
      Program program(dir / "local", runtime);
      program.service->neighbours.resolve_root = [&](const payload::Scope&) {
        return gta6_profile_save_root(dir / "local", "inst1", runtime);
      };
      offer_library(*program.service);
      auto plan = program.ok(R"({"name":"save.preview","args":{"installId":"inst1","source":)" + std::string(row.source) +
                             "}}");
      const std::string plan_id = plan.as_object().find("planId")->as_string();
      const auto child = testing::run_in_child(
          [&] {
            auto answer = program.call(R"({"name":"save.restore","args":{"planId":")" + plan_id +
                                       R"(","requestId":"p"}})");
            return answer ? 0 : 1;
          },
          {{"RIDOD_CRASH_AT", std::string(row.point)}});
      ASSERT_TRUE(child.exited);
      ASSERT_EQ(child.code, platform::crash_exit_code);
    }
    Program next(dir / "local", runtime);
    next.service->neighbours.resolve_root = [&](const payload::Scope&) {
      return gta6_profile_save_root(dir / "local", "inst1", runtime);
    };
    (void)next.ok(R"({"name":"save.read","args":{"installId":"inst1"}})");
    auto state = next.ok(R"({"name":"save.state","args":{"installId":"inst1"}})");
    const auto& tasks = state.as_object().find("tasks")->as_array();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].as_object().find("status")->as_string(), row.status) << json::to_text(tasks[0]);
    const auto after = saves::load_save_profiles_ledger(place->state_folder, place->default_scope);
    ASSERT_TRUE(after);
    if (std::string_view(row.status) == "succeeded") {
      EXPECT_EQ(after->revision, before->revision + 1);
    } else {
      EXPECT_EQ(*after, *before);
    }
    // The saves in use stay; a protection snapshot cut off before its
    // receipt is gone, and so is the preview's unpacked library save.
    EXPECT_EQ(read_bytes(runtime / "data" / "7952987A" / "storage" / "profile.bin"), "profile");
    const stdfs::path snapshots = gta6_save_root(dir / "local", "inst1", runtime).snapshots_folder;
    if (stdfs::exists(snapshots)) {
      for (const auto& entry : stdfs::directory_iterator(snapshots))
        EXPECT_TRUE(stdfs::exists(entry.path() / "snapshot.json")) << entry.path();
    }
    for (const auto& entry : stdfs::directory_iterator(dir / "local"))
      EXPECT_FALSE(entry.path().filename().string().starts_with("save-library-preview-")) << entry.path();
    if (std::string_view(row.source).find("library") != std::string_view::npos && std::string_view(row.status) == "succeeded") {
      EXPECT_EQ(after->profiles.back().kind, payload::ProfileKind::library);
      EXPECT_EQ(after->active, after->profiles.back().scope);
      EXPECT_EQ(read_bytes(place->state_folder / "p" / after->active / "data" / "7952987A" / "storage" / "profile.bin"),
                "curated storage");
    }
    // Only listed profiles have folders; no staging folder is left.
    for (const auto& entry : stdfs::directory_iterator(place->state_folder / "p")) {
      const auto name = entry.path().filename().string();
      EXPECT_TRUE(std::any_of(after->profiles.begin(), after->profiles.end(),
                              [&](const saves::SaveProfile& p) { return p.scope == name; }))
          << name;
    }
  }
}
}  // namespace
}  // namespace ridod::blocks::saves_local

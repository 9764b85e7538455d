// The local saves host on real folders with the stand-in save tool: a
// manual snapshot, its preview and confirmed restore (protection snapshot
// first, saves replaced), a declined restore, repeated request ids,
// deletes through the parked folder, and recovery of rows a stopped
// program left "writing".
#include "blocks/saves/local/import_copy.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "local_saves_fixture.hpp"
#include "local_saves_pbz_fixture.hpp"
#include "blocks/saves/local/automatic_backup.hpp"
#include "saves/snapshot/pending_backup.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "core/base/io_error.hpp"
#include "core/fs/durable_write.hpp"
#include "core/json/json.hpp"
#include "platform/entry_modes.hpp"
#include "platform/fault_injection.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "saves/store/save_journal.hpp"
#include "saves/store/save_replacement.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::saves_local {
namespace {

namespace stdfs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

json::Value parse(std::string_view text) {
  auto value = json::from_text<json::Value>(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

struct Host {
  TempDir dir;
  stdfs::path local = dir / "local";
  stdfs::path runtime = dir / "runtime";
  SaveRoot root;
  std::shared_ptr<PagePermit> permit = std::make_shared<PagePermit>();
  std::shared_ptr<LocalSaveService> service;
  int dialogs = 0;
  bool confirm = true;
  std::vector<ConfirmRequest> asked;
  std::vector<std::string> used;

  Host() {
    stdfs::create_directories(local);
    write_bytes(saves() / "slot.sav", "first");
    write_bytes(saves() / "deep" / "more.sav", "deep");
    write_bytes(storage() / "profile.bin", "profile");
    root = gta6_save_root(local, "inst1", runtime);
    service = open_page_save_service(local, "gta6", permit);
    service->neighbours.resolve_root = [this](const payload::Scope& scope) -> Result<SaveRoot, TaskError> {
      if (scope.install != std::optional<std::string>("inst1")) return fail(TaskError::not_installed);
      return root;
    };
    service->neighbours.tool_time_limit = std::chrono::seconds(60);
    service->neighbours.confirm = [this](const ConfirmRequest& request) {
      ++dialogs;
      asked.push_back(request);
      return confirm;
    };
    service->neighbours.game_used = [this](const std::string& game) { used.push_back(game); };
  }
  stdfs::path saves() const { return runtime / "data" / "7952987A" / "saves"; }
  stdfs::path storage() const { return runtime / "data" / "7952987A" / "storage"; }

  Result<json::Value, TaskError> call(std::string_view request) {
    SavePageCall page{CallerView{"main", std::string(app_origin)}, 1, std::string(64, 'a'), "inst1"};
    return handle_local_save_call(service, page, parse(request));
  }
  json::Value ok_call(std::string_view request) {
    auto answer = call(request);
    EXPECT_TRUE(answer) << request << ": " << (answer ? "" : payload::task_error_word(answer.error()));
    return answer ? std::move(*answer) : json::Value();
  }
  std::string snapshot(std::string_view request_id) {
    auto answer = ok_call(R"({"name":"save.snapshot","args":{"installId":"inst1","requestId":")" +
                          std::string(request_id) + R"("}})");
    return answer.as_object().find("operationId")->as_string();
  }
  json::Value task(const std::string& id) {
    auto state = ok_call(R"({"name":"save.state","args":{"installId":"inst1","operationId":")" + id + R"("}})");
    const auto& tasks = state.as_object().find("tasks")->as_array();
    EXPECT_EQ(tasks.size(), 1u);
    return tasks.empty() ? json::Value() : tasks.front();
  }
  std::string status(const std::string& id) { return task(id).as_object().find("status")->as_string(); }
  // A restore's row as its job files it, for the account given, at the
  // stage given.
  std::optional<payload::SaveTaskSnapshot> restore_row(std::uint64_t account, std::string store_key,
                                                       std::string status) {
    Binding binding;
    binding.scope.game = "gta6";
    binding.scope.install = "inst1";
    binding.scope.account = account;
    BlockCaller caller{binding, AdmissionCheck(permit), PermissionGroup::save};
    auto started = service->store->start_or_join(caller, "r", "", json::Value("r"));
    if (!started) return std::nullopt;
    SaveWorkKind kind;
    kind.tag = SaveWorkKind::Tag::restore;
    auto accepted = service->store->accept(std::move(std::get<0>(*started)), caller,
                                           Work{std::move(store_key), std::move(kind)},
                                           payload::SaveTaskState{std::move(status), std::nullopt, std::nullopt});
    if (!accepted) return std::nullopt;
    return *accepted;
  }
  json::Value preview(const std::string& snapshot_id) {
    return ok_call(R"({"name":"save.preview","args":{"installId":"inst1","source":{"kind":"snapshot","snapshotId":")" +
                   snapshot_id + R"("}}})");
  }
  std::size_t preview_folders() const {
    std::size_t count = 0;
    if (!stdfs::exists(root.snapshots_folder)) return 0;
    for (const auto& e : stdfs::directory_iterator(root.snapshots_folder))
      count += e.path().filename().string().starts_with("preview-") ? 1 : 0;
    return count;
  }
};

// A restore's journal at `root` that a recovery finds settled: committed,
// or rolled back, over its save set's trees as they stand.
enum class Settled : std::uint8_t { committed, rolled_back };
::testing::AssertionResult write_settled_journal(const SaveRoot& root, const std::string& id, Settled settled) {
  auto trees = saves::measure_save_set_trees(root.set);
  if (!trees) return ::testing::AssertionFailure() << "the save set cannot be measured";
  saves::Journal journal;
  journal.operation_id = id;
  for (const auto& target : root.set.targets) journal.targets.push_back(target.folder.string());
  journal.before = *trees;
  journal.after = *trees;
  journal.committed = settled == Settled::committed;
  journal.rolled_back = settled == Settled::rolled_back;
  stdfs::create_directories(root.journal_path.parent_path());
  if (!saves::write_save_journal(root.journal_path, journal)) return ::testing::AssertionFailure() << "the journal is not written";
  return ::testing::AssertionSuccess();
}

// A restore over saves a run's pending automatic backup still waits for:
// once the protection snapshot holds those saves, and before anything is
// replaced, the root's pending backups are settled from them, so no later
// retry keeps the restored saves as that run's.
TEST(LocalSaves, ARestoreSettlesTheRootsPendingBackupsWhileTheirSavesAreStillInPlace) {
  Host host;
  const std::string older = save_folder_id(host.snapshot("r1"));
  write_bytes(host.saves() / "slot.sav", "the run's");
  std::vector<std::string> settled;
  std::string saves_then;
  bool protected_then = false;
  host.service->neighbours.settle_pending_backups = [&](const SaveRoot& root) {
    settled.push_back(root.snapshots_folder.filename().string());
    saves_then = read_bytes(host.saves() / "slot.sav");
    std::error_code error;
    for (stdfs::directory_iterator it(host.root.snapshots_folder, error), end; !error && it != end; it.increment(error)) {
      auto receipt = saves::read_snapshot_record(it->path());
      protected_then = protected_then || (receipt && receipt->reason == saves::Reason::pre_restore);
    }
    return saves::SaveResult<void>{};
  };
  auto plan = host.preview(older);
  ASSERT_EQ(plan.as_object().find("state")->as_string(), "ready") << json_text(plan);
  auto restore = host.ok_call(R"({"name":"save.restore","args":{"planId":")" +
                              plan.as_object().find("planId")->as_string() + R"(","requestId":"r2"}})");
  EXPECT_EQ(host.status(restore.as_object().find("operationId")->as_string()), "succeeded");
  ASSERT_EQ(settled, std::vector<std::string>{host.root.snapshots_folder.filename().string()});
  EXPECT_EQ(saves_then, "the run's") << "settled before the swap, from the run's saves";
  EXPECT_TRUE(protected_then) << "settled only once the protection snapshot holds the run's saves";
  EXPECT_EQ(read_bytes(host.saves() / "slot.sav"), "first");

  // A snapshot is not a restore: nothing is settled.
  settled.clear();
  host.snapshot("r3");
  EXPECT_TRUE(settled.empty());
}

TEST(LocalSaves, SnapshotPreviewAndConfirmedRestoreReplaceTheSaves) {
  Host host;
  const std::string op = host.snapshot("r1");
  const std::string id = save_folder_id(op);
  EXPECT_EQ(host.status(op), "succeeded");
  EXPECT_EQ(json_text(*host.task(op).as_object().find("result")), R"({"snapshotId":")" + id + R"("})");
  auto read = host.ok_call(R"({"name":"save.read","args":{"installId":"inst1"}})");
  EXPECT_EQ(read.as_object().find("presence")->as_string(), "ready");
  ASSERT_EQ(read.as_object().find("snapshots")->as_array().size(), 1u);

  write_bytes(host.saves() / "slot.sav", "second");
  write_bytes(host.saves() / "new.sav", "new");
  stdfs::remove(host.storage() / "profile.bin");
  auto plan = host.preview(id);
  ASSERT_EQ(plan.as_object().find("state")->as_string(), "ready") << json_text(plan);
  EXPECT_EQ(json_text(*plan.as_object().find("changes")),
            R"([{"action":"remove","path":"saves/new.sav"},{"action":"replace","path":"saves/slot.sav"},)"
            R"({"action":"add","path":"storage/profile.bin"}])");
  EXPECT_EQ(host.preview_folders(), 1u);
  const std::string plan_id = plan.as_object().find("planId")->as_string();

  auto restore = host.ok_call(R"({"name":"save.restore","args":{"planId":")" + plan_id + R"(","requestId":"r2"}})");
  const std::string restore_id = restore.as_object().find("operationId")->as_string();
  ASSERT_EQ(host.asked.size(), 1u);
  EXPECT_EQ(host.asked[0].title, "还原 GTA6 存档");
  EXPECT_EQ(host.asked[0].confirm_label, "还原");
  EXPECT_EQ(host.asked[0].message,
            "现在的存档会先备份。还原会一次替换这一组 GTA6 存档。\n移除 saves/new.sav\n替换 saves/slot.sav\n新增 storage/profile.bin");
  EXPECT_EQ(host.status(restore_id), "succeeded") << json_text(host.task(restore_id));
  EXPECT_EQ(read_bytes(host.saves() / "slot.sav"), "first");
  EXPECT_FALSE(stdfs::exists(host.saves() / "new.sav"));
  EXPECT_EQ(read_bytes(host.storage() / "profile.bin"), "profile");
  EXPECT_EQ(read_bytes(host.saves() / "deep" / "more.sav"), "deep");
  // The protection snapshot holds the saves as they were before.
  auto protection = saves::read_snapshot_record(host.root.snapshots_folder / save_folder_id(restore_id));
  ASSERT_TRUE(protection);
  EXPECT_EQ(protection->reason, saves::Reason::pre_restore);
  EXPECT_TRUE(protection->tree.at("saves")->files.contains("new.sav"));
  // The snapshot and the restore each used the game's saves.
  EXPECT_EQ(host.used, (std::vector<std::string>{"gta6", "gta6"}));
  EXPECT_EQ(host.preview_folders(), 0u);
  EXPECT_FALSE(stdfs::exists(host.root.journal_path));
  for (const auto& e : stdfs::directory_iterator(host.root.data_folder))
    EXPECT_FALSE(e.path().filename().string().starts_with(".ridod-save-")) << e.path();
  // The plan was consumed.
  auto again = host.call(R"({"name":"save.restore","args":{"planId":")" + plan_id + R"(","requestId":"r3"}})");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), TaskError::unavailable);
}

// Whether the drive under `folder` keeps the modes given to its files.
bool drive_keeps_modes(const stdfs::path& folder) {
  const auto probe = folder / "mode-probe";
  write_bytes(probe, "p");
  std::error_code probe_error;
  stdfs::permissions(probe, stdfs::perms(0640), probe_error);
  const bool keeps = !probe_error && testing::mode_bits_of(probe) == 0640u;
  stdfs::remove(probe);
  return keeps;
}

// A restore unpacks the snapshot into the local data folder and moves the
// saves from there into the game's folder, which is not the program's own:
// there the saves take the modes the game's own installer would leave
// under the player's umask, as the game had them before, while the
// snapshots stay the player's alone.
TEST(LocalSaves, ARestoreLeavesTheGamesSavesWithTheGamesModesAndTheSnapshotsPrivate) {
  for (const mode_t mask : {mode_t{022}, mode_t{002}}) {
    SCOPED_TRACE("umask 0" + std::to_string(mask / 8) + std::to_string(mask % 8));
    struct Umask {
      mode_t earlier;
      ~Umask() { ::umask(earlier); }
    } umask{::umask(mask)};
    Host host;  // the game's saves, as the game wrote them under the umask
    const platform::ScopedOwnFolders own({host.local});
    // A drive that keeps no modes (NTFS through ntfs-3g, exFAT) gives every
    // entry its one mode: there the restore must still succeed.
    const bool keeps = drive_keeps_modes(host.saves());
    const unsigned folder = keeps ? 0777u & ~static_cast<unsigned>(mask) : testing::mode_bits_of(host.saves());
    const unsigned file = keeps ? 0666u & ~static_cast<unsigned>(mask) : testing::mode_bits_of(host.saves() / "slot.sav");
    ASSERT_EQ(testing::mode_bits_of(host.saves()), folder);
    ASSERT_EQ(testing::mode_bits_of(host.saves() / "slot.sav"), file);
    const std::string id = save_folder_id(host.snapshot("r1"));
    write_bytes(host.saves() / "slot.sav", "second");
    stdfs::remove_all(host.saves() / "deep");
    stdfs::remove(host.storage() / "profile.bin");
    auto plan = host.preview(id);
    ASSERT_EQ(plan.as_object().find("state")->as_string(), "ready") << json_text(plan);
    const std::string plan_id = plan.as_object().find("planId")->as_string();
    auto restore = host.ok_call(R"({"name":"save.restore","args":{"planId":")" + plan_id + R"(","requestId":"r2"}})");
    const std::string restore_id = restore.as_object().find("operationId")->as_string();
    ASSERT_EQ(host.status(restore_id), "succeeded") << json_text(host.task(restore_id));
    EXPECT_EQ(read_bytes(host.saves() / "slot.sav"), "first");
    EXPECT_EQ(read_bytes(host.saves() / "deep" / "more.sav"), "deep");
    EXPECT_EQ(read_bytes(host.storage() / "profile.bin"), "profile");
    for (const auto& folder_path : {host.saves(), host.saves() / "deep", host.storage()})
      EXPECT_EQ(testing::mode_bits_of(folder_path), folder) << folder_path;
    for (const auto& file_path : {host.saves() / "slot.sav", host.saves() / "deep" / "more.sav", host.storage() / "profile.bin"})
      EXPECT_EQ(testing::mode_bits_of(file_path), file) << file_path;
    if (!keeps) continue;
    EXPECT_EQ(testing::mode_bits_of(host.root.snapshots_folder / id), 0700u);
    EXPECT_EQ(testing::mode_bits_of(host.root.snapshots_folder / save_folder_id(restore_id)), 0700u) << "the protection snapshot";
  }
}

// GTA6's saves lie in the runtime slot, one of the program's own folders:
// what the save tool unpacked with the umask's modes and the restore moved
// into the slot is the player's alone there, as everything the program
// makes in it, whatever modes the game's own saves had.
TEST(LocalSaves, ARestoreIntoTheRuntimeSlotLeavesTheSavesThePlayersAlone) {
  for (const mode_t mask : {mode_t{022}, mode_t{002}}) {
    SCOPED_TRACE("umask 0" + std::to_string(mask / 8) + std::to_string(mask % 8));
    const testing::ScopedUmask umask(mask);
    Host host;  // the game's saves, as the game wrote them under the umask
    const platform::ScopedOwnFolders own({host.local, host.runtime});
    const std::string id = save_folder_id(host.snapshot("r1"));
    write_bytes(host.saves() / "slot.sav", "second");
    stdfs::remove_all(host.saves() / "deep");
    auto plan = host.preview(id);
    ASSERT_EQ(plan.as_object().find("state")->as_string(), "ready") << json_text(plan);
    const std::string plan_id = plan.as_object().find("planId")->as_string();
    auto restore = host.ok_call(R"({"name":"save.restore","args":{"planId":")" + plan_id + R"(","requestId":"r2"}})");
    const std::string restore_id = restore.as_object().find("operationId")->as_string();
    ASSERT_EQ(host.status(restore_id), "succeeded") << json_text(host.task(restore_id));
    EXPECT_EQ(read_bytes(host.saves() / "slot.sav"), "first");
    EXPECT_EQ(read_bytes(host.saves() / "deep" / "more.sav"), "deep");
    // A drive that keeps no modes gives every entry its one mode.
    if (!drive_keeps_modes(host.saves())) continue;
    for (const auto& folder_path : {host.saves(), host.saves() / "deep", host.storage()})
      EXPECT_EQ(testing::mode_bits_of(folder_path), 0700u) << folder_path;
    for (const auto& file_path : {host.saves() / "slot.sav", host.saves() / "deep" / "more.sav", host.storage() / "profile.bin"})
      EXPECT_EQ(testing::mode_bits_of(file_path), 0600u) << file_path;
  }
}

// The restore dialog's text: its first line by game, a warning line while
// Steam's cloud copy cannot be confirmed or may conflict, then the changes.
TEST(LocalSaves, TheRestoreDialogWarnsWhileSteamsCloudCopyIsUncertain) {
  using saves::CloudState;
  const std::string pbz_line = "现在的存档会先备份。还原会替换当前 Steam 玩家的影之刃零存档。";
  const std::string unknown_line = "\n无法确认 Steam 云存档状态。请先到 Steam 核对同步状态。";
  const std::string conflict_line = "\nSteam 云存档可能覆盖刚还原的文件。请先到 Steam 核对同步状态。";
  struct Case {
    const char* what;
    std::string game;
    std::optional<CloudState> cloud;  // none: the plan carries no facts
    std::string message;
  } cases[] = {
      {"no facts", "pbz", std::nullopt, pbz_line + "\n替换 a.sav"},
      {"unknown", "pbz", CloudState::unknown, pbz_line + unknown_line + "\n替换 a.sav"},
      {"possible conflict", "pbz", CloudState::possible_conflict, pbz_line + conflict_line + "\n替换 a.sav"},
      {"no difference", "pbz", CloudState::no_difference, pbz_line + "\n替换 a.sav"},
      {"GTA6 without facts", "gta6", std::nullopt, "现在的存档会先备份。还原会一次替换这一组 GTA6 存档。\n替换 a.sav"},
  };
  for (const auto& c : cases) {
    RestorePlan plan;
    plan.root.game_key = c.game;
    plan.changes = {{"replace", "a.sav"}};
    if (c.cloud) plan.cloud = saves::SteamCloudRecord{true, 0, std::nullopt, *c.cloud};
    const auto request = restore_confirmation(plan);
    EXPECT_EQ(request.message, c.message) << c.what;
    EXPECT_EQ(request.title, c.game == "gta6" ? "还原 GTA6 存档" : "还原影之刃零存档") << c.what;
    EXPECT_EQ(request.confirm_label, "还原") << c.what;
  }
}

// The save-import copy: the built-in document as it stands, the record
// read from it, and an import plan's dialog built from it, with its
// "saves/…" and "storage/…" paths named by the copy's labels.
TEST(LocalSaves, AnImportPlansDialogUsesTheSaveImportCopy) {
  EXPECT_EQ(import_copy_document.size(), 361u);
  const ImportCopy& copy = save_import_copy();
  EXPECT_EQ(copy, (ImportCopy{"导入 GTA6 存档", "选择已有的 GTA6 存档目录",
                              "导入会替换这组 GTA6 存档。已有的存档会先备份，来源存档会保留。", "导入", "游戏进度",
                              "配套存档"}));
  EXPECT_EQ(&copy, &save_import_copy());
  struct Case {
    const char* what;
    RestoreSource source;
    std::string title;
    std::string message;
    std::string label;
  } cases[] = {
      {"an import", RestoreSource::import_folder, "导入 GTA6 存档",
       "导入会替换这组 GTA6 存档。已有的存档会先备份，来源存档会保留。\n替换 游戏进度/a.sav\n新增 配套存档/p.bin\n移除 "
       "saves\n新增 savesx/b.sav",
       "导入"},
      {"a snapshot", RestoreSource::snapshot, "还原 GTA6 存档",
       "现在的存档会先备份。还原会一次替换这一组 GTA6 存档。\n替换 saves/a.sav\n新增 storage/p.bin\n移除 saves\n新增 "
       "savesx/b.sav",
       "还原"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RestorePlan plan;
    plan.root.game_key = "gta6";
    plan.source = c.source;
    plan.changes = {{"replace", "saves/a.sav"}, {"add", "storage/p.bin"}, {"remove", "saves"}, {"add", "savesx/b.sav"}};
    const auto request = restore_confirmation(plan);
    EXPECT_EQ(request.title, c.title);
    EXPECT_EQ(request.message, c.message);
    EXPECT_EQ(request.confirm_label, c.label);
  }
}

// An import of a folder the player picks: the picker is titled by the
// copy, and the confirmed restore asks with the import's own dialog.
TEST(LocalSaves, AnImportRestoreAsksWithTheImportDialog) {
  Host host;
  const stdfs::path other = host.dir / "other" / "data" / "7952987A";
  write_bytes(other / "saves" / "slot.sav", "imported");
  write_bytes(other / "storage" / "profile.bin", "imported profile");
  std::vector<FolderPickRequest> picks;
  host.service->neighbours.pick_folder = [&](const FolderPickRequest& request) {
    picks.push_back(request);
    return std::optional<stdfs::path>(other);
  };
  auto plan = host.ok_call(R"({"name":"save.preview","args":{"installId":"inst1","source":{"kind":"import"}}})");
  ASSERT_EQ(plan.as_object().find("state")->as_string(), "ready") << json_text(plan);
  ASSERT_EQ(picks.size(), 1u);
  EXPECT_EQ(picks[0].title, "选择已有的 GTA6 存档目录");
  const std::string plan_id = plan.as_object().find("planId")->as_string();
  (void)host.ok_call(R"({"name":"save.restore","args":{"planId":")" + plan_id + R"(","requestId":"r2"}})");
  ASSERT_EQ(host.asked.size(), 1u);
  EXPECT_EQ(host.asked[0].title, "导入 GTA6 存档");
  EXPECT_EQ(host.asked[0].confirm_label, "导入");
  EXPECT_TRUE(host.asked[0].message.starts_with("导入会替换这组 GTA6 存档。已有的存档会先备份，来源存档会保留。"))
      << host.asked[0].message;
  EXPECT_NE(host.asked[0].message.find("替换 游戏进度/slot.sav"), std::string::npos) << host.asked[0].message;
  EXPECT_NE(host.asked[0].message.find("配套存档/profile.bin"), std::string::npos) << host.asked[0].message;
  EXPECT_EQ(read_bytes(host.saves() / "slot.sav"), "imported");
  EXPECT_EQ(read_bytes(other / "saves" / "slot.sav"), "imported");
}

TEST(LocalSaves, DeclinedRestoreIsCancelledAndChangesNothing) {
  Host host;
  const std::string id = save_folder_id(host.snapshot("r1"));
  write_bytes(host.saves() / "slot.sav", "second");
  auto plan = host.preview(id);
  const std::string plan_id = plan.as_object().find("planId")->as_string();
  host.confirm = false;
  auto restore = host.call(R"({"name":"save.restore","args":{"planId":")" + plan_id + R"(","requestId":"r2"}})");
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error(), TaskError::cancelled);
  EXPECT_EQ(read_bytes(host.saves() / "slot.sav"), "second");
  EXPECT_EQ(host.preview_folders(), 0u);
  EXPECT_EQ(host.used.size(), 1u);  // the snapshot's
  auto state = host.ok_call(R"({"name":"save.state","args":{"installId":"inst1"}})");
  EXPECT_EQ(state.as_object().find("tasks")->as_array().size(), 1u);  // the snapshot's only
}

TEST(LocalSaves, RepeatedRequestIdAnswersTheSameTask) {
  Host host;
  const std::string first = host.snapshot("same");
  const std::string second = host.snapshot("same");
  EXPECT_EQ(first, second);
  auto read = host.ok_call(R"({"name":"save.read","args":{"installId":"inst1"}})");
  EXPECT_EQ(read.as_object().find("snapshots")->as_array().size(), 1u);
  // The same id with another request is refused.
  auto other = host.call(R"({"name":"save.delete","args":{"installId":"inst1","snapshotId":")" + save_folder_id(first) +
                         R"(","requestId":"same"}})");
  EXPECT_FALSE(other);
}

TEST(LocalSaves, DeleteParksAndRemovesTheSnapshotOnce) {
  Host host;
  const std::string id = save_folder_id(host.snapshot("r1"));
  const std::string request =
      R"({"name":"save.delete","args":{"installId":"inst1","snapshotId":")" + id + R"(","requestId":"d1"}})";
  EXPECT_EQ(json_text(host.ok_call(request)), R"({"removed":true})");
  EXPECT_EQ(host.dialogs, 1);
  EXPECT_EQ(host.asked[0].title, "删除 GTA6 存档快照");
  EXPECT_FALSE(stdfs::exists(host.root.snapshots_folder / id));
  for (const auto& e : stdfs::directory_iterator(host.root.snapshots_folder)) ADD_FAILURE() << e.path();
  EXPECT_EQ(json_text(host.ok_call(request)), R"({"removed":true})");
  EXPECT_EQ(host.dialogs, 1);
  // An id no folder holds: finished at once, no dialog.
  EXPECT_EQ(json_text(host.ok_call(R"({"name":"save.delete","args":{"installId":"inst1","snapshotId":")" +
                                 std::string(32, 'b') + R"(","requestId":"d2"}})")),
            R"({"removed":false})");
  EXPECT_EQ(host.dialogs, 1);
  // Declined: cancelled, the snapshot stays.
  const std::string kept = save_folder_id(host.snapshot("r2"));
  host.confirm = false;
  auto declined = host.call(R"({"name":"save.delete","args":{"installId":"inst1","snapshotId":")" + kept +
                            R"(","requestId":"d3"}})");
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error(), TaskError::cancelled);
  EXPECT_TRUE(saves::read_snapshot_record(host.root.snapshots_folder / kept));
}

TEST(LocalSaves, RecoverySettlesRowsLeftWriting) {
  Host host;
  // Rows a stopped program left: a manual snapshot cut off before its
  // receipt (its folder a bare copy), a finished one, and a parked delete.
  auto& store = *host.service->store;
  Binding binding;
  binding.scope.game = "gta6";
  binding.scope.install = "inst1";
  BlockCaller caller{binding, AdmissionCheck(host.permit), PermissionGroup::save};
  auto accept = [&](std::string request_id, SaveWorkKind kind) {
    auto started = store.start_or_join(caller, request_id, "", json::Value(request_id));
    EXPECT_TRUE(started);
    auto accepted = store.accept(std::move(std::get<0>(*started)), caller, Work{"k", std::move(kind)},
                                 payload::SaveTaskState{"writing", std::nullopt, std::nullopt});
    EXPECT_TRUE(accepted);
    return accepted->operation_id;
  };
  const std::string cut = accept("a", SaveWorkKind{});
  write_bytes(host.root.snapshots_folder / save_folder_id(cut) / "source" / "saves" / "slot.sav", "first");
  const std::string done = save_folder_id(host.snapshot("b"));
  SaveWorkKind remove_kind;
  remove_kind.tag = SaveWorkKind::Tag::delete_snapshot;
  remove_kind.snapshot = done;
  const std::string parked = accept("c", remove_kind);
  stdfs::rename(host.root.snapshots_folder / done, host.root.snapshots_folder / (save_folder_id(parked) + ".deleted"));
  SaveWorkKind restore_kind;
  restore_kind.tag = SaveWorkKind::Tag::restore;
  const std::string restore = accept("d", restore_kind);
  write_bytes(host.root.snapshots_folder / save_folder_id(restore) / "source" / "storage" / "profile.bin", "profile");

  auto read = host.ok_call(R"({"name":"save.read","args":{"installId":"inst1"}})");
  EXPECT_EQ(json_text(*host.task(cut).as_object().find("error")), R"({"code":"interrupted"})");
  EXPECT_FALSE(stdfs::exists(host.root.snapshots_folder / save_folder_id(cut)));
  EXPECT_EQ(json_text(*host.task(parked).as_object().find("result")), R"({"removed":true})");
  EXPECT_FALSE(stdfs::exists(host.root.snapshots_folder / (save_folder_id(parked) + ".deleted")));
  EXPECT_EQ(json_text(*host.task(restore).as_object().find("error")), R"({"code":"interrupted"})");
  EXPECT_FALSE(stdfs::exists(host.root.snapshots_folder / save_folder_id(restore)));
  EXPECT_EQ(read.as_object().find("snapshots")->as_array().size(), 0u);
}

// A restore that meets a full disk at its journal folder, and whose
// outcome the full disk then keeps off the task journal too: once the
// journal takes writes again the row says "disk_full", not that the
// restore was cut off.
TEST(LocalSaves, ARestoreWhoseOutcomeCannotBeFiledOnAFullDiskSaysDiskFull) {
  Host host;
  platform::ScopedFaults faults;
  const std::string id = save_folder_id(host.snapshot("r1"));
  write_bytes(host.saves() / "slot.sav", "second");
  auto plan = host.preview(id);
  const std::string plan_id = plan.as_object().find("planId")->as_string();
  // The job starts once its row is filed.
  host.service->neighbours.run_job = [&host](std::function<void()> run) {
    platform::arm_fault(platform::FsOp::create_dir, host.root.journal_path.parent_path(), win_error::disk_full, 1);
    platform::arm_fault(platform::FsOp::open_write, fs::with_extension(host.service->store->journal_path(), "durable-tmp"),
                        win_error::disk_full, 1);
    run();
  };
  const std::string op =
      host.ok_call(R"({"name":"save.restore","args":{"planId":")" + plan_id + R"(","requestId":"r2"}})")
          .as_object()
          .find("operationId")
          ->as_string();
  host.ok_call(R"({"name":"save.read","args":{"installId":"inst1"}})");
  EXPECT_EQ(host.status(op), "failed");
  EXPECT_EQ(json_text(*host.task(op).as_object().find("error")), R"({"code":"disk_full"})");
  EXPECT_EQ(read_bytes(host.saves() / "slot.sav"), "second");
  EXPECT_FALSE(stdfs::exists(host.root.snapshots_folder / save_folder_id(op)));
}

// A data folder that fills up for real: a small tmpfs with few file slots
// over the root's snapshot store, in a child with mounts of its own, one
// run for each number of slots until the snapshot fits. Whichever write
// the full disk meets (the staged copies, the tool's archive, its work
// folders and configuration, the receipt), the row says "disk_full".
TEST(LocalSaves, ASnapshotOnAFullDataFolderSaysDiskFull) {
  enum Ending : int { made = 0, disk_full = 1, other_code = 2, no_mount = 3 };
  std::vector<std::string> wrong;
  int full_runs = 0;
  bool fitted = false;
  for (int slots = 1; slots <= 64 && !fitted; ++slots) {
    std::string seen;
    const auto child = ridod::testing::run_in_child([&] {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return static_cast<int>(no_mount);
      Host host;
      stdfs::create_directories(host.root.snapshots_folder);
      const std::string options = "size=64m,nr_inodes=" + std::to_string(slots);
      if (::mount("tmpfs", host.root.snapshots_folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return static_cast<int>(no_mount);
      const std::string op = host.snapshot("r1");
      const std::string status = host.status(op);
      const std::string error = json_text(*host.task(op).as_object().find("error"));
      (void)::umount2(host.root.snapshots_folder.c_str(), MNT_DETACH);
      if (status == "succeeded") return static_cast<int>(made);
      if (error == R"({"code":"disk_full"})") return static_cast<int>(disk_full);
      std::fprintf(stderr, "%d slots: %s %s\n", slots, status.c_str(), error.c_str());
      return static_cast<int>(other_code);
    });
    ASSERT_TRUE(child.exited) << "signal " << child.signal;
    if (child.code == no_mount) GTEST_SKIP() << "no tmpfs can be mounted here";
    if (child.code == made) fitted = true;
    if (child.code == disk_full) ++full_runs;
    if (child.code == other_code) wrong.push_back(std::to_string(slots) + " slots");
  }
  EXPECT_TRUE(fitted);
  EXPECT_GT(full_runs, 5);
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

// A data folder that fills up while a snapshot is unpacked for the
// restore's preview: the snapshot store on a small tmpfs in a child with
// mounts of its own, the snapshot written while it had room, then the
// volume given one more file slot (or one more page of bytes) each run
// than the store uses, until the preview fits. Wherever the unpack meets
// the full disk (its folders, the archive's copy, the tool's configuration,
// the tool's restored files), the page is told "disk_full", never that the
// snapshot is damaged, and the preview's work folder goes.
TEST(LocalSaves, APreviewOnAFullDataFolderSaysDiskFull) {
  struct Room {
    const char* name;
    const char* option;  // the mount option that limits it
    std::uint64_t step;
    std::uint64_t (*used)(const struct statvfs&);
  };
  const Room rooms[] = {
      {"file slots", "nr_inodes", 1, [](const struct statvfs& v) -> std::uint64_t { return v.f_files - v.f_ffree; }},
      {"bytes", "size", 4096,
       [](const struct statvfs& v) -> std::uint64_t { return (v.f_blocks - v.f_bfree) * v.f_frsize; }},
  };
  enum Ending : int { ready = 0, disk_full = 1, other_answer = 2, no_mount = 3 };
  for (const auto& room : rooms) {
    SCOPED_TRACE(room.name);
    std::vector<std::string> wrong;
    int full_runs = 0;
    bool fitted = false;
    for (std::uint64_t more = 0; more <= 64 && !fitted; ++more) {
      const auto child = ridod::testing::run_in_child([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
          return static_cast<int>(no_mount);
        Host host;
        const stdfs::path store = host.root.snapshots_folder;
        stdfs::create_directories(store);
        if (::mount("tmpfs", store.c_str(), "tmpfs", 0, "size=64m,nr_inodes=4096") != 0) return static_cast<int>(no_mount);
        const std::string id = save_folder_id(host.snapshot("r1"));
        write_bytes(host.saves() / "slot.sav", "second");
        struct statvfs volume {};
        if (::statvfs(store.c_str(), &volume) != 0) return static_cast<int>(other_answer);
        const std::string limit =
            std::string(room.option) + "=" + std::to_string(room.used(volume) + more * room.step);
        if (::mount("tmpfs", store.c_str(), "tmpfs", MS_REMOUNT, limit.c_str()) != 0) return static_cast<int>(no_mount);
        const auto plan = host.preview(id);
        const std::string answer = json_text(plan);
        const std::size_t left = host.preview_folders();
        (void)::umount2(store.c_str(), MNT_DETACH);
        if (plan.as_object().find("state")->as_string() == "ready") return static_cast<int>(ready);
        if (plan.as_object().find("reason")->as_string() == "disk_full" && left == 0) return static_cast<int>(disk_full);
        std::fprintf(stderr, "%s %s: %s, %zu preview folders left\n", room.name, limit.c_str(), answer.c_str(), left);
        return static_cast<int>(other_answer);
      });
      ASSERT_TRUE(child.exited) << "signal " << child.signal;
      if (child.code == no_mount) GTEST_SKIP() << "no tmpfs can be mounted and limited here";
      if (child.code == ready) fitted = true;
      if (child.code == disk_full) ++full_runs;
      if (child.code == other_answer) wrong.push_back(std::to_string(more) + " more");
    }
    EXPECT_TRUE(fitted);
    EXPECT_GT(full_runs, 0);
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  }
}

// A restore cut off with no journal on disk (before it was written, or
// once it was lost) settles "interrupted"; its work folder goes only
// while nothing it moved aside is in it. The player's saves in either
// place, the kept originals or the saves set aside as unused, keep it
// whole.
TEST(LocalSavesRecovery, ARestoreWithoutAJournalKeepsEverySaveItMovedAside) {
  struct Case {
    const char* label;
    const char* place;  // the work folder's member holding a save; none: only the replacement
  };
  const std::vector<Case> cases = {
      {"only its replacement", nullptr},
      {"the kept originals", "original"},
      {"the saves set aside as unused", "unused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Host host;
    const auto accepted = host.restore_row(0, "k", "writing");
    ASSERT_TRUE(accepted);
    const std::string id = save_folder_id(accepted->operation_id);
    // A restore makes its journal's folder before anything else.
    stdfs::create_directories(host.root.journal_path.parent_path());
    auto work = saves::resolve_save_work_folder(host.root.set.targets, host.root.journal_path, id);
    ASSERT_TRUE(work);
    write_bytes(*work / "replacement" / "saves" / "slot.sav", "from the snapshot");
    for (const char* sub : {"original", "unused"}) stdfs::create_directories(*work / sub);
    if (c.place) write_bytes(*work / c.place / "saves" / "slot.sav", "the player's");
    ASSERT_FALSE(stdfs::exists(host.root.journal_path));

    host.ok_call(R"({"name":"save.read","args":{"installId":"inst1"}})");
    EXPECT_EQ(json_text(*host.task(accepted->operation_id).as_object().find("error")), R"({"code":"interrupted"})");
    if (c.place) {
      EXPECT_EQ(read_bytes(*work / c.place / "saves" / "slot.sav"), "the player's");
      EXPECT_EQ(read_bytes(*work / "replacement" / "saves" / "slot.sav"), "from the snapshot");
    } else {
      EXPECT_FALSE(stdfs::exists(*work));
    }
    EXPECT_EQ(read_bytes(host.saves() / "slot.sav"), "first");
  }
}

// A pending GTA6 journal is undone only with the save set rebuilt from
// what it recorded: this root's two members under two distinct keys. A
// journal naming another set of keys stays as it is (the read reports the
// recovery pending), the saves untouched.
TEST(LocalSavesRecovery, APendingJournalIsUndoneOnlyWithTheRecordedPairOfKeys) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> keys;  // journal key, member it records
    bool settled;
  };
  const std::vector<Case> cases = {
      {"the members' own keys", {{"saves", "saves"}, {"storage", "storage"}}, true},
      {"two other distinct keys", {{"a", "saves"}, {"b", "storage"}}, true},
      {"keys equal ignoring case", {{"SAVES", "storage"}, {"saves", "saves"}}, false},
      {"a third key", {{"saves", "saves"}, {"storage", "storage"}, {"extra", "storage"}}, false},
      {"one key", {{"saves", "saves"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Host host;
    auto trees = saves::measure_save_set_trees(host.root.set);
    ASSERT_TRUE(trees);
    saves::Journal journal;
    journal.operation_id = std::string(32, '7');
    for (const auto& target : host.root.set.targets) journal.targets.push_back(target.folder.string());
    for (const auto& [key, member] : c.keys) {
      journal.before[key] = trees->at(member);
      journal.after[key] = trees->at(member);
    }
    stdfs::create_directories(host.root.journal_path.parent_path());
    ASSERT_TRUE(saves::write_save_journal(host.root.journal_path, journal));
    auto work = saves::resolve_save_work_folder(host.root.set.targets, host.root.journal_path, journal.operation_id);
    ASSERT_TRUE(work);
    for (const char* sub : {"replacement", "original", "unused"}) stdfs::create_directories(*work / sub);
    const std::string journal_text = read_bytes(host.root.journal_path);

    auto read = host.ok_call(R"({"name":"save.read","args":{"installId":"inst1"}})");
    if (c.settled) {
      EXPECT_FALSE(stdfs::exists(host.root.journal_path));
      EXPECT_FALSE(stdfs::exists(*work));
      EXPECT_NE(read.as_object().find("presence")->as_string(), "recovery_pending");
    } else {
      EXPECT_EQ(read_bytes(host.root.journal_path), journal_text);
      EXPECT_TRUE(stdfs::exists(*work));
      EXPECT_EQ(read.as_object().find("presence")->as_string(), "recovery_pending");
    }
    EXPECT_EQ(read_bytes(host.saves() / "slot.sav"), "first");
    EXPECT_EQ(read_bytes(host.saves() / "deep" / "more.sav"), "deep");
    EXPECT_EQ(read_bytes(host.storage() / "profile.bin"), "profile");
  }
}

// A restore of a signed-in player whose journal a launch or the start-up
// pass settles (both recover as nobody's sign-in, account 0): the
// player's own row takes the journal's outcome before the journal goes,
// so the page later reads what happened, not "interrupted", and a row
// left "recovery_pending" does not stay so.
TEST(LocalSavesRecovery, ASettledJournalsOutcomeReachesTheRowOfThePlayerWhoRestored) {
  struct Case {
    const char* label;
    const char* row_status;
    bool committed;
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {"committed while writing", "writing", true, "succeeded"},
      {"rolled back while writing", "writing", false, "rolled_back"},
      {"committed once recovery was pending", "recovery_pending", true, "succeeded"},
      {"rolled back once recovery was pending", "recovery_pending", false, "rolled_back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Host host;
    const auto accepted = host.restore_row(7, host.root.snapshots_folder.filename().string(), c.row_status);
    ASSERT_TRUE(accepted);
    const std::string id = save_folder_id(accepted->operation_id);
    ASSERT_TRUE(write_settled_journal(host.root, id, c.committed ? Settled::committed : Settled::rolled_back));

    payload::Scope nobody;
    nobody.game = "gta6";
    nobody.install = "inst1";
    ASSERT_TRUE(recover_local_save_tasks(*host.service, nobody, host.root));
    EXPECT_FALSE(stdfs::exists(host.root.journal_path));
    auto rows = host.service->store->list_rows();
    ASSERT_TRUE(rows);
    const auto row = std::find_if(rows->begin(), rows->end(),
                                  [&](const auto& r) { return r.snapshot.operation_id == accepted->operation_id; });
    ASSERT_NE(row, rows->end());
    EXPECT_EQ(row->snapshot.state.status, c.outcome);
    EXPECT_EQ(row->scope.account, 7u);
    EXPECT_EQ(host.used.size(), c.committed ? 1u : 0u);
  }
}

// A committed journal of a player's restore that reaches a row the task
// store cannot write (its file cannot be replaced) stays on disk with its
// work folder, and the row stays as it was: the next recovery, the store
// writable again, settles the row and only then retires the journal.
TEST(LocalSavesRecovery, ASettledJournalWhoseRowCannotBeUpdatedIsKeptForTheNextRecovery) {
  Host host;
  const auto accepted = host.restore_row(7, host.root.snapshots_folder.filename().string(), "writing");
  ASSERT_TRUE(accepted);
  const std::string id = save_folder_id(accepted->operation_id);
  ASSERT_TRUE(write_settled_journal(host.root, id, Settled::committed));
  auto work = saves::resolve_save_work_folder(host.root.set.targets, host.root.journal_path, id);
  ASSERT_TRUE(work);
  stdfs::create_directories(*work / "original");
  const std::string journal_text = read_bytes(host.root.journal_path);
  const auto status_of_row = [&]() -> std::string {
    auto rows = host.service->store->list_rows();
    if (!rows) return "(no rows)";
    for (const auto& row : *rows) {
      if (row.snapshot.operation_id == accepted->operation_id) return row.snapshot.state.status;
    }
    return "(no row)";
  };

  payload::Scope nobody;
  nobody.game = "gta6";
  nobody.install = "inst1";
  {
    platform::ScopedFaults faults;
    platform::arm_fault(platform::FsOp::rename, host.service->store->journal_path(), win_error::disk_full, 1);
    (void)recover_local_save_tasks(*host.service, nobody, host.root);
  }
  EXPECT_EQ(status_of_row(), "writing");
  EXPECT_EQ(read_bytes(host.root.journal_path), journal_text);
  EXPECT_TRUE(stdfs::exists(*work));
  EXPECT_TRUE(host.used.empty());

  ASSERT_TRUE(recover_local_save_tasks(*host.service, nobody, host.root));
  EXPECT_EQ(status_of_row(), "succeeded");
  EXPECT_FALSE(stdfs::exists(host.root.journal_path));
  EXPECT_FALSE(stdfs::exists(*work));
  EXPECT_EQ(host.used, (std::vector<std::string>{"gta6"}));
}

// VevidovORO keeps a store, a journal and snapshots per Steam player: a
// committed or rolled-back journal in player 7's store, settled by a pass
// that recovers as nobody's sign-in (account 0) over that player's root,
// reaches the row the signed-in player filed for that store; neither
// player's saves change.
TEST(LocalSavesRecovery, AVevidovOROPlayersSettledJournalReachesTheRowFiledForThatPlayersStore) {
  for (const bool committed : {true, false}) {
    SCOPED_TRACE(committed ? "committed" : "rolled back");
    PbzHost host;
    host.machine->registry.add_hive_text(platform::RegistryRoot::current_user,
                                         "[Software\\\\Valve\\\\Steam\\\\ActiveProcess] 1\n\"ActiveUser\"=dword:00000007\n");
    write_bytes(host.player(7) / "slot.sav", "seven");
    write_bytes(host.player(8) / "slot.sav", "eight");
    auto root = resolve_pbz_save_root(*host.machine, host.local, "inst1", host.game);
    ASSERT_TRUE(root) << payload::task_error_word(root.error());

    // The signed-in player's restore row, filed for player 7's store.
    Binding binding;
    binding.scope.game = "pbz";
    binding.scope.install = "inst1";
    binding.scope.account = 42;
    binding.scope.local_player = saves::hash_pbz_install_id(7, host.game);
    BlockCaller caller{binding, AdmissionCheck(host.permit), PermissionGroup::save};
    auto started = host.service->store->start_or_join(caller, "r", "", json::Value("r"));
    ASSERT_TRUE(started);
    SaveWorkKind kind;
    kind.tag = SaveWorkKind::Tag::restore;
    auto accepted = host.service->store->accept(std::move(std::get<0>(*started)), caller,
                                                Work{root->snapshots_folder.filename().string(), kind},
                                                payload::SaveTaskState{"writing", std::nullopt, std::nullopt});
    ASSERT_TRUE(accepted);
    const std::string id = save_folder_id(accepted->operation_id);

    ASSERT_TRUE(write_settled_journal(*root, id, committed ? Settled::committed : Settled::rolled_back));

    payload::Scope nobody;
    nobody.game = "pbz";
    nobody.install = "inst1";
    ASSERT_TRUE(recover_local_save_tasks(*host.service, nobody, *root));
    EXPECT_FALSE(stdfs::exists(root->journal_path));
    auto rows = host.service->store->list_rows();
    ASSERT_TRUE(rows);
    const auto row = std::find_if(rows->begin(), rows->end(),
                                  [&](const auto& r) { return r.snapshot.operation_id == accepted->operation_id; });
    ASSERT_NE(row, rows->end());
    EXPECT_EQ(row->snapshot.state.status, committed ? "succeeded" : "rolled_back");
    EXPECT_EQ(row->scope.account, 42u);
    EXPECT_EQ(read_bytes(host.player(7) / "slot.sav"), "seven");
    EXPECT_EQ(read_bytes(host.player(8) / "slot.sav"), "eight");
  }
}

TEST(LocalSaves, LeftoverPreviewFoldersAreSweptAtOpen) {
  TempDir dir;
  const stdfs::path store = dir / "local-saves" / "snapshots" / std::string(64, 'c');
  write_bytes(store / ("preview-" + std::string(32, 'd')) / "unpacked" / "x", "x");
  write_bytes(store / std::string(32, 'e') / "snapshot.json", "{}");
  sweep_preview_folders(dir.path());
  EXPECT_FALSE(stdfs::exists(store / ("preview-" + std::string(32, 'd'))));
  EXPECT_TRUE(stdfs::exists(store / std::string(32, 'e') / "snapshot.json"));
}

// A GTA6 page whose installation's saves can no longer be located (its
// configuration and slot gone) still reads the install's snapshots, with
// nothing else known of the saves.
TEST(LocalSaves, AGta6PageWithoutItsInstallationStillListsItsSnapshots) {
  Host host;
  const std::string id = save_folder_id(host.snapshot("r1"));
  // As an earlier release left the data folder: no folder names the
  // installation's stores, its rows alone do.
  stdfs::remove_all(host.local / "local-saves" / "gta6-installation-stores");
  host.service->neighbours.resolve_root = [](const payload::Scope&) -> Result<SaveRoot, TaskError> {
    return fail(TaskError::not_installed);
  };
  auto read = host.ok_call(R"({"name":"save.read","args":{"installId":"inst1"}})");
  EXPECT_EQ(read.as_object().find("presence")->as_string(), "unknown") << json_text(read);
  EXPECT_EQ(read.as_object().find("reason")->as_string(), "not_installed");
  const auto& snapshots = read.as_object().find("snapshots")->as_array();
  ASSERT_EQ(snapshots.size(), 1u) << json_text(read);
  EXPECT_EQ(snapshots[0].as_object().find("snapshotId")->as_string(), id);
  EXPECT_TRUE(read.as_object().find("automaticBackup")->is_null());
  // Other calls still answer not_installed.
  auto state = host.call(R"({"name":"save.preview","args":{"installId":"inst1","source":{"kind":"snapshot","snapshotId":")" +
                         id + R"("}}})");
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), TaskError::not_installed);
}

// A GTA6 page whose installation can no longer be located still lists a
// store every row of which the task store trimmed (it keeps the newest
// finished rows of a scope): the data folder named the store as the
// installation's when the page read the located saves. A store named for
// another installation is not listed.
TEST(LocalSaves, AGta6PageWithoutItsInstallationListsAStoreWhoseRowsWereTrimmed) {
  Host host;
  const std::string id = save_folder_id(host.snapshot("r1"));
  (void)host.ok_call(R"({"name":"save.read","args":{"installId":"inst1"}})");
  const stdfs::path named = host.local / "local-saves" / "gta6-installation-stores";
  ASSERT_TRUE(stdfs::is_regular_file(named / "inst1" / host.root.snapshots_folder.filename()))
      << "the read named the store of its installation";
  // Another installation's store is not this page's.
  const stdfs::path other_store = host.root.snapshots_folder.parent_path() / std::string(64, 'd');
  stdfs::create_directories(other_store);
  stdfs::copy(host.root.snapshots_folder / id, other_store / std::string(32, 'f'), stdfs::copy_options::recursive);
  write_bytes(named / "inst2" / other_store.filename(), "");
  // Newer runs of the installation, filed under another store, push the
  // snapshot's row out.
  payload::Scope scope;
  scope.game = "gta6";
  scope.install = "inst1";
  for (int run = 0; run < 40; ++run) {
    std::string key = std::to_string(run);
    key.insert(0, 32 - key.size(), '0');
    publish_local_save_notification(*host.service, scope,
                                    AutomaticSnapshotMade{key, std::string(64, 'b'), saves::Reason::automatic});
  }
  auto state = host.ok_call(R"({"name":"save.state","args":{"installId":"inst1"}})");
  for (const auto& task : state.as_object().find("tasks")->as_array())
    ASSERT_EQ(json_text(task).find(id), std::string::npos) << "the snapshot's row was not trimmed";

  ASSERT_TRUE(saves::read_snapshot_record(host.root.snapshots_folder / id)) << "the snapshot is kept";
  host.service->neighbours.resolve_root = [](const payload::Scope&) -> Result<SaveRoot, TaskError> {
    return fail(TaskError::not_installed);
  };
  auto read = host.ok_call(R"({"name":"save.read","args":{"installId":"inst1"}})");
  EXPECT_EQ(read.as_object().find("reason")->as_string(), "not_installed");
  const auto& snapshots = read.as_object().find("snapshots")->as_array();
  ASSERT_EQ(snapshots.size(), 1u) << json_text(read);
  EXPECT_EQ(snapshots[0].as_object().find("snapshotId")->as_string(), id);
}

// A VevidovORO player's store keeps its previews beside its snapshots too.
TEST(LocalSaves, LeftoverPreviewFoldersOfVevidovOROPlayersAreSweptAtOpen) {
  TempDir dir;
  const stdfs::path store = dir / "local-saves" / "pbz" / "snapshots" / std::string(64, 'c');
  write_bytes(store / ("preview-" + std::string(32, 'd')) / "unpacked" / "steamSave" / "x", "x");
  write_bytes(store / std::string(32, 'e') / "snapshot.json", "{}");
  sweep_preview_folders(dir.path());
  EXPECT_FALSE(stdfs::exists(store / ("preview-" + std::string(32, 'd'))));
  EXPECT_TRUE(stdfs::exists(store / std::string(32, 'e') / "snapshot.json"));
}

TEST(LocalSaves, CallsOfAnotherInstallOrPageAreRefused) {
  Host host;
  SavePageCall page{CallerView{"main", std::string(app_origin)}, 1, std::string(64, 'a'), "inst1"};
  auto other = handle_local_save_call(host.service, page, parse(R"({"name":"save.read","args":{"installId":"inst2"}})"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), TaskError::not_permitted);
  auto bad = handle_local_save_call(host.service, page, parse(R"({"name":"save.read","args":{}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), TaskError::invalid_params);
  host.permit->unmount();
  auto gone = host.call(R"({"name":"save.read","args":{"installId":"inst1"}})");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), TaskError::unavailable);
  EXPECT_EQ(json_text(local_save_error_value(TaskError::busy)), R"({"code":"busy","message":"本机存档操作未完成"})");
}

}  // namespace
}  // namespace ridod::blocks::saves_local

namespace ridod::blocks::saves_local {
namespace {

void write_marker(const std::filesystem::path& folder, const std::string& word, const std::string& id,
                  const std::string& key, std::chrono::hours age) {
  saves::PendingBackup record;
  record.key = id;
  record.store_key = key;
  auto text = saves::write_pending_backup_text(record);
  ASSERT_TRUE(text);
  const auto file = folder / (word + "-" + id + ".json");
  testing::write_bytes(file, *text);
  std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - age);
}

TEST(LocalSavesAutomaticBackup, MarkersGiveTheStatusAndASnapshotClearsThem) {
  testing::TempDir dir;
  const std::string key(64, 'f');
  const auto folder = dir / "local-saves" / "pending-backups";
  EXPECT_FALSE(compute_automatic_backup_status(dir.path(), key));
  std::filesystem::create_directories(folder);
  write_marker(folder, "unprotected-disk", "id1", key, std::chrono::hours(2));
  write_marker(folder, "unprotected-in-use", "id2", key, std::chrono::hours(1));
  write_marker(folder, "unprotected-other", "id3", std::string(64, 'e'), std::chrono::hours(0));  // another key
  write_marker(folder, "resolved", "id4", key, std::chrono::hours(0));
  EXPECT_EQ(json::to_text(write_save_retry_status(compute_automatic_backup_status(dir.path(), key))),
            R"({"reason":"file_in_use","status":"unprotected"})");
  clear_pending_backup_markers(dir.path(), key);
  EXPECT_FALSE(compute_automatic_backup_status(dir.path(), key));
  EXPECT_TRUE(std::filesystem::exists(folder / "unprotected-other-id3.json"));
  EXPECT_TRUE(std::filesystem::exists(folder / "resolved-id4.json"));
  // Frozen markers: only the exact name of the key, and not a folder.
  testing::write_bytes(folder / ("frozen-" + key + std::string(31, 'a') + "A.marker"), "");
  std::filesystem::create_directories(folder / ("frozen-" + key + std::string(32, 'b') + ".marker"));
  EXPECT_FALSE(compute_automatic_backup_status(dir.path(), key));
  testing::write_bytes(folder / ("frozen-" + key + std::string(32, 'a') + ".marker"), "");
  EXPECT_EQ(json::to_text(write_save_retry_status(compute_automatic_backup_status(dir.path(), key))),
            R"({"reason":"other","status":"unprotected"})");
  EXPECT_EQ(json::to_text(write_save_retry_status(std::nullopt)), "null");
}

TEST(LocalSavesAutomaticBackup, AManualSnapshotOfTheRootClearsItsMarkers) {
  Host host;
  const std::string key = host.root.snapshots_folder.filename().string();
  const auto folder = host.local / "local-saves" / "pending-backups";
  std::filesystem::create_directories(folder);
  write_marker(folder, "unprotected-disk", "id1", key, std::chrono::hours(0));
  testing::write_bytes(folder / ("frozen-" + key + std::string(32, 'a') + ".marker"), "");
  auto read = host.ok_call(R"({"name":"save.read","args":{"installId":"inst1"}})");
  EXPECT_EQ(json::to_text(*read.as_object().find("automaticBackup")), R"({"reason":"disk_full","status":"unprotected"})");
  host.snapshot("r1");
  read = host.ok_call(R"({"name":"save.read","args":{"installId":"inst1"}})");
  EXPECT_TRUE(read.as_object().find("automaticBackup")->is_null());
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

}  // namespace
}  // namespace ridod::blocks::saves_local

namespace ridod::blocks::saves_local {
namespace {

TEST(LocalSavesPlans, SixtyFourLivePlansAndTheirLifetime) {
  Host host;
  // Members without files: the snapshot and its previews need no tool run.
  std::filesystem::remove_all(host.runtime);
  std::filesystem::create_directories(host.saves());
  std::filesystem::create_directories(host.storage());
  auto now = std::chrono::system_clock::now();
  host.service->now = [&now] { return now; };
  const std::string id = save_folder_id(host.snapshot("r1"));
  std::string first_plan;
  for (int i = 0; i < 64; ++i) {
    auto plan = host.preview(id);
    ASSERT_EQ(plan.as_object().find("state")->as_string(), "ready") << i;
    if (i == 0) first_plan = plan.as_object().find("planId")->as_string();
  }
  EXPECT_EQ(host.preview_folders(), 64u);
  auto refused = host.call(R"({"name":"save.preview","args":{"installId":"inst1","source":{"kind":"snapshot","snapshotId":")" +
                           id + R"("}}})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TaskError::busy);
  EXPECT_EQ(host.preview_folders(), 64u);
  // 300 seconds later every plan has expired: a restore of one is
  // refused, and the next preview clears them all with their folders.
  now += std::chrono::seconds(300);
  auto expired = host.call(R"({"name":"save.restore","args":{"planId":")" + first_plan + R"(","requestId":"x"}})");
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), TaskError::unavailable);
  EXPECT_EQ(host.dialogs, 0);
  auto plan = host.preview(id);
  EXPECT_EQ(plan.as_object().find("state")->as_string(), "ready");
  EXPECT_EQ(host.preview_folders(), 1u);
  // A snapshot id no folder holds is blocked, a malformed one refused.
  auto missing = host.preview(std::string(32, '0'));
  EXPECT_EQ(json::to_text(missing),
            R"({"changes":[],"cloud":null,"expiresAt":null,"planId":null,"reason":"unavailable","state":"blocked"})");
  auto bad = host.call(R"({"name":"save.preview","args":{"installId":"inst1","source":{"kind":"snapshot","snapshotId":"X"}}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), TaskError::invalid_params);
}

TEST(LocalSavesPlans, AJournalOnDiskMakesWritesBusyAndTheReadRecoveryPending) {
  Host host;
  const std::string id = save_folder_id(host.snapshot("r1"));
  // A journal another operation left that cannot be settled here (its
  // targets are not this root's).
  testing::write_bytes(host.root.journal_path,
                       R"({"operationId":")" + std::string(32, '1') +
                           R"(","targets":["/elsewhere/saves"],"before":{},"after":{},"committed":false,"rolledBack":false})");
  auto read = host.ok_call(R"({"name":"save.read","args":{"installId":"inst1"}})");
  EXPECT_EQ(read.as_object().find("presence")->as_string(), "recovery_pending");
  auto snapshot = host.call(R"({"name":"save.snapshot","args":{"installId":"inst1","requestId":"r2"}})");
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error(), TaskError::busy);
  auto preview = host.call(R"({"name":"save.preview","args":{"installId":"inst1","source":{"kind":"snapshot","snapshotId":")" +
                           id + R"("}}})");
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error(), TaskError::busy);
}

}  // namespace
}  // namespace ridod::blocks::saves_local

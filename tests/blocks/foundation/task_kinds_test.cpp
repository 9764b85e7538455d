// What each kind adds: finished statuses, restart rules, its own operations
// and record forms.
#include <gtest/gtest.h>

#include "blocks/foundation/task_support.hpp"
#include "core/fs/quarantine.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks {
namespace {

using payload::DownloadStatus;
using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;
using test::artifact;
using test::Page;
namespace stdfs = std::filesystem;

// Checks what the task kinds add to the store operations they have in common, by two routes. Some
// tests write a journal by hand into a temporary folder, open the store on it and look at the
// rows, files and text that result, which shows what a restart does. Others go through
// start_or_join and then accept, in one case followed by update_row, each step using the result of
// the one before. The table of finished statuses in the first test underlies the rest: in these
// journals unfinished rows carry a restart_revision and finished ones do not.
struct TerminalCase {
  std::string status;
  std::vector<TaskKind> finished_for;
};

// Each of the eight statuses is tried against all seven kinds, 56 checks in all, so a status that
// wrongly ends a kind is caught as well as one that wrongly does not. "Failed" with a capital ends
// no kind, which pins the match as case-sensitive.
TEST(TaskKinds, FinishedStatusesByKind) {
  const std::vector<TaskKind> all = {TaskKind::download,      TaskKind::managed,    TaskKind::save,
                                     TaskKind::cloud_save,    TaskKind::configuration, TaskKind::log_export,
                                     TaskKind::cache_cleanup};
  const std::vector<TerminalCase> cases = {
      {"failed", all},
      {"cancelled", all},
      {"ready", {TaskKind::download}},
      {"succeeded", {TaskKind::managed, TaskKind::save, TaskKind::cloud_save, TaskKind::configuration,
                     TaskKind::log_export, TaskKind::cache_cleanup}},
      {"partial", {TaskKind::managed, TaskKind::configuration, TaskKind::log_export, TaskKind::cache_cleanup}},
      {"rolled_back", {TaskKind::save}},
      {"Failed", {}},
      {"writing", {}},
  };
  for (const auto& c : cases) {
    for (const auto kind : all) {
      // For example, "partial" with TaskKind::save expects false, because save is not in that
      // status's list, while "partial" with TaskKind::managed expects true.
      const bool expected = std::find(c.finished_for.begin(), c.finished_for.end(), kind) != c.finished_for.end();
      EXPECT_EQ(task_status_text_is_terminal(kind, c.status), expected) << c.status << " " << static_cast<int>(kind);
    }
  }
  // A status that is a number instead of text must read as unfinished, not as an error.
  auto no_status = json::from_text<json::Value>(R"({"status":1})");
  ASSERT_TRUE(no_status);
  EXPECT_FALSE(task_value_is_terminal(TaskKind::save, *no_status));
}

// The lock table is shared between the test and the settings it hands out, so a lock taken by the
// test is seen by the opened host. The folder names built here and in settings() must agree, and
// folder() fixes the version at 1.0.
struct IncomingFiles {
  TempDir dir;
  std::shared_ptr<async::NamedLockTable> locks = std::make_shared<async::NamedLockTable>();
  DownloadHostSettings settings() {
    DownloadHostSettings s;
    s.locks = locks;
    const auto root = dir / "artifacts";
    // The root is captured by value because the callback outlives this call. Plan a1 with version
    // 1.0 gives the name "a1-1.0" and the path artifacts/incoming/a1-1.0/artifact; the same name
    // serves as the lock name.
    s.resolve_incoming = [root](const ArtifactKey& plan) -> Result<IncomingArtifact, TaskError> {
      const std::string folder = plan.artifact_id + "-" + plan.version;
      return IncomingArtifact{folder, root / "incoming" / folder / "artifact"};
    };
    return s;
  }
  stdfs::path folder(std::string id = "a1") const { return dir / "artifacts" / "incoming" / (id + "-1.0"); }
  // Both files are the resolved artifact path with a suffix added, so they stand for a transfer
  // that stopped halfway.
  void seed(std::string id = "a1") const {
    write_bytes(folder(id) / "artifact.part", "partial");
    write_bytes(folder(id) / "artifact.part.json", "{}");
  }
};

// Builds one journal row as text. The extra argument is raw JSON for the error field, and an empty
// one becomes null. Rows that are ready, failed or cancelled get no restart_revision; the others
// get 267, well above their revision of 10.
std::string download_row(std::string key, std::string op, std::string status, std::string extra = "",
                         std::string artifact_id = "a1") {
  return R"({"key":{"scope":{"account":7,"game":"gta6","install":"i1"},"request_id":")" + key +
         R"("},"fingerprint":{"artifactId":")" + artifact_id + R"("},"plan":{"game_key":"gta6","artifact_id":")" +
         artifact_id + R"(","version":"1.0","sha256":"abc"},"snapshot":{"operationId":")" + op +
         R"(","revision":10,"artifactId":")" + artifact_id + R"(","version":"1.0","status":")" + status +
         R"(","doneBytes":5,"totalBytes":null,"error":)" + (extra.empty() ? "null" : extra) + "}" +
         (status == "ready" || status == "failed" || status == "cancelled" ? "" : R"(,"restart_revision":267)") + "}";
}

TEST(DownloadKind, RestartPausesRunningRowsAndCleansCancelledOnes) {
  IncomingFiles files;
  files.seed("a1");
  files.seed("a2");
  files.seed("a3");
  // Who shares which plan decides the outcome: a1 belongs to o1 and o5, a2 to o2 alone, and a3 to
  // the cancelled o3 and the paused o4.
  write_bytes(files.dir / "download-tasks.json",
              "[" + download_row("k1", "o1", "downloading") + "," + download_row("k2", "o2", "cancelled", "", "a2") + "," +
                  download_row("k3", "o3", "cancelled", "", "a3") + "," + download_row("k4", "o4", "paused", "", "a3") + "," +
                  download_row("k5", "o5", "cancelled", R"({"code":"failed","reason":"network"})") + "]");
  auto host = open_download_store(files.dir.path(), files.settings(), true);
  ASSERT_TRUE(host);
  auto rows = (*host)->store->list_rows();
  ASSERT_TRUE(rows);
  const auto& moved = rows->back();  // a forced update moves nothing unless finished
  (void)moved;
  // The search result is dereferenced without a check, so the id asked for must be among the rows.
  // The row is returned as a copy.
  auto find = [&](std::string_view op) {
    return *std::find_if(rows->begin(), rows->end(), [&](const auto& r) { return r.snapshot.operation_id == op; });
  };
  EXPECT_EQ(find("o1").snapshot.state.status, DownloadStatus::paused);
  // The row resumes at its restart_revision of 267, and the change from downloading to paused adds
  // one, giving 268.
  EXPECT_EQ(find("o1").snapshot.revision, 268u);
  // The cancelled row alone with its plan: its partial files are gone.
  EXPECT_FALSE(stdfs::exists(files.folder("a2") / "artifact.part"));
  // Shared with a paused row: kept.
  EXPECT_TRUE(stdfs::exists(files.folder("a3") / "artifact.part"));
  // A cancelled row with an error is left alone, and so are a1's files of the paused row.
  EXPECT_TRUE(stdfs::exists(files.folder("a1") / "artifact.part"));
  // The pause has to reach the disk and not just memory, and the 5 bytes already counted must
  // survive it.
  const auto text = read_bytes(files.dir / "download-tasks.json");
  EXPECT_NE(text.find(R"("status":"paused","doneBytes":5)"), std::string::npos);
}

TEST(DownloadKind, RemovalUnderAHeldLockIsReportedAsNotDone) {
  IncomingFiles files;
  files.seed("a2");
  auto host = open_download_store(files.dir.path(), files.settings(), true);
  ASSERT_TRUE(host);
  // The name has to equal the one resolve_incoming returns for a2, or the two sides would lock
  // different things and the removal would go ahead.
  auto held = async::try_lock_named_exclusive(*files.locks, "gta6", "a2-1.0");
  ASSERT_TRUE(held);
  auto removed = discard_incoming_unless_shared(**host, artifact("a2"), "o9");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), TaskError::busy);
  EXPECT_TRUE(stdfs::exists(files.folder("a2") / "artifact.part"));
  // Assigning an error destroys the guard held inside, which lets the lock go; the same call can
  // then succeed and remove both files.
  held = fail(async::LockError::busy);
  ASSERT_TRUE(discard_incoming_unless_shared(**host, artifact("a2"), "o9"));
  EXPECT_FALSE(stdfs::exists(files.folder("a2") / "artifact.part"));
  EXPECT_FALSE(stdfs::exists(files.folder("a2") / "artifact.part.json"));
}

// The whole text is compared, so field order and the explicit nulls for totalBytes and error are
// part of the form.
TEST(DownloadKind, RowTextOfANewRow) {
  payload::DownloadTaskSnapshot view{"mods-1-2-3", 0, first_download_state(artifact())};
  auto text = write_download_row_text(view);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"operationId":"mods-1-2-3","revision":0,"artifactId":"a1","version":"1.0","status":"queued","doneBytes":0,"totalBytes":null,"error":null})");
}

// A cleanup cannot go on after a restart, so the row is ended as partial with the counts it had
// reached. Its revision goes to the stored 257 and then to 258 for that change. Partial is a
// finished status for this kind, so restart_revision disappears from the file.
TEST(CacheCleanupKind, ClearingRowsEndInterruptedAtOpening) {
  TempDir dir;
  write_bytes(dir / "cache-cleanups.json",
              R"([{"key":{"scope":{"account":7,"game":"gta6","install":"i1"},"request_id":"r1"},"fingerprint":"shaders","plan":"shaders",)"
              R"("snapshot":{"operationId":"o1","revision":0,"status":"clearing","removed":{"files":2,"bytes":10,"skipped":0,"limited":false},"reason":null},"restart_revision":257}])");
  auto store = open_cache_cleanup_store(dir.path());
  ASSERT_TRUE(store);
  auto rows = (*store)->list_rows();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = rows->front();
  EXPECT_EQ(row.snapshot.state.status, payload::CacheClearStatus::partial);
  EXPECT_EQ(row.snapshot.state.reason, std::optional<std::string>("interrupted"));
  EXPECT_EQ(row.snapshot.state.removed.files, 2u);
  EXPECT_EQ(row.snapshot.revision, 258u);
  EXPECT_EQ(read_bytes(dir / "cache-cleanups.json").find("restart_revision"), std::string::npos);
}

TEST(SaveKind, FinishedAutomaticSavesAreFiledOnce) {
  TempDir dir;
  auto store = open_save_store(dir.path());
  ASSERT_TRUE(store);
  Page page;
  // The receiver has to exist before the first filing, or the single message expected further down
  // could be missed.
  auto receiver = (*store)->subscribe(page.caller(PermissionGroup::save_read));
  ASSERT_TRUE(receiver);
  Work plan{"s1", {}};
  plan.kind.tag = SaveWorkKind::Tag::auto_save;
  payload::SaveTaskState writing{"writing", std::nullopt, std::nullopt};
  // An unfinished state is refused before anything is written, which is why the journal file must
  // not exist yet.
  auto refused = record_finished_save_task(**store, test::scope_of("gta6"), "s1", plan, writing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TaskError::invalid_params);
  EXPECT_FALSE(stdfs::exists(dir / "local-saves/save-tasks.json"));

  payload::SaveTaskState done{"succeeded", std::nullopt, std::nullopt};
  ASSERT_TRUE(record_finished_save_task(**store, test::scope_of("gta6"), "s1", plan, done));
  // Filing the same save again succeeds but changes nothing: there is still one row, and the
  // receiver gets one message, not two.
  ASSERT_TRUE(record_finished_save_task(**store, test::scope_of("gta6"), "s1", plan, done));
  EXPECT_EQ((*store)->list_rows()->size(), 1u);
  EXPECT_TRUE(receiver->try_recv());
  EXPECT_FALSE(receiver->try_recv());
  const auto text = read_bytes(dir / "local-saves/save-tasks.json");
  // The request id is made from the save's key, "auto:" followed by "s1", so a repeated filing
  // meets the row already there.
  EXPECT_NE(text.find(R"("request_id":"auto:s1")"), std::string::npos);
  EXPECT_NE(text.find(R"("plan":{"key":"s1","kind":"auto"})"), std::string::npos);
  EXPECT_NE(text.find(R"("status":"succeeded","result":null,"error":null)"), std::string::npos);
}

// A kind without data is written as a bare string, while delete carries a snapshot and becomes an
// object. A Work left at its defaults is manual, and an unknown kind fails to parse instead of
// falling back to that default.
TEST(SaveKind, WorkForms) {
  Work del{"k1", {}};
  del.kind.tag = SaveWorkKind::Tag::delete_snapshot;
  del.kind.snapshot = "s1";
  EXPECT_EQ(*json::to_json_text(del), R"({"key":"k1","kind":{"delete":{"snapshot":"s1"}}})");
  Work manual{"k1", {}};
  EXPECT_EQ(*json::to_json_text(manual), R"({"key":"k1","kind":"manual"})");
  auto read = json::from_text<Work>(R"({"key":"k1","kind":{"delete":{"snapshot":"s1"}}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, del);
  EXPECT_FALSE(json::from_text<Work>(R"({"key":"k1","kind":"sideways"})"));
}

// Partial does not end a save, unlike a cache cleanup, so the first row moves from revision 3 to
// its restart_revision of 260. The rolled_back row is finished and stays at 3.
TEST(SaveKind, PartialIsUnfinishedAndRolledBackFinishedAfterRestart) {
  TempDir dir;
  write_bytes(dir / "local-saves/save-tasks.json",
              R"([{"key":{"scope":{"account":7,"game":"gta6","install":"i1"},"request_id":"a"},"fingerprint":null,"plan":{"key":"x","kind":"restore"},"snapshot":{"operationId":"o1","revision":3,"status":"partial","result":null,"error":null},"restart_revision":260},)"
              R"({"key":{"scope":{"account":7,"game":"gta6","install":"i1"},"request_id":"b"},"fingerprint":null,"plan":{"key":"x","kind":"restore"},"snapshot":{"operationId":"o2","revision":3,"status":"rolled_back","result":null,"error":null}}])");
  auto store = open_save_store(dir.path());
  ASSERT_TRUE(store);
  auto rows = (*store)->list_rows();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].snapshot.revision, 260u);
  EXPECT_EQ((*rows)[1].snapshot.revision, 3u);
}

TEST(CloudSaveKind, RowsOfAnotherProfileFailAsInterrupted) {
  TempDir dir;
  auto store = open_cloud_save_store(dir.path());
  ASSERT_TRUE(store);
  Page page;
  const auto caller = page.caller(PermissionGroup::save_cloud);
  // The two tokens differ just in the middle field, which is enough to make them different
  // profiles.
  const ProfileToken old_profile{"s", "1", "k"};
  const ProfileToken current{"s", "2", "k"};
  std::vector<std::string> ids;
  for (const auto& [key, profile] : std::vector<std::pair<std::string, std::optional<ProfileToken>>>{
           {"u1", old_profile}, {"u2", current}, {"u3", std::nullopt}}) {
    // Each key is new to the store, so the result holds its first alternative, the one accept
    // takes over by move. std::get would throw if it held another.
    auto started = (*store)->start_or_join(caller, key, "", json::Value(key));
    ASSERT_TRUE(started);
    TransferPlan plan{profile, std::nullopt, "snap", "ver", "sha"};
    payload::CloudSaveTaskState queued{"queued", 0, std::nullopt, std::nullopt, std::nullopt};
    auto accepted = (*store)->accept(std::move(std::get<0>(*started)), caller, plan, queued);
    ASSERT_TRUE(accepted);
    ids.push_back(accepted->operation_id);
  }
  auto ended = fail_rows_of_other_profiles(**store, caller.binding.scope, current);
  ASSERT_TRUE(ended);
  // The rows of u1, with the old profile, and u3, with no profile at all, are ended; a missing
  // profile does not count as the current one.
  EXPECT_EQ(*ended, 2u);
  auto rows = (*store)->list_rows();
  ASSERT_TRUE(rows);
  for (const auto& row : *rows) {
    // Ids were collected in the order of the keys, so ids[1] is u2, the row with the current
    // profile. Comparing ids avoids relying on the order of list_rows.
    const bool kept = row.snapshot.operation_id == ids[1];
    EXPECT_EQ(row.snapshot.state.status, kept ? "queued" : "failed");
    if (!kept) {
      EXPECT_EQ(*json::to_json_text(*row.snapshot.state.error), R"({"code":"unavailable","reason":"interrupted"})");
    }
  }
  // A missing profile or cloud id is written as null, not left out.
  auto plan_text = json::to_json_text(TransferPlan{std::nullopt, std::nullopt, "s", "v", "d"});
  EXPECT_EQ(*plan_text, R"({"profile":null,"cloudId":null,"snapshotId":"s","versionId":"v","declarationSha256":"d"})");
}

// The manual clock is never moved in this test, so the extra journal write cannot be put down to
// time passing.
TEST(ManagedKind, EveryUpdateIsWrittenAndFinishedRowsAreNotRenewed) {
  platform::ManualClock clock;
  platform::ScopedClock use(clock);
  TempDir dir;
  auto store = open_managed_store(dir.path());
  ASSERT_TRUE(store);
  Page page;
  const auto caller = page.caller(PermissionGroup::managed);
  auto started = (*store)->start_or_join(caller, "req1", "", json::Value(std::string("plan1")));
  ASSERT_TRUE(started);
  transfer::Accepted plan;
  plan.request.install_id = "inst";
  plan.approval.plan_id = "plan1";
  ManagedState state;
  state.install_id = "inst";
  state.status = payload::ManagedTaskStatus::writing;
  auto accepted = (*store)->accept(std::move(std::get<0>(*started)), caller, plan, state);
  ASSERT_TRUE(accepted);
  // Counted after accept, so that the difference checked below comes from update_row alone.
  const auto writes = (*store)->journal_writes();
  state.status = payload::ManagedTaskStatus::succeeded;
  auto updated = (*store)->update_row(expected_of(*accepted), state);
  ASSERT_TRUE(updated);
  // The first alternative must be confirmed here, because std::get<0> is used on this result
  // further down.
  ASSERT_EQ(updated->index(), 0u);
  EXPECT_EQ((*store)->journal_writes(), writes + 1);
  auto renewal = (*store)->start_or_join(caller, "req2", "", json::Value(std::string("plan1")));
  ASSERT_TRUE(renewal);
  // The expected row is taken from the update and not from the first accept, so the refusal is due
  // to the row being finished and not to an outdated expectation.
  auto refused = (*store)->accept(std::move(std::get<0>(*renewal)), caller, plan, state,
                                  expected_of(std::get<0>(*updated)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TaskError::busy);
  // Restart: the finished row keeps its revision.
  auto reloaded = open_managed_store(dir.path());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->list_rows()->front().snapshot.revision, 1u);
}

// Opening puts the row at exactly 257, with no further step added, whereas a cleanup row is also
// ended on opening and lands on 258.
TEST(ConfigurationKind, UnfinishedRowsResumeAtTheirRestartRevision) {
  TempDir dir;
  write_bytes(dir / "config-tasks.json",
              R"([{"key":{"scope":{"account":7,"game":"gta6","install":"i1"},"request_id":"r"},"fingerprint":"p","plan":{"report":{"changes":[],"kept":[],"undoable":false},"slot_id":"s","target_stamp":"t"},"snapshot":{"operationId":"o","revision":0,"status":"writing","error":null,"result":null},"restart_revision":257}])");
  auto store = open_config_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->list_rows()->front().snapshot.revision, 257u);
  // One row that cannot be read makes the whole opening fail; the store does not skip it or start
  // empty.
  write_bytes(dir / "config-tasks.json", R"([{"bad":1}])");
  auto damaged = open_config_store(dir.path());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), TaskError::unavailable);
}

// An export is accepted already succeeded, with no later update, so its row never needs a
// restart_revision. The plan field is still written, as null.
TEST(LogExportKind, RowsAreAcceptedFinishedWithANullPlan) {
  TempDir dir;
  auto store = open_log_export_store(dir.path());
  ASSERT_TRUE(store);
  Page page;
  const auto caller = page.caller(PermissionGroup::logs);
  auto started = (*store)->start_or_join(caller, "e1", "", json::Value());
  ASSERT_TRUE(started);
  auto accepted = (*store)->accept(std::move(std::get<0>(*started)), caller, json::Value(),
                                   payload::TaskFileSummary{"succeeded", 2, 100});
  ASSERT_TRUE(accepted);
  const auto text = read_bytes(dir / "log-exports.json");
  EXPECT_NE(text.find(R"("plan":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("status":"succeeded","fileCount":2,"size":100})"), std::string::npos);
  EXPECT_EQ(text.find("restart_revision"), std::string::npos);
}

}  // namespace
}  // namespace ridod::blocks

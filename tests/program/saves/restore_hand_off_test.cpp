// A restore over saves whose run still waits for its cloud hand-off, on
// the commands' fixture with the program's automatic backups serving the
// saves page: the run's automatic snapshot is made of the saves before
// they are replaced and reaches the cloud hand-off, whether the run ended
// signed out (its snapshot taken, the record waiting for the sign-in) or
// its backup waits for its retry; the page's restore and the cloud
// checkpoint's restore (which holds the installation's locks itself) take
// the same road.
#include "local_save_commands_fixture.hpp"

#include "saves/store/save_tree.hpp"

namespace ridod::program {
namespace {

// The run's state when the player restores an older snapshot.
enum class RunWaits : std::uint8_t { for_sign_in, for_retry };
// The road the restore takes.
enum class RestoreRoad : std::uint8_t { page, cloud_checkpoint };

// The installation the page and the run's record name.
const std::string install = "0a1b2c3d4e5f";

class RestoreHandOffTest : public LocalSaveCommandsTest {
protected:
  Answer request(const std::string& name, const std::string& args) {
    return call("block_preview_save",
                "{" + page_args_of(install, 8) + R"(,"request":{"name":")" + name + R"(","args":{)" + args + "}}}");
  }
  // The task's row once it has ended: its status and result. A restore
  // first settles the run's pending backup, which may fetch the save tool
  // through its download's retries (seconds each), so the bound is wide.
  std::pair<std::string, json::Value> wait_task(const std::string& operation) {
    for (int i = 0; i < 2400; ++i) {
      const auto state =
          request("save.state", R"("installId":")" + install + R"(","operationId":")" + operation + "\"");
      if (!state.ok) return {json::to_text(state.value), json::Value()};
      const auto& tasks = state.value.as_object().find("tasks")->as_array();
      if (!tasks.empty()) {
        const auto& row = tasks.front().as_object();
        const std::string status = row.find("status")->as_string();
        if (status == "succeeded" || status == "failed") {
          last_error_ = row.find("error") ? *row.find("error") : json::Value();
          const auto* result = row.find("result");
          return {status, result ? *result : json::Value()};
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return {"no end", json::Value()};
  }
  // A manual snapshot through the page; answers its id.
  std::string snapshot(const std::string& request_id) {
    const auto started =
        request("save.snapshot", R"("installId":")" + install + R"(","requestId":")" + request_id + "\"");
    EXPECT_TRUE(started.ok) << json::to_text(started.value);
    if (!started.ok) return {};
    const auto [status, result] = wait_task(started.value.as_object().find("operationId")->as_string());
    EXPECT_EQ(status, "succeeded");
    const auto* id = result.is_object() ? result.as_object().find("snapshotId") : nullptr;
    return id && id->is_string() ? id->as_string() : std::string();
  }
  // The page's preview and confirmed restore of `snapshot_id`.
  std::string restore_through_page(const std::string& snapshot_id, const std::string& request_id) {
    const auto plan = request("save.preview", R"("installId":")" + install +
                                                  R"(","source":{"kind":"snapshot","snapshotId":")" + snapshot_id + "\"}");
    if (!plan.ok || plan.value.as_object().find("state")->as_string() != "ready") return json::to_text(plan.value);
    const auto started = request("save.restore", R"("planId":")" + plan.value.as_object().find("planId")->as_string() +
                                                     R"(","requestId":")" + request_id + "\"");
    if (!started.ok) return json::to_text(started.value);
    return wait_task(started.value.as_object().find("operationId")->as_string()).first;
  }
  // The cloud checkpoint's restore of a snapshot of the root, holding the
  // installation's locks as its road does.
  std::string restore_as_cloud_checkpoint(const local::SaveRoot& root, const std::string& snapshot_id) {
    auto service = states_->service();
    auto scope = async::try_lock_named_exclusive(*service->named_locks, saves::gta6_scope_lock, root.install_id);
    auto files = saves::try_lock_gta6_save_files(service->named_locks.get(), root.data_folder);
    if (!scope || !files) return "the installation's locks are held elsewhere";
    const saves::CurrencyCheck check = []() -> saves::SaveResult<void> { return {}; };
    auto restored = local::restore_snapshot_into_save_root(*service, root, snapshot_id, std::string(32, 'c'), check,
                                                           std::nullopt);
    if (!restored) return "failed: " + restored.error().detail;
    return *restored == saves::SaveOutcome::committed ? "succeeded" : "not committed";
  }
  // A GTA6 run launched signed in as account 7 with the cloud declared, so
  // that its record carries its account for the hand-off, recorded through
  // the backups' own launch steps. Nothing, with the failure added to the
  // test, when the record could not be made.
  std::optional<saves::PendingBackup> record_signed_in_run(ProgramAutoBackups& backups) {
    auto pending =
        blocks::auto_backup::build_gta6_pending_backup(install, dir_ / "runtime", std::chrono::system_clock::now());
    if (!pending) {
      ADD_FAILURE() << pending.error();
      return std::nullopt;
    }
    pending->scope.account = 7;
    pending->declaration.cloud = true;
    pending->declaration.members.resize(1);
    pending->declaration.members[0].member_id = "saves";
    pending->declaration.members[0].relative_path = "data/7952987A/saves";
    auto steps = backups.launch_record_steps(*pending, std::nullopt);
    if (const auto recorded = steps.record(); !recorded) {
      ADD_FAILURE() << recorded.error().text;
      return std::nullopt;
    }
    return *std::move(pending);
  }
  // The error of the last row `wait_task` saw end.
  json::Value last_error_;
};

TEST_F(RestoreHandOffTest, ARunsPendingCloudHandOffOutlivesARestoreOfAnOlderSnapshot) {
  struct Row {
    const char* name;
    RunWaits waits;
    RestoreRoad road;
  };
  const Row rows[] = {
      {"the run ended signed out, restored from the page", RunWaits::for_sign_in, RestoreRoad::page},
      {"the run's backup waits for its retry, restored from the page", RunWaits::for_retry, RestoreRoad::page},
      {"the run's backup waits for its retry, restored from a cloud checkpoint", RunWaits::for_retry,
       RestoreRoad::cloud_checkpoint},
  };
  start_service();
  auto service = states_->service();
  service->neighbours.confirm = [](const local::ConfirmRequest&) { return true; };
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  backups->set_timing(50ms, 300ms);
  backups->set_sign_in_step(100ms);
  backups->set_game_check([](const saves::PendingBackup&) { return false; });
  auto account = std::make_shared<std::atomic<std::uint64_t>>(7);
  backups->set_signed_in_account([account] { return account->load(); });
  auto handed_mutex = std::make_shared<std::mutex>();
  auto handed = std::make_shared<std::vector<blocks::auto_backup::SettledSnapshot>>();
  backups->set_cloud_hand_off([handed_mutex, handed](const blocks::auto_backup::SettledSnapshot& settled) {
    std::lock_guard lock(*handed_mutex);
    handed->push_back(settled);
  });
  ProgramAutoBackups::serve_saves_page(backups, *service);
  const auto root = local::gta6_save_root(dir_ / "local", install, dir_ / "runtime");
  const auto slot = dir_ / "runtime" / "data" / "7952987A" / "saves" / "slot.sav";
  const auto handed_keys = [&] {
    std::lock_guard lock(*handed_mutex);
    std::vector<std::string> keys;
    for (const auto& settled : *handed) keys.push_back(settled.pending.key);
    return keys;
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    account->store(7);
    {
      std::lock_guard lock(*handed_mutex);
      handed->clear();
    }
    testing::write_bytes(slot, std::string("older, ") + row.name);
    const std::string older = snapshot(std::string("older-") + std::to_string(&row - rows));
    ASSERT_FALSE(older.empty());

    // The run: launched signed in, with the cloud declared, so its record
    // carries its account for the hand-off.
    const auto pending = record_signed_in_run(*backups);
    ASSERT_TRUE(pending);
    const auto live = blocks::auto_backup::live_pending_backup_path(dir_ / "local", *pending);
    const auto record = [&] { return saves::load_pending_backup(live.parent_path(), live); };
    ASSERT_TRUE(record());
    ASSERT_EQ(record()->cloud_account, std::optional<std::uint64_t>(7));
    testing::write_bytes(slot, std::string("the run's, ") + row.name);
    const auto run_saves = saves::measure_save_set_trees(root.set);
    ASSERT_TRUE(run_saves);
    const auto run_snapshot = root.snapshots_folder / pending->key;

    if (row.waits == RunWaits::for_sign_in) {
      // Signed out when the run ended: its snapshot is taken and the
      // record waits for the account.
      account->store(0);
      ASSERT_TRUE(backups->start_worker(*record(), platform::ProcessHandle{}, ProgramAutoBackups::WakeExisting::no));
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (!saves::read_snapshot_record(run_snapshot) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(saves::read_snapshot_record(run_snapshot)) << "no snapshot of the run within 60 s";
      // Whether the worker has reached its wait for the sign-in or not,
      // the record stays: its snapshot is taken and nobody is signed in.
      ASSERT_TRUE(record()) << "the record waits for its account";
    } else {
      // Its first attempt failed: the record waits for its retry in an
      // hour, and its worker with it.
      saves::BackupRetry retry;
      retry.reason = saves::BackupRetryReason::disk_full;
      retry.attempts = 1;
      retry.next_at = utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now() + std::chrono::hours(1)));
      ASSERT_TRUE(blocks::auto_backup::set_pending_backup_retry(dir_ / "local", *pending, retry));
      ASSERT_TRUE(backups->start_worker(*record(), platform::ProcessHandle{}, ProgramAutoBackups::WakeExisting::no));
      ASSERT_FALSE(saves::read_snapshot_record(run_snapshot));
    }

    // The run's worker may still hold the saves for the last steps of its
    // snapshot once its receipt is written (on a loaded machine for a
    // while): a restore asked meanwhile is refused as busy, as a player's
    // would be, and asked again.
    int attempt = 0;
    const auto restore = [&] {
      ++attempt;
      return row.road == RestoreRoad::page
                 ? restore_through_page(older, "restore-" + older + "-" + std::to_string(attempt))
                 : restore_as_cloud_checkpoint(root, older);
    };
    const auto busy = [](const std::string& answer) {
      return answer.find(R"("code":"busy")") != std::string::npos ||
             answer == "the installation's locks are held elsewhere";
    };
    std::string restored = restore();
    for (const auto ask_until = std::chrono::steady_clock::now() + 60s;
         busy(restored) && std::chrono::steady_clock::now() < ask_until; restored = restore()) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(restored, "succeeded");
    EXPECT_EQ(testing::read_bytes(slot), std::string("older, ") + row.name) << "the older saves are back";
    // The run's own snapshot holds the run's saves, not the restored ones.
    const auto receipt = saves::read_snapshot_record(run_snapshot);
    ASSERT_TRUE(receipt) << "the run's saves were never snapshotted";
    EXPECT_EQ(receipt->tree, *run_saves);
    EXPECT_TRUE(saves::is_automatic_reason(receipt->reason));

    if (row.waits == RunWaits::for_sign_in) {
      EXPECT_TRUE(record()) << "the record still waits for its account after the restore";
      EXPECT_TRUE(handed_keys().empty()) << "handed on while nobody is signed in";
      account->store(7);
    }
    const auto until = std::chrono::steady_clock::now() + 60s;
    while ((handed_keys().empty() || record() || backups->waiting_workers() > 0) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(handed_keys(), std::vector<std::string>{pending->key}) << "the run never reached the cloud hand-off";
    EXPECT_FALSE(record()) << "the record is settled";
    EXPECT_EQ(backups->waiting_workers(), 0u);
    {
      std::lock_guard lock(*handed_mutex);
      ASSERT_EQ(handed->size(), 1u);
      EXPECT_EQ(handed->front().snapshot_folder, run_snapshot);
      EXPECT_EQ(handed->front().content_sha256, receipt->content_sha256);
    }
  }
}

// A restore over saves whose run's backup waits for its retry, while the
// disk is too full for that run's snapshot: the restore is refused with
// the full disk, the run's saves stay in place, and the record keeps its
// retry and its cloud hand-off, which go on once there is room again.
TEST_F(RestoreHandOffTest, ARestoreWhoseRunCannotBeSnapshottedIsRefusedAndTheRunKeepsItsBackup) {
  const RestoreRoad roads[] = {RestoreRoad::page, RestoreRoad::cloud_checkpoint};
  start_service();
  auto service = states_->service();
  service->neighbours.confirm = [](const local::ConfirmRequest&) { return true; };
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  backups->set_timing(50ms, 300ms);
  backups->set_game_check([](const saves::PendingBackup&) { return false; });
  backups->set_signed_in_account([] { return std::uint64_t{7}; });
  auto handed_mutex = std::make_shared<std::mutex>();
  auto handed = std::make_shared<std::vector<std::string>>();
  backups->set_cloud_hand_off([handed_mutex, handed](const blocks::auto_backup::SettledSnapshot& settled) {
    std::lock_guard lock(*handed_mutex);
    handed->push_back(settled.pending.key);
  });
  ProgramAutoBackups::serve_saves_page(backups, *service);
  const auto root = local::gta6_save_root(dir_ / "local", install, dir_ / "runtime");
  const auto slot = dir_ / "runtime" / "data" / "7952987A" / "saves" / "slot.sav";
  const auto handed_keys = [&] {
    std::lock_guard lock(*handed_mutex);
    return *handed;
  };

  for (const auto road : roads) {
    SCOPED_TRACE(road == RestoreRoad::page ? "from the page" : "from a cloud checkpoint");
    {
      std::lock_guard lock(*handed_mutex);
      handed->clear();
    }
    testing::write_bytes(slot, "older");
    const std::string older = snapshot(road == RestoreRoad::page ? "older-page" : "older-cloud");
    ASSERT_FALSE(older.empty());

    const auto pending = record_signed_in_run(*backups);
    ASSERT_TRUE(pending);
    const auto live = blocks::auto_backup::live_pending_backup_path(dir_ / "local", *pending);
    const auto record = [&] { return saves::load_pending_backup(live.parent_path(), live); };
    const std::string run_saves = road == RestoreRoad::page ? "the run's, page" : "the run's, cloud checkpoint";
    testing::write_bytes(slot, run_saves);
    saves::BackupRetry retry;
    retry.reason = saves::BackupRetryReason::disk_full;
    retry.attempts = 1;
    retry.next_at = utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now() + std::chrono::hours(1)));
    ASSERT_TRUE(blocks::auto_backup::set_pending_backup_retry(dir_ / "local", *pending, retry));
    ASSERT_TRUE(backups->start_worker(*record(), platform::ProcessHandle{}, ProgramAutoBackups::WakeExisting::no));
    const auto run_snapshot = root.snapshots_folder / pending->key;

    {
      // No room for the run's snapshot folder.
      platform::ScopedFaults faults;
      platform::arm_fault(platform::FsOp::create_dir, run_snapshot, win_error::disk_full, 64);
      if (road == RestoreRoad::page) {
        EXPECT_EQ(restore_through_page(older, "restore-" + older), "failed");
        EXPECT_EQ(json::to_text(last_error_), R"({"code":"disk_full"})");
      } else {
        EXPECT_TRUE(restore_as_cloud_checkpoint(root, older).starts_with("failed")) << "the restore is refused";
      }
    }
    EXPECT_EQ(testing::read_bytes(slot), run_saves) << "the run's saves stay in place";
    EXPECT_FALSE(saves::read_snapshot_record(run_snapshot));
    const auto kept = record();
    ASSERT_TRUE(kept) << "the run's record is kept";
    ASSERT_TRUE(kept->retry);
    EXPECT_EQ(kept->retry->attempts, 1u);
    EXPECT_EQ(kept->cloud_account, std::optional<std::uint64_t>(7));
    EXPECT_TRUE(handed_keys().empty());

    // With room again the retry takes the run's saves and hands them on.
    ASSERT_TRUE(backups->retry_pending_backups(root.snapshots_folder.filename().string()));
    const auto until = std::chrono::steady_clock::now() + 60s;
    while ((handed_keys().empty() || record()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(handed_keys(), std::vector<std::string>{pending->key}) << "the run never reached the cloud hand-off";
    const auto receipt = saves::read_snapshot_record(run_snapshot);
    ASSERT_TRUE(receipt);
    EXPECT_TRUE(receipt->tree.at("saves")->files.contains("slot.sav"));
    EXPECT_FALSE(record());
  }
}

}  // namespace
}  // namespace ridod::program

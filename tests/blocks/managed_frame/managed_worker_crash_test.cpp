// The whole road of a confirmed change, cut at every step: a child process
// confirms an update and runs the worker pass (task journal rewrites, the
// archive kept aside, the transaction, the final row), and is ended at each
// time it passes each crash point, as a power cut would. The parent then
// starts the service as the program does (recovery of what the crash left)
// and runs one pass, and checks what a user relies on: every game file holds
// wholly its prior or wholly its next content and the ledger says which,
// every original blob verifies, no journal or ".ridod-" temporary file is
// left, a kept archive record always has its archive and proof, and the
// task row follows the recovery table (succeeded when the ledger holds the
// change, failed when it was rolled back, back to confirmation when the
// change never started writing).
//
// A second table does the same for the start itself: an unfinished install
// beside a damaged task journal, the start cut at each step of recovering
// the install and replacing the journal.
#include <gtest/gtest.h>

#include "managed_request.hpp"
#include "page_binding.hpp"

#include "../managed/managed_fixture.hpp"
#include "blocks/managed/engine/registry.hpp"
#include "blocks/managed/frame/managed_service.hpp"
#include "core/fs/durable_write.hpp"
#include "core/json/json.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"

namespace ridod::managed {
namespace {

using ridod::testing::read_bytes;
using ridod::testing::run_in_child;
using ridod::testing::write_bytes;
using testing::FixtureInstall;
using testing::leftover_temps;
using Status = payload::ManagedTaskStatus;

std::optional<std::string> content_of(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  return read_bytes(path);
}

using Files = std::map<std::string, std::optional<std::string>>;

const Files prior_files = {{"a.pak", "one"}, {"b.pak", "bee"}, {"c.pak", std::nullopt}};
const Files next_files = {{"a.pak", "two"}, {"b.pak", "bee two"}, {"c.pak", "sea"}};
constexpr std::size_t write_count = 3;

// Every crash point the road passes; each is cut at every time it is passed.
std::vector<std::string> road_points() {
  std::vector<std::string> points = {std::string(blocks::crash_task_journal_written),
                                     std::string(crash_after_ledger_init),
                                     std::string(crash_swap_after_temp_flush),
                                     std::string(crash_swap_after_replace),
                                     std::string(crash_after_blobs),
                                     std::string(crash_after_journal),
                                     std::string(crash_after_commit),
                                     std::string(crash_cleanup_after_temps),
                                     std::string(crash_recovery_after_restore)};
  for (std::size_t i = 0; i < write_count; ++i) {
    points.push_back(indexed_crash_point(crash_after_attempted, i));
    points.push_back(indexed_crash_point(crash_swap_after_temp_flush, i));
    points.push_back(indexed_crash_point(crash_swap_after_replace, i));
  }
  for (auto point : fs::retire_crash_points) points.emplace_back(point);
  for (auto point : fs::durable_write_crash_points) points.emplace_back(point);
  return points;
}

// A page of the managed block admitted for every group.
ManagedAdmit admit_all(const std::shared_ptr<blocks::PagePermit>& permit) {
  return [permit](PermissionGroup group) -> Result<ManagedAdmission, TaskError> {
    const auto binding = testing::pbz_page_binding();
    return ManagedAdmission{blocks::BlockCaller{binding, blocks::AdmissionCheck(permit), group}, {}};
  };
}

struct Road {
  FixtureInstall game;
  ManagedPlannedItem next_item;
  std::shared_ptr<blocks::PagePermit> permit = std::make_shared<blocks::PagePermit>();

  Road() {
    std::vector<std::pair<std::string, std::string>> first;
    for (const auto& [name, content] : prior_files) {
      if (content) first.emplace_back(name, *content);
    }
    auto prior_item = game.write_item("alpha", "1.0", first);
    EXPECT_TRUE(game.apply({prior_item}, FixtureInstall::select({prior_item}), "op-0"));
    std::vector<std::pair<std::string, std::string>> second;
    for (const auto& [name, content] : next_files) {
      if (content) second.emplace_back(name, *content);
    }
    next_item = game.write_item("alpha", "2.0", second);
  }

  ManagedServiceHooks hooks() const {
    ManagedServiceHooks out;
    const auto root = game.root();
    out.find_install_root = [root](const Scope&) -> Result<std::filesystem::path, TaskError> { return root; };
    out.plan = [item = next_item](const ManagedInstallContext&, const transfer::Request&, const PlanCaller&)
        -> Result<PlannedOperation, TaskError> { return PlannedOperation{{item}, FixtureInstall::select({item}), {}}; };
    out.game_idle = [](const ManagedInstallContext&) { return true; };
    return out;
  }

  // Previews, confirms and runs one pass, as a page and the worker do.
  int confirm_and_write() const {
    auto service = open_managed_service(game.home() / "data", hooks());
    if (!service) return 2;
    json::Object preview_args;
    preview_args.insert_or_assign("installId", json::Value("install-1"));
    preview_args.insert_or_assign("intent", json::Value("install"));
    preview_args.insert_or_assign("itemIds", json::Value(json::Array{json::Value("alpha")}));
    auto previewed = dispatch_managed_block_call(**service, admit_all(permit), managed_request("managed.preview", preview_args));
    if (!previewed) return 3;
    json::Object apply_args;
    apply_args.insert_or_assign("planId", *previewed->as_object().find("planId"));
    apply_args.insert_or_assign("requestId", json::Value("request-1"));
    if (!dispatch_managed_block_call(**service, admit_all(permit), managed_request("managed.apply", apply_args))) return 4;
    drive_managed_tasks(**service);
    return 0;
  }
};

// What every cut must leave once the program started again.
void check_settled(const Road& road, const std::string& label) {
  // The program starts again and its worker makes one pass.
  auto service = open_managed_service(road.game.home() / "data", road.hooks());
  ASSERT_TRUE(service) << label;
  drive_managed_tasks(**service);
  const auto& context = road.game.context();
  auto state = load_managed_install_state(context);
  ASSERT_TRUE(state) << label << ": " << describe(state.error());
  const bool committed = state->last_operation != "op-0";
  const auto& expected = committed ? next_files : prior_files;
  for (const auto& [name, content] : expected) {
    EXPECT_EQ(content_of(road.game.game_file(road.game.mod_path(name))), content)
        << label << (committed ? " (next) " : " (prior) ") << name;
  }
  for (const auto& [key, record] : state->files) {
    if (!record.original) continue;
    const auto blob = context.install_dir / "blobs" / record.original->sha256;
    ASSERT_TRUE(std::filesystem::exists(blob)) << label;
    EXPECT_EQ(testing::stamp_of_text(read_bytes(blob)), *record.original) << label;
  }
  EXPECT_FALSE(std::filesystem::exists(context.install_dir / "active.json")) << label;
  EXPECT_TRUE(leftover_temps(road.game.root()).empty()) << label;
  auto unfinished = list_unfinished_installs(road.game.home() / "data");
  ASSERT_TRUE(unfinished);
  EXPECT_TRUE(unfinished->empty()) << label;

  // A kept archive's record never stands without its archive and proof.
  auto kept = retained_artifact_paths(context.install_dir, road.next_item.artifact);
  ASSERT_TRUE(kept);
  if (std::filesystem::exists(kept->record)) {
    ASSERT_TRUE(std::filesystem::exists(kept->archive)) << label;
    EXPECT_TRUE(std::filesystem::exists(kept->proof)) << label;
    EXPECT_EQ(crypto::sha256_hex(read_bytes(kept->archive)), road.next_item.artifact.sha256) << label;
  }
  if (committed) {
    EXPECT_TRUE(std::filesystem::exists(kept->record)) << label;
  }

  // The task row, as the start and the pass left it.
  auto rows = (*service)->store->list_rows();
  ASSERT_TRUE(rows) << label;
  ASSERT_LE(rows->size(), 1u) << label;
  if (rows->empty()) {
    EXPECT_FALSE(committed) << label << ": written without a task row";
    return;
  }
  const auto& row = rows->front();
  EXPECT_EQ(row.snapshot.operation_id == state->last_operation, committed) << label;
  if (committed) {
    EXPECT_EQ(row.snapshot.state.status, Status::succeeded) << label;
  } else {
    EXPECT_TRUE(row.snapshot.state.status == Status::failed ||
                row.snapshot.state.status == Status::awaiting_confirmation)
        << label << ": " << static_cast<int>(row.snapshot.state.status);
    if (row.snapshot.state.status == Status::awaiting_confirmation) {
      EXPECT_EQ(row.snapshot.state.wait_reason, payload::ManagedWaitReason::session_changed) << label;
    }
  }
  // The installation takes new changes again.
  auto again = road.game.plan({road.next_item}, FixtureInstall::select({road.next_item}));
  EXPECT_TRUE(again) << label << ": " << (again ? "" : describe(again.error()));
}

TEST(ManagedWorkerCrash, EveryCutOfAConfirmedChangeSettlesWhollyAtTheNextStart) {
  std::size_t cuts = 0;
  for (const auto& point : road_points()) {
    for (int hit = 1;; ++hit) {
      const std::string label = point + " #" + std::to_string(hit);
      Road road;
      const auto exit = run_in_child([&] { return road.confirm_and_write(); },
                                     {{"RIDOD_CRASH_AT", point}, {"RIDOD_CRASH_AT_HIT", std::to_string(hit)}});
      ASSERT_TRUE(exit.exited) << label;
      if (exit.code == 0) {
        // The road passes this point fewer times; every point but the
        // recovery's is passed at least once.
        if (point != crash_recovery_after_restore) {
          EXPECT_GT(hit, 1) << point << " was never reached";
        }
        EXPECT_TRUE(road.game.plan({road.next_item}, FixtureInstall::select({road.next_item})));
        break;
      }
      ASSERT_EQ(exit.code, platform::crash_exit_code) << label;
      ++cuts;
      check_settled(road, label);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  EXPECT_GT(cuts, road_points().size());
}

TEST(ManagedWorkerCrash, AStartCutWhileReplacingADamagedTaskJournalIsFinishedByTheNext) {
  const std::vector<std::string> points = {indexed_crash_point(crash_recovery_after_restore, 0),
                                           std::string(crash_cleanup_after_temps),
                                           std::string(fs::crash_retire_after_move),
                                           std::string(fs::crash_retire_after_remove),
                                           std::string(fs::crash_durable_after_temp_synced),
                                           std::string(fs::crash_durable_after_replace)};
  for (const auto& point : points) {
    for (int hit = 1;; ++hit) {
      const std::string label = point + " #" + std::to_string(hit);
      Road road;
      // An update cut after its first file, and the task journal damaged.
      const auto cut = run_in_child(
          [&] {
            return road.game.apply({road.next_item}, FixtureInstall::select({road.next_item}), "op-1") ? 0 : 1;
          },
          {{"RIDOD_CRASH_AT", indexed_crash_point(crash_swap_after_replace, 0)}});
      ASSERT_EQ(cut.code, platform::crash_exit_code);
      const auto journal = road.game.home() / "data" / std::string(managed_tasks_journal);
      write_bytes(journal, "not json");

      const auto exit = run_in_child(
          [&] { return open_managed_service(road.game.home() / "data", road.hooks()) ? 0 : 1; },
          {{"RIDOD_CRASH_AT", point}, {"RIDOD_CRASH_AT_HIT", std::to_string(hit)}});
      ASSERT_TRUE(exit.exited) << label;
      if (exit.code != platform::crash_exit_code) {
        EXPECT_EQ(exit.code, 0) << label;
        EXPECT_GT(hit, 1) << point << " was never reached";
        break;
      }
      auto service = open_managed_service(road.game.home() / "data", road.hooks());
      ASSERT_TRUE(service) << label;
      EXPECT_TRUE((*service)->store->list_rows()->empty()) << label;
      // A journal the store reads again, not the damaged one.
      EXPECT_TRUE(read_bytes(journal).starts_with("[")) << label;
      // The cut update went back wholly.
      for (const auto& [name, content] : prior_files) {
        EXPECT_EQ(content_of(road.game.game_file(road.game.mod_path(name))), content) << label << " " << name;
      }
      EXPECT_FALSE(std::filesystem::exists(road.game.context().install_dir / "active.json")) << label;
      EXPECT_TRUE(leftover_temps(road.game.root()).empty()) << label;
    }
  }
}

}  // namespace
}  // namespace ridod::managed

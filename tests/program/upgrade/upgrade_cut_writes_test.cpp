// The previous release's writes a crash cut off at one of their named
// points, each opened by the owner that meets it next in this release: the
// task journals a store wrote whole before it took the new rows in, opened
// by each store's own opener as the program's start opens them; a queued
// snapshot's upload preparation cut after its archive's move or after its
// record, at the next upload's preparation; and a cloud download cut after
// its fresh checkpoint or after its first block, or its import cut once the new
// local snapshot was committed, at the cloud saves' opening of the next
// start. Nothing may be set aside, refused as damaged or left pending, and
// every row and snapshot the player had stays listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "blocks/cloud_saves/bundle/cloud_bundle.hpp"
#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "blocks/cloud_saves/host/upload_prepare.hpp"
#include "blocks/cloud_saves/host/upload_queue.hpp"
#include "blocks/cloud_saves/transfer/journal.hpp"
#include "blocks/foundation/task_kinds.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/quarantine.hpp"
#include "core/json/json.hpp"
#include "core/payload/cloud_save_records.hpp"
#include "platform/fs.hpp"
#include "program/upgrade/record_kinds.hpp"
#include "program/upgrade/upgrade_task_rows.hpp"
#include "saves/snapshot/snapshot_listing.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "saves/snapshot/snapshot_writer.hpp"
#include "support/temp_dir.hpp"
#include "support/upgrade_corpus.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using namespace upgrade_home;
using ridod::testing::upgrade_corpus_dir;

// A file set aside by a reader carries ".broken-" in its name.
std::vector<std::string> set_aside_below(const stdfs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().find(".broken-") != std::string::npos) out.push_back(entry.path().string());
  }
  return out;
}

bool holds_a_file(const stdfs::path& folder) {
  if (!stdfs::is_directory(folder)) return false;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) return true;
  }
  return false;
}

saves::SaveToolHandle stand_in_tool() {
  auto file = platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
  EXPECT_TRUE(file);
  return saves::SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
}

// Each store's journal the previous release wrote whole and was then cut
// off: every row it filed is listed, the download it had accepted waits
// paused, the clean-up it had accepted ends partial, and no
// journal is set aside.
TEST(UpgradeCutWrites, TaskJournalsCutOnceWrittenOpenWithEveryRowListed) {
  const auto folders = corpus_opened_by(Opening::task_store_open);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    ridod::testing::TempDir home;
    ridod::testing::plant_corpus_tree(upgrade_corpus_dir() / folder, home.path());
    const auto data = home.path() / "data";

    auto downloads = blocks::open_download_store(data, blocks::DownloadHostSettings{}, true);
    ASSERT_TRUE(downloads) << "the download journal";
    EXPECT_EQ(row_statuses(*(*downloads)->store), (std::multiset<std::string>{"paused", "ready"}));
    auto cloud = blocks::open_cloud_save_store(data);
    ASSERT_TRUE(cloud) << "the cloud save journal";
    EXPECT_EQ(row_statuses(**cloud), (std::multiset<std::string>{"succeeded"}));
    auto config = blocks::open_config_store(data);
    ASSERT_TRUE(config) << "the configuration journal";
    EXPECT_EQ(row_statuses(**config), (std::multiset<std::string>{"succeeded"}));
    auto logs = blocks::open_log_export_store(data);
    ASSERT_TRUE(logs) << "the log export journal";
    EXPECT_EQ(row_statuses(**logs), (std::multiset<std::string>{"succeeded"}));
    // The managed service's start takes the queued install up; its store
    // hands it over as it was filed.
    auto managed = blocks::open_managed_store(data);
    ASSERT_TRUE(managed) << "the managed journal";
    EXPECT_EQ(row_statuses(**managed), (std::multiset<std::string>{"queued", "succeeded"}));
    auto cache = blocks::open_cache_cleanup_store(data);
    ASSERT_TRUE(cache) << "the cache clean-up journal";
    EXPECT_EQ(row_statuses(**cache), (std::multiset<std::string>{"partial", "succeeded"}));

    for (const char* journal :
         {"download-tasks.json", "cloud-save-tasks.json", "config-tasks.json", "log-exports.json", "managed-tasks.json",
          "cache-cleanups.json"}) {
      EXPECT_TRUE(stdfs::exists(data / journal)) << journal;
      auto copies = fs::list_quarantined_copies(data / journal);
      ASSERT_TRUE(copies);
      EXPECT_TRUE(copies->empty()) << journal << " set aside";
    }
    EXPECT_EQ(set_aside_below(home.path()), std::vector<std::string>{});
  }
}

// A queued snapshot whose upload preparation the previous release cut:
// after the archive's move (no record: the next preparation builds the
// archive again) or after the record (the pair is reused as it stands).
// Either way the next preparation ends with one consistent pair, the cut
// run's work folder gone, the queue and the snapshot still listed.
TEST(UpgradeCutWrites, UploadPreparationsCutOffEndWithOneConsistentPair) {
  ridod::testing::CorpusLock lock;
  const auto folders = corpus_opened_by(Opening::upload_prepare);
  ASSERT_FALSE(folders.empty());
  const auto tool = stand_in_tool();
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const auto home = ridod::testing::upgrade_corpus_games() / stdfs::path(folder).filename();
    ridod::testing::plant_with_empty_folders(upgrade_corpus_dir() / folder, home);
    const auto data = home / "data";
    const auto snapshots = data / "local-saves" / "snapshots" / "gta6";
    std::size_t prepared = 0;
    for (const auto& account : stdfs::directory_iterator(data / "cloud-saves")) {
      const auto game_dir = account.path() / "gta6";
      auto queue = blocks::cloud_host::read_upload_queue(game_dir);
      ASSERT_TRUE(queue) << queue.error();
      ASSERT_EQ(queue->size(), 1u) << "the queued snapshot";
      const auto& entry = queue->front();
      const auto staging = game_dir / entry.snapshot_id;
      const bool recorded = stdfs::exists(staging / "prepared.json");
      if (recorded) {
        auto receipt = payload::read_prepared_receipt(ridod::testing::read_bytes(staging / "prepared.json"));
        ASSERT_TRUE(receipt) << "the archive's record";
        EXPECT_EQ(receipt->tree_sha256, entry.digest);
      }

      int builds = 0;
      blocks::cloud_host::PrepareOrder order;
      order.staging = staging;
      order.snapshot_folder = snapshots / entry.snapshot_id;
      order.owner.account = 7;
      order.owner.game = "gta6";
      order.owner.install = "0a1b2c3d4e5f";
      order.tree_digest = entry.digest;
      order.still_wanted = [] { return true; };
      order.build_bundle = [&](const stdfs::path& from, const payload::Scope&,
                               const stdfs::path& work) -> Result<blocks::cloud_host::BuiltBundle, std::string> {
        ++builds;
        const cloud_bundle::BundleTool bundle_tool{&tool, {}, 60s};
        auto bundle = cloud_bundle::build_cloud_bundle(from, "gta6", {"saves", "storage"}, work, bundle_tool);
        if (!bundle) return fail(cloud_bundle::backup_code_for_save_error(bundle.error()));
        return blocks::cloud_host::BuiltBundle{bundle->path, bundle->size, bundle->sha256};
      };
      auto next = blocks::cloud_host::prepare_upload_archive(order);
      ASSERT_TRUE(next) << "refused: " << next.error().code;
      EXPECT_EQ(builds, recorded ? 0 : 1) << "built again only without its record";

      auto receipt = payload::read_prepared_receipt(ridod::testing::read_bytes(staging / "prepared.json"));
      ASSERT_TRUE(receipt);
      const auto archive = ridod::testing::read_bytes(staging / "backup.zip");
      EXPECT_EQ(receipt->tree_sha256, entry.digest);
      EXPECT_EQ(receipt->size, archive.size());
      EXPECT_EQ(receipt->sha256, crypto::sha256_hex(archive));
      std::set<std::string> left;
      for (const auto& e : stdfs::directory_iterator(staging)) left.insert(e.path().filename().string());
      EXPECT_EQ(left, (std::set<std::string>{"backup.zip", "prepared.json"})) << "the cut run's work folder stays";

      auto again = blocks::cloud_host::read_upload_queue(game_dir);
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *queue) << "the queue changed";
      auto listed = saves::list_snapshot_folder(snapshots);
      ASSERT_TRUE(listed);
      EXPECT_EQ(std::count_if(listed->begin(), listed->end(),
                              [&](const saves::SnapshotListEntry& e) { return e.snapshot_id == entry.snapshot_id; }),
                1)
          << "the snapshot is no longer listed";
      ++prepared;
    }
    EXPECT_EQ(prepared, 1u);
    EXPECT_EQ(set_aside_below(home), std::vector<std::string>{});
  }
}

// A cloud download the previous release cut after its fresh checkpoint or
// after its first block, and an import cut once its new local snapshot was
// committed: the checkpoint reads with this release's reader, the cloud
// saves' opening at the next start sweeps the download's staging folder
// and sets nothing aside, and the imported snapshot is listed whole.
TEST(UpgradeCutWrites, CloudDownloadsAndImportsCutOffAreSweptWithTheImportedSnapshotListed) {
  ridod::testing::CorpusLock lock;
  const auto folders = corpus_opened_by(Opening::cloud_host_open);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const auto home = ridod::testing::upgrade_corpus_games() / stdfs::path(folder).filename();
    ridod::testing::plant_with_empty_folders(upgrade_corpus_dir() / folder, home);
    const auto data = home / "data";
    std::size_t checkpoints = 0;
    for (const auto& staging : stdfs::directory_iterator(data / "cloud-save-downloads")) {
      auto checkpoint =
          cloud_transfer::read_checkpoint_record<cloud_transfer::DownloadCheckpoint>(staging.path() / "download.json");
      ASSERT_TRUE(checkpoint) << "the cloud download checkpoint is refused";
      EXPECT_EQ(checkpoint->request_key.size(), 32u) << "the key its start is asked for under";
      if (checkpoint->download_id) {
        const auto held = stdfs::exists(staging.path() / "backup.zip") ? stdfs::file_size(staging.path() / "backup.zip")
                                                                       : 0u;
        EXPECT_LE(held, checkpoint->size) << "more held than the object";
      }
      ++checkpoints;
    }
    EXPECT_EQ(checkpoints, 1u);
    const auto snapshots = data / "local-saves" / "snapshots" / "gta6";
    std::vector<saves::SnapshotListEntry> before;
    if (stdfs::exists(snapshots)) {
      auto listed = saves::list_snapshot_folder(snapshots);
      ASSERT_TRUE(listed);
      before = *listed;
      ASSERT_FALSE(before.empty()) << "the imported snapshot is not listed";
    }

    const auto service = blocks::cloud_host::open_cloud_host_service(data);
    ASSERT_TRUE(service) << "the cloud saves did not open";
    EXPECT_FALSE(holds_a_file(data / "cloud-save-downloads")) << "the cut download's staging was kept";
    ASSERT_TRUE(service->store);
    auto rows = service->store->list_rows();
    ASSERT_TRUE(rows);

    if (!before.empty()) {
      auto listed = saves::list_snapshot_folder(snapshots);
      ASSERT_TRUE(listed);
      ASSERT_EQ(listed->size(), before.size()) << "a snapshot is no longer listed";
      for (const auto& entry : *listed) {
        SCOPED_TRACE(entry.snapshot_id);
        auto receipt = saves::read_snapshot_record(snapshots / entry.snapshot_id);
        ASSERT_TRUE(receipt) << "the imported snapshot's receipt";
        ASSERT_TRUE(receipt->backup_id && receipt->archive_sha256);
        auto digest = saves::snapshot_archive_digest(snapshots / entry.snapshot_id / "archive", "gta6", *receipt->backup_id);
        ASSERT_TRUE(digest) << "the imported snapshot's archive";
        EXPECT_EQ(*digest, *receipt->archive_sha256) << "the imported snapshot is not whole";
      }
    }
    EXPECT_EQ(set_aside_below(home), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace ridod::program

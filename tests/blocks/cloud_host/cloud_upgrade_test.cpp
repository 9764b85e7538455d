// The automatic backups' cloud state as the previous release wrote it
// (tests/upgrade_corpus/cloud, made by its own writers: an upload that
// failed, one that was published, an exit noted on a fresh state), with
// `null` for every unset field: read as absent, by the reader and by the
// writers that read the state before they change it.
#include <gtest/gtest.h>

#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "blocks/cloud_saves/host/exit_note.hpp"
#include "blocks/cloud_saves/host/upload_outcomes.hpp"
#include "blocks/cloud_saves/host/upload_queue.hpp"
#include "support/temp_dir.hpp"
#include "support/upgrade_corpus.hpp"

namespace ridod::blocks::cloud_host {
namespace {

TEST(CloudUpgrade, ThePreviousReleasesProgressFilesReadWithNullsAsAbsent) {
  struct Case {
    std::string scenario;
    std::string account;
    std::size_t queued;
    std::optional<std::string> last_cloud_id;
    std::optional<bool> last_published_normal;
    std::optional<std::string> upload_failure;
    std::optional<std::string> last_exit;
  };
  const std::vector<Case> cases = {
      {"upload-failed", "76561198000000001", 1, std::nullopt, std::nullopt, "network", std::nullopt},
      {"upload-published", "76561198000000002", 0, "backup-0001", true, std::nullopt, std::nullopt},
      {"exit-noted", "76561198000000003", 0, std::nullopt, std::nullopt, std::nullopt, "launch-0001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    ridod::testing::TempDir home;
    ridod::testing::plant_corpus_tree(ridod::testing::upgrade_corpus_dir() / "cloud" / c.scenario, home.path());
    const auto game_dir = home.path() / "cloud-saves" / c.account / "gta6";
    auto progress = read_cloud_progress(game_dir);
    ASSERT_TRUE(progress) << progress.error();
    EXPECT_EQ(progress->last_cloud_id, c.last_cloud_id);
    EXPECT_EQ(progress->last_published_normal, c.last_published_normal);
    EXPECT_EQ(progress->upload_failure, c.upload_failure);
    EXPECT_EQ(progress->last_exit, c.last_exit);
    EXPECT_FALSE(progress->oversized);
    EXPECT_FALSE(progress->skipped_uploads);
    EXPECT_FALSE(progress_form_fault(*progress));
    auto queue = read_upload_queue(game_dir);
    ASSERT_TRUE(queue) << queue.error();
    EXPECT_EQ(queue->size(), c.queued);
    // A writer that reads the state first: the snapshot is not listed as
    // too large, and the state is not refused.
    auto oversized = record_oversized_snapshot_again(game_dir, std::string(64, 'e'));
    ASSERT_TRUE(oversized) << oversized.error();
    EXPECT_FALSE(*oversized);
  }
}

}  // namespace
}  // namespace ridod::blocks::cloud_host

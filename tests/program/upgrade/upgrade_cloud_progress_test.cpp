// The automatic backups' cloud state as each later release wrote it (its
// own cloud host, in tests/upgrade_corpus/<set>/cloud: an upload that failed,
// one that was published, an exit noted on a fresh state). Each release
// wrote every key, its empty lists as "[]" where the release before it
// wrote "null"; today's reader must take each file as the state it records,
// and a writer that reads the state before it changes it must not refuse
// it, or the player's next backup would start from a state it cannot read.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "blocks/cloud_saves/host/upload_outcomes.hpp"
#include "blocks/cloud_saves/host/upload_queue.hpp"
#include "support/temp_dir.hpp"
#include "support/upgrade_corpus.hpp"

namespace ridod::program {
namespace {

TEST(UpgradeCloudProgress, TheLastReleasesProgressFilesReadAsTheStateTheyRecord) {
  struct Case {
    std::string scenario;
    std::string account;
    std::size_t queued;
    std::optional<std::string> last_cloud_id;
    std::optional<std::string> upload_failure;
    std::optional<std::int64_t> retry_not_before;
    std::optional<std::string> last_exit;
  };
  const std::vector<Case> cases = {
      {"73e305a1-upload-failed", "76561198073050001", 1, std::nullopt, "network", 1767322860, std::nullopt},
      {"73e305a1-upload-published", "76561198073050002", 0, "backup-7302", std::nullopt, std::nullopt, std::nullopt},
      {"73e305a1-exit-noted", "76561198073050003", 0, std::nullopt, std::nullopt, std::nullopt, "launch-7303"},
      {"eae39dab-upload-failed", "76561198001310001", 1, std::nullopt, "network", 1767322860, std::nullopt},
      {"eae39dab-upload-published", "76561198001310002", 0, "backup-0132", std::nullopt, std::nullopt, std::nullopt},
      {"eae39dab-exit-noted", "76561198001310003", 0, std::nullopt, std::nullopt, std::nullopt, "launch-0133"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    ridod::testing::TempDir home;
    const auto set = c.scenario.substr(0, c.scenario.find('-'));
    ridod::testing::plant_corpus_tree(ridod::testing::upgrade_corpus_dir() / set / "cloud" / c.scenario, home.path());
    const auto game_dir = home.path() / "cloud-saves" / c.account / "gta6";
    auto progress = blocks::cloud_host::read_cloud_progress(game_dir);
    ASSERT_TRUE(progress) << progress.error();
    EXPECT_EQ(progress->last_cloud_id, c.last_cloud_id);
    EXPECT_EQ(progress->upload_failure, c.upload_failure);
    EXPECT_EQ(progress->retry_not_before, c.retry_not_before);
    EXPECT_EQ(progress->last_exit, c.last_exit);
    EXPECT_FALSE(blocks::cloud_host::progress_form_fault(*progress));
    auto queue = blocks::cloud_host::read_upload_queue(game_dir);
    ASSERT_TRUE(queue) << queue.error();
    EXPECT_EQ(queue->size(), c.queued);
    // A writer that reads the state first: the snapshot is not listed as
    // too large, and the state is not refused.
    auto oversized = blocks::cloud_host::record_oversized_snapshot_again(game_dir, std::string(64, 'e'));
    ASSERT_TRUE(oversized) << oversized.error();
    EXPECT_FALSE(*oversized);
  }
}

}  // namespace
}  // namespace ridod::program

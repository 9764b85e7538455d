// The upload queue "pending.json" on real folders: the replacement rule,
// a missing and a damaged queue, the staging folders no entry owns with
// the server uploads their journals name, and a child killed at each step
// of the queue's rewrite leaving the old queue or the new one.
#include "blocks/cloud_saves/host/upload_queue.hpp"

#include <gtest/gtest.h>

#include "core/fs/durable_write.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::cloud_host {
namespace {

payload::Queued entry(std::string snapshot, bool normal) {
  payload::Queued q;
  q.store = std::string(64, 'e');
  q.account_id = 7;
  q.snapshot_id = std::move(snapshot);
  q.digest = std::string(64, 'd');
  q.normal = normal;
  return q;
}

std::vector<std::string> ids_of(const std::vector<payload::Queued>& queue) {
  std::vector<std::string> ids;
  for (const auto& q : queue) ids.push_back(q.snapshot_id + (q.normal ? "+n" : ""));
  return ids;
}

const std::string s1 = std::string(31, '1') + "a";
const std::string s2 = std::string(31, '2') + "a";
const std::string s3 = std::string(31, '3') + "a";

TEST(CloudUploadQueue, EachKindKeepsOnlyItsNewestEntry) {
  struct Step {
    std::string snapshot;
    bool normal;
    bool replaced;
    std::vector<std::string> queue;
  };
  const std::vector<Step> steps = {
      {s1, false, false, {s1}},
      {s2, true, false, {s1, s2 + "+n"}},
      {s3, false, true, {s2 + "+n", s3}},
      {s1, true, true, {s3, s1 + "+n"}},
      {s1, true, true, {s3, s1 + "+n"}},
  };
  testing::TempDir dir;
  const auto game = dir.path() / "cloud-saves" / "7" / "gta6";
  auto empty = read_upload_queue(game);
  ASSERT_TRUE(empty) << "a missing queue is empty";
  EXPECT_TRUE(empty->empty());
  for (const auto& step : steps) {
    auto replaced = replace_queue_entry(game, entry(step.snapshot, step.normal));
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(*replaced, step.replaced) << step.snapshot;
    auto queue = read_upload_queue(game);
    ASSERT_TRUE(queue);
    EXPECT_EQ(ids_of(*queue), step.queue);
  }
  ASSERT_TRUE(remove_queue_entry(game, s1, false)) << "another kind's entry stays";
  EXPECT_EQ(ids_of(*read_upload_queue(game)), (std::vector<std::string>{s3, s1 + "+n"}));
  ASSERT_TRUE(remove_queue_entry(game, s1, true));
  EXPECT_EQ(ids_of(*read_upload_queue(game)), (std::vector<std::string>{s3}));
}

TEST(CloudUploadQueue, ADamagedQueueIsLeftAsItIs) {
  testing::TempDir dir;
  testing::write_bytes(dir / "pending.json", "[{");
  EXPECT_FALSE(read_upload_queue(dir.path()));
  EXPECT_FALSE(replace_queue_entry(dir.path(), entry(s1, false)));
  EXPECT_EQ(testing::read_bytes(dir / "pending.json"), "[{");
  EXPECT_FALSE(list_unqueued_upload_folders(dir.path()));
}

TEST(CloudUploadQueue, UnqueuedFoldersAreListedWithTheirServerUploads) {
  testing::TempDir dir;
  ASSERT_TRUE(replace_queue_entry(dir.path(), entry(s1, false)));
  std::filesystem::create_directories(dir / s1);
  std::filesystem::create_directories(dir / s2);
  std::filesystem::create_directories(dir / "not-a-snapshot");
  testing::write_bytes(dir / s3 / "upload.json",
                       R"({"create_key":"k0000000000000001","upload_id":")" + std::string(32, 'f') +
                           R"(","part_size_bytes":4,"part_count":1,"complete_key":"k0000000000000002","origin":"auto","note":"n","replaces":null,"replace_state_version":null,"retention_notice_version":null,"cancellation":null,"verified":null})");
  auto listed = list_unqueued_upload_folders(dir.path());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0], (UnqueuedFolder{s2, std::nullopt}));
  EXPECT_EQ((*listed)[1].snapshot_id, s3);
  // The journal's form decides whether the server upload is named; the
  // folder is listed either way.
  ASSERT_TRUE(remove_unqueued_upload_folders(dir.path(), {s1, s2}));
  EXPECT_TRUE(std::filesystem::exists(dir / s1)) << "a queued snapshot's folder stays";
  EXPECT_FALSE(std::filesystem::exists(dir / s2));
  EXPECT_TRUE(std::filesystem::exists(dir / s3));
}

// A staging folder whose journal cannot be read, or names an upload of
// another form, may still stand for an upload at the server: it is not
// listed, so no sweep removes it before that upload is withdrawn.
TEST(CloudUploadQueue, AFolderWhoseJournalCannotBeReadIsNotListedNorSwept) {
  testing::TempDir dir;
  const std::string damaged(32, '4');
  const std::string odd(32, '5');
  const std::string plain(32, '6');
  testing::write_bytes(dir / damaged / "upload.json", "{\"create_key\":");
  testing::write_bytes(dir / odd / "upload.json",
                       R"({"create_key":")" + std::string(32, 'a') + R"(","upload_id":"UPLOAD","part_size_bytes":4,)"
                       R"("part_count":1,"complete_key":")" + std::string(32, 'b') +
                           R"(","origin":"auto","note":"n","replaces":null,"replace_state_version":null,)"
                           R"("retention_notice_version":null,"cancellation":null,"verified":null})");
  std::filesystem::create_directories(dir / plain);
  auto listed = list_unqueued_upload_folders(dir.path());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (std::vector<UnqueuedFolder>{{plain, std::nullopt}}));
  std::vector<std::string> idle;
  for (const auto& folder : *listed) {
    if (!folder.upload_id) idle.push_back(folder.snapshot_id);
  }
  ASSERT_TRUE(remove_unqueued_upload_folders(dir.path(), idle));
  EXPECT_TRUE(std::filesystem::exists(dir / damaged / "upload.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / odd / "upload.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / plain));
}

// A child killed at each step of the rewrite: the queue is the old one or
// the new one, and the next change works on it.
TEST(CloudUploadQueueCrash, KilledInTheRewriteLeavesTheOldQueueOrTheNew) {
  for (const auto point : fs::durable_write_crash_points) {
    testing::TempDir dir;
    ASSERT_TRUE(replace_queue_entry(dir.path(), entry(s1, false)));
    const auto old_text = testing::read_bytes(dir / "pending.json");
    const auto child = testing::run_in_child(
        [&] { return replace_queue_entry(dir.path(), entry(s2, false)) ? 0 : 1; },
        {{"RIDOD_CRASH_AT", std::string(point)}});
    EXPECT_TRUE(child.exited && child.code == platform::crash_exit_code) << point;
    auto queue = read_upload_queue(dir.path());
    ASSERT_TRUE(queue) << point;
    if (point == fs::crash_durable_after_replace) {
      EXPECT_EQ(ids_of(*queue), std::vector<std::string>{s2}) << point;
    } else {
      EXPECT_EQ(testing::read_bytes(dir / "pending.json"), old_text) << point;
      EXPECT_EQ(ids_of(*queue), std::vector<std::string>{s1}) << point;
    }
    ASSERT_TRUE(replace_queue_entry(dir.path(), entry(s3, false))) << point;
    EXPECT_EQ(ids_of(*read_upload_queue(dir.path())), std::vector<std::string>{s3}) << point;
  }
}

}  // namespace
}  // namespace ridod::blocks::cloud_host

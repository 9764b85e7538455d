// The feedback store in a temporary roaming folder: ids, the hourly limit,
// the queue limits, recovery at start, account stripping and the list.
#include "commands/feedback/feedback_store.hpp"

#include <gtest/gtest.h>

#include "core/zip/reader.hpp"
#include "support/temp_dir.hpp"

namespace ridod::feedback {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// Reads as 2027-01-15T08:00:00Z, so ids, timestamps and ages can be checked against fixed values.
// The tests hand their times to the store functions and wait for no clock.
constexpr std::int64_t store_t0 = 1'800'000'000;

// GoogleTest builds a new fixture object for each test, so records and queue files of one test
// can't count against the limits in another.
class FeedbackStoreTest : public ::testing::Test {
protected:
  TempDir dir_;
  // Nothing in the fixture creates this subfolder, so the store has to cope with a roaming folder
  // that isn't there yet.
  stdfs::path base() const { return dir_.path() / "roaming"; }

  // Creates a record and stores a package of filler bytes for it. The package need not be a real
  // zip, since the queue tests look only at times, sizes and file presence. The returned Record is
  // a copy in memory that doesn't follow later changes on disk, and some tests use it as a stale
  // copy on purpose.
  Record queued_with_package(std::int64_t at, std::size_t size = 10) {
    auto record = create_feedback_record(base(), FeedbackCategory::voice, at);
    // EXPECT rather than ASSERT, because the ASSERT macros can be used only in functions that
    // return void.
    EXPECT_TRUE(record) << record.error();
    record->summary.manifest = StoredManifest{};
    EXPECT_TRUE(store_feedback_package(base(), *record, std::string(size, 'z'), at));
    return *record;
  }
};

TEST_F(FeedbackStoreTest, IdsAreFixedWidthAndNeverGoBackwards) {
  // Both creations use the same second, so the time alone can't tell the ids apart. The expected
  // prefixes show seconds times 1000, padded to 20 digits: 1800000000 gives 1800000000000, and the
  // second id takes the next number, ending in 001.
  auto first = create_feedback_record(base(), FeedbackCategory::lanternhall, store_t0);
  auto second = create_feedback_record(base(), FeedbackCategory::lanternhall, store_t0);
  // The clock is set back an hour: the number still grows.
  auto third = create_feedback_record(base(), FeedbackCategory::tool, store_t0 - 3600);
  ASSERT_TRUE(first && second && third);
  EXPECT_TRUE(is_valid_feedback_id(first->summary.local_id));
  // 21 characters take in the hyphen after the digits, so this also pins the width of the number.
  // The 32 hex digits behind it aren't compared with a fixed value.
  EXPECT_EQ(first->summary.local_id.substr(0, 21), "00000001800000000000-");
  EXPECT_EQ(second->summary.local_id.substr(0, 20), "00000001800000000001");
  EXPECT_EQ(third->summary.local_id.substr(0, 20), "00000001800000000002");
  EXPECT_EQ(first->summary.at, "2027-01-15T08:00:00Z");
  // Compares the whole file byte for byte, so a renamed, reordered or added field fails here. An
  // unset post and upload are written as null, while the reason, feedback id and manifest are left
  // out of the summary until they are set. The first next_attempt equals the creation time.
  EXPECT_EQ(read_bytes(base() / "feedback/history" / (first->summary.local_id + ".json")),
            R"({"summary":{"localId":")" + first->summary.local_id +
                R"(","at":"2027-01-15T08:00:00Z","category":"lanternhall","status":"queued"},"at":1800000000,)"
                R"("post":null,"upload":null,"attempt":0,"next_attempt":1800000000,"anonymous_retry_used":false})");
}

TEST_F(FeedbackStoreTest, IdForms) {
  const std::string hex(32, 'a');
  struct Case {
    std::string id;
    bool valid;
  };
  // Each rejected form breaks one rule: 19 digits instead of 20, an underscore as separator, or a
  // g among the hex digits with the length still 32. Upper-case hex is accepted.
  const Case cases[] = {
      {std::string(20, '1') + "-" + hex, true},
      {std::string(20, '1') + "-" + std::string(32, 'F'), true},
      {std::string(19, '1') + "-" + hex, false},
      {std::string(20, '1') + "_" + hex, false},
      {std::string(20, '1') + "-" + std::string(31, 'a') + "g", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_feedback_id(c.id), c.valid) << c.id;
}

TEST_F(FeedbackStoreTest, SixthCreationWithinAnHourFails) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(create_feedback_record(base(), FeedbackCategory::voice, store_t0 + i));
  // The five earlier records are 6 to 10 seconds old here, so all of them count. The refused call
  // must not use up a place either: at store_t0 + 3600 four of the five still count, and a trace
  // of this attempt would make five again and block the last creation.
  auto sixth = create_feedback_record(base(), FeedbackCategory::voice, store_t0 + 10);
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error(), hourly_limit_text);
  // An id exactly 3600 seconds old no longer counts.
  EXPECT_TRUE(create_feedback_record(base(), FeedbackCategory::voice, store_t0 + 3600));
}

TEST_F(FeedbackStoreTest, QueueDropsByCountAndAge) {
  // One queue state and the ids expected to be dropped from it, in order. An entry holds the id,
  // the time and the size in bytes.
  struct Case {
    const char* what;
    std::vector<QueuedPackage> entries;
    std::int64_t now;
    std::vector<std::string> drops;
  };
  // The newest entry f is listed first in the six-entry case, so the choice must follow the times
  // and not the input order. An age equal to queue_age_limit has expired. In the last case the
  // total is one byte over; dropping a, the smaller id, leaves exactly queue_bytes_limit, which is
  // allowed.
  const std::vector<Case> cases = {
      {"within limits", {{"a", 100, 1}, {"b", 101, 1}}, 200, {}},
      {"six: the oldest goes", {{"f", 105, 1}, {"a", 100, 1}, {"b", 101, 1}, {"c", 102, 1}, {"d", 103, 1}, {"e", 104, 1}}, 200, {"a"}},
      {"expired first", {{"a", 100, 1}, {"b", 100 + queue_age_limit, 1}}, 100 + queue_age_limit, {"a"}},
      {"one second short of expiry stays", {{"a", 101, 1}}, 100 + queue_age_limit, {}},
      {"bytes", {{"a", 100, queue_bytes_limit}, {"b", 101, 1}}, 200, {"a"}},
      {"equal times by id", {{"b", 100, queue_bytes_limit}, {"a", 100, 1}}, 200, {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(select_queue_drops(c.entries, c.now), c.drops) << c.what;
}

TEST_F(FeedbackStoreTest, StoringASixthPackageDiscardsTheOldest) {
  std::vector<Record> records;
  // Five packages waiting longer than an hour (offline), then a sixth.
  for (int i = 0; i < 5; ++i) records.push_back(queued_with_package(store_t0 + i * 4000));
  records.push_back(queued_with_package(store_t0 + 5 * 4000));
  auto oldest = load_feedback_record(base(), records[0].summary.local_id);
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->summary.status, FeedbackDeliveryState::discarded);
  EXPECT_EQ(oldest->summary.reason, FeedbackDropReason::queue_limit);
  EXPECT_FALSE(stdfs::exists(*feedback_package_path(base(), records[0].summary.local_id)));
  EXPECT_TRUE(stdfs::exists(*feedback_package_path(base(), records[5].summary.local_id)));
  // Writing back a queued copy keeps the drop.
  Record copy = records[0];
  // records[0] was copied before the drop and still says queued. The update must merge it with the
  // stored record: the new attempt count is taken over, but the discarded status and its reason
  // stay. Otherwise a late write could bring back a record whose package is gone.
  copy.attempt = 3;
  ASSERT_TRUE(update_feedback_record(base(), copy));
  auto kept = load_feedback_record(base(), copy.summary.local_id);
  EXPECT_EQ(kept->summary.status, FeedbackDeliveryState::discarded);
  EXPECT_EQ(kept->summary.reason, FeedbackDropReason::queue_limit);
  EXPECT_EQ(kept->attempt, 3u);
}

TEST_F(FeedbackStoreTest, OversizedPackageIsRefusedBeforeAnythingIsWritten) {
  auto record = create_feedback_record(base(), FeedbackCategory::voice, store_t0);
  ASSERT_TRUE(record);
  // One byte over the limit. The missing queue folder below shows that the size is checked before
  // even the folder is made.
  auto stored = store_feedback_package(base(), *record, std::string(package_size_limit + 1, 'x'), store_t0);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), package_too_large_text);
  EXPECT_FALSE(stdfs::exists(base() / "feedback/queue"));
}

// Recovery compares each queued record with the package on disk. The four records cover a present
// package, a lost one, a lost one that already has a feedback id, and a record that never got a
// package.
TEST_F(FeedbackStoreTest, RecoveryClosesQueuedRecordsWithoutTheirPackage) {
  const Record kept = queued_with_package(store_t0);
  const Record lost = queued_with_package(store_t0 + 1);
  Record lost_with_id = queued_with_package(store_t0 + 2);
  // The feedback id decides how a lost package ends: with it the record closes as
  // without_diagnostics, without it as failed. It has to be saved before recovery, which gets only
  // the folder and reads the records from disk.
  lost_with_id.summary.feedback_id = "fb-9";
  ASSERT_TRUE(update_feedback_record(base(), lost_with_id));
  stdfs::remove(*feedback_package_path(base(), lost.summary.local_id));
  stdfs::remove(*feedback_package_path(base(), lost_with_id.summary.local_id));
  const auto no_package = create_feedback_record(base(), FeedbackCategory::voice, store_t0 + 3);
  ASSERT_TRUE(no_package);
  write_bytes(base() / "feedback/queue/not-an-id.zip", "left alone");

  auto ids = recover_feedback_queue(base());
  ASSERT_TRUE(ids);
  // One id for each of the four records, including those just closed. The stray zip adds none and
  // stays in place, because its name isn't a valid id.
  EXPECT_EQ(ids->size(), 4u);
  EXPECT_EQ(load_feedback_record(base(), kept.summary.local_id)->summary.status, FeedbackDeliveryState::queued);
  EXPECT_EQ(load_feedback_record(base(), lost.summary.local_id)->summary.status, FeedbackDeliveryState::failed);
  EXPECT_EQ(load_feedback_record(base(), lost_with_id.summary.local_id)->summary.status,
            FeedbackDeliveryState::without_diagnostics);
  EXPECT_EQ(load_feedback_record(base(), no_package->summary.local_id)->summary.status, FeedbackDeliveryState::failed);
  EXPECT_TRUE(stdfs::exists(base() / "feedback/queue/not-an-id.zip"));
}

TEST_F(FeedbackStoreTest, StripRebuildsThePackageWithoutTheAccountFile) {
  auto record = create_feedback_record(base(), FeedbackCategory::voice, store_t0);
  ASSERT_TRUE(record);
  diagnostics::PackageManifest manifest;
  // Builds a real archive with two entries, since stripping has to open it and write the remaining
  // entry again.
  auto package = diagnostics::write_diagnostics_package_zip(
      {{"lanternhall/environment.json", "env", "{}"}, {"lanternhall/account.json", "登录账号 id", R"({"accountId":7})"}},
      manifest, package_size_limit);
  ASSERT_TRUE(package);
  record->summary.manifest = StoredManifest{1, package->manifest};
  json::Object post;
  // The account number is in the post as well as in the archive, and stripping must clear both.
  post.insert_or_assign("account", json::Value(std::uint64_t{7}));
  record->post = json::Value(std::move(post));
  ASSERT_TRUE(store_feedback_package(
      base(), *record, std::string_view(reinterpret_cast<const char*>(package->zip.data()), package->zip.size()), store_t0));

  auto stripped = strip_feedback_account(base(), *record);
  ASSERT_TRUE(stripped) << stripped.error();
  EXPECT_FALSE(stripped->post.as_object().contains("account"));
  ASSERT_TRUE(stripped->summary.manifest);
  ASSERT_EQ(stripped->summary.manifest->manifest.files.size(), 1u);
  EXPECT_EQ(stripped->summary.manifest->manifest.files[0].name, "lanternhall/environment.json");
  // The file on disk is a whole new archive: it opens and holds no account.
  auto archive = zip::ZipArchive::open_file(*feedback_package_path(base(), record->summary.local_id));
  ASSERT_TRUE(archive);
  EXPECT_FALSE(archive->find("lanternhall/account.json"));
  EXPECT_TRUE(archive->find("lanternhall/environment.json"));
  EXPECT_EQ(archive->size(), 2u);  // the entry and the new manifest

  // An already sent record is returned as stored and not touched.
  Record sent = *stripped;
  sent.summary.status = FeedbackDeliveryState::sent;
  ASSERT_TRUE(finish_feedback_record(base(), sent));
  Record again = sent;
  // The argument claims queued while the file says sent. Getting sent back shows that the stored
  // status decides, not the caller's copy.
  again.summary.status = FeedbackDeliveryState::queued;
  auto untouched = strip_feedback_account(base(), again);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->summary.status, FeedbackDeliveryState::sent);
}

TEST_F(FeedbackStoreTest, StripOfAnUnreadablePackageDropsIt) {
  auto record = create_feedback_record(base(), FeedbackCategory::voice, store_t0);
  ASSERT_TRUE(record);
  record->summary.manifest = StoredManifest{1, {{{"lanternhall/account.json", "登录账号 id"}}, {}, {}}};
  // Storing accepts bytes that aren't a zip, so the damage shows up only when stripping tries to
  // open the package.
  ASSERT_TRUE(store_feedback_package(base(), *record, "not a zip", store_t0));
  auto stripped = strip_feedback_account(base(), *record);
  // An unreadable package isn't an error for the caller. The account data can't be taken out of
  // it, so the whole file goes, the manifest lists no files, and diagnosticsUnavailable is added
  // at the end of its missing list.
  ASSERT_TRUE(stripped) << stripped.error();
  EXPECT_TRUE(stripped->summary.manifest->manifest.files.empty());
  EXPECT_EQ(stripped->summary.manifest->manifest.missing.back(), "diagnosticsUnavailable");
  EXPECT_FALSE(stdfs::exists(*feedback_package_path(base(), record->summary.local_id)));
}

TEST_F(FeedbackStoreTest, ListSkipsUnreadableRecordsAndStopsAtFifty) {
  for (int i = 0; i < 60; ++i) {
    // Creation one hour apart keeps the hourly limit out of the way.
    ASSERT_TRUE(create_feedback_record(base(), FeedbackCategory::voice, store_t0 + i * 3600));
  }
  auto all = list_feedback_summaries(base(), store_t0 + 60 * 3600);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 50u);
  // Newest first. Comparing ids as text gives the order of creation because their leading number
  // has a fixed width.
  EXPECT_GT(all->front().local_id, all->back().local_id);
  write_bytes(feedback_record_path_unchecked(base(), all->front().local_id), "{broken");
  auto after = list_feedback_summaries(base(), store_t0 + 60 * 3600);
  ASSERT_TRUE(after);
  // 49 and not 50, although 59 readable records remain: the limit picks the newest fifty first,
  // and a skipped one isn't replaced by an older one.
  EXPECT_EQ(after->size(), 49u);
  // A record whose id differs from its file name cannot be read.
  const std::string other = (*after)[0].local_id;
  const std::string text = read_bytes(feedback_record_path_unchecked(base(), other));
  // The file now holds valid JSON, but with the id of the neighbouring record. Loading must
  // compare the id inside with the one asked for, or one record could pass for another.
  write_bytes(feedback_record_path_unchecked(base(), (*after)[1].local_id), text);
  auto mismatch = load_feedback_record(base(), (*after)[1].local_id);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), record_id_mismatch_text);
}

TEST_F(FeedbackStoreTest, FreshInstallationListsNothing) {
  // The folder doesn't exist at this point. That counts as an empty list, not as a failure.
  auto none = list_feedback_summaries(base(), store_t0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(FeedbackStoreTest, StagingFolderRemoval) {
  const std::string id = std::string(20, '1') + "-" + std::string(32, 'a');
  write_bytes(dir_.path() / "local/feedback" / id / "tool/diagnostics.json", "{}");
  write_bytes(dir_.path() / "local/feedback/other/keep.txt", "x");
  ASSERT_TRUE(remove_feedback_staging_dir(dir_.path() / "local", id));
  EXPECT_FALSE(stdfs::exists(dir_.path() / "local/feedback" / id));
  EXPECT_TRUE(stdfs::exists(dir_.path() / "local/feedback/other/keep.txt"));
  EXPECT_TRUE(remove_feedback_staging_dir(dir_.path() / "local", id));  // already gone
  // The id becomes part of a path that is deleted, so its form is checked first. Joined unchecked,
  // ../x would lead out of the feedback folder to local/x.
  auto bad = remove_feedback_staging_dir(dir_.path() / "local", "../x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), staging_id_invalid_text);
}

}  // namespace
}  // namespace ridod::feedback

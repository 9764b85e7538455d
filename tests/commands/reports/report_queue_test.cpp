#include "commands/reports/report_queue.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "commands/reports/model/finish.hpp"
#include "support/temp_dir.hpp"

namespace ridod::reports {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

constexpr std::int64_t queue_now = 1'767'600'000;

// A finished report whose fingerprint is decided by `code`.
Report queued_report(const std::string& code, std::size_t message_bytes = 10) {
  Report r;
  r.app = "lanternhall";
  r.version = "2.10.4";
  r.commit = std::string(40, '0');
  r.channel = "stable";
  r.os = {"unknown", "x64"};
  r.kind = Kind::op_failed;
  r.code = code;
  // Words, so the redaction's token patterns leave the text alone.
  while (r.message.size() < message_bytes) r.message += "fail ";
  r.at = "2026-01-05T08:00:00Z";
  r.install_id = std::string(32, 'a');
  finish_error_report(r, {});
  r.message.resize(std::min(r.message.size(), message_bytes));
  return r;
}

struct QueueFixture : ::testing::Test {
  TempDir dir;
  ReportQueue queue = open_report_queue(dir.path(), WindowContinues::yes, queue_now).value();

  std::size_t files() const {
    std::size_t n = 0;
    for (const auto& entry : stdfs::directory_iterator(queue.queue_folder())) n += entry.is_regular_file();
    return n;
  }
};

TEST_F(QueueFixture, SameFingerprintKeepsOneFileWithTheNewerReport) {
  ASSERT_TRUE(write_report_to_queue(queue, queued_report("E1"), queue_now, std::nullopt));
  Report newer = queued_report("E1");
  newer.message = "newer";
  ASSERT_TRUE(write_report_to_queue(queue, newer, queue_now + 5, std::nullopt));
  ASSERT_EQ(queue.book.queued.size(), 1u);
  const auto& [id, item] = *queue.book.queued.begin();
  EXPECT_EQ(item.at, queue_now);
  EXPECT_EQ(read_report_queue_item(queue, id).value().report.message, "newer");
  EXPECT_EQ(queue.book.windows.at(newer.fingerprint).pending, 2u);
  EXPECT_EQ(files(), 1u);
}

TEST_F(QueueFixture, DeliveredFingerprintWaitsADay) {
  const Report r = queued_report("E2");
  queue.book.windows[r.fingerprint] = Window{queue_now - 86399, 0, queue_now - 86399};
  ASSERT_TRUE(write_report_to_queue(queue, r, queue_now, std::nullopt));
  EXPECT_TRUE(queue.book.queued.empty());
  EXPECT_EQ(queue.book.windows.at(r.fingerprint).pending, 1u);
  queue.book.windows[r.fingerprint].last_sent = queue_now - 86400;
  ASSERT_TRUE(write_report_to_queue(queue, r, queue_now, std::nullopt));
  EXPECT_EQ(queue.book.queued.size(), 1u);
}

TEST_F(QueueFixture, CountAndByteBoundsEvictTheOldest) {
  for (int i = 0; i < 201; ++i) {
    ASSERT_TRUE(write_report_to_queue(queue, queued_report("C" + std::to_string(i)), queue_now + i, std::nullopt));
  }
  EXPECT_EQ(queue.book.queued.size(), queue_max_files);
  EXPECT_EQ(files(), queue_max_files);
  for (const auto& [id, item] : queue.book.queued) EXPECT_GT(item.at, queue_now) << id;

  // Bytes: reports of about 60 KiB each; the total never passes 5 MiB.
  TempDir other;
  ReportQueue big = open_report_queue(other.path(), WindowContinues::yes, queue_now).value();
  for (int i = 0; i < 190; ++i) {
    Report r = queued_report("B" + std::to_string(i));
    r.where = std::string(16000, 'w');
    r.log_tail = std::string(16000, 'l');
    r.message = std::string(1000, 'm');
    ASSERT_TRUE(write_report_to_queue(big, r, queue_now + i, std::nullopt));
  }
  std::uint64_t total = 0;
  for (const auto& [id, item] : big.book.queued) total += item.bytes;
  EXPECT_LE(total, queue_max_bytes);
  EXPECT_LT(big.book.queued.size(), 190u);
}

TEST_F(QueueFixture, KnownSourceIsQueuedOnce) {
  ASSERT_TRUE(write_report_to_queue(queue, queued_report("S1"), queue_now, "tool:a.json:1"));
  ASSERT_TRUE(write_report_to_queue(queue, queued_report("S2"), queue_now + 1, "tool:a.json:1"));
  EXPECT_EQ(queue.book.queued.size(), 1u);
}

TEST_F(QueueFixture, BatchBudgetAndOutcomes) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(write_report_to_queue(queue, queued_report("U" + std::to_string(i)), queue_now + i, std::nullopt));
  }
  for (int i = 0; i < 19; ++i) queue.book.sent.push_back(queue_now - 100);
  queue.book.sent.push_back(queue_now - 3600);  // an hour old: no longer counts
  auto batch = take_report_batch(queue, queue_now);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->size(), 1u);
  EXPECT_TRUE(take_report_batch(queue, queue_now).value().empty());

  queue.book.sent.clear();
  auto second = take_report_batch(queue, queue_now).value();
  ASSERT_EQ(second.size(), 3u);
  // 500: kept, back-off 60, 300, 1800; 429 with Retry-After 7200 waits that.
  struct Step {
    UploadOutcome outcome;
    std::int64_t wait;
  };
  const Step steps[] = {{HttpOutcome{500, std::nullopt}, 60},
                        {TransportFailure::offline, 300},
                        {HttpOutcome{503, std::nullopt}, 1800},
                        {HttpOutcome{503, std::nullopt}, 1800}};
  for (const auto& step : steps) {
    ASSERT_TRUE(record_report_upload_result(queue, second, queue_now, step.outcome));
    EXPECT_EQ(queue.book.next_at, queue_now + step.wait);
    EXPECT_EQ(queue.book.queued.size(), 3u);
  }
  queue.book.attempts = 0;
  ASSERT_TRUE(record_report_upload_result(queue, second, queue_now, HttpOutcome{429, "7200"}));
  EXPECT_EQ(queue.book.next_at, queue_now + 7200);
  EXPECT_TRUE(take_report_batch(queue, queue_now + 100).value().empty());

  ASSERT_TRUE(record_report_upload_result(queue, second, queue_now, HttpOutcome{404, std::nullopt}));
  EXPECT_TRUE(queue.book.queued.empty());
  EXPECT_EQ(queue.book.delivered.size(), 3u);
  EXPECT_EQ(queue.book.next_at, 0);
  EXPECT_EQ(files(), 0u);
}

TEST_F(QueueFixture, BatchStopsAtTheByteBudget) {
  for (int i = 0; i < 17; ++i) {
    Report r = queued_report("L" + std::to_string(i));
    r.where = std::string(16000, 'w');
    r.log_tail = std::string(16000, 'l');
    r.message = std::string(1000, 'm');
    ASSERT_TRUE(write_report_to_queue(queue, r, queue_now + i, std::nullopt));
  }
  Report small = queued_report("small");
  ASSERT_TRUE(write_report_to_queue(queue, small, queue_now + 100, std::nullopt));
  const auto batch = take_report_batch(queue, queue_now + 200).value();
  std::size_t total = 2;
  for (const auto& item : batch) total += write_report_text(item.report).size() + 1;
  EXPECT_LE(total, batch_max_bytes);
  EXPECT_EQ(batch.size(), 15u);
  for (const auto& item : batch) EXPECT_NE(item.report.code, "small");
}

TEST_F(QueueFixture, OpeningRebuildsTheIndexAndImportsAPanic) {
  ASSERT_TRUE(write_report_to_queue(queue, queued_report("R1"), queue_now, std::nullopt));
  write_bytes(queue.state_file(), R"({"windows":{},"queued":{},"sent":[],"attempts":0,"next_at":0,"x":1})");
  write_bytes(queue.queue_folder() / (std::string(32, 'B') + ".json"), "not json");
  write_bytes(queue.queue_folder() / (std::string(32, 'c') + ".JSON"), "left alone");
  write_bytes(queue.panic_file(), "not json");
  const auto reopened = open_report_queue(dir.path(), WindowContinues::yes, queue_now);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->book.queued.size(), 1u);
  EXPECT_FALSE(stdfs::exists(queue.queue_folder() / (std::string(32, 'B') + ".json")));
  EXPECT_TRUE(stdfs::exists(queue.queue_folder() / (std::string(32, 'c') + ".JSON")));
  EXPECT_FALSE(stdfs::exists(queue.panic_file()));

  write_bytes(queue.state_file(), R"({"windows":{},"queued":{},"sent":[],"next_at":0})");
  EXPECT_EQ(open_report_queue(dir.path(), WindowContinues::yes, queue_now).error(), queue_state_invalid_text);
  const auto cleared = open_report_queue(dir.path(), WindowContinues::no, queue_now);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->book.queued.empty());
}

TEST(RetryAfterTest, Forms) {
  EXPECT_EQ(retry_after_time(" 120 ", 1000), 1120);
  EXPECT_EQ(retry_after_time("+5", 1000), 1005);
  EXPECT_EQ(retry_after_time("-5", 1000), std::nullopt);
  EXPECT_EQ(retry_after_time("+", 1000), std::nullopt);
  EXPECT_EQ(retry_after_time("Thu, 01 Jan 1970 00:20:00 GMT", 1000), 1200);
  EXPECT_EQ(retry_after_time("Thu, 01 Jan 1970 00:00:10 GMT", 1000), 1000);
  EXPECT_EQ(retry_after_time("Thu, 32 Jan 1970 00:00:10 GMT", 1000), std::nullopt);
  EXPECT_EQ(retry_after_time("soon", 1000), std::nullopt);
}

}  // namespace
}  // namespace ridod::reports

#include "commands/reports/model/panic_record.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <thread>
#include <atomic>

#include "core/json/json.hpp"
#include "core/log/log_text.hpp"
#include "support/temp_dir.hpp"

namespace ridod::reports {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

constexpr std::int64_t panic_now = 1767600000;  // 2026-01-05T08:00:00Z

stdfs::path record_in(const TempDir& dir) { return dir / "logs" / "panic-last.json"; }

TEST(PanicRecordTest, OpeningDiscardsStaleOrUnusableRecords) {
  struct Case {
    std::string body;
    bool kept;
  };
  const Case cases[] = {
      {"{\"at\":" + std::to_string(panic_now - panic_record_keep_seconds) + "}", true},
      {"{\"at\":" + std::to_string(panic_now - panic_record_keep_seconds - 1) + "}", false},
      {"{\"at\":" + std::to_string(panic_now + 1) + "}", true},
      {R"({"at":"1767600000"})", false},
      {R"({"at":1767600000.0})", false},
      {"not json", false},
      {R"({"message":"x"})", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_bytes(record_in(dir), c.body);
    ASSERT_TRUE(open_log_sink_state(dir.path(), panic_now));
    EXPECT_EQ(stdfs::exists(record_in(dir)), c.kept) << c.body;
  }
  TempDir big;
  write_bytes(record_in(big), std::string(panic_record_read_cap + 1, ' '));
  ASSERT_TRUE(open_log_sink_state(big.path(), panic_now));
  EXPECT_TRUE(stdfs::exists(record_in(big)));
}

TEST(PanicRecordTest, RecordIsCutCleanedAndRedacted) {
  TempDir dir;
  auto sink = open_log_sink_state(dir.path(), panic_now);
  ASSERT_TRUE(sink) << sink.error();
  // Words, so the redaction's token patterns leave the text alone.
  std::string words;
  while (words.size() < 1023) words += "a panic ";
  words.resize(1023);
  std::string message = words + "\xE4\xBD\xA0" + std::string(474, ' ');  // a character straddling byte 1024
  message.insert(5, std::string(1, '\0'));
  write_panic_record(**sink, 42, message, "src/a.cpp:7");
  const auto record = json::TextReader(read_bytes(record_in(dir))).value();
  ASSERT_TRUE(record);
  const auto& object = record->as_object();
  EXPECT_EQ(object.find("at")->as_unsigned(), 42u);
  EXPECT_EQ(object.find("message")->as_string(), words);
  EXPECT_EQ(object.find("where")->as_string(), "src/a.cpp:7");

  log::remember_unique_name_ci(**sink, "/games/SecretStudio/Game");
  write_panic_record(**sink, 43, "failed at /games/SecretStudio/Game/bin", std::nullopt);
  const std::string text = read_bytes(record_in(dir));
  EXPECT_EQ(text.find("SecretStudio"), std::string::npos) << text;
  EXPECT_NE(text.find("\"where\":null"), std::string::npos) << text;
}

TEST(PanicRecordTest, BusyNamesGiveThePlaceholder) {
  TempDir dir;
  auto sink = open_log_sink_state(dir.path(), panic_now);
  ASSERT_TRUE(sink);
  // Another thread changes the names while the panic is recorded.
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread writer([&] {
    auto held = (*sink)->lock_names_for_change();
    holding = true;
    while (!release) std::this_thread::yield();
  });
  while (!holding) std::this_thread::yield();
  write_panic_record(**sink, 44, "real message", "where");
  release = true;
  writer.join();
  const std::string text = read_bytes(record_in(dir));
  EXPECT_NE(text.find(std::string(panic_busy_placeholder)), std::string::npos) << text;
  EXPECT_EQ(text.find("real message"), std::string::npos);
}

TEST(PanicRecordTest, CollectionChoosesDaysAndRecord) {
  TempDir dir;
  auto sink = open_log_sink_state(dir.path(), panic_now);
  ASSERT_TRUE(sink);
  const stdfs::path logs = dir / "logs";
  write_bytes(logs / "2026-01-05.log", "today\n");
  write_bytes(logs / "2026-01-04.log", "yesterday\n");
  write_bytes(logs / "2025-12-20.log", "old\n");
  write_bytes(logs / "2026-1-5.log", "bad name\n");
  write_bytes(logs / "notes.log", "notes\n");
  write_bytes(logs / "2026-13-01.log", "bad date\n");
  EXPECT_EQ(collect_recent_log_text(**sink, panic_now, 0).value(), "today\n");
  EXPECT_EQ(collect_recent_log_text(**sink, panic_now, 2).value(), "yesterday\ntoday\n");
  EXPECT_EQ(collect_recent_log_text(**sink, panic_now, 30).value(), "yesterday\ntoday\n");

  write_bytes(record_in(dir), "{\"at\":" + std::to_string(panic_now + 1) + "}");
  EXPECT_EQ(collect_recent_log_text(**sink, panic_now, 1).value(), "today\n");
  write_bytes(record_in(dir), "{\"at\":" + std::to_string(panic_now - 10) + "}");
  EXPECT_EQ(collect_recent_log_text(**sink, panic_now, 1).value(),
            "today\n{\"at\":" + std::to_string(panic_now - 10) + "}");

  write_bytes(logs / "2026-01-03.log", std::string(log::max_log_file_bytes + 1, 'x'));
  EXPECT_FALSE(collect_recent_log_text(**sink, panic_now, 7));
}

TEST(PanicRecordTest, EmptyFolderCollectsEmptyText) {
  TempDir dir;
  auto sink = open_log_sink_state(dir.path(), panic_now);
  ASSERT_TRUE(sink);
  EXPECT_EQ(collect_recent_log_text(**sink, panic_now, 3).value(), "");
  EXPECT_EQ(recent_log_excerpt(**sink, panic_now), "");
}

}  // namespace
}  // namespace ridod::reports

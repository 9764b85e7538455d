#include "commands/reports/model/queue_records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ridod::reports {
namespace {

constexpr std::string_view sample_report_text =
    R"({"schema":1,"app":"lanternhall","version":"2.10.4","commit":"0000000000000000000000000000000000000000",)"
    R"("channel":"stable","os":{"version":"10.0.19045","arch":"x64"},"kind":"panic","message":"boom",)"
    R"("at":"2026-01-05T08:09:10Z","installId":"0123456789abcdef0123456789abcdef","fingerprint":"0123456789abcdef",)"
    R"("occurrences":1})";

TEST(QueueRecordsTest, BookReadsOrRefusesAsTheTableSays) {
  struct Case {
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {R"({"windows":{},"queued":{},"sent":[],"attempts":0,"next_at":0})", true},
      {R"({"windows":{},"queued":{},"sent":[],"next_at":0})", false},
      {R"({"windows":{},"queued":{},"sent":[],"attempts":0,"next_at":0,"extra":[1,{"x":null}]})", true},
      {R"({"windows":{},"queued":{},"sent":[],"attempts":4294967296,"next_at":0})", false},
      {R"({"windows":{},"queued":{},"sent":[],"attempts":1.0,"next_at":0})", false},
      {R"({"windows":{},"queued":{},"sent":[],"attempts":4294967295,"next_at":0})", true},
      {R"({"windows":{},"windows":{},"queued":{},"sent":[],"attempts":0,"next_at":0})", false},
      {R"([{},{},[],0,0])", true},
      {R"([{},{},[],0,0,{}])", true},
      {R"([{},{},[],0,0,{},{},1])", false},
      {R"([{},{},[],0])", false},
      {R"("book")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_report_queue_book(c.text).has_value(), c.reads) << c.text;
  }
}

TEST(QueueRecordsTest, BookWritesEveryKeyInOrderAndReadsBack) {
  Book book;
  book.windows["b"] = Window{std::nullopt, 2, 10};
  book.windows["a"] = Window{5, 0, 6};
  book.queued["ff"] = Queued{"a", 3, 100};
  book.sent = {1, 2};
  book.attempts = 3;
  book.next_at = 99;
  book.sources["tool:x"] = 7;
  const auto text = write_report_queue_book(book);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            R"({"windows":{"a":{"last_sent":5,"pending":0,"touched":6},"b":{"last_sent":null,"pending":2,"touched":10}},)"
            R"("queued":{"ff":{"fingerprint":"a","at":3,"bytes":100}},"sent":[1,2],"attempts":3,"next_at":99,)"
            R"("sources":{"tool:x":7},"delivered":{}})");
  const auto back = read_report_queue_book(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->windows.at("b").last_sent, std::nullopt);
  EXPECT_EQ(back->windows.at("a").last_sent, 5);
  EXPECT_EQ(back->queued.at("ff").bytes, 100u);
}

TEST(QueueRecordsTest, WindowAndQueuedRules) {
  const auto only_two = read_report_queue_book(
      R"({"windows":{"f":{"pending":1,"touched":2,"other":true}},"queued":{},"sent":[],"attempts":0,"next_at":0})");
  ASSERT_TRUE(only_two) << only_two.error();
  EXPECT_EQ(only_two->windows.at("f").last_sent, std::nullopt);
  EXPECT_FALSE(read_report_queue_book(
      R"({"windows":{},"queued":{"a":{"fingerprint":"f","at":1,"bytes":-1}},"sent":[],"attempts":0,"next_at":0})"));
  const auto repeated = read_report_queue_book(
      R"({"windows":{},"queued":{},"sent":[],"attempts":0,"next_at":0,"sources":{"s":1,"s":2}})");
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ(repeated->sources.at("s"), 2);
}

TEST(QueueRecordsTest, DiskSourceIsOptionalAndWrittenAsNull) {
  const std::string without = std::string(R"({"report":)") + std::string(sample_report_text) + R"(,"queued_at":5})";
  const std::string with_null =
      std::string(R"({"report":)") + std::string(sample_report_text) + R"(,"queued_at":5,"source":null})";
  const auto a = read_report_queue_disk(without);
  const auto b = read_report_queue_disk(with_null);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->source, std::nullopt);
  EXPECT_EQ(b->source, std::nullopt);
  const auto written = write_report_queue_entry(*a);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, with_null);
  EXPECT_FALSE(read_report_queue_disk(R"({"queued_at":5})"));
  EXPECT_FALSE(read_report_queue_disk(with_null + "{}"));
}

}  // namespace
}  // namespace ridod::reports

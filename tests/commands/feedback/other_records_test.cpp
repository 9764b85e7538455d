// The small record forms other features read.
#include "commands/feedback/other_records.hpp"

#include <gtest/gtest.h>

namespace ridod::feedback {
namespace {

TEST(OtherRecords, SessionAndFact) {
  auto session = read_session_record(R"({"epoch":2,"state":"signedIn","extra":1})");
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->epoch, 2u);
  EXPECT_FALSE(session->sub);
  EXPECT_FALSE(read_session_record(R"({"state":"signedOut"})"));
  EXPECT_FALSE(read_session_record(R"({"epoch":1,"epoch":2,"state":"signedOut"})"));
  EXPECT_FALSE(read_session_record(R"({"epoch":1.0,"state":"signedOut"})"));
  auto array = read_session_record(R"([1,"signedOut",null])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->state, "signedOut");

  auto fact = read_localization_fact(R"({"state":"stale"})");
  ASSERT_TRUE(fact);
  EXPECT_EQ(fact->state, FactDriftState::stale);
  EXPECT_FALSE(fact->value);
  auto capital = read_localization_fact(R"({"state":"Stale"})");
  ASSERT_FALSE(capital);
  EXPECT_NE(capital.error().find("`ok`, `unknown`, `stale`"), std::string::npos) << capital.error();
}

TEST(OtherRecords, NullableRecordsAndDirectoryIds) {
  EXPECT_EQ(read_size_sha256_record("null").value(), std::nullopt);
  EXPECT_FALSE(read_size_sha256_record("{}"));
  EXPECT_EQ(read_size_sha256_record("[3,\"ab\"]").value()->size, 3u);
  EXPECT_FALSE(read_size_sha256_record(R"({"size":1,"sha256":"a","x":1})"));
  EXPECT_EQ(read_optional_saved_key("null").value(), std::nullopt);
  EXPECT_FALSE(read_optional_saved_key(R"({"name":"n","value":"v","x":1})"));
  EXPECT_EQ(read_optional_saved_key(R"({"name":"n","value":"v"})").value()->value, "v");
  EXPECT_EQ(read_directory_id("[1,2,3]").value(), (DirectoryId{1, 2, 3}));
  EXPECT_FALSE(read_directory_id("[1,2,4294967296]"));
  EXPECT_FALSE(read_directory_id("[1,2]"));
  EXPECT_FALSE(read_directory_id("[1,2,3,4]"));
  EXPECT_FALSE(read_directory_id(R"({"a":1})"));
  EXPECT_EQ(read_optional_directory_id("null").value(), std::nullopt);
}

TEST(OtherRecords, PendingMountMatch) {
  struct Mount {
    std::string key;
    std::uint32_t number = 0;
  };
  const std::optional<Mount> pending = Mount{"k", 3};
  EXPECT_TRUE(match_pending_block_mount(pending, "k", 3));
  EXPECT_FALSE(match_pending_block_mount(pending, "K", 3));
  EXPECT_FALSE(match_pending_block_mount(pending, "k", 4));
  EXPECT_FALSE(match_pending_block_mount(std::optional<Mount>{}, "k", 3));
}

}  // namespace
}  // namespace ridod::feedback

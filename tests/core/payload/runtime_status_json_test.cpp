#include "core/payload/runtime_status_json.hpp"

#include <gtest/gtest.h>

#include "core/json/json.hpp"

namespace ridod::payload {
namespace {

std::string status_text(const RuntimeStatus& status) {
  json::Writer w;
  write_runtime_status(w, status);
  return w.text();
}

TEST(RuntimeStatusJson, FailureWithAndWithoutOsCode) {
  EXPECT_EQ(status_text(classify_failure_text("拒绝访问。 (os error 5)")),
            R"j({"state":"failed","detail":{"reason":"accessDenied","osCode":5,"message":"拒绝访问。 (os error 5)"}})j");
  EXPECT_EQ(status_text(classify_failure_text("路径含链接或 reparse point")),
            R"({"state":"failed","detail":{"reason":"other","message":"路径含链接或 reparse point"}})");
  RuntimeStatus negative = classify_failure_text("x (os error -5)");
  EXPECT_EQ(status_text(negative), R"j({"state":"failed","detail":{"reason":"other","osCode":-5,"message":"x (os error -5)"}})j");
}

TEST(RuntimeStatusJson, AbsentFieldsAreLeftOutAndEmptyDetailIsAnEmptyObject) {
  EXPECT_EQ(status_text(RuntimeStatus{}), R"({"state":"waiting","detail":{}})");
  RuntimeStatus blocked{RuntimeState::blocked, Detail{RuntimeBlockReason::foreign_dwmapi, std::nullopt, std::nullopt}};
  EXPECT_EQ(status_text(blocked), R"({"state":"blocked","detail":{"reason":"foreignDwmapi"}})");
  RuntimeStatus code_only{RuntimeState::placed, Detail{std::nullopt, 32, std::nullopt}};
  EXPECT_EQ(status_text(code_only), R"({"state":"placed","detail":{"osCode":32}})");
}

TEST(RuntimeStatusJson, MembersGoIntoAnOpenObjectAfterOtherKeys) {
  json::Writer w;
  w.begin_object();
  w.key("game");
  w.string("gta6");
  write_runtime_status_members(w, RuntimeStatus{RuntimeState::adapting, {}});
  w.end_object();
  EXPECT_EQ(w.text(), R"({"game":"gta6","state":"adapting","detail":{}})");
}

TEST(RuntimeStatusJson, AdaptStateWritesOneEntryPerWord) {
  const std::pair<RuntimeState, const char*> cases[] = {
      {RuntimeState::waiting, "waiting"}, {RuntimeState::placed, "placed"},   {RuntimeState::repairing, "repairing"},
      {RuntimeState::adapting, "adapting"}, {RuntimeState::blocked, "blocked"}, {RuntimeState::failed, "failed"}};
  for (const auto& [state, word] : cases) {
    json::Writer w;
    w.begin_object();
    write_runtime_adapt_state(w, "runtime", state);
    w.end_object();
    EXPECT_EQ(w.text(), std::string(R"({"runtime":")") + word + "\"}");
  }
}

TEST(RuntimeStatusJson, JsonErrorIsClassifiedByItsDisplayText) {
  auto bad = json::from_text<std::uint32_t>("\n  1.0");
  ASSERT_FALSE(bad.has_value());
  const RuntimeStatus status = classify_failure_json_error(bad.error());
  EXPECT_EQ(status.state, RuntimeState::failed);
  EXPECT_EQ(status.detail.reason, RuntimeBlockReason::other);
  EXPECT_EQ(status.detail.os_code, std::nullopt);
  EXPECT_EQ(status.detail.message, "invalid type: floating point `1.0`, expected u32 at line 2 column 5");

  const RuntimeStatus coded = classify_failure_json_error(json::custom_error("disk full (os error 112)"));
  EXPECT_EQ(coded.detail.reason, RuntimeBlockReason::disk_full);
  EXPECT_EQ(coded.detail.os_code, 112);
}

}  // namespace
}  // namespace ridod::payload

namespace ridod::payload {
namespace {

TEST(RuntimeStatusDetail, TheDetailIsAlwaysAnObjectWithOnlyItsPresentMembersInOrder) {
  struct Case {
    Detail detail;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Detail{}, R"({"detail":{}})"},
      {Detail{RuntimeBlockReason::build_unknown, std::nullopt, std::nullopt}, R"({"detail":{"reason":"buildUnknown"}})"},
      {classify_failure_text("写入失败: No space left on device (os error 112)").detail,
       R"x({"detail":{"reason":"diskFull","osCode":112,"message":"写入失败: No space left on device (os error 112)"}})x"},
      {classify_failure_text("没有代码").detail, R"({"detail":{"reason":"other","message":"没有代码"}})"},
      {Detail{std::nullopt, -7, std::nullopt}, R"({"detail":{"osCode":-7}})"},
  };
  for (const auto& c : cases) {
    json::Writer w;
    w.begin_object();
    write_runtime_status_detail(w, "detail", c.detail);
    w.end_object();
    EXPECT_EQ(w.text(), c.expected);
  }
}

}  // namespace
}  // namespace ridod::payload

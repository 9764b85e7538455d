// The configuration block's request forms: what reads as which call and
// what is refused as a whole.
#include "blocks/configuration/config_requests.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/payload/config_payloads.hpp"

namespace ridod::blocks::config {
namespace {

// Text that does not parse is recorded as a failure and read on as a null value, so the empty
// result is not dereferenced and a mistyped literal is reported with its own text.
Result<ConfigCall, std::string> read_text(std::string_view text) {
  auto value = json::from_text<json::Value>(text);
  EXPECT_TRUE(value) << text;
  return read_config_call(value ? *value : json::Value());
}

TEST(ConfigRequests, TakenForms) {
  // args stands before name here and after it in the next request, and both give equal calls, so
  // the order of members does not matter.
  auto read = read_text(R"({"args":{"installId":"i"},"name":"config.read"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<ReadArgs>(read->call), (ReadArgs{"i", std::nullopt}));
  // A configId of null must read as one left out: the comparison below is on the whole call, not
  // only on the optional.
  auto null_config = read_text(R"({"name":"config.read","args":{"installId":"i","configId":null}})");
  ASSERT_TRUE(null_config);
  EXPECT_EQ(*null_config, *read);
  auto state = read_text(R"({"name":"config.state","args":{"installId":"i"}})");
  ASSERT_TRUE(state);
  EXPECT_FALSE(std::get<StateReadArgs>(state->call).operation_id);
  auto write = read_text(R"({"name":"config.preview","args":{"intent":"write","installId":"i","configId":"c","values":{}}})");
  ASSERT_TRUE(write);
  const auto& args = std::get<WriteArgs>(std::get<PreviewArgs>(write->call).intent);
  // The request has no fileVersion and is still taken, with the optional left empty. An empty
  // values object is likewise a good form here, while leaving values out is refused in the next
  // test.
  EXPECT_FALSE(args.file_version);
  EXPECT_TRUE(args.values.empty());
  auto restore = read_text(R"({"name":"config.preview","args":{"intent":"restore","installId":"i"}})");
  ASSERT_TRUE(restore);
  EXPECT_FALSE(std::get<RestoreArgs>(std::get<PreviewArgs>(restore->call).intent).config_id);
  // The keys arrive as b, a and the map begins with a, so values are ordered by key and not by
  // arrival. The null under b stays as an entry of its own, which is why the size is 2.
  auto values = read_text(R"({"name":"config.preview","args":{"intent":"write","installId":"i","configId":"c","values":{"b":null,"a":1}}})");
  ASSERT_TRUE(values);
  const auto& map = std::get<WriteArgs>(std::get<PreviewArgs>(values->call).intent).values;
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, "a");
  EXPECT_TRUE(map.at("b").is_null());
  // The short form is an array of the name and an array of arguments, matched by position. It has
  // to hold exactly three strings: two, or a further element after them, are refused below.
  auto pick = read_text(R"(["config.pickdirectory",["i","c","k"]])");
  ASSERT_TRUE(pick);
  EXPECT_EQ(std::get<PickDirectoryArgs>(pick->call), (PickDirectoryArgs{"i", "c", "k"}));
  // Empty ids pass, because the form only asks for strings. A planId of 5 is refused below;
  // whether an id is known is decided later, by the service.
  EXPECT_TRUE(read_text(R"({"name":"config.apply","args":{"planId":"","requestId":""}})"));
}

TEST(ConfigRequests, RefusedAsAWhole) {
  // Names, member keys and the intent are compared exactly, so one capital letter or a trailing
  // space is enough for a refusal. An unexpected member also refuses the request, be it seq beside
  // args or values inside a restore.
  for (const char* text : {
           R"({"name":"config.read","args":{"installId":"i"},"seq":1})",
           R"({"name":"config.read"})",
           R"({"name":"config.state","args":{}})",
           R"({"name":"config.undo","args":{"installId":"i","operationId":"o"}})",
           R"({"name":"config.apply","args":{"planId":5,"requestId":"r"}})",
           R"({"name":"Config.read","args":{"installId":"i"}})",
           R"({"name":"config.read ","args":{"installId":"i"}})",
           R"({"name":"config.read","args":{"InstallId":"i"}})",
           R"({"name":"config.read","args":null})",
           R"({"name":"config.preview","args":{"intent":"Write","installId":"i","configId":"c","values":{}}})",
           R"({"name":"config.preview","args":{"intent":"write","installId":"i","configId":"c"}})",
           R"({"name":"config.preview","args":{"intent":"write","installId":"i","values":{}}})",
           R"({"name":"config.preview","args":{"intent":"restore","installId":"i","values":{}}})",
           R"({"name":"config.preview","args":{"installId":"i"}})",
           R"(["config.pickdirectory",["i","c"]])",
           R"(["config.pickdirectory",["i","c","k"],1])",
           R"("config.read")",
       }) {
    EXPECT_FALSE(read_text(text)) << text;
  }
}

TEST(ConfigRequests, KeyChangeWrittenWithItsFourMembersInOrder) {
  // A null from is written out as null and not dropped. The check compares text and not parsed
  // values, which is what pins the order of the members.
  const payload::ConfigChange change{"c", "k", json::Value(), json::Value(3)};
  auto text = json::to_json_text(change);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"configId":"c","keyId":"k","from":null,"to":3})");
  auto back = json::from_text<payload::ConfigChange>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, change);
}

}  // namespace
}  // namespace ridod::blocks::config

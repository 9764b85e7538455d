#include "core/payload/redact_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/payload/value_text.hpp"
#include "support/temp_dir.hpp"

namespace ridod::payload {
namespace {

using testing::compact;
using testing::parse;

class RedactJsonValue : public ::testing::Test {
protected:
  // No profile folders from the environment: only the built-in table acts.
  ridod::testing::ScopedEnv profile_{"USERPROFILE", nullptr};
  ridod::testing::ScopedEnv appdata_{"APPDATA", nullptr};
  ridod::testing::ScopedEnv local_{"LOCALAPPDATA", nullptr};
  std::vector<text::PathRedaction> none_ = text::build_privacy_redactions({});
};

TEST_F(RedactJsonValue, BlanksSensitiveKeysAndRedactsTextsAndNumbers) {
  const auto input = parse(R"({"Password":123,"note":"write to ann@example.com please",)"
                           R"("steam":76561198000000001,"count":42,"flag":true,"nothing":null})");
  const auto out = redact_json_value(none_, input);
  EXPECT_EQ(compact(out),
            R"({"Password":"<redacted>","count":42,"flag":true,"note":"write to <redacted> please",)"
            R"("nothing":null,"steam":"<redacted>"})");
  // The unchanged number keeps its kind.
  EXPECT_EQ(out.as_object().find("count")->kind(), json::Kind::unsigned_int);
}

TEST_F(RedactJsonValue, SensitiveKeyBlanksEveryKindOfValue) {
  const auto out = redact_json_value(
      none_, parse(R"({"access_token":{"a":1},"Access-Token":[1,2],"user_id":null,"jwt":false,"ok":[{"email":"x"}]})"));
  EXPECT_EQ(compact(out), R"({"Access-Token":"<redacted>","access_token":"<redacted>","jwt":"<redacted>",)"
                          R"("ok":[{"email":"<redacted>"}],"user_id":"<redacted>"})");
}

TEST_F(RedactJsonValue, ScalarsAtTopAndInArrays) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"true", "true"},
      {"null", "null"},
      {"42", "42"},
      {"-7", "-7"},
      {"1.5", "1.5"},
      {"12345678901", R"("<redacted>")"},
      {"1234567890123", R"("<redacted>23")"},
      {R"(["a\u0000b", 76561198000000001, 5])", R"(["ab","<redacted>",5])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(redact_json_value(none_, parse(c.in))), c.out) << c.in;
  }
}

TEST_F(RedactJsonValue, KeysThatCollideAfterRedactionKeepTheLaterEntry) {
  const auto out = redact_json_value(none_, parse(R"({"C:\\Users\\Ann\\a":1,"C:\\Users\\Bob\\a":2})"));
  EXPECT_EQ(compact(out), R"({"C:\\Users\\<user>\\a":2})");
}

TEST_F(RedactJsonValue, KeysLoseNulAndPassThroughPathRedactions) {
  const std::vector<std::string> names = {"E:\\Games\\Title"};
  const auto redactions = text::build_privacy_redactions(names);
  json::Object o;
  o.insert_or_assign(std::string("E:\\Games\\Title\\bin\0x", 20), json::Value("E:\\Games\\Title"));
  const auto out = redact_json_value(redactions, json::Value(std::move(o)));
  EXPECT_EQ(compact(out), R"({"<game>\\binx":"<game>"})");
}

}  // namespace
}  // namespace ridod::payload

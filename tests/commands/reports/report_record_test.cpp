#include "commands/reports/model/report.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace ridod::reports {
namespace {

Report valid_report() {
  Report r;
  r.app = "lanternhall";
  r.version = "2.10.4";
  r.commit = std::string(40, '0');
  r.channel = "stable";
  r.os = {"10.0.19045", "x64"};
  r.kind = Kind::js_error;
  r.message = "boom";
  r.at = "2026-01-05T08:09:10Z";
  r.install_id = std::string(32, 'a');
  r.fingerprint = std::string(16, 'b');
  return r;
}

TEST(ReportRecordTest, AbsentOptionalKeysAreLeftOutAndReadBack) {
  const Report r = valid_report();
  const std::string text = write_report_text(r);
  for (const char* key : {"\"op\"", "\"code\"", "\"where\"", "\"logTail\"", "\"game\""}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  }
  const auto back = read_report_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(write_report_text(*back), text);
}

TEST(ReportRecordTest, ReadingIsStrict) {
  const std::string base = write_report_text(valid_report());
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = base;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::string bad[] = {
      with(R"("installId":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)", ""),
      with(R"("schema":1)", R"("schema":1,"extra":1)"),
      with(R"("message":"boom")", R"("message":"boom","message":"boom")"),
      with(R"("schema":1)", R"("schema":256)"),
      with(R"("schema":1)", R"("schema":-1)"),
      with(R"("occurrences":1)", R"("occurrences":1.5)"),
  };
  for (const auto& text : bad) EXPECT_FALSE(read_report_text(text)) << text;
  EXPECT_TRUE(read_report_text(with(R"("message")", R"("op":null,"message")")));
  const auto schema2 = read_report_text(with(R"("schema":1)", R"("schema":2)"));
  ASSERT_TRUE(schema2);
  EXPECT_FALSE(report_fields_valid(*schema2));
}

TEST(ReportRecordTest, KindNamesAreCaseSensitive) {
  EXPECT_EQ(match_report_kind("jsError").value(), Kind::js_error);
  const auto wrong = match_report_kind("JsError");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(),
            "unknown variant `JsError`, expected one of `panic`, `jsError`, `uncleanExit`, `opFailed`, "
            "`toolExitedEarly`, `toolSpawnFailed`, `toolReport`");
}

TEST(ReportRecordTest, ToolReportCodeForms) {
  const std::string head =
      R"({"schema":1,"app":"vortex","version":"1","commit":"x","channel":"stable","os":{"version":"1","arch":"x64"},)"
      R"("kind":"toolReport","message":"m","at":"2026-01-05T08:09:10Z")";
  struct Case {
    std::string code;
    std::optional<std::string> text;
    bool reads;
  };
  const Case cases[] = {{R"(,"code":404)", "404", true},   {R"(,"code":-5)", "-5", true},
                        {R"(,"code":"E404")", "E404", true}, {R"(,"code":null)", std::nullopt, true},
                        {R"(,"code":4.04)", std::nullopt, false}, {R"(,"code":true)", std::nullopt, false},
                        {R"(,"code":9223372036854775808)", std::nullopt, false}};
  for (const auto& c : cases) {
    const auto read = read_tool_report(head + c.code + "}");
    ASSERT_EQ(read.has_value(), c.reads) << c.code;
    if (c.reads) {
      EXPECT_EQ(read->code_text, c.text) << c.code;
    } else if (c.code != R"(,"code":true)") {
      EXPECT_EQ(read.error(), untagged_code_text);
    }
  }
  EXPECT_FALSE(read_tool_report(head + "}{}"));
}

TEST(ReportRecordTest, CodeValueForms) {
  struct Case {
    std::string_view text;
    std::optional<Code> code;  // none: the read fails with the untagged text
  };
  const Case cases[] = {
      {R"("E404")", Code{std::string("E404")}},
      {R"("")", Code{std::string()}},
      {R"("-5")", Code{std::string("-5")}},
      {R"("\u6545\u969c")", Code{std::string("故障")}},
      {"-5", Code{std::int64_t{-5}}},
      {" 0", Code{std::int64_t{0}}},
      {"9223372036854775807", Code{std::int64_t{9223372036854775807}}},
      {"-9223372036854775808", Code{std::numeric_limits<std::int64_t>::min()}},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"1.5", std::nullopt},
      {"-0.0", std::nullopt},
      {"true", std::nullopt},
      {"false", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"code":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto from_text = json::from_text<Code>(c.text);
    auto tree = json::from_text<json::Value>(c.text);
    ASSERT_TRUE(tree);
    auto from_tree = json::from_value<Code>(*tree);
    if (c.code) {
      ASSERT_TRUE(from_text) << from_text.error().display();
      EXPECT_EQ(*from_text, *c.code);
      ASSERT_TRUE(from_tree) << from_tree.error().display();
      EXPECT_EQ(*from_tree, *c.code);
      // Written back in the form it came in.
      EXPECT_EQ(json::from_text<Code>(*json::to_json_text(*c.code)).value(), *c.code);
    } else {
      ASSERT_FALSE(from_text);
      EXPECT_EQ(from_text.error().message(), untagged_code_text);
      ASSERT_FALSE(from_tree);
      EXPECT_EQ(from_tree.error().message(), untagged_code_text);
    }
  }
  // Null is an absent code; a word that only starts like null is malformed.
  EXPECT_EQ(json::from_text<std::optional<Code>>(" null").value(), std::nullopt);
  auto nope = json::from_text<std::optional<Code>>("nope");
  ASSERT_FALSE(nope);
  EXPECT_NE(nope.error().message(), untagged_code_text);
  EXPECT_EQ((Code{std::int64_t{-5}}).text(), "-5");
  EXPECT_EQ((Code{std::string("E1")}).text(), "E1");
}

TEST(ReportRecordTest, ToolReportKeepsItsCodeForm) {
  const std::string head =
      R"({"schema":1,"app":"vortex","version":"1","commit":"x","channel":"stable","os":{"version":"1","arch":"x64"},)"
      R"("kind":"toolReport","message":"m","at":"2026-01-05T08:09:10Z")";
  const std::pair<std::string, std::optional<Code>> rows[] = {
      {R"(,"code":-5)", Code{std::int64_t{-5}}},
      {R"(,"code":"any text")", Code{std::string("any text")}},
      {R"(,"code":null)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [code, expected] : rows) {
    SCOPED_TRACE(code);
    const auto read = read_tool_report(head + code + "}");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->report.code, expected);
  }
  for (std::string_view code : {R"(,"code":1.5)", R"(,"code":true)", R"(,"code":18446744073709551615)", R"(,"code":[])",
                                R"(,"code":{})"}) {
    SCOPED_TRACE(code);
    const auto read = read_tool_report(head + std::string(code) + "}");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), untagged_code_text);
  }
}

TEST(ReportRecordTest, FieldRulesTable) {
  struct Case {
    const char* what;
    void (*change)(Report&);
    bool valid;
  };
  const Case cases[] = {
      {"as built", [](Report&) {}, true},
      {"empty app", [](Report& r) { r.app.clear(); }, false},
      {"65-byte app", [](Report& r) { r.app = std::string(65, 'a'); }, false},
      {"Stable channel", [](Report& r) { r.channel = "Stable"; }, false},
      {"rc channel", [](Report& r) { r.channel = "rc"; }, true},
      {"1025-byte message", [](Report& r) { r.message = std::string(1025, 'm'); }, false},
      {"no date", [](Report& r) { r.at = "yesterday"; }, false},
      {"offset date", [](Report& r) { r.at = "2026-01-05T16:09:10+08:00"; }, true},
      {"zero occurrences", [](Report& r) { r.occurrences = 0; }, false},
      {"game key with blank", [](Report& r) { r.game = Game{"gta 6", std::nullopt}; }, false},
      {"game key alone", [](Report& r) { r.game = Game{"gta6", std::nullopt}; }, true},
  };
  for (const auto& c : cases) {
    Report r = valid_report();
    c.change(r);
    EXPECT_EQ(report_fields_valid(r), c.valid) << c.what;
  }
}

}  // namespace
}  // namespace ridod::reports

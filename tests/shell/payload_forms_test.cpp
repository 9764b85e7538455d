// The shell's wire forms: written forms keep their declared key order and
// read back to the same record; read forms accept their object and array
// forms and refuse everything else.
#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "shell/core/payload_forms.hpp"

namespace ridod::shell {
namespace {

// Writes the value, compares the text exactly, then reads that text back and compares records. T
// therefore needs a written form, a read form and operator==. The exact text comparison is what
// pins key order, since reading back alone would not show a reordering.
template <class T>
void expect_round_trip(const T& value, std::string_view text) {
  auto written = json::to_json_text(value);
  // A failed ASSERT returns from this helper before the result is dereferenced. It does not end
  // the calling test, so later round trips there still run.
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(*written, text);
  // Reads what was actually written rather than the expected text, so a wrong spelling and a
  // failure to read back are reported separately.
  auto read = json::from_text<T>(*written);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, value) << text;
}

TEST(ShellPayloadForms, WrittenFormsKeepTheirKeyOrderAndReadBack) {
  expect_round_trip(GameVersionListView{"v2", {{"v1", "Legacy"}, {"v2", "Current"}}},
                    R"({"defaultVersionId":"v2","versions":[{"versionId":"v1","label":"Legacy"},)"
                    R"({"versionId":"v2","label":"Current"}]})");
  // An empty list is written as [] and an empty id as "", so neither key disappears nor turns into
  // null.
  expect_round_trip(GameVersionListView{"", {}}, R"({"defaultVersionId":"","versions":[]})");
  // The two large numbers are the highest 32-bit and 64-bit unsigned values. A detour through
  // double would round 18446744073709551615, which needs more than 53 bits. The path holds single
  // backslashes in memory; the raw literal shows them doubled because JSON escapes them.
  expect_round_trip(LocalizationDownloadProgress{"D:\\Games\\PoE", 4294967295u, "op-1", 18446744073709551615ull, 7,
                                                 true},
                    R"({"installPath":"D:\\Games\\PoE","serverRegionId":4294967295,"operationId":"op-1",)"
                    R"("bytesDownloaded":18446744073709551615,"totalBytes":7,"cached":true})");
  // An absent region keeps its key and is written as null; the next record shows a present one as
  // a plain string.
  expect_round_trip(RunningGameInstallView{"pbz", std::nullopt, "/games/pbz", 4242, RunningGameState::started},
                    R"({"game":"pbz","region":null,"installRoot":"/games/pbz","pid":4242,"state":"started"})");
  expect_round_trip(RunningGameInstallView{"poe2", "tw", "/games/poe2", 1, RunningGameState::exited},
                    R"({"game":"poe2","region":"tw","installRoot":"/games/poe2","pid":1,"state":"exited"})");
}

TEST(ShellPayloadForms, EnumerationsTakeOnlyTheirExactStrings) {
  struct Case {
    // JSON text, not the bare name: accepted rows carry their own quotes inside the raw literal,
    // which lets unquoted 1, null and true stand as wrong-type inputs.
    std::string text;
    bool accepted;
  };
  // Matching is exact in letter case and spelling. The C++ enumerator name throne_and_liberty is
  // refused, since the wire spelling is throneAndLiberty; a reader falling back to enumerator
  // names would fail here.
  const Case games[] = {
      {R"("lostark")", true}, {R"("throneAndLiberty")", true}, {R"("poe1")", true},  {R"("aion2")", true},
      {R"("poe2")", true},    {R"("Poe1")", false},            {R"("POE1")", false}, {R"("poE1")", false},
      {R"("throne_and_liberty")", false}, {R"("")", false},     {"1", false},         {"null", false},
  };
  for (const Case& c : games) EXPECT_EQ(json::from_text<NoticeGame>(c.text).has_value(), c.accepted) << c.text;
  const Case rules[] = {
      {R"("notString")", true}, {R"("tooLong")", true},  {R"("control")", true}, {R"("forbidden")", true},
      {R"("maintenanceMessage")", true}, {R"("NotString")", false}, {R"("not_string")", false},
      {R"("Control")", false},  {"true", false},
  };
  for (const Case& c : rules) EXPECT_EQ(json::from_text<NoticeRule>(c.text).has_value(), c.accepted) << c.text;
  // The tables prove acceptance but not which enumerator comes out. These two lines pin the value
  // for names whose wire spelling differs from the C++ one.
  EXPECT_EQ(json::from_text<NoticeGame>(R"("throneAndLiberty")").value(), NoticeGame::throne_and_liberty);
  EXPECT_EQ(json::from_text<NoticeRule>(R"("maintenanceMessage")").value(), NoticeRule::maintenance_message);
}

TEST(ShellPayloadForms, SessionFormsAcceptObjectsAndArraysOnly) {
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  // Ids must be written as unsigned integers: 3.0 is refused although its value is whole, and
  // 18446744073709551616 is one past the 64-bit maximum. Objects need both keys and tolerate no
  // extra one; arrays are positional and need exactly two elements, so both [1] and a third
  // element fail.
  const Case sessions[] = {
      {"object", R"({"accountId":42,"accessToken":"t"})", true},
      {"array", R"([42,"t"])", true},
      {"largest id", R"({"accountId":18446744073709551615,"accessToken":"t"})", true},
      {"negative id", R"({"accountId":-1,"accessToken":"t"})", false},
      {"float id", R"({"accountId":3.0,"accessToken":"t"})", false},
      {"id above range", R"({"accountId":18446744073709551616,"accessToken":"t"})", false},
      {"extra key", R"({"accountId":1,"accessToken":"t","refresh":"x"})", false},
      {"missing token", R"({"accountId":1})", false},
      {"null token", R"({"accountId":1,"accessToken":null})", false},
      {"short array", R"([1])", false},
      {"long array", R"([1,"t",2])", false},
      {"wrong element type", R"(["1","t"])", false},
      {"string", R"("1:t")", false},
  };
  for (const Case& c : sessions) EXPECT_EQ(json::from_text<Session>(c.text).has_value(), c.accepted) << c.what;
  // Fixes the positions in the array form: account id first, token second.
  auto session = json::from_text<Session>(R"([7,"secret"])");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->account_id, 7u);
  EXPECT_EQ(session->access_token, "secret");

  // loginInstance may be null or left out of the object, while tokenGeneration is required. The
  // array form has no such leniency about length: [null,3] is read, but ["li"] is refused because
  // a position is missing.
  const Case stamps[] = {
      {"object", R"({"loginInstance":"li","tokenGeneration":3})", true},
      {"null instance", R"({"loginInstance":null,"tokenGeneration":0})", true},
      {"array", R"(["li",3])", true},
      {"array with null", R"([null,3])", true},
      {"missing instance", R"({"tokenGeneration":3})", true},
      {"negative generation", R"({"loginInstance":"li","tokenGeneration":-3})", false},
      {"float generation", R"({"loginInstance":"li","tokenGeneration":1.5})", false},
      {"extra key", R"({"loginInstance":"li","tokenGeneration":3,"x":1})", false},
      {"missing generation", R"({"loginInstance":"li"})", false},
      {"short array", R"(["li"])", false},
      {"instance not a string", R"({"loginInstance":5,"tokenGeneration":3})", false},
  };
  for (const Case& c : stamps) EXPECT_EQ(json::from_text<SessionStamp>(c.text).has_value(), c.accepted) << c.what;
  // Null must arrive as an empty optional, not as an empty string. The extra parentheses around
  // the expected record keep the macro from splitting its braces at the comma.
  EXPECT_EQ(json::from_text<SessionStamp>(R"({"loginInstance":null,"tokenGeneration":9})").value(),
            (SessionStamp{std::nullopt, 9}));
}

TEST(ShellPayloadForms, FeedbackFormReadsWholeOrNotAtAll) {
  // A context with all seven keys filled in, spliced into the form below. The adjacent raw
  // literals join into one JSON object, so the comma ending the first piece is needed.
  const std::string context =
      R"({"game":"poe2","gameDir":"/games/poe2","region":"tw","toolIds":["t1"],"accountId":5,)"
      R"("language":"zh-CN","settings":{"autoPrepare":true,"autoOpen":{"t1":false},"sendErrorReports":null}})";
  // The description is empty on purpose: an empty text is accepted, whereas the table below
  // refuses a form that lacks the key.
  auto form = json::from_text<Form>(R"({"context":)" + context + R"(,"category":"voice","description":""})");
  ASSERT_TRUE(form) << form.error().display();
  EXPECT_EQ(form->category, payload::LanternhallLocalizationKind::voice);
  EXPECT_EQ(form->context.game_dir, "/games/poe2");
  EXPECT_EQ(form->context.account_id, 5u);
  ASSERT_TRUE(form->context.settings);
  // The expected map stands in parentheses because the commas in its type and braces would
  // otherwise be taken as macro argument separators.
  EXPECT_EQ(form->context.settings->auto_open, (std::map<std::string, bool>{{"t1", false}}));
  EXPECT_FALSE(form->context.settings->send_error_reports);

  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  // Context fields may be missing, but the form's own three keys may not. For autoOpen, missing
  // and null differ: {"settings":{}} is read, {"autoOpen":null} is refused. In array form a
  // context needs all seven positions, though each may be null. A category is also accepted as a
  // one-key object holding null. One bad nested value, such as a numeric tool id, refuses the
  // whole form.
  const Case cases[] = {
      {"empty context", R"({"context":{},"category":"tool","description":"x"})", true},
      {"array form", R"([[null,null,null,null,null,null,null],"lanternhall","x"])", true},
      {"one-key category", R"({"context":{},"category":{"localization":null},"description":"x"})", true},
      {"missing autoOpen is empty", R"({"context":{"settings":{}},"category":"tool","description":"x"})", true},
      {"missing description", R"({"context":{},"category":"tool"})", false},
      {"missing context", R"({"category":"tool","description":"x"})", false},
      {"extra key", R"({"context":{},"category":"tool","description":"x","more":1})", false},
      {"unknown category", R"({"context":{},"category":"Tool","description":"x"})", false},
      {"unknown context key", R"({"context":{"gamedir":"x"},"category":"tool","description":"x"})", false},
      {"negative account", R"({"context":{"accountId":-1},"category":"tool","description":"x"})", false},
      {"float account", R"({"context":{"accountId":1.0},"category":"tool","description":"x"})", false},
      {"null autoOpen", R"({"context":{"settings":{"autoOpen":null}},"category":"tool","description":"x"})", false},
      {"autoOpen not booleans", R"({"context":{"settings":{"autoOpen":{"t":1}}},"category":"tool","description":"x"})",
       false},
      {"tool ids not texts", R"({"context":{"toolIds":[1]},"category":"tool","description":"x"})", false},
      {"short context array", R"([[null,null],"tool","x"])", false},
      {"short form array", R"([{},"tool"])", false},
      {"description not text", R"({"context":{},"category":"tool","description":1})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(json::from_text<Form>(c.text).has_value(), c.accepted) << c.what;
}

// As a command argument, a refused form is the dispatcher's argument error
// naming the command and the argument.
TEST(ShellPayloadForms, RefusalsNameTheCommandAndArgument) {
  // Parsed to a generic Value first, because read_argument picks single arguments by key out of an
  // already parsed payload.
  auto payload = json::from_text<json::Value>(R"({"game":"POE1","rule":"tooLong"})");
  ASSERT_TRUE(payload);
  auto game = json::read_argument<NoticeGame>(&*payload, "localization_notice_rejected", "game");
  ASSERT_FALSE(game);
  // The prefix is compared exactly, while the rest of the message is just searched for the refused
  // value, so the wording of the reason can change without breaking this test.
  EXPECT_TRUE(game.error().starts_with("invalid args `game` for command `localization_notice_rejected`: "))
      << game.error();
  EXPECT_NE(game.error().find("POE1"), std::string::npos) << game.error();
  // The same payload still yields its good argument after the bad one was refused: each read
  // stands on its own.
  auto rule = json::read_argument<NoticeRule>(&*payload, "localization_notice_rejected", "rule");
  ASSERT_TRUE(rule);
  EXPECT_EQ(*rule, NoticeRule::too_long);
}

}  // namespace
}  // namespace ridod::shell

// The configuration change report and its entries, read and written, as
// tables of texts.
#include "core/payload/config_payloads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/payload/task_records.hpp"

namespace ridod::payload {
namespace {

// Builds a report with two changes and one kept entry. The second change has a null old value and
// a non-ASCII new one, and the recovery state stays unset, so the written form has to deal with
// each of these.
ConfigReport sample_report() {
  ConfigReport report;
  report.changes.push_back(ConfigChange{"cfg", "fov", json::Value(90u), json::Value(100u)});
  report.changes.push_back(ConfigChange{"cfg", "name", json::Value(), json::Value("新")});
  report.kept.push_back(ConfigKept{"cfg", "vsync", KeepReason::read_only});
  report.undoable = true;
  return report;
}

TEST(ConfigReport, WrittenFormAndRoundTrip) {
  const auto report = sample_report();
  const auto text = json::to_json_text(report).value();
  // Entries written straight to text keep the order configId, keyId, from, to, whereas the same
  // change built as a `json::Value` sorts `from` before `keyId`. The unset recovery state leaves
  // no key behind.
  EXPECT_EQ(text,
            R"({"changes":[{"configId":"cfg","keyId":"fov","from":90,"to":100},)"
            R"({"configId":"cfg","keyId":"name","from":null,"to":"新"}],)"
            R"("kept":[{"configId":"cfg","keyId":"vsync","reason":"read_only"}],"undoable":true})");
  EXPECT_EQ(json::from_text<ConfigReport>(text).value(), report);

  auto pending = report;
  pending.recovery = RecoveryState::pending;
  pending.undoable = false;
  const auto pending_text = json::to_json_text(pending).value();
  // With a recovery state set, its key goes between `kept` and `undoable`. The closing brace in
  // the searched text also pins `undoable` as the last key.
  EXPECT_NE(pending_text.find(R"("recovery":"pending","undoable":false})"), std::string::npos) << pending_text;
  EXPECT_EQ(json::from_text<ConfigReport>(pending_text).value(), pending);
}

// One row of the reading table: a text with either the report it must give or the start of the
// error it must cause. The name is put in failure messages to tell the rows apart.
struct ReportCase {
  std::string name;
  std::string text;
  std::optional<ConfigReport> expected;  // none: refused with `error`
  // The default lets rows that expect a report leave the error out.
  std::string error = {};
};

TEST(ConfigReport, ReadingRules) {
  ConfigReport empty;
  ConfigReport rolled_back;
  rolled_back.recovery = RecoveryState::rolled_back;
  ConfigReport undoable;
  undoable.undoable = true;
  // Serves two rows, the change without `from` and the change as an array with null in that place:
  // both must read as a null old value.
  ConfigReport with_change;
  with_change.changes.push_back(ConfigChange{"c", "k", json::Value(), json::Value(1u)});
  // Object and array forms differ in what may be absent. An object may omit `recovery`, which
  // reads as unset, but an array needs all four places, so `[[],[],null]` fails with length 3 and
  // `[[],[],null,true]` is read. Several refused rows lack more than one thing, and their errors
  // show the order of the checks: `{"kept":[]}` names `changes` and not `undoable`, and a fault
  // inside an entry is reported before the missing `undoable`.
  const std::vector<ReportCase> cases = {
      {"without recovery", R"({"changes":[],"kept":[],"undoable":false})", empty},
      // A report that does not say whether it can be undone is not read as
      // "not undoable": it is refused like any other incomplete record.
      {"without undoable", R"({"changes":[],"kept":[]})", std::nullopt, "missing field `undoable`"},
      {"array without undoable", R"([[],[],null])", std::nullopt, "invalid length 3"},
      {"null recovery", R"({"changes":[],"kept":[],"recovery":null,"undoable":false})", empty},
      {"rolled back", R"({"changes":[],"kept":[],"recovery":"rolled_back","undoable":false})", rolled_back},
      {"full array", R"([[],[],null,true])", undoable},
      {"change without from", R"({"changes":[{"configId":"c","keyId":"k","to":1}],"kept":[],"undoable":false})", with_change},
      {"change as array", R"({"changes":[["c","k",null,1]],"kept":[],"undoable":false})", with_change},
      {"unknown key", R"({"changes":[],"kept":[],"note":1})", std::nullopt,
       "unknown field `note`, expected one of `changes`, `kept`, `recovery`, `undoable`"},
      {"repeated key", R"({"changes":[],"kept":[],"kept":[]})", std::nullopt, "duplicate field `kept`"},
      {"missing changes", R"({"kept":[]})", std::nullopt, "missing field `changes`"},
      {"missing kept", R"({"changes":[]})", std::nullopt, "missing field `kept`"},
      {"array without recovery", R"([[],[]])", std::nullopt, "invalid length 2"},
      {"unknown recovery", R"({"changes":[],"kept":[],"recovery":"done"})", std::nullopt,
       "unknown variant `done`, expected `pending` or `rolled_back`"},
      {"bad keep reason", R"({"changes":[],"kept":[{"configId":"c","keyId":"k","reason":"locked"}]})", std::nullopt,
       "unknown variant `locked`, expected one of `changed`, `parse_error`, `read_only`"},
      {"kept with another key", R"({"changes":[],"kept":[{"configId":"c","keyId":"k","reason":"changed","x":1}]})",
       std::nullopt, "unknown field `x`, expected one of `configId`, `keyId`, `reason`"},
      {"kept without reason", R"({"changes":[],"kept":[{"configId":"c","keyId":"k"}]})", std::nullopt,
       "missing field `reason`"},
      {"change with another key", R"({"changes":[{"configId":"c","keyId":"k","from":1,"to":2,"by":3}],"kept":[]})",
       std::nullopt, "unknown field `by`, expected one of `configId`, `keyId`, `from`, `to`"},
      {"undoable not a boolean", R"({"changes":[],"kept":[],"undoable":1})", std::nullopt,
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto from_text = json::from_text<ConfigReport>(c.text);
    // The same text is first read into a plain tree and the report is then taken from that, so
    // both ways in are held to the same result. The plain read has to succeed for refused rows
    // too, since those texts are well-formed JSON that only breaks the report's rules.
    auto from_value = json::from_value<ConfigReport>(json::from_text<json::Value>(c.text).value());
    // Accepted rows compare both reads with the expected report. Refused rows judge the read from
    // text only.
    if (c.expected) {
      ASSERT_TRUE(from_text) << c.name << ": " << from_text.error().display();
      EXPECT_EQ(*from_text, *c.expected) << c.name;
      if (c.name != "repeated key") {
        ASSERT_TRUE(from_value) << c.name << ": " << from_value.error().display();
        EXPECT_EQ(*from_value, *c.expected) << c.name;
      }
    } else {
      ASSERT_FALSE(from_text) << c.name;
      // A prefix is enough, so a row such as "invalid length 3" need not spell out the rest of the
      // message.
      EXPECT_TRUE(from_text.error().display().starts_with(c.error)) << c.name << ": " << from_text.error().display();
    }
  }
}

TEST(ConfigTaskState, ResultIsTheTypedReport) {
  // A snapshot whose result breaks the report's rules does not read.
  auto bad = json::from_text<ConfigTaskSnapshot>(
      R"({"operationId":"a","revision":1,"status":"partial","error":null,)"
      R"("result":{"changes":[],"kept":[{"configId":"c","keyId":"k","reason":"nope"}]}})");
  ASSERT_FALSE(bad);
  auto unknown = json::from_text<ConfigTaskSnapshot>(
      R"({"operationId":"a","revision":1,"status":"succeeded","error":null,"result":{"changes":[],"kept":[],"x":0}})");
  ASSERT_FALSE(unknown);
  // `error` and `result` are absent here as well, but the message is about the status word, so an
  // unknown word is what gets reported.
  auto status = json::from_text<ConfigTaskSnapshot>(R"({"operationId":"a","revision":1,"status":"ready"})");
  ASSERT_FALSE(status);
  // The list fixes the five accepted words and their order; adding or renaming a status changes
  // this text.
  EXPECT_TRUE(status.error().display().starts_with(
      "unknown variant `ready`, expected one of `writing`, `recovery_pending`, `succeeded`, `partial`, `failed`"))
      << status.error().display();
}

}  // namespace
}  // namespace ridod::payload

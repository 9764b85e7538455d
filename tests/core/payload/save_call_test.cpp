// The saves block's request reader as a table: every kind, both forms, the
// two meanings of null, and each refusal.
#include "core/payload/save_call.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/payload/value_text.hpp"

namespace ridod::payload {
namespace {

using testing::parse;

Result<SaveCall, std::string> read_call_text(std::string_view text) { return read_save_call(parse(text)); }

TEST(SaveCallReader, TheThreeFormsOfReadAreOneRequest) {
  SaveCall expected;
  expected.kind = SaveCallKind::read;
  expected.install_id = "i1";
  for (const char* text : {R"({"name":"save.list","args":{"installId":"i1"}})",
                           R"({"args":{"installId":"i1"},"name":"save.read"})", R"(["save.read",{"installId":"i1"}])"}) {
    auto call = read_call_text(text);
    ASSERT_TRUE(call) << text << ": " << call.error();
    EXPECT_EQ(*call, expected) << text;
  }
}

TEST(SaveCallReader, EveryKindWithItsArguments) {
  struct Row {
    const char* text;
    SaveCallKind kind;
    bool changes;
  };
  const Row rows[] = {
      {R"(["save.profiles",{"installId":"i"}])", SaveCallKind::profiles, false},
      {R"(["save.retry",{"installId":"i"}])", SaveCallKind::retry, true},
      {R"(["save.pickplayer",{"installId":"i","choice":"c"}])", SaveCallKind::pick_player, false},
      {R"(["save.slots",{"installId":"i","sourceId":"s"}])", SaveCallKind::slots, false},
      {R"(["save.thumbnail",{"installId":"i","slotId":"x"}])", SaveCallKind::thumbnail, false},
      {R"(["save.preview",{"installId":"i","source":{"kind":"library","artifactId":"a"}}])", SaveCallKind::preview, false},
      {R"(["save.importsources",{"installId":"i"}])", SaveCallKind::import_sources, false},
      {R"(["save.state",{"installId":"i","operationId":"o"}])", SaveCallKind::state, false},
      {R"(["save.snapshot",{"installId":"i","requestId":"r"}])", SaveCallKind::snapshot, true},
      {R"(["save.restore",{"planId":"p","requestId":"r"}])", SaveCallKind::restore, true},
      {R"(["save.delete",{"installId":"i","snapshotId":"s","requestId":"r"}])", SaveCallKind::remove, true},
  };
  for (const auto& row : rows) {
    auto call = read_call_text(row.text);
    ASSERT_TRUE(call) << row.text << ": " << call.error();
    EXPECT_EQ(call->kind, row.kind) << row.text;
    EXPECT_EQ(save_call_changes_saves(call->kind), row.changes) << row.text;
    EXPECT_EQ(call->install_id, call->kind == SaveCallKind::restore ? "" : "i") << row.text;
  }
  auto del = read_call_text(R"(["save.delete",{"installId":"i","snapshotId":"s","requestId":"r"}])");
  EXPECT_EQ(del->snapshot_id, "s");
  EXPECT_EQ(del->request_id, "r");
  auto preview = read_call_text(R"(["save.preview",{"installId":"i","source":{"kind":"library","artifactId":"a"}}])");
  ASSERT_TRUE(preview->source);
  EXPECT_EQ(*preview->source, Source{source::Library{"a"}});
  auto restore = read_call_text(R"({"name":"save.restore","args":{"requestId":"r","planId":"p"}})");
  EXPECT_EQ(restore->plan_id, "p");
}

TEST(SaveCallReader, NullAndAbsentOptionalArguments) {
  auto no_choice = read_call_text(R"(["save.pickplayer",{"installId":"i","choice":null}])");
  auto absent_choice = read_call_text(R"(["save.pickplayer",{"installId":"i"}])");
  ASSERT_TRUE(no_choice);
  ASSERT_TRUE(absent_choice);
  EXPECT_FALSE(no_choice->choice);
  EXPECT_EQ(*no_choice, *absent_choice);
  auto slots = read_call_text(R"(["save.slots",{"installId":"i"}])");
  ASSERT_TRUE(slots);
  EXPECT_FALSE(slots->source_id);
  EXPECT_FALSE(read_call_text(R"(["save.slots",{"installId":"i","sourceId":null}])"));
  auto state = read_call_text(R"(["save.state",{"installId":"i","operationId":null}])");
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->operation_id);
}

TEST(SaveCallReader, RefusalsTable) {
  const char* refused[] = {
      R"({"name":"save.read","args":{"installId":"i"},"extra":1})",    // a third key
      R"({"name":"save.read","args":["i"]})",                          // arguments as an array
      R"({"name":"save.read"})",                                       // no args
      R"({"args":{"installId":"i"}})",                                 // no name
      R"(["save.read"])",                                              // one element
      R"([])",                                                         // none
      R"(["save.read",{"installId":"i"},1])",                          // a third element
      R"(["Save.Read",{"installId":"i"}])",                            // letter case
      R"([1,{"installId":"i"}])",                                      // a number as the name
      R"([null,{"installId":"i"}])",                                   // null as the name
      R"([["save.read"],{"installId":"i"}])",                          // an array as the name
      R"(["save.read","i"])",                                          // a string as the arguments
      R"(["save.read",null])",                                         // null as the arguments
      R"(["save.read",{}])",                                           // required argument missing
      R"(["save.read",{"installId":7}])",                              // not a string
      R"(["save.read",{"installId":null}])",                           // null where a string is required
      R"(["save.restore",{"installId":"i","planId":"p","requestId":"r"}])",  // installId in a restore
      R"(["save.delete",{"installId":"i","snapshotId":"s"}])",         // no requestId
      R"(["save.thumbnail",{"installId":"i","slotId":3}])",            // a number slot id
      R"(["save.preview",{"installId":"i"}])",                         // no source
      R"(["save.preview",{"installId":"i","source":{"kind":"nope"}}])",  // a refused source
      R"(["save.pickplayer",{"installId":"i","choice":1}])",           // choice neither string nor null
      R"("save.read")",                                                // neither object nor array
      R"(null)",
  };
  for (const char* text : refused) EXPECT_FALSE(read_call_text(text)) << text;
}

}  // namespace
}  // namespace ridod::payload

/*
 * Checks the writers that put one named member into an object that is already open, and the text
 * form of CloudPauseReason. In the success cases one json::Writer is passed from call to call, so
 * the commas, line breaks and member order in the finished text show how the calls fit together.
 * The refusal cases look at the returned error and at what the writer holds afterwards, because a
 * member may go in only while an object is open and no earlier error is stored.
 */
#include "core/payload/single_field_writers.hpp"

#include <gtest/gtest.h>

#include "core/payload/task_records.hpp"

namespace ridod::payload {
namespace {

TEST(SingleFieldWriters, AbsentValuesAreNullAndEmptyListsAreBrackets) {
  json::Writer w;
  w.begin_object();
  ASSERT_TRUE(write_field_host_range(w, std::optional<Tally>()));
  ASSERT_TRUE(write_field_exit_code(w, std::nullopt));
  ASSERT_TRUE(write_field_blobs(w, std::vector<Tally>{}));
  ASSERT_TRUE(write_field_tag(w, std::string("news")));
  ASSERT_TRUE(write_field_exit_code_value(w, -1));
  // The map is given with b before a, but std::map iterates in key order, so a comes out first.
  // The empty braces for a make a Tally of zeros, written in full and not as null.
  ASSERT_TRUE(write_field_append(w, std::map<std::string, Tally>{{"b", {1, 2, 3, true}}, {"a", {}}}));
  ASSERT_TRUE(write_field_retry(w, CloudPauseReason::capacity));
  w.end_object();
  EXPECT_EQ(*std::move(w).finish(),
            R"({"host_range":null,"exit_code":null,"blobs":[],"tag":"news","exitCode":-1,)"
            R"("append":{"a":{"files":0,"bytes":0,"skipped":0,"limited":false},)"
            R"("b":{"files":1,"bytes":2,"skipped":3,"limited":true}},"retry":"capacity"})");
}

TEST(SingleFieldWriters, IndentedFormPutsTheFirstKeyOnANewLine) {
  json::Writer w(json::Style::pretty);
  w.begin_object();
  ASSERT_TRUE(write_field_exit_code_value(w, 3));
  ASSERT_TRUE(write_field_sources(w, std::vector<std::string>{"a"}));
  // An empty list stays as [] on one line even in the indented style, while the one-element list
  // above is spread over three.
  ASSERT_TRUE(write_field_evidence(w, std::vector<std::string>{}));
  ASSERT_TRUE(write_field_pending_action(w, std::optional<std::string>()));
  w.end_object();
  EXPECT_EQ(*std::move(w).finish(),
            "{\n  \"exitCode\": 3,\n  \"sources\": [\n    \"a\"\n  ],\n  \"evidence\": [],\n  \"pendingAction\": null\n}");
}

TEST(SingleFieldWriters, SnapshotAndWriterFieldsOfRowsAndApprovals) {
  json::Writer w;
  w.begin_object();
  // The state members follow operationId and revision at the same level, so the snapshot has no
  // nested state object.
  ASSERT_TRUE(write_field_snapshot(w, LogExportTaskSnapshot{"mods-1", 0, {"succeeded", 1, 2}}));
  ASSERT_TRUE(write_field_writer(w, PermissionGroup::config));
  w.end_object();
  EXPECT_EQ(*std::move(w).finish(),
            R"({"snapshot":{"operationId":"mods-1","revision":0,"status":"succeeded","fileCount":1,"size":2},)"
            R"("writer":"config"})");
}

TEST(SingleFieldWriters, AFailedWriterFailsAtOnceAndWritesNothing) {
  json::Writer w;
  w.begin_object();
  // The stored error is what the later calls return, so both must report the earlier failure and
  // leave the text as it was.
  w.fail(json::custom_error("earlier failure"));
  const auto before = w.text();
  auto snapshot = write_field_snapshot(w, LogExportTaskSnapshot{});
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().message(), "earlier failure");
  auto writer = write_field_writer(w, PermissionGroup::managed);
  ASSERT_FALSE(writer);
  EXPECT_EQ(w.text(), before);
}

TEST(SingleFieldWriters, ANestedFailureEndsTheMember) {
  json::Writer w;
  w.begin_object();
  auto origin = write_field_profile_origin(w, std::optional<UploadOrigin>(UploadOrigin::unknown));
  ASSERT_FALSE(origin);
  // Only the returned error is compared here, so nothing is fixed about how much of the member
  // reached the text.
  EXPECT_EQ(origin.error().message(), "the enum variant UploadOrigin::Unknown cannot be serialized");
}

TEST(SingleFieldWriters, AWriterWithoutAnOpenObjectRefusesTheMember) {
  json::Writer top;  // nothing open
  ASSERT_FALSE(write_field_writer(top, PermissionGroup::managed));
  // The refusal also marks the writer itself as failed, so later calls on it cannot carry on as if
  // nothing happened.
  EXPECT_TRUE(top.failed());
  json::Writer in_array;
  in_array.begin_array();
  ASSERT_FALSE(write_field_writer(in_array, PermissionGroup::managed));
  // Only the opening bracket remains, which shows that the key was not half written before the
  // refusal.
  EXPECT_EQ(in_array.text(), "[");
}

TEST(CloudPauseReason, TextFormsAndRefusals) {
  std::string out;
  write_cloud_pause_reason_json(CloudPauseReason::other, out);
  EXPECT_EQ(out, "\"other\"");
  EXPECT_EQ(*read_cloud_pause_reason(R"("capacity")"), CloudPauseReason::capacity);
  // A variant may also be an object whose single key is the word. Its value has to be null, so the
  // 1 further down is refused.
  EXPECT_EQ(*read_cloud_pause_reason(R"( {"other" : null} )"), CloudPauseReason::other);
  auto unknown = read_cloud_pause_reason(R"("quota")");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown variant `quota`, expected `capacity` or `other`");
  auto not_null = read_cloud_pause_reason(R"({"other":1})");
  ASSERT_FALSE(not_null);
  EXPECT_EQ(not_null.error().message(), "invalid type: integer `1`, expected unit");
}

}  // namespace
}  // namespace ridod::payload

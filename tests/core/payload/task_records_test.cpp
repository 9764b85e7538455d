/*
 * Checks task snapshots, which consist of an operation id, a revision and a state whose type
 * depends on the kind of task. In JSON the envelope and the state share one flat object, so
 * reading has to separate the envelope members from the rest and hand that rest to the state's
 * reader. The tests follow this path in both directions, through text and through json::Value, and
 * then call the state readers directly with such left-over members. Status words, counts and
 * refusal messages are compared exactly.
 */
#include "core/payload/task_records.hpp"

#include <gtest/gtest.h>

namespace ridod::payload {
namespace {

// State cannot be deduced from a text argument, so each call names it. The snapshot type around it
// follows from that choice.
template <class State>
json::JsonResult<Snapshot<State>> read(std::string_view text) {
  return json::from_text<Snapshot<State>>(text);
}

// Absent optional members are written as null and not left out. The member order belongs to the
// kind: a config snapshot has error before result, a save snapshot has them the other way round.
TEST(TaskSnapshot, EachKindWritesItsMembersInOrderWithNulls) {
  EXPECT_EQ(*json::to_json_text(ConfigTaskSnapshot{"mods-1", 4, {ConfigTaskState::recovery_pending, {}, {}}}),
            R"({"operationId":"mods-1","revision":4,"status":"recovery_pending","error":null,"result":null})");
  EXPECT_EQ(*json::to_json_text(LogExportTaskSnapshot{"mods-2", 0, {"succeeded", 3, 1200}}),
            R"({"operationId":"mods-2","revision":0,"status":"succeeded","fileCount":3,"size":1200})");
  // The braces {5, 900, 2, true} fill the tally in the order files, bytes, skipped, limited, and
  // it stays a nested object under removed.
  EXPECT_EQ(*json::to_json_text(CacheTaskSnapshot{"mods-3", 1, {CacheClearStatus::partial, {5, 900, 2, true}, "interrupted"}}),
            R"({"operationId":"mods-3","revision":1,"status":"partial",)"
            R"("removed":{"files":5,"bytes":900,"skipped":2,"limited":true},"reason":"interrupted"})");
  EXPECT_EQ(*json::to_json_text(CloudSaveTaskSnapshot{"mods-4", 2, {"uploading", 10, std::nullopt, {}, {}}}),
            R"({"operationId":"mods-4","revision":2,"status":"uploading","doneBytes":10,"totalBytes":null,)"
            R"("error":null,"result":null})");
  EXPECT_EQ(*json::to_json_text(SaveTaskSnapshot{"mods-5", 6, {"failed", {}, json::Value(json::Object{{"code", "locked"}})}}),
            R"({"operationId":"mods-5","revision":6,"status":"failed","result":null,"error":{"code":"locked"}})");
  EXPECT_EQ(*json::to_json_text(ManagedTaskSnapshot{
                "mods-6", 9, {"i1", ManagedIntent::disable, ManagedTaskStatus::awaiting_confirmation,
                              ManagedWaitReason::plan_changed, Failure{TaskError::failed, "plan_changed"}, {}}}),
            R"({"operationId":"mods-6","revision":9,"installId":"i1","intent":"disable",)"
            R"("status":"awaiting_confirmation","waitReason":"plan_changed",)"
            R"("error":{"code":"failed","reason":"plan_changed"},"result":null})");
  EXPECT_EQ(*json::to_json_text(DownloadTaskSnapshot{"mods-7", 5, {"a", "1.0", DownloadStatus::downloading, 7, std::nullopt, {}}}),
            R"({"operationId":"mods-7","revision":5,"artifactId":"a","version":"1.0","status":"downloading",)"
            R"("doneBytes":7,"totalBytes":null,"error":null})");
}

TEST(TaskSnapshot, RoundTripsEveryKind) {
  // The check is generic because the snapshot types differ. An ASSERT that fails leaves only this
  // lambda, so the remaining kinds are still tried.
  const auto check = [](const auto& snapshot) {
    using S = std::decay_t<decltype(snapshot)>;
    const auto text = *json::to_json_text(snapshot);
    auto back = json::from_text<S>(text);
    ASSERT_TRUE(back) << text << ": " << back.error().display();
    EXPECT_EQ(*back, snapshot) << text;
    // Second way back: the text becomes a json::Value first and the snapshot is read from that.
    // Both ways must agree with the original.
    auto from_value = json::from_value<S>(*json::from_text<json::Value>(text));
    ASSERT_TRUE(from_value) << from_value.error().display();
    EXPECT_EQ(*from_value, snapshot) << text;
  };
  check(ConfigTaskSnapshot{"a", 1, {ConfigTaskState::succeeded, {}, ConfigReport{{}, {}, std::nullopt, true}}});
  check(SaveTaskSnapshot{"b", 2, {"running", json::Value(json::Array{1u, "x"}), {}}});
  // max_revision is used here to show that the highest revision the store allows survives the trip
  // without loss.
  check(CloudSaveTaskSnapshot{"c", max_revision, {"done", 99, 100u, {}, json::Value("ok")}});
  check(ManagedTaskSnapshot{"d", 0, {"i", ManagedIntent::install, ManagedTaskStatus::queued,
                                    ManagedWaitReason::waiting_for_game_exit, {}, {}}});
  check(DownloadTaskSnapshot{"e", 3, {"art", "2", DownloadStatus::failed, 1, 2u,
                                     TaskFailure{TaskError::failed, TransferReason::disk_full}}});
  check(CacheTaskSnapshot{"f", 1, {CacheClearStatus::succeeded, {1, 2, 0, false}, {}}});
  check(LogExportTaskSnapshot{"g", 0, {"succeeded", 0, 0}});
}

TEST(TaskSnapshot, UnknownMembersAreDroppedWhereverTheyStand) {
  auto config = read<TaskOutcome<>>(
      R"({"note":[1,{"x":2}],"operationId":"a","revision":3,"status":"succeeded","extra":"x"})");
  ASSERT_TRUE(config) << config.error().display();
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // several macro arguments.
  EXPECT_EQ(*config, (ConfigTaskSnapshot{"a", 3, {ConfigTaskState::succeeded, {}, {}}}));
  // Writing the snapshot again gives only the known members, so note and extra are lost by a read
  // followed by a write.
  EXPECT_EQ(*json::to_json_text(*config),
            R"({"operationId":"a","revision":3,"status":"succeeded","error":null,"result":null})");
  // A cache clean-up whose reason is null has none.
  auto cache = read<CacheClearOutcome>(
      R"({"operationId":"c","revision":0,"status":"clearing","removed":[0,0,0,false],"reason":null})");
  ASSERT_TRUE(cache) << cache.error().display();
  EXPECT_FALSE(cache->state.reason.has_value());
  // A download snapshot without totalBytes and error reads with both absent.
  auto download = read<DownloadTaskState>(
      R"({"operationId":"d","revision":1,"artifactId":"a","version":"v","status":"ready","doneBytes":5})");
  ASSERT_TRUE(download) << download.error().display();
  EXPECT_FALSE(download->state.total_bytes.has_value());
  EXPECT_FALSE(download->state.error.has_value());
}

TEST(TaskSnapshot, RefusalsOfTheEnvelopeAndTheState) {
  // An input text together with the message expected when it is refused.
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Read as download snapshots unless said otherwise.
  const Case cases[] = {
      {"[]", "invalid type: sequence, expected struct Snapshot"},
      {"null", "invalid type: null, expected struct Snapshot"},
      {R"("x")", R"(invalid type: string "x", expected struct Snapshot)"},
      {"{}", "missing field `operationId`"},
      {R"({"operationId":"a"})", "missing field `revision`"},
      {R"({"revision":1,"artifactId":"a"})", "missing field `operationId`"},
      {R"({"operationId":"a","revision":1,"operationId":"b"})", "duplicate field `operationId`"},
      {R"({"operationId":"a","revision":1,"revision":1})", "duplicate field `revision`"},
      {R"({"operationId":"a","revision":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"operationId":"a","revision":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"operationId":"a","revision":"3"})", R"(invalid type: string "3", expected u64)"},
      {R"({"operationId":"a","revision":1,"artifactId":"a","version":"v","status":"ready"})",
       "missing field `doneBytes`"},
      {R"({"operationId":"a","revision":1,"status":"ready","status":"ready"})", "duplicate field `status`"},
      {R"({"operationId":"a","revision":1,"artifactId":"a","version":"v","status":"ready","doneBytes":1,"error":{}})",
       "missing field `code`"},
      {R"({"operationId":"a","revision":1,"artifactId":"a","version":"v","status":"succeeded","doneBytes":1})",
       "unknown variant `succeeded`, expected one of `queued`, `downloading`, `paused`, `verifying`, `ready`, "
       "`failed`, `cancelled`"},
  };
  // The table shows which fault is reported when there are several. A missing operationId or
  // revision is named before missing state members, and a repeated status is named although
  // artifactId is missing as well. An empty error object fails inside the nested failure, hence
  // the message about code. The word succeeded belongs to other kinds and is refused for
  // downloads.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = read<DownloadTaskState>(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.message);
  }
  // Required members are tested in the kind's order.
  auto managed = read<ManagedTaskState<>>(R"({"operationId":"a","revision":1,"installId":"i"})");
  ASSERT_FALSE(managed);
  EXPECT_EQ(managed.error().message(), "missing field `intent`");
  // The status x gets through, since this kind keeps its status as free text. An optional member
  // that is present, here totalBytes, does not make up for a required one.
  auto cloud = read<CloudSaveTaskState>(R"({"operationId":"a","revision":1,"status":"x","totalBytes":3})");
  ASSERT_FALSE(cloud);
  EXPECT_EQ(cloud.error().message(), "missing field `doneBytes`");
  auto cache = read<CacheClearOutcome>(R"({"operationId":"a","revision":1,"status":"clearing"})");
  ASSERT_FALSE(cache);
  EXPECT_EQ(cache.error().message(), "missing field `removed`");
  // Cache clean-ups are never "ready".
  auto ready = read<CacheClearOutcome>(
      R"({"operationId":"a","revision":1,"status":"ready","removed":[0,0,0,false]})");
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message(), "unknown variant `ready`, expected one of `clearing`, `succeeded`, `partial`");
  // The failure position points at the end of the snapshot object.
  auto positioned = json::from_text<DownloadTaskSnapshot>("{\"operationId\":\"a\",\n\"revision\":1}");
  ASSERT_FALSE(positioned);
  // The second line is 13 characters long and its last one is the closing brace, which gives
  // column 13. A missing member can be known only once the object ends.
  EXPECT_EQ(positioned.error().display(), "missing field `artifactId` at line 2 column 13");
}

TEST(TaskSnapshot, RevisionsAreReadUpToTheFullUnsignedRange) {
  // The cap of 2^53 - 1 is the store's rule; the form itself reads any u64.
  for (std::uint64_t revision : {std::uint64_t{0}, max_revision, max_revision + 1, UINT64_MAX}) {
    const auto text = R"({"operationId":"a","revision":)" + std::to_string(revision) +
                      R"(,"status":"succeeded","fileCount":1,"size":2})";
    auto parsed = read<TaskFileSummary>(text);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->revision, revision);
  }
  // This is UINT64_MAX plus one. It no longer fits an integer, so the reader takes it as a
  // floating point number and the message speaks of that type, not of a range.
  auto over = read<TaskFileSummary>(R"({"operationId":"a","revision":18446744073709551616})");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "invalid type: floating point `1.8446744073709552e19`, expected u64");
}

// State members are held as values before they are read, and values may give an enum by position.
// Status 4 counts queued, downloading, paused, verifying, ready from 0 and so means ready. In the
// error array, 5 is failed and 2 is integrity. A bare TaskError read straight from text does not
// accept numbers.
TEST(TaskSnapshot, BufferedStateMembersAcceptPositions) {
  auto download = read<DownloadTaskState>(
      R"({"operationId":"a","revision":1,"artifactId":"a","version":"v","status":4,"doneBytes":1,"error":[5,2]})");
  ASSERT_TRUE(download) << download.error().display();
  EXPECT_EQ(download->state.status, DownloadStatus::ready);
  EXPECT_EQ(download->state.error, (TaskFailure{TaskError::failed, TransferReason::integrity}));
  auto cache = read<CacheClearOutcome>(R"({"operationId":"a","revision":1,"status":3,"removed":[0,0,0,false]})");
  ASSERT_FALSE(cache);
  // The three clean-up words have positions 0 to 2, so 3 is the first one refused.
  EXPECT_EQ(cache.error().message(), "invalid value: integer `3`, expected variant index 0 <= i < 3");
  auto code = read<DownloadTaskState>(
      R"({"operationId":"a","revision":1,"artifactId":"a","version":"v","status":"failed","doneBytes":1,)"
      R"("error":{"code":9,"reason":"network"}})");
  ASSERT_FALSE(code);
  // The same range check applies one level deeper, inside the error object, with the bound of nine
  // that TaskError has.
  EXPECT_EQ(code.error().message(), "invalid value: integer `9`, expected variant index 0 <= i < 9");
}

TEST(TaskSnapshot, ValueFormSortsKeysAndListsFailOnFirstError) {
  // The value form orders its keys alphabetically, so error comes before operationId, while the
  // text form keeps the order of the kind. Anything that compares the two as strings has to allow
  // for this.
  const ConfigTaskSnapshot snapshot{"op", 2, {ConfigTaskState::failed, json::Value(json::Object{{"code", "failed"}}), {}}};
  auto value = write_config_task_value(snapshot);
  ASSERT_TRUE(value);
  EXPECT_EQ(json::to_text(*value),
            R"({"error":{"code":"failed"},"operationId":"op","result":null,"revision":2,"status":"failed"})");
  auto list = snapshots_to_value(std::vector<ConfigTaskSnapshot>{snapshot, snapshot});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->as_array().size(), 2u);
  // A row is the download state alone, without operationId and revision. The count 9 appears as a
  // number because the optional total is set.
  EXPECT_EQ(json::to_text(*write_download_row_value({"a", "v", DownloadStatus::paused, 1, 9u, {}})),
            R"({"artifactId":"a","doneBytes":1,"error":null,"status":"paused","totalBytes":9,"version":"v"})");
  EXPECT_EQ(json::to_text(*write_cache_cleanup_value({CacheClearStatus::succeeded, {1, 2, 3, false}, {}})),
            R"({"reason":null,"removed":{"bytes":2,"files":1,"limited":false,"skipped":3},"status":"succeeded"})");
  // These calls convert a snapshot whose state is left at its defaults. The last one spells out
  // what that means for a download: empty strings, no bytes done, null for the absent members and
  // the status queued.
  EXPECT_TRUE(write_cache_task_value({"c", 0, {}}));
  EXPECT_TRUE(write_cloud_save_task_value({"c", 0, {}}));
  EXPECT_TRUE(write_save_task_value({"c", 0, {}}));
  EXPECT_TRUE(write_managed_task_value({"c", 0, {}}));
  EXPECT_EQ(json::to_text(*write_download_task_value({"c", 0, {}})),
            R"({"artifactId":"","doneBytes":0,"error":null,"operationId":"c","revision":0,"status":"queued",)"
            R"("totalBytes":null,"version":""})");
}

TEST(TaskOutcomeReaders, ReadLeftOverEntries) {
  // The left-over members form a sequence of key and value pairs, not a map. Order and repeated
  // keys are therefore kept, and the readers can report duplicates themselves.
  PendingMembers members;
  // The readers have to pass over a key they do not know, since other members may be left over as
  // well.
  members.emplace_back("note", json::Value(1u));
  members.emplace_back("status", json::Value("partial"));
  members.emplace_back("result", json::Value(json::Object{
                                     {"changes", json::Array{}}, {"kept", json::Array{}}, {"undoable", json::Value(false)}}));
  auto config = read_config_task_outcome(members);
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(config->status, ConfigTaskState::partial);
  // No error entry was supplied, and an optional member that is absent reads as empty instead of
  // causing a refusal.
  EXPECT_FALSE(config->error.has_value());
  EXPECT_TRUE(config->result.has_value());

  auto save = read_save_task_outcome({{"status", json::Value("snapshotting")}});
  ASSERT_TRUE(save);
  EXPECT_EQ(save->status, "snapshotting");
  // A result that is null is allowed, so the missing status is the only fault left to report.
  auto missing = read_save_task_outcome({{"result", json::Value()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `status`");
  // Both entries hold the same value and are still refused: the key alone decides, and neither the
  // first nor the last entry wins.
  auto twice = read_cloud_save_task_outcome({{"status", json::Value("a")}, {"status", json::Value("a")}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "duplicate field `status`");
  // The missing intent is reported although a status follows, which matches the message for the
  // same gap in a complete snapshot.
  auto managed = read_managed_task_outcome({{"installId", json::Value("i")}, {"status", json::Value("writing")}});
  ASSERT_FALSE(managed);
  EXPECT_EQ(managed.error().message(), "missing field `intent`");
  auto log = read_log_export_outcome({{"status", json::Value("succeeded")}, {"fileCount", json::Value(2u)}});
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().message(), "missing field `size`");
}

TEST(ManagedReport, CountsAreRequired) {
  // The report also carries a rollback entry that is not a count. It must not disturb the reading
  // of the counts.
  const json::Value report = *json::from_text<json::Value>(
      R"({"changedCount":2,"restoredCount":1,"keptCount":0,"unprocessed":{"a.dll":["external_change"]},"rollback":"x"})");
  auto counts = read_managed_report_counts(report);
  ASSERT_TRUE(counts) << counts.error().display();
  EXPECT_EQ(counts->changed_count, 2u);
  EXPECT_EQ(counts->unprocessed.at("a.dll"), std::vector<RestoreBlockerKind>{RestoreBlockerKind::external_change});
  for (std::string_view key : {"changedCount", "restoredCount", "keptCount", "unprocessed"}) {
    // A fresh copy in each round makes sure that exactly one key is missing, so the message can
    // name only that key.
    json::Value partial = report;
    partial.as_object().erase(key);
    auto missing = read_managed_report_counts(partial);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "missing field `" + std::string(key) + "`");
  }
}

TEST(StatusWords, WrittenQuotedAndAsValues) {
  // One string collects the output of three writers. They append and add no separator, so the
  // quoted words stand directly side by side and the caller has to supply commas.
  std::string out;
  write_download_status(DownloadStatus::verifying, out);
  write_cache_clear_status(CacheClearStatus::succeeded, out);
  write_cache_scope(CacheScope::direct_storage, out);
  EXPECT_EQ(out, R"("verifying""succeeded""direct_storage")");
  EXPECT_EQ(write_download_status_value(DownloadStatus::ready), json::Value("ready"));
  EXPECT_EQ(write_cache_clear_status_value(CacheClearStatus::partial), json::Value("partial"));
  // A scope may be given as an object with the word as its key and null as its value, as well as
  // by the plain word.
  EXPECT_EQ(*read_cache_scope(R"({"shaders":null})"), CacheScope::shaders);
  auto unknown = read_cache_scope(R"("dstorage")");
  ASSERT_FALSE(unknown);
  // With two variants the message joins them with "or", while longer lists in these tests begin
  // with "one of".
  EXPECT_EQ(unknown.error().message(), "unknown variant `dstorage`, expected `shaders` or `direct_storage`");
}

}  // namespace
}  // namespace ridod::payload

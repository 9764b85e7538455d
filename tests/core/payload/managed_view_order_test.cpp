// The managed host's records written with their keys in their own order:
// each record of the table goes in as a value tree (keys in byte order)
// and must come out as the text the page reads.
#include "core/payload/managed_view_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json.hpp"

namespace ridod::payload {
namespace {

struct Case {
  const char* record;
  const KeyOrder& order;
  // Any key order: it is read into a value tree first.
  std::string value;
  std::string written;
};

json::Value value_of(const std::string& text) {
  auto value = json::from_text<json::Value>(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

TEST(ManagedViewOrder, EveryRecordIsWrittenWithItsKeysInItsOrder) {
  const std::vector<Case> cases = {
      {"request with an operation and a choice that keeps nothing", managed_request_order(),
       R"({"operationId":null,"itemIds":["a","b"],"intent":"install","installId":"i","choices":[{"keepItemId":null,"conflictId":"c"}]})",
       R"({"installId":"i","intent":"install","itemIds":["a","b"],"choices":[{"conflictId":"c","keepItemId":null}],"operationId":null})"},
      {"task without a wait, an error or a result", managed_task_view_order(),
       R"({"waitReason":null,"status":"queued","result":null,"intent":"install","installId":"i","error":null})",
       R"({"installId":"i","intent":"install","status":"queued","waitReason":null,"error":null,"result":null})"},
      {"task row that failed with a result", managed_watch_row_order(),
       R"({"waitReason":null,"status":"failed","revision":3,"result":{"unprocessed":{},"rollback":"completed","restoredCount":1,"keptCount":2,"graphicsCacheReuse":{"reason":"r","mode":"m"},"changedCount":0},"operationId":"op","intent":"disable","installId":"i","error":{"reason":"files_in_use","code":"failed"}})",
       R"({"operationId":"op","revision":3,"installId":"i","intent":"disable","status":"failed","waitReason":null,"error":{"code":"failed","reason":"files_in_use"},"result":{"changedCount":0,"restoredCount":1,"keptCount":2,"unprocessed":{},"rollback":"completed","graphicsCacheReuse":{"mode":"m","reason":"r"}}})"},
      {"plan with every key", managed_plan_view_order(),
       R"({"warnings":[{"kind":"fallback_copy","itemIds":["a"]}],"summary":{"waitsForExit":true,"stagingBytes":1,"removed":[],"modChanges":[{"to":"disabled","id":"m","from":"enabled","displayName":"M"}],"kept":[],"foreignFilesKept":4,"fallbackCopy":{"toggleable":true,"state":"enabled","source":"user","location":{"root":"vantle-mods","relativePath":"a.asi"},"id":"f","displayName":"F"},"backupBytes":2,"added":[{"version":"1.0","itemId":"a","displayName":"A"}]},"state":"blocked","spaceShortfalls":[{"missingBytes":9,"drive":"D:"}],"previousSlot":{"planId":"p2","expiresAt":"2027-01-01T00:00:00Z"},"planId":"p","graphicsCacheReuse":{"reason":"r","mode":"m"},"expiresAt":"2027-01-01T00:00:00Z","conflicts":[],"blockers":[{"kind":"disk_full","itemIds":["a"]}]})",
       R"({"planId":"p","expiresAt":"2027-01-01T00:00:00Z","state":"blocked","conflicts":[],"warnings":[{"kind":"fallback_copy","itemIds":["a"]}],"blockers":[{"kind":"disk_full","itemIds":["a"]}],"spaceShortfalls":[{"drive":"D:","missingBytes":9}],"previousSlot":{"planId":"p2","expiresAt":"2027-01-01T00:00:00Z"},"graphicsCacheReuse":{"mode":"m","reason":"r"},"summary":{"added":[{"itemId":"a","displayName":"A","version":"1.0"}],"removed":[],"kept":[],"stagingBytes":1,"backupBytes":2,"waitsForExit":true,"foreignFilesKept":4,"modChanges":[{"id":"m","displayName":"M","from":"enabled","to":"disabled"}],"fallbackCopy":{"id":"f","displayName":"F","source":"user","state":"enabled","toggleable":true,"location":{"root":"vantle-mods","relativePath":"a.asi"}}}})"},
      {"plan without the keys left out when absent", managed_plan_view_order(),
       R"({"warnings":[],"summary":{"waitsForExit":false,"stagingBytes":0,"removed":[],"kept":[{"version":"2","itemId":"k","displayName":"K"}],"foreignFilesKept":0,"backupBytes":0,"added":[]},"state":"ready","planId":"p","expiresAt":"2027-01-01T00:00:00.123Z","conflicts":[],"blockers":[]})",
       R"({"planId":"p","expiresAt":"2027-01-01T00:00:00.123Z","state":"ready","conflicts":[],"warnings":[],"blockers":[],"summary":{"added":[],"removed":[],"kept":[{"itemId":"k","displayName":"K","version":"2"}],"stagingBytes":0,"backupBytes":0,"waitsForExit":false,"foreignFilesKept":0}})"},
      {"conflicts of each kind", managed_plan_view_order(),
       R"({"conflicts":[{"requiresChoice":true,"kind":"exclusive","groupId":"g","conflictId":"c1","candidateIds":["a","b"],"allowNone":false},{"scopes":["game"],"requiresChoice":false,"kind":"hotkey","key":"F1","conflictId":"c2","candidateIds":["a"]},{"requiresChoice":true,"kind":"path","conflictId":"c3","candidateIds":["b"]}]})",
       R"({"conflicts":[{"conflictId":"c1","candidateIds":["a","b"],"requiresChoice":true,"kind":"exclusive","groupId":"g","allowNone":false},{"conflictId":"c2","candidateIds":["a"],"requiresChoice":false,"kind":"hotkey","key":"F1","scopes":["game"]},{"conflictId":"c3","candidateIds":["b"],"requiresChoice":true,"kind":"path"}]})"},
      {"mod list with a managed and a player's row", managed_mod_list_order(),
       R"({"revision":"r","items":[{"version":"1.0","toggleable":true,"state":"enabled","source":"managed","location":{"root":"pbz-mods"},"itemId":"alpha","id":"x","displayName":"alpha"},{"toggleable":false,"state":"unknown","source":"user","location":{"relativePath":"b.asi","root":"vantle-local-mods"},"id":"y","displayName":"b"}],"installId":"i"})",
       R"({"installId":"i","revision":"r","items":[{"id":"x","displayName":"alpha","source":"managed","state":"enabled","toggleable":true,"location":{"root":"pbz-mods"},"itemId":"alpha","version":"1.0"},{"id":"y","displayName":"b","source":"user","state":"unknown","toggleable":false,"location":{"root":"vantle-local-mods","relativePath":"b.asi"}}]})"},
      {"file identity", managed_file_identity_order(),
       R"({"size":[0,5],"modified":[1,2],"volume":7,"index":[0,9],"created":[3,4]})",
       R"({"volume":7,"index":[0,9],"created":[3,4],"modified":[1,2],"size":[0,5]})"},
      {"inspect answer of an existing operation", managed_inspect_answer_order(),
       R"({"operation":{"operationId":"op"},"kind":"existing"})", R"({"kind":"existing","operation":{"operationId":"op"}})"},
      {"inspect answer to confirm", managed_inspect_answer_order(),
       R"({"view":{"summary":{"waitsForExit":false,"stagingBytes":0,"removed":[],"kept":[],"foreignFilesKept":0,"backupBytes":0,"added":[]},"state":"ready","planId":"p","expiresAt":"e","warnings":[],"conflicts":[],"blockers":[]},"repairs":[],"kind":"confirm","intent":"restore"})",
       R"({"kind":"confirm","view":{"planId":"p","expiresAt":"e","state":"ready","conflicts":[],"warnings":[],"blockers":[],"summary":{"added":[],"removed":[],"kept":[],"stagingBytes":0,"backupBytes":0,"waitsForExit":false,"foreignFilesKept":0}},"intent":"restore","repairs":[]})"},
      {"task rows of a read", managed_task_rows_order(),
       R"({"tasks":[{"waitReason":"waiting_for_game_exit","status":"queued","revision":1,"result":null,"operationId":"op","intent":"install","installId":"i","error":null}]})",
       R"({"tasks":[{"operationId":"op","revision":1,"installId":"i","intent":"install","status":"queued","waitReason":"waiting_for_game_exit","error":null,"result":null}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const auto value = value_of(c.value);
    const auto written = text_in_key_order(value, c.order);
    EXPECT_EQ(written, c.written);
    // The text is the same value, only in order.
    EXPECT_EQ(value_of(written), value);
  }
}

// A key no record lists is kept, after the listed ones and in byte order,
// and a value with no object is written as it stands.
TEST(ManagedViewOrder, KeysTheRecordDoesNotListFollowInByteOrder) {
  const KeyOrder order{{{"b"}, {"a"}}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"z":1,"a":2,"c":3,"b":4})", R"({"b":4,"a":2,"c":3,"z":1})"},
      {R"({"c":{"b":1,"a":2}})", R"({"c":{"a":2,"b":1}})"},
      {R"([{"a":1,"b":2},{"b":3}])", R"([{"b":2,"a":1},{"b":3}])"},
      {R"("text")", R"("text")"},
      {R"(null)", R"(null)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text_in_key_order(value_of(in), order), out) << in;
}

TEST(ManagedViewOrder, EachRecordAnswerTakesItsRecordsOrder) {
  EXPECT_EQ(managed_answer_order(ManagedRequestName::managed_preview), &managed_plan_view_order());
  EXPECT_EQ(managed_answer_order(ManagedRequestName::host_inspect_managed), &managed_inspect_answer_order());
  EXPECT_EQ(managed_answer_order(ManagedRequestName::managed_state), &managed_task_rows_order());
  EXPECT_EQ(managed_answer_order(ManagedRequestName::managed_mods), &managed_mod_list_order());
  EXPECT_EQ(managed_answer_order(ManagedRequestName::managed_apply), nullptr);
}

}  // namespace
}  // namespace ridod::payload

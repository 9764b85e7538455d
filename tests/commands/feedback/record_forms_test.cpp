// The exact text of the ledger, receipt, restore tally and journal key map.
#include "commands/feedback/record_forms.hpp"

#include <gtest/gtest.h>

namespace ridod::feedback {
namespace {

// Two kinds of empty parts are told apart. In the ledger, entries and created_dirs are written
// even when empty, while poe_localization and deferred_empty_dirs appear only when filled. In a
// file entry, backup and written become null, but snapshotBackup, poe2BackupPending, gameVersion
// and official are left out when false or empty.
TEST(RecordForms, LedgerLeavesOutEmptyParts) {
  std::string empty;
  write_install_ledger_compact(InstallLedger{}, empty);
  EXPECT_EQ(empty, R"({"entries":[],"created_dirs":[]})");

  InstallLedger ledger;
  // The entry with its optional parts unset; the -1 shows that the modified time keeps its sign.
  // The next entry fills those parts, so together they show both forms.
  ledger.entries.push_back(LedgerFileEntry{"aion2", "/g", "a.pak", std::nullopt, false, false, std::nullopt, {}, 5, -1, true,
                                           std::nullopt, false});
  LedgerFileEntry full{"poe2", "/g", "b", "b.bak", true, true, "4.1", {"ab"}, 1, 2, false, WrittenStamp{3, "cd"}, true};
  ledger.entries.push_back(full);
  ledger.created_dirs.push_back(DirEntry{"gta6-runtime", "/g", "d", 2, 10, "1.0", true});
  ledger.deferred_empty_dirs.push_back(EmptyDir{"gta6-runtime", "/g", "e"});
  LocalizationReceipt receipt;
  receipt.source_index_sha256 = "s";
  receipt.applied_index_sha256 = "a";
  // The map key becomes the member name in the text as it stands.
  ledger.poe_localization.emplace("poe2:/g", receipt);
  std::string text;
  write_install_ledger_compact(ledger, text);
  // Compared byte for byte, so key order and spelling count: created_dirs has an underscore,
  // writtenSize does not.
  EXPECT_EQ(text,
            R"({"entries":[{"game":"aion2","root":"/g","path":"a.pak","backup":null,"writtenSize":5,"writtenMtime":-1,)"
            R"("committed":true,"written":null,"removed":false},{"game":"poe2","root":"/g","path":"b","backup":"b.bak",)"
            R"("snapshotBackup":true,"poe2BackupPending":true,"gameVersion":"4.1","official":["ab"],"writtenSize":1,)"
            R"("writtenMtime":2,"committed":false,"written":{"size":3,"sum":"cd"},"removed":true}],)"
            R"("poe_localization":{"poe2:/g":{"language":null,"version":null,"sourceIndexSha256":"s",)"
            R"("appliedIndexSha256":"a","files":[],"physical":[],"committed":false,"verifiedAt":null,"history":[]}},)"
            R"("created_dirs":[{"game":"gta6-runtime","root":"/g","path":"d","files":2,"bytes":10,"version":"1.0",)"
            R"("committed":true}],"deferred_empty_dirs":[{"game":"gta6-runtime","root":"/g","path":"e"}]})");
  // The same record always gives the same bytes.
  std::string again;
  write_install_ledger_compact(ledger, again);
  EXPECT_EQ(again, text);
}

// cleanRestore and skippedFiles appear here because they are filled; the ledger test's receipt has
// neither. cleanRestore comes before language. An unset compatibilityConfirmation is left out, not
// written as null.
TEST(RecordForms, ReceiptIndentedAndOptionalParts) {
  LocalizationReceipt receipt;
  receipt.clean_restore = std::vector<std::string>{"x"};
  receipt.language = "zh-CN";
  receipt.skipped_files.push_back(json::Value("s"));
  json::Writer w(json::Style::pretty);
  write_localization_receipt(receipt, w);
  EXPECT_TRUE(w.text().starts_with("{\n  \"cleanRestore\": [\n    \"x\"\n  ],\n  \"language\": \"zh-CN\",")) << w.text();
  EXPECT_NE(w.text().find("\"skippedFiles\": ["), std::string::npos);
  EXPECT_EQ(w.text().find("compatibilityConfirmation"), std::string::npos);
}

TEST(RecordForms, RestoreTallyAndJournalKeyMap) {
  json::Writer w;
  w.begin_object();
  // Writes only the fields, into an object the caller has already opened. The caller can therefore
  // add status behind them and must close the object itself.
  write_restore_result_fields(RestoreResult{1, 2, 3, 4, 1, {"a/b"}}, w);
  w.key("status");
  w.string("ok");
  w.end_object();
  EXPECT_EQ(w.text(), R"({"restored":1,"removed":2,"kept":3,"stale":4,"needsRepair":1,"needsRepairFiles":["a/b"],"status":"ok"})");

  json::Writer j;
  j.begin_object();
  j.key("config_id");
  j.string("c");
  std::map<std::string, KeyHistory> keys;
  keys["b"] = KeyHistory{SavedKey{"n", "v"}, std::nullopt};
  // Added after "b" but written before it, since std::map keeps its keys sorted. An empty history
  // still writes both of its parts, as null.
  keys["a"] = KeyHistory{};
  // Writes the key "keys" as well as the map, so no call to key() comes before it.
  write_journal_key_map(j, "keys", keys);
  j.end_object();
  EXPECT_EQ(j.text(), R"({"config_id":"c","keys":{"a":{"original":null,"written":null},"b":{"original":{"name":"n","value":"v"},"written":null}}})");
}

}  // namespace
}  // namespace ridod::feedback

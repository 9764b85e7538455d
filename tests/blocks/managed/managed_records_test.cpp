/*
 * Checks how snapshots, decisions and receipts are stored: as an envelope holding the record's
 * canonical JSON and the SHA-256 of that text in lowercase hex. The tests take a record's
 * canonical text, then either pass it through a file or splice it by hand and give the result to a
 * parser. The checksum is judged against the canonical text of the parsed record, not against the
 * bytes as they stand, so reformatted input can pass. Expected strings are spelled out literally,
 * so a changed key order fails here.
 */
#include "blocks/managed/engine/managed_records.hpp"

#include <gtest/gtest.h>

#include "blocks/managed/engine/managed_paths.hpp"
#include "core/crypto/sha256.hpp"
#include "core/text/unicode.hpp"
#include "support/temp_dir.hpp"

namespace ridod::managed {
namespace {

using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// The references ("z" before "b") and the blocker kinds (protected_path before external_change)
// are given out of order on purpose: the written text must list them sorted. No value contains a
// space, which the search for spaces in the canonical text relies on.
Snapshot sample_snapshot() {
  Snapshot s;
  s.scope = InstallScope{"pbz", "install-1", "/games/VevidovORO"};
  s.last_operation = "op-1";
  Receipt receipt;
  receipt.changed_count = 2;
  receipt.unprocessed["b-mod"] = {payload::RestoreBlockerKind::protected_path,
                                  payload::RestoreBlockerKind::external_change};
  s.last_receipt = receipt;
  s.selections["a-mod"] = Selection{"", "1.0", true, {"z", "b"}};
  FileReceipt file;
  file.path = "VevidovORO/Content/Paks/~mods/a.pak";
  file.owner = "a-mod";
  file.version = "1.0";
  file.artifact = Artifact{"a-mod", "1.0", std::string(64, 'a')};
  file.written = FileStamp{3, std::string(64, 'b')};
  // The map key is the folded form of the path, while the receipt inside keeps the path as
  // spelled; the two must stay in step, so the key is derived from the same field.
  s.files[path_key(file.path)] = file;
  return s;
}

TEST(ManagedRecords, SnapshotIsWrittenInItsCanonicalFormAndReadBackByteForByte) {
  TempDir temp;
  const auto path = temp / "ledger.json";
  const auto snapshot = sample_snapshot();
  ASSERT_TRUE(write_managed_snapshot(path, snapshot));
  const auto bytes = read_bytes(path);
  const auto payload = *canonical_text(snapshot);
  // The checksum covers the payload text alone, without the envelope around it. The envelope is
  // assembled by hand here so that the writer is not compared with itself.
  EXPECT_EQ(bytes, "{\"payload\":" + payload + ",\"checksum\":\"" + crypto::sha256_hex(payload) + "\"}");
  EXPECT_EQ(payload.find(' '), std::string::npos);
  // Key order, omitted parts and the upper-cased map key.
  EXPECT_TRUE(payload.starts_with("{\"schema\":1,\"scope\":{\"game\":\"pbz\",\"installId\":\"install-1\",\"root\":"));
  EXPECT_NE(payload.find("\"lastReceipt\":{\"changedCount\":2,\"restoredCount\":0,\"keptCount\":0,"
                         "\"unprocessed\":{\"b-mod\":[\"external_change\",\"protected_path\"]}}"),
            std::string::npos);
  EXPECT_NE(payload.find("\"VEVIDOVORO/CONTENT/PAKS/~MODS/A.PAK\":{\"path\":\"VevidovORO/Content/Paks/~mods/a.pak\""),
            std::string::npos);
  EXPECT_NE(payload.find("{\"version\":\"1.0\",\"explicit\":true,\"references\":[\"b\",\"z\"]}"), std::string::npos);
  // Parts that are not set leave no key at all, rather than a null.
  EXPECT_EQ(payload.find("disabledMods"), std::string::npos);
  EXPECT_EQ(payload.find("gta6Mod"), std::string::npos);
  EXPECT_EQ(payload.find("repairBackup"), std::string::npos);

  // The result has two layers: the outer one tells whether reading failed, the inner one whether
  // there was a record. Both must hold before the double dereference.
  auto read = read_managed_snapshot(path);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, snapshot);
  // Writing the record just read must give the same bytes, which shows that reading loses nothing
  // the checksum depends on.
  ASSERT_TRUE(write_managed_snapshot(temp / "again.json", **read));
  EXPECT_EQ(read_bytes(temp / "again.json"), bytes);
}

// Absent values follow two conventions: lastOperation, track and original have their key written
// with null, while lastReceipt and gta6Mod are left out. Swapping one for the other changes the
// canonical text and with it the checksum of records already on disk.
TEST(ManagedRecords, OptionalPartsFollowTheirRules) {
  Snapshot empty;
  empty.scope = InstallScope{"gta6", "i", "/g"};
  const auto text = *canonical_text(empty);
  EXPECT_EQ(text,
            "{\"schema\":1,\"scope\":{\"game\":\"gta6\",\"installId\":\"i\",\"root\":\"/g\"},\"lastOperation\":null,"
            "\"fullByTrack\":{},\"selections\":{},\"files\":{}}");
  // A receipt with few fields set shows the defaults: the written stamp appears even when
  // untouched, and gta6Mod comes last, once it is true.
  FileReceipt file;
  file.gta6_mod = true;
  file.original = FileStamp{1, std::string(64, 'c')};
  Snapshot with_mod = empty;
  with_mod.files["X"] = file;
  const auto mod_text = *canonical_text(with_mod);
  EXPECT_NE(mod_text.find("\"written\":{\"size\":0,\"sha256\":\"\"},\"gta6Mod\":true}"), std::string::npos);
  EXPECT_NE(mod_text.find("\"track\":null,\"original\":{\"size\":1,"), std::string::npos);
}

TEST(ManagedRecords, ReadersTakeReformattedEnvelopesAndRefuseEveryAlteration) {
  const auto snapshot = sample_snapshot();
  const auto payload = *canonical_text(snapshot);
  const auto checksum = crypto::sha256_hex(payload);
  // The payload's own keys in another order, with white space: still sound.
  std::string reordered = payload;
  const auto schema = std::string("\"schema\":1,");
  // Erasing takes the comma after the schema entry, and the insertion just before the closing
  // brace brings its own leading comma, so the moved key leaves valid JSON.
  reordered.erase(reordered.find(schema), schema.size());
  reordered.insert(reordered.size() - 1, ", \"schema\" : 1");
  struct Case {
    std::string name;
    std::string text;
    bool sound;
  };
  // Each case carries the checksum of the unaltered payload. Reordered keys and white space vanish
  // when the record is serialized again, so they pass; turning op-1 into op-2 gives another
  // canonical text and fails. The envelope itself is strict: two parts exactly, no repeated key,
  // and a checksum compared with its letter case.
  const std::vector<Case> cases = {
      {"written form", "{\"payload\":" + payload + ",\"checksum\":\"" + checksum + "\"}", true},
      {"keys swapped", "{\"checksum\":\"" + checksum + "\",\"payload\":" + payload + "}", true},
      {"array form", "[" + payload + ",\"" + checksum + "\"]", true},
      {"reformatted payload", "{ \"payload\" : " + reordered + " , \"checksum\" : \"" + checksum + "\" }\n", true},
      {"value changed", "{\"payload\":" + std::string(payload).replace(payload.find("op-1"), 4, "op-2") +
                            ",\"checksum\":\"" + checksum + "\"}",
       false},
      {"key added", "{\"payload\":" + payload.substr(0, payload.size() - 1) + ",\"extra\":1}" + ",\"checksum\":\"" +
                        checksum + "\"}",
       false},
      {"third key", "{\"payload\":" + payload + ",\"checksum\":\"" + checksum + "\",\"x\":1}", false},
      {"duplicate key", "{\"payload\":" + payload + ",\"payload\":" + payload + ",\"checksum\":\"" + checksum + "\"}",
       false},
      {"three elements", "[" + payload + ",\"" + checksum + "\",1]", false},
      {"checksum upper-case", "{\"payload\":" + payload + ",\"checksum\":\"" + text::to_upper(checksum) + "\"}",
       false},
      {"not JSON", "{\"payload\":", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_checked_snapshot(c.text);
    EXPECT_EQ(static_cast<bool>(parsed), c.sound) << c.name;
    if (parsed) {
      EXPECT_EQ(*parsed, snapshot) << c.name;
    } else {
      // Text that is not JSON gets the same error kind as a wrong checksum, so callers handle one
      // kind for every damaged record here.
      EXPECT_EQ(parsed.error().kind, ManagedInstallError::Kind::inconsistent_state) << c.name;
    }
  }
}

TEST(ManagedRecords, TheEnvelopeMayBeExactlyEightMebibytesButNotOneByteMore) {
  TempDir temp;
  RecoveryReceipt receipt;
  receipt.scope = InstallScope{"pbz", "i", "/g"};
  // Measures the envelope with no operation id. Each "x" then adds exactly one byte, since it
  // needs no escape and the checksum keeps its 64 digits. If the empty envelope took 300 bytes,
  // the id would be 8388608 - 300 = 8388308 characters long.
  const auto empty_size = serialize_checked_record(*checksum_recovery_receipt(receipt), receipt)->size();
  receipt.operation_id = std::string(checked_record_write_cap - empty_size, 'x');
  ASSERT_EQ(serialize_checked_record(*checksum_recovery_receipt(receipt), receipt)->size(), checked_record_write_cap);
  ASSERT_TRUE(write_managed_transaction_metadata(temp / "recovered.json", receipt));
  auto back = read_recovery_receipt(temp / "recovered.json");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, receipt);

  // One more character makes the envelope 8388609 bytes. The write must fail without leaving a
  // file at the target.
  receipt.operation_id += "x";
  auto refused = write_managed_transaction_metadata(temp / "big.json", receipt);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find(std::string(record_too_large_text)), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(temp / "big.json"));
}

TEST(ManagedRecords, DecisionAndLayoutKeepTheirKeyOrder) {
  Decision decision;
  decision.operation_id = "op";
  decision.scope = InstallScope{"gta6", "i", "/g"};
  decision.prior_checksum = std::string(64, '0');
  decision.next_checksum = std::string(64, '1');
  Change change;
  change.path = "Vantle/mods/a.asi";
  change.owner = "a";
  change.after = FileStamp{1, std::string(64, '2')};
  change.gta6_mod = true;
  decision.files = {change};
  // The layout's adapter is written as an object keyed by its variant name, with snake_case fields
  // and a null data_root, unlike the camelCase keys around it. Making the names uniform would
  // break the reading of stored journals.
  decision.recovery_layout = Layout{"/g", Gta6Adapter{"vantle", "Vantle", "gta6", std::nullopt, "7952987A"}, {"p"}};
  const auto text = *canonical_text(decision);
  EXPECT_NE(text.find("\"files\":[{\"path\":\"Vantle/mods/a.asi\",\"owner\":\"a\",\"before\":null,\"after\":{\"size\":1,"),
            std::string::npos);
  EXPECT_NE(text.find("\"initializeOptions\":false,\"gta6Mod\":true}]"), std::string::npos);
  EXPECT_NE(text.find("\"recoveryLayout\":{\"root\":\"/g\",\"adapter\":{\"Gta6\":{\"adapter_id\":\"vantle\",\"slot\":"
                      "\"Vantle\",\"track\":\"gta6\",\"data_root\":null,\"title_id\":\"7952987A\"}},\"protected\":[\"p\"]}"),
            std::string::npos);
  auto back = parse_checked_decision(*serialize_checked_record(*checksum_decision(decision), decision));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, decision);

  // This adapter carries no data, so it is written as a bare string instead of an object.
  decision.recovery_layout = Layout{"/g", PbzResources{}, {}};
  EXPECT_NE(canonical_text(decision)->find("\"adapter\":\"PbzResources\""), std::string::npos);
}

TEST(ManagedRecords, ReceiptLayoutAndAdapterSkipUnknownKeysWhileTheJournalsOwnRecordsRefuseThem) {
  Decision decision;
  decision.operation_id = "op";
  decision.scope = InstallScope{"gta6", "i", "/g"};
  decision.prior_checksum = std::string(64, '0');
  decision.next_checksum = std::string(64, '1');
  decision.recovery_layout = Layout{"/g", Gta6Adapter{"vantle", "Vantle", "gta6", std::nullopt, "7952987A"}, {}};
  const auto canonical = *canonical_text(decision);
  // The checksum stays that of the unaltered decision, so a payload with an extra key can be read
  // just when that key is dropped before the checksum is computed.
  const auto envelope = [&](const std::string& payload) {
    return "{\"payload\":" + payload + ",\"checksum\":\"" + *checksum_decision(decision) + "\"}";
  };
  // Inserts the extra text right after the first occurrence of the anchor; ending the anchor at an
  // opening brace or a comma, and the extra with a comma, keeps the JSON valid.
  const auto with = [&](std::string_view after, std::string_view extra) {
    std::string text = canonical;
    const auto at = text.find(after);
    EXPECT_NE(at, std::string::npos) << after;
    return text.insert(at + after.size(), extra);
  };
  struct Case {
    std::string name;
    std::string payload;
    bool read;
  };
  const std::vector<Case> cases = {
      {"as written", canonical, true},
      {"an unknown key in the layout", with("\"recoveryLayout\":{", "\"later\":[1],"), true},
      {"an unknown key in the adapter", with("{\"Gta6\":{", "\"later\":{\"x\":1},"), true},
      {"an unknown key in the journal", with("{\"operationId\":\"op\",", "\"later\":1,"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_checked_decision(envelope(c.payload)).has_value(), c.read) << c.name;
  }

  // The receipt of a ledger, and the pbz adapter written as an object.
  auto snapshot = sample_snapshot();
  const auto payload = *canonical_text(snapshot);
  std::string extra = payload;
  // Lands inside lastReceipt, ahead of its first key. The receipt ignores the unknown key, so the
  // ledger's checksum still matches.
  extra.insert(extra.find("\"changedCount\":2") , "\"later\":true,");
  const auto checksum = *checksum_snapshot(snapshot);
  auto read = parse_checked_snapshot("{\"payload\":" + extra + ",\"checksum\":\"" + checksum + "\"}");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, snapshot);
  decision.recovery_layout = Layout{"/g", PbzResources{}, {}};
  std::string pbz = *canonical_text(decision);
  // 14 is the length of the quoted name: twelve letters and two quotes. The object form with null
  // must read as the same adapter as the bare string.
  pbz.replace(pbz.find("\"PbzResources\""), 14, "{\"PbzResources\":null}");
  auto back = parse_checked_decision("{\"payload\":" + pbz + ",\"checksum\":\"" + *checksum_decision(decision) + "\"}");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, decision);
}

// kept_count rises with each call, while the reasons gather in one entry per owner: two calls for
// "a" give a count of 2, one entry and two reasons in it. The count can therefore exceed the
// number of owners listed.
TEST(ManagedRecords, RecordingAnOwnerTwiceCountsTwiceAndListsItOnce) {
  Receipt receipt;
  record_name_in_ordered_set(receipt, "a", payload::RestoreBlockerKind::protected_path);
  record_name_in_ordered_set(receipt, "a", payload::RestoreBlockerKind::external_change);
  EXPECT_EQ(receipt.kept_count, 2u);
  ASSERT_EQ(receipt.unprocessed.size(), 1u);
  EXPECT_EQ(receipt.unprocessed["a"].size(), 2u);
}

}  // namespace
}  // namespace ridod::managed

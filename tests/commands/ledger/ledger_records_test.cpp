// The ledger's exact text: byte-for-byte fixtures, what reading forgives
// (unknown keys) and what makes a file damaged, receipts, fingerprints.
#include <gtest/gtest.h>

#include <cctype>

#include "commands/ledger/ledger_records.hpp"
#include "support/temp_dir.hpp"

namespace ridod::ledger {
namespace {

using testing::TempDir;
using testing::write_bytes;

// Everything a ledger can hold, each "only when" member present.
constexpr std::string_view full_text = R"({
  "entries": [
    {
      "game": "poe2",
      "root": "C:\\Games\\流放之路",
      "path": "C:\\Games\\流放之路\\Bundles2\\_.index.bin",
      "backup": "C:\\Games\\流放之路\\Bundles2\\_.index.bin.ridod-orig",
      "snapshotBackup": true,
      "poe2BackupPending": true,
      "gameVersion": "3.25.1",
      "official": [
        "aa00000000000000000000000000000000000000000000000000000000000000"
      ],
      "writtenSize": 18446744073709551615,
      "writtenMtime": -5,
      "committed": true,
      "written": {
        "size": 0,
        "sum": "cbf29ce484222325"
      },
      "removed": true
    }
  ],
  "poe_localization": {
    "a": {
      "language": null,
      "version": null,
      "sourceIndexSha256": "s",
      "appliedIndexSha256": "s",
      "files": [],
      "physical": [],
      "committed": true,
      "verifiedAt": null,
      "history": []
    },
    "b": {
      "cleanRestore": [
        "Bundles2/_.index.bin"
      ],
      "language": "zh-TW",
      "version": "1.2",
      "sourceIndexSha256": "s",
      "appliedIndexSha256": "t",
      "files": [
        {
          "path": "Data/x.dat",
          "size": 4,
          "sha256": "h",
          "sourceSha256": "o"
        }
      ],
      "physical": [
        {
          "path": "x.txt",
          "size": 1,
          "sha256": "p"
        }
      ],
      "committed": false,
      "verifiedAt": "2025-03-01T08:30:00Z",
      "history": [
        {
          "language": "zh-CN",
          "version": "1.1",
          "sourceIndexSha256": "s"
        }
      ],
      "skippedFiles": [
        {
          "path": "Data/y.dat",
          "reason": "targetMissing"
        }
      ],
      "compatibilityConfirmation": {
        "reasons": [
          "versionMismatch",
          "languageSlotSkipped"
        ],
        "packageSourceIndexSha256": "q"
      }
    }
  },
  "created_dirs": [
    {
      "game": "aion2-voice",
      "root": "/g",
      "path": "/g/voice",
      "files": 3,
      "bytes": 30,
      "version": "7",
      "committed": false
    }
  ],
  "empty_dirs": [
    {
      "game": "aion2",
      "root": "/g",
      "path": "/g/a"
    }
  ],
  "deferred_empty_dirs": [
    {
      "game": "aion2",
      "root": "/g",
      "path": "/g/b"
    }
  ]
})";

TEST(LedgerText, FullLedgerReadsAndWritesBackByteForByte) {
  // The fixture's writtenSize is 18446744073709551615, the largest unsigned 64-bit value. It
  // survives only if the number is never passed through a double, which would round it.
  auto ledger = parse_ledger_text(full_text);
  ASSERT_TRUE(ledger) << ledger.error();
  ASSERT_EQ(ledger->entries.size(), 1u);
  EXPECT_EQ(ledger->entries[0].written_mtime, -5);
  // The text has no member for the stamp, so it is empty on an entry that was just read.
  EXPECT_FALSE(ledger->entries[0].target_stamp);
  EXPECT_EQ(ledger->poe_localization.at("b").language, Language::zh_tw);
  // Equality of bytes also fixes the key order, the two-space indent and the missing line break at
  // the end. Receipt "a" shows the two ways of being unset: language, version and verifiedAt are
  // written as null, while cleanRestore, skippedFiles and compatibilityConfirmation are left out.
  EXPECT_EQ(write_ledger_text(*ledger), full_text);
}

// The compact form a confirmation fingerprint hashes: the file's keys in
// the file's order, no spaces or line breaks, and the same records back.
TEST(LedgerText, TheCompactFormHoldsTheSameRecordsOnOneLine) {
  auto ledger = parse_ledger_text(full_text);
  ASSERT_TRUE(ledger) << ledger.error();
  const auto compact = write_install_ledger_compact(*ledger);
  EXPECT_EQ(compact.find('\n'), std::string::npos) << compact;
  // This search works because no string in the fixture has a colon followed by a space; adding
  // such a value to full_text would break it.
  EXPECT_EQ(compact.find(": "), std::string::npos) << compact;
  EXPECT_TRUE(compact.starts_with(R"({"entries":[{)")) << compact;
  auto again = parse_ledger_text(compact);
  ASSERT_TRUE(again) << again.error();
  // Going back to the indented text gives the original bytes, so the compact form drops white
  // space and nothing else.
  EXPECT_EQ(write_ledger_text(*again), full_text);
  EXPECT_EQ(write_install_ledger_compact(*again), compact);
  EXPECT_EQ(write_install_ledger_compact(Ledger{}), R"({"entries":[],"created_dirs":[]})");
}

TEST(LedgerText, EmptyLedgerHoldsOnlyTheTwoAlwaysWrittenLists) {
  // The receipts and both lists of empty folders have no key at all when they hold nothing.
  EXPECT_EQ(write_ledger_text(Ledger{}), "{\n  \"entries\": [],\n  \"created_dirs\": []\n}");
}

TEST(LedgerText, DefaultsAreReadAndFalseFlagsLeftOut) {
  // No backup, committed, written or removed: read as null, false, null,
  // false and written back with those four keys present; false flags, a
  // missing version and an empty official list are left out.
  auto ledger = parse_ledger_text(
      R"({"entries":[{"game":"lostark","root":"/g","path":"/g/f","writtenSize":1,"writtenMtime":2,)"
      R"("snapshotBackup":false,"poe2BackupPending":false,"official":[]}]})");
  ASSERT_TRUE(ledger) << ledger.error();
  // The input had no "created_dirs" either; it is read as an empty list and always written.
  EXPECT_EQ(write_ledger_text(*ledger), R"({
  "entries": [
    {
      "game": "lostark",
      "root": "/g",
      "path": "/g/f",
      "backup": null,
      "writtenSize": 1,
      "writtenMtime": 2,
      "committed": false,
      "written": null,
      "removed": false
    }
  ],
  "created_dirs": []
})");
}

TEST(LedgerText, UnknownKeysAreSkippedAndLostOnTheNextSave) {
  // One unknown key at each level: the top, an entry, its fingerprint, a created folder and a
  // receipt. A strict reader at just one of them would turn a ledger with newer fields into a
  // damaged one.
  auto ledger = parse_ledger_text(
      R"({"future":1,"entries":[{"game":"g","root":"/r","path":"/r/p","newer":{"x":[1]},"writtenSize":0,)"
      R"("writtenMtime":0,"written":{"size":1,"sum":"s","extra":true}}],)"
      R"("created_dirs":[{"game":"g","root":"/r","path":"/r/d","files":0,"bytes":0,"version":"","committed":true,"z":0}],)"
      R"("poe_localization":{"k":{"sourceIndexSha256":"s","appliedIndexSha256":"s","files":[],"physical":[],)"
      R"("committed":false,"newField":"x"}}})");
  ASSERT_TRUE(ledger) << ledger.error();
  const auto text = write_ledger_text(*ledger);
  // "z" is searched with its quotes because the bare letter also occurs in "writtenSize".
  for (const auto* gone : {"future", "newer", "extra", "\"z\"", "newField"}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  }
  // A receipt without history or skipped files: history written as [],
  // skippedFiles left out.
  EXPECT_NE(text.find("\"history\": []"), std::string::npos);
  EXPECT_EQ(text.find("skippedFiles"), std::string::npos);
}

TEST(LedgerText, ArrayFormTakesDefaultsAtTheEnd) {
  // Values are taken by position, in the order the members have in the object form. The entry's
  // ten values end with size 5 and modification time 6, so committed, written and removed take
  // their defaults. The folder's seven values are complete, with committed last.
  auto ledger = parse_ledger_text(
      R"({"entries":[["g","/r","/r/p",null,false,false,null,[],5,6]],"created_dirs":[["g","/r","/r/d",1,2,"v",true]]})");
  ASSERT_TRUE(ledger) << ledger.error();
  EXPECT_EQ(ledger->entries[0].written_size, 5u);
  EXPECT_FALSE(ledger->entries[0].written);
  EXPECT_TRUE(ledger->created_dirs[0].committed);
  // Saving never uses the array form.
  EXPECT_NE(write_ledger_text(*ledger).find("\"path\": \"/r/d\""), std::string::npos);
}

TEST(LedgerText, ReceiptsAreWrittenInByteOrderOfTheirKeys) {
  // The input names "poe2:z" first, but "c" (0x63) sorts before "p" (0x70), so the output turns
  // them round. The text therefore does not depend on the order in which receipts were read or
  // added.
  auto ledger = parse_ledger_text(
      R"({"entries":[],"poe_localization":{"poe2:z":{"sourceIndexSha256":"s","appliedIndexSha256":"s","files":[],)"
      R"("physical":[],"committed":false},"c:\\g":{"sourceIndexSha256":"s","appliedIndexSha256":"s","files":[],)"
      R"("physical":[],"committed":false}}})");
  ASSERT_TRUE(ledger) << ledger.error();
  const auto text = write_ledger_text(*ledger);
  // The key holds one backslash; JSON text writes it as two, and the C++ literal doubles each of
  // those again.
  EXPECT_LT(text.find("\"c:\\\\g\""), text.find("\"poe2:z\""));
}

// Members written only when set are left out, receipts without a
// compatibility confirmation leave it out, and the same ledger always gives
// the same bytes (a confirmation hashes them).
TEST(LedgerText, OnlyWhenMembersAndTheSameBytesForTheSameLedger) {
  Ledger ledger;
  ledger.entries.push_back(make_entry("aion2", "/g", "a.pak", std::nullopt));
  ledger.entries[0].written_size = 5;
  ledger.entries[0].written_mtime = -1;
  ledger.entries[0].committed = true;
  Entry full = make_entry("poe2", "/g", "b", "b.bak");
  full.snapshot_backup = true;
  full.poe2_backup_pending = true;
  full.game_version = "4.1";
  full.official = {"ab"};
  full.written_size = 1;
  full.written_mtime = 2;
  full.written = Fp{3, "cd"};
  full.removed = true;
  ledger.entries.push_back(full);
  ledger.created_dirs.push_back(DirEntry{"gta6-runtime", "/g", "d", 2, 10, "1.0", true});
  // Only the deferred list is filled, to show that each of the two lists of empty folders is left
  // out or written by itself.
  ledger.deferred_empty_dirs.push_back(EmptyDir{"gta6-runtime", "/g", "e"});
  Receipt receipt;
  receipt.clean_restore = std::vector<std::string>{"x"};
  receipt.language = Language::zh_cn;
  receipt.source_index_sha256 = "s";
  receipt.applied_index_sha256 = "a";
  receipt.skipped_files.push_back(SkippedFile{"s", LocalizationPlanProblem::target_missing});
  ledger.poe_localization.emplace("poe2:/g", receipt);

  const std::string text = write_ledger_text(ledger);
  auto back = parse_ledger_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(write_ledger_text(*back), text);
  EXPECT_EQ(write_ledger_text(ledger), text);
  // The first entry has none of the "only when" members, the second all.
  const auto second = text.find("\"game\": \"poe2\"");
  ASSERT_NE(second, std::string::npos);
  for (const std::string_view only_when : {"snapshotBackup", "poe2BackupPending", "gameVersion", "official"}) {
    const auto at = text.find("\"" + std::string(only_when) + "\"");
    // find gives the first occurrence, so a position after the second entry's start proves that
    // the first entry lacks the member. A missing member gives npos, the largest value, which
    // passes this check too; the next line catches that.
    EXPECT_GT(at, second) << only_when;
    EXPECT_NE(at, std::string::npos) << only_when;
  }
  EXPECT_NE(text.find("\"written\": null"), std::string::npos);
  // Even a list of one string is spread over several lines.
  EXPECT_NE(text.find("\"cleanRestore\": [\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"skippedFiles\": ["), std::string::npos);
  EXPECT_EQ(text.find("compatibilityConfirmation"), std::string::npos);
  // The opening quote matters: without it the search would also hit "deferred_empty_dirs", which
  // is present.
  EXPECT_EQ(text.find("\"empty_dirs\""), std::string::npos);
  EXPECT_NE(text.find("\"deferred_empty_dirs\""), std::string::npos);
}

// The name serves twice: it is shown on failure, and the generator at the end of the suite turns
// it into the test's name.
struct DamagedCase {
  const char* name;
  std::string_view text;
};

class DamagedLedgerText : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedLedgerText, IsRefused) { EXPECT_FALSE(parse_ledger_text(GetParam().text)) << GetParam().name; }

// Stops after the comma that follows the path, with the entry, the list and the outer object still
// open. A user adds the remaining members and closes all three with "}]}".
constexpr std::string_view entry_head = R"({"entries":[{"game":"g","root":"/r","path":"/r/p",)";

// Several cases lie right beside something the reader accepts. A receipt may omit "history" but
// may not set it to null; an entry may omit "committed" but a created folder may not; the array
// form may drop trailing values with defaults, but this one ends before the required size and
// time.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedLedgerText,
    ::testing::Values(
        DamagedCase{"empty object lacks entries", "{}"}, DamagedCase{"zero bytes", ""},
        DamagedCase{"byte-order mark", "\xEF\xBB\xBF{\"entries\":[]}"},
        DamagedCase{"text after the brace", "{\"entries\":[]} x"},
        DamagedCase{"key twice", "{\"entries\":[],\"entries\":[]}"},
        DamagedCase{"negative size", R"({"entries":[{"game":"g","root":"/r","path":"/r/p","writtenSize":-1,"writtenMtime":0}]})"},
        DamagedCase{"fractional size", R"({"entries":[{"game":"g","root":"/r","path":"/r/p","writtenSize":1.5,"writtenMtime":0}]})"},
        DamagedCase{"missing written size", R"({"entries":[{"game":"g","root":"/r","path":"/r/p","writtenMtime":0}]})"},
        DamagedCase{"dir without committed", R"({"entries":[],"created_dirs":[{"game":"g","root":"/r","path":"/r/d","files":0,"bytes":0,"version":""}]})"},
        DamagedCase{"fingerprint without sum", R"({"entries":[{"game":"g","root":"/r","path":"/r/p","writtenSize":0,"writtenMtime":0,"written":{"size":1}}]})"},
        DamagedCase{"flag of the wrong type", R"({"entries":[{"game":"g","root":"/r","path":"/r/p","writtenSize":0,"writtenMtime":0,"committed":"yes"}]})"},
        DamagedCase{"unknown receipt language", R"({"entries":[],"poe_localization":{"k":{"language":"en","sourceIndexSha256":"s","appliedIndexSha256":"s","files":[],"physical":[],"committed":false}}})"},
        DamagedCase{"receipt history null", R"({"entries":[],"poe_localization":{"k":{"sourceIndexSha256":"s","appliedIndexSha256":"s","files":[],"physical":[],"committed":false,"history":null}}})"},
        DamagedCase{"array entry without its required values", R"({"entries":[["g","/r","/r/p"]]})"}),
    [](const auto& info) {
      std::string name;
      // GoogleTest allows only letters, digits and underscores here, so "byte-order mark" becomes
      // "byte_order_mark". Names must stay unique after this change. The cast is needed because
      // isalnum is undefined for a negative char.
      for (const char c : std::string_view(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(LedgerText, NegativeModificationTimeIsKept) {
  // The time is signed while the size is not: "writtenSize":-1 makes the ledger damaged, but a
  // negative time has to come back with its sign.
  auto ledger = parse_ledger_text(std::string(entry_head) + R"("writtenSize":0,"writtenMtime":-86400000}]})");
  ASSERT_TRUE(ledger) << ledger.error();
  EXPECT_NE(write_ledger_text(*ledger).find("\"writtenMtime\": -86400000"), std::string::npos);
}

TEST(PoeInstallKey, OneKeyForEverySpellingOfAFolder) {
  // Case, the direction of the slashes and a trailing separator do not count. Two keys for one
  // folder would give it two receipts.
  EXPECT_EQ(poe_install_key("D:/Games/Path of Exile/", PoeGame::poe1), "d:\\games\\path of exile");
  EXPECT_EQ(poe_install_key("d:\\games\\path of exile\\", PoeGame::poe1), "d:\\games\\path of exile");
  // The long-path prefix is reduced to the ordinary share form, \\?\UNC\srv becoming \\srv, and
  // the second game puts "poe2:" in front.
  EXPECT_EQ(poe_install_key("\\\\?\\UNC\\srv\\share\\PoE2", PoeGame::poe2), "poe2:\\\\srv\\share\\poe2");
  // A drive root loses its separator like any other folder, leaving just the drive.
  EXPECT_EQ(poe_install_key("C:\\", PoeGame::poe1), "c:");
  // Both games can name the same folder, and the prefix keeps their receipts apart.
  EXPECT_NE(poe_install_key("D:/Games/PoE", PoeGame::poe1), poe_install_key("D:/Games/PoE", PoeGame::poe2));
}

TEST(Fingerprint, MatchesTheStandardFnv1a64) {
  // With no bytes the sum is the FNV-1a starting value itself. The sum is kept as 16 lower-case
  // hex digits beside the length in bytes.
  EXPECT_EQ(fingerprint_bytes(""), (Fp{0, "cbf29ce484222325"}));
  EXPECT_EQ(fingerprint_bytes("a"), (Fp{1, "af63dc4c8601ec8c"}));
  EXPECT_EQ(fingerprint_bytes("foobar"), (Fp{6, "85944171f73967e8"}));
}

TEST(Fingerprint, OfAFileSpanningSeveralBlocksEqualsThatOfItsBytes) {
  TempDir dir;
  // Two full blocks and 17 bytes more make the reader carry its sum across block borders and
  // finish with a partly filled block.
  std::string bytes(fingerprint_block_size * 2 + 17, '\0');
  // The values change from byte to byte, beginning 7, 38, 69, and wrap round in the cast to char.
  // FNV-1a depends on order, so bytes left out or taken twice would change the sum.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 7);
  write_bytes(dir / "f", bytes);
  EXPECT_EQ(fingerprint_file(dir / "f"), fingerprint_bytes(bytes));
  // A missing file gives no fingerprint, which keeps it distinct from an empty file, whose
  // fingerprint has size 0.
  EXPECT_FALSE(fingerprint_file(dir / "missing"));
}

}  // namespace
}  // namespace ridod::ledger

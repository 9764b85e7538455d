// The save tool's answers: the record readers (unknown keys skipped, known
// keys once) and the judging of reports and listings, as tables of texts
// the tool could print.
#include "saves/tool/save_tool_answers.hpp"

#include <gtest/gtest.h>

namespace ridod::saves {
namespace {

TEST(SaveToolAnswers, ReportFileReader) {
  auto only_bytes = json::from_text<ReportFile>(R"({"bytes":5})");
  ASSERT_TRUE(only_bytes);
  // Every key but bytes may be left out: the flags then read as false and the optional values as
  // empty. The empty object among the bad texts below shows that bytes itself is required.
  EXPECT_FALSE(only_bytes->failed);
  EXPECT_FALSE(only_bytes->ignored);
  EXPECT_FALSE(only_bytes->error);
  EXPECT_FALSE(only_bytes->original_path);
  // An unknown key may come twice and hold any kind of value, here a string and then a nested
  // object. Only a known key is refused when repeated, as the doubled bytes below is.
  auto extra = json::from_text<ReportFile>(R"({"change":"New","bytes":5,"change":{"x":[1,2]}})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->bytes, 5u);
  // A record may also be an array, its values then taken by position: the first is failed, the
  // fourth the size and the fifth the original path. The two-value array below ends before the
  // size and is refused.
  auto positional = json::from_text<ReportFile>(R"([true,false,null,7,"/a",null])");
  ASSERT_TRUE(positional);
  EXPECT_TRUE(positional->failed);
  EXPECT_EQ(positional->original_path, "/a");
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold, so it must
  // fail rather than wrap to 0.
  for (const char* bad : {R"({})", R"({"bytes":-1})", R"({"bytes":1.5})", R"({"bytes":18446744073709551616})",
                          R"({"bytes":1,"bytes":1})", R"({"bytes":1,"failed":"no"})", R"([true,false])"})
    EXPECT_FALSE(json::from_text<ReportFile>(bad)) << bad;
}

TEST(SaveToolAnswers, OperativeAndStoredReaders) {
  EXPECT_TRUE(json::from_text<Operative>(R"({"decision":"Processed","registry":{},"files":{}})"));
  EXPECT_FALSE(json::from_text<Operative>(R"({"decision":"Processed","registry":null,"files":{}})"));
  EXPECT_FALSE(json::from_text<Operative>(R"({"decision":"a","decision":"b","registry":{},"files":{}})"));
  // The paths under files are data, not known keys of a record, so a repeated path is no error:
  // the later entry wins and the size reads 2.
  auto twice = json::from_text<Operative>(R"({"decision":"P","registry":{},"files":{"/f":{"bytes":1},"/f":{"bytes":2}}})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->files.at("/f").bytes, 2u);
  // The backups key must be present, but its list may be empty.
  EXPECT_FALSE(json::from_text<Stored>(R"({})"));
  auto empty = json::from_text<Stored>(R"({"backups":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->backups.empty());
  EXPECT_FALSE(json::from_text<StoredBackup>(R"({"name":3})"));
  EXPECT_TRUE(json::from_text<StoredBackup>(R"({"name":"x","when":"2026"})"));
}

// The same name is written out inside report_of and the listing helper below. Change all of them
// together, or the reports and listings built there describe another game than the one asked for.
const std::string game = "ridod/gta6";

// The arguments go into the text as they are: files is the inside of the object without its
// braces, registry a whole JSON value, decision a string without quotes.
std::string report_of(const std::string& files, const std::string& decision = "Processed",
                      const std::string& registry = "{}") {
  return R"({"overall":{"totalGames":1},"games":{"ridod/gta6":{"decision":")" + decision + R"(","registry":)" +
         registry + R"(,"files":{)" + files + "}}}}";
}

TEST(SaveToolAnswers, BackupReportJudgingTable) {
  // Each path maps to its size and, for a redirected file, its original path. The second file is
  // empty on purpose: a size of 0 must still be reported, as the missing file row shows.
  const ExpectedToolFiles expected{{"/s/saves/a", {3, std::nullopt}}, {"/s/saves/b", {0, std::nullopt}}};
  const std::string a = R"("/s/saves/a":{"bytes":3})";
  const std::string b = R"("/s/saves/b":{"bytes":0})";
  struct Row {
    const char* what;
    std::string answer;
    bool accepted;
  };
  const Row rows[] = {
      {"exact", report_of(a + "," + b), true},
      {"with unknown keys", report_of(R"("/s/saves/a":{"bytes":3,"change":"New"},)" + b), true},
      {"extra file", report_of(a + "," + b + R"(,"/s/saves/c":{"bytes":1})"), false},
      {"missing file", report_of(a), false},
      {"ignored file", report_of(R"("/s/saves/a":{"bytes":3,"ignored":true},)" + b), false},
      {"failed file", report_of(R"("/s/saves/a":{"bytes":3,"failed":true},)" + b), false},
      {"file with an error", report_of(R"("/s/saves/a":{"bytes":3,"error":{"message":"x"}},)" + b), false},
      {"wrong size", report_of(R"("/s/saves/a":{"bytes":4},)" + b), false},
      {"redirected in a backup", report_of(R"("/s/saves/a":{"bytes":3,"redirectedPath":"/r/a"},)" + b), false},
      {"not processed", report_of(a + "," + b, "Ignored"), false},
      {"registry entries", report_of(a + "," + b, "Processed", R"({"HKCU":{}})"), false},
      {"another game", R"({"games":{"ridod/pbz":{"decision":"Processed","registry":{},"files":{}}}})", false},
      {"errors", R"({"errors":{"someGamesFailed":true},"games":{}})", false},
      {"two games", R"({"games":{"a":{},"b":{}}})", false},
      {"not JSON", "{", false},
      {"trailing text", report_of(a + "," + b) + " x", false},
  };
  for (const auto& row : rows) {
    auto judged = check_save_tool_backup_report(row.answer, game, expected);
    EXPECT_EQ(static_cast<bool>(judged), row.accepted) << row.what;
    if (!judged) {
      // Whatever the cause, from a wrong size to text that is not JSON, a refusal carries this one
      // kind.
      EXPECT_EQ(judged.error().kind, SaveToolErrorKind::integrity) << row.what;
    }
  }
  // A report without games is accepted when no files are expected.
  EXPECT_TRUE(check_save_tool_backup_report(R"({"games":{}})", game, {}));
  EXPECT_FALSE(check_save_tool_backup_report(std::string(save_tool_answer_cap + 1, ' '), game, {}));
}

TEST(SaveToolAnswers, RestoreReportWithRedirects) {
  // The key is the redirected place, the second value the place the file had before. A report must
  // match both: the last case has the right key and size but fails on its original path.
  const ExpectedToolFiles expected{{"/r/saves/a", {3, std::string("/s/saves/a")}}};
  EXPECT_TRUE(check_save_tool_backup_report(report_of(R"("/r/saves/a":{"bytes":3,"originalPath":"/s/saves/a"})"),
                                            game, expected));
  // A redirect the tool skipped reports the file at its original place.
  EXPECT_FALSE(check_save_tool_backup_report(report_of(R"("/s/saves/a":{"bytes":3})"), game, expected));
  EXPECT_FALSE(check_save_tool_backup_report(report_of(R"("/r/saves/a":{"bytes":3,"originalPath":"/other"})"), game,
                                             expected));
}

TEST(SaveToolAnswers, ListingTable) {
  const auto listing = [](const std::string& backups) {
    return R"({"games":{"ridod/gta6":{"backupDir":"/a","backups":[)" + backups + "]}}}";
  };
  const std::string full = R"({"name":"backup-20260101T000000Z.zip","when":"2026-01-01T00:00:00Z"})";
  const std::string diff = R"({"name":"backup-20260102T000000Z-diff.zip"})";
  auto one = read_save_tool_backup_listing(listing(full), game);
  ASSERT_TRUE(one);
  EXPECT_EQ(single_full_backup(*one).value_or(""), "backup-20260101T000000Z.zip");
  auto two = read_save_tool_backup_listing(listing(full + "," + diff), game);
  ASSERT_TRUE(two);
  // The listing itself reads well, but a full backup with a differential one beside it does not
  // count as a single full backup.
  EXPECT_FALSE(single_full_backup(*two));
  auto only_diff = read_save_tool_backup_listing(listing(diff), game);
  ASSERT_TRUE(only_diff);
  EXPECT_FALSE(single_full_backup(*only_diff));
  // The same backup listed twice fails the whole reading.
  EXPECT_FALSE(read_save_tool_backup_listing(listing(full + "," + full), game));
  // One name outside the expected pattern is enough to refuse the listing.
  EXPECT_FALSE(read_save_tool_backup_listing(listing(R"({"name":"backup-2026.zip"})"), game));
  // An entry for another game is refused even with no backups in it, while an empty games object
  // below reads as an empty list.
  EXPECT_FALSE(read_save_tool_backup_listing(R"({"games":{"ridod/pbz":{"backups":[]}}})", game));
  auto none = read_save_tool_backup_listing(R"({"games":{}})", game);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(single_full_backup(*none));
  // Each name breaks the pattern in one way: case of the ending, a space for the T, the T one
  // digit early (the length stays the same), a capital B, a doubled ending.
  for (const char* bad : {"backup-20260101T000000Z.ZIP", "backup-20260101 000000Z.zip", "backup-2026010T0000000Z.zip",
                          "Backup-20260101T000000Z.zip", "backup-20260101T000000Z.zip.zip"})
    EXPECT_FALSE(is_save_tool_backup_name(bad)) << bad;
}

}  // namespace
}  // namespace ridod::saves

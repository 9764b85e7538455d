// Entry names as a Windows program of the prefix sees them through the
// ANSI calls, where a fullwidth or other look-alike becomes the character
// it resembles: each name rule that takes names from outside (a mod
// archive's entries, mod and library paths, save trees, cloud archives)
// refuses a name whose look-alike form it would refuse.
#include <gtest/gtest.h>

#include <string>

#include "blocks/cloud_saves/format/bundle_paths.hpp"
#include "content_rules/identifier_rules.hpp"
#include "core/fs/path_safety.hpp"
#include "core/text/ansi_best_fit.hpp"
#include "core/zip/extract.hpp"

namespace ridod {
namespace {

TEST(WindowsLookAlikeNames, TheBestFitFormIsWhatAnAnsiProgramLists) {
  const struct {
    std::string name;
    std::string listed;
  } rows[] = {
      {"．．＼．．＼escape.txt", "..\\..\\escape.txt"},
      {"．．／escape.txt", "../escape.txt"},
      {"＼..＼win.txt", "\\..\\win.txt"},
      {"a∕b.txt", "a/b.txt"},
      {"a⁄b∖c.txt", "a/b\\c.txt"},
      {"x：stream.sav", "x:stream.sav"},
      {"x∶y։z", "x:y:z"},
      {"x．exe", "x.exe"},
      {"¥100", "\\100"},
      {"₩100", "\\100"},
      {"a＊b？c＂d＜e＞f｜g", "a*b？c\"d<e>f|g"},
      {"存档/玩家 一.sav", "存档/玩家 一.sav"},
      {"é and é", "é and é"},
      {"…‥", "…‥"},
      {"ｐｌａｉｎ", "ｐｌａｉｎ"},
      {std::string("bad\xff．"), std::string("bad\xff．")},
  };
  for (const auto& row : rows) EXPECT_EQ(text::ansi_best_fit_form(row.name), row.listed) << row.name;
}

TEST(WindowsLookAlikeNames, EveryNameRuleRefusesWhatItsLookAlikeFormWouldBe) {
  struct Verdicts {
    bool archive_entry;    // zip::safe_relative_path (mod archives)
    bool mod_path;         // fs::is_safe_relative_path (mod and library paths)
    bool portable_path;    // content_rules::is_portable_relative_path (save trees)
    bool cloud_member;     // cloud_format::is_cloud_bundle_path_included
  };
  const struct {
    std::string name;
    Verdicts taken;
  } rows[] = {
      {"mods/．．＼．．＼escape.txt", {false, false, false, false}},
      {"slots/a/．．／．．／x.sav", {false, false, false, false}},
      {"slots/＼..＼win.sav", {false, false, false, false}},
      {"slots/x：stream.sav", {false, false, false, false}},
      {"slots/¥100.sav", {false, false, false, false}},
      {"slots/a∕b.sav", {false, false, false, false}},
      {"slots/．．", {false, false, false, false}},
      {"slots/x．exe", {true, true, true, false}},
      {"slots/trail.sav．", {true, true, false, false}},
      {"slots/a＊b.sav", {true, true, false, false}},
      {"slots/a｜b.sav", {true, true, false, false}},
      // Neighbours that stay names of their own.
      {"slots/．hidden.sav", {true, true, true, true}},
      {"存档/玩家 一.sav", {true, true, true, true}},
      {"slots/…/x.sav", {true, true, true, true}},
      {"slots/ｐｌａｉｎ.sav", {true, true, true, true}},
      // The plain forms, refused as before.
      {"slots/../x.sav", {false, false, false, false}},
      {"slots\\x.sav", {false, false, false, false}},
      {"slots/x:y.sav", {false, false, false, false}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(zip::safe_relative_path(row.name).has_value(), row.taken.archive_entry) << row.name;
    EXPECT_EQ(fs::is_safe_relative_path(row.name), row.taken.mod_path) << row.name;
    EXPECT_EQ(content_rules::is_portable_relative_path(row.name), row.taken.portable_path) << row.name;
    EXPECT_EQ(cloud_format::is_cloud_bundle_path_included(row.name), row.taken.cloud_member) << row.name;
  }
  // An archive's refusal says which form failed.
  const auto refused = zip::safe_relative_path("mods/．．＼．．＼escape.txt");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("Windows look-alike: backslash"), std::string::npos)
      << refused.error().message();
}

}  // namespace
}  // namespace ridod

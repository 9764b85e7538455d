/*
 * Checks the text rules for ids, paths, version texts, hashes and dates, mostly as tables of
 * accepted and refused samples. expect_rule runs a predicate over such a table, and the rows tend
 * to come in pairs on either side of a limit. The two version parsers are tested through whether
 * they return a value and then through the order of the parsed results. The ordering tests
 * dereference parse results directly, so their samples must be texts that the parsers accept.
 */
#include "content_rules/identifier_rules.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "content_rules/date_time_rules.hpp"
#include "content_rules/semver.hpp"
#include "libs/content_rules/rules_fixture.hpp"

namespace ridod::content_rules {
namespace {

using ridod::testing::repeat;

// Owns its text, because rows built with repeat() would otherwise refer to temporaries.
struct Case {
  std::string text;
  bool accepted;
};

// Goes on after a mismatch, so one run shows the failing rows of a table. The rule name is in the
// message because failures from different rules are reported at this same line.
void expect_rule(const char* rule, const std::function<bool(std::string_view)>& f, const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(f(c.text), c.accepted) << rule << "(\"" << c.text << "\")";
}

// Two to 64 characters. A hyphen may not lead, but may end the id or be doubled, which the tool id
// rule below refuses.
TEST(IdentifierRules, ModId) {
  expect_rule("is_valid_mod_id", is_valid_mod_id,
              {{"a", false}, {"ab", true}, {repeat("a", 64), true}, {repeat("a", 65), false}, {"-ab", false},
               {"ab-", true}, {"a--b", true}, {"Ab", false}, {"a_b", false}, {"a.b", false}, {"9z", true}});
}

// One to 40 characters, with hyphens only singly and between other characters.
TEST(IdentifierRules, ToolId) {
  expect_rule("is_valid_tool_id", is_valid_tool_id,
              {{"a", true}, {repeat("a", 40), true}, {repeat("a", 41), false}, {"a-b-c", true}, {"a--b", false},
               {"-a", false}, {"a-", false}, {"A", false}, {"", false}, {"a_b", false}});
}

TEST(IdentifierRules, SafeRelativePath) {
  // Length counts characters, not bytes: 260 copies of the two-byte \xC3\xA9 make 520 bytes and
  // still pass. Only the exact segments "." and ".." are refused, so "..." is an ordinary name.
  // The literal with \xC2\x85, a control character, is split before "b" because b would be read as
  // another hexadecimal digit.
  expect_rule("is_safe_relative_path", is_safe_relative_path,
              {{"mods/a.txt", true},
               {"/mods", false},
               {"a/./b", false},
               {"a/../b", false},
               {"a//b", false},
               {"a/", false},
               {"", false},
               {"a\\b", false},
               {"C:/a", false},
               {"a/{b}", false},
               {repeat("a", 260), true},
               {repeat("a", 261), false},
               {repeat("\xC3\xA9", 260), true},
               {repeat("\xC3\xA9", 261), false},
               {"a\tb", false},
               {"a\xC2\x85" "b", false},
               {"a/.../b", true}});
}

// Windows device names are refused in either letter case and in a later segment too, judged by the
// part before the first dot: "Aux.tar.gz" fails on "Aux". "com0" and "con_x" are not device names.
// Trailing dots and blanks are refused as well.
TEST(IdentifierRules, PortableRelativePath) {
  expect_rule("is_portable_relative_path", is_portable_relative_path,
              {{"a/con", false},
               {"a/CON.txt", false},
               {"a/com1.dll", false},
               {"lpt9", false},
               {"com0", true},
               {"con_x", true},
               {"conx.txt", true},
               {"CON ", false},
               {"a/b.", false},
               {"a/b ", false},
               {"a?b", false},
               {"a/b|c", false},
               {".hidden/x", true},
               {"Aux.tar.gz", false},
               {"lpt3.log", false}});
}

// The .json ending and the reserved ue4ss paths are both compared without regard to case. The
// ue4ss folder as such is not barred, as "ue4ss/other.json" shows.
TEST(IdentifierRules, GatePath) {
  expect_rule("is_valid_gate_path", is_valid_gate_path,
              {{"policy/gate.json", true},
               {"gate.JSON", true},
               {"UE4SS/Ridod-Runtime.JSON", false},
               {"ue4ss/ridod-runtime.json", false},
               {"ue4ss/Mods/x.json", false},
               {"gate.txt", false},
               {"ue4ss/other.json", true}});
}

TEST(IdentifierRules, AllowedFileExtension) {
  // The extension follows the last dot of the last segment: "a/b.tar.LUA" gives lua in either
  // case, while the dot in "a.b/c" belongs to a folder. A name that is just ".ini" counts as
  // having the extension ini.
  const std::vector<std::string_view> lua = {"lua"};
  const std::vector<std::string_view> mod = {"dll", "ini", "lua", "txt", "md"};
  // An empty list allows nothing; it does not mean no restriction.
  const std::vector<std::string_view> none;
  EXPECT_TRUE(has_allowed_file_extension("a/b.tar.LUA", lua));
  EXPECT_FALSE(has_allowed_file_extension("a.b/c", lua));
  EXPECT_FALSE(has_allowed_file_extension("a/b.", mod));
  EXPECT_TRUE(has_allowed_file_extension(".ini", mod));
  EXPECT_TRUE(has_allowed_file_extension("x/Y.DLL", mod));
  EXPECT_FALSE(has_allowed_file_extension("x.dll", none));
}

// The numbers are the minimum and maximum length. With a minimum of 1, blanks alone do not count
// as content; with 0 they pass. Characters are counted, so 40 three-byte characters (120 bytes)
// fit. Control characters are refused even when empty text is allowed.
TEST(IdentifierRules, CleanTextWithin) {
  EXPECT_FALSE(is_clean_text_within("   ", 1, 40));
  EXPECT_TRUE(is_clean_text_within("a", 1, 40));
  EXPECT_TRUE(is_clean_text_within("", 0, 40));
  EXPECT_TRUE(is_clean_text_within("  ", 0, 40));
  EXPECT_TRUE(is_clean_text_within(repeat("字", 40), 1, 40));
  EXPECT_FALSE(is_clean_text_within(repeat("字", 41), 1, 40));
  EXPECT_FALSE(is_clean_text_within("a\tb", 1, 40));
  EXPECT_FALSE(is_clean_text_within("a\xC2\x9F", 0, 40));
}

TEST(IdentifierRules, SafeVersionText) {
  expect_rule("is_safe_version_text", is_safe_version_text,
              {{"1.2.3", true}, {"v1.0+build_7-rc", true}, {".", false}, {"..", false}, {"...", true},
               {"1 2", false}, {"", false}, {repeat("1", 64), true}, {repeat("1", 65), false}, {"1/2", false}});
}

TEST(IdentifierRules, AppVersion) {
  const auto v = parse_app_version("2.10.4");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (AppVersion{2, 10, 4}));
  // Needs exactly three parts of plain digits. The limit is nine digits per part, so 1234567890
  // fails although it would fit in 32 bits.
  for (const char* bad : {"2.10", "2.10.4.1", "2.1x.4", "+2.1.4", "2..4", "1234567890.0.0", "", "1.2.3 "}) {
    EXPECT_FALSE(parse_app_version(bad).has_value()) << bad;
  }
  EXPECT_TRUE(parse_app_version("123456789.0.0").has_value());
  // Parts compare as numbers; as text, "2.10.4" would sort before "2.9.9".
  EXPECT_GT(*parse_app_version("2.10.4"), *parse_app_version("2.9.9"));
}

TEST(IdentifierRules, Sha256AndBuildId) {
  expect_rule("is_lower_hex_sha256", is_lower_hex_sha256,
              {{repeat("a", 64), true}, {repeat("0f", 32), true}, {repeat("A", 64), false}, {repeat("a", 63), false},
               {repeat("g", 64), false}});
  expect_rule("is_build_id", is_build_id,
              {{"0", true}, {repeat("1", 12), true}, {"", false}, {repeat("1", 13), false}, {"12a", false}});
}

// Fixed-width dates that must exist: 1900 is no leap year, being divisible by 100 but not 400,
// while 2000 is.
TEST(DateTimeRules, CalendarDate) {
  expect_rule("is_calendar_date", is_calendar_date,
              {{"2024-02-29", true}, {"2023-02-29", false}, {"2024-2-29", false}, {"2024-13-01", false},
               {"2024-04-31", false}, {"1900-02-29", false}, {"2000-02-29", true}, {"2024-02-29T", false}});
}

// The separator may be T, t or a blank. Seconds and an offset are required, the offset needs its
// colon, and a decimal point needs digits after it. Second 60 passes as a leap second, but hour 24
// does not.
TEST(DateTimeRules, Rfc3339DateTime) {
  expect_rule("is_rfc3339_date_time", is_rfc3339_date_time,
              {{"2025-05-01T08:00:00Z", true},
               {"2025-05-01t08:00:00z", true},
               {"2025-05-01 08:00:00+08:00", true},
               {"2025-05-01T08:00:00.123456789-05:30", true},
               {"2016-12-31T23:59:60Z", true},
               {"2025-05-01", false},
               {"2025-05-01T08:00:00", false},
               {"2025-05-01T24:00:00Z", false},
               {"2025-05-01T08:00:00.Z", false},
               {"2025-02-30T08:00:00Z", false},
               {"2025-05-01T08:00:00+0800", false},
               {"2025-05-01T08:00Z", false},
               {"2025-05-01X08:00:00Z", false}});
}

TEST(SemVer, ParsesTheStandardForms) {
  struct SemCase {
    const char* text;
    bool accepted;
  };
  // Leading zeros are refused in numeric pre-release parts (-01) but allowed in build metadata
  // (+001) and in mixed parts (-0a). Numbers may reach 2^64 - 1, and one more is refused, not
  // wrapped.
  const std::vector<SemCase> cases = {
      {"1.2.0", true},        {"1.0", false},           {"1.2.3-alpha.1+build.5", true}, {"01.2.3", false},
      {"1.2.3-01", false},    {"1.2.3-0a", true},       {"1.2.3+001", true},           {"v1.2.3", false},
      {"1.2.3-", false},      {"1.2.3-a..b", false},    {"1.2.3+", false},             {"1.2.3.4", false},
      {"18446744073709551615.0.0", true}, {"18446744073709551616.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text).has_value(), c.accepted) << c.text;
}

TEST(SemVer, Precedence) {
  const std::vector<const char*> ascending = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                              "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                              "1.0.1",            "1.10.0",        "2.0.0"};
  // Compares neighbours only, so the list must stay in ascending order. Writing i + 1 < size()
  // avoids the unsigned underflow that size() - 1 would give for an empty list. The step from
  // beta.2 to beta.11 shows that numeric parts compare as numbers.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_EQ(compare_semver(*parse_semver(ascending[i]), *parse_semver(ascending[i + 1])), std::strong_ordering::less)
        << ascending[i] << " < " << ascending[i + 1];
  }
  // Build metadata takes no part in precedence.
  EXPECT_EQ(compare_semver(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), std::strong_ordering::equal);
}

}  // namespace
}  // namespace ridod::content_rules

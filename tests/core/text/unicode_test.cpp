#include "core/text/unicode.hpp"

#include <gtest/gtest.h>

namespace ridod::text {
namespace {

TEST(ToLower, MapsTheWholeUnicodeRange) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"C:\\GAMES\\Lost Ark", "c:\\games\\lost ark"},
      {"ÄÖÜ ÉÈ", "äöü éè"},
      {"ПРИВЕТ", "привет"},
      {"中文 ABC", "中文 abc"},
      // Capital I with dot above lowercases to i + combining dot (3 bytes
      // from 2): the length changes.
      {"\xC4\xB0", "i\xCC\x87"},
      // Kelvin sign lowercases to an ASCII k (1 byte from 3).
      {"\xE2\x84\xAA", "k"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.input), c.expected) << c.input;
  }
}

TEST(ToLower, CapitalSigmaBecomesFinalSigmaAtTheEndOfAWord) {
  // ΟΔΟΣ: the last sigma ends the word, so it becomes ς (U+03C2).
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
  // Inside a word it is σ (U+03C3).
  EXPECT_EQ(to_lower("ΣΟΦΙΑ"), "σοφια");
  // Before a path separator the word ends too.
  EXPECT_EQ(to_lower("C:\\ΟΔΟΣ\\ΣΑΣ"), "c:\\οδος\\σας");
  // A lone capital sigma is not preceded by a cased letter: small sigma.
  EXPECT_EQ(to_lower("Σ"), "σ");
}

TEST(ToUpper, FullMappingsMayChangeTheLength) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"vantle/mods/a.asi", "VANTLE/MODS/A.ASI"},
      {"straße", "STRASSE"},
      {"ﬁle", "FILE"},
      {"äöü σοφια", "ÄÖÜ ΣΟΦΙΑ"},
      {"中文 abc", "中文 ABC"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_upper(c.input), c.expected) << c.input;
  }
  // Ill-formed input is made valid first.
  EXPECT_EQ(to_upper("a\xFF" "b"), "A\xEF\xBF\xBD" "B");
}

TEST(ToLower, IllFormedInputIsMadeValidFirst) {
  EXPECT_EQ(to_lower("A\xFF" "B"), "a\xEF\xBF\xBD" "b");
}

TEST(LossyUtf8, ReplacesEachMaximalSubpart) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"plain", "plain"},
      {"中文", "中文"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // A truncated three-byte sequence is one replacement.
      {"a\xE4\xB8", "a\xEF\xBF\xBD"},
      // Overlong form and surrogate: each byte is its own subpart.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Beyond U+10FFFF.
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // A lead byte followed by a fresh character.
      {"\xE4" "A", "\xEF\xBF\xBD" "A"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.input), c.expected);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.input)));
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
  }
}

TEST(CharBoundary, CutsWithoutSplittingACharacter) {
  const std::string text = "ab中文";  // 2 + 3 + 3 bytes
  struct Case {
    std::size_t max;
    std::string_view expected;
  } cases[] = {{0, ""},      {1, "a"},     {2, "ab"},     {3, "ab"},      {4, "ab"},
               {5, "ab中"},  {7, "ab中"},  {8, "ab中文"}, {100, "ab中文"}};
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_at_char_boundary(text, c.max), c.expected) << c.max;
  }
}

TEST(CharBoundary, MovesForwardToTheNextCharacter) {
  const std::string text = "ab中文";
  struct Case {
    std::size_t offset;
    std::size_t expected;
  } cases[] = {{0, 0}, {2, 2}, {3, 5}, {4, 5}, {5, 5}, {6, 8}, {8, 8}, {20, 8}};
  for (const auto& c : cases) {
    EXPECT_EQ(ceil_char_boundary(text, c.offset), c.expected) << c.offset;
  }
  EXPECT_TRUE(is_char_boundary(text, 8));
  EXPECT_FALSE(is_char_boundary(text, 9));
  EXPECT_FALSE(is_char_boundary(text, 3));
  EXPECT_EQ(floor_char_boundary(text, 7), 5u);
}

}  // namespace
}  // namespace ridod::text

// Desensitising log texts: decoding, then the privacy redaction, then the
// XML element and Windows path patterns, in that order.
#include <gtest/gtest.h>

#include "core/diagnostics/log_redaction.hpp"
#include "support/temp_dir.hpp"

namespace ridod::diagnostics {
namespace {

struct RedactionCase {
  std::string input;
  std::string expected;
};

class LogRedaction : public ::testing::Test {
protected:
  // The profile folders of the machine running the tests must not add
  // labels of their own to the expected texts.
  ridod::testing::ScopedEnv profile_{"USERPROFILE", nullptr};
  ridod::testing::ScopedEnv appdata_{"APPDATA", nullptr};
  ridod::testing::ScopedEnv local_{"LOCALAPPDATA", nullptr};
};

TEST_F(LogRedaction, ElementsOfIdentitiesAndSecretsLoseTheirContent) {
  const std::vector<RedactionCase> cases = {
      {"<token>abc</token>", "<token><redacted></token>"},
      {"<UserName lang=\"en\">Bob</UserName>", "<UserName lang=\"en\"><redacted></UserName>"},
      {"<userid>42</userid> <accountid>9</accountid>", "<userid><redacted></userid> <accountid><redacted></accountid>"},
      {"<credential>x</credential><credentials>y</credentials>",
       "<credential><redacted></credential><credentials><redacted></credentials>"},
      {"<PlayerName>Zed</PlayerName>", "<PlayerName><redacted></PlayerName>"},
      {"<password>hunter</password>", "<password><redacted></password>"},
      // Names that only begin like a sensitive one stay.
      {"<userdata>x</userdata>", "<userdata>x</userdata>"},
      {"<tokens>x</tokens>", "<tokens>x</tokens>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_log_bytes({}, c.input), c.expected) << c.input;
}

TEST_F(LogRedaction, WindowsPathsBecomeAPlaceholderUpToTheirEnd) {
  const std::vector<RedactionCase> cases = {
      {"open D:\\Games\\foo\\bar.txt; next", "open <path>; next"},
      {"path=\"E:/data/x y\" ok", "path=\"<path>\" ok"},
      {"share \\\\server\\share\\file|x", "share <path>|x"},
      {"c:/temp/a'b", "<path>'b"},
      {"F:\\one\r\nG:\\two>end", "<path>\r\n<path>>end"},
      // Not a drive path: no slash after the colon, or no letter before it.
      {"ratio 3:1 and C:relative", "ratio 3:1 and C:relative"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_log_bytes({}, c.input), c.expected) << c.input;
}

TEST_F(LogRedaction, ThePrivacyRedactionRunsFirstThenElementsThenPaths) {
  const std::vector<RedactionCase> cases = {
      // The privacy redaction's own table.
      {"auth Bearer abc.def", "auth Bearer <redacted>"},
      // The profile folder is already replaced, so the path ends at its "<".
      {"C:\\Users\\bob\\AppData\\log.txt", "<path><user>\\AppData\\log.txt"},
      // The element goes before the path: its whole content is replaced.
      {"<email>C:\\x</email>", "<email><redacted></email>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_log_bytes({}, c.input), c.expected) << c.input;

  // Game folders given to the redaction list are labelled before any path
  // pattern sees them.
  const std::vector<std::string> game = {"/srv/games/gta"};
  const auto redactions = text::build_privacy_redactions(game);
  EXPECT_EQ(redact_log_bytes(redactions, "load /srv/games/gta/data.bin"), "load <game>/data.bin");
}

TEST(LogDecoding, ByteOrderMarksAndZeroBytesChooseTheEncoding) {
  const std::vector<RedactionCase> cases = {
      {"\xEF\xBB\xBFh\xC3\xA9llo", "h\xC3\xA9llo"},
      {std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {std::string("\xFE\xFF\0h\0i", 6), "hi"},
      // UTF-16 little-endian without a mark: half of the bytes are zero.
      {std::string("h\0e\0l\0l\0o\0", 10), "hello"},
      {std::string("\xFF\xFE\xE5\x65\xD7\x5F", 6), "\xE6\x97\xA5\xE5\xBF\x97"},
      // A surrogate pair, a lone surrogate and a lone last byte.
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
      {std::string("\xFF\xFE\x3D\xD8!\0", 6), "\xEF\xBF\xBD!"},
      {std::string("\xFF\xFEo\0k", 5), "o\xEF\xBF\xBD"},
      // Few zero bytes: UTF-8, ill-formed bytes replaced.
      {std::string("ab\xFF" "cdef\0", 8), std::string("ab\xEF\xBF\xBD" "cdef\0", 10)},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_log_bytes(c.input), c.expected);
}

TEST(LogDecoding, OnlyZeroBytesAtOddOffsetsMakeATextLittleEndian) {
  std::string big_endian;
  for (const char c : std::string("token=SECRET1 user")) {
    big_endian.push_back('\0');
    big_endian.push_back(c);
  }
  const std::string padded = "token=SECRET2 user" + std::string(64, '\0');
  const std::string padded_odd = "token=SECRET3" + std::string(63, '\0');
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"big-endian without a mark", big_endian},
           {"UTF-8 padded with NUL bytes", padded},
           {"UTF-8 of odd length padded with NUL bytes", padded_odd}}) {
    SCOPED_TRACE(name);
    std::string decoded = decode_log_bytes(bytes);
    std::erase(decoded, '\0');
    EXPECT_NE(decoded.find("token=SECRET"), std::string::npos) << decoded;
    const std::string redacted = redact_log_bytes({}, bytes);
    EXPECT_EQ(redacted.find("SECRET"), std::string::npos) << redacted;
    EXPECT_NE(redacted.find("token=<redacted>"), std::string::npos) << redacted;
  }
  // Little-endian text with a character whose low byte is zero (U+4E00)
  // is still read as such.
  std::string little;
  for (const char16_t unit : std::u16string(u"token=SECRET4 \u4E00 user")) {
    little.push_back(static_cast<char>(unit & 0xFF));
    little.push_back(static_cast<char>(unit >> 8));
  }
  EXPECT_EQ(decode_log_bytes(little), "token=SECRET4 \xE4\xB8\x80 user");
}

TEST_F(LogRedaction, UnicodeTextIsRedactedAfterDecoding) {
  // "<token>秘密</token>" in UTF-16 little-endian with and without a mark.
  const std::string plain = "<token>\xE7\xA7\x98\xE5\xAF\x86</token>";
  std::string utf16;
  for (const char16_t unit : std::u16string(u"<token>秘密</token>")) {
    utf16.push_back(static_cast<char>(unit & 0xFF));
    utf16.push_back(static_cast<char>(unit >> 8));
  }
  EXPECT_EQ(redact_log_bytes({}, utf16), "<token><redacted></token>");
  EXPECT_EQ(redact_log_bytes({}, "\xFF\xFE" + utf16), "<token><redacted></token>");
  EXPECT_EQ(redact_log_bytes({}, plain), "<token><redacted></token>");
}

}  // namespace
}  // namespace ridod::diagnostics

/*
 * Checks how INI files are read and edited in three dialects, settings, menu style and controls,
 * mostly through tables of cases run in a loop. Bytes are parsed into a document under one
 * dialect, a key is looked up in it, and write_config_key returns the complete new file as bytes,
 * which the tests compare with the expected bytes. verify_written_key closes the circle by parsing
 * the written bytes again and looking for the entry. Errors come back in the result, so a test
 * asserts success or failure before it touches the value or the error. The tests share no state,
 * and just the last one goes through files on disk.
 */
#include "content_rules/game_description/configuration/ini/ini_document.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace ridod::content_rules {
namespace {

// Builds the ConfigFile that parse_config_file and verify_written_key take in place of a profile.
// They get the dialect from root and path together, so both must match the profile:
// VerifyingAWrite changes one at a time and expects no dialect to be found. A profile added to the
// enum needs a case here, or its file keeps the default root and path.
ConfigFile file_for(IniProfile profile) {
  ConfigFile file;
  file.configId = "file";
  switch (profile) {
    case IniProfile::settings:
      file.rootId = ConfigRoot::dataRoot;
      file.relativePath = std::string(settings_file_path);
      break;
    case IniProfile::menuStyle:
      file.rootId = ConfigRoot::dataRoot;
      file.relativePath = std::string(menu_style_file_path);
      break;
    case IniProfile::controls:
      file.rootId = ConfigRoot::vantleRoot;
      file.relativePath = std::string(controls_file_path);
      break;
  }
  return file;
}

// An empty section means different things by dialect. In settings it names the lines before the
// first header; in menu style and controls the tests find keys with it even below a bracketed
// line, as in "[Keys]\nLeap = Space".
ConfigKey key_named(std::string section, std::string name, std::vector<std::string> aliases = {}) {
  ConfigKey key;
  key.keyId = "k";
  key.section = std::move(section);
  key.name = std::move(name);
  key.aliases = std::move(aliases);
  return key;
}

// UTF-8 text as UTF-16 with its mark; the test texts are ASCII or BMP only.
std::string utf16(std::string_view ascii_or_bmp, bool little_endian) {
  // Decodes to code units first and writes bytes afterwards, so the byte order matters in one
  // place only. The index moves on by the length of the sequence just read, one, two or three
  // bytes.
  std::u16string units;
  for (std::size_t i = 0; i < ascii_or_bmp.size();) {
    const auto c = static_cast<unsigned char>(ascii_or_bmp[i]);
    if (c < 0x80) {
      units += static_cast<char16_t>(c);
      i += 1;
    } else if ((c & 0xE0) == 0xC0) {
      units += static_cast<char16_t>(((c & 0x1F) << 6) | (ascii_or_bmp[i + 1] & 0x3F));
      i += 2;
    } else {
      // Three bytes carry 4, 6 and 6 bits. For 跳, E8 B7 B3, that is 0x8000 | 0x0DC0 | 0x0033 =
      // 0x8DF3.
      units += static_cast<char16_t>(((c & 0x0F) << 12) | ((ascii_or_bmp[i + 1] & 0x3F) << 6) |
                                     (ascii_or_bmp[i + 2] & 0x3F));
      i += 3;
    }
  }
  // The mark is written even for empty text, so utf16("", false) is the two bytes FE FF and not an
  // empty string.
  std::string out = little_endian ? std::string("\xFF\xFE") : std::string("\xFE\xFF");
  for (const char16_t unit : units) {
    const auto lo = static_cast<char>(unit & 0xFF);
    const auto hi = static_cast<char>(unit >> 8);
    // The letter k, unit 0x006B, becomes 6B 00 in little-endian order and 00 6B in big-endian
    // order.
    out += little_endian ? lo : hi;
    out += little_endian ? hi : lo;
  }
  return out;
}

// Gives failure messages a readable word instead of a bare enum value. Callers that compare two of
// these names wrap one side in std::string, because EXPECT_EQ on two char pointers would compare
// addresses.
const char* error_name(IniError e) {
  switch (e) {
    case IniError::malformed: return "malformed";
    case IniError::ambiguous: return "ambiguous";
    case IniError::invalidValue: return "invalidValue";
  }
  return "?";
}

// One edit: parse before under the profile, write entry to key, expect after. Both texts are
// complete file contents in raw bytes, including any byte-order mark, so a stray change anywhere
// in the file fails the case.
struct EditCase {
  const char* what;
  IniProfile profile;
  std::string before;
  ConfigKey key;
  std::optional<IniNameValue> entry;  // none removes
  std::string after;
};

TEST(IniDocument, EditsChangeOnlyTheValue) {
  // The insert cases fix where a new line goes: at the end of its section, after blank lines and
  // directly before the next header, so "[A]\nx=1\n\n[B]" gets "z = 5" just above [B]. If the text
  // has no final line break, one is put before the new line and none after it, so the file still
  // ends without one. A removal takes the line with its break, unless a comment follows the value;
  // then the indent and the comment stay. A new menu style line goes below a leading mark because
  // a key on the marked first line cannot be set.
  const std::vector<EditCase> cases = {
      {"settings LF, comment kept", IniProfile::settings,
       "; top\n[Graphics]\nfps = 60 ; cap\n\nvsync=1\n", key_named("Graphics", "fps"), IniNameValue{"fps", "120"},
       "; top\n[Graphics]\nfps = 120 ; cap\n\nvsync=1\n"},
      {"settings CRLF, blank and comment lines", IniProfile::settings,
       "# head\r\n\r\n[Main]\r\n  width\t=  800   # px\r\nheight=600\r\n", key_named("Main", "width"),
       IniNameValue{"width", "1024"}, "# head\r\n\r\n[Main]\r\n  width\t=  1024   # px\r\nheight=600\r\n"},
      {"settings without final line break", IniProfile::settings, "[A]\nk=1", key_named("A", "k"),
       IniNameValue{"k", "2"}, "[A]\nk=2"},
      {"settings quoted value replaced", IniProfile::settings, "[A]\npath = \"a;b\" ; note\n",
       key_named("A", "path"), IniNameValue{"path", "c"}, "[A]\npath = c ; note\n"},
      {"settings quoted value written", IniProfile::settings, "[A]\npath = c\n", key_named("A", "path"),
       IniNameValue{"path", "\"x; y\""}, "[A]\npath = \"x; y\"\n"},
      {"settings insert into a middle section", IniProfile::settings, "[A]\nx=1\n\n[B]\ny=2\n", key_named("A", "z"),
       IniNameValue{"z", "5"}, "[A]\nx=1\n\nz = 5\n[B]\ny=2\n"},
      {"settings insert a new section", IniProfile::settings, "a=1\n", key_named("Graphics", "fps"),
       IniNameValue{"fps", "60"}, "a=1\n[Graphics]\nfps = 60\n"},
      {"settings insert at an unterminated end", IniProfile::settings, "[A]\r\nx=1", key_named("A", "z"),
       IniNameValue{"z", "2"}, "[A]\r\nx=1\r\nz = 2"},
      {"settings insert into an empty file", IniProfile::settings, "", key_named("A", "z"), IniNameValue{"z", "2"},
       "[A]\r\nz = 2\r\n"},
      {"settings remove an indented line with a comment", IniProfile::settings, "[A]\n  k = 1 ; note\nb=2\n",
       key_named("A", "k"), std::nullopt, "[A]\n  ; note\nb=2\n"},
      {"settings remove a line without comment", IniProfile::settings, "[A]\r\na=1\r\nk=2\r\nb=3\r\n",
       key_named("A", "k"), std::nullopt, "[A]\r\na=1\r\nb=3\r\n"},
      {"settings remove an absent key", IniProfile::settings, "[A]\na=1", key_named("A", "k"), std::nullopt,
       "[A]\na=1"},
      {"settings UTF-8 mark kept", IniProfile::settings, "\xEF\xBB\xBF[A]\nk=1\n", key_named("A", "k"),
       IniNameValue{"k", "2"}, "\xEF\xBB\xBF[A]\nk=2\n"},
      {"settings non-ASCII text around", IniProfile::settings, "; 设置\n[A]\nk=旧值 # 注释\n", key_named("A", "k"),
       IniNameValue{"k", "新值"}, "; 设置\n[A]\nk=新值 # 注释\n"},
      {"settings doubled carriage return kept", IniProfile::settings, "[A]\r\r\nk=1\r\r\nz=0\r\n",
       key_named("A", "k"), IniNameValue{"k", "9"}, "[A]\r\r\nk=9\r\r\nz=0\r\n"},
      {"menu style value is the rest of the line", IniProfile::menuStyle, "[ignored]\nTheme = dark ; still value\n",
       key_named("", "Theme"), IniNameValue{"Theme", "light"}, "[ignored]\nTheme = light\n"},
      {"menu style insert after a mark in an empty file", IniProfile::menuStyle, "\xEF\xBB\xBF", key_named("", "Theme"),
       IniNameValue{"Theme", "dark"}, "\xEF\xBB\xBF\r\nTheme = dark\r\n"},
      {"menu style remove", IniProfile::menuStyle, "a=1\nTheme=dark\n", key_named("", "Theme"), std::nullopt,
       "a=1\n"},
      {"controls names ignore case", IniProfile::controls, "JUMP=0x20 ; space\n", key_named("", "Jump"),
       IniNameValue{"Jump", "0x41"}, "JUMP=0x41 ; space\n"},
      {"controls alias found", IniProfile::controls, "[Keys]\nLeap = Space\n", key_named("", "Jump", {"leap"}),
       IniNameValue{"leap", "Enter"}, "[Keys]\nLeap = Enter\n"},
      {"controls insert at the end", IniProfile::controls, "Fire=0x01\n", key_named("", "Jump"),
       IniNameValue{"Jump", "Space"}, "Fire=0x01\nJump = Space\n"},
      {"controls UTF-16LE kept", IniProfile::controls, utf16("[Keys]\r\nJump = 0x20 ; 跳\r\n", true),
       key_named("", "Jump"), IniNameValue{"Jump", "0x41"}, utf16("[Keys]\r\nJump = 0x41 ; 跳\r\n", true)},
      {"controls UTF-16BE kept", IniProfile::controls, utf16("Jump=0x20\n", false), key_named("", "Jump"),
       IniNameValue{"Jump", "Space"}, utf16("Jump=Space\n", false)},
      {"controls UTF-16LE insert", IniProfile::controls, utf16("Fire=0x01", true), key_named("", "Jump"),
       IniNameValue{"Jump", "Space"}, utf16("Fire=0x01\r\nJump = Space", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto document = parse_ini_document(c.profile, c.before);
    ASSERT_TRUE(document) << error_name(document.error());
    // The lookup has two layers: the outer result says whether it could be decided, the inner
    // optional whether the key is there. It is taken before the write because the file's own
    // spelling of the name is needed below.
    auto before = read_config_key_raw(*document, c.key);
    ASSERT_TRUE(before);
    auto written = write_config_key(*document, c.key, c.entry);
    ASSERT_TRUE(written) << error_name(written.error());
    EXPECT_EQ(*written, c.after);
    // A replaced value keeps the name as the file wrote it.
    std::optional<IniNameValue> expected = c.entry;
    // With "JUMP=0x20" and an entry named Jump, the name to expect is JUMP. For an inserted key
    // the inner optional is empty and the entry's own name stands.
    if (expected && *before) expected->name = (*before)->name;
    // After a removal expected is empty, and ok then means that the key is no longer found.
    EXPECT_EQ(verify_written_key(file_for(c.profile), *written, c.key, expected), IniVerification::ok);
  }
}

// Uses the raw value, quotes included, because that is the form write_config_key takes. The
// unquoted x;y from the first file would be refused in settings, as WrittenValuesAreChecked shows
// for a;b.
TEST(IniDocument, SettingTheSameValueAgainKeepsEveryByte) {
  const std::vector<std::pair<IniProfile, std::string>> files = {
      {IniProfile::settings, "[A]\r\n  k = \"x;y\"   ; c\r\n\r\n[B]\r\nk2=1"},
      {IniProfile::menuStyle, "\xEF\xBB\xBF; c\nk = a b ; c\n"},
      {IniProfile::controls, utf16("k = 0x20 # c\r\n", true)},
  };
  for (const auto& [profile, bytes] : files) {
    auto document = parse_ini_document(profile, bytes);
    ASSERT_TRUE(document);
    const ConfigKey key = key_named("A", "k");
    ConfigKey k = key;
    // The settings file has its key under [A]; the other two have no headers, so their key is
    // looked up with an empty section.
    if (profile != IniProfile::settings) k.section.clear();
    auto raw = read_config_key_raw(*document, k);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->has_value());
    auto written = write_config_key(*document, k, **raw);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, bytes);
    // The document's text holds neither the mark nor the original encoding, so encoding it again
    // must restore both from what the document recorded at parsing.
    EXPECT_EQ(encode_ini_text(*document, document->text), bytes);
  }
}

TEST(IniDocument, ParseFailures) {
  struct Case {
    const char* what;
    IniProfile profile;
    std::string bytes;
    IniError error;
  };
  // Header names are trimmed, so "[ A ]" repeats "[A]", and lines before the first header already
  // form the section with the empty name, so a later "[]" opens it twice. Carriage returns are
  // accepted directly before a line feed, even doubled, but not inside a line or at the end of the
  // text. UTF-16 is accepted for controls and refused for the other two dialects. Cases with NUL
  // bytes pass an explicit length, since a plain literal would be cut at the first NUL.
  const std::vector<Case> cases = {
      {"header without closing bracket", IniProfile::settings, "[Main\nk=1\n", IniError::malformed},
      {"same header twice", IniProfile::settings, "[A]\nk=1\n[ A ]\n", IniError::ambiguous},
      {"empty-name section reopened", IniProfile::settings, "k=1\n[]\n", IniError::ambiguous},
      {"quoted value followed by a word", IniProfile::settings, "k = \"a\" b\n", IniError::malformed},
      {"opening quote without closing", IniProfile::settings, "k = \"abc\n", IniError::malformed},
      {"carriage return inside a line", IniProfile::settings, "a=1\rb\n", IniError::malformed},
      {"last line ends in carriage return", IniProfile::controls, "a=1\r", IniError::malformed},
      {"UTF-16 settings file", IniProfile::settings, utf16("k=1\n", true), IniError::malformed},
      {"UTF-16 menu style file", IniProfile::menuStyle, utf16("k=1\n", false), IniError::malformed},
      {"odd UTF-16 length", IniProfile::controls, utf16("k=1\n", true) + "x", IniError::malformed},
      {"unpaired surrogate", IniProfile::controls, std::string("\xFF\xFE" "k\0=\0\x00\xD8", 8), IniError::malformed},
      {"lone low surrogate", IniProfile::controls, std::string("\xFE\xFF\xDC\x00", 4), IniError::malformed},
      {"NUL character", IniProfile::menuStyle, std::string("k=a\0b\n", 6), IniError::malformed},
      {"NUL in UTF-16", IniProfile::controls, std::string("\xFF\xFE\x00\x00", 4), IniError::malformed},
      {"second byte-order mark", IniProfile::settings, "\xEF\xBB\xBF\xEF\xBB\xBFk=1\n", IniError::malformed},
      {"byte-order mark inside", IniProfile::controls, "k=\xEF\xBB\xBF\n", IniError::malformed},
      {"invalid UTF-8", IniProfile::controls, "k=\xC3\x28\n", IniError::malformed},
      {"too large", IniProfile::menuStyle, std::string(max_config_file_bytes + 1, 'a'), IniError::malformed},
  };
  for (const auto& c : cases) {
    auto document = parse_ini_document(c.profile, c.bytes);
    // Must stop the test on an unexpected success: the next line reads the error, which exists
    // only in a failed result.
    ASSERT_FALSE(document) << c.what;
    EXPECT_EQ(error_name(document.error()), std::string(error_name(c.error))) << c.what;
  }
}

TEST(IniDocument, DecodesMarksLineEndingsAndSizeLimit) {
  // The first line break decides the ending used for inserted lines, whatever follows it. A
  // doubled carriage return before the line feed still counts as "\r\n".
  auto crlf = parse_ini_document(IniProfile::settings, "a=1\r\r\nb=2\n");
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->lineEnding, "\r\n");
  auto lf = parse_ini_document(IniProfile::settings, "a=1\nb=2\r\n");
  ASSERT_TRUE(lf);
  EXPECT_EQ(lf->lineEnding, "\n");
  // Without any break the ending falls back to "\r\n", which is why inserting into an empty file
  // gives "[A]\r\nz = 2\r\n".
  auto none = parse_ini_document(IniProfile::settings, "a=1");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->lineEnding, "\r\n");

  auto le = parse_ini_document(IniProfile::controls, utf16("Jump=跳\n", true));
  ASSERT_TRUE(le);
  EXPECT_EQ(le->encoding, IniEncoding::utf16le);
  EXPECT_TRUE(le->bom);
  EXPECT_EQ(le->text, "Jump=跳\n");
  // A file of just the mark parses to empty text but keeps its encoding, so a later insert can
  // still be written as UTF-16.
  auto be = parse_ini_document(IniProfile::controls, utf16("", false));
  ASSERT_TRUE(be);
  EXPECT_EQ(be->encoding, IniEncoding::utf16be);
  EXPECT_TRUE(be->text.empty());
  auto marked = parse_ini_document(IniProfile::controls, "\xEF\xBB\xBFJump=1");
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->encoding, IniEncoding::utf8);
  EXPECT_TRUE(marked->bom);
  EXPECT_EQ(marked->text, "Jump=1");

  std::string exact = "k = v\n";
  // The six bytes of "k = v\n" are filled up to the limit with semicolons, which form one long
  // comment line, so the file stays valid at its greatest size. ParseFailures covers one byte
  // more.
  exact += std::string(max_config_file_bytes - exact.size(), ';');
  ASSERT_EQ(exact.size(), max_config_file_bytes);
  auto full = parse_ini_document(IniProfile::controls, exact);
  ASSERT_TRUE(full);
  // Growing a full file is refused; keeping its size is not.
  const ConfigKey key = key_named("", "k");
  // Replacing v with vv makes the result one byte too long. The refusal is invalidValue, not
  // malformed, because the document itself is fine and the new value is what does not fit.
  auto grown = write_config_key(*full, key, IniNameValue{"k", "vv"});
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error(), IniError::invalidValue);
  auto same = write_config_key(*full, key, IniNameValue{"k", "w"});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->size(), max_config_file_bytes);
}

TEST(IniDocument, EntriesAndSections) {
  auto document = parse_ini_document(IniProfile::settings,
                                     "top=1\n[  Main  ]\nk = \"a;b\" ; c\nu = abc   ; note\nbare\n[Other]\n");
  ASSERT_TRUE(document);
  // The four entries are top, k, u and bare. Headers make no entry, while a line without = does.
  ASSERT_EQ(document->entries.size(), 4u);
  EXPECT_EQ(document->entries[0].section, "");
  const IniEntry& quoted = document->entries[1];
  EXPECT_EQ(quoted.section, "Main");
  EXPECT_EQ(quoted.name, "k");
  EXPECT_TRUE(quoted.hasComment);
  // Value offsets index into the decoded text as a half-open range and include the quotes. The
  // semicolon inside them belongs to the value; the comment starts at the one after the closing
  // quote.
  EXPECT_EQ(document->text.substr(quoted.valueStart, quoted.valueEnd - quoted.valueStart), "\"a;b\"");
  EXPECT_EQ(document->text.substr(quoted.commentStart, 3), "; c");
  // The three blanks between abc and the comment are outside the value, so replacing it leaves the
  // comment's spacing alone.
  EXPECT_EQ(document->text.substr(document->entries[2].valueStart,
                                  document->entries[2].valueEnd - document->entries[2].valueStart),
            "abc");
  // A name without = is kept as an entry that cannot be set. FindingAKey expects a lookup that
  // meets such a line to fail as ambiguous rather than call the key absent.
  EXPECT_FALSE(document->entries[3].settable);
  // A section ends where the next header starts: "top=1\n" is six bytes long, so the nameless
  // section ends at 6. These offsets agree with where EditsChangeOnlyTheValue expects new lines. A
  // header with nothing below it still has an end, here the end of the text.
  EXPECT_EQ(document->sectionEnds.at(""), 6u);
  EXPECT_EQ(document->sectionEnds.at("Main"), document->text.find("[Other]"));
  EXPECT_EQ(document->sectionEnds.at("Other"), document->text.size());

  auto value = read_config_key_value(*document, key_named("Main", "k"));
  ASSERT_TRUE(value);
  // The first dereference opens the result, the second the optional inside it. This reader strips
  // the quotes that read_config_key_raw keeps.
  EXPECT_EQ(**value, "a;b");
  auto unquoted = read_config_key_value(*document, key_named("Main", "u"));
  ASSERT_TRUE(unquoted);
  EXPECT_EQ(**unquoted, "abc");
  auto absent = read_config_key_value(*document, key_named("Main", "missing"));
  // An absent key is a successful lookup with an empty optional, not an error, so callers can tell
  // it from an ambiguous one.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

TEST(IniDocument, FindingAKey) {
  struct Case {
    const char* what;
    IniProfile profile;
    std::string bytes;
    ConfigKey key;
    std::optional<std::string> value;  // none: absent
    // When set, value is not looked at, and both reading and writing must fail.
    bool ambiguous;
  };
  // A key counts as absent only if no line could be meant for it. In settings, k under [B] makes a
  // lookup in [A] ambiguous, and so does a second k or one without =. Where case is ignored, Jump
  // and JUMP are two lines for one key, and an alias beside the name clashes in the same way. In
  // the value column {} means absent while "" means present and empty, as for "k =   ; c".
  const std::vector<Case> cases = {
      {"twice in two sections", IniProfile::settings, "[A]\nk=1\n[B]\nk=2\n", key_named("A", "k"), {}, true},
      {"first occurrence without =", IniProfile::settings, "[A]\nk\nk=1\n", key_named("A", "k"), {}, true},
      {"in another section", IniProfile::settings, "[B]\nk=1\n", key_named("A", "k"), {}, true},
      {"settings names exact", IniProfile::settings, "[A]\nJUMP=1\n", key_named("A", "Jump"), {}, false},
      {"menu style names exact", IniProfile::menuStyle, "JUMP=1\n", key_named("", "Jump"), {}, false},
      {"controls names ignore case", IniProfile::controls, "JUMP=1\n", key_named("", "Jump"), "1", false},
      {"controls Jump and JUMP are one key", IniProfile::controls, "Jump=1\nJUMP=2\n", key_named("", "jump"), {},
       true},
      {"alias and name both present", IniProfile::controls, "Jump=1\nLeap=2\n", key_named("", "Jump", {"Leap"}), {},
       true},
      {"menu style marked first line not settable", IniProfile::menuStyle, "\xEF\xBB\xBFk=1\n", key_named("", "k"), {},
       true},
      {"menu style marked second line", IniProfile::menuStyle, "\xEF\xBB\xBF\nk=1\n", key_named("", "k"), "1", false},
      {"menu style unmarked first line", IniProfile::menuStyle, "k=1\n", key_named("", "k"), "1", false},
      {"controls comment before =", IniProfile::controls, "k;=1\n", key_named("", "k"), {}, true},
      {"menu style [ lines ignored", IniProfile::menuStyle, "[k]\nk = [x]\n", key_named("", "k"), "[x]", false},
      {"controls empty value", IniProfile::controls, "k =   ; c\n", key_named("", "k"), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto document = parse_ini_document(c.profile, c.bytes);
    ASSERT_TRUE(document);
    auto value = read_config_key_value(*document, c.key);
    if (c.ambiguous) {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error(), IniError::ambiguous);
      // The write has to refuse as well; adding a line here would leave the file with yet another
      // candidate for the same key.
      auto written = write_config_key(*document, c.key, IniNameValue{c.key.name, "1"});
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), IniError::ambiguous);
    } else {
      ASSERT_TRUE(value);
      // Compares optionals, so an absent key and an empty value do not pass for each other.
      EXPECT_EQ(*value, c.value);
    }
  }
}

TEST(IniDocument, WrittenValuesAreChecked) {
  struct Case {
    IniProfile profile;
    IniNameValue entry;
    IniError error;
  };
  // write_config_key takes raw text and does not quote it for the caller. Blanks at either end
  // would be trimmed on reading, and a bare ; or # would clash with comments, so such values are
  // refused. C2 85 is the control character U+0085, which takes two bytes in UTF-8. Broken quoting
  // is reported as malformed, the same error that parsing gives for it. The last case has a valid
  // value, but its name is neither the key's name nor an alias.
  const std::vector<Case> cases = {
      {IniProfile::settings, {"k", ""}, IniError::invalidValue},
      {IniProfile::settings, {"k", " a"}, IniError::invalidValue},
      {IniProfile::menuStyle, {"k", "a\t"}, IniError::invalidValue},
      {IniProfile::menuStyle, {"k", "a\nb"}, IniError::invalidValue},
      {IniProfile::controls, {"k", "a\x7F"}, IniError::invalidValue},
      {IniProfile::controls, {"k", "a\xC2\x85z"}, IniError::invalidValue},
      {IniProfile::settings, {"k", "a;b"}, IniError::invalidValue},
      {IniProfile::settings, {"k", "\"a\" b"}, IniError::malformed},
      {IniProfile::settings, {"k", "\"abc"}, IniError::malformed},
      {IniProfile::controls, {"k", "a#b"}, IniError::invalidValue},
      {IniProfile::controls, {"other", "1"}, IniError::invalidValue},
  };
  for (const auto& c : cases) {
    auto document = parse_ini_document(c.profile, "k=1\n");
    ASSERT_TRUE(document);
    auto written = write_config_key(*document, key_named("", "k"), c.entry);
    ASSERT_FALSE(written) << c.entry.value;
    EXPECT_EQ(error_name(written.error()), std::string(error_name(c.error))) << c.entry.value;
  }
  // Text a dialect reads literally is fine there.
  auto menu = parse_ini_document(IniProfile::menuStyle, "k=1\n");
  ASSERT_TRUE(menu);
  // In menu style the value runs to the end of the line, so ; and # are plain characters. The
  // missing blanks around = stay as they were.
  auto written = write_config_key(*menu, key_named("", "k"), IniNameValue{"k", "a;b#c"});
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, "k=a;b#c\n");
}

// format_ini_value and unquote_ini_value take the document because quoting depends on its dialect:
// settings quotes where needed, controls passes text through unchanged.
TEST(IniDocument, QuotingAndUnquoting) {
  auto settings = parse_ini_document(IniProfile::settings, "");
  auto controls = parse_ini_document(IniProfile::controls, "");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(controls);
  // Quotes are added when the value contains ; or #, has a blank at either end, or starts with a
  // quote. Nothing is escaped: the value \"q is simply wrapped and comes out with two quotes in
  // front, so reading it back must not take the second quote for the closing one. A quote in the
  // middle, as in the last pair, needs no wrapping.
  const std::vector<std::pair<std::string, std::string>> formatted = {
      {"plain", "plain"},     {"a;b", "\"a;b\""},   {"a#b", "\"a#b\""},   {" lead", "\" lead\""},
      {"trail ", "\"trail \""}, {"\"q", "\"\"q\""}, {"in\"side", "in\"side"},
  };
  for (const auto& [value, written] : formatted) {
    EXPECT_EQ(format_ini_value(*settings, "n", value), (IniNameValue{"n", written})) << value;
    EXPECT_EQ(format_ini_value(*controls, "n", value), (IniNameValue{"n", value})) << value;
    // What is written reads back as the value.
    auto back = unquote_ini_value(*settings, written);
    ASSERT_TRUE(back) << written;
    EXPECT_EQ(*back, value);
  }
  // None of these can stand as one settings value: text after the closing quote, a comment, a
  // leading blank, a missing closing quote. The error is invalidValue even for broken quotes,
  // where parsing a document reports malformed. Controls returns all four as they are.
  for (const std::string raw : {"\"a\" b", "a ;c", " a", "\"abc"}) {
    auto back = unquote_ini_value(*settings, raw);
    ASSERT_FALSE(back) << raw;
    EXPECT_EQ(back.error(), IniError::invalidValue) << raw;
    auto literal = unquote_ini_value(*controls, raw);
    ASSERT_TRUE(literal);
    EXPECT_EQ(*literal, raw);
  }
}

TEST(IniDocument, VerifyingAWrite) {
  const ConfigFile file = file_for(IniProfile::settings);
  const ConfigKey key = key_named("A", "k");
  EXPECT_EQ(verify_written_key(file, "[A]\nk = 2\n", key, IniNameValue{"k", "2"}), IniVerification::ok);
  EXPECT_EQ(verify_written_key(file, "[A]\nk = 3\n", key, IniNameValue{"k", "2"}), IniVerification::notAsWritten);
  // Settings names are exact, so K is a different key and k counts as absent, although the line
  // matches the entry letter for letter.
  EXPECT_EQ(verify_written_key(file, "[A]\nK = 2\n", key, IniNameValue{"K", "2"}), IniVerification::notAsWritten);
  EXPECT_EQ(verify_written_key(file, "[A]\n", key, std::nullopt), IniVerification::ok);
  EXPECT_EQ(verify_written_key(file, "[A]\nk=1\n", key, std::nullopt), IniVerification::notAsWritten);
  // notReadable covers more than files that fail to parse: with k twice the lookup is ambiguous,
  // so no value can be confirmed even though one line holds the expected 2.
  EXPECT_EQ(verify_written_key(file, "[A]\nk=1\nk=2\n", key, IniNameValue{"k", "2"}), IniVerification::notReadable);
  EXPECT_EQ(verify_written_key(file, "[A\n", key, std::nullopt), IniVerification::notReadable);
  // With a path that belongs to no dialect nothing can be parsed, so even confirming an absent key
  // gives notReadable instead of ok.
  ConfigFile unknown = file;
  unknown.relativePath = "7952987A/Settings.ini";
  EXPECT_EQ(verify_written_key(unknown, "[A]\n", key, std::nullopt), IniVerification::notReadable);
  EXPECT_FALSE(parse_config_file(unknown, "[A]\n"));
  // The path is still the settings path here; the root alone is enough to rule the profile out.
  ConfigFile wrong_root = file;
  wrong_root.rootId = ConfigRoot::vantleRoot;
  EXPECT_FALSE(ini_profile_for(wrong_root));
}

// The controls dialect ignores letter case in names, and setting a key that
// the file spells otherwise keeps the file's spelling: that write is right.
TEST(IniDocument, VerifyingAWriteInTheControlsDialectIgnoresTheNamesCase) {
  const ConfigFile file = file_for(IniProfile::controls);
  const std::string before = "\f  fuzZ_added_key  =YO";
  auto document = parse_config_file(file, before);
  ASSERT_TRUE(document);
  const ConfigKey key = key_named("", "fuzz_added_key");
  auto written = write_config_key(*document, key, IniNameValue{"fuzz_added_key", "1"});
  ASSERT_TRUE(written);
  // Setting the key must not rewrite its name in the caller's lower case.
  EXPECT_NE(written->find("fuzZ_added_key"), std::string::npos) << *written;
  EXPECT_EQ(verify_written_key(file, *written, key, IniNameValue{"fuzz_added_key", "1"}), IniVerification::ok);
  // Only the name is compared loosely; a different value is still reported.
  EXPECT_EQ(verify_written_key(file, *written, key, IniNameValue{"fuzz_added_key", "2"}),
            IniVerification::notAsWritten);
}

// parse_ini_assignment reads one line without a document or profile and returns the value already
// unquoted. It has three outcomes: an entry, an empty optional for a line that assigns nothing,
// and malformed.
TEST(IniDocument, SingleAssignmentLines) {
  struct Case {
    std::string line;
    std::optional<IniNameValue> result;
  };
  // The semicolon inside the quotes is part of the value, the one after them starts the comment,
  // and a trailing line break is accepted. "name =" is an assignment with an empty value, unlike
  // "bare words", which has no = and gives no entry.
  const std::vector<Case> cases = {
      {"pipeline_cache_dir = \"D:\\cache; x\" ; moved\r\n", IniNameValue{"pipeline_cache_dir", "D:\\cache; x"}},
      {"  name=value", IniNameValue{"name", "value"}},
      {"name = value # c", IniNameValue{"name", "value"}},
      {"name =", IniNameValue{"name", ""}},
      {"; comment = 1", std::nullopt},
      {"[Section]", std::nullopt},
      {"", std::nullopt},
      {"bare words", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ini_assignment(c.line);
    ASSERT_TRUE(parsed) << c.line;
    EXPECT_EQ(*parsed, c.result) << c.line;
  }
  // A carriage return inside the line is an error even where there is no assignment to read, as in
  // the last string.
  for (const std::string bad : {"[Section", "k = \"open", "k = \"a\" b", "a\rb"}) {
    auto parsed = parse_ini_assignment(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error(), IniError::malformed) << bad;
  }
}

TEST(IniDocument, EditsAFileOnDiskInPlace) {
  testing::TempDir dir;
  const auto path = dir / "vantle" / "controls.ini";
  // Non-ASCII comment, blank line and missing final break are all there to show that an edit
  // leaves them alone.
  const std::string original = utf16("; 按键\r\n[Keys]\r\nJump = 0x20 ; space\r\n\r\nFire=0x01", true);
  testing::write_bytes(path, original);

  const ConfigFile file = file_for(IniProfile::controls);
  ConfigKey jump = key_named("", "jump");
  auto document = parse_config_file(file, testing::read_bytes(path));
  ASSERT_TRUE(document);
  // Returns the new bytes without touching the disk; the caller has to write them back. The key is
  // spelled jump here, yet the file must keep its own Jump, which the byte comparison below
  // checks.
  auto changed = write_config_key(*document, jump, IniNameValue{"jump", "0x41"});
  ASSERT_TRUE(changed);
  testing::write_bytes(path, *changed);

  auto reread = parse_config_file(file, testing::read_bytes(path));
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->encoding, IniEncoding::utf16le);
  auto value = read_config_key_value(*reread, jump);
  ASSERT_TRUE(value);
  EXPECT_EQ(**value, "0x41");
  EXPECT_EQ(testing::read_bytes(path), utf16("; 按键\r\n[Keys]\r\nJump = 0x41 ; space\r\n\r\nFire=0x01", true));

  // Works on the reread document, since the first one still holds the text from before the write.
  // The result is compared in memory and not written to the file.
  auto removed = write_config_key(*reread, jump, std::nullopt);
  ASSERT_TRUE(removed);
  // The comment outlives its key: the line had no indent, so "; space" now starts it.
  EXPECT_EQ(*removed, utf16("; 按键\r\n[Keys]\r\n; space\r\n\r\nFire=0x01", true));
}

}  // namespace
}  // namespace ridod::content_rules

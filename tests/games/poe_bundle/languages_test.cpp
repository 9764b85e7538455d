// The Languages table: parsing, the row rules, writing, the French slot and
// the second game's recipe, over tables made by the fixture's writer.
#include <gtest/gtest.h>

#include "core/crypto/sha256.hpp"
#include "games/poe_bundle/languages_table.hpp"
#include "games/poe_bundle/test_helpers.hpp"
#include "support/poe_client_fixture.hpp"

namespace ridod::poe_bundle {
namespace {

using test::fails_with;
namespace fixture = testing::poe;

using Rows = std::vector<fixture::FixtureLanguage>;

// The trailer is written by default, so comparisons with patched output, which has one, need no
// second argument.
Bytes table_bytes(const Rows& rows, bool trailer = true) { return fixture::serialize_languages(rows, trailer); }

// Returns a reference into the given rows, for editing them in place. The name must be present,
// since the search result is dereferenced directly.
fixture::FixtureLanguage& row_named(Rows& rows, const std::u16string& name) {
  return *std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.name == name; });
}

TEST(LanguagesTable, ParsesTheStandardTableAndWritesItBackByteForByte) {
  for (bool trailer : {true, false}) {
    Bytes bytes = table_bytes(fixture::standard_languages(), trailer);
    auto table = parse_languages_table(bytes);
    ASSERT_TRUE(table) << table.error().message();
    EXPECT_EQ(table->rows.size(), 11u);
    EXPECT_EQ(table->trailer, trailer ? LanguagesTrailer::present : LanguagesTrailer::absent);
    EXPECT_EQ(table->slots, SlotState::original);
    // The table stores its texts as UTF-16 and the parsed rows hold UTF-8, so these checks cover
    // the conversion too.
    EXPECT_EQ(table->rows[6].native_name, "繁體中文");
    EXPECT_EQ(table->rows[3].alt_tag, "br");
    auto written = serialize_languages_table(table->rows, table->trailer);
    ASSERT_TRUE(written);
    // The form of the trailer is passed back from the parsed table. That is what lets a table
    // without one come out without one.
    EXPECT_EQ(*written, bytes);
  }
}

TEST(LanguagesTable, TrailerAndLengthRules) {
  // Starts without a trailer, so that every tail below is exactly the one the test appends.
  Bytes bare = table_bytes(fixture::standard_languages(), false);
  auto with_tail = [&](Bytes tail) {
    Bytes b = bare;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // One byte short of the eight-byte trailer, and on the next line one byte over.
  EXPECT_TRUE(fails_with(parse_languages_table(with_tail(Bytes(7, 0xBB))), "unsupported Languages trailing data"));
  EXPECT_TRUE(fails_with(parse_languages_table(with_tail(Bytes(9, 0xBB))), "unsupported Languages trailing data"));
  Bytes almost(8, 0xBB);
  // The right length with one wrong byte, so the content of the trailer is compared as well as its
  // size.
  almost[7] = 0xBA;
  EXPECT_TRUE(fails_with(parse_languages_table(with_tail(almost)), "unsupported Languages trailing data"));
  // One byte over 65,536. The length is checked first: all these bytes are zero, so the row count
  // would be refused too, but with another message.
  EXPECT_TRUE(fails_with(parse_languages_table(Bytes(65'537, 0)), "Languages.dat exceeds layout limit"));
  // Three bytes can't hold the four-byte row count.
  EXPECT_TRUE(fails_with(parse_languages_table(Bytes{11, 0, 0}), "truncated record"));
  Bytes ten = bare;
  // Lowers the count's first byte, its low one, from 11 to 10. The count itself is refused, before
  // the leftover row could show up as trailing data.
  ten[0] = 10;
  EXPECT_TRUE(fails_with(parse_languages_table(ten), "unsupported Languages row count"));
  EXPECT_TRUE(fails_with(parse_languages_table(Bytes(bare.begin(), bare.end() - 1)), "truncated record"));
  EXPECT_TRUE(fails_with(parse_languages_table(Bytes(bare.begin(), bare.begin() + 40)), "truncated record"));
}

TEST(LanguagesTable, TextsAreBoundedAndWellFormed) {
  Rows rows = fixture::standard_languages();
  // The limit of 256 counts UTF-16 units, not bytes, and includes 256 itself.
  row_named(rows, u"German").native_name = std::u16string(256, u'x');
  EXPECT_TRUE(parse_languages_table(table_bytes(rows)));
  row_named(rows, u"German").native_name = std::u16string(257, u'x');
  EXPECT_TRUE(fails_with(parse_languages_table(table_bytes(rows)), "Languages string exceeds known layout limit"));
  // A high surrogate followed by an ordinary letter. The next case is a low surrogate with nothing
  // before it.
  row_named(rows, u"German").native_name = u"D\xD800x";
  EXPECT_TRUE(fails_with(parse_languages_table(table_bytes(rows)), "invalid Languages UTF16"));
  row_named(rows, u"German").native_name = u"D\xDC00";
  EXPECT_TRUE(fails_with(parse_languages_table(table_bytes(rows)), "invalid Languages UTF16"));
  // A proper pair is one character: 0xD83D and 0xDE00 join to U+1F600, which takes four bytes in
  // UTF-8. The space after it also ends the hex escape.
  row_named(rows, u"German").native_name = u"\xD83D\xDE00 emoji";
  auto paired = parse_languages_table(table_bytes(rows));
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->rows[2].native_name, "\xF0\x9F\x98\x80 emoji");
  auto written = serialize_languages_table(paired->rows, LanguagesTrailer::present);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, table_bytes(rows));
}

TEST(LanguagesTable, RowRules) {
  struct Case {
    std::string what;
    // Applied to a fresh copy of the standard rows, so each case breaks one thing. Rows 0 to 2 are
    // English, French and German, row 3 is the one with an alternative tag, and row 6 is
    // Traditional Chinese.
    std::function<void(Rows&)> edit;
    std::string message;
  };
  // The cases follow the kinds of refusal: a bad or repeated field, a name that isn't known, a
  // known name with the wrong tags, a fixed row with other values, and tags of the French and
  // Traditional Chinese rows that match neither the original nor the exchanged state. With eleven
  // rows the valid indexes are 0 to 10, so 11 is the first one out of range.
  const std::vector<Case> cases = {
      {"index 11", [](Rows& r) { r[2].index = 11; }, "invalid/duplicate Languages identity/index/flag"},
      {"repeated index", [](Rows& r) { r[2].index = 1; }, "invalid/duplicate Languages identity/index/flag"},
      {"empty native name", [](Rows& r) { r[2].native_name.clear(); }, "invalid/duplicate Languages identity/index/flag"},
      {"repeated name", [](Rows& r) { r[2].name = u"English"; }, "invalid/duplicate Languages identity/index/flag"},
      {"flag 2", [](Rows& r) { r[2].flag = 2; }, "invalid/duplicate Languages identity/index/flag"},
      {"unknown name", [](Rows& r) { r[2].name = u"Klingon"; }, "unknown Languages identity; review new layout"},
      {"wrong tag", [](Rows& r) { r[2].tag = u"de-DE"; }, "Languages identity/tag mismatch"},
      {"wrong alt tag", [](Rows& r) { r[3].alt_tag = u""; }, "Languages identity/tag mismatch"},
      {"French alt tag", [](Rows& r) { r[1].alt_tag = u"x"; }, "Languages identity/tag mismatch"},
      {"English native name", [](Rows& r) { r[0].native_name = u"Anglais"; }, "unsupported/partial Languages target layout"},
      {"French flag 0", [](Rows& r) { r[1].flag = 0; }, "unsupported/partial Languages target layout"},
      {"both zh-TW", [](Rows& r) { r[1].tag = u"zh-TW"; }, "inconsistent French/Traditional Chinese slots"},
      {"other French tag", [](Rows& r) { r[1].tag = u"fr-FR"; }, "inconsistent French/Traditional Chinese slots"},
  };
  for (const auto& c : cases) {
    Rows rows = fixture::standard_languages();
    c.edit(rows);
    EXPECT_TRUE(fails_with(parse_languages_table(table_bytes(rows)), c.message)) << c.what;
  }
  // The first row's failure ends the check.
  std::vector<LanguagesRow> none;
  // Calls the validator directly, because a table with a wrong row count is already refused while
  // its bytes are parsed.
  EXPECT_TRUE(fails_with(validate_languages_rows(none), "required Languages identity missing"));
}

// The text is also far over the 256 units that the parser accepts, but the writer reports the size
// of the whole table.
TEST(LanguagesTable, TheWriterRefusesAnOversizedTable) {
  auto table = parse_languages_table(table_bytes(fixture::standard_languages()));
  ASSERT_TRUE(table);
  auto rows = table->rows;
  rows[2].native_name = std::string(40'000, 'x');  // 80,000 bytes as UTF-16
  EXPECT_TRUE(fails_with(serialize_languages_table(rows, LanguagesTrailer::absent),
                         "serialized Languages exceeds layout limit"));
}

TEST(FrenchSlot, ExchangesNamesOnlyAndWritesTheTrailer) {
  // The source has no trailer and the expected output has one, so the patch adds it.
  Bytes source = table_bytes(fixture::standard_languages(), false);
  auto patch = patch_languages_french_slot(source);
  ASSERT_TRUE(patch) << patch.error().message();
  EXPECT_TRUE(patch->changed);
  EXPECT_EQ(patch->source_sha256, crypto::sha256(source));
  EXPECT_EQ(patch->output_sha256, crypto::sha256(patch->bytes));
  Rows expected = fixture::standard_languages();
  // Only the two name fields trade places between rows 1 and 6. Tags, indexes and the other fields
  // stay with their rows, so the row tagged "fr" now carries the Traditional Chinese names.
  std::swap(expected[1].name, expected[6].name);
  std::swap(expected[1].native_name, expected[6].native_name);
  EXPECT_EQ(patch->bytes, table_bytes(expected, true));
  auto parsed = parse_languages_table(patch->bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->slots, SlotState::exchanged);
  EXPECT_EQ(parsed->rows[1].tag, "fr");
  EXPECT_EQ(parsed->rows[1].name, "Traditional Chinese");
  EXPECT_EQ(parsed->rows[1].native_name, "繁體中文");
  EXPECT_EQ(parsed->rows[6].tag, "zh-TW");
  EXPECT_EQ(parsed->rows[6].name, "French");
  EXPECT_EQ(parsed->rows[6].native_name, "Français");

  // Patching a patched table must leave it alone. Swapping blindly would undo the first patch.
  auto again = patch_languages_french_slot(patch->bytes);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->bytes, patch->bytes);
  EXPECT_EQ(again->source_sha256, again->output_sha256);
}

TEST(FrenchSlot, ParseErrorsPassThrough) {
  EXPECT_TRUE(fails_with(patch_languages_french_slot(Bytes{1, 2}), "truncated record"));
}

class Poe2Recipe : public ::testing::Test {
protected:
  // A 688-byte table in the recipe's starting state: the value fields
  // are chosen so the table has the known length.
  Bytes source() {
    Rows rows = fixture::standard_languages();
    Bytes bytes = table_bytes(rows, true);
    // The standard table must not be longer than 688 bytes, or this unsigned difference would wrap
    // to a huge number.
    std::size_t missing = 688 - bytes.size();
    // Each added dot is one UTF-16 unit, or two bytes, hence the half. German is padded because
    // its native name isn't held to a fixed text.
    row_named(rows, u"German").native_name += std::u16string(missing / 2, u'.');
    return table_bytes(rows, true);
  }
};

TEST_F(Poe2Recipe, SetsTheSimplifiedChineseFlag) {
  Bytes bytes = source();
  ASSERT_EQ(bytes.size(), 688u);
  // The recipe takes the digest that the source is expected to have. Passing the table's own
  // digest lets a made-up table through to the later checks.
  Sha256 digest = crypto::sha256(bytes);
  auto patch = patch_poe2_languages_recipe(bytes, poe2_languages_recipe, digest);
  ASSERT_TRUE(patch) << patch.error().message();
  EXPECT_TRUE(patch->changed);
  EXPECT_EQ(patch->source_sha256, digest);
  auto parsed = parse_languages_table(patch->bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->rows[7].flag, 1u);
  EXPECT_EQ(parsed->trailer, LanguagesTrailer::present);
  // Only the flag changed.
  std::size_t differing = 0;
  // Adds one for each byte that differs. The flag goes from 0 to 1, which changes a single byte.
  for (std::size_t i = 0; i < bytes.size(); ++i) differing += bytes[i] != patch->bytes[i];
  EXPECT_EQ(differing, 1u);
}

TEST_F(Poe2Recipe, Refusals) {
  Bytes bytes = source();
  Sha256 digest = crypto::sha256(bytes);
  EXPECT_TRUE(fails_with(patch_poe2_languages_recipe(bytes, "poe2-other", digest), "unsupported PoE2 Languages recipe"));
  Bytes longer = bytes;
  longer.push_back(0);
  // The digest is that of the longer table, so the length is the only thing wrong.
  EXPECT_TRUE(fails_with(patch_poe2_languages_recipe(longer, poe2_languages_recipe, crypto::sha256(longer)),
                         "unsupported PoE2 Languages source length"));
  Sha256 other = digest;
  // Flips one bit of the expected digest and leaves the table as it is.
  other[0] ^= 1;
  EXPECT_TRUE(fails_with(patch_poe2_languages_recipe(bytes, poe2_languages_recipe, other),
                         "unsupported PoE2 Languages source digest"));
  // The slot's own state, and the whole table's.
  auto variant = [&](std::function<void(Rows&)> edit) {
    Rows rows = fixture::standard_languages();
    edit(rows);
    Bytes b = table_bytes(rows, true);
    std::size_t missing = 688 - b.size();
    row_named(rows, u"German").native_name += std::u16string(missing / 2, u'.');
    return table_bytes(rows, true);
  };
  // The first five each change one property of the Simplified Chinese row: flag, two values,
  // native name and index. Swapping indexes 7 and 8 keeps every index unique, so the general row
  // rules still hold.
  const std::vector<std::function<void(Rows&)>> states = {
      [](Rows& r) { r[7].flag = 1; },
      [](Rows& r) { r[7].value1 = 2; },
      [](Rows& r) { r[7].value3 = 1; },
      [](Rows& r) { r[7].native_name = u"简中"; },
      [](Rows& r) { std::swap(r[7].index, r[8].index); },
      [](Rows& r) {  // exchanged French slot, Simplified Chinese row as expected
        // Trading the tags pairs the French name with "zh-TW", the same pairing that the slot
        // patch reaches by trading names.
        std::swap(r[1].tag, r[6].tag);
      },
  };
  for (std::size_t i = 0; i < states.size(); ++i) {
    Bytes b = variant(states[i]);
    // Without this, a variant of the wrong length would fail below with the length message and
    // hide the state check.
    ASSERT_EQ(b.size(), 688u) << i;
    EXPECT_TRUE(fails_with(patch_poe2_languages_recipe(b, poe2_languages_recipe, crypto::sha256(b)),
                           "unsupported PoE2 simplified Chinese slot"))
        << i;
  }
}

}  // namespace
}  // namespace ridod::poe_bundle

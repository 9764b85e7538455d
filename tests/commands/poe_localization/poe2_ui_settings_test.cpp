// The second game's Simplified Chinese UI settings: the line rewrite as a
// table of stock texts, and the rebuild over fixture clients whose stock
// file, fonts and destination are varied one at a time.
#include <gtest/gtest.h>

#include "commands/poe_localization/poe2_ui_settings.hpp"
#include "commands/poe_localization/staged_client.hpp"
#include "commands/poe_localization/localization_fixture.hpp"
#include "commands/poe_localization/poe2_slot_fixture.hpp"

namespace ridod::poe_localization::test {
namespace {

// Expected result for stock_ui_text. The msyh.ttf line goes with its indentation and line feed.
// Microsoft YaHei leaves the fallback list and Noto Sans SC is appended, joined by a bare comma.
// Both typeface attributes on style "a" change, "FONTIN" stays because the match respects case,
// and the character outside the basic plane survives as its surrogate pair.
const std::u16string rewritten_ui_text =
    u"<?xml version=\"1.0\" encoding=\"utf-16\"?>\n"
    u"<UISettings>\n"
    u"  <InstalledFont path=\"Art/2DArt/Fonts/NotoSansSC-Regular.ttf\" />\n"
    u"  <FallbackFont name=\"Default\" fonts=\"Noto Sans SC SemiBold,Noto Sans SC\" />\n"
    u"  <FallbackFont name=\"Title\" fonts=\"Noto Sans SC\" />\n"
    u"  <Style name=\"a\" typeface=\"Noto Sans SC\" b=\"1\" typeface=\"Noto Sans SC\" />\n"
    u"  <Style name=\"b\" typeface=\"FONTIN\" />\n"
    u"  <Style name=\"c\" typeface=\"Noto Sans SC\" note=\"\U0001F600\" />\n"
    u"</UISettings>";

TEST(Poe2UiSettingsRewrite, StockTextBecomesTheChineseSettings) {
  auto rewritten = rewrite_poe2_ui_settings_text(stock_ui_text);
  ASSERT_TRUE(rewritten);
  // Compared as a boolean, so a mismatch fails without printing the two texts.
  EXPECT_TRUE(*rewritten == rewritten_ui_text);
}

TEST(Poe2UiSettingsRewrite, Table) {
  // The rewrite needs exactly one such line: none or two are refused. That is why the rows testing
  // other rules begin with it, and why it is gone from their expected text.
  const std::u16string installed = u"<InstalledFont path=\"Art/2DArt/Fonts/msyh.ttf\" />\n";
  struct Case {
    std::string name;
    std::u16string text;
    // Empty means the rewrite must refuse the text, which differs from an accepted text that
    // becomes empty, as in the first row.
    std::optional<std::u16string> expected;
  };
  // Fallback lists are split at commas, trimmed and filtered. For " noto sans sc semibold
  // ,FZFWZhuZiAOldMinchoE_POE2 E" the first name is dropped because its case differs, the second
  // is kept, and Noto Sans SC is added at the end. Trimming covers U+3000 and U+2003 as well.
  // FallbackFonts is not taken for FallbackFont, so its Arial stays while its typeface is still
  // replaced.
  const std::vector<Case> cases = {
      {"only the removed font", installed, u""},
      {"removed font without a final line feed", u"a\n<InstalledFont path=\"Art/2DArt/Fonts/msyh.ttf\"/>", u"a\n"},
      {"two installed lines", installed + installed, std::nullopt},
      {"no installed line", u"<Style typeface=\"Fontin\" />\n", std::nullopt},
      {"fallback naming the font", installed + u"<FallbackFont fonts=\"Art/2DArt/Fonts/msyh.ttf\" />\n",
       std::nullopt},
      {"other element naming the font", u"<Font path=\"Art/2DArt/Fonts/msyh.ttf\" />\n", std::nullopt},
      {"fallback without the marker", installed + u"<FallbackFont name=\"x\" />\n", std::nullopt},
      {"fallback without the closing quote", installed + u"<FallbackFont fonts=\"Noto Sans SC\n", std::nullopt},
      {"fallback list emptied", installed + u"<FallbackFont fonts=\"Arial, Fontin\" x=\"1\" />\n",
       u"<FallbackFont fonts=\"Noto Sans SC\" x=\"1\" />\n"},
      {"face names compared with their case",
       installed + u"<FallbackFont fonts=\" noto sans sc semibold ,FZFWZhuZiAOldMinchoE_POE2 E\" />\n",
       u"<FallbackFont fonts=\"FZFWZhuZiAOldMinchoE_POE2 E,Noto Sans SC\" />\n"},
      {"white space of another script trimmed",
       installed + u"\u3000<FallbackFont fonts=\"\u3000Noto Sans SC\u2003\" />\n",
       u"\u3000<FallbackFont fonts=\"Noto Sans SC\" />\n"},
      {"element name needs its space", installed + u"<FallbackFonts fonts=\"Arial\" typeface=\"Fontin\" />\n",
       u"<FallbackFonts fonts=\"Arial\" typeface=\"Noto Sans SC\" />\n"},
  };
  for (const auto& c : cases) {
    auto rewritten = rewrite_poe2_ui_settings_text(c.text);
    // Has to stop the test on a mismatch, since the text is dereferenced below whenever one is
    // expected.
    ASSERT_EQ(rewritten.has_value(), c.expected.has_value()) << c.name;
    if (c.expected) {
      EXPECT_TRUE(*rewritten == *c.expected) << c.name;
    }
  }
}

class Poe2UiSettings : public LocalizationHome {
protected:
  // Adds the UI inputs as one more bundle to the standard client, writes it and parses the index
  // back from disk, so the code under test reads through a real index. Unset inputs are left out,
  // and a bundle that would hold no files is not added.
  BundleIndex write_ui_client(const UiClient& ui) {
    stdfs::remove_all(client());
    auto description = client_description();
    fixture::FixtureBundle art{"Art/UI", {}, 4096};
    if (ui.source) art.files.push_back({std::string(poe2_ui_settings_source_path), *ui.source});
    for (const auto& [path, bytes] : ui.fonts) art.files.push_back({path, bytes});
    if (ui.destination) art.files.push_back({std::string(poe2_ui_settings_destination_path), *ui.destination});
    if (!art.files.empty()) description.bundles.push_back(art);
    fixture::write_client(client(), description);
    auto bytes = read_text(index_file());
    auto index = load_index_from_bytes(client(), Bytes(bytes.begin(), bytes.end()), poe_bundle::poe2_read_limits);
    EXPECT_TRUE(index) << (index ? "" : index.error());
    return std::move(*index);
  }
};

TEST_F(Poe2UiSettings, RebuildTable) {
  const auto rebuilt = utf16le_file(rewritten_ui_text);
  // Pads the stock text with a comment line to exactly `size` bytes.
  const auto padded_stock = [](std::size_t size) {
    // The comment names no font and no element the rewrite looks for, so the padded text is still
    // accepted.
    std::u16string text = stock_ui_text + u"\n<!--";
    // Takes off the two-byte mark and halves the rest: 65,536 bytes leave 32,767 code units. The
    // opening is already part of text.size(), and three units are kept for the closing "-->". The
    // size must be even to be met exactly.
    const auto units = (size - 2) / 2;
    text += std::u16string(units - text.size() - 3, u'x') + u"-->";
    return utf16le_file(text);
  };
  struct Case {
    std::string name;
    std::function<void(UiClient&)> change;
    std::string expected;  // "new", "present" or "unusable"
    bool wrong_digest = false;
  };
  // The limit is inclusive: 65,536 bytes pass, and 65,538, one code unit more, do not. The
  // surrogate row appends D800 followed by the letter A in little-endian order. Fonts are judged
  // by their first four bytes, so "OTT" is too short and wOF2 is refused. The different
  // destination adds a single zero unit, which is enough to make it unusable.
  const std::vector<Case> cases = {
      {"stock client", [](UiClient&) {}, "new"},
      {"another stock digest", [](UiClient&) {}, "unusable", true},
      {"source absent", [](UiClient& c) { c.source.reset(); }, "unusable"},
      {"source at the limit", [&](UiClient& c) { c.source = padded_stock(65'536); }, "new"},
      {"source over the limit", [&](UiClient& c) { c.source = padded_stock(65'538); }, "unusable"},
      {"odd byte count", [](UiClient& c) { *c.source += 'x'; }, "unusable"},
      {"no byte-order mark", [](UiClient& c) { c.source = c.source->substr(2); }, "unusable"},
      {"unpaired surrogate", [](UiClient& c) { *c.source += std::string("\x00\xD8\x41\x00", 4); }, "unusable"},
      {"rewrite refused", [](UiClient& c) { c.source = utf16le_file(u"<UISettings/>"); }, "unusable"},
      {"font missing", [](UiClient& c) { c.fonts.pop_back(); }, "unusable"},
      {"font of three bytes", [](UiClient& c) { c.fonts[1].second = "OTT"; }, "unusable"},
      {"web font", [](UiClient& c) { c.fonts[2].second = "wOF2compressed"; }, "unusable"},
      {"destination identical", [&](UiClient& c) { c.destination = rebuilt; }, "present"},
      {"destination different", [&](UiClient& c) { c.destination = rebuilt + std::string(2, '\0'); }, "unusable"},
  };
  for (const auto& c : cases) {
    UiClient ui;
    c.change(ui);
    auto index = write_ui_client(ui);
    // Hashes the source as the row changed it, so the digest check passes and the refusal has to
    // come from the rule the row is about. Rows with wrong_digest, or without a source, get a
    // digest that does not belong to the file.
    const auto digest = c.wrong_digest || !ui.source ? std::string(64, '0') : hex_sha256(*ui.source);
    auto result = rebuild_poe2_ui_settings(index, digest);
    if (c.expected == "new") {
      ASSERT_TRUE(std::holds_alternative<UiSettingsNewFile>(result)) << c.name;
      const auto& bytes = std::get<UiSettingsNewFile>(result).bytes;
      // The padded source also yields a new file, but its comment line makes the bytes differ from
      // the stock result, so the exact comparison is limited to this row.
      if (c.name == "stock client") {
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), rebuilt) << c.name;
      }
    } else if (c.expected == "present") {
      EXPECT_TRUE(std::holds_alternative<UiSettingsAlreadyPresent>(result)) << c.name;
    } else {
      EXPECT_TRUE(std::holds_alternative<UiSettingsUnusable>(result)) << c.name;
    }
  }
}

TEST_F(Poe2UiSettings, BuildWithoutADigestNeverAddsTheFile) {
  // This is the stock client, which the rebuild accepts when given the matching digest. The
  // refusals below therefore come from the digest and not from the inputs.
  auto index = write_ui_client({});
  EXPECT_EQ(poe2_ui_settings_source_sha256(), "");
  EXPECT_TRUE(std::holds_alternative<UiSettingsUnusable>(rebuild_poe2_ui_settings(index)));
  EXPECT_TRUE(std::holds_alternative<UiSettingsUnusable>(rebuild_poe2_ui_settings(index, "")));
}

TEST_F(Poe2UiSettings, AddTargetTable) {
  const auto stock_digest = hex_sha256(utf16le_file(stock_ui_text));
  // Arbitrary bytes: the function does not have to understand them, since on success it hands the
  // same table back.
  const Bytes languages = {1, 2, 3};
  struct Case {
    std::string name;
    UiClient ui;
    std::vector<Replacement> replacements;
    std::optional<LocalizationPlanProblem> problem;
    bool added;
  };
  UiClient present;
  present.destination = utf16le_file(rewritten_ui_text);
  UiClient no_fonts;
  no_fonts.fonts.clear();
  // In the last row the destination is already among the replacements, spelled with different
  // letter case. It must still be recognised, so that one file does not become a target twice.
  const std::vector<Case> cases = {
      {"new file", {}, {{"data/words.dat", {9}}}, std::nullopt, true},
      {"already present", present, {}, std::nullopt, false},
      {"unusable", no_fonts, {}, LocalizationPlanProblem::required_fonts_missing, false},
      {"destination already a target", {}, {{"METADATA/UI/UISettings.Simplified Chinese.xml", {9}}},
       LocalizationPlanProblem::required_fonts_missing, false},
  };
  for (const auto& c : cases) {
    auto index = write_ui_client(c.ui);
    // The call appends to this list, so it works on a copy and the row keeps the original for the
    // size checks.
    auto replacements = c.replacements;
    std::set<std::string> new_paths;
    bool added = false;
    auto result = add_poe2_ui_settings_target(index, {replacements, new_paths, added}, languages, stock_digest);
    EXPECT_EQ(added, c.added) << c.name;
    if (c.problem) {
      ASSERT_TRUE(std::holds_alternative<LocalizationPlanProblem>(result)) << c.name;
      EXPECT_EQ(std::get<LocalizationPlanProblem>(result), *c.problem) << c.name;
      // A refusal must leave the caller's targets as they were, with no half-added file.
      EXPECT_EQ(replacements.size(), c.replacements.size()) << c.name;
      EXPECT_TRUE(new_paths.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Bytes>(result)) << c.name;
    EXPECT_EQ(std::get<Bytes>(result), languages) << c.name;
    if (c.added) {
      // The new file is appended after the existing replacements, under its lower-case path, and
      // the same path is recorded in new_paths to mark it as absent from the game.
      ASSERT_EQ(replacements.size(), c.replacements.size() + 1) << c.name;
      EXPECT_EQ(replacements.back().path, "metadata/ui/uisettings.simplified chinese.xml");
      const auto expected = utf16le_file(rewritten_ui_text);
      EXPECT_EQ(std::string(replacements.back().content.begin(), replacements.back().content.end()), expected);
      EXPECT_EQ(new_paths, std::set<std::string>{"metadata/ui/uisettings.simplified chinese.xml"});
    } else {
      // An identical file already in the game counts as success: the table is returned and no
      // target is added.
      EXPECT_EQ(replacements.size(), c.replacements.size()) << c.name;
      EXPECT_TRUE(new_paths.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace ridod::poe_localization::test

// The inputs the second game's Chinese language slot needs, as fixture
// bytes: a Languages table the slot recipe knows, the stock UI settings
// file and the fonts it names. Shared by the status, UI settings and plan
// tests.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "commands/poe_localization/localization_fixture.hpp"
#include "games/poe_bundle/languages_table.hpp"

namespace ridod::poe_localization::test {

// A Languages table of the length the slot recipe knows.
inline Bytes poe2_recipe_languages() {
  auto rows = fixture::standard_languages();
  auto bytes = fixture::serialize_languages(rows, true);
  auto german = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.name == u"German"; });
  german->native_name += std::u16string((poe_bundle::poe2_languages_source_length - bytes.size()) / 2, u'.');
  return fixture::serialize_languages(rows, true);
}

inline const std::u16string stock_ui_text =
    u"<?xml version=\"1.0\" encoding=\"utf-16\"?>\n"
    u"<UISettings>\n"
    u"\t\t<InstalledFont path=\"Art/2DArt/Fonts/msyh.ttf\" />\n"
    u"  <InstalledFont path=\"Art/2DArt/Fonts/NotoSansSC-Regular.ttf\" />\n"
    u"  <FallbackFont name=\"Default\" fonts=\"Microsoft YaHei, Noto Sans SC SemiBold\" />\n"
    u"  <FallbackFont name=\"Title\" fonts=\"Noto Sans SC\" />\n"
    u"  <Style name=\"a\" typeface=\"Fontin\" b=\"1\" typeface=\"Fontin\" />\n"
    u"  <Style name=\"b\" typeface=\"FONTIN\" />\n"
    u"  <Style name=\"c\" typeface=\"Microsoft YaHei\" note=\"\U0001F600\" />\n"
    u"</UISettings>";

inline std::string utf16le_file(std::u16string_view text) {
  std::string bytes = "\xFF\xFE";
  for (const auto unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

inline const std::string truetype_font = std::string("\0\1\0\0", 4) + "glyphs";

// One client's UI inputs: the stock file, the four fonts, and the
// destination file when the game already ships it.
struct UiClient {
  std::optional<std::string> source = utf16le_file(stock_ui_text);
  std::vector<std::pair<std::string, std::string>> fonts = {
      {"Art/2DArt/Fonts/NotoSansSC-Regular.ttf", truetype_font},
      {"Art/2DArt/Fonts/NotoSansSC-SemiBold.ttf", "OTTOoutlines"},
      {"Art/2DArt/Fonts/FZFWZhuZiAOldMincho-D.ttf", "ttcfcollection"},
      {"Art/2DArt/Fonts/FZFWZhuZiAOldMincho-E.ttf", truetype_font},
  };
  std::optional<std::string> destination;
};

}  // namespace ridod::poe_localization::test

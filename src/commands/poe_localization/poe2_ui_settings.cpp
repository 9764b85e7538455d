/*
 * Derives the Simplified Chinese settings file from the stock one and adds it to a localization
 * plan. The stock bytes are checked by digest, decoded from UTF-16LE, rewritten line by line and
 * encoded again, and then the fonts and the destination are looked up in the same index. Every
 * doubt along the way collapses into the unusable result, which the plan step turns into its
 * missing-fonts problem. The plan is touched only after all checks have passed, so a refusal
 * leaves it as it was.
 */
#include "commands/poe_localization/poe2_ui_settings.hpp"

#include <algorithm>

#include "commands/poe_localization/guarded_files.hpp"
#include "core/text/name_lists.hpp"

namespace ridod::poe_localization {
namespace {

constexpr std::u16string_view removed_font = u"Art/2DArt/Fonts/msyh.ttf";
constexpr std::u16string_view installed_font_start = u"<InstalledFont ";
constexpr std::u16string_view fallback_font_start = u"<FallbackFont ";
// The opening quote is part of the marker, so the font list starts right after it.
constexpr std::u16string_view fallback_marker = u"fonts=\"";
constexpr std::u16string_view added_face = u"Noto Sans SC";
constexpr std::u16string_view typeface_fontin = u"typeface=\"Fontin\"";
constexpr std::u16string_view typeface_yahei = u"typeface=\"Microsoft YaHei\"";
constexpr std::u16string_view typeface_noto = u"typeface=\"Noto Sans SC\"";

// Unicode's White_Space property; every such character is in the BMP.
bool is_white_space(char16_t unit) {
  return (unit >= 0x09 && unit <= 0x0D) || unit == 0x20 || unit == 0x85 || unit == 0xA0 || unit == 0x1680 ||
         (unit >= 0x2000 && unit <= 0x200A) || unit == 0x2028 || unit == 0x2029 || unit == 0x202F ||
         unit == 0x205F || unit == 0x3000;
}

std::u16string_view trim_start(std::u16string_view text) {
  while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
  return text;
}

std::u16string_view trim(std::u16string_view text) {
  text = trim_start(text);
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  return text;
}

// Each char becomes one code unit, which is right for ASCII only; the face names compared through
// it are ASCII.
std::u16string to_utf16(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

bool is_required_face(std::u16string_view piece) {
  return std::any_of(std::begin(poe2_required_fonts), std::end(poe2_required_fonts),
                     [&](const Poe2RequiredFont& font) { return piece == to_utf16(font.face); });
}

// The search resumes behind the inserted text, so a replacement is never scanned again. The
// searched text must not be empty, or the loop would not end.
void replace_all(std::u16string& line, std::u16string_view from, std::u16string_view to) {
  for (auto at = line.find(from); at != std::u16string::npos; at = line.find(from, at + to.size())) {
    line.replace(at, from.size(), to);
  }
}

// Filters the first font list of the line and keeps the order of the surviving faces. For
// fonts="Fontin, Noto Sans SC SemiBold" the first piece is dropped, the second is kept and the
// added face is appended, giving fonts="Noto Sans SC SemiBold,Noto Sans SC". An empty list becomes
// just the added face; a missing marker or closing quote gives none.
std::optional<std::u16string> rewrite_fallback_line(std::u16string_view line) {
  const auto marker = line.find(fallback_marker);
  if (marker == std::u16string_view::npos) return std::nullopt;
  const auto list_start = marker + fallback_marker.size();
  const auto close = line.find(u'"', list_start);
  if (close == std::u16string_view::npos) return std::nullopt;
  std::vector<std::u16string_view> kept;
  auto list = line.substr(list_start, close - list_start);
  for (;;) {
    const auto comma = list.find(u',');
    // Without a further comma the position is npos, so the piece is the whole rest of the list and
    // the loop ends after it.
    const auto piece = trim(list.substr(0, comma));
    if (is_required_face(piece)) kept.push_back(piece);
    if (comma == std::u16string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (std::find(kept.begin(), kept.end(), added_face) == kept.end()) kept.push_back(added_face);
  std::u16string out(line.substr(0, list_start));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += u',';
    out += kept[i];
  }
  // The tail begins at the closing quote, so later attributes and the line feed are carried over
  // unchanged.
  out += line.substr(close);
  return out;
}

// The bytes after the byte-order mark as UTF-16LE code units; none when the
// count is odd, the mark is missing or a surrogate is unpaired.
std::optional<std::u16string> decode_utf16le_with_bom(ByteView bytes) {
  if (bytes.size() < 2 || bytes.size() % 2 != 0 || bytes[0] != 0xFF || bytes[1] != 0xFE) return std::nullopt;
  std::u16string text;
  // The size is at least 2 here, so the subtraction cannot wrap; a lone byte-order mark decodes to
  // empty text.
  text.reserve(bytes.size() / 2 - 1);
  for (std::size_t i = 2; i < bytes.size(); i += 2) {
    text += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate must be followed at once by a low one, and the step below then skips that
      // low half. D83D DE00 passes, while either unit alone is refused.
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return text;
}

// The reverse of the decoder, mark included, so that the result can be compared byte for byte with
// a file already in the game. Surrogates need no second check: the rewrite cuts only at line
// feeds, quotes, commas and white space, never inside a pair.
Bytes encode_utf16le_with_bom(std::u16string_view text) {
  Bytes bytes;
  bytes.reserve(2 + text.size() * 2);
  bytes.push_back(0xFF);
  bytes.push_back(0xFE);
  for (const auto unit : text) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return bytes;
}

bool has_font_signature(const Bytes& bytes) {
  if (bytes.size() < 4) return false;
  const std::string_view head(reinterpret_cast<const char*>(bytes.data()), 4);
  // The explicit length is needed because the last signature starts with a zero byte, where a
  // plain literal would end.
  return head == "ttcf" || head == "OTTO" || head == std::string_view("\0\1\0\0", 4);
}

}  // namespace

std::string_view poe2_ui_settings_source_sha256() { return RIDOD_POE2_UI_SETTINGS_SHA256; }

std::optional<std::u16string> rewrite_poe2_ui_settings_text(std::u16string_view text) {
  std::u16string result;
  result.reserve(text.size());
  std::size_t removed = 0;
  while (!text.empty()) {
    const auto end = text.find(u'\n');
    // The line feed belongs to its line, so dropping a line leaves no blank one behind. A last
    // line without a line feed takes the rest of the text.
    const auto line_len = end == std::u16string_view::npos ? text.size() : end + 1;
    const auto line = text.substr(0, line_len);
    text.remove_prefix(line_len);
    const auto content = trim_start(line);
    // This test comes before the fallback test: the font path on any line other than an
    // installed-font element means an unexpected layout, and the whole rewrite is given up.
    if (line.find(removed_font) != std::u16string_view::npos) {
      if (!content.starts_with(installed_font_start)) return std::nullopt;
      ++removed;
    } else if (content.starts_with(fallback_font_start)) {
      auto rewritten = rewrite_fallback_line(line);
      if (!rewritten) return std::nullopt;
      result += *rewritten;
    } else {
      // Typefaces are replaced only on lines of this branch; a fallback line has nothing but its
      // font list changed.
      std::u16string out(line);
      replace_all(out, typeface_fontin, typeface_noto);
      replace_all(out, typeface_yahei, typeface_noto);
      result += out;
    }
  }
  // Empty text ends here too, since nothing was removed. The second search checks the finished
  // text itself, after all replacements.
  if (removed != 1 || result.find(removed_font) != std::u16string::npos) return std::nullopt;
  return result;
}

UiSettingsRebuild rebuild_poe2_ui_settings(const BundleIndex& index, std::string_view source_digest) {
  auto source = read_virtual_file(index, poe2_ui_settings_source_path);
  // The outer test is a failed read, the inner one a file the index does not have; both mean there
  // is nothing to derive from.
  if (!source || !*source) return UiSettingsUnusable{};
  const auto& bytes = **source;
  if (bytes.size() > poe2_ui_settings_max_len) return UiSettingsUnusable{};
  // An empty digest (a build that names none) never matches a real one.
  if (source_digest.empty() || localization_sha256_hex(bytes) != source_digest) return UiSettingsUnusable{};
  auto text = decode_utf16le_with_bom(bytes);
  if (!text) return UiSettingsUnusable{};
  auto rewritten = rewrite_poe2_ui_settings_text(*text);
  if (!rewritten) return UiSettingsUnusable{};
  auto encoded = encode_utf16le_with_bom(*rewritten);
  // The fonts are checked before the destination, so even a settings file already in place does
  // not count when one of its faces is missing.
  for (const auto& font : poe2_required_fonts) {
    auto font_bytes = read_virtual_file(index, font.file);
    if (!font_bytes || !*font_bytes || !has_font_signature(**font_bytes)) return UiSettingsUnusable{};
  }
  // An absent destination is the case that yields a new file. Equal bytes mean the work is done
  // already, and other bytes are never overwritten.
  auto destination = read_virtual_file(index, poe2_ui_settings_destination_path);
  if (!destination) return UiSettingsUnusable{};
  if (!*destination) return UiSettingsNewFile{std::move(encoded)};
  if (**destination == encoded) return UiSettingsAlreadyPresent{};
  return UiSettingsUnusable{};
}

// Passes the Languages bytes through unchanged on success and changes the plan through the
// references in targets. When the settings are already present, the plan and its flag stay
// untouched.
std::variant<Bytes, LocalizationPlanProblem> add_poe2_ui_settings_target(const BundleIndex& index,
                                                                         UiSettingsTargets targets, Bytes languages,
                                                                         std::string_view source_digest) {
  auto rebuilt = rebuild_poe2_ui_settings(index, source_digest);
  if (std::holds_alternative<UiSettingsUnusable>(rebuilt)) return LocalizationPlanProblem::required_fonts_missing;
  if (std::holds_alternative<UiSettingsAlreadyPresent>(rebuilt)) return languages;
  const std::string_view destination[] = {poe2_ui_settings_destination_path};
  for (const auto& replacement : targets.replacements) {
    // This has to run before the insertions below; otherwise the plan could carry two replacements
    // for one virtual path.
    if (text::list_contains_ascii_ci(destination, replacement.path)) {
      return LocalizationPlanProblem::required_fonts_missing;
    }
  }
  targets.new_virtual_paths.insert(std::string(poe2_ui_settings_destination_path));
  targets.replacements.push_back(
      {std::string(poe2_ui_settings_destination_path), std::move(std::get<UiSettingsNewFile>(rebuilt).bytes)});
  targets.ui_settings_added = true;
  return languages;
}

}  // namespace ridod::poe_localization

/*
 * Classifies, parses and builds names by their bytes alone. The two file filters fold their input
 * once and compare it with lowercase literals, while the generation parser takes a lowercase "v"
 * as it stands. Slot folder names go one way: a cut name can't be turned back into its key, so
 * matches_slot_folder_name encodes the key again and compares. is_slot_folder_name knows no key
 * and checks just the shape.
 */
#include "saves/store/save_names.hpp"

#include <algorithm>
#include <cstdio>

#include "core/text/unicode.hpp"

namespace ridod::saves {

namespace {

char names_fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string names_folded(std::string_view name) {
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), names_fold);
  return out;
}

bool names_is_digit(char c) { return c >= '0' && c <= '9'; }
bool names_is_hex(char c) { return names_is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool is_transient_save_file_name(std::string_view raw) {
  const std::string name = names_folded(raw);
  const std::string_view n = name;
  if (n == "temp") return true;
  if (n.size() > 4 && n.ends_with(".gone")) return true;
  if (n.size() > 7 && n.ends_with(".ini.new")) return true;
  if (n.size() >= 4 && n.ends_with(".tmp")) return true;
  if (n.size() >= 6 && n.starts_with('v') && n.ends_with(".new")) {
    // "v12.new" has 7 characters, so the middle is the 2 after the "v": "12". The minimum of 6
    // keeps the middle from being empty, which all_of would accept.
    const std::string_view middle = n.substr(1, n.size() - 5);
    return std::all_of(middle.begin(), middle.end(), names_is_digit);
  }
  return false;
}

bool is_non_save_file_name(std::string_view raw) {
  const std::string name = names_folded(raw);
  const std::string_view n = name;
  if (n == "menu_style.ini" || n == "settings.ini") return true;
  if (n.size() < 4) return false;
  for (const std::string_view end : {".new", ".dll", ".exe", ".asi", ".sys", ".bat", ".cmd", ".ps1"}) {
    if (n.ends_with(end)) return true;
  }
  return false;
}

std::optional<std::uint64_t> parse_v_number_name(std::string_view name) {
  if (name.size() < 2 || name[0] != 'v' || name[1] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : name.substr(1)) {
    if (!names_is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned overflow would wrap unnoticed. After
    // 1844674407370955161 a digit 5 still fits and gives UINT64_MAX; a digit 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_all_digits_name(std::string_view last_component) {
  return !last_component.empty() && std::all_of(last_component.begin(), last_component.end(), names_is_digit);
}

std::string encode_slot_folder_name(std::string_view key) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : key) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  std::string text;
  for (const char c : key) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || names_is_digit(c) || c == '-' || c == '_';
    if (plain) {
      text.push_back(c);
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", b);
      text += escape;
    }
    if (text.size() > 99) {
      // An escape adds three characters, so 99 can become 102 and the cut may split it. Keys alike
      // up to here still get their own hash, which was taken over the whole key above. The longest
      // result is 100 + 1 + 16 = 117 characters.
      text.resize(100);
      break;
    }
  }
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return text + "~" + digits;
}

bool matches_slot_folder_name(std::string_view key, std::string_view folder_name) {
  const std::string expected = encode_slot_folder_name(key);
  return names_folded(expected) == names_folded(folder_name);
}

bool is_slot_folder_name(std::string_view name) {
  if (!text::is_valid_utf8(name)) return false;
  // The encoder writes a "~" of the key as "%7E", so the first one found is the separator.
  const auto tilde = name.find('~');
  if (tilde == std::string_view::npos) return false;
  const std::string_view rest = name.substr(tilde + 1);
  return rest.size() == 16 && std::all_of(rest.begin(), rest.end(), names_is_hex);
}

}  // namespace ridod::saves

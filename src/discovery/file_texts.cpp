/*
 * Turns the raw bytes of launcher and game settings files into UTF-8 and picks single values out
 * of them. Key/value text runs through one chain: read_vdf_quoted_string takes a token,
 * next_vdf_pair joins two tokens into a pair, and the collectors feed the returned rest back in
 * until no pair is left. That rest is a view into the caller's text, so the text must outlive the
 * scan. The XML marker test in the second half stands apart: it parses a whole document and
 * rejects broken encoding, where the launcher text decoder replaces it.
 */
#include "discovery/file_texts.hpp"

#include <unicode/uchar.h>

#include "core/text/unicode.hpp"
#include "core/text/utf8.hpp"

namespace ridod::discovery {
namespace file_texts_detail {

// Touches A to Z alone. Bytes of multi-byte UTF-8 characters pass unchanged, so folding keeps both
// the length and the validity of a text.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Lenient decoder: an unpaired surrogate becomes U+FFFD and an odd last byte is dropped, because
// only whole pairs are counted.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t pairs = bytes.size() / 2;
  for (std::size_t i = 0; i < pairs; ++i) {
    auto unit_at = [&](std::size_t k) -> char32_t {
      // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended and spoiling
      // the combined unit.
      const auto a = static_cast<unsigned char>(bytes[2 * k]);
      const auto b = static_cast<unsigned char>(bytes[2 * k + 1]);
      return big_endian ? static_cast<char32_t>((a << 8) | b) : static_cast<char32_t>((b << 8) | a);
    };
    const char32_t unit = unit_at(i);
    // A pair is joined only when a second unit exists. D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < pairs) {
      const char32_t low = unit_at(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        text::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // Reached by a lone low surrogate, or by a high one without its partner. Only that one unit is
    // used up, so the unit after it is still decoded on its own.
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      text::append_utf8(out, 0xFFFD);
    } else {
      text::append_utf8(out, unit);
    }
  }
  return out;
}

bool is_vdf_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view skip_space(std::string_view text) {
  while (!text.empty() && is_vdf_space(text.front())) text.remove_prefix(1);
  return text;
}

// Empty text passes too, so callers that need at least one digit must test for that themselves.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Asks for a letter, a colon and a slash, so "D:" and "D:games" fail. This keeps numbered keys
// that hold plain numbers out of the library list.
bool is_drive_value(std::string_view value) {
  if (value.size() < 3) return false;
  const char c = value[0];
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return letter && value[1] == ':' && (value[2] == '\\' || value[2] == '/');
}

}  // namespace file_texts_detail

using namespace file_texts_detail;

// The marks are tested before the zero-byte pattern, since a mark settles the byte order and has
// to be cut off before decoding.
std::string decode_text_file_bytes(std::string_view bytes) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) return decode_utf16(bytes.substr(2), true);
  if (bytes.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) return decode_utf16(bytes.substr(2), false);
  // Without a mark, zeros at bytes 1, 3 and 5 mean that the first three little-endian units lie
  // below 0x100, as in "[Ma" stored as 5B 00 4D 00 61 00. UTF-16 text that starts with other
  // scripts is not recognised here and is read as UTF-8.
  if (bytes.size() >= 8 && byte(1) == 0 && byte(3) == 0 && byte(5) == 0) return decode_utf16(bytes, false);
  std::string text = text::lossy_utf8(bytes);
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  return text;
}

// Section headers are not looked at: the first line with the key wins, wherever it stands. A key
// with nothing after the equals sign gives an empty string, not none.
std::optional<std::string> read_games_install_path(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Moved on before any continue below, so each pass makes progress. After a last line without a
    // newline this lands past the end and stops the loop.
    start = end + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string trimmed = trim_unicode(line);
    // Splits at the first equals sign, so a folder name may itself contain one.
    const std::size_t eq = trimmed.find('=');
    if (eq == std::string::npos) continue;
    if (!equals_ignore_ascii_case(trim_unicode(std::string_view(trimmed).substr(0, eq)), "GamesInstallPath")) continue;
    // White space goes first, then the quotes; spaces inside the quotes stay part of the path.
    return strip_outer_quotes(trim_unicode(std::string_view(trimmed).substr(eq + 1)));
  }
  return std::nullopt;
}

// One forward pass: begin is fixed at the first character that is not white space, and last_kept
// moves to the end of each later one, so inner spaces survive. For "  a b " begin is 2 and
// last_kept ends at 5, giving "a b". Unicode spaces such as U+3000 are trimmed as well.
std::string trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  std::size_t i = 0;
  bool leading = true;
  std::size_t last_kept = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    auto cp = text::next_utf8_scalar(text, i);
    if (!cp) {
      // A byte that does not decode counts as content: it is kept at either end and not trimmed
      // away.
      ++i;
      if (leading) {
        begin = at;
        leading = false;
      }
      last_kept = i;
      continue;
    }
    const bool space = u_isUWhiteSpace(static_cast<UChar32>(*cp)) != 0;
    if (!space) {
      if (leading) {
        begin = at;
        leading = false;
      }
      last_kept = i;
    }
  }
  if (leading) return {};
  end = last_kept;
  return std::string(text.substr(begin, end - begin));
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = fold(c);
  return out;
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // Comparing lengths first is sound because fold maps one byte to one byte.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

// Removes whole runs of quotes, and each end on its own, so an unbalanced quote goes too. Text
// made of quotes alone becomes empty.
std::string strip_outer_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

// Undoes the escapes while copying: \n and \t become control characters, and a backslash before
// another character yields that character. D:\\Games in the file therefore comes out as D:\Games.
std::optional<std::pair<std::string, std::string_view>> read_vdf_quoted_string(std::string_view text) {
  text = skip_space(text);
  if (text.empty() || text.front() != '"') return std::nullopt;
  std::string out;
  std::size_t i = 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') return std::pair{std::move(out), text.substr(i + 1)};
    if (c == '\\') {
      // A backslash as the last byte has nothing to escape, and the closing quote can no longer
      // come.
      if (i + 1 >= text.size()) return std::nullopt;
      const char e = text[i + 1];
      out.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
      i += 2;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return std::nullopt;
}

// A quoted word followed by something other than a quote is a section name and is dropped. In "0"
// { "path" "D:\\Steam" } the "0" is passed over and the pair path, D:\Steam is returned.
std::optional<std::tuple<std::string, std::string, std::string_view>> next_vdf_pair(std::string_view text) {
  while (true) {
    const std::size_t quote = text.find('"');
    if (quote == std::string_view::npos) return std::nullopt;
    auto key = read_vdf_quoted_string(text.substr(quote));
    // An unclosed string ends the scan for good; the text behind it is not searched again.
    if (!key) return std::nullopt;
    const std::string_view after = skip_space(key->second);
    if (!after.empty() && after.front() == '"') {
      auto value = read_vdf_quoted_string(after);
      if (!value) return std::nullopt;
      return std::tuple{std::move(key->first), std::move(value->first), value->second};
    }
    // Continues behind the dropped name, so the same quote is not found twice.
    text = key->second;
  }
}

// Nesting is ignored: a key matches at whatever depth it stands, which is why callers get a list
// and not one value.
std::vector<std::string> find_app_manifest_value(std::string_view manifest, std::string_view key) {
  std::vector<std::string> values;
  std::string_view rest = manifest;
  while (auto pair = next_vdf_pair(rest)) {
    auto& [k, v, next] = *pair;
    if (equals_ignore_ascii_case(k, key)) values.push_back(std::move(v));
    rest = next;
  }
  return values;
}

std::vector<std::string> library_folder_values(std::string_view text) {
  std::vector<std::string> paths;
  std::vector<std::string> numbered;
  std::string_view rest = text;
  while (auto pair = next_vdf_pair(rest)) {
    auto& [k, v, next] = *pair;
    if (equals_ignore_ascii_case(k, "path")) {
      paths.push_back(v);
    } else if (all_digits(k) && is_drive_value(v)) {
      numbered.push_back(v);
    }
    rest = next;
  }
  // The two lists are kept apart during the scan so that numbered entries follow the "path" ones
  // even where the file mixes them. Duplicates are left in.
  paths.insert(paths.end(), numbered.begin(), numbered.end());
  return paths;
}

// The tags are searched in a lowered copy but the value is cut from the original. The offsets
// agree because lowering keeps every byte's position.
std::optional<std::pair<std::string, std::string>> read_lostark_region(std::string_view text) {
  const std::string lowered = lower_ascii(text);
  std::string raw;
  const std::size_t open = lowered.find("<regionid>");
  // 10 is the length of "<regionid>", so the search for the closing tag starts right behind the
  // opening one.
  const std::size_t close = open == std::string::npos ? std::string::npos : lowered.find("</regionid>", open + 10);
  if (open != std::string::npos && close != std::string::npos) {
    raw = trim_unicode(text.substr(open + 10, close - open - 10));
  } else if (lowered.find("<regionid/>") == std::string::npos) {
    return std::nullopt;
  }
  const std::string upper = upper_ascii(raw);
  // "EA" is the one code that is renamed: " ea " becomes "us", while "EUC" becomes "euc". The
  // basis text keeps the spelling found in the file.
  const std::string region = upper == "EA" ? std::string("us") : lower_ascii(upper);
  return std::pair{region, "游戏设置里的区服（" + raw + "）"};
}

}  // namespace ridod::discovery

#include <pugixml.hpp>

#include "core/text/unicode.hpp"

namespace ridod::discovery {
namespace xml_marker_detail {

// Strict UTF-16 to UTF-8: an unpaired surrogate or an odd byte fails.
std::optional<std::string> strict_utf16(std::string_view bytes, bool big_endian) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  const std::size_t units = bytes.size() / 2;
  auto unit_at = [&](std::size_t k) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[2 * k]);
    const auto b = static_cast<unsigned char>(bytes[2 * k + 1]);
    return big_endian ? static_cast<char32_t>((a << 8) | b) : static_cast<char32_t>((b << 8) | a);
  };
  for (std::size_t i = 0; i < units; ++i) {
    char32_t cp = unit_at(i);
    // A low surrogate at this point has no high one before it, since a valid pair is consumed
    // whole below.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= units) return std::nullopt;
      const char32_t low = unit_at(i + 1);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    }
    text::append_utf8(out, cp);
  }
  return out;
}

// Only the UTF-8 mark falls through to the validity check; the UTF-16 branches return their own
// strict result. Nothing is replaced, so the later comparison sees exactly what the file says.
std::optional<std::string> decode_marker_text(std::string_view bytes) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) bytes.remove_prefix(3);
  else if (bytes.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) return strict_utf16(bytes.substr(2), false);
  else if (bytes.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) return strict_utf16(bytes.substr(2), true);
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

// True for a prefixed name, or when the element or an ancestor sets a non-empty default namespace.
// Declarations of the form xmlns:p alone do not count. The walk ends at the document node, which
// is not an element.
bool has_namespace(const pugi::xml_node& element) {
  if (std::string_view(element.name()).find(':') != std::string_view::npos) return true;
  for (pugi::xml_node n = element; n; n = n.parent()) {
    if (n.type() != pugi::node_element) break;
    if (const auto attr = n.attribute("xmlns"); attr && attr.value()[0] != '\0') return true;
  }
  return false;
}

struct NodeCounter : pugi::xml_tree_walker {
  std::size_t count = 0;
  bool doctype = false;
  bool for_each(pugi::xml_node& node) override {
    ++count;
    if (node.type() == pugi::node_doctype) doctype = true;
    // Returning false stops the walk, so at most one node beyond the limit is counted. That one
    // extra is what lets the caller tell "too many" from "exactly the limit".
    return count <= xml_marker_max_nodes && !doctype;
  }
};

// Joins plain and CDATA pieces in document order, so a<![CDATA[b]]>c reads as abc.
void collect_text(const pugi::xml_node& node, std::string& out) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
    else if (child.type() == pugi::node_element) collect_text(child, out);
  }
}

}  // namespace xml_marker_detail

// "unusable" means the file cannot answer the question; "differs" means it answered no. The first
// entry of key_path names the root element itself, not a child of it.
XmlMarkerOutcome check_xml_marker_content(std::string_view bytes, const std::vector<std::string>& key_path,
                                          std::string_view expected) {
  using namespace xml_marker_detail;
  const auto text = decode_marker_text(bytes);
  if (!text) return XmlMarkerOutcome::unusable;
  pugi::xml_document document;
  // Without parse_doctype pugixml would skip a document type declaration silently, and NodeCounter
  // could not see it.
  const unsigned options = pugi::parse_default | pugi::parse_doctype;
  const auto parsed = document.load_buffer(text->data(), text->size(), options, pugi::encoding_utf8);
  if (!parsed) return XmlMarkerOutcome::unusable;
  NodeCounter counter;
  document.traverse(counter);
  if (counter.doctype || counter.count > xml_marker_max_nodes) return XmlMarkerOutcome::unusable;
  if (key_path.empty()) return XmlMarkerOutcome::differs;
  pugi::xml_node current = document.document_element();
  if (!current || has_namespace(current) || key_path.front() != current.name()) return XmlMarkerOutcome::differs;
  for (std::size_t i = 1; i < key_path.size(); ++i) {
    pugi::xml_node found;
    int count = 0;
    for (pugi::xml_node child = current.first_child(); child; child = child.next_sibling()) {
      if (child.type() != pugi::node_element || has_namespace(child) || key_path[i] != child.name()) continue;
      // Keeps the first match but goes on counting, since a second one makes the path ambiguous.
      if (++count == 1) found = child;
    }
    if (count == 0) return XmlMarkerOutcome::differs;
    if (count > 1) return XmlMarkerOutcome::unusable;
    current = found;
  }
  // The last element must hold text only; a child element makes its value unclear.
  for (pugi::xml_node child = current.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) return XmlMarkerOutcome::unusable;
  }
  std::string value;
  xml_marker_detail::collect_text(current, value);
  // No trimming takes place, so "1 " is not "1". Entities are already resolved by the parser:
  // &amp; in the file compares as &.
  return value == expected ? XmlMarkerOutcome::match : XmlMarkerOutcome::differs;
}

}  // namespace ridod::discovery

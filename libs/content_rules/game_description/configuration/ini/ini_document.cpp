/*
 * Parses configuration text into entries that hold byte offsets, and changes one key by splicing
 * at those offsets, so other lines and their comments keep their text. parse_ini_document decodes
 * the bytes and cuts each line into name, value and comment; find_config_key_entry then picks the
 * one line of a key for both reading and writing. Offsets index the decoded `document.text`, not
 * the file's bytes. Writing returns new bytes and leaves the document alone, so a second change
 * needs a fresh parse of the first result. The settings dialect has sections and quotes, controls
 * ignores letter case in names and may be UTF-16, and menu style has no comments after a value.
 */
#include "content_rules/game_description/configuration/ini/ini_document.hpp"

#include <algorithm>
#include <utility>

#include "content_rules/text_basics.hpp"
#include "core/text/unicode.hpp"

namespace ridod::content_rules {
namespace {

// Carriage return and line feed count as white space too, so a caller that must stay on its line
// has to test for them itself.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Byte length of the white-space character at `i`, 0 when there is none.
std::size_t white_space_at(std::string_view text, std::size_t i) {
  // The decoder moves `next` past the character, so the difference is its length: 1 for a space, 3
  // for U+3000.
  std::size_t next = i;
  const auto c = text::next_utf8_scalar(text, next);
  if (!c || !is_white_space(*c)) return 0;
  return next - i;
}

// Byte length of the white-space character that ends at `end`, 0 when
// there is none.
std::size_t white_space_before(std::string_view text, std::size_t end) {
  std::size_t start = end;
  // Steps back over continuation bytes to the lead byte, four bytes at most, the longest UTF-8
  // form. For U+00A0, stored as C2 A0, it passes A0 and stops at C2.
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  std::size_t next = start;
  const auto c = text::next_utf8_scalar(text, next);
  // The character must end exactly at `end`; otherwise the bytes before it are not one whole
  // character.
  if (!c || next != end || !is_white_space(*c)) return 0;
  return end - start;
}

// [start, end) without white space at either end.
std::pair<std::size_t, std::size_t> trim_range(std::string_view text, std::size_t start, std::size_t end) {
  // Both positions stay offsets into the full text, so callers can store them directly. A range of
  // nothing but white space comes back empty, at its former end.
  while (start < end) {
    const std::size_t n = white_space_at(text, start);
    if (n == 0) break;
    start += n;
  }
  while (end > start) {
    const std::size_t n = white_space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return {start, end};
}

std::string_view trimmed(std::string_view text) {
  const auto [start, end] = trim_range(text, 0, text.size());
  return text.substr(start, end - start);
}

bool is_comment_char(char c) noexcept { return c == ';' || c == '#'; }

std::size_t find_comment(std::string_view text, std::size_t from, std::size_t end) {
  for (std::size_t i = from; i < end; ++i) {
    if (is_comment_char(text[i])) return i;
  }
  return std::string_view::npos;
}

// A settings-dialect value token within [start, end) of `text`.
struct ValueToken {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t innerStart = 0;
  std::size_t innerEnd = 0;
  std::optional<std::size_t> comment;
};

// Finds one value and the comment after it. The outer range includes any quotes and the inner one
// leaves them out; both are offsets into `text`.
Result<ValueToken, IniError> parse_value_token(std::string_view text, std::size_t start, std::size_t end) {
  std::size_t p = start;
  while (p < end) {
    const std::size_t n = white_space_at(text, p);
    if (n == 0) break;
    p += n;
  }
  ValueToken token;
  if (p < end && text[p] == '"') {
    std::optional<std::size_t> closing;
    // The closing quote is the first one followed, after optional white space, by a comment mark.
    // In `"a;b" ; note` that is the quote after b, so the first semicolon belongs to the value.
    for (std::size_t q = p + 1; q < end && !closing; ++q) {
      if (text[q] != '"') continue;
      std::size_t after = q + 1;
      while (after < end) {
        const std::size_t n = white_space_at(text, after);
        if (n == 0) break;
        after += n;
      }
      if (after < end && is_comment_char(text[after])) closing = q;
    }
    if (!closing) {
      // With no comment behind a quote, the last quote closes the value and only white space may
      // follow. So `"a" b"` holds `a" b`, while `"a" b` and a lone opening quote are malformed.
      const std::size_t last = text.substr(0, end).rfind('"');
      if (last == std::string_view::npos || last <= p) return fail(IniError::malformed);
      const auto [rest_start, rest_end] = trim_range(text, last + 1, end);
      if (rest_start != rest_end) return fail(IniError::malformed);
      closing = last;
    }
    token.start = p;
    token.end = *closing + 1;
    token.innerStart = p + 1;
    token.innerEnd = *closing;
    const std::size_t comment = find_comment(text, token.end, end);
    if (comment != std::string_view::npos) token.comment = comment;
    return token;
  }
  // Without an opening quote the first comment mark ends the value, even with no space before it:
  // `a;b` gives `a`. Quotes further in have no effect.
  const std::size_t comment = find_comment(text, p, end);
  const std::size_t stop = comment == std::string_view::npos ? end : comment;
  const auto [token_start, token_end] = trim_range(text, p, stop);
  token.start = token_start;
  token.end = token_end;
  // Inner and outer range are the same here, so callers can take the inner text without asking
  // whether there were quotes.
  token.innerStart = token_start;
  token.innerEnd = token_end;
  if (comment != std::string_view::npos) token.comment = comment;
  return token;
}

// ---- decoding ---------------------------------------------------------------

Result<std::string, IniError> decode_utf16(std::string_view bytes, bool little_endian) {
  // Broken UTF-16 is refused and not patched with replacement characters. The whole text is
  // encoded again on a write, so a patched character would alter parts of the file that no change
  // touched.
  if (bytes.size() % 2 != 0) return fail(IniError::malformed);
  auto unit_at = [&](std::size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(little_endian ? (a | (b << 8)) : ((a << 8) | b));
  };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const char16_t unit = unit_at(i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return fail(IniError::malformed);
      const char16_t low = unit_at(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return fail(IniError::malformed);
      // Joins a surrogate pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
      // step below then skips the low unit.
      text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return fail(IniError::malformed);
    } else {
      text::append_utf8(out, unit);
    }
  }
  return out;
}

void append_utf16(std::string& out, char16_t unit, bool little_endian) {
  const auto low = static_cast<char>(unit & 0xFF);
  const auto high = static_cast<char>(unit >> 8);
  if (little_endian) {
    out += low;
    out += high;
  } else {
    out += high;
    out += low;
  }
}

// ---- lines ------------------------------------------------------------------

struct LineParts {
  std::size_t textStart = 0;  // the line's text: content before the comment, trimmed
  std::size_t textEnd = 0;
  std::optional<std::size_t> comment;
  std::optional<ValueToken> token;  // settings dialect with a separator
};

// Splits the content [start, end) of one line into text, value and comment
// by the dialect's rules.
Result<LineParts, IniError> split_line(std::string_view text, std::size_t start, std::size_t end, IniProfile profile) {
  LineParts parts;
  std::size_t text_end = end;
  bool controls_like = profile == IniProfile::controls;
  if (profile == IniProfile::settings) {
    // Cutting the view at `end` limits the search to this line while the result remains an offset
    // into the whole text.
    const std::size_t eq = text.substr(0, end).find('=', start);
    bool separator = eq != std::string_view::npos;
    if (separator) {
      // An equals sign behind a comment mark, as in `; a = b`, or on a line that opens with a
      // bracket, as in `[a=b]`, separates nothing.
      if (find_comment(text, start, eq) != std::string_view::npos) separator = false;
      const auto [key_start, key_end] = trim_range(text, start, eq);
      if (key_start < eq && text[key_start] == '[') separator = false;
    }
    if (separator) {
      // The value is parsed before the comment is settled, since a comment mark inside quotes must
      // not cut the line. One malformed value fails the line, and with it the whole document.
      auto token = parse_value_token(text, eq + 1, end);
      if (!token) return fail(IniError::malformed);
      if (token->comment) {
        parts.comment = token->comment;
        text_end = *token->comment;
      }
      parts.token = *token;
    } else {
      // A settings line without a separator has no quoted value to protect, so its first comment
      // mark ends the text, as in the controls dialect.
      controls_like = true;
    }
  }
  if (controls_like) {
    const std::size_t comment = find_comment(text, start, end);
    if (comment != std::string_view::npos) {
      parts.comment = comment;
      text_end = comment;
    }
  }
  const auto [text_start, trimmed_end] = trim_range(text, start, text_end);
  parts.textStart = text_start;
  parts.textEnd = trimmed_end;
  return parts;
}

bool names_match(IniProfile profile, std::string_view a, std::string_view b) {
  return profile == IniProfile::controls ? ascii_iequals(a, b) : a == b;
}

bool key_has_name(IniProfile profile, const ConfigKey& key, std::string_view name) {
  if (names_match(profile, key.name, name)) return true;
  return std::any_of(key.aliases.begin(), key.aliases.end(),
                     [&](const std::string& alias) { return names_match(profile, alias, name); });
}

// Tab is among these characters, so a value with a tab inside is refused when written.
bool is_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The checks a value must pass before it is written.
Result<void, IniError> check_written_value(const IniDocument& document, const ConfigKey& key,
                                           const IniNameValue& entry) {
  // The entry's value is the raw text, quotes included, as it will stand in the file. Its name may
  // be the key's own or one of its aliases, compared by the dialect's rule.
  if (!key_has_name(document.profile, key, entry.name)) return fail(IniError::invalidValue);
  const std::string_view value = entry.value;
  if (value.empty() || !text::is_valid_utf8(value)) return fail(IniError::invalidValue);
  // White space at either end would be trimmed on the next read, and the value would come back
  // different from what was written.
  if (white_space_at(value, 0) != 0 || white_space_before(value, value.size()) != 0) {
    return fail(IniError::invalidValue);
  }
  for (std::size_t i = 0; i < value.size();) {
    const auto c = text::next_utf8_scalar(value, i);
    // A line break is a control character too, so a value cannot spill into a second line and add
    // an entry of its own.
    if (!c || is_control(*c)) return fail(IniError::invalidValue);
  }
  switch (document.profile) {
    case IniProfile::settings: {
      auto token = parse_value_token(value, 0, value.size());
      if (!token) return fail(IniError::malformed);
      // The value must be one token from its first byte to its last. `"a;b"` passes, but in `a;b`
      // the rest would be read as a comment.
      if (token->comment || token->start != 0 || token->end != value.size()) return fail(IniError::invalidValue);
      break;
    }
    case IniProfile::controls:
      // Controls has no quoting, so a value with either comment mark could not be read back whole.
      if (value.find_first_of(";#") != std::string_view::npos) return fail(IniError::invalidValue);
      break;
    case IniProfile::menuStyle:
      break;
  }
  return ok;
}

}  // namespace

std::optional<IniProfile> ini_profile_for(const ConfigFile& file) {
  if (file.rootId == ConfigRoot::dataRoot) {
    if (file.relativePath == settings_file_path) return IniProfile::settings;
    if (file.relativePath == menu_style_file_path) return IniProfile::menuStyle;
  } else if (file.relativePath == controls_file_path) {
    return IniProfile::controls;
  }
  // A root and path outside the three known files have no dialect, and parse_config_file reports
  // such a file as malformed.
  return std::nullopt;
}

Result<IniDocument, IniError> parse_ini_document(IniProfile profile, std::string_view bytes) {
  if (bytes.size() > max_config_file_bytes) return fail(IniError::malformed);
  IniDocument document;
  document.profile = profile;

  // Byte-order marks for UTF-16 count for controls alone. In the other dialects these bytes reach
  // the UTF-8 test and fail it, because FE and FF never occur in UTF-8.
  const bool utf16le = bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE';
  const bool utf16be = bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF';
  if (profile == IniProfile::controls && (utf16le || utf16be)) {
    auto decoded = decode_utf16(bytes.substr(2), utf16le);
    if (!decoded) return fail(decoded.error());
    document.text = std::move(*decoded);
    document.encoding = utf16le ? IniEncoding::utf16le : IniEncoding::utf16be;
    document.bom = true;
  } else {
    if (!text::is_valid_utf8(bytes)) return fail(IniError::malformed);
    if (bytes.starts_with("\xEF\xBB\xBF")) {
      document.bom = true;
      bytes.remove_prefix(3);
    }
    document.text = std::string(bytes);
  }
  const std::string& text = document.text;
  // The leading mark is already gone from the text, so one found here stands in a wrong place or
  // is a second one.
  if (text.find('\0') != std::string::npos || text.find("\xEF\xBB\xBF") != std::string::npos) {
    return fail(IniError::malformed);
  }

  const std::size_t first_break = text.find('\n');
  // The first line break decides the ending for lines added later; existing lines keep theirs. A
  // text without a break gets CRLF.
  document.lineEnding = (first_break == std::string::npos || (first_break > 0 && text[first_break - 1] == '\r'))
                            ? "\r\n"
                            : "\n";

  std::string section;
  std::size_t line_start = 0;
  bool first_line = true;
  while (line_start < text.size()) {
    const std::size_t newline = text.find('\n', line_start);
    const std::size_t line_end = newline == std::string::npos ? text.size() : newline + 1;
    // `line_end` includes the break, so that removing a line can take its break along, while
    // `content_end` leaves it out. A carriage return that is not part of a line's ending is
    // malformed.
    std::size_t content_end = line_end;
    while (content_end > line_start && (text[content_end - 1] == '\n' || text[content_end - 1] == '\r')) {
      --content_end;
    }
    if (newline == std::string::npos && line_end > line_start && text[line_end - 1] == '\r') {
      return fail(IniError::malformed);
    }
    if (std::string_view(text).substr(line_start, content_end - line_start).find('\r') != std::string_view::npos) {
      return fail(IniError::malformed);
    }

    LineParts parts;
    // Here a comment mark counts only at the start of a line, so `a = b ; c` has the value `b ;
    // c`.
    if (profile == IniProfile::menuStyle) {
      const auto [s, e] = trim_range(text, line_start, content_end);
      parts.textStart = s;
      parts.textEnd = e;
    } else {
      auto split = split_line(text, line_start, content_end, profile);
      if (!split) return fail(split.error());
      parts = *split;
    }
    const std::string_view line_text(text.data() + parts.textStart, parts.textEnd - parts.textStart);

    if (line_text.empty() || is_comment_char(line_text.front())) {
      // blank or comment line
    } else if (line_text.front() == '[') {
      // In the other dialects a bracketed line is skipped, and the entries after it stay in the
      // unnamed section.
      if (profile == IniProfile::settings) {
        if (line_text.back() != ']' || line_text.size() < 2) return fail(IniError::malformed);
        // Records where the section being left ends, which is the start of this header and the
        // place for its new keys. A name that was already closed means the section appears twice,
        // so a key could belong to either, and the document is refused as ambiguous.
        if (!document.sectionEnds.emplace(section, line_start).second) return fail(IniError::ambiguous);
        section = std::string(trimmed(line_text.substr(1, line_text.size() - 2)));
      }
    } else {
      IniEntry entry;
      entry.section = section;
      entry.lineStart = line_start;
      entry.lineEnd = line_end;
      const std::size_t eq = line_text.find('=');
      entry.name = std::string(trimmed(line_text.substr(0, eq)));
      if (parts.token) {
        entry.valueStart = parts.token->start;
        entry.valueEnd = parts.token->end;
      } else if (eq != std::string_view::npos) {
        // `eq` counts from the start of the trimmed line, so `textStart` is added to get an offset
        // into the whole text.
        const auto [s, e] = trim_range(text, parts.textStart + eq + 1, parts.textEnd);
        entry.valueStart = s;
        entry.valueEnd = e;
      } else {
        // A line without an equals sign is kept as an entry with an empty value range. It is not
        // settable, so a key of that name is reported as ambiguous and not as absent.
        entry.valueStart = entry.valueEnd = parts.textEnd;
      }
      entry.hasComment = parts.comment.has_value();
      // The zero is a filler and means nothing unless `hasComment` is set.
      entry.commentStart = parts.comment.value_or(0);
      // In a menu style file with a byte-order mark, an entry on the first line is not settable.
      // write_config_key matches this by starting a new line before it adds a key to such a file
      // with no text.
      entry.settable = eq != std::string_view::npos && !(profile == IniProfile::menuStyle && document.bom && first_line);
      document.entries.push_back(std::move(entry));
    }
    line_start = line_end;
    first_line = false;
  }
  // The last section ends with the text. An empty file thus still has the unnamed section, ending
  // at offset 0.
  if (!document.sectionEnds.emplace(section, text.size()).second) return fail(IniError::ambiguous);
  return document;
}

Result<IniDocument, IniError> parse_config_file(const ConfigFile& file, std::string_view bytes) {
  const auto profile = ini_profile_for(file);
  if (!profile) return fail(IniError::malformed);
  return parse_ini_document(*profile, bytes);
}

// Success with a null pointer means the key is absent. The pointer leads into `document.entries`,
// so the document must outlive it and its entries must not change.
Result<const IniEntry*, IniError> find_config_key_entry(const IniDocument& document, const ConfigKey& key) {
  const IniEntry* found = nullptr;
  for (const IniEntry& entry : document.entries) {
    if (!key_has_name(document.profile, key, entry.name)) continue;
    // The scan goes on after a match, because a second line with the key's name or an alias makes
    // it ambiguous. The same name in another section is ambiguous as well, not absent.
    if (found) return fail(IniError::ambiguous);
    if (!entry.settable || entry.section != key.section) return fail(IniError::ambiguous);
    found = &entry;
  }
  return found;
}

Result<std::optional<IniNameValue>, IniError> read_config_key_raw(const IniDocument& document,
                                                                  const ConfigKey& key) {
  auto entry = find_config_key_entry(document, key);
  if (!entry) return fail(entry.error());
  if (*entry == nullptr) return std::optional<IniNameValue>();
  const IniEntry& e = **entry;
  // Gives the name as the file spells it and the value with its quotes, the form that
  // write_config_key takes back.
  return std::optional<IniNameValue>(
      IniNameValue{e.name, document.text.substr(e.valueStart, e.valueEnd - e.valueStart)});
}

// An error, an absent key and a value are three separate outcomes. The value comes without quotes,
// so `""` gives an empty string and not none.
Result<std::optional<std::string>, IniError> read_config_key_value(const IniDocument& document,
                                                                  const ConfigKey& key) {
  auto raw = read_config_key_raw(document, key);
  if (!raw) return fail(raw.error());
  if (!*raw) return std::optional<std::string>();
  auto value = unquote_ini_value(document, (*raw)->value);
  if (!value) return fail(value.error());
  return std::optional<std::string>(std::move(*value));
}

Result<std::string, IniError> unquote_ini_value(const IniDocument& document, std::string_view raw) {
  if (document.profile != IniProfile::settings) return std::string(raw);
  auto token = parse_value_token(raw, 0, raw.size());
  // Text that is more than one whole token is refused: `a ; b` carries a comment, and leading
  // white space moves the token's start from 0.
  if (!token || token->comment || token->start != 0 || token->end != raw.size()) {
    return fail(IniError::invalidValue);
  }
  return std::string(raw.substr(token->innerStart, token->innerEnd - token->innerStart));
}

IniNameValue format_ini_value(const IniDocument& document, std::string_view name, std::string_view value) {
  IniNameValue entry{std::string(name), std::string(value)};
  if (document.profile != IniProfile::settings) return entry;
  // Quotes are added where the bare text would be read differently: a comment mark, white space at
  // an end, or a leading quote. The value `"a"` becomes `""a""`, and since the last quote closes
  // it, reading gives `"a"` again.
  const bool needs_quotes = value.find_first_of(";#") != std::string_view::npos ||
                            (!value.empty() && (white_space_at(value, 0) != 0 ||
                                                white_space_before(value, value.size()) != 0 ||
                                                value.front() == '"'));
  if (needs_quotes) entry.value = "\"" + std::string(value) + "\"";
  return entry;
}

std::string encode_ini_text(const IniDocument& document, std::string_view text) {
  if (document.encoding == IniEncoding::utf8) {
    std::string out;
    if (document.bom) out = "\xEF\xBB\xBF";
    out += text;
    return out;
  }
  const bool little_endian = document.encoding == IniEncoding::utf16le;
  std::string out;
  // Two bytes for the mark and two per UTF-8 byte are enough, since no character takes more than
  // twice its UTF-8 length in UTF-16.
  out.reserve(2 + text.size() * 2);
  append_utf16(out, 0xFEFF, little_endian);
  for (std::size_t i = 0; i < text.size();) {
    const auto c = text::next_utf8_scalar(text, i);
    if (!c) {
      // The text came from a decoded document and is valid; stop rather
      // than guess should a caller pass something else.
      break;
    }
    if (*c >= 0x10000) {
      // Splits a character above U+FFFF into a surrogate pair: U+1F600 leaves 0xF600, whose upper
      // bits give D83D and lower ten bits DE00.
      const char32_t v = *c - 0x10000;
      append_utf16(out, static_cast<char16_t>(0xD800 + (v >> 10)), little_endian);
      append_utf16(out, static_cast<char16_t>(0xDC00 + (v & 0x3FF)), little_endian);
    } else {
      append_utf16(out, static_cast<char16_t>(*c), little_endian);
    }
  }
  return out;
}

Result<std::string, IniError> write_config_key(const IniDocument& document, const ConfigKey& key,
                                               const std::optional<IniNameValue>& entry) {
  // The lookup comes first, so an ambiguous key is refused for a removal as well as for a new
  // value.
  auto found = find_config_key_entry(document, key);
  if (!found) return fail(found.error());
  if (entry) RIDOD_TRY_VOID(check_written_value(document, key, *entry));

  const std::string& text = document.text;
  std::string out;
  if (*found != nullptr) {
    const IniEntry& line = **found;
    if (entry) {
      // Only the value's range is replaced. The line keeps its spelling of the name, its spacing
      // and its comment, and the entry's name is not used.
      out = text.substr(0, line.valueStart) + entry->value + text.substr(line.valueEnd);
    } else if (line.hasComment) {
      // Removing a key keeps its comment and indent: `  a = 1 ; note` becomes `  ; note`.
      std::size_t indent_end = line.lineStart;
      while (indent_end < line.lineEnd) {
        const std::size_t n = white_space_at(text, indent_end);
        if (n == 0 || text[indent_end] == '\n' || text[indent_end] == '\r') break;
        indent_end += n;
      }
      out = text.substr(0, indent_end) + text.substr(line.commentStart);
    } else {
      out = text.substr(0, line.lineStart) + text.substr(line.lineEnd);
    }
  } else if (entry) {
    const auto section = document.sectionEnds.find(key.section);
    const bool section_found = section != document.sectionEnds.end();
    // A new key goes to the end of its section, before the next header, or to the end of the text
    // with a header of its own when the section is missing.
    const std::size_t offset = section_found ? section->second : text.size();
    out = text.substr(0, offset);
    const bool break_first = offset != 0 ? text[offset - 1] != '\n'
                                         : (document.profile == IniProfile::menuStyle && document.bom);
    if (break_first) out += document.lineEnding;
    if (!section_found && !key.section.empty()) out += "[" + key.section + "]" + document.lineEnding;
    out += entry->name + " = " + entry->value;
    // A text without a final break stays without one: adding b to `a = 1` puts CRLF after the 1
    // and nothing after the new line.
    const bool unterminated_end = offset == text.size() && !text.empty() && text.back() != '\n';
    if (!unterminated_end) out += document.lineEnding;
    out += text.substr(offset);
  } else {
    // Removing an absent key succeeds and leaves the text as it was.
    out = text;
  }
  std::string bytes = encode_ini_text(document, out);
  // The limit is checked on the encoded bytes, since UTF-16 can double the size and the parser
  // would refuse a larger file.
  if (bytes.size() > max_config_file_bytes) return fail(IniError::invalidValue);
  return bytes;
}

// Parses the bytes afresh and compares the raw value, quotes included. An ambiguous key counts as
// not readable.
IniVerification verify_written_key(const ConfigFile& file, std::string_view bytes, const ConfigKey& key,
                                   const std::optional<IniNameValue>& expected) {
  auto document = parse_config_file(file, bytes);
  if (!document) return IniVerification::notReadable;
  auto raw = read_config_key_raw(*document, key);
  if (!raw) return IniVerification::notReadable;
  if (raw->has_value() != expected.has_value()) return IniVerification::notAsWritten;
  // Presence already agrees at this point, so with nothing expected the key is absent as it should
  // be, and below both sides hold a value.
  if (!expected) return IniVerification::ok;
  // A dialect whose names ignore letter case keeps the file's own spelling
  // of a name when it sets that key's value: the same key, written right.
  const IniNameValue& found = **raw;
  return names_match(document->profile, found.name, expected->name) && found.value == expected->value
             ? IniVerification::ok
             : IniVerification::notAsWritten;
}

// Reads a single line by the settings rules, without a document. Blank lines, comments, section
// headers and lines with no equals sign give none; a broken header, a malformed value or a break
// inside the line is an error.
Result<std::optional<IniNameValue>, IniError> parse_ini_assignment(std::string_view line) {
  std::size_t content_end = line.size();
  while (content_end > 0 && (line[content_end - 1] == '\n' || line[content_end - 1] == '\r')) --content_end;
  if (line.substr(0, content_end).find_first_of("\r\n") != std::string_view::npos) {
    return fail(IniError::malformed);
  }
  auto parts = split_line(line, 0, content_end, IniProfile::settings);
  if (!parts) return fail(parts.error());
  const std::string_view text = line.substr(parts->textStart, parts->textEnd - parts->textStart);
  if (text.empty() || is_comment_char(text.front())) return std::optional<IniNameValue>();
  if (text.front() == '[') {
    if (text.back() != ']' || text.size() < 2) return fail(IniError::malformed);
    return std::optional<IniNameValue>();
  }
  if (!parts->token) return std::optional<IniNameValue>();
  const ValueToken& token = *parts->token;
  const std::size_t eq = text.find('=');
  // The value is taken from the inner range, without quotes, unlike the raw value of
  // read_config_key_raw: `x = "a;b" ; note` gives x and `a;b`.
  return std::optional<IniNameValue>(IniNameValue{
      std::string(trimmed(text.substr(0, eq))),
      std::string(line.substr(token.innerStart, token.innerEnd - token.innerStart))});
}

}  // namespace ridod::content_rules

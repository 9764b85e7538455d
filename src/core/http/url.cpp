/*
 * Turns address text into a Url with a character-driven state machine, and writes a Url back as
 * text. run_parser trims the input, unpacks the base Url into a Record and moves a cursor over the
 * bytes; its states gather text in a shared buffer and flush it into the new Record at a
 * delimiter, and url_of packs the result. Host text goes through parse_host, which picks the IPv6,
 * opaque, IPv4 or domain route and returns the serialised form. A broken rule gives nullopt for
 * the whole parse, never a partial Url. One IDNA object is built on first use and shared by later
 * calls.
 */
#include "core/http/url.hpp"

#include <unicode/bytestream.h>
#include <unicode/idna.h>

#include <array>
#include <memory>
#include <vector>

namespace ridod::http {
namespace {

constexpr int eof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The caller must have checked is_hex first; other characters give a meaningless number. 'C' is
// lowered to 'c' and gives 2 + 10 = 12.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return lower(static_cast<char>(c)) - 'a' + 10;
}

// The comparison is case-sensitive, which works because the parser lowers the scheme while
// collecting it. The answer decides whether '\' counts as '/', whether an empty host fails and
// whether the host is treated as a domain.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// "file" is special but has no default port, so it falls through to none like an unknown scheme.
std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

// ---- percent-encoding ---------------------------------------------------

enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// The sets build on each other: special_query and path extend query, and userinfo extends path, so
// a character added to query changes all three. '%' is in no set, which leaves existing escapes
// such as "%20" as they are instead of turning them into "%2520".
bool in_set(unsigned char c, EncodeSet set) {
  // This test comes first and holds for every set, so the switch only has to decide about
  // printable ASCII.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0: return false;
    case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query: return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

// Bytes outside ASCII are always in the set, so encoding byte by byte is
// the same as encoding the UTF-8 of each code point.
void append_encoded(std::string& out, char ch, EncodeSet set) {
  static constexpr char digits[] = "0123456789ABCDEF";
  // Without the cast a byte above 0x7F could be negative where char is signed, and digits[c >> 4]
  // would index outside the table.
  const auto c = static_cast<unsigned char>(ch);
  if (in_set(c, set)) {
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 15];
  } else {
    out += ch;
  }
}

std::string encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) append_encoded(out, ch, set);
  return out;
}

// Decodes one pass only: "%2541" becomes "%41" and stays so. A '%' without two hex digits after it
// is copied literally, so this cannot fail. The result may hold arbitrary bytes, which is why the
// domain check comes after decoding.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// ---- hosts --------------------------------------------------------------

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// The IPv4 number parser: decimal, octal after a leading 0, hexadecimal
// after 0x. Values are exact up to 2^40 and saturate above, so that an
// over-long number still counts as a number and then fails as too large.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // The largest limit a caller compares against is 2^32, so a capped value still fails there.
  // Growth stops once the cap is reached, and a value below 2^40 times 16 plus 15 fits easily in
  // 64 bits, so no digit count can overflow.
  constexpr std::uint64_t saturated = std::uint64_t{1} << 40;
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" gets here empty, and it counts as zero. A lone "0" keeps radix 10 because
  // both prefix tests need two characters.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    const bool digit = radix == 16 ? is_hex(c) : (is_digit(c) && static_cast<unsigned>(c - '0') < radix);
    if (!digit) return std::nullopt;
    if (value < saturated) value = value * radix + static_cast<unsigned>(hex_value(c));
  }
  return std::min(value, saturated);
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is allowed, so "1.2.3.4." is judged by its "4". A host that is empty
  // altogether is not a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // All-digit labels count even when ipv4_number refuses them. "09" is not valid octal, yet it
  // must send the host down the IPv4 route to fail there instead of passing as a domain name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4_value(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With n numbers the last has 5 - n bytes to fill: four numbers give a limit of 256, one number
  // gives 2^32. The size check above keeps the shift between 8 and 32.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Takes the text without brackets. `piece` is the index of the next 16-bit group to fill, and
// `compress` remembers the index just after the "::" so that the groups behind it can be moved to
// the end once their number is known.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6_pieces(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : eof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != eof) {
    // Guards the array writes below: a ninth group fails here before address[8] could be touched.
    if (piece == 8) return std::nullopt;
    // A ':' here is the second of a pair, since the first was consumed after the previous group. A
    // second "::" is refused because the split of the zeros would be ambiguous.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex are really the first decimal number of a dotted IPv4 tail, so
      // the cursor goes back to read them again in base 10.
      p -= length;
      // The tail fills two groups, so it can start at index 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != eof) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!v4) {
            v4 = number;
          } else if (*v4 == 0) {
            return std::nullopt;
          } else {
            v4 = *v4 * 10 + number;
          }
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share one group, the first in the high byte: 192 then 168 gives 192 * 256 +
        // 168 = 0xC0A8. The index moves on after the second and fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ':' must be followed by something, so "1:2:3:4:5:6:7:8:" fails.
      if (at(p) == eof) return std::nullopt;
    } else if (at(p) != eof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the groups read after "::" to the end, last one first, leaving zeros in the gap. For
  // "1::2", address is 1, 0, 2 with compress 2 and piece 3, so one swap exchanges index 2 with
  // index 7.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs, and the starting length of 1
    // keeps a single zero from being compressed.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    // A preceding group has already written its own ':', so one more completes the "::"; at index
    // 0 nothing has been written and both are needed. The remaining zeros of the run are then
    // skipped by ignore0.
    if (i == best) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    unsigned v = pieces[i];
    // The body runs at least once so that a zero group prints as "0" and not as nothing. Digits
    // are inserted at the front because the lowest one comes first.
    do {
      hex.insert(hex.begin(), digits[v & 15]);
      v >>= 4;
    } while (v != 0);
    out += hex;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

bool forbidden_host_char(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Domain to ASCII with UTS 46 as browsers apply it: nontransitional, no
// STD3 rules, bidi and joiner checks on, hyphen and DNS length checks off.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // Initialisation of a function-local static runs once, even with several threads calling. If
  // creation fails the pointer stays null for the life of the process, and each later call returns
  // nullopt.
  static const std::unique_ptr<const icu::IDNA> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<const icu::IDNA> made(icu::IDNA::createUTS46Instance(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  if (!idna) return std::nullopt;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  icu::IDNAInfo info;
  UErrorCode status = U_ZERO_ERROR;
  idna->nameToASCII_UTF8(icu::StringPiece(domain.data(), static_cast<std::int32_t>(domain.size())), sink, info,
                         status);
  if (U_FAILURE(status)) return std::nullopt;
  // ICU reports these problems whatever the options are, so they are masked out here; any other
  // error bit refuses the name.
  constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.getErrors() & ~ignored) != 0) return std::nullopt;
  // Mapping can remove characters, so a non-empty input such as a lone soft hyphen may end up with
  // nothing left.
  if (out.empty()) return std::nullopt;
  for (char c : out) {
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return out;
}

// Expects the raw host text without port or user info. `special` selects domain handling; other
// schemes get an opaque host, which keeps its case and its escapes and may be empty.
std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto pieces = parse_ipv6_pieces(input.substr(1, input.size() - 2));
    if (!pieces) return std::nullopt;
    return serialize_ipv6(*pieces);
  }
  if (!special) {
    // An opaque host.
    for (char c : input) {
      if (forbidden_host_char(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return encode(input, EncodeSet::c0);
  }
  if (input.empty()) return std::nullopt;
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::nullopt;
  // Tested on the ASCII form, so digits written as escapes or as full-width characters are
  // recognised too. Once the last label is a number there is no way back to a domain: "a.1" fails.
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4_value(*ascii);
    if (!v4) return std::nullopt;
    return serialize_ipv4(*v4);
  }
  return ascii;
}

// ---- paths --------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Matches "..", with either dot possibly written as "%2e" in any case. The length limits are those
// of ".." and "%2e%2e", which avoids building the lowered copy for ordinary segments.
bool is_double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool is_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool is_normalized_drive_letter(std::string_view s) { return is_drive_letter(s) && s[1] == ':'; }
// The letter and colon must be the whole text or be followed by a delimiter: "C:/x" matches, "C:x"
// does not.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  return s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// A URL record while it is parsed.
struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  // When set, opaque_path holds the path and `path` is unused; otherwise the reverse is true.
  bool opaque = false;
  std::string opaque_path;
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const { return is_special_scheme(scheme); }

  void shorten_path() {
    if (scheme == "file" && path.size() == 1 && is_normalized_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }
};

// The inverse of url_of, used to take a base apart. All fields are copied, so the base Url is left
// untouched.
Record record_of(const Url& url) {
  Record r;
  r.scheme = url.scheme;
  r.username = url.username;
  r.password = url.password;
  if (url.has_authority) r.host = url.host;
  r.port = url.port;
  r.query = url.query;
  r.fragment = url.fragment;
  // A path without authority and without a leading '/' is taken as opaque. This matters for
  // relative references, since an opaque base accepts nothing but a fragment.
  if (!url.has_authority && (url.path.empty() || url.path[0] != '/')) {
    r.opaque = true;
    r.opaque_path = url.path;
  } else if (!url.path.empty()) {
    // Drops the leading '/' and splits at the others, keeping empty segments: "/a/b" gives "a" and
    // "b", "/" gives one empty segment, and "/a/" gives "a" and "". url_of puts a '/' before each
    // segment and so restores the same text.
    std::string_view rest = std::string_view(url.path).substr(1);
    for (auto segment_end = rest.find('/');; segment_end = rest.find('/')) {
      r.path.emplace_back(rest.substr(0, segment_end));
      if (segment_end == std::string_view::npos) break;
      rest.remove_prefix(segment_end + 1);
    }
  }
  return r;
}

Url url_of(Record r) {
  Url url;
  url.scheme = std::move(r.scheme);
  url.username = std::move(r.username);
  url.password = std::move(r.password);
  url.has_authority = r.host.has_value();
  if (r.host) url.host = std::move(*r.host);
  url.port = r.port;
  if (r.opaque) {
    url.path = std::move(r.opaque_path);
  } else {
    for (const auto& segment : r.path) url.path += "/" + segment;
  }
  url.query = std::move(r.query);
  url.fragment = std::move(r.fragment);
  return url;
}

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// The basic URL parser of the URL Standard, without state override.
std::optional<Url> run_parser(std::string_view raw, const Url* base_url) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and
  // newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  // `cleaned` must not change from here on, because this view and the lambdas below read from it.
  const std::string_view in = cleaned;
  const auto size = static_cast<std::ptrdiff_t>(in.size());

  std::optional<Record> base;
  if (base_url != nullptr) base = record_of(*base_url);
  Record url;
  State state = State::scheme_start;
  // Shared by the states, so a state has to clear it before handing over, unless the next one is
  // meant to continue with its content.
  std::string buffer;
  // at_sign_seen tells that user info was present, password_token_seen that its first ':' has
  // passed, and inside_brackets keeps the colons of an IPv6 host from being read as the start of a
  // port.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  auto char_at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < size ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : eof;
  };
  // Signed, because states move it back, to -1 at the start of the input, before the loop
  // increments it.
  std::ptrdiff_t p = 0;
  auto remaining = [&]() { return p + 1 < size ? in.substr(static_cast<std::size_t>(p + 1)) : std::string_view(); };
  auto from_here = [&]() { return p < size ? in.substr(static_cast<std::size_t>(p)) : std::string_view(); };

  // Each round handles one character, or eof once at the end. A state that wants the next state to
  // see the same character does --p, which the increment here cancels.
  for (;; ++p) {
    const int c = char_at(p);
    // Computed before the switch, so it reflects the scheme known at the start of the round. For
    // special schemes a backslash separates like a slash.
    const bool slash = c == '/' || (url.special() && c == '\\');
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::special_relative_or_authority;
          } else if (url.special()) {
            state = State::special_authority_slashes;
          } else if (remaining().starts_with('/')) {
            state = State::path_or_authority;
            // Steps onto the '/' that was just looked at, and the loop moves past it, so
            // path_or_authority begins with the second character after the colon.
            ++p;
          } else {
            url.opaque = true;
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          // What looked like a scheme was not one, as in "path/x", so the input is read again from
          // its first character.
          p = -1;
        }
        break;

      case State::no_scheme:
        // A reference without a scheme needs a base, and an opaque base can only take a new
        // fragment.
        if (!base || (base->opaque && c != '#')) return std::nullopt;
        if (base->opaque && c == '#') {
          url.scheme = base->scheme;
          url.opaque = true;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = "";
          state = State::fragment;
        } else if (base->scheme != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && remaining().starts_with('/')) {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::relative_slash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (c != eof) {
            // A new path replaces the base's query and the last base segment: "c" against "/a/b?q"
            // starts from "/a". With empty input this branch is skipped, and the result keeps the
            // base's path and query but loses its fragment.
            url.query.reset();
            url.shorten_path();
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining().starts_with('/')) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // An earlier '@' turned out to belong to the user info, so it is put back in escaped
          // form. In "a@b@host" the user name becomes "a%40b"; the last '@' is the one that ends
          // the user info.
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (char ch : buffer) {
            // Only the first ':' separates name and password; later ones are encoded into the
            // password as "%3A".
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, ch, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == eof || slash || c == '?' || c == '#') {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // Goes back to the first character after the last '@', so that the host state reads the
          // same text again. For "example.com/" the buffer holds 11 characters, the cursor moves
          // back 12 from the '/', and the increment lands on 'e'.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets) {
          // A port needs a host, for non-special schemes too.
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, url.special());
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == eof || slash || c == '?' || c == '#') {
          --p;
          if (url.special() && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, url.special());
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == eof || slash || c == '?' || c == '#') {
          if (!buffer.empty()) {
            std::uint32_t value = 0;
            for (char d : buffer) {
              value = value * 10 + static_cast<std::uint32_t>(d - '0');
              // Checking after each digit keeps the value small, so a long run of digits cannot
              // wrap around. Leading zeros are harmless: "00080" is 80.
              if (value > 65535) return std::nullopt;
            }
            if (default_port(url.scheme) == value) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(value);
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::file:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (c != eof) {
            url.query.reset();
            // A reference that names its own drive discards the whole base path; otherwise only
            // the last base segment goes. The base's host is kept in both cases.
            if (!starts_with_drive_letter(from_here())) {
              url.shorten_path();
            } else {
              url.path.clear();
            }
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_drive_letter(from_here()) && !base->path.empty() &&
                is_normalized_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer)) {
            // The drive letter quirk: the buffer is kept for the path.
            state = State::path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, url.special());
            if (!host) return std::nullopt;
            // For file addresses "localhost" and an empty host mean the same, so both are stored
            // as empty.
            if (*host == "localhost") host->clear();
            url.host = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (url.special()) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != eof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        if (c == eof || slash || c == '?' || c == '#') {
          // The buffer is already encoded at this point, but '%' and '.' pass through unchanged,
          // so escaped dots are still recognised.
          if (is_double_dot(buffer)) {
            url.shorten_path();
            // A dot segment at the end leaves a trailing slash: "/a/b/.." becomes "/a/", while
            // "/a/b/../c" becomes "/a/c" because the next segment supplies the end.
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            // Only the first segment can be a drive; "C|" is stored as "C:" so that later
            // comparisons find one form.
            if (url.scheme == "file" && url.path.empty() && is_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          append_encoded(buffer, static_cast<char>(c), EncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c == ' ') {
          // Spaces inside an opaque path stay literal, except one directly before '?' or '#',
          // which is escaped so that it is not left at the end of the path if query and fragment
          // are later removed.
          const auto rest = remaining();
          url.opaque_path += (rest.starts_with('?') || rest.starts_with('#')) ? "%20" : " ";
        } else if (c != eof) {
          append_encoded(url.opaque_path, static_cast<char>(c), EncodeSet::c0);
        }
        break;

      case State::query:
        // The text is encoded in one go at the end. The query already holds a value here, since
        // each transition into this state sets it to an empty string first; the fragment state
        // relies on the same rule.
        if (c == '#' || c == eof) {
          *url.query += encode(buffer, url.special() ? EncodeSet::special_query : EncodeSet::query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::fragment:
        if (c != eof) append_encoded(*url.fragment, static_cast<char>(c), EncodeSet::fragment);
        break;
    }
    // Ends the loop after eof has been handled. A state that stepped back at eof has p below size
    // here, so the next state still gets to see eof and can flush or fail.
    if (p >= size) break;
  }
  return url_of(std::move(url));
}

}  // namespace

bool Url::special() const { return is_special_scheme(scheme); }

// None is still possible, for file and for schemes outside the table.
std::optional<std::uint16_t> Url::effective_port() const {
  if (port) return port;
  return default_port(scheme);
}

std::string Url::up_to_path() const {
  std::string out = scheme + ":";
  if (has_authority) {
    out += "//";
    // The '@' is written if either part is present, so a password without a user name gives
    // ":secret@". Both are stored encoded and are written as they are.
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.starts_with("//")) {
    // Without a host, a path that starts with an empty segment would read
    // back as an authority.
    out += "/.";
  }
  out += path;
  return out;
}

std::string Url::serialize() const {
  std::string out = up_to_path();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::host_name() const {
  // Checks both ends and the length, so a host without brackets comes back unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Works on the text alone and resolves no names, so "localhost" gives false.
bool Url::host_is_loopback_literal() const {
  if (host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  const auto v4 = parse_ipv4_value(host);
  return v4 && serialize_ipv4(*v4) == host;
}

// Without a base, input that has no scheme, such as "/x" or an empty string, gives nullopt.
std::optional<Url> parse_url(std::string_view input) { return run_parser(input, nullptr); }

// The base is only read during the call; the result holds its own copies.
std::optional<Url> parse_url(std::string_view input, const Url& base) { return run_parser(input, &base); }

}  // namespace ridod::http

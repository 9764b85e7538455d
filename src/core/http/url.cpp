#include "core/http/url.hpp"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "platform/system.hpp"

namespace ridod::http {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_hex(char c) { return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0: return false;
    case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

std::string encode(std::string_view text, EncodeSet set) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(std::strtol(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One IPv4 part: decimal, octal (leading 0) or hexadecimal (0x).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d = 0;
    if (is_digit(c)) d = c - '0';
    else if (radix == 16 && is_hex(c)) d = lower(c) - 'a' + 10;
    else return std::nullopt;
    if (d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFull * 256) return std::nullopt;
  }
  return value;
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

// The URL Standard's IPv4 parser; none when the host is not a valid one.
std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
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
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::optional<std::string> parse_ipv6(std::string_view inside) {
  const auto parsed = platform::parse_ipv6_address(inside);
  if (!parsed) return std::nullopt;
  const auto& bytes = *parsed;
  // Serialise as the URL Standard does: lower-case hex pieces, the first
  // longest run of two or more zero pieces compressed.
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

bool forbidden_domain_char(unsigned char c) {
  return c <= 0x20 || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '@' ||
         c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' || c == '%' || c == 0x7F;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii) {
    for (char c : domain) out += lower(c);
    // Punycode labels must still decode to a valid name.
    if (out.find("xn--") == std::string::npos) return out;
  }
  char* converted = nullptr;
  const int rc = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) {
    idn2_free(converted);
    // Punycode that libidn2 rejects under the strict rules is still a host
    // a browser accepts as typed; keep the lower-cased ASCII form.
    if (ascii) return out;
    return std::nullopt;
  }
  out = converted;
  idn2_free(converted);
  for (auto& c : out) c = lower(c);
  return out;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input) {
      const auto u = static_cast<unsigned char>(c);
      if (u != '%' && forbidden_domain_char(u) && u > 0x20) return std::nullopt;
      if (u == 0 || u == '\t' || u == '\n' || u == '\r' || u == ' ') return std::nullopt;
    }
    return encode(input, EncodeSet::c0);
  }
  if (input.empty()) return std::nullopt;
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii) {
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::string normalise_path(std::string_view raw, bool special) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  if (!raw.empty() && (raw[0] == '/' || (special && raw[0] == '\\'))) start = 1;
  for (std::size_t i = start; i <= raw.size(); ++i) {
    const bool end = i == raw.size();
    if (end || raw[i] == '/' || (special && raw[i] == '\\')) {
      const auto seg = raw.substr(start, i - start);
      if (is_double_dot(seg)) {
        if (!segments.empty()) segments.pop_back();
        if (end) segments.emplace_back();
      } else if (is_single_dot(seg)) {
        if (end) segments.emplace_back();
      } else {
        segments.push_back(encode(seg, EncodeSet::path));
      }
      start = i + 1;
    }
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  if (out.empty()) out = "/";
  return out;
}

std::string_view trim_input(std::string_view input, std::string& scratch) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  scratch.clear();
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') scratch += c;
  }
  return scratch;
}

// The scheme of `s` when it starts with one followed by ':'.
std::optional<std::string> leading_scheme(std::string_view s, std::size_t& colon) {
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') {
      colon = i;
      std::string scheme;
      for (char ch : s.substr(0, i)) scheme += lower(ch);
      return scheme;
    }
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  return std::nullopt;
}

void split_query_fragment(std::string_view& rest, Url& url, bool special) {
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), EncodeSet::fragment);
    rest = rest.substr(0, hash);
  }
  const auto q = rest.find('?');
  if (q != std::string_view::npos) {
    url.query = encode(rest.substr(q + 1), special ? EncodeSet::special_query : EncodeSet::query);
    rest = rest.substr(0, q);
  }
}

bool parse_authority(std::string_view authority, Url& url) {
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const auto info = authority.substr(0, at);
    const auto colon = info.find(':');
    url.username = encode(info.substr(0, colon), EncodeSet::userinfo);
    if (colon != std::string_view::npos) url.password = encode(info.substr(colon + 1), EncodeSet::userinfo);
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      host = authority.substr(0, i);
      port = authority.substr(i + 1);
      break;
    }
  }
  const bool special = url.special();
  if (url.scheme == "file") {
    if (!port.empty() || !url.username.empty() || !url.password.empty()) return false;
    if (host.empty()) {
      url.host.clear();
      return true;
    }
  }
  if (special && host.empty()) return false;
  if (!special && host.empty()) {
    if (!port.empty() || !url.username.empty() || !url.password.empty()) return false;
  }
  if (!host.empty()) {
    auto parsed = parse_host(host, special);
    if (!parsed) return false;
    url.host = std::move(*parsed);
    if (url.scheme == "file" && url.host == "localhost") url.host.clear();
  }
  if (!port.empty()) {
    std::uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return false;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return false;
    }
    if (default_port(url.scheme) != static_cast<std::uint16_t>(value)) url.port = static_cast<std::uint16_t>(value);
  }
  return true;
}

std::optional<Url> parse_absolute(std::string_view s) {
  std::size_t colon = 0;
  auto scheme = leading_scheme(s, colon);
  if (!scheme) return std::nullopt;
  Url url;
  url.scheme = std::move(*scheme);
  std::string_view rest = s.substr(colon + 1);
  const bool special = url.special();
  split_query_fragment(rest, url, special);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (special) {
    // Any run of slashes may introduce the authority of a special address.
    std::size_t i = 0;
    while (i < rest.size() && is_slash(rest[i])) ++i;
    if (url.scheme == "file" && i < 2) {
      url.has_authority = true;
      url.path = normalise_path(rest, true);
      return url;
    }
    rest.remove_prefix(url.scheme == "file" ? 2 : i);
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    url.has_authority = true;
    if (!parse_authority(rest.substr(0, end), url)) return std::nullopt;
    url.path = normalise_path(rest.substr(end), true);
    return url;
  }
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    const auto end = std::min(rest.find('/'), rest.size());
    url.has_authority = true;
    if (!parse_authority(rest.substr(0, end), url)) return std::nullopt;
    const auto path = rest.substr(end);
    url.path = path.empty() ? std::string() : normalise_path(path, false);
    return url;
  }
  if (!rest.empty() && rest[0] == '/') {
    url.path = normalise_path(rest, false);
    return url;
  }
  // An opaque path ("data:...", "mailto:...").
  url.path = encode(rest, EncodeSet::c0);
  return url;
}

}  // namespace

bool Url::special() const { return is_special_scheme(scheme); }

std::optional<std::uint16_t> Url::effective_port() const {
  if (port) return port;
  return default_port(scheme);
}

std::string Url::up_to_path() const {
  std::string out = scheme + ":";
  if (has_authority) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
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
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool Url::host_is_loopback_literal() const {
  if (host == "[::1]") return true;
  if (host.rfind("127.", 0) != 0) return false;
  return parse_ipv4(host).has_value() && *parse_ipv4(host) == host;
}

std::optional<Url> parse_url(std::string_view input) {
  std::string scratch;
  return parse_absolute(trim_input(input, scratch));
}

std::optional<Url> parse_url(std::string_view input, const Url& base) {
  std::string scratch;
  const std::string_view s = trim_input(input, scratch);
  std::size_t colon = 0;
  if (leading_scheme(s, colon)) return parse_absolute(s);
  if (!base.special() && !base.has_authority && (s.empty() || s[0] != '#')) return std::nullopt;
  const bool special = base.special();
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  const std::string authority_prefix = [&] {
    Url copy = base;
    copy.path.clear();
    return copy.up_to_path();
  }();
  if (s.size() >= 2 && is_slash(s[0]) && is_slash(s[1])) return parse_absolute(base.scheme + ":" + std::string(s));
  if (!s.empty() && is_slash(s[0])) return parse_absolute(authority_prefix + std::string(s));
  if (!s.empty() && s[0] == '?') return parse_absolute(authority_prefix + base.path + std::string(s));
  if (!s.empty() && s[0] == '#') {
    std::string whole = base.up_to_path();
    if (base.query) whole += "?" + *base.query;
    return parse_absolute(whole + std::string(s));
  }
  if (s.empty()) {
    std::string whole = base.up_to_path();
    if (base.query) whole += "?" + *base.query;
    return parse_absolute(whole);
  }
  const auto last = base.path.rfind('/');
  const std::string dir = last == std::string::npos ? "/" : base.path.substr(0, last + 1);
  return parse_absolute(authority_prefix + dir + std::string(s));
}

}  // namespace ridod::http

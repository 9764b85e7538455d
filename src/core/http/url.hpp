// Web addresses as browsers read them: the URL Standard's basic parser
// (without state override), so an address and a relative reference (a
// redirect's Location) mean here what they mean to a browser. Host names
// go through UTS 46 as the standard's domain-to-ASCII asks (nontransitional,
// bidi and joiner rules on, hyphen and DNS length checks off); a last label
// that is a number of any form makes the host an IPv4 address or a
// failure; IPv4 and IPv6 literals are read by the standard's own parsers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ridod::http {

struct Url {
  std::string scheme;    // lower case, without ':'
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  // Serialised host: lower-case ASCII domain (IDNA applied), dotted IPv4,
  // or an IPv6 address in brackets. Empty for non-special addresses
  // without an authority.
  std::string host;
  bool has_authority = false;
  std::optional<std::uint16_t> port;  // none when absent or the default
  // "/" + segments joined by "/" (empty: no segment), or the opaque path
  // ("mailto:...") when there is no authority and it does not start "/".
  std::string path;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  // http, https, ws, wss, ftp or file.
  bool special() const;
  // The explicit port, or the scheme's default (80, 443, 21), or none.
  std::optional<std::uint16_t> effective_port() const;
  // The whole address.
  std::string serialize() const;
  // Scheme, authority and path: the address cut before its query.
  std::string up_to_path() const;
  // The host without IPv6 brackets.
  std::string host_name() const;
  // True for an IPv4 literal with first octet 127 or the IPv6 literal ::1.
  bool host_is_loopback_literal() const;
};

// Parses an absolute address. None when it is not one.
std::optional<Url> parse_url(std::string_view input);
// Parses `input` relative to `base` (an absolute input ignores the base).
std::optional<Url> parse_url(std::string_view input, const Url& base);

}  // namespace ridod::http

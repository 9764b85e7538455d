/*
 * Judges addresses by parsing them with http::parse_url and comparing the parts with host names
 * fixed at build time. An address that does not parse is refused. The runtime check also cuts up
 * the raw text, so host and path must hold both as written and as parsed.
 */
#include "content_rules/address_rules.hpp"

#include <string>

#include "content_rules/identifier_rules.hpp"
#include "content_rules/text_basics.hpp"
#include "core/http/url.hpp"

#ifndef RIDOD_DOWNLOAD_HOST
#define RIDOD_DOWNLOAD_HOST "download.ridod.example"
#endif
#ifndef RIDOD_WEB_DOMAIN
#define RIDOD_WEB_DOMAIN "ridod.example"
#endif

namespace ridod::content_rules {
namespace {

constexpr std::string_view configured_download_host = RIDOD_DOWNLOAD_HOST;
constexpr std::string_view configured_web_domain = RIDOD_WEB_DOMAIN;

const std::string& web_host_text() {
  // Built on the first call and kept until the program ends, so the view that web_host() gives out
  // stays valid.
  static const std::string host = "www." + std::string(configured_web_domain);
  return host;
}

}  // namespace

std::string_view download_host() { return configured_download_host; }
std::string_view web_domain() { return configured_web_domain; }
std::string_view web_host() { return web_host_text(); }

bool contains_percent_sign(std::string_view text) { return text.find('%') != std::string_view::npos; }

std::optional<AddressPath> parse_address_path(std::string_view text) {
  const auto url = http::parse_url(text);
  if (!url) return std::nullopt;
  return AddressPath{url->path, url->query.has_value(), url->fragment.has_value()};
}

bool is_https_url(std::string_view text) {
  // These look at the raw text before parsing, so the answer does not depend on how the parser
  // treats such characters.
  if (count_chars(text) > 2048 || has_control_char(text) || has_white_space(text)) return false;
  const auto url = http::parse_url(text);
  if (!url || url->scheme != "https" || url->host.empty()) return false;
  return url->username.empty() && url->password.empty();
}

bool is_local_file_url(std::string_view text) {
  const auto url = http::parse_url(text);
  if (!url || url->scheme != "file") return false;
  if (!url->host.empty() || url->query || url->fragment) return false;
  return url->path.starts_with("/");
}

bool is_allowed_tool_url(std::string_view text, std::optional<std::string_view> scope, const ManifestPolicy& policy) {
  const auto url = http::parse_url(text);
  if (!url) return false;
  // Settled before the scope is looked at: with allow_file_urls set, a file address passes
  // whatever the scope.
  if (url->scheme == "file") return policy.allow_file_urls;
  if (url->scheme != "https") return false;
  if (!url->username.empty() || !url->password.empty() || url->port) return false;
  const bool on_download_host = url->host == configured_download_host;
  if (!on_download_host && url->host != configured_web_domain && url->host != web_host_text()) return false;
  if (!scope) return true;
  if (!on_download_host) return false;
  // Staging replaces the normal folder here: for scope "a", "/tools/a/x.zip" passes without
  // staging and fails with it. The closing slash keeps "/tools/ab/" from matching scope "a".
  const std::string prefix = policy.staging_in_effect() ? "tidewell/tools-staging" : "tools";
  return url->path.starts_with("/" + prefix + "/" + std::string(*scope) + "/");
}

bool is_allowed_runtime_url(std::string_view text, std::string_view runtime_id, const ManifestPolicy& policy) {
  const auto url = http::parse_url(text);
  if (!url || url->scheme != "https") return false;
  if (has_white_space(text)) return false;
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view piece = text.substr(scheme_end + 3);
  piece = piece.substr(0, piece.find("://"));
  const std::size_t slash = piece.find('/');
  const std::string_view authority = piece.substr(0, slash);
  // The raw authority is compared whole, so a port, user information or upper-case letters in the
  // host fail here even if the parsed host would match.
  if (authority != configured_download_host) return false;
  if (url->host != configured_download_host) return false;
  if (url->query || url->fragment) return false;
  const std::string_view raw_path = slash == std::string_view::npos ? std::string_view() : piece.substr(slash + 1);
  // The path is checked as written, since parsing may resolve dot segments and hide them from a
  // check on url->path.
  if (contains_percent_sign(raw_path) || !is_safe_relative_path(raw_path)) return false;
  const std::string id(runtime_id);
  // Unlike the tool check, this still accepts the normal folder when staging is in effect.
  if (url->path.starts_with("/runtimes/" + id + "/")) return true;
  return policy.staging_in_effect() && url->path.starts_with("/tidewell/runtimes-staging/" + id + "/");
}

}  // namespace ridod::content_rules

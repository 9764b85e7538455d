// Web and download address rules: which addresses the content documents
// may name for downloads, icons, pages and runtime files. Pure functions of
// the text, the scope and the policy; they never touch the network.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ridod::content_rules {

// How strictly the tools manifest and the mods catalogue are read, passed
// on to the address rules and the runtime profile checks.
struct ManifestPolicy {
  bool allow_file_urls = false;
  bool allow_staging_paths = false;
  bool strict = false;

  // The staging prefixes count only without `strict`.
  bool staging_in_effect() const { return allow_staging_paths && !strict; }
};

// The maker's fixed hosts (build settings), lower-case ASCII.
std::string_view download_host();
std::string_view web_domain();
std::string_view web_host();

// At most 2048 characters, no control character or white space, an
// absolute https address with a host and no user information.
bool is_https_url(std::string_view text);
// An absolute file address without host, query or fragment.
bool is_local_file_url(std::string_view text);

// Tools: one of the three fixed hosts over https (or a file address when
// the policy allows it); with a scope, only the download host under
// "/tools/<scope>/" (or the staging prefix when it is in effect).
bool is_allowed_tool_url(std::string_view text, std::optional<std::string_view> scope, const ManifestPolicy& policy);
// Runtime downloads: exactly the download host, a clean raw path under
// "/runtimes/<id>/" (or the staging prefix too when it is in effect).
bool is_allowed_runtime_url(std::string_view text, std::string_view runtime_id, const ManifestPolicy& policy);

bool contains_percent_sign(std::string_view text);

// The serialised path of an absolute address and whether it carries a
// query or a fragment; none when the text is not an address.
struct AddressPath {
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
};
std::optional<AddressPath> parse_address_path(std::string_view text);

}  // namespace ridod::content_rules

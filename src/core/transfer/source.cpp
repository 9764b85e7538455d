#include "core/transfer/source.hpp"

#include "core/http/url.hpp"

namespace ridod::transfer {

Result<void, std::string> validate_download_source(const DownloadSource& source) {
  const auto& v = source.version;
  bool version_ok = !v.empty() && v.size() <= 80;
  for (char c : v) {
    version_ok = version_ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_');
  }
  if (!version_ok) return fail(std::string(text_bad_version));
  if (source.size == 0) return fail(std::string(text_bad_size));
  bool digest_ok = source.sha256.size() == 64;
  for (char c : source.sha256) {
    digest_ok = digest_ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  }
  if (!digest_ok) return fail(std::string(text_bad_sha256));
  const auto url = http::parse_url(source.url);
  if (!url || (url->scheme != "https" && url->scheme != "http") || !url->username.empty() ||
      !url->password.empty()) {
    return fail(std::string(text_bad_url));
  }
  return ok;
}

}  // namespace ridod::transfer

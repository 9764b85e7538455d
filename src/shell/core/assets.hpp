// The embedded front end: a table of Brotli-compressed files keyed by path,
// and the serving rule of the app origin (fallbacks, content types and the
// content security policy with a fresh nonce per HTML response).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ridod::shell {

struct PackedAsset {
  std::string_view path;            // "/index.html"
  const unsigned char* data;        // Brotli stream
  std::size_t size;
};

struct AssetPack {
  std::span<const PackedAsset> assets;
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" of every script
};

// The pack compiled into the program (generated at build time).
const AssetPack& embedded_asset_pack();

// Placeholders the front-end build leaves in HTML; each is replaced by a
// fresh nonce per response.
inline constexpr std::string_view script_nonce_placeholder = "__RIDOD_SCRIPT_NONCE__";
inline constexpr std::string_view style_nonce_placeholder = "__RIDOD_STYLE_NONCE__";

class AssetTable {
public:
  explicit AssetTable(const AssetPack& pack);

  bool contains(std::string_view key) const;
  // The uncompressed bytes, or nothing when the key is absent or its data
  // does not decompress. Decompressed on every call, never cached.
  std::optional<std::string> get(std::string_view key) const;
  // The script hashes followed by the inline hashes of the document (none).
  std::vector<std::string> csp_hashes(std::string_view html_key) const;
  std::size_t size() const noexcept { return index_.size(); }

private:
  const AssetPack* pack_;
  std::unordered_map<std::string_view, const PackedAsset*> index_;
};

// Brotli decompression of one stream; nothing when the data is damaged.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> data);

// One directive of a policy with its sources.
struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};
using CspPolicy = std::vector<CspDirective>;

// Renders "name src src; name src".
std::string render_csp(const CspPolicy& policy);

struct ServedAsset {
  std::string key;                 // the resolved key
  std::string bytes;
  std::string content_type;
  std::optional<std::string> csp;  // HTML only
};

// 64 random bits in decimal; the default source of nonces.
std::string fresh_nonce();

// Answers a request path of the asset scheme (query and fragment already
// removed). Nothing only when even the document is missing.
std::optional<ServedAsset> serve_asset(const AssetTable& table, const CspPolicy& policy, std::string_view request_path,
                                       const std::function<std::string()>& nonce = fresh_nonce);

// The content type of a key with its data (signature first, then extension).
std::string asset_content_type(std::string_view key, std::string_view data);

// Percent-decodes as UTF-8, replacing invalid sequences with U+FFFD.
std::string percent_decode_lossy(std::string_view text);

}  // namespace ridod::shell

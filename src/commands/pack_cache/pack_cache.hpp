// The package download of the localization installs with its pack cache:
// every package downloaded is kept in "cache/packs" of the roaming data
// folder under a key of its address and version, and a later fetch of the
// same package is served from there after one HEAD request has shown that
// the server's length has not changed. The cache is trimmed to 2 GiB after
// every new entry.
//
// Promises beyond the plain cache:
// - When the caller passes the SHA-256 its signed manifest declares, no
//   package reaches the destination without matching it: a cached copy
//   that does not match is dropped and downloaded again (whatever the HEAD
//   check said), a fresh download that does not match is removed and the
//   fetch fails.
// - Fetches of one key run one after the other, so two of them never
//   share one download file.
// - The record of an entry keeps the address without its query or
//   fragment (a presigned address's signature never reaches the disk);
//   log lines name only the key.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "commands/pack_cache/stage_progress.hpp"
#include "core/async/runtime.hpp"
#include "core/base/result.hpp"
#include "core/http/client.hpp"

namespace ridod::pack_cache {

inline constexpr std::uint64_t pack_cache_limit = 2147483648ULL;
inline constexpr std::string_view text_digest_mismatch = "下载的文件校验不对，已经删了，请重新下载";

struct PackMeta {
  std::string url;
  std::optional<std::string> version;
  std::uint64_t size = 0;
  std::string checksum;
  friend bool operator==(const PackMeta&, const PackMeta&) = default;
};
std::string write_pack_meta(const PackMeta& meta);
std::optional<PackMeta> read_pack_meta(std::string_view text);

// The address with its query and fragment cut off.
std::string address_without_query(std::string_view url);
// The bytes the key hashes: no query or fragment, no signed-address prefix.
std::string normalize_pack_address(std::string_view url);
std::string fnv1a64_hex(std::string_view bytes);
// 16 hex digits of the normalized address, "-", the version tag.
std::string pack_cache_key(std::string_view url, std::optional<std::string_view> version);

// The FNV-1a checksum of a file's content, or "读取缓存失败: " + reason.
Result<std::string, std::string> pack_file_checksum(const std::filesystem::path& path);

struct CachedPack {
  std::filesystem::path package;
  PackMeta meta;
};
// Removes a damaged entry (size or checksum wrong).
std::optional<CachedPack> lookup_cached_pack(const std::filesystem::path& folder, std::string_view key);
Result<std::filesystem::path, std::string> commit_cached_pack(const std::filesystem::path& folder,
                                                              std::string_view key, const PackMeta& meta);
void remove_cached_pack(const std::filesystem::path& folder, std::string_view key);
// Oldest first (then smaller, then by key) until the packages fit the
// limit; the spared key stays.
void prune_pack_cache(const std::filesystem::path& folder, std::uint64_t limit, std::string_view spare);
Result<void, std::string> copy_pack_to_destination(const std::filesystem::path& source,
                                                   const std::filesystem::path& destination);

using EmitProgress = std::function<void(const std::string& event, json::Value payload)>;

struct PackFetch {
  async::Runtime* runtime = nullptr;
  // The pack cache folder; none: "cache/packs" in the roaming data folder.
  std::optional<std::filesystem::path> cache_folder;
  std::string url;
  std::filesystem::path destination;
  std::string game_key;
  std::optional<std::string> version;
  // The SHA-256 the signed manifest declares for the package.
  std::optional<std::string> sha256;
  EmitProgress emit;
  std::chrono::milliseconds resend_delay{2000};
  std::chrono::milliseconds head_timeout{5000};
};

// Downloads into the file with a progress event per piece; the byte count.
asio::awaitable<Result<std::uint64_t, std::string>> stream_package_to_file(const PackFetch& fetch,
                                                                          const std::filesystem::path& file);
asio::awaitable<Result<void, std::string>> fetch_localization_pack(PackFetch fetch);

// The reason phrase of an HTTP status, or "<unknown status code>".
std::string_view http_reason_phrase(int status);

}  // namespace ridod::pack_cache

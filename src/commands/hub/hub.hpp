// The game hub of "pbz": its document fetched from the download service
// with a conditional request and kept as the last good copy, and its
// pictures served as "data:" addresses, cached for good once fetched.
// The hub is not signed; its only checks are the envelope and the caps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/base/result.hpp"
#include "core/json/value.hpp"

namespace ridod::hub {

inline constexpr std::uint64_t hub_document_cap = 262144;
inline constexpr std::uint64_t hub_etag_cap = 1024;
inline constexpr std::uint64_t hub_asset_cap = 2097152;

inline constexpr std::string_view unknown_hub_text = "unknown hub";
inline constexpr std::string_view hub_unavailable_text = "hub unavailable";

// The document when its envelope passes ("schema_version" the integer 1,
// "/game/key" the string "pbz"), else "json too large", "invalid json" or
// "invalid hub envelope".
Result<json::Value, std::string> read_hub_envelope(std::string_view bytes);
Result<void, std::string> check_hub_envelope(std::string_view bytes);

// The media type of an accepted asset path ("assets/<name>.<png|jpg|jpeg|webp>",
// the name of letters, digits, ".", "-" and "_" without ".."), else none.
std::optional<std::string_view> hub_asset_media_type(std::string_view path);

// A cached file of 1 byte up to the cap; empty, larger, missing or
// unreadable files are absent.
std::optional<std::string> read_capped_file(const std::filesystem::path& path, std::uint64_t cap);

// Writes a "tmp-<pid>-<counter>" sibling and renames it over the target.
Result<void, std::string> write_hub_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The hub's cache folder: roaming data folder + cache/hubs/pbz.
Result<std::filesystem::path, std::string> hub_cache_dir();

// Where a loaded document came from: "network", "notModified", "cache".
enum class HubSource : std::uint8_t { network, not_modified, cache };
std::string_view hub_source_word(HubSource from);

struct HubLoad {
  json::Value document;  // as the document holds it, keys in its order
  HubSource from = HubSource::network;
};
// The answer the page gets: {"data": the document, "from": the source word}.
json::Value hub_load_value(HubLoad loaded);

// hub_load: the document and where it came from, or the rejection text.
asio::awaitable<Result<HubLoad, std::string>> hub_load(std::string hub);
// The same with a given cache folder.
asio::awaitable<Result<HubLoad, std::string>> hub_load_in(std::string hub, std::filesystem::path cache_dir);

// hub_asset: the picture as "data:<type>;base64,<bytes>", none when the
// path is refused or the picture cannot be had, or the rejection text.
asio::awaitable<Result<std::optional<std::string>, std::string>> hub_asset(std::string hub, std::string path);
asio::awaitable<Result<std::optional<std::string>, std::string>> hub_asset_in(std::string hub, std::string path,
                                                                              std::filesystem::path cache_dir);

}  // namespace ridod::hub

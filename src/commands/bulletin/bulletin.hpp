// The bulletin commands: the pc-status bulletins of the one bulletin source,
// fetched from the map site with a conditional request, verified on every
// use, kept in a cache with roll-back protection, and tagged "important",
// "new" or untagged; and the record of bulletins the player has seen.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "commands/bulletin/bulletin_document.hpp"
#include "core/base/result.hpp"
#include "core/json/record.hpp"

namespace ridod::bulletin {

inline constexpr std::string_view bulletin_source_name = "trellanStatus";
inline constexpr std::uint64_t cache_file_cap = 528384;
inline constexpr std::uint64_t seen_file_cap = 262144;
inline constexpr std::uint64_t fresh_window = 21600;
inline constexpr std::uint64_t offline_window = 604800;
inline constexpr std::int64_t future_tolerance = 86400;
inline constexpr std::size_t ids_per_call = 10;
inline constexpr std::size_t seen_ids_kept = 2048;

// "https://<map site host>/data/pc-status/pc-status.json"
std::string bulletin_source_address();

// True only for the one source and its exact address.
bool accept_bulletin_source(std::string_view source, std::string_view address);

// signed.json
struct Cache {
  std::uint64_t fetched_at = 0;
  std::optional<std::string> etag;
  std::string envelope;
};
// seen.json
struct Seen {
  std::vector<std::string> ids;
};

std::optional<Cache> read_cache_file(const std::filesystem::path& path);
std::optional<Seen> read_seen_file(const std::filesystem::path& path);
bool write_cache_file(const std::filesystem::path& path, const Cache& cache);
bool write_seen_file(const std::filesystem::path& path, const Seen& seen);

// One answered bulletin: "tag" is "important" for the maker's own notices,
// "new" for one not yet seen, and left out otherwise.
struct BulletinItem {
  std::string id;
  std::string date;
  std::string source;
  std::string title;
  std::string summary;
  std::optional<std::string> tag;
};
const json::RecordForm<BulletinItem>& json_record(json::Tag<BulletinItem>);
// The answer of bulletin_read: null (none) or an array of one or more items.
using BulletinAnswer = std::optional<std::vector<BulletinItem>>;

// The items, or none when there is no entry.
BulletinAnswer tag_bulletin_items(const std::vector<BulletinItemView>& entries, const std::vector<std::string>& seen);

// The command bodies with a given cache folder and clock.
asio::awaitable<BulletinAnswer> bulletin_read_in(std::string source, std::string url,
                                              std::optional<std::filesystem::path> cache_dir, std::uint64_t now);
asio::awaitable<void> bulletin_seen_in(std::string source, std::vector<std::string> ids,
                                       std::optional<std::filesystem::path> cache_dir, std::uint64_t now);

// The cache folder of a source (roaming data folder/cache/bulletins/<name>).
std::optional<std::filesystem::path> bulletin_cache_dir(std::string_view source);

// The commands, with the system clock and the roaming data folder
// (bulletin_seen answers null).
asio::awaitable<BulletinAnswer> bulletin_read(std::string source, std::string url);
asio::awaitable<void> bulletin_seen(std::string source, std::vector<std::string> ids);

}  // namespace ridod::bulletin

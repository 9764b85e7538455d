// `mods_catalog_image`: one picture of a catalogue item as a data address.
//
// What this unit promises:
// - A picture is never served unless its bytes are exactly the `size` and
//   SHA-256 the signed catalogue states (at most 2 MiB).
// - The cache folder "mods/images" holds verified pictures named
//   "<sha256>.<webp|jpg|png>"; a cached file that no longer matches is
//   deleted and fetched again. The body is read with the 2 MiB bound kept
//   while it streams (an announced length over it is refused before a
//   byte is read). Redirects are not followed: only a 200 counts.
// - Every served picture is marked as just used and the cache is trimmed
//   to 256 MiB, oldest first, never deleting the picture being served and
//   never touching a file whose name is not a cache name.
// - All picture calls queue on one lock around the cache; the catalogue
//   lookup happens before it. Apart from the catalogue's, the data
//   folder's and the client's failures, every failure answers null.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "commands/mods_catalog/catalog_sources.hpp"
#include "core/async/rw_lock.hpp"
#include "core/http/client.hpp"

namespace ridod::mods_catalog {

inline constexpr std::uint64_t max_image_bytes = 2097152;
inline constexpr std::uint64_t image_cache_budget = 268435456;
inline constexpr std::string_view image_cache_full_text = "image cache full";

// Product user agent, 10 seconds per request, no redirects.
Result<http::Client, std::string> build_catalog_image_client();

bool image_bytes_match(std::string_view bytes, const content_rules::Image& image);
// 64 lowercase hexadecimal digits, ".", and "webp", "jpg" or "png".
bool is_image_cache_name(std::string_view name);
// "data:image/<jpeg|png|webp>;base64,<bytes>".
std::string image_data_url(std::string_view bytes, std::string_view extension);

// Deletes the oldest cache files until their sizes add up to at most the
// budget, never `keep`; "image cache full" when that is not reachable.
Result<void, std::string> prune_mod_image_cache(const std::filesystem::path& folder, std::uint64_t budget,
                                                const std::filesystem::path& keep);

struct ImageServices {
  CatalogSourceHooks sources;
  std::shared_ptr<async::AsyncRwLock> cache_lock = async::AsyncRwLock::make();
  std::uint64_t budget = image_cache_budget;
};

// The data address, null (none), or the rejection text. The services
// must outlive the task.
asio::awaitable<Result<std::optional<std::string>, std::string>> serve_mod_image(const ImageServices& services,
                                                                                std::string game,
                                                                                std::string mod_id,
                                                                                std::uint64_t index);

}  // namespace ridod::mods_catalog

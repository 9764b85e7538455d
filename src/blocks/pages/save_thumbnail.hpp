// The save-thumbnail route of the blocks' origin: a GTA6 page shows the
// picture of a save slot that the saves block published in memory, under
//   <blocks origin>/__ridod_save_thumbnail/<page generation>/<item>
// The item is the rest of the address, byte for byte (nothing decoded).
//
// The route never fails: a request that is not for the shown GTA6 page's
// generation, not an image request, or names no live published image gives
// none, and the ordinary asset lookup answers it (not found).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/pages/page_assets.hpp"

namespace ridod::blocks {

inline constexpr std::string_view save_thumbnail_marker = "__ridod_save_thumbnail/";

// What kind of load the web view makes for a request.
enum class ResourceContext : std::uint8_t { image, other };

// The kind of load from the request's headers: the fetch metadata
// ("Sec-Fetch-Dest") when the web view sends it; without it (WebKitGTK
// sends none for a custom scheme) an "Accept" that begins with "image/",
// which the web view's image loader sends and nothing else a block page
// may start (its policy allows no fetch) does.
ResourceContext resource_context_of_headers(std::optional<std::string_view> fetch_dest,
                                            std::optional<std::string_view> accept);

using ImageBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// The saves block's published slot images: the bytes of the first live,
// unexpired entry with this generation and item, or null.
using PublishedSlotImages = std::function<ImageBytes(std::uint32_t generation, std::string_view item)>;

// The shown page's game and generation.
struct ThumbnailPage {
  std::string game_key;
  std::uint32_t generation = 0;
};

// The published slot images: the pictures the local saves' thumbnail
// request publishes for the GTA6 page that asked, each under a random
// name for five minutes. Publishing drops every entry that expired or
// belongs to another generation, and keeps at most 16 (the oldest goes).
// A lookup gives the first entry of that generation and name that has not
// expired and whose owner page is still current; it removes nothing.
struct PublishedThumbnail {
  std::string name;
  std::chrono::steady_clock::time_point expires_at;
  std::function<bool()> owner_current;
  ImageBytes picture;
  std::uint32_t generation = 0;
};

inline constexpr std::chrono::seconds published_thumbnail_lifetime{300};
inline constexpr std::size_t published_thumbnail_limit = 16;

class PublishedSlotImageRegistry {
public:
  void publish(PublishedThumbnail entry, std::chrono::steady_clock::time_point now);
  ImageBytes find(std::uint32_t generation, std::string_view name, std::chrono::steady_clock::time_point now) const;
  std::size_t size() const;

private:
  mutable std::mutex mutex_;
  std::vector<PublishedThumbnail> entries_;
};

// The process-wide registry the local saves publish in and the route reads.
PublishedSlotImageRegistry& published_slot_image_registry();
// The route's store over a registry, on the monotonic clock.
PublishedSlotImages published_slot_images_of(const PublishedSlotImageRegistry& registry);

// None unless the address starts with the route's prefix for the page's
// generation, the page is "gta6", the request is an image request, a
// store exists and it has the item.
ImageBytes find_save_thumbnail_bytes(std::string_view address, ResourceContext context,
                                     const std::optional<ThumbnailPage>& page, std::string_view blocks_origin,
                                     const PublishedSlotImages& store);

// The answer of a found thumbnail ("image/png", the bytes borrowed).
BlockAssetAnswer thumbnail_answer(const ImageBytes& bytes);

}  // namespace ridod::blocks

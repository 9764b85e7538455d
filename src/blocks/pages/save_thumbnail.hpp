// The save-thumbnail route of the blocks' origin: a GTA6 page shows the
// picture of a save slot that the saves block published in memory, under
//   <blocks origin>/__ridod_save_thumbnail/<page generation>/<item>
// The item is the rest of the address, byte for byte (nothing decoded).
//
// The route never fails: a request that is not for the shown GTA6 page's
// generation, not an image request, or names no live published image gives
// none, and the ordinary asset lookup answers it (not found).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/pages/page_assets.hpp"

namespace ridod::blocks {

inline constexpr std::string_view save_thumbnail_marker = "__ridod_save_thumbnail/";

// What kind of load the web view makes for a request.
enum class ResourceContext : std::uint8_t { image, other };

using ImageBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// The saves block's published slot images: the bytes of the first live,
// unexpired entry with this generation and item, or null.
using PublishedSlotImages = std::function<ImageBytes(std::uint32_t generation, std::string_view item)>;

// The shown page's game and generation.
struct ThumbnailPage {
  std::string game_key;
  std::uint32_t generation = 0;
};

// None unless the address starts with the route's prefix for the page's
// generation, the page is "gta6", the request is an image request, a
// store exists and it has the item.
ImageBytes find_save_thumbnail_bytes(std::string_view address, ResourceContext context,
                                     const std::optional<ThumbnailPage>& page, std::string_view blocks_origin,
                                     const PublishedSlotImages& store);

// The answer of a found thumbnail ("image/png", the bytes borrowed).
BlockAssetAnswer thumbnail_answer(const ImageBytes& bytes);

}  // namespace ridod::blocks

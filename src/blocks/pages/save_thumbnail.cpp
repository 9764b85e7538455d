#include "blocks/pages/save_thumbnail.hpp"

#include <span>

namespace ridod::blocks {

ImageBytes find_save_thumbnail_bytes(std::string_view address, ResourceContext context,
                                     const std::optional<ThumbnailPage>& page, std::string_view blocks_origin,
                                     const PublishedSlotImages& store) {
  if (!page) return nullptr;
  const std::string prefix =
      std::string(blocks_origin) + "/" + std::string(save_thumbnail_marker) + std::to_string(page->generation) + "/";
  if (!address.starts_with(prefix)) return nullptr;
  if (page->game_key != "gta6" || context != ResourceContext::image) return nullptr;
  if (!store) return nullptr;
  return store(page->generation, address.substr(prefix.size()));
}

BlockAssetAnswer thumbnail_answer(const ImageBytes& bytes) {
  return BlockAssetAnswer{"image/png", std::span<const std::uint8_t>(bytes->data(), bytes->size())};
}

}  // namespace ridod::blocks

/*
 * Finds the picture for a save thumbnail address and keeps the published pictures behind it.
 * find_save_thumbnail_bytes checks page, address, game and request kind, then asks a lookup
 * function, which published_slot_images_of ties to a registry. thumbnail_answer turns the bytes
 * found into the form answer_block_request takes.
 */
#include "blocks/pages/save_thumbnail.hpp"

#include <algorithm>
#include <span>

namespace ridod::blocks {

ResourceContext resource_context_of_headers(std::optional<std::string_view> fetch_dest,
                                            std::optional<std::string_view> accept) {
  // When fetch_dest is present it decides alone; accept counts only without it, and only by its
  // first type.
  if (fetch_dest) return *fetch_dest == "image" ? ResourceContext::image : ResourceContext::other;
  return accept && accept->starts_with("image/") ? ResourceContext::image : ResourceContext::other;
}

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

void PublishedSlotImageRegistry::publish(PublishedThumbnail entry, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  // An entry ends at the very instant of expires_at, and publishing for one generation drops those
  // of all others.
  std::erase_if(entries_, [&](const PublishedThumbnail& e) {
    return !(now < e.expires_at) || e.generation != entry.generation;
  });
  // New entries go to the back, so the front is the oldest.
  if (entries_.size() >= published_thumbnail_limit) entries_.erase(entries_.begin());
  entries_.push_back(std::move(entry));
}

ImageBytes PublishedSlotImageRegistry::find(std::uint32_t generation, std::string_view name,
                                            std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (e.generation != generation || e.name != name || !(now < e.expires_at)) continue;
    // Runs under mutex_, so a slow check holds up publish. A refusal moves on to a later entry of
    // the same name.
    if (!e.owner_current || !e.owner_current()) continue;
    return e.picture;
  }
  return nullptr;
}

std::size_t PublishedSlotImageRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

PublishedSlotImageRegistry& published_slot_image_registry() {
  static PublishedSlotImageRegistry registry;
  return registry;
}

PublishedSlotImages published_slot_images_of(const PublishedSlotImageRegistry& registry) {
  // Captured by reference: the registry must outlive the returned function.
  return [&registry](std::uint32_t generation, std::string_view item) {
    return registry.find(generation, item, std::chrono::steady_clock::now());
  };
}

BlockAssetAnswer thumbnail_answer(const ImageBytes& bytes) {
  // bytes must not be null, and the caller must keep it while the span is read.
  return BlockAssetAnswer{"image/png", std::span<const std::uint8_t>(bytes->data(), bytes->size())};
}

}  // namespace ridod::blocks

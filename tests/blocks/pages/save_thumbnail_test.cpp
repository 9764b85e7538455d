// The save-thumbnail route: only an image request of the shown GTA6 page's
// generation reaches the published images, the item is the rest of the
// address as received, and a found picture is answered as a PNG before the
// page's own files; everything else falls through to not found.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "blocks/pages/save_thumbnail.hpp"

namespace ridod::blocks {
namespace {

constexpr std::string_view thumbnail_origin = "ridod-block://localhost";

struct PublishedImage {
  std::uint32_t generation;
  std::string item;
  ImageBytes bytes;
};

// A store like the saves block's: the first entry with that generation and
// item; the asked keys are recorded.
struct ThumbnailStore {
  std::vector<PublishedImage> images;
  std::vector<std::pair<std::uint32_t, std::string>> asked;
  PublishedSlotImages lookup() {
    return [this](std::uint32_t generation, std::string_view item) -> ImageBytes {
      asked.emplace_back(generation, std::string(item));
      for (const auto& image : images)
        if (image.generation == generation && image.item == item) return image.bytes;
      return nullptr;
    };
  }
};

ImageBytes thumbnail_bytes_of(std::string_view text) {
  return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

TEST(SaveThumbnail, OnlyAnImageRequestOfTheShownGta6GenerationReachesTheStore) {
  ThumbnailStore store;
  store.images.push_back({12, "slot0", thumbnail_bytes_of("png-12")});
  store.images.push_back({13, "slot0", thumbnail_bytes_of("png-13")});
  store.images.push_back({12, "slot%201", thumbnail_bytes_of("png-encoded")});
  const std::string route = std::string(thumbnail_origin) + "/__ridod_save_thumbnail/";
  struct Case {
    const char* name;
    std::string address;
    ResourceContext context;
    std::optional<ThumbnailPage> page;
    const char* found;  // null: none
  };
  const ThumbnailPage gta6{"gta6", 12};
  const Case cases[] = {
      {"the shown generation", route + "12/slot0", ResourceContext::image, gta6, "png-12"},
      {"another generation", route + "13/slot0", ResourceContext::image, gta6, nullptr},
      {"a document request", route + "12/slot0", ResourceContext::other, gta6, nullptr},
      {"a pbz page", route + "12/slot0", ResourceContext::image, ThumbnailPage{"pbz", 12}, nullptr},
      {"no page shown", route + "12/slot0", ResourceContext::image, std::nullopt, nullptr},
      {"the item is not decoded", route + "12/slot%201", ResourceContext::image, gta6, "png-encoded"},
      {"an unknown item", route + "12/slot9", ResourceContext::image, gta6, nullptr},
      {"a leading zero", route + "012/slot0", ResourceContext::image, gta6, nullptr},
      {"another origin", "https://example.test/__ridod_save_thumbnail/12/slot0", ResourceContext::image, gta6,
       nullptr},
  };
  for (const auto& c : cases) {
    const auto bytes = find_save_thumbnail_bytes(c.address, c.context, c.page, thumbnail_origin, store.lookup());
    if (c.found == nullptr) {
      EXPECT_EQ(bytes, nullptr) << c.name;
    } else {
      ASSERT_NE(bytes, nullptr) << c.name;
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.found) << c.name;
    }
  }
  // The store was asked only by the requests that passed every check.
  ASSERT_EQ(store.asked.size(), 3u);
  EXPECT_EQ(store.asked[0], std::make_pair(std::uint32_t{12}, std::string("slot0")));
}

TEST(SaveThumbnail, WithoutAStoreTheRouteAnswersNotFound) {
  BlockMount page;
  page.game_key = "gta6";
  page.generation = 4;
  const std::string address = std::string(thumbnail_origin) + "/__ridod_save_thumbnail/4/slot0";
  const auto bytes = find_save_thumbnail_bytes(address, ResourceContext::image, ThumbnailPage{"gta6", 4},
                                               thumbnail_origin, PublishedSlotImages{});
  EXPECT_EQ(bytes, nullptr);
  const auto answer =
      answer_block_request(std::nullopt, page, RequestMethod::get, address, thumbnail_origin, "ridod://localhost", {});
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(std::string(answer.body.begin(), answer.body.end()), "Unavailable");
}

TEST(SaveThumbnail, AFoundPictureIsAPngForAGetOnly) {
  const auto bytes = thumbnail_bytes_of("picture");
  const std::optional<BlockAssetAnswer> found = thumbnail_answer(bytes);
  BlockMount page;
  page.game_key = "gta6";
  page.generation = 4;
  const std::string address = std::string(thumbnail_origin) + "/__ridod_save_thumbnail/4/slot0";
  const auto get = answer_block_request(found, page, RequestMethod::get, address, thumbnail_origin,
                                        "ridod://localhost", {});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.content_type, "image/png");
  EXPECT_EQ(std::string(get.body.begin(), get.body.end()), "picture");
  const auto post = answer_block_request(found, page, RequestMethod::other, address, thumbnail_origin,
                                         "ridod://localhost", {});
  EXPECT_EQ(post.status, 404);
}

}  // namespace
}  // namespace ridod::blocks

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
  // The returned function keeps a pointer to this store, so the store must outlive it and must not
  // be moved meanwhile.
  PublishedSlotImages lookup() {
    return [this](std::uint32_t generation, std::string_view item) -> ImageBytes {
      // Recorded before the search, so a request that finds nothing still counts as having reached
      // the store.
      asked.emplace_back(generation, std::string(item));
      for (const auto& image : images)
        if (image.generation == generation && image.item == item) return image.bytes;
      return nullptr;
    };
  }
};

// Copies the characters without a terminating zero, so the byte count equals the text's length.
ImageBytes thumbnail_bytes_of(std::string_view text) {
  return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

TEST(SaveThumbnail, OnlyAnImageRequestOfTheShownGta6GenerationReachesTheStore) {
  ThumbnailStore store;
  store.images.push_back({12, "slot0", thumbnail_bytes_of("png-12")});
  // Generation 13 has a picture of its own, so the row that asks for it while 12 is shown can fail
  // through the generation check alone, not through an empty store.
  store.images.push_back({13, "slot0", thumbnail_bytes_of("png-13")});
  // Stored under the encoded name. A route that decoded "%20" would ask for "slot 1" and miss this
  // entry.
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
  // Apart from the two rows with other items, each row changes one thing against the first. "012"
  // has the value 12 but is refused, so a generation has one accepted spelling.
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

TEST(SaveThumbnail, TheLoadKindComesFromTheFetchMetadataElseFromAnImageAccept) {
  struct Case {
    const char* name;
    std::optional<std::string_view> fetch_dest;
    std::optional<std::string_view> accept;
    ResourceContext context;
  };
  // WebKitGTK's image loader for a custom scheme, which sends no fetch metadata.
  constexpr std::string_view image_accept = "image/webp,image/avif,video/*;q=0.8,image/png,image/svg+xml,image/*;q=0.8,*/*;q=0.5";
  const Case cases[] = {
      {"fetch metadata of an image", "image", std::nullopt, ResourceContext::image},
      {"fetch metadata of a document, whatever it accepts", "document", image_accept, ResourceContext::other},
      {"fetch metadata of a fetch", "empty", "image/png", ResourceContext::other},
      {"no metadata, the image loader's accept", std::nullopt, image_accept, ResourceContext::image},
      {"no metadata, a document's accept", std::nullopt, "text/html,application/xhtml+xml,*/*;q=0.8",
       ResourceContext::other},
      {"no metadata, any", std::nullopt, "*/*", ResourceContext::other},
      {"no headers", std::nullopt, std::nullopt, ResourceContext::other},
  };
  for (const auto& c : cases) EXPECT_EQ(resource_context_of_headers(c.fetch_dest, c.accept), c.context) << c.name;
}

TEST(SaveThumbnail, WithoutAStoreTheRouteAnswersNotFound) {
  BlockMount page;
  page.game_key = "gta6";
  page.generation = 4;
  const std::string address = std::string(thumbnail_origin) + "/__ridod_save_thumbnail/4/slot0";
  // Address, page and load kind all fit here, so the null result comes from the empty lookup and
  // from no earlier check.
  const auto bytes = find_save_thumbnail_bytes(address, ResourceContext::image, ThumbnailPage{"gta6", 4},
                                               thumbnail_origin, PublishedSlotImages{});
  EXPECT_EQ(bytes, nullptr);
  // No thumbnail answer is passed, so the request goes on to the page's own files. The route's
  // address is none of them, which gives the plain 404.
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
  // The same found answer goes into both calls, so the method alone decides between 200 here and
  // 404 below: a picture in hand does not open the route to other methods.
  const auto get = answer_block_request(found, page, RequestMethod::get, address, thumbnail_origin,
                                        "ridod://localhost", {});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.content_type, "image/png");
  EXPECT_EQ(std::string(get.body.begin(), get.body.end()), "picture");
  const auto post = answer_block_request(found, page, RequestMethod::other, address, thumbnail_origin,
                                         "ridod://localhost", {});
  EXPECT_EQ(post.status, 404);
}

// The registry the local saves publish in, on a clock of the test's own.
TEST(PublishedSlotImages, LookupsFindOnlyLiveEntriesOfTheirGenerationAndName) {
  using std::chrono::seconds;
  // A fixed point one hour after the clock's epoch. All times below are offsets from it, so expiry
  // is tested to the second without waiting.
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  PublishedSlotImageRegistry registry;
  // The entries capture this flag by reference, so changing it later also changes what entries
  // already published report about their owner.
  bool owner_current = true;
  // The entry carries its own expiry, counted from "at", so "at" has to equal the offset given to
  // publish. An entry made at 100 seconds lives until 400, because the lifetime is 300.
  const auto entry = [&](std::string name, std::uint32_t generation, std::string bytes, seconds at = seconds(0)) {
    return PublishedThumbnail{std::move(name), start + at + published_thumbnail_lifetime,
                              [&owner_current] { return owner_current; }, thumbnail_bytes_of(bytes), generation};
  };
  registry.publish(entry("aa", 7, "first"), start);
  registry.publish(entry("bb", 7, "second", seconds(100)), start + seconds(100));
  struct Row {
    const char* what;
    std::uint32_t generation;
    std::string name;
    seconds at;
    const char* found;  // null: none
  };
  // Expiry is exclusive: "aa", published at 0, is found at 299 and gone at 300, while "bb",
  // published at 100, still answers at 300. "bb" is also found at 10, before its own publishing
  // time, since a lookup compares with the expiry and not with a start.
  const Row rows[] = {
      {"a live entry", 7, "aa", seconds(10), "first"},
      {"the other live entry", 7, "bb", seconds(10), "second"},
      {"another generation", 8, "aa", seconds(10), nullptr},
      {"a name that differs in case", 7, "AA", seconds(10), nullptr},
      {"an unknown name", 7, "cc", seconds(10), nullptr},
      {"the last moment before expiry", 7, "aa", seconds(299), "first"},
      {"at its expiry", 7, "aa", seconds(300), nullptr},
      {"the later entry still lives", 7, "bb", seconds(300), "second"},
  };
  for (const auto& row : rows) {
    const auto bytes = registry.find(row.generation, row.name, start + row.at);
    if (row.found == nullptr) {
      EXPECT_EQ(bytes, nullptr) << row.what;
    } else {
      ASSERT_NE(bytes, nullptr) << row.what;
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), row.found) << row.what;
    }
  }
  // A page that is no longer current gets nothing.
  owner_current = false;
  EXPECT_EQ(registry.find(7, "aa", start + seconds(10)), nullptr);
  // Set back because the entries published from here on share the flag; left false, the lookups of
  // "n0" and "n15" below would find nothing.
  owner_current = true;

  // Publishing for another generation drops every entry of the old one.
  registry.publish(entry("cc", 9, "third", seconds(20)), start + seconds(20));
  EXPECT_EQ(registry.size(), 1u);
  // By time "aa" would live until 300, so its absence at 20 comes from the change of generation.
  EXPECT_EQ(registry.find(7, "aa", start + seconds(20)), nullptr);
  // At most 16 are kept; the oldest goes.
  for (int i = 0; i < 16; ++i) registry.publish(entry("n" + std::to_string(i), 9, "x", seconds(30)), start + seconds(30));
  // Generation 9 has received 17 entries, "cc" and then "n0" to "n15", one more than the limit.
  EXPECT_EQ(registry.size(), published_thumbnail_limit);
  // "cc" would expire at 320, so at 30 it can be missing only because the limit pushed it out.
  // "n0" is the next oldest and has to survive, which shows that a single entry was dropped.
  EXPECT_EQ(registry.find(9, "cc", start + seconds(30)), nullptr);
  EXPECT_NE(registry.find(9, "n0", start + seconds(30)), nullptr);
  EXPECT_NE(registry.find(9, "n15", start + seconds(30)), nullptr);
}

TEST(PublishedSlotImages, APublishedPictureIsServedByTheRouteWithTheBlockHeaders) {
  PublishedSlotImageRegistry registry;
  // Uses the real clock, unlike the test above, because the lookup made by
  // published_slot_images_of is given no time by the caller. The full lifetime lies ahead, far
  // longer than the test takes.
  registry.publish(PublishedThumbnail{"0123456789abcdef0123456789abcdef",
                                      std::chrono::steady_clock::now() + published_thumbnail_lifetime,
                                      [] { return true; }, thumbnail_bytes_of("\x89PNG-bytes"), 4},
                   std::chrono::steady_clock::now());
  BlockMount page;
  page.game_key = "gta6";
  page.generation = 4;
  // The generation 4 stands in the entry, the mounted page and the address, and the item is the
  // entry's exact name. If one of them differed, the lookup would return null.
  const std::string address =
      std::string(thumbnail_origin) + "/__ridod_save_thumbnail/4/0123456789abcdef0123456789abcdef";
  const auto bytes = find_save_thumbnail_bytes(address, ResourceContext::image, ThumbnailPage{"gta6", 4},
                                               thumbnail_origin, published_slot_images_of(registry));
  ASSERT_NE(bytes, nullptr);
  const auto answer = answer_block_request(thumbnail_answer(bytes), page, RequestMethod::get, address,
                                           thumbnail_origin, "ridod://localhost", {});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.reason, "OK");
  // The first byte, 0x89, lies outside ASCII, so this also shows that the body passes through as
  // raw bytes.
  EXPECT_EQ(std::string(answer.body.begin(), answer.body.end()), "\x89PNG-bytes");
  // Asserted first, because the next line reads element 0. That line also fixes the order: the
  // content type is the first header.
  ASSERT_FALSE(answer.headers.empty());
  EXPECT_EQ(answer.headers[0], (std::pair<std::string, std::string>{"Content-Type", "image/png"}));
  // Gives the first header of that exact name, or an empty text when there is none, so a missing
  // header fails the comparisons below.
  const auto header = [&](const std::string& name) {
    for (const auto& [key, value] : answer.headers)
      if (key == name) return value;
    return std::string();
  };
  EXPECT_EQ(header("Cache-Control"), "no-store");
  EXPECT_EQ(header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header("Access-Control-Allow-Origin"), "null");
  // Another page generation asks in vain: the route answers not found.
  const std::string other = std::string(thumbnail_origin) + "/__ridod_save_thumbnail/5/0123456789abcdef0123456789abcdef";
  // The shown page and the address both say 5, so the route's own check passes. The null comes
  // from the registry, whose entry belongs to generation 4.
  EXPECT_EQ(find_save_thumbnail_bytes(other, ResourceContext::image, ThumbnailPage{"gta6", 5}, thumbnail_origin,
                                      published_slot_images_of(registry)),
            nullptr);
}

}  // namespace
}  // namespace ridod::blocks

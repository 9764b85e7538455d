/*
 * Checks how one catalogue picture becomes a data URL, and how the picture cache on disk is named,
 * verified and pruned. The fixture's tests first load the catalogue, so that serve_mod_image can
 * find it through the data folder, then compare the answers with the bytes held by services_ and
 * count its requests to tell a cache hit from a download. The remaining tests need no service and
 * call the matching, naming and pruning functions directly, the last of them on files made with
 * chosen sizes and times.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "catalog_fixture.hpp"
#include "core/crypto/sha256.hpp"

namespace ridod::mods_catalog::testing {
namespace {

using maker::Endpoint;
using maker::Fault;

// The first series' catalogue: its pictures keep their own types (webp,
// jpg, png), the second's are all stated as webp (CatalogImagesOfTheSecondSeries).
class CatalogImages : public CatalogFixture {
protected:
  explicit CatalogImages(maker::ModsCatalogueLayouts layouts = maker::ModsCatalogueLayouts::v1_only)
      : CatalogFixture(layouts) {}
  void SetUp() override { load(Trigger::startup); }

  // Two outcomes return nullopt: a refusal, which leaves its text in rejection_, and a null
  // answer, which clears it. A test for a null answer has to look at rejection_ as well to tell
  // them apart.
  std::optional<std::string> image(const std::string& mod, std::uint64_t index, const std::string& game = "pbz") {
    auto answer = async::block_on(runtime_, serve_mod_image(images_, game, mod, index));
    if (!answer) throw std::runtime_error("task failed");
    if (!*answer) {
      rejection_ = (*answer).error();
      return std::nullopt;
    }
    rejection_.reset();
    return **answer;
  }

  std::filesystem::path cache() const { return dir_.path() / "mods" / "images"; }

  // The slash after the id stops one id from matching a longer one, and the second series'
  // /mods/v2/images/ addresses are not counted.
  std::size_t picture_requests(std::string_view id) {
    std::size_t n = 0;
    for (const auto& r : services_.requests()) {
      if (r.path.starts_with("/mods/images/" + std::string(id) + "/")) ++n;
    }
    return n;
  }

  // The reference points into catalog_, which the next call replaces, so it must not be used after
  // another stated(). Copy the entry to keep two at once.
  const content_rules::Image& stated(std::string_view mod, std::size_t index) {
    auto loaded = resolve_mods_catalog_source(hooks_, "pbz");
    catalog_ = std::move(**loaded);
    for (const auto& e : catalog_.catalog.mods) {
      if (e.id == mod) return e.images.at(index);
    }
    throw std::runtime_error("no such item");
  }

  std::optional<std::string> rejection_;
  LoadedCatalog catalog_;
};

TEST_F(CatalogImages, ServesVerifiedPicturesAsDataAddressesAndCachesThem) {
  const auto& webp = stated("lantern-lights", 0);
  const auto first = image("lantern-lights", 0);
  ASSERT_TRUE(first);
  const std::string& bytes = services_.mods_catalogue().pictures.at(webp.url);
  EXPECT_EQ(*first, image_data_url(bytes, "webp"));
  EXPECT_EQ(first->rfind("data:image/webp;base64,", 0), 0U);
  EXPECT_EQ(picture_requests("lantern-lights"), 1U);
  // A cache hit asks nothing of the network.
  EXPECT_EQ(image("lantern-lights", 0), first);
  EXPECT_EQ(picture_requests("lantern-lights"), 1U);
  EXPECT_TRUE(std::filesystem::is_regular_file(cache() / (webp.sha256 + ".webp")));
}

TEST_F(CatalogImages, JpgIsAnsweredAsJpegAndCachedAsJpg) {
  const auto& jpg = stated("lantern-lights", 1);
  const auto answer = image("lantern-lights", 1);
  ASSERT_TRUE(answer);
  // The data URL takes the media type's name, jpeg, while the file keeps the address's extension,
  // jpg.
  EXPECT_EQ(answer->rfind("data:image/jpeg;base64,", 0), 0U);
  EXPECT_TRUE(std::filesystem::is_regular_file(cache() / (jpg.sha256 + ".jpg")));
}

class CatalogImagesOfTheSecondSeries : public CatalogImages {
protected:
  CatalogImagesOfTheSecondSeries() : CatalogImages(maker::ModsCatalogueLayouts::both) {}
};

TEST_F(CatalogImagesOfTheSecondSeries, EveryPictureIsStatedAndAnsweredAsWebpFromItsOwnAddress) {
  for (const std::size_t index : {0u, 1u}) {
    const auto& picture = stated("lantern-lights", index);
    EXPECT_TRUE(catalog_.from_v2);
    EXPECT_EQ(picture.url.rfind("https://" + services_.hosts().download + "/mods/v2/images/lantern-lights/", 0), 0U)
        << picture.url;
    const auto answer = image("lantern-lights", index);
    ASSERT_TRUE(answer.has_value()) << index;
    EXPECT_EQ(*answer, image_data_url(services_.mods_catalogue().pictures.at(picture.url), "webp"));
    EXPECT_TRUE(std::filesystem::is_regular_file(cache() / (picture.sha256 + ".webp")));
  }
  // lantern_jpg_bytes() was answered as image/webp above: the type comes from the address's
  // extension, not from the content.
  EXPECT_EQ(services_.mods_catalogue().pictures.at(stated("lantern-lights", 1).url), maker::lantern_jpg_bytes());
  EXPECT_EQ(picture_requests("lantern-lights"), 0U) << "the first series' addresses are not asked";
}

TEST_F(CatalogImages, ACachedFileWithOneByteChangedIsFetchedAgain) {
  const auto& webp = stated("lantern-lights", 0);
  const auto good = image("lantern-lights", 0);
  const auto path = cache() / (webp.sha256 + ".webp");
  std::string content = services_.mods_catalogue().pictures.at(webp.url);
  // Flipping one bit keeps the size the same, so only the digest can show that the cached file has
  // changed.
  content[3] = static_cast<char>(content[3] ^ 1);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  EXPECT_EQ(image("lantern-lights", 0), good);
  EXPECT_EQ(picture_requests("lantern-lights"), 2U);
  std::ifstream in(path, std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, services_.mods_catalogue().pictures.at(webp.url));
}

TEST_F(CatalogImages, FaultyPicturesAnswerNullAndLeaveNothingCached) {
  // 0: 302 (not followed), 1: 404, 2: over 2 MiB by its body, 3: by its
  // Content-Length. The first 2 MiB of 2 and 3 are what the catalogue
  // states, so a reader that stopped at the bound would wrongly accept.
  for (std::uint64_t index = 0; index < 4; ++index) {
    EXPECT_EQ(image("picture-faults", index), std::nullopt) << index;
    EXPECT_FALSE(rejection_) << index;
  }
  EXPECT_EQ(picture_requests("lantern-lights"), 0U) << "the redirect was followed";
  // The folder may be missing or present but empty; both count as nothing cached.
  EXPECT_FALSE(std::filesystem::exists(cache()) && !std::filesystem::is_empty(cache()));
}

TEST_F(CatalogImages, ServerErrorsOutOfRangeAndUnknownItemsAnswerNull) {
  ASSERT_TRUE(services_.set_fault(Endpoint::mods_image, Fault::server_error));
  EXPECT_EQ(image("lantern-lights", 0), std::nullopt);
  services_.clear_faults();
  EXPECT_EQ(image("lantern-lights", 2), std::nullopt);  // index equal to the count
  EXPECT_EQ(image("no-such-mod", 0), std::nullopt);
  know_stand_in_tool();
  EXPECT_EQ(image("harbor-helper", 0), std::nullopt);  // a tool's id is no item
  EXPECT_FALSE(rejection_);
  // This same picture answered null under the server error, so a failed download is not
  // remembered.
  EXPECT_TRUE(image("lantern-lights", 0));
}

TEST_F(CatalogImages, CatalogueRefusalsRejectWithTheirText) {
  EXPECT_EQ(image("lantern-lights", 0, "PBZ"), std::nullopt);
  EXPECT_EQ(rejection_, std::optional<std::string>("unknown mods catalog"));
}

TEST(ImageRules, BytesMatchOnlyWithTheStatedSizeAndDigest) {
  const std::string bytes = "picture";
  content_rules::Image image;
  image.sha256 = crypto::sha256_hex(bytes);
  image.size = bytes.size();
  EXPECT_TRUE(image_bytes_match(bytes, image));
  EXPECT_FALSE(image_bytes_match(bytes + "x", image));
  image.size = bytes.size() + 1;
  EXPECT_FALSE(image_bytes_match(bytes, image));
  // image still has the size that is one too large, so the copy's size is set back here. The
  // digest's upper case is then the only difference, and the comparison has to be case-sensitive.
  content_rules::Image upper = image;
  upper.size = bytes.size();
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(image_bytes_match(bytes, upper));
}

TEST(ImageRules, ExtensionsAndCacheNames) {
  const std::string hex(64, 'a');
  for (const auto& [url, expected] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"https://h/x.webp", "webp"}, {"https://h/x.jpg", "jpg"}, {"https://h/x.png", "png"},
           {"https://h/x.jpeg", std::nullopt}, {"https://h/x.PNG", std::nullopt}, {"https://h/x", std::nullopt}}) {
    const auto got = content_rules::image_extension(url);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, expected) << url;
  }
  EXPECT_TRUE(is_image_cache_name(hex + ".webp"));
  EXPECT_FALSE(is_image_cache_name(hex + ".jpeg"));
  EXPECT_FALSE(is_image_cache_name(std::string(64, 'A') + ".png"));
  EXPECT_FALSE(is_image_cache_name("notes.txt"));
  EXPECT_FALSE(is_image_cache_name(hex + ".png.tmp"));
  // Three bytes fill a base64 group exactly; two bytes leave one = of padding and a single byte
  // leaves two.
  EXPECT_EQ(image_data_url("abc", "png"), "data:image/png;base64,YWJj");
  EXPECT_EQ(image_data_url("ab", "jpg"), "data:image/jpeg;base64,YWI=");
  EXPECT_EQ(image_data_url("a", "webp"), "data:image/webp;base64,YQ==");
}

// Sparse files keep the 300 MiB cache cheap on disk.
void write_sized(const std::filesystem::path& path, std::uint64_t size, std::filesystem::file_time_type when) {
  { std::ofstream out(path, std::ios::binary); }
  // The inner block has closed the stream by now. The time is set last, since resizing would
  // change it again.
  std::filesystem::resize_file(path, size);
  std::filesystem::last_write_time(path, when);
}

TEST(ImageCachePrune, OldestGoFirstNeverTheKeptOneNorStrayFiles) {
  ridod::testing::TempDir dir;
  const auto folder = dir.path() / "mods" / "images";
  std::filesystem::create_directories(folder);
  const auto base = std::filesystem::file_time_type::clock::now() - std::chrono::hours(100);
  constexpr std::uint64_t mib = 1048576;
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < 30; ++i) {
    const std::string name = crypto::sha256_hex(std::to_string(i)) + (i % 2 ? ".png" : ".webp");
    files.push_back(folder / name);
    // File i is i minutes younger than the first, so index order is age order, and 30 files of 10
    // MiB make 300 MiB.
    write_sized(files.back(), 10 * mib, base + std::chrono::minutes(i));
  }
  // The oldest file is the one being served; a stray file sits beside.
  const auto keep = files[0];
  // Older and larger than the cache files, it would be the first to go if age alone decided. If it
  // were counted, its 500 MiB would keep the total over the budget whatever else was removed.
  write_sized(folder / "notes.txt", 500 * mib, base - std::chrono::hours(1));
  // A folder with a valid cache name: pruning has to succeed with it there.
  std::filesystem::create_directories(folder / (std::string(64, 'b') + ".png"));
  ASSERT_TRUE(prune_mod_image_cache(folder, 256 * mib, keep));
  EXPECT_TRUE(std::filesystem::exists(keep));
  EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt"));
  // 300 MiB: the five oldest after the kept one go (260 MiB is still over).
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(std::filesystem::exists(files[i])) << i;
  // With five files gone 250 MiB remain, which is within 256, so pruning stops and the sixth
  // stays.
  for (int i = 6; i < 30; ++i) EXPECT_TRUE(std::filesystem::exists(files[i])) << i;
  std::uint64_t total = 0;
  for (const auto& f : files) total += std::filesystem::exists(f) ? std::filesystem::file_size(f) : 0;
  EXPECT_LE(total, 256 * mib);
}

TEST(ImageCachePrune, AKeptFileOverTheBudgetIsCacheFull) {
  ridod::testing::TempDir dir;
  const auto folder = dir.path() / "images";
  std::filesystem::create_directories(folder);
  const auto keep = folder / (std::string(64, 'c') + ".png");
  write_sized(keep, 100, std::filesystem::file_time_type::clock::now());
  // The kept file alone is 100 bytes against a budget of 10. It may not be removed, so the budget
  // cannot be met and the call fails instead of reporting success.
  auto pruned = prune_mod_image_cache(folder, 10, keep);
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error(), "image cache full");
}

}  // namespace
}  // namespace ridod::mods_catalog::testing

// The GTA6 saves page's slots and slot pictures through the local saves
// host on real folders: slot folders three levels below "saves", save
// headers with mission and progress, a picture made with libpng in a
// blob, ids kept per page, pictures handed to the publishing seam.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <png.h>

#include "blocks/saves/local/local_saves.hpp"
#include "local_saves_fixture.hpp"
#include "core/json/json.hpp"
#include "saves/manifest_text.hpp"
#include "saves/store/save_names.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::saves_local {
namespace {

namespace stdfs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Builds a save header holding just the fields these tests use: the "ASAV" mark at 0, the mission
// as little-endian UTF-16 from 40, and the progress float at 344. The other bytes stay zero, which
// also ends a short mission. The size must be at least 348, or the float would be written past the
// end.
Bytes header(std::u16string mission, float progress, std::size_t size = 400) {
  Bytes bytes(size, 0);
  std::memcpy(bytes.data(), "ASAV", 4);
  // Stops at 152 units because the mission field ends where the progress starts: 40 + 2 * 152 =
  // 344. A mission of exactly 152 units therefore has no zero unit after it.
  for (std::size_t i = 0; i < mission.size() && i < 152; ++i) {
    bytes[40 + 2 * i] = static_cast<std::uint8_t>(mission[i] & 0xFF);
    bytes[41 + 2 * i] = static_cast<std::uint8_t>(mission[i] >> 8);
  }
  std::memcpy(bytes.data() + 344, &progress, sizeof progress);
  return bytes;
}

// Title and progress are judged apart: a header with an unknown mission still gives its progress,
// and one with an unusable progress still gives its title.
TEST(SlotHeader, MissionAndProgressTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::string> title;
    // Halves go to the even number: 12.5 gives 12 and 13.5 gives 14. Values outside 0 to 100 give
    // nothing even where rounding would bring them back, as with -0.1 and 100.5.
    std::optional<std::uint8_t> progress;
  };
  const Case cases[] = {
      {"blanks, capital, autosave suffix", header(u"  Prologue (AutoSave)  ", 12.5f), "序幕", 12},
      {"the display title itself", header(u"序幕", 13.5f), "序幕", 14},
      {"a character after the suffix", header(u"prologue (autosave)x", 100.0f), std::nullopt, 100},
      {"full-width punctuation row", header(u"Photo/Shoot", 100.5f), "拍照／开火", std::nullopt},
      {"negative progress", header(u"the end of the road", -0.1f), "路的尽头", std::nullopt},
      {"NaN progress", header(u"hey arnold!", nan), "嘿，阿诺德！", std::nullopt},
      {"no zero unit among 152", header(std::u16string(152, u'a'), 50.0f), std::nullopt, 50},
      {"unpaired surrogate", header(std::u16string(1, char16_t(0xD800)) + u"x", 1.0f), std::nullopt, 1},
  };
  for (const auto& c : cases) {
    auto info = parse_gta6_save_header(c.bytes);
    // The header as a whole must parse in each row; an unusable field comes back empty and does
    // not fail the header.
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(info->mission_title, c.title) << c.name;
    EXPECT_EQ(info->progress, c.progress) << c.name;
  }
  // The shortest header accepted is 352 bytes. At 351 the progress float is still complete, ending
  // at 348, yet the header is refused.
  EXPECT_FALSE(parse_gta6_save_header(header(u"prologue", 1.0f, 351)));
  EXPECT_TRUE(parse_gta6_save_header(header(u"prologue", 1.0f, 352)));
  Bytes other = header(u"prologue", 1.0f);
  // Spoils the first byte of the "ASAV" mark and leaves the rest valid, so the refusal comes from
  // the mark alone.
  other[0] = 'B';
  EXPECT_FALSE(parse_gta6_save_header(other));
}

// Encodes a plain picture with libpng's simplified interface, in two passes: the first asks how
// much memory is needed, the second writes into a buffer of that size.
Bytes make_png(std::uint32_t width, std::uint32_t height) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  // Four bytes a pixel, multiplied as size_t; 192 by 108 gives 82,944 bytes.
  const std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4, 200);
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, nullptr));
  Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  // The second pass sets size to the bytes actually written, so the buffer is cut to the PNG's
  // true length.
  out.resize(size);
  return out;
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct SlotsHost {
  testing::TempDir dir;
  stdfs::path local = dir / "local";
  stdfs::path runtime = dir / "runtime";
  std::shared_ptr<PagePermit> permit = std::make_shared<PagePermit>();
  std::shared_ptr<LocalSaveService> service;
  // Each picture handed over for publishing, with the page generation it was published for.
  std::vector<std::pair<PublishedPicture, std::uint32_t>> published;

  SlotsHost() {
    stdfs::create_directories(local);
    service = open_page_save_service(local, "gta6", permit);
    service->neighbours.resolve_root = [this](const payload::Scope&) -> Result<SaveRoot, TaskError> {
      return gta6_save_root(local, "inst1", runtime);
    };
    service->neighbours.publish_picture = [this](PublishedPicture picture, std::uint32_t generation,
                                                 std::function<bool()>) -> Result<std::string, TaskError> {
      // Stored before the address is built, so the count at its end starts at 1: the first picture
      // gets "x1". The 3 in the address is fixed text and does not follow the generation passed
      // in.
      published.emplace_back(std::move(picture), generation);
      return std::string("ridod-block://localhost/__ridod_save_thumbnail/3/x") + std::to_string(published.size());
    };
  }
  stdfs::path saves() const { return runtime / "data" / "7952987A" / "saves"; }
  // A slot folder with one generation: blob 0 the header, blob 1 noise
  // with a picture inside.
  stdfs::path slot(const stdfs::path& parent, const std::string& key, const Bytes& head, const Bytes& blob1) {
    const stdfs::path folder = parent / saves::encode_slot_folder_name(key);
    testing::write_bytes(folder / "v1" / "0", text_of(head));
    testing::write_bytes(folder / "v1" / "1", text_of(blob1));
    testing::write_bytes(folder / "v1" / "manifest",
                         saves::entry(key) + saves::entry("  ") + saves::entry("b0") + saves::entry("b1"));
    return folder;
  }
  // The generation stands for the page making the call; passing another one than 3 plays a
  // different page.
  Result<json::Value, TaskError> call(std::string_view text, std::uint32_t generation = 3) {
    SavePageCall page{CallerView{"main", std::string(app_origin)}, generation, std::string(64, 'a'), "inst1"};
    return handle_local_save_call(service, page, *json::from_text<json::Value>(text));
  }
};

// Compares the whole JSON text, so a key written without need fails the test just as a missing one
// does.
TEST(SlotView, KeysWrittenOnlyForWhatTheHeaderHas) {
  struct Case {
    const char* name;
    SaveHeaderInfo header;
    bool picture;
    std::string expected;
  };
  // Nanoseconds since 1970: 1,700,000,000 whole seconds and 123,456,789 nanoseconds, all nine
  // digits of which must appear in the text.
  const std::int64_t saved_at = 1700000000123456789;  // 2023-11-14T22:13:20.123456789Z
  // A progress of 0 is a value and is written; only an absent one drops its key. The 255 shows
  // that the writer passes the number on without limiting it to 100.
  const std::vector<Case> cases = {
      {"neither title nor progress", {}, false,
       R"({"label":"L","savedAt":"2023-11-14T22:13:20.123456789Z","slotId":"s1","thumbnailAvailable":false})"},
      {"a progress of 0", {std::nullopt, std::uint8_t{0}}, true,
       R"({"label":"L","progressPercent":0,"savedAt":"2023-11-14T22:13:20.123456789Z","slotId":"s1",)"
       R"("thumbnailAvailable":true})"},
      {"both", {std::string("序章"), std::uint8_t{255}}, false,
       R"({"label":"L","missionTitle":"序章","progressPercent":255,"savedAt":"2023-11-14T22:13:20.123456789Z",)"
       R"("slotId":"s1","thumbnailAvailable":false})"},
  };
  for (const auto& c : cases) {
    const auto value = write_gta6_save_slot_value(Gta6SaveSlotView{"s1", "L", saved_at, c.picture, c.header});
    EXPECT_EQ(json_text(value), c.expected) << c.name;
  }
}

TEST(LocalSavesSlots, SlotsThreeLevelsDownWithHeadersAndPictures) {
  SlotsHost host;
  const Bytes picture = make_png(192, 108);
  Bytes noise(64, 0x22);
  // The PNG starts 64 bytes into the blob, so the picture has to be found inside other data and
  // cannot be read from the start.
  noise.insert(noise.end(), picture.begin(), picture.end());
  host.slot(host.saves() / "profile" / "ab", "deep slot", header(u"Prologue (AutoSave)", 12.5f), noise);
  // This slot sits two levels below "saves" instead of three. Its files are otherwise as valid as
  // the deep one's, so its depth is what keeps it out of the list.
  host.slot(host.saves() / "shallow", "too shallow", header(u"prologue", 1.0f), noise);
  const char* list = R"({"name":"save.slots","args":{"installId":"inst1"}})";
  auto listed = host.call(list);
  ASSERT_TRUE(listed) << payload::task_error_word(listed.error());
  const auto& slots = listed->as_object().find("slots")->as_array();
  ASSERT_EQ(slots.size(), 1u) << json::to_text(*listed);
  const auto& slot = slots[0].as_object();
  EXPECT_EQ(slot.find("label")->as_string(), "deep slot");
  EXPECT_EQ(slot.find("missionTitle")->as_string(), "序幕");
  EXPECT_EQ(slot.find("progressPercent")->as_unsigned(), 12u);
  EXPECT_TRUE(slot.find("thumbnailAvailable")->as_bool());
  EXPECT_FALSE(listed->as_object().find("limited")->as_bool());
  const std::string id = slot.find("slotId")->as_string();
  // The same page listing again keeps the id.
  auto again = host.call(list);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->as_object().find("slots")->as_array()[0].as_object().find("slotId")->as_string(), id);

  // Uses the id from the listing; the service finds the picture in the slot's blob and passes it
  // to the publishing callback, whose address comes back in the answer.
  auto shown = host.call(R"({"name":"save.thumbnail","args":{"installId":"inst1","slotId":")" + id + R"("}})");
  ASSERT_TRUE(shown) << payload::task_error_word(shown.error());
  EXPECT_EQ(json::to_text(*shown),
            R"({"image":{"height":108,"mimeType":"image/png","url":"ridod-block://localhost/__ridod_save_thumbnail/3/x1","width":192}})");
  ASSERT_EQ(host.published.size(), 1u);
  // The generation of the calling page must reach the publisher unchanged.
  EXPECT_EQ(host.published[0].second, 3u);
  EXPECT_EQ(host.published[0].first.width, 192u);
  // Another page (generation) does not know the id; a malformed id is refused.
  auto foreign = host.call(R"({"name":"save.thumbnail","args":{"installId":"inst1","slotId":")" + id + R"("}})", 4);
  ASSERT_FALSE(foreign);
  // A well-formed id that this page was never given is unavailable, while the malformed "ABC"
  // below is rejected as invalid parameters.
  EXPECT_EQ(foreign.error(), TaskError::unavailable);
  auto bad = host.call(R"({"name":"save.thumbnail","args":{"installId":"inst1","slotId":"ABC"}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), TaskError::invalid_params);
}

// A saves folder that does not exist is an empty list, not an error; one that is a link to another
// folder is an error, not an empty list.
TEST(LocalSavesSlots, MissingSavesFolderAndALinkedOne) {
  SlotsHost host;
  auto empty = host.call(R"({"name":"save.slots","args":{"installId":"inst1"}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::to_text(*empty), R"({"limited":false,"slots":[]})");
  stdfs::create_directories(host.dir / "elsewhere");
  // The parent has to exist before the link can be made, and "saves" itself must not, since the
  // link takes its name.
  stdfs::create_directories(host.saves().parent_path());
  stdfs::create_directory_symlink(host.dir / "elsewhere", host.saves());
  auto linked = host.call(R"({"name":"save.slots","args":{"installId":"inst1"}})");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), TaskError::failed);
}

// Checks the edge of the walk's limit: 2048 entries are still a complete listing, and the 2049th
// turns "limited" on.
TEST(LocalSavesSlots, TheWalkStopsAfter2048Entries) {
  SlotsHost host;
  // Plain empty files are enough, since entries count towards the limit whether or not they are
  // slots.
  for (int i = 0; i < 2048; ++i) testing::write_bytes(host.saves() / ("f" + std::to_string(i)), "");
  auto exact = host.call(R"({"name":"save.slots","args":{"installId":"inst1"}})");
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->as_object().find("limited")->as_bool());
  testing::write_bytes(host.saves() / "one-more", "");
  auto over = host.call(R"({"name":"save.slots","args":{"installId":"inst1"}})");
  // Going past the limit does not fail the call; the answer is still given and marked as limited.
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->as_object().find("limited")->as_bool());
}

}  // namespace
}  // namespace ridod::blocks::saves_local

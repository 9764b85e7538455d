// The picture of a GTA6 save slot: PNG and JPEG pictures made with libpng
// and libjpeg-turbo, embedded among other bytes of real blob files of a
// slot folder, found, checked, shrunk and given back as PNG (read back
// with libpng).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

#include "saves/manifest_text.hpp"
#include "saves/pictures/slot_picture.hpp"
#include "saves/store/save_names.hpp"
#include "support/temp_dir.hpp"

namespace ridod::saves {
namespace {

namespace stdfs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Colours run from 0 at the first column and row to 255 at the last. The std::max keeps a side of
// one pixel from dividing by zero: at width 1 the divisor is 1 and red stays 0.
std::vector<std::uint8_t> gradient(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      auto* p = &rgba[(std::size_t{y} * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1u, width - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1u, height - 1));
      p[2] = 90;
      p[3] = 255;
    }
  return rgba;
}

Bytes make_png(std::uint32_t width, std::uint32_t height) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  const auto pixels = gradient(width, height);
  png_alloc_size_t size = 0;
  // This libpng macro takes the image and size by name, not by address, and only measures. Row
  // stride 0 means tightly packed rows, as gradient lays them out.
  EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, nullptr));
  Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  // The write sets size to the bytes really written, so anything measured beyond that is dropped.
  out.resize(size);
  return out;
}

Bytes make_jpeg(std::uint32_t width, std::uint32_t height) {
  jpeg_compress_struct info;
  jpeg_error_mgr error;
  // The error manager must be in place before jpeg_create_compress, which reports its own failures
  // through it.
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 4;
  // A libjpeg-turbo colour space that reads four bytes a pixel and ignores alpha. It has to be set
  // before jpeg_set_defaults, which picks the file's colour space from it.
  info.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  const auto pixels = gradient(width, height);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(&pixels[std::size_t{info.next_scanline} * width * 4]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  // Only jpeg_finish_compress flushes the last bytes and settles buffer and size, so the copy
  // waits for it. The library allocated the buffer with malloc because it started null, and the
  // caller frees it.
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  jpeg_destroy_compress(&info);
  return out;
}

// An animated PNG: the picture with an "acTL" chunk after its header.
Bytes make_apng(std::uint32_t width, std::uint32_t height) {
  Bytes png = make_png(width, height);
  // Signature 8, chunk length and type 8, header data 13 and checksum 4: the new chunk goes in at
  // byte 33, ahead of the image data.
  const std::size_t after_header = 8 + 8 + 13 + 4;
  const Bytes actl{0, 0, 0, 8, 'a', 'c', 'T', 'L', 0, 0, 0, 1, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
  png.insert(png.begin() + static_cast<std::ptrdiff_t>(after_header), actl.begin(), actl.end());
  return png;
}

// A JPEG whose end marker comes right after its first segment.
Bytes make_jpeg_without_scan() {
  Bytes jpeg = make_jpeg(128, 96);
  // Bytes 0 to 3 are the start marker and the first segment's marker. The big-endian length after
  // them counts its own two bytes, so the segment ends at 4 + length: a length of 16 keeps 20
  // bytes.
  const std::size_t length = (std::size_t{jpeg[4]} << 8) | jpeg[5];
  Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(4 + length));
  cut.push_back(0xFF);
  cut.push_back(0xD9);
  return cut;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// 0x11 begins neither a PNG (0x89) nor a JPEG (0xFF), so the filler can't be taken for a picture.
const Bytes filler(100, 0x11);

// Needs at least 5 bytes, or the subtraction wraps. On a PNG the loss falls inside the closing
// IEND chunk, leaving the pixel data whole.
Bytes cut_short(Bytes bytes) {
  bytes.resize(bytes.size() - 5);
  return bytes;
}

std::pair<std::uint32_t, std::uint32_t> png_size(const Bytes& bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()));
  const std::pair<std::uint32_t, std::uint32_t> size{image.width, image.height};
  // A begun read holds memory until it is finished or freed, and here only the header is wanted.
  png_image_free(&image);
  return size;
}

TEST(SlotPicture, EmbeddedPictureTable) {
  struct Case {
    const char* name;
    Bytes bytes;
    // Width and height of the PNG expected back, or nullopt where no picture may be found.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> answered;
  };
  const Case cases[] = {
      {"animated PNG before a plain JPEG answers the JPEG", joined({filler, make_apng(200, 100), filler, make_jpeg(300, 200)}),
       std::pair{300u, 200u}},
      {"JPEG without a start of scan is skipped", joined({make_jpeg_without_scan(), filler, make_png(120, 60)}),
       std::pair{120u, 60u}},
      {"95 by 200 refused, the search goes on", joined({make_png(95, 200), make_png(96, 54)}), std::pair{96u, 54u}},
      {"2049 by 2048 refused", joined({make_png(2049, 2048)}), std::nullopt},
      {"1920 by 1080 is answered as 512 by 288", make_jpeg(1920, 1080), std::pair{512u, 288u}},
      {"1000 by 3000 as 171 by 512", make_png(1000, 3000), std::pair{171u, 512u}},
      {"512 by 512 is not reduced", make_png(512, 512), std::pair{512u, 512u}},
      {"a PNG cut short", cut_short(make_png(200, 200)), std::nullopt},
      {"no signature", filler, std::nullopt},
  };
  for (const auto& c : cases) {
    // The search counts this variable down, so each case starts with a full allowance.
    std::size_t attempts = slot_picture_attempts;
    auto picture = find_embedded_picture(c.bytes, attempts);
    ASSERT_EQ(picture.has_value(), c.answered.has_value()) << c.name;
    if (!picture) continue;
    EXPECT_EQ((std::pair{picture->width, picture->height}), *c.answered) << c.name;
    EXPECT_EQ(png_size(picture->png), *c.answered) << c.name;
  }
}

// Each 20 by 20 picture is refused but still uses up an attempt, so the good ninth one is reached
// only when 9 are allowed.
TEST(SlotPicture, EightAttemptsAtMost) {
  Bytes bytes;
  for (int i = 0; i < 8; ++i) bytes = joined({bytes, make_png(20, 20)});
  bytes = joined({bytes, make_png(100, 100)});
  std::size_t attempts = slot_picture_attempts;
  EXPECT_FALSE(find_embedded_picture(bytes, attempts));
  EXPECT_EQ(attempts, 0u);
  attempts = 9;
  EXPECT_TRUE(find_embedded_picture(bytes, attempts));
}

TEST(SlotPicture, SmallestBlobsAndSizes) {
  // Pairs are blob index and size, smallest first, equal sizes by lower index, eight at most. Blob
  // 5 takes the last place over blob 6, both of size 7, and blobs 8 and 2 are left out as larger.
  EXPECT_EQ(smallest_slot_blobs({5, 3, 9, 3, 1, 7, 7, 2, 8, 0, 4}),
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                {9, 0}, {4, 1}, {7, 2}, {1, 3}, {3, 3}, {10, 4}, {0, 5}, {5, 7}}));
  EXPECT_EQ(fitted_picture_size(1920, 1080), (std::pair{512u, 288u}));
  // The short side is 1 * 512 / 513, just under 1, and must not become 0.
  EXPECT_EQ(fitted_picture_size(513, 1), (std::pair{512u, 1u}));
  EXPECT_EQ(fitted_picture_size(300, 200), (std::pair{300u, 200u}));
}

TEST(SlotPicture, FromTheBlobsOfARealSlotFolder) {
  testing::TempDir dir;
  const stdfs::path slot = dir / "saves" / encode_slot_folder_name("slot one");
  const stdfs::path generation = slot / "v1";
  // Blob 0 (large) holds the picture; blob 1 (small) only noise.
  const Bytes picture_blob = joined({filler, make_jpeg(640, 360), filler});
  testing::write_bytes(generation / "0", std::string(picture_blob.begin(), picture_blob.end()));
  testing::write_bytes(generation / "1", std::string(50, 'n'));
  testing::write_bytes(generation / "manifest", entry("slot one") + entry("Label") + entry("blob0") + entry("blob1"));
  auto record = read_gta6_slot_folder(slot);
  ASSERT_TRUE(record);
  // The outer check covers the read itself, the inner one whether it gave a record; both must hold
  // before the double dereference below.
  ASSERT_TRUE(record->has_value());
  auto picture = extract_slot_thumbnail(slot, **record);
  ASSERT_TRUE(picture);
  // 640 by 360 shrinks to a long side of 512, and 360 * 512 / 640 gives 288.
  EXPECT_EQ(picture->width, 512u);
  EXPECT_EQ(picture->height, 288u);
  EXPECT_TRUE(has_picture_signature(picture->png));
  // A damaged picture: none, and nothing fails.
  testing::write_bytes(generation / "0", std::string(picture_blob.begin(), picture_blob.begin() + 400));
  // The blob now ends 300 bytes into the JPEG, after the 100 of filler. The record is the one read
  // earlier, so the changed answer comes from reading the blob file again.
  EXPECT_FALSE(extract_slot_thumbnail(slot, **record));
}

}  // namespace
}  // namespace ridod::saves

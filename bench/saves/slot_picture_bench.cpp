// A slot picture: a 1920 by 1080 JPEG embedded in a blob, found, decoded,
// reduced to 512 by 288 and encoded as PNG by the slot picture reader. Its
// yardstick, in the same run, is the cheapest way the same libraries give
// a small PNG of it: libjpeg-turbo's scaled decode (a quarter of each side)
// and libpng's encoder. The ratio of the reader to the yardstick is printed
// at the end (goal: at most 1.5).
//
//   slot_picture_bench [google benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "bench_support/bench_main.hpp"
#include "saves/pictures/slot_picture.hpp"

namespace {

std::vector<std::uint8_t> g_blob;
std::vector<std::uint8_t> g_jpeg;

std::vector<std::uint8_t> make_jpeg(std::uint32_t width, std::uint32_t height) {
  jpeg_compress_struct info;
  jpeg_error_mgr error;
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row(std::size_t{width} * 3);
  while (info.next_scanline < info.image_height) {
    for (std::uint32_t x = 0; x < width; ++x) {
      row[x * 3] = static_cast<std::uint8_t>(x ^ info.next_scanline);
      row[x * 3 + 1] = static_cast<std::uint8_t>(x * 7);
      row[x * 3 + 2] = static_cast<std::uint8_t>(info.next_scanline * 3);
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&info, &pointer, 1);
  }
  jpeg_finish_compress(&info);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  jpeg_destroy_compress(&info);
  return out;
}

bool reader_once() {
  std::size_t attempts = ridod::saves::slot_picture_attempts;
  auto picture = ridod::saves::find_embedded_picture(g_blob, attempts);
  return picture && picture->width == 512 && picture->height == 288;
}

template <png_uint_32 Flags>
bool yardstick_with_flags() {
  jpeg_decompress_struct info;
  jpeg_error_mgr error;
  info.err = jpeg_std_error(&error);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, g_jpeg.data(), static_cast<unsigned long>(g_jpeg.size()));
  jpeg_read_header(&info, TRUE);
  info.scale_num = 1;
  info.scale_denom = 4;
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  std::vector<std::uint8_t> pixels(std::size_t{info.output_width} * info.output_height * 4);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels.data() + std::size_t{info.output_scanline} * info.output_width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = info.output_width;
  image.height = info.output_height;
  image.format = PNG_FORMAT_RGBA;
  image.flags = Flags;
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, nullptr)) return false;
  std::vector<std::uint8_t> out(size);
  return png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr) != 0;
}
// libpng's default encoder, and its fast one (no row filters, a light
// deflate), which the reader uses.
bool yardstick_once() { return yardstick_with_flags<0>(); }
bool yardstick_fast_once() { return yardstick_with_flags<PNG_IMAGE_FLAG_FAST>(); }

template <bool (*Step)()>
void BM_Step(benchmark::State& state) {
  for (auto _ : state) {
    if (!Step()) {
      state.SkipWithError("the picture was not made");
      return;
    }
  }
}

BENCHMARK_TEMPLATE(BM_Step, reader_once)->Name("BM_SlotPictureReader")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Step, yardstick_once)->Name("BM_ScaledDecodeAndPngEncode")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Step, yardstick_fast_once)->Name("BM_ScaledDecodeAndFastPngEncode")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_jpeg = make_jpeg(1920, 1080);
  g_blob.assign(4096, 0x11);
  g_blob.insert(g_blob.end(), g_jpeg.begin(), g_jpeg.end());
  g_blob.insert(g_blob.end(), 4096, 0x22);
  ridod::bench::run_benchmarks(argc, argv);
  const double reader = ridod::bench::best_seconds(reader_once, 5);
  const double yardstick = ridod::bench::best_seconds(yardstick_once, 5);
  const double fast_yardstick = ridod::bench::best_seconds(yardstick_fast_once, 5);
  if (reader < 0 || yardstick <= 0 || fast_yardstick <= 0) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  std::printf("slot picture reader / scaled decode + PNG encode: %.2f (goal: at most 1.5)\n", reader / yardstick);
  std::printf("slot picture reader / scaled decode + fast PNG encode: %.2f\n", reader / fast_yardstick);
  std::size_t attempts = ridod::saves::slot_picture_attempts;
  if (auto picture = ridod::saves::find_embedded_picture(g_blob, attempts))
    std::printf("the reader's PNG: %zu bytes\n", picture->png.size());
  return 0;
}

#include "saves/pictures/slot_picture.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <tuple>

#include <jpeglib.h>
#include <png.h>

namespace ridod::saves {
namespace {

constexpr std::array<std::uint8_t, 8> png_signature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::size_t max_chunks = 4096;
constexpr std::uint32_t decode_side_limit = 4096;
constexpr std::uint64_t decode_memory_limit = 50331648;
constexpr std::uint32_t min_width = 96;
constexpr std::uint32_t min_height = 54;
constexpr std::uint64_t max_pixels = 4194304;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool png_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return bytes.size() - at >= png_signature.size() &&
         std::equal(png_signature.begin(), png_signature.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}
bool jpeg_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return bytes.size() - at >= 3 && bytes[at] == 0xFF && bytes[at + 1] == 0xD8 && bytes[at + 2] == 0xFF;
}

// The end (one past "IEND") of the PNG starting at `at`, or none.
std::optional<std::size_t> png_extent(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::size_t pos = at + png_signature.size();
  for (std::size_t chunk = 0; chunk < max_chunks; ++chunk) {
    if (bytes.size() - pos < 8) return std::nullopt;
    const std::uint64_t length = be32(&bytes[pos]);
    const std::string_view type(reinterpret_cast<const char*>(&bytes[pos + 4]), 4);
    const std::uint64_t end = pos + 8 + length + 4;
    if (end > bytes.size()) return std::nullopt;
    if (type == "acTL" || type == "fcTL" || type == "fdAT") return std::nullopt;
    if (type == "IEND") {
      if (length != 0) return std::nullopt;
      return static_cast<std::size_t>(end);
    }
    pos = static_cast<std::size_t>(end);
  }
  return std::nullopt;
}

// The end (one past the end marker) of the JPEG starting at `at`, or none.
std::optional<std::size_t> jpeg_extent(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::size_t pos = at + 2;
  bool scanned = false;
  for (std::size_t marker = 0; marker < max_chunks; ++marker) {
    if (pos >= bytes.size() || bytes[pos] != 0xFF) return std::nullopt;
    while (pos < bytes.size() && bytes[pos] == 0xFF) ++pos;
    if (pos >= bytes.size()) return std::nullopt;
    const std::uint8_t code = bytes[pos++];
    if (code == 0xD9) {
      if (!scanned) return std::nullopt;
      return pos;
    }
    if (bytes.size() - pos < 2) return std::nullopt;
    const std::size_t length = (std::size_t{bytes[pos]} << 8) | bytes[pos + 1];
    if (length < 2 || bytes.size() - pos < length) return std::nullopt;
    pos += length;
    if (code != 0xDA) continue;
    scanned = true;
    // The compressed data up to the next marker.
    for (;;) {
      if (bytes.size() - pos < 2) return std::nullopt;
      if (bytes[pos] != 0xFF) {
        ++pos;
        continue;
      }
      const std::uint8_t next = bytes[pos + 1];
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        pos += 2;
      } else if (next == 0xFF) {
        ++pos;
      } else {
        break;
      }
    }
  }
  return std::nullopt;
}

struct Pixels {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The size the picture is reduced to, worked out from its full size (a
  // JPEG may be decoded at a fraction of it).
  std::uint32_t target_width = 0;
  std::uint32_t target_height = 0;
};

bool acceptable_size(std::uint64_t width, std::uint64_t height) {
  return width <= decode_side_limit && height <= decode_side_limit && width >= min_width && height >= min_height &&
         width * height <= max_pixels && width * height * 4 <= decode_memory_limit;
}

std::optional<Pixels> decode_png(std::span<const std::uint8_t> bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  if (!acceptable_size(image.width, image.height)) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  Pixels out;
  out.width = image.width;
  out.height = image.height;
  std::tie(out.target_width, out.target_height) = fitted_picture_size(out.width, out.height);
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void jpeg_fail(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  std::longjmp(error->jump, 1);
}
void jpeg_quiet(j_common_ptr, int) {}

// Decodes into `out` (owned by the caller, so that a jump out of the
// decoder leaves nothing of this frame to unwind).
bool decode_jpeg_into(std::span<const std::uint8_t> bytes, Pixels& out) {
  jpeg_decompress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.emit_message = jpeg_quiet;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  info.mem->max_memory_to_use = static_cast<long>(decode_memory_limit);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || !acceptable_size(info.image_width, info.image_height)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = JCS_EXT_RGBA;
  // A large picture is decoded at the smallest of 1/2, 1/4 or 1/8 of its
  // sides that still covers the reduced size; the reduction then averages
  // what remains.
  const auto [target_width, target_height] = fitted_picture_size(info.image_width, info.image_height);
  unsigned denominator = 1;
  while (denominator < 8 && (info.image_width + denominator * 2 - 1) / (denominator * 2) >= target_width &&
         (info.image_height + denominator * 2 - 1) / (denominator * 2) >= target_height)
    denominator *= 2;
  info.scale_num = 1;
  info.scale_denom = denominator;
  jpeg_start_decompress(&info);
  out.width = info.output_width;
  out.height = info.output_height;
  out.target_width = target_width;
  out.target_height = target_height;
  if (info.output_components != 4 || out.width < target_width || out.height < target_height) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  out.rgba.resize(std::size_t{out.width} * out.height * 4);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.rgba.data() + std::size_t{info.output_scanline} * out.width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

Pixels reduce(const Pixels& source) {
  const std::uint32_t width = source.target_width;
  const std::uint32_t height = source.target_height;
  if (width == source.width && height == source.height) return source;
  std::vector<std::uint64_t> sums(std::size_t{width} * height * 4, 0);
  std::vector<std::uint64_t> counts(std::size_t{width} * height, 0);
  // The target column of each source column, worked out once per picture
  // rather than once per pixel.
  std::vector<std::uint32_t> columns(source.width);
  for (std::uint32_t x = 0; x < source.width; ++x)
    columns[x] = static_cast<std::uint32_t>(std::uint64_t{x} * width / source.width);
  for (std::uint32_t y = 0; y < source.height; ++y) {
    const std::size_t ty = std::uint64_t{y} * height / source.height;
    for (std::uint32_t x = 0; x < source.width; ++x) {
      const std::size_t target = ty * width + columns[x];
      const std::uint8_t* pixel = &source.rgba[(std::size_t{y} * source.width + x) * 4];
      for (int c = 0; c < 4; ++c) sums[target * 4 + static_cast<std::size_t>(c)] += pixel[c];
      ++counts[target];
    }
  }
  Pixels out;
  out.width = width;
  out.height = height;
  out.rgba.resize(sums.size());
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const std::uint64_t count = std::max<std::uint64_t>(counts[i], 1);
    for (std::size_t c = 0; c < 4; ++c)
      out.rgba[i * 4 + c] = static_cast<std::uint8_t>((sums[i * 4 + c] + count / 2) / count);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> encode_png(const Pixels& pixels) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = pixels.width;
  image.height = pixels.height;
  image.format = PNG_FORMAT_RGBA;
  // The picture is made for the page to show at once and is never kept, so
  // the encoder favours speed (no row filters, a light deflate) over size:
  // averaged pixels left the default deflate searching most of the time.
  image.flags = PNG_IMAGE_FLAG_FAST;
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(image, size, 0, pixels.rgba.data(), 0, nullptr)) return std::nullopt;
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.rgba.data(), 0, nullptr)) return std::nullopt;
  out.resize(size);
  return out;
}

std::optional<SlotPicture> examine(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::optional<Pixels> pixels;
  if (png_at(bytes, at)) {
    auto end = png_extent(bytes, at);
    if (!end) return std::nullopt;
    pixels = decode_png(bytes.subspan(at, *end - at));
  } else {
    auto end = jpeg_extent(bytes, at);
    if (!end) return std::nullopt;
    Pixels decoded;
    if (decode_jpeg_into(bytes.subspan(at, *end - at), decoded)) pixels = std::move(decoded);
  }
  if (!pixels) return std::nullopt;
  Pixels reduced = reduce(*pixels);
  auto png = encode_png(reduced);
  if (!png) return std::nullopt;
  return SlotPicture{std::move(*png), reduced.width, reduced.height};
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> fitted_picture_size(std::uint32_t width, std::uint32_t height) {
  if (std::max(width, height) <= slot_picture_side) return {width, height};
  const double factor = std::min(double(slot_picture_side) / width, double(slot_picture_side) / height);
  auto side = [&](std::uint32_t value) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(value * factor)));
  };
  return {side(width), side(height)};
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> smallest_slot_blobs(const std::vector<std::uint64_t>& sizes) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;
  for (std::uint64_t index = 0; index < sizes.size(); ++index) {
    const std::uint64_t size = sizes[index];
    auto position = std::upper_bound(kept.begin(), kept.end(), size,
                                     [](std::uint64_t value, const auto& entry) { return value < entry.second; });
    if (position - kept.begin() >= static_cast<std::ptrdiff_t>(slot_picture_candidates)) continue;
    kept.insert(position, {index, size});
    if (kept.size() > slot_picture_candidates) kept.pop_back();
  }
  return kept;
}

bool has_picture_signature(std::span<const std::uint8_t> bytes) {
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    if (png_at(bytes, at) || jpeg_at(bytes, at)) return true;
  }
  return false;
}

std::optional<SlotPicture> find_embedded_picture(std::span<const std::uint8_t> bytes, std::size_t& attempts) {
  for (std::size_t at = 0; at < bytes.size() && attempts > 0; ++at) {
    if (!png_at(bytes, at) && !jpeg_at(bytes, at)) continue;
    --attempts;
    if (auto picture = examine(bytes, at)) return picture;
  }
  return std::nullopt;
}

std::optional<SlotPicture> extract_slot_thumbnail(const std::filesystem::path& slot_folder,
                                                  const SlotFolderRecord& record) {
  const std::filesystem::path generation = slot_folder / ("v" + std::to_string(record.generation));
  std::uint64_t budget = slot_picture_read_budget;
  std::size_t attempts = slot_picture_attempts;
  for (const auto& [index, size] : smallest_slot_blobs(record.blob_sizes)) {
    if (attempts == 0) break;
    const std::uint64_t n = std::min(size, budget);
    if (n == 0) continue;
    auto blob = open_slot_blob(generation, index);
    if (!blob) continue;
    budget -= n;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
    auto read = blob->read_full(std::as_writable_bytes(std::span(bytes)));
    if (!read) continue;
    bytes.resize(*read);
    if (auto picture = find_embedded_picture(bytes, attempts)) return picture;
  }
  return std::nullopt;
}

}  // namespace ridod::saves

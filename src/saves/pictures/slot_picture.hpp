// The picture of a GTA6 save slot: a PNG or JPEG image embedded somewhere
// in the bytes of one of the slot's blobs, dug out, checked, shrunk and
// given to the page as PNG.
//
// What the unit promises:
// - The candidates are the slot's eight smallest blobs (ties in index
//   order); at most 8 MiB is read from them in all and at most eight
//   embedded pictures are examined.
// - A PNG is taken from its signature to the end of its "IEND" chunk,
//   every chunk whole within the bytes read; an animated PNG (acTL, fcTL,
//   fdAT) is passed over. A JPEG is taken from its start bytes to its end
//   marker, which must follow a start of scan. Either is passed over when
//   its end is not among the first 4096 chunks or markers.
// - Decoding is bounded: 4096 by 4096 at most, 48 MiB of decoder memory;
//   a picture under 96 by 54 or over 2048 by 2048 pixels in all is passed
//   over. A larger side over 512 pixels is reduced to fit 512 by 512
//   (sides rounded half away from zero, each source pixel averaged into
//   the target pixel it falls in), then encoded as 8-bit RGBA PNG.
// - Nothing here fails: a blob that cannot be opened or read, or a picture
//   that is refused, moves the search on; no usable picture is none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "saves/store/slot_scan.hpp"

namespace ridod::saves {

inline constexpr std::uint64_t slot_picture_read_budget = 8388608;
inline constexpr std::size_t slot_picture_attempts = 8;
inline constexpr std::size_t slot_picture_candidates = 8;
inline constexpr std::uint32_t slot_picture_side = 512;

struct SlotPicture {
  std::vector<std::uint8_t> png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// At most eight (blob index, size) pairs, smallest first, ties by index.
std::vector<std::pair<std::uint64_t, std::uint64_t>> smallest_slot_blobs(const std::vector<std::uint64_t>& sizes);

// Whether the bytes hold a PNG signature or the bytes FF D8 FF anywhere.
bool has_picture_signature(std::span<const std::uint8_t> bytes);

// The first usable embedded picture of the bytes, using up at most
// `attempts` signatures (lowered by the number examined).
std::optional<SlotPicture> find_embedded_picture(std::span<const std::uint8_t> bytes, std::size_t& attempts);

// The picture of the slot's generation "v<generation>".
std::optional<SlotPicture> extract_slot_thumbnail(const std::filesystem::path& slot_folder,
                                                  const SlotFolderRecord& record);

// The reduced size of a picture (unchanged when it already fits).
std::pair<std::uint32_t, std::uint32_t> fitted_picture_size(std::uint32_t width, std::uint32_t height);

}  // namespace ridod::saves

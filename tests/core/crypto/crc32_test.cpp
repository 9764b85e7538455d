// The CRC-32 of ZIP entries: over lengths around the vector widths and a
// large odd one, fed whole and in uneven pieces (empty ones among them), it
// equals zlib's crc32 of the whole, and it gives the published check value.
#include "core/crypto/digests.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace ridod::crypto {
namespace {

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

std::uint32_t zlib_crc32(std::string_view text) {
  const auto start = ::crc32_z(0L, Z_NULL, 0);
  return static_cast<std::uint32_t>(::crc32_z(start, reinterpret_cast<const Bytef*>(text.data()), text.size()));
}

// The sum fed in pieces of the given sizes in turn, over and over; a size of
// 0 feeds an empty span that has no buffer at all.
std::uint32_t crc32_in_pieces(std::string_view text, const std::vector<std::size_t>& sizes) {
  std::uint32_t crc = 0;
  std::size_t at = 0;
  for (std::size_t turn = 0; at < text.size(); ++turn) {
    const std::size_t size = sizes[turn % sizes.size()];
    crc = update_crc32(crc, size == 0 ? std::span<const std::byte>{} : bytes_of(text.substr(at, size)));
    at += size;
  }
  return update_crc32(crc, {});
}

TEST(Crc32, EqualsZlibWholeAndInPieces) {
  std::mt19937_64 gen(32);
  std::string random((std::size_t{1} << 20) + 7, '\0');
  for (auto& ch : random) ch = static_cast<char>(gen());
  const std::string_view all(random);

  struct Case {
    std::string_view bytes;
    std::vector<std::size_t> pieces;
    std::optional<std::uint32_t> published;
  };
  const std::vector<Case> cases = {
      {all.substr(0, 0), {1}, std::uint32_t{0}},
      {all.substr(0, 1), {0, 1}, std::nullopt},
      {all.substr(0, 63), {5, 0, 17}, std::nullopt},
      {all.substr(0, 64), {63, 1}, std::nullopt},
      {all.substr(0, 65), {1, 64}, std::nullopt},
      {all.substr(0, 4095), {7, 0, 1000, 31}, std::nullopt},
      {all, {1, 4093, 0, 65537, 13}, std::nullopt},
      {"123456789", {2, 0, 3, 4}, std::uint32_t{0xCBF43926}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    const std::uint32_t reference = zlib_crc32(c.bytes);
    EXPECT_EQ(update_crc32(0, bytes_of(c.bytes)), reference);
    EXPECT_EQ(crc32_in_pieces(c.bytes, c.pieces), reference);
    if (c.published) {
      EXPECT_EQ(reference, *c.published);
    }
  }
}

}  // namespace
}  // namespace ridod::crypto

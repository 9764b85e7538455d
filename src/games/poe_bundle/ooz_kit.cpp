#include "games/poe_bundle/ooz_kit.hpp"

#include <algorithm>
#include <cstring>

namespace ridod::poe_bundle::ooz_kit {

namespace {

constexpr std::uint8_t block_magic_mask = 0x0F;
constexpr std::uint8_t block_magic = 0x0C;
constexpr std::uint8_t reserved_bits = 0x30;
constexpr std::uint8_t stored_flag = 0x40;
constexpr std::uint8_t restart_flag = 0x80;
constexpr std::uint8_t checksum_flag = 0x80;
constexpr std::uint32_t quantum_size_mask = 0x3FFFF;

int decoder_for(int compressor) {
  switch (compressor) {
    case kraken: return 6;
    case mermaid: return 10;
    case selkie: return 10;
    case leviathan: return 12;
    default: return -1;
  }
}

bool is_known_decoder(std::uint8_t decoder) { return decoder == 6 || decoder == 10 || decoder == 12; }

}  // namespace

std::uint64_t worst_case_growth(std::uint64_t len) {
  return (len / block_len + (len % block_len != 0 ? 1 : 0)) * block_header_len;
}

std::int64_t decode(const std::uint8_t* src, std::size_t src_len, std::uint8_t* dst, std::size_t dst_len) {
  std::size_t in = 0;
  std::size_t out = 0;
  bool stored = false;
  bool checksums = false;
  while (out < dst_len) {
    if (out % block_len == 0) {
      if (src_len - in < block_header_len) return -1;
      std::uint8_t first = src[in];
      std::uint8_t second = src[in + 1];
      if ((first & block_magic_mask) != block_magic || (first & reserved_bits) != 0) return -1;
      if (!is_known_decoder(second & 0x7F)) return -1;
      stored = (first & stored_flag) != 0;
      checksums = (second & checksum_flag) != 0;
      in += block_header_len;
    }
    std::size_t n = std::min(dst_len - out, block_len - out % block_len);
    if (stored) {
      if (src_len - in < n) return -1;
      std::memcpy(dst + out, src + in, n);
      in += n;
      out += n;
      continue;
    }
    if (checksums) return -1;
    if (src_len - in < 3) return -1;
    std::uint32_t header = static_cast<std::uint32_t>(src[in]) << 16 | static_cast<std::uint32_t>(src[in + 1]) << 8 |
                           static_cast<std::uint32_t>(src[in + 2]);
    std::uint32_t size_field = header & quantum_size_mask;
    if (size_field != quantum_size_mask) {
      std::size_t compressed = static_cast<std::size_t>(size_field) + 1;
      in += 3;
      // Only a quantum stored as it is decodes here; an entropy-coded one
      // is refused.
      if (compressed != n || src_len - in < n) return -1;
      std::memcpy(dst + out, src + in, n);
      in += n;
    } else if ((header >> 18) == 1) {
      if (src_len - in < 4) return -1;
      std::memset(dst + out, src[in + 3], n);
      in += 4;
    } else {
      return -1;
    }
    out += n;
  }
  return static_cast<std::int64_t>(dst_len);
}

std::int64_t encode(int compressor, const std::uint8_t* src, std::size_t src_len, std::uint8_t* dst,
                    std::size_t dst_capacity, int level) {
  int decoder = decoder_for(compressor);
  if (decoder < 0 || level != supported_level || src_len == 0) return -1;
  std::uint64_t needed = src_len + worst_case_growth(src_len);
  if (needed > dst_capacity) return -1;
  std::size_t in = 0;
  std::size_t out = 0;
  while (in < src_len) {
    std::size_t n = std::min(src_len - in, block_len);
    dst[out] = static_cast<std::uint8_t>(block_magic | stored_flag | (in == 0 ? restart_flag : 0));
    dst[out + 1] = static_cast<std::uint8_t>(decoder);
    out += block_header_len;
    std::memcpy(dst + out, src + in, n);
    in += n;
    out += n;
  }
  return static_cast<std::int64_t>(out);
}

}  // namespace ridod::poe_bundle::ooz_kit

/*
 * Writes streams made of stored blocks alone and reads such streams back with plain copies,
 * passing every other stream to ooz_module::decode. encode and is_encoder_stream must agree on the
 * header bytes and block size, or our own streams lose the short path. No state is kept here.
 */
#include "games/poe_bundle/ooz_kit.hpp"

#include "games/poe_bundle/ooz_module.hpp"

#include <algorithm>
#include <cstring>

namespace ridod::poe_bundle::ooz_kit {

namespace {

// Combined, these give 0xCC for the first block's header byte and 0x4C for each later one.
constexpr std::uint8_t block_magic = 0x0C;
constexpr std::uint8_t stored_flag = 0x40;
constexpr std::uint8_t restart_flag = 0x80;

int decoder_for(int compressor) {
  switch (compressor) {
    case kraken: return 6;
    case mermaid: return 10;
    case selkie: return 10;
    case leviathan: return 12;
    default: return -1;
  }
}

// Whether the stream is exactly what our encoder writes for dst_len bytes:
// stored blocks alone, the first with the restart flag, one decoder.
bool is_encoder_stream(const std::uint8_t* src, std::size_t src_len, std::size_t dst_len) {
  if (dst_len == 0) return false;
  std::uint64_t blocks = dst_len / block_len + (dst_len % block_len != 0 ? 1 : 0);
  // This exact length keeps the header reads below in bounds. For 300,000 decoded bytes there are
  // two blocks, so src_len must be 300,004; the second block holds 37,856 bytes.
  if (src_len != dst_len + blocks * block_header_len) return false;
  std::uint8_t decoder = src[1];
  if (decoder != 6 && decoder != 10 && decoder != 12) return false;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < blocks; ++i) {
    std::uint8_t first = static_cast<std::uint8_t>(block_magic | stored_flag | (i == 0 ? restart_flag : 0));
    if (src[at] != first || src[at + 1] != decoder) return false;
    at += block_header_len + std::min(block_len, dst_len - static_cast<std::size_t>(i) * block_len);
  }
  return true;
}

}  // namespace

// Counts a partial block as a whole one: 262,144 bytes add 2, one byte more adds 4, and empty
// input adds 0.
std::uint64_t worst_case_growth(std::uint64_t len) {
  return (len / block_len + (len % block_len != 0 ? 1 : 0)) * block_header_len;
}

std::int64_t decode(const std::uint8_t* src, std::size_t src_len, std::uint8_t* dst, std::size_t dst_len) {
  // Our own bundles are read back at the speed of a copy; the module
  // decodes these streams to the same bytes (tested), and every other.
  if (is_encoder_stream(src, src_len, dst_len)) {
    std::size_t in = 0;
    for (std::size_t out = 0; out < dst_len; out += block_len) {
      std::size_t n = std::min(block_len, dst_len - out);
      // Needs no bounds check of its own, as is_encoder_stream has matched both lengths.
      std::memcpy(dst + out, src + in + block_header_len, n);
      in += block_header_len + n;
    }
    return static_cast<std::int64_t>(dst_len);
  }
  return ooz_module::decode(src, src_len, dst, dst_len);
}

std::int64_t encode(int compressor, const std::uint8_t* src, std::size_t src_len, std::uint8_t* dst,
                    std::size_t dst_capacity, int level) {
  int decoder = decoder_for(compressor);
  if (decoder < 0 || level != supported_level || src_len == 0) return -1;
  std::uint64_t needed = src_len + worst_case_growth(src_len);
  // Checked once for the whole stream, before anything is written, so a refusal leaves dst
  // untouched and the loop needs no capacity test.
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

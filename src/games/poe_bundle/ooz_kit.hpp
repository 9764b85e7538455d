// The chunk codec kit: the two raw calls behind decode_chunk and
// encode_chunk, over the Oodle-family stream the game's bundles use.
//
// A stream is cut into blocks of 262,144 decoded bytes. Each block starts
// with a two-byte block header: the low nibble of the first byte is 0xC,
// its bits 4 and 5 are clear, bit 6 marks a stored (uncompressed) block
// and bit 7 a decoder restart; the second byte names the decoder (6 for
// Kraken, 10 for Mermaid and Selkie, 12 for Leviathan) with bit 7 asking
// for quantum checksums. A stored block is followed by its bytes as they
// are. Any other block holds one quantum with a three-byte big-endian
// header: when its low 18 bits are not all set they give the compressed
// size less one, and a compressed size equal to the block's decoded size
// means the bytes follow as they are; with the low 18 bits all set and the
// value above them 1, the quantum is a run of the one byte that follows.
//
// The encoder writes stored blocks only: valid streams of every decoder,
// growing by two bytes per block. The decoder is the game's own format in
// full (stored blocks, stored quanta, byte runs and the entropy-coded
// quanta of Kraken, Mermaid, Selkie and Leviathan), run in the sandbox of
// ooz_module.hpp: a stream that is truncated, malformed, or does not
// produce exactly the decoded length asked for gives a negative result,
// and a corrupt stream can make the decoder fail, never read or write
// outside its buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ridod::poe_bundle::ooz_kit {

inline constexpr std::size_t block_len = 262'144;
inline constexpr std::size_t block_header_len = 2;

// Compressor numbers the encoder knows, and the one level it accepts.
inline constexpr int kraken = 8;
inline constexpr int mermaid = 9;
inline constexpr int selkie = 11;
inline constexpr int leviathan = 13;
inline constexpr int supported_level = 5;

// The largest number of bytes the encoder adds to an input of `len` bytes.
std::uint64_t worst_case_growth(std::uint64_t len);

// Decodes `src_len` bytes into exactly `dst_len` bytes; returns dst_len, or
// a negative number.
std::int64_t decode(const std::uint8_t* src, std::size_t src_len, std::uint8_t* dst, std::size_t dst_len);

// Encodes with a compressor and level; returns the compressed length, or a
// negative number (unknown compressor, other level, empty input, or an
// output capacity below what the stream needs).
std::int64_t encode(int compressor, const std::uint8_t* src, std::size_t src_len, std::uint8_t* dst,
                    std::size_t dst_capacity, int level);

}  // namespace ridod::poe_bundle::ooz_kit

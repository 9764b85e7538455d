// The code tables of deflate, shared by the Deflate64 inflater and
// compressor. Deflate64 differs only in the last length code (285: base 3
// with 16 extra bits instead of exactly 258) and in using distance codes
// 30 and 31; see deflate64_length_base/extra.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ridod::zip::deflate_tables {

// Deflate64's window: the farthest a copy reaches back.
inline constexpr std::size_t window_bytes = std::size_t{1} << 16;

inline constexpr std::array<std::uint16_t, 29> length_base = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,
                                                              15, 17, 19, 23, 27, 31, 35, 43,  51,  59,
                                                              67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr std::array<std::uint8_t, 29> length_extra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                              2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr std::array<std::uint32_t, 32> dist_base = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,    33,    49,    65,    97,    129,   193,
    257,  385,  513,  769,  1025, 1537,  2049,  3073,  4097,  6145,  8193,  12289, 16385, 24577, 32769, 49153};
inline constexpr std::array<std::uint8_t, 32> dist_extra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                            7, 7, 8,  8,  9,  9,  10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which code-length code lengths are sent.
inline constexpr std::array<std::uint8_t, 19> code_order = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

inline constexpr std::uint16_t deflate64_length_base(std::size_t code) {
  return code == 28 ? 3 : length_base[code];
}
inline constexpr std::uint8_t deflate64_length_extra(std::size_t code) {
  return code == 28 ? 16 : length_extra[code];
}

}  // namespace ridod::zip::deflate_tables

// A reader of the stand-in's WeChat code pictures, for the tests: it reads
// a picture the way a phone's scanner would, from its pixels, not from the
// writer's own records. The PNG must be the 8-bit greyscale form with
// stored zlib blocks whose chunks' CRC-32 and Adler-32 hold; the symbol is
// found by its quiet zone and sampled at module centres; its finder
// patterns must be there; both copies of the format bits must agree and
// carry a valid BCH code; the codewords are read in the standard's
// zig-zag order, unmasked, checked by their Reed-Solomon syndromes (all
// zero) and decoded as one byte-mode segment.
//
// Each step that fails answers the reason instead of the text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ridod::testing::maker::qr_reading {

struct Refused {
  std::string reason;
};
using Read = std::variant<std::string, Refused>;

inline std::uint32_t big_endian(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

inline std::uint32_t crc32(std::string_view bytes) {
  // Table-free and bitwise: slow, and as plain as the standard writes it.
  std::uint32_t crc = ~0u;
  for (const char ch : bytes) {
    crc ^= static_cast<unsigned char>(ch);
    for (int k = 0; k < 8; ++k) crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

inline std::string base64_decoded(std::string_view text) {
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=') break;
    const auto value = alphabet.find(c);
    if (value == std::string_view::npos) return std::string();
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFFu));
    }
  }
  return out;
}

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> grey;  // row after row
};

inline std::variant<Picture, Refused> read_png(std::string_view png) {
  if (png.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) return Refused{"no PNG signature"};
  Picture picture;
  std::string zlib;
  bool ended = false;
  for (std::size_t at = 8; at + 12 <= png.size() && !ended;) {
    const std::uint32_t length = big_endian(png, at);
    if (at + 12 + length > png.size()) return Refused{"a chunk runs past the end"};
    const std::string_view body = png.substr(at + 4, 4 + length);
    if (crc32(body) != big_endian(png, at + 8 + length)) return Refused{"a chunk's CRC does not hold"};
    const std::string_view type = body.substr(0, 4);
    const std::string_view data = body.substr(4);
    if (type == "IHDR") {
      if (data.size() != 13 || data.substr(8, 5) != std::string_view("\x08\x00\x00\x00\x00", 5)) {
        return Refused{"not 8-bit greyscale"};
      }
      picture.width = static_cast<int>(big_endian(data, 0));
      picture.height = static_cast<int>(big_endian(data, 4));
    } else if (type == "IDAT") {
      zlib.append(data);
    } else if (type == "IEND") {
      ended = true;
    }
    at += 12 + length;
  }
  if (!ended || picture.width <= 0 || picture.height <= 0) return Refused{"no header or no end"};
  if (zlib.size() < 6 || ((static_cast<unsigned char>(zlib[0]) << 8) | static_cast<unsigned char>(zlib[1])) % 31 != 0) {
    return Refused{"no zlib header"};
  }
  std::string raw;
  std::size_t at = 2;
  for (bool last = false; !last;) {
    if (at + 5 > zlib.size()) return Refused{"a stored block runs past the end"};
    const auto head = static_cast<unsigned char>(zlib[at]);
    if ((head & 0x06) != 0) return Refused{"a block that is not stored"};
    last = (head & 1) != 0;
    const unsigned length = static_cast<unsigned char>(zlib[at + 1]) | (static_cast<unsigned char>(zlib[at + 2]) << 8);
    const unsigned check = static_cast<unsigned char>(zlib[at + 3]) | (static_cast<unsigned char>(zlib[at + 4]) << 8);
    if ((length ^ check) != 0xFFFFu || at + 5 + length > zlib.size()) return Refused{"a stored block's length"};
    raw.append(zlib, at + 5, length);
    at += 5 + length;
  }
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (const char ch : raw) {
    a = (a + static_cast<unsigned char>(ch)) % 65521u;
    b = (b + a) % 65521u;
  }
  if (at + 4 > zlib.size() || big_endian(zlib, at) != ((b << 16) | a)) return Refused{"the Adler-32 does not hold"};
  const std::size_t stride = static_cast<std::size_t>(picture.width) + 1;
  if (raw.size() != stride * static_cast<std::size_t>(picture.height)) return Refused{"the image data's size"};
  for (int y = 0; y < picture.height; ++y) {
    if (raw[static_cast<std::size_t>(y) * stride] != '\0') return Refused{"a filtered row"};
    for (int x = 0; x < picture.width; ++x) {
      picture.grey.push_back(static_cast<std::uint8_t>(raw[static_cast<std::size_t>(y) * stride + 1 + static_cast<std::size_t>(x)]));
    }
  }
  return picture;
}

inline std::uint8_t gf_times(std::uint8_t x, std::uint8_t y) {
  std::uint8_t z = 0;
  while (y != 0) {
    if ((y & 1u) != 0) z ^= x;
    x = static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80u) != 0 ? 0x1Du : 0u));
    y >>= 1;
  }
  return z;
}

// The text of the QR code a picture shows.
inline Read read_qr_picture(std::string_view png) {
  auto read = read_png(png);
  if (auto* refused = std::get_if<Refused>(&read)) return *refused;
  const Picture& p = std::get<Picture>(read);
  const auto dark_pixel = [&p](int x, int y) { return p.grey[static_cast<std::size_t>(y * p.width + x)] < 128; };
  // The symbol's bounds: the first and last dark pixel of the top row of
  // the top-left finder, and its height on the same column.
  int left = -1;
  int top = -1;
  for (int y = 0; y < p.height && top < 0; ++y) {
    for (int x = 0; x < p.width; ++x) {
      if (dark_pixel(x, y)) {
        left = x;
        top = y;
        break;
      }
    }
  }
  if (top < 0) return Refused{"no dark module"};
  int right = p.width - 1;
  while (right > left && !dark_pixel(right, top)) --right;
  int finder = 0;
  while (left + finder < p.width && dark_pixel(left + finder, top)) ++finder;
  if (finder % 7 != 0) return Refused{"a finder's width is not 7 modules"};
  const int scale = finder / 7;
  const int size = (right - left + 1) / scale;
  if (size < 21 || (size - 17) % 4 != 0) return Refused{"no QR symbol size: " + std::to_string(size)};
  const auto module = [&](int row, int column) {
    return dark_pixel(left + column * scale + scale / 2, top + row * scale + scale / 2);
  };
  // Finders: dark outer ring, light ring, dark 3 by 3 centre.
  for (const auto& [r0, c0] : {std::pair{0, 0}, std::pair{0, size - 7}, std::pair{size - 7, 0}}) {
    for (int r = 0; r < 7; ++r) {
      for (int c = 0; c < 7; ++c) {
        const int ring = std::max(std::abs(r - 3), std::abs(c - 3));
        if (module(r0 + r, c0 + c) != (ring != 2)) return Refused{"a finder pattern is broken"};
      }
    }
  }
  const int version = (size - 17) / 4;
  // Where the data is not: finders with separators, timing, the one
  // alignment pattern of versions 2 to 6, the format areas, the dark module.
  std::vector<bool> function(static_cast<std::size_t>(size * size), false);
  const auto mark = [&](int r, int c) {
    if (r >= 0 && c >= 0 && r < size && c < size) function[static_cast<std::size_t>(r * size + c)] = true;
  };
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      mark(r, c);
      mark(r, size - 1 - c);
      mark(size - 1 - r, c);
    }
  }
  for (int i = 0; i < size; ++i) {
    mark(6, i);
    mark(i, 6);
  }
  if (version >= 7) return Refused{"versions from 7 up are not read here"};
  if (version >= 2) {
    for (int r = -2; r <= 2; ++r) {
      for (int c = -2; c <= 2; ++c) mark(size - 7 + r, size - 7 + c);
    }
  }
  for (int i = 0; i < 9; ++i) {
    mark(8, i);
    mark(i, 8);
  }
  for (int i = 0; i < 8; ++i) {
    mark(8, size - 1 - i);
    mark(size - 1 - i, 8);
  }
  if (!module(size - 8, 8)) return Refused{"no dark module"};
  // Format bits, first copy (bit 14 first) and second copy.
  unsigned first = 0;
  for (int c = 0; c <= 5; ++c) first = (first << 1) | (module(8, c) ? 1u : 0u);
  first = (first << 1) | (module(8, 7) ? 1u : 0u);
  first = (first << 1) | (module(8, 8) ? 1u : 0u);
  first = (first << 1) | (module(7, 8) ? 1u : 0u);
  for (int r = 5; r >= 0; --r) first = (first << 1) | (module(r, 8) ? 1u : 0u);
  unsigned second = 0;
  for (int r = size - 1; r >= size - 7; --r) second = (second << 1) | (module(r, 8) ? 1u : 0u);
  for (int c = size - 8; c < size; ++c) second = (second << 1) | (module(8, c) ? 1u : 0u);
  if (first != second) return Refused{"the two format copies differ"};
  const unsigned format = first ^ 0x5412u;
  unsigned check = format;
  for (int bit = 14; bit >= 10; --bit) {
    if ((check >> bit) & 1u) check ^= 0x537u << (bit - 10);
  }
  if (check != 0) return Refused{"the format bits' BCH code does not hold"};
  const unsigned level = format >> 13;
  const unsigned mask = (format >> 10) & 7u;
  if (level != 1 || mask != 0) return Refused{"not level L with mask 0"};
  static constexpr int data_counts[] = {19, 34, 55, 80, 108, 136};
  static constexpr int ec_counts[] = {7, 10, 15, 20, 26, 18};
  if (version >= 6) return Refused{"version 6 has two blocks, not read here"};
  const int total = data_counts[version - 1] + ec_counts[version - 1];
  // Codeword bits, right column pair first, alternating up and down.
  std::vector<std::uint8_t> codewords;
  unsigned byte = 0;
  int count = 0;
  bool up = true;
  for (int c = size - 1; c > 0; c -= 2) {
    if (c == 6) --c;
    for (int step = 0; step < size; ++step) {
      const int r = up ? size - 1 - step : step;
      for (const int cc : {c, c - 1}) {
        if (function[static_cast<std::size_t>(r * size + cc)]) continue;
        const bool bit = module(r, cc) != ((r + cc) % 2 == 0);
        byte = (byte << 1) | (bit ? 1u : 0u);
        if (++count == 8) {
          if (static_cast<int>(codewords.size()) < total) codewords.push_back(static_cast<std::uint8_t>(byte));
          byte = 0;
          count = 0;
        }
      }
    }
    up = !up;
  }
  if (static_cast<int>(codewords.size()) != total) return Refused{"too few codewords"};
  // Syndromes: the codeword polynomial at 2^i, i below the EC count.
  std::uint8_t alpha = 1;
  for (int i = 0; i < ec_counts[version - 1]; ++i) {
    std::uint8_t value = 0;
    for (const std::uint8_t c : codewords) value = static_cast<std::uint8_t>(gf_times(value, alpha) ^ c);
    if (value != 0) return Refused{"a Reed-Solomon syndrome is not zero"};
    alpha = gf_times(alpha, 2);
  }
  const auto bit_at = [&codewords](std::size_t i) { return ((codewords[i / 8] >> (7 - i % 8)) & 1u) != 0; };
  const auto bits = [&](std::size_t from, int n) {
    unsigned v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | (bit_at(from + static_cast<std::size_t>(i)) ? 1u : 0u);
    return v;
  };
  if (bits(0, 4) != 0b0100) return Refused{"not a byte-mode segment"};
  const unsigned length = bits(4, 8);
  if (12 + 8 * length > static_cast<unsigned>(data_counts[version - 1] * 8)) return Refused{"a length past the data"};
  std::string text;
  for (unsigned i = 0; i < length; ++i) text.push_back(static_cast<char>(bits(12 + 8 * i, 8)));
  return text;
}

// The text of the QR code an image address ("data:image/png;base64,...") shows.
inline Read read_qr_address(std::string_view address) {
  const std::string_view lead = "data:image/png;base64,";
  if (!address.starts_with(lead)) return Refused{"not a PNG image address"};
  return read_qr_picture(base64_decoded(address.substr(lead.size())));
}

}  // namespace ridod::testing::maker::qr_reading

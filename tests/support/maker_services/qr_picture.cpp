/*
 * Turns a short text into a QR symbol, and the symbol into a PNG that can be given as a data
 * address. make_qr_code picks the smallest version that holds the text, draws the fixed patterns
 * into a Grid, then threads the data and error-correction bits through the modules left free; the
 * patterns must come first, as the Grid's marks tell the data where not to go. draw_qr_png scales
 * the modules up and writes the PNG by hand, with uncompressed zlib blocks, so no image or
 * compression library is needed.
 */
#include "support/maker_services/qr_picture.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/crypto/digests.hpp"

namespace ridod::testing::maker {

namespace {

// Level L, one block each: data and error-correction codewords of
// versions 1 to 5.
struct VersionShape {
  int data_codewords;
  int ec_codewords;
};
// Index 0 is version 1. Its 19 + 7 codewords fill the 208 data modules of a 21 by 21 symbol.
constexpr std::array<VersionShape, 5> level_l = {{{19, 7}, {34, 10}, {55, 15}, {80, 20}, {108, 26}}};

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x^2 + 1.
std::uint8_t gf_multiply(std::uint8_t x, std::uint8_t y) {
  // Shift and add, from the top bit of y down.
  unsigned z = 0;
  for (int i = 7; i >= 0; --i) {
    // If the shift carries into bit 8, the XOR clears it again, so z stays below 256: 0x80 times 2
    // becomes 0x100, then 0x1D.
    z = (z << 1) ^ ((z >> 7) * 0x11D);
    z ^= ((static_cast<unsigned>(y) >> i) & 1u) * x;
  }
  return static_cast<std::uint8_t>(z);
}

// The Reed-Solomon generator of `degree` (leading 1 left out), roots
// 2^0 .. 2^(degree-1).
std::vector<std::uint8_t> rs_generator(int degree) {
  // Coefficients run from the highest power to the constant. It starts as 1 and each turn
  // multiplies it by (x + root): for degree 2, {0, 1} becomes {1, 1} and then {3, 2}.
  std::vector<std::uint8_t> g(static_cast<std::size_t>(degree), 0);
  g.back() = 1;
  std::uint8_t root = 1;
  for (int i = 0; i < degree; ++i) {
    for (std::size_t j = 0; j < g.size(); ++j) {
      g[j] = gf_multiply(g[j], root);
      // Going upwards, g[j + 1] still holds its value from before this turn, which the product
      // needs.
      if (j + 1 < g.size()) g[j] ^= g[j + 1];
    }
    root = gf_multiply(root, 2);
  }
  return g;
}

// Polynomial long division, one data byte at a time, with r as the shifting remainder. g must not
// be empty, since r.front() is read.
std::vector<std::uint8_t> rs_remainder(const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& g) {
  std::vector<std::uint8_t> r(g.size(), 0);
  for (const std::uint8_t b : data) {
    // Taken before the shift drops the front byte.
    const std::uint8_t factor = b ^ r.front();
    r.erase(r.begin());
    r.push_back(0);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] ^= gf_multiply(g[i], factor);
  }
  return r;
}

// Mode "byte", the count, the bytes, the terminator and the pad codewords.
std::vector<std::uint8_t> data_codewords(std::string_view text, int capacity) {
  // "A" gives the bits 0100, 00000001, 01000001 and 0000, so the codewords 0x40, 0x14, 0x10,
  // followed by padding.
  std::vector<bool> bits;
  const auto put = [&bits](unsigned value, int count) {
    for (int i = count - 1; i >= 0; --i) bits.push_back(((value >> i) & 1u) != 0);
  };
  put(0b0100, 4);
  // Eight count bits are right for byte mode up to version 9; the versions here hold at most 106
  // bytes.
  put(static_cast<unsigned>(text.size()), 8);
  for (const char c : text) put(static_cast<unsigned char>(c), 8);
  const std::size_t limit = static_cast<std::size_t>(capacity) * 8;
  // Mode, count and terminator make 16 bits together, so a text that passed make_qr_code's check
  // has room for all four and ends on a whole byte.
  for (int i = 0; i < 4 && bits.size() < limit; ++i) bits.push_back(false);
  while (bits.size() % 8 != 0) bits.push_back(false);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    std::uint8_t byte = 0;
    for (std::size_t j = 0; j < 8; ++j) byte = static_cast<std::uint8_t>((byte << 1) | (bits[i + j] ? 1 : 0));
    out.push_back(byte);
  }
  // The XOR switches the pad between 0xEC and 0x11.
  for (std::uint8_t pad = 0xEC; out.size() < static_cast<std::size_t>(capacity); pad ^= 0xEC ^ 0x11) out.push_back(pad);
  return out;
}

// A square of modules, row by row, with two flags each: its colour and whether it belongs to a
// fixed pattern. Neither set nor index checks anything, so callers keep to the range and ask
// is_function before placing data.
class Grid {
 public:
  explicit Grid(int size) : size_(size), dark_(cells(size), false), function_(cells(size), false) {}

  void set_function(int row, int column, bool dark) {
    dark_[index(row, column)] = dark;
    function_[index(row, column)] = true;
  }
  bool is_function(int row, int column) const { return function_[index(row, column)]; }
  void set(int row, int column, bool dark) { dark_[index(row, column)] = dark; }
  bool get(int row, int column) const { return dark_[index(row, column)]; }
  // Gives the colours away, hence callable only on a Grid that is being given up.
  std::vector<bool> take() && { return std::move(dark_); }

 private:
  static std::size_t cells(int size) { return static_cast<std::size_t>(size) * static_cast<std::size_t>(size); }
  std::size_t index(int row, int column) const { return static_cast<std::size_t>(row * size_ + column); }
  int size_;
  std::vector<bool> dark_;
  std::vector<bool> function_;
};

// A finder pattern with its light separator, its top-left module at
// (row, column); the parts outside the symbol are skipped.
void draw_finder(Grid& grid, int size, int row, int column) {
  for (int dr = -1; dr <= 7; ++dr) {
    for (int dc = -1; dc <= 7; ++dc) {
      const int r = row + dr;
      const int c = column + dc;
      if (r < 0 || c < 0 || r >= size || c >= size) continue;
      // The distance from the centre as square rings: 0 and 1 are the dark core, 2 is light, 3 the
      // dark frame and 4 the light separator.
      const int ring = std::max(std::abs(dr - 3), std::abs(dc - 3));
      grid.set_function(r, c, ring != 2 && ring != 4);
    }
  }
}

void draw_alignment(Grid& grid, int center_row, int center_column) {
  for (int dr = -2; dr <= 2; ++dr) {
    for (int dc = -2; dc <= 2; ++dc) {
      grid.set_function(center_row + dr, center_column + dc, std::max(std::abs(dr), std::abs(dc)) != 1);
    }
  }
}

// The 15 format bits of level L with `mask`, BCH protected and masked.
unsigned format_bits(unsigned mask) {
  // Two bits 01 for level L, then three for the mask: mask 0 gives 8.
  const unsigned data = (0b01u << 3) | mask;
  unsigned rem = data;
  // Leaves the remainder of data times x^10 by the BCH generator. For mask 0 that is 0x3D6, and
  // the finished bits are 0x77C4.
  for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537u);
  return ((data << 10) | (rem & 0x3FFu)) ^ 0x5412u;
}

// Writes the bits twice, so one damaged copy can be made up for: once around the top-left finder,
// stepping over the timing lines in row and column 6, and once split between the other two
// finders.
void draw_format(Grid& grid, int size, unsigned bits) {
  const auto bit = [bits](int i) { return ((bits >> i) & 1u) != 0; };
  for (int i = 0; i <= 5; ++i) grid.set_function(i, 8, bit(i));
  grid.set_function(7, 8, bit(6));
  grid.set_function(8, 8, bit(7));
  grid.set_function(8, 7, bit(8));
  for (int i = 9; i < 15; ++i) grid.set_function(8, 14 - i, bit(i));
  for (int i = 0; i < 8; ++i) grid.set_function(8, size - 1 - i, bit(i));
  for (int i = 8; i < 15; ++i) grid.set_function(size - 15 + i, 8, bit(i));
  grid.set_function(size - 8, 8, true);  // the dark module
}

std::uint32_t crc32_of(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : bytes) {
    crc ^= static_cast<unsigned char>(ch);
    // Subtracting the low bit from 0 gives all ones or all zeros, which applies the polynomial
    // without a branch. "123456789" comes to 0xCBF43926.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFFu));
}

void put_chunk(std::string& png, std::string_view type, std::string_view data) {
  // The length counts the data alone, while the checksum covers type and data.
  put_u32(png, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  png.append(body);
  put_u32(png, crc32_of(body));
}

// The zlib stream of `raw` in stored blocks, with its Adler-32.
std::string stored_zlib(std::string_view raw) {
  std::string out("\x78\x01", 2);
  std::size_t at = 0;
  // The test comes last so that empty input still gets its one final block.
  do {
    // A stored block has a 16-bit length, so 65535 bytes is its limit; it is followed by its
    // complement, low byte first.
    const std::size_t length = std::min<std::size_t>(raw.size() - at, 65535);
    const bool last = at + length == raw.size();
    out.push_back(static_cast<char>(last ? 1 : 0));
    out.push_back(static_cast<char>(length & 0xFF));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(~length & 0xFF));
    out.push_back(static_cast<char>((~length >> 8) & 0xFF));
    out.append(raw.substr(at, length));
    at += length;
  } while (at < raw.size());
  // Adler-32 starts at 1, not 0: the single byte 97 gives a = b = 98, so 0x00620062.
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (const char ch : raw) {
    a = (a + static_cast<unsigned char>(ch)) % 65521u;
    b = (b + a) % 65521u;
  }
  put_u32(out, (b << 16) | a);
  return out;
}

}  // namespace

std::optional<QrCode> make_qr_code(std::string_view text) {
  int version = 0;
  for (int v = 1; v <= static_cast<int>(level_l.size()); ++v) {
    // Four mode bits and eight count bits come on top of the text. Version 1 has 152 bits: 17
    // bytes need 148 and fit, 18 need 156 and go to version 2. Beyond 106 bytes no version fits
    // and the result is empty.
    if (4 + 8 + 8 * static_cast<int>(text.size()) <= 8 * level_l[static_cast<std::size_t>(v - 1)].data_codewords) {
      version = v;
      break;
    }
  }
  if (version == 0) return std::nullopt;
  const VersionShape shape = level_l[static_cast<std::size_t>(version - 1)];
  const int size = 17 + 4 * version;

  Grid grid(size);
  draw_finder(grid, size, 0, 0);
  draw_finder(grid, size, 0, size - 7);
  draw_finder(grid, size, size - 7, 0);
  // The timing lines run between the finders and are dark at even positions.
  for (int i = 8; i < size - 8; ++i) {
    grid.set_function(6, i, i % 2 == 0);
    grid.set_function(i, 6, i % 2 == 0);
  }
  // Version 1 has no alignment pattern; versions 2 to 5 have this single one.
  if (version >= 2) draw_alignment(grid, size - 7, size - 7);
  // Fixed instead of chosen by score. A reader learns it from the format bits, so this must agree
  // with the inversion below.
  constexpr unsigned mask = 0;
  draw_format(grid, size, format_bits(mask));

  std::vector<std::uint8_t> codewords = data_codewords(text, shape.data_codewords);
  // Computed over the padded codewords, and simply appended, as a single block needs no
  // interleaving.
  const auto ec = rs_remainder(codewords, rs_generator(shape.ec_codewords));
  codewords.insert(codewords.end(), ec.begin(), ec.end());

  // Two columns at a time from the right, up then down, the vertical
  // timing column skipped; the remainder bits stay light.
  std::size_t bit = 0;
  for (int right = size - 1; right >= 1; right -= 2) {
    // From here the pairs are 5 and 4, 3 and 2, 1 and 0.
    if (right == 6) right = 5;
    // The first pair goes up: at size 21, right = 20 gives 21 & 2 = 0, then 18 gives 19 & 2 = 2
    // and goes down.
    const bool upward = ((right + 1) & 2) == 0;
    for (int vertical = 0; vertical < size; ++vertical) {
      const int row = upward ? size - 1 - vertical : vertical;
      for (int j = 0; j < 2; ++j) {
        const int column = right - j;
        if (grid.is_function(row, column)) continue;
        bool dark = false;
        if (bit < codewords.size() * 8) {
          dark = ((codewords[bit / 8] >> (7 - bit % 8)) & 1u) != 0;
          ++bit;
        }
        // Mask pattern 0: (row + column) even is inverted.
        grid.set(row, column, dark != ((row + column) % 2 == 0));
      }
    }
  }
  QrCode code;
  code.version = version;
  code.size = size;
  code.dark = std::move(grid).take();
  return code;
}

std::string draw_qr_png(const QrCode& code, int scale) {
  const int modules = code.size + 2 * qr_quiet_modules;
  const int side = modules * scale;
  std::string raw;
  raw.reserve(static_cast<std::size_t>(side) * static_cast<std::size_t>(side + 1));
  for (int y = 0; y < side; ++y) {
    raw.push_back('\0');  // filter: none
    // Negative in the quiet margin above, and at least code.size in the one below; such pixels are
    // painted white without asking the code.
    const int row = y / scale - qr_quiet_modules;
    for (int x = 0; x < side; ++x) {
      const int column = x / scale - qr_quiet_modules;
      const bool inside = row >= 0 && column >= 0 && row < code.size && column < code.size;
      raw.push_back(static_cast<char>(inside && code.at(row, column) ? 0x00 : 0xFF));
    }
  }
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(side));
  put_u32(header, static_cast<std::uint32_t>(side));
  header.append(std::string("\x08\x00\x00\x00\x00", 5));  // 8-bit greyscale, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", stored_zlib(raw));
  put_chunk(png, "IEND", "");
  return png;
}

// A text too long for make_qr_code gives an empty string, not a picture.
std::string qr_picture_address(std::string_view text) {
  const auto code = make_qr_code(text);
  if (!code) return std::string();
  return "data:image/png;base64," + crypto::base64_encode(draw_qr_png(*code));
}

// The parts are joined unescaped, so the path brings its own leading slash and the last part must
// already suit a query.
std::string wechat_scan_address(std::string_view host, std::string_view path, std::string_view ticket) {
  return "https://" + std::string(host) + std::string(path) + "?ticketId=" + std::string(ticket);
}

}  // namespace ridod::testing::maker

// Our own inflater: read against zlib's deflate output (the plain-deflate
// mode shares every code path except the Deflate64 extensions) and against
// hand-assembled Deflate64 blocks that use those extensions.
#include <gtest/gtest.h>

#include <cstring>

#include "core/zip/codecs.hpp"
#include "core/zip/zip_test_support.hpp"

namespace ridod::zip {
namespace {

using namespace testing;

// Compressed bytes handed out in small, uneven pieces, so block and
// buffer boundaries fall everywhere.
class PieceInput final : public ByteInput {
public:
  explicit PieceInput(std::string data) : data_(std::move(data)) {}
  ZipResult<std::size_t> read(std::span<std::byte> out) override {
    const std::size_t n = std::min({out.size(), data_.size() - pos_, std::size_t{1} + (pos_ * 7) % 97});
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

private:
  std::string data_;
  std::size_t pos_ = 0;
};

ZipResult<std::string> inflate_all(const std::string& compressed, bool deflate64) {
  PieceInput input(compressed);
  auto decoder = make_inflater(input, deflate64);
  std::string out;
  std::vector<std::byte> buffer(1000);
  for (;;) {
    auto n = decoder->read(buffer);
    if (!n) return fail(std::move(n).error());
    if (*n == 0) return out;
    out += to_string(std::span(buffer).first(*n));
  }
}

// Writes bits least significant first, as deflate packs them.
class BitWriter {
public:
  void bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) push((value >> i) & 1);
  }
  // Huffman codes go most significant bit first.
  void code(std::uint32_t value, int length) {
    for (int i = length - 1; i >= 0; --i) push((value >> i) & 1);
  }
  std::string finish() {
    if (nbits_ > 0) out_.push_back(static_cast<char>(acc_));
    return out_;
  }

private:
  void push(std::uint32_t bit) {
    acc_ |= bit << nbits_;
    if (++nbits_ == 8) {
      out_.push_back(static_cast<char>(acc_));
      acc_ = 0;
      nbits_ = 0;
    }
  }
  std::string out_;
  std::uint32_t acc_ = 0;
  int nbits_ = 0;
};

// Fixed-Huffman literal/length code of a symbol.
void fixed_symbol(BitWriter& w, int symbol) {
  if (symbol < 144) w.code(0x30 + symbol, 8);
  else if (symbol < 256) w.code(0x190 + symbol - 144, 9);
  else if (symbol < 280) w.code(symbol - 256, 7);
  else w.code(0xC0 + symbol - 280, 8);
}

TEST(Inflate64, ReadsZlibDeflateAtEveryLevel) {
  const std::string data = text_data(100'000, 7) + noise_data(20'000, 3) + std::string(40'000, 'z');
  for (int level : {0, 1, 6, 9}) {
    auto out = inflate_all(raw_deflate(data, level), false);
    ASSERT_TRUE(out) << "level " << level << ": " << out.error().display();
    EXPECT_EQ(*out, data) << "level " << level;
  }
}

TEST(Inflate64, LengthCode285CarriesSixteenExtraBitsAndFarDistances) {
  // Fixed block: 40000 literal-ish bytes are produced by one literal and a
  // 39999-byte copy at distance 1 (length code 285, 16 extra bits), then a
  // literal run, then a copy from distance 49153 + 100 (distance code 31).
  BitWriter w;
  w.bits(1, 1);  // last block
  w.bits(1, 2);  // fixed Huffman
  fixed_symbol(w, 'a');
  fixed_symbol(w, 285);
  w.bits(39999 - 3, 16);
  w.code(0, 5);  // distance code 0: distance 1
  std::string expected = std::string(40000, 'a');
  for (int i = 0; i < 20000; ++i) {
    const char c = static_cast<char>('b' + i % 20);
    fixed_symbol(w, static_cast<unsigned char>(c));
    expected.push_back(c);
  }
  fixed_symbol(w, 257);  // length 3
  w.code(31, 5);         // distance code 31: base 49153, 14 extra bits
  w.bits(100, 14);
  const std::size_t from = expected.size() - (49153 + 100);
  for (int i = 0; i < 3; ++i) expected.push_back(expected[from + i]);
  fixed_symbol(w, 256);
  const std::string stream = w.finish();

  auto out = inflate_all(stream, true);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, expected);
  // Plain deflate refuses the same stream: code 31 is not a distance there.
  EXPECT_FALSE(inflate_all(stream, false));
}

TEST(Inflate64, RefusesBrokenStreams) {
  const std::string good = raw_deflate(text_data(5000), 9);
  struct Case {
    const char* what;
    std::string stream;
  };
  BitWriter reserved;
  reserved.bits(1, 1);
  reserved.bits(3, 2);
  BitWriter far;
  far.bits(1, 1);
  far.bits(1, 2);
  fixed_symbol(far, 'x');
  fixed_symbol(far, 257);
  far.code(1, 5);  // distance 2 with one byte written
  fixed_symbol(far, 256);
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"empty", ""},
      {"reserved block type", reserved.finish()},
      {"distance before the start", far.finish()},
      {"stored length check", std::string("\x01\x05\x00\x05\x00hello", 10)},
  };
  for (const auto& c : cases) {
    auto out = inflate_all(c.stream, true);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().kind(), ZipErrorKind::corrupt_data) << c.what;
  }
}

}  // namespace
}  // namespace ridod::zip

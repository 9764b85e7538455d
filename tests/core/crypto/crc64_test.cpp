// CRC-64 (ECMA-182, reflected, as the object store's "x-oss-hash-crc64ecma"
// answer carries it): the published check value, and any split of the
// input into updates gives what one call over the whole does and what a
// bit-by-bit reference computes.
#include "core/crypto/digests.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ridod::crypto {
namespace {

// The polynomial applied one bit at a time, independently of the library.
std::uint64_t crc64_bitwise_reference(std::string_view bytes) {
  std::uint64_t c = ~std::uint64_t{0};
  for (const char ch : bytes) {
    c ^= static_cast<unsigned char>(ch);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xC96C5795D7870F42ull : c >> 1;
  }
  return ~c;
}

TEST(Crc64, KnownValues) {
  struct Case {
    std::string input;
    std::uint64_t value;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"123456789", 0x995DC9BBDF1939FAull},
      {std::string(1, '\0'), crc64_bitwise_reference(std::string(1, '\0'))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc64(c.input), c.value) << c.input.size();
    Crc64 running;
    running.update(c.input);
    EXPECT_EQ(running.value(), c.value);
  }
}

TEST(Crc64, AnySplitGivesTheWholeValue) {
  std::mt19937_64 gen(3);
  std::string data(200'003, '\0');
  for (auto& ch : data) ch = static_cast<char>(gen());
  const std::uint64_t whole = crc64_bitwise_reference(data);
  EXPECT_EQ(crc64(data), whole);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{4093}, std::size_t{65536}}) {
    Crc64 running;
    for (std::size_t at = 0; at < data.size(); at += piece) running.update(std::string_view(data).substr(at, piece));
    EXPECT_EQ(running.value(), whole) << piece;
  }
  Crc64 with_empty;
  with_empty.update("");
  with_empty.update(data);
  with_empty.update("");
  EXPECT_EQ(with_empty.value(), whole);
}

}  // namespace
}  // namespace ridod::crypto

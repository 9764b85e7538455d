#include "core/crypto/random_id.hpp"

#include <gtest/gtest.h>

#include <set>

namespace ridod::crypto {
namespace {

TEST(RandomHexId, ThirtyTwoLowercaseHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = random_hex_id();
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(id->size(), 32u);
    for (char c : *id) {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
    }
    seen.insert(*id);
  }
  // 128 random bits: no two of them may be equal.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace ridod::crypto

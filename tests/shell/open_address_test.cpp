#include <gtest/gtest.h>

#include "shell/core/open_address.hpp"

namespace ridod::shell {
namespace {

TEST(OpenAddressTest, OnlyWebMailAndPhoneAddressesAreHandedToTheSystem) {
  struct Case {
    std::string_view address;
    bool openable;
  };
  const Case cases[] = {
      {"https://ridod.example/news", true},
      {"http://ridod.example", true},
      {"mailto:help@ridod.example", true},
      {"tel:+8610123456", true},
      // A scheme alone opens nothing.
      {"https://", false},
      {"mailto:", false},
      // Files, programs and other handlers.
      {"file:///etc/passwd", false},
      {"/usr/bin/xterm", false},
      {"javascript:alert(1)", false},
      {"ftp://ridod.example", false},
      {"steam://run/1", false},
      {"", false},
      // Letter case and blanks before the scheme are not ours to guess at.
      {"HTTPS://ridod.example", false},
      {" https://ridod.example", false},
      // Control characters anywhere.
      {std::string_view("https://ridod.example/\n", 23), false},
      {std::string_view("https://ridod.example/\0x", 24), false},
      {"https://ridod.example/\x7f", false},
      {"tel:123\t456", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_openable_address(c.address), c.openable) << c.address;
  }
}

}  // namespace
}  // namespace ridod::shell

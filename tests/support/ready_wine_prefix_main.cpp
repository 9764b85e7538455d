// Makes PREFIX a ready Wine prefix for HOME, copied from the build tree's
// ready prefix (made first if there is none).
#include <cstdio>

#include "support/ready_wine_prefix.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ready_wine_prefix HOME PREFIX\n");
    return 2;
  }
  const std::string failed = ridod::testing::copy_ready_wine_prefix(argv[1], argv[2]);
  if (!failed.empty()) {
    std::fprintf(stderr, "ready_wine_prefix: %s\n", failed.c_str());
    return 1;
  }
  return 0;
}

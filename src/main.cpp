// ridod_tidewell: the desktop player centre of Ridod Lanternhall.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fputs("[ridod-tidewell] starting ridod_tidewell 2.10.4\n", stderr);
  return 0;
}

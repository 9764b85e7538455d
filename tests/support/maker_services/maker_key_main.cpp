// maker_key: the public half of the stand-in's maker key, for configuring a
// test build before the stand-in itself is built.
//
//   maker_key --key-file PATH
//       prints the public half of the key kept in PATH (made there, mode
//       0600, on first use), exactly as `maker_services --key-file PATH
//       --public-key` prints it, and exits.
#include <iostream>
#include <string>

#include "support/maker_services/maker_key.hpp"

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--key-file") {
    std::cerr << "usage: maker_key --key-file PATH\n";
    return 2;
  }
  auto key = ridod::testing::maker::load_or_make_maker_key(argv[2]);
  if (!key) {
    std::cerr << "maker_key: the key file cannot be read or written: " << argv[2] << "\n";
    return 2;
  }
  std::cout << key->public_key_base64() << std::endl;
  return 0;
}

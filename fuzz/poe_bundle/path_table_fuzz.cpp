// Folder programs and whole path-table sections on arbitrary bytes: the
// decoder stays within its budgets and the rebuild within its limits. The
// first byte chooses which; a rebuild adds two fixed new paths.
#include <cstdint>

#include "games/poe_bundle/path_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ridod::poe_bundle;
  if (size < 1) return 0;
  ByteView rest(data + 1, size - 1);
  if (data[0] & 1) {
    (void)decode_path_prefix_program(rest);
  } else {
    OodleCodec codec = mermaid_level5_codec();
    std::set<std::string> added{"data/new.dat", "fonts/zh/a.ttf"};
    (void)rebuild_path_table(rest, added, [](std::uint64_t) { return false; }, codec, 4096,
                             ReadLimits{1 << 20, 1 << 16, 64, 4096});
  }
  return 0;
}

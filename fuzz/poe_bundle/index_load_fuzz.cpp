// Index loading on arbitrary bytes: the input is the raw index file, served
// from memory through a staged client view, under small limits so a false
// count or length is refused, never reserved. A loaded index keeps only
// records that passed every check.
#include <cstdint>
#include <cstdlib>

#include "games/poe_bundle/bundle_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ridod::poe_bundle;
  StagedClientView view{"/nonexistent-client-root", {}, ReadLimits{1 << 20, 1 << 16, 64, 4096}};
  view.staged[std::string(index_path)] = Bytes(data, data + size);
  auto index = load_bundle_index(view);
  if (index) {
    for (const auto& record : index->files) {
      if (record.bundle_index >= index->bundles.size() ||
          std::uint64_t{record.offset} + record.size > index->bundles[record.bundle_index].uncompressed_size)
        std::abort();
    }
  }
  return 0;
}

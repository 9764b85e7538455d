// The Languages table on arbitrary bytes: a table that parses is written
// back byte for byte (with its trailer exactly when it had one), and the
// French slot either refuses it or gives a table that parses as exchanged.
#include <cstdint>
#include <cstdlib>

#include "games/poe_bundle/languages_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ridod::poe_bundle;
  ByteView bytes(data, size);
  auto table = parse_languages_table(bytes);
  if (!table) return 0;
  auto written = serialize_languages_table(table->rows, table->trailer);
  if (!written || *written != Bytes(bytes.begin(), bytes.end())) std::abort();
  auto patch = patch_languages_french_slot(bytes);
  if (patch) {
    auto after = parse_languages_table(patch->bytes);
    if (!after || after->slots != SlotState::exchanged) std::abort();
  }
  return 0;
}

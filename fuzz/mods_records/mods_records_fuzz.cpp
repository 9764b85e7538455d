// Feeds arbitrary bytes to the readers of stored community-mod records: a
// stored catalogue item (the `entry` of a receipt or transaction record),
// the state file, the player-configuration index and the failure record.
// Every path must end in a verdict; nothing may crash or read out of
// bounds. An item that reads must survive its stored form: written,
// read again and written again, it gives the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands/community_mods/mod_entry_forms.hpp"
#include "commands/community_mods/mod_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ridod;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto entry = community_mods::read_mod_entry(text);
  if (entry) {
    auto written = community_mods::write_mod_entry_text(*entry);
    auto stored = community_mods::stored_mod_entry_value(*entry);
    if (!written || !stored) std::abort();
    auto stored_text = json::to_json_text(*stored);
    if (!stored_text) std::abort();
    auto again = community_mods::read_mod_entry(*stored_text);
    if (!again) std::abort();
    auto rewritten = community_mods::write_mod_entry_text(*again);
    if (!rewritten || *rewritten != *written) std::abort();
  }

  if (auto state = community_mods::read_state(text)) {
    auto back = community_mods::read_state(community_mods::write_state_text(*state));
    if (!back || !(*back == *state)) std::abort();
  }
  (void)community_mods::read_index(text);
  if (auto stored = community_mods::read_stored(text)) {
    auto back = community_mods::read_stored(community_mods::write_stored_text(*stored));
    if (!back || !(back->failure == stored->failure)) std::abort();
  }
  return 0;
}

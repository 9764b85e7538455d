// Feeds arbitrary bytes to the readers of other programs' markup and
// settings texts: the Wine registry hive reader, the Lost Ark settings
// (XML) region reader and the VK Play settings reader. Each must end in a
// value or none.
#include <cstddef>
#include <cstdint>
#include <string>

#include "discovery/install_records.hpp"
#include "discovery/path_helpers.hpp"
#include "platform/registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ridod;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = discovery::decode_text_file_bytes(bytes);
  (void)discovery::lostark_region_from_user_option(text);
  (void)discovery::read_games_install_path(text);
  platform::Registry registry;
  registry.add_hive_text(platform::RegistryRoot::current_user, bytes);
  (void)registry.list_subkeys(platform::RegistryRoot::current_user, "Software");
  (void)registry.read_string(platform::RegistryRoot::current_user, "Software\\Valve\\Steam", "SteamPath");
  return 0;
}

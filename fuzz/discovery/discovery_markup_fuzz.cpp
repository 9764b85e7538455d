// Feeds arbitrary bytes to the readers of other programs' markup and
// settings texts: the Wine registry hive reader, the Lost Ark settings
// (XML) region reader, the XML content test of folder markers and the VK
// Play settings reader. Each must end in a
// value or none.
#include <cstddef>
#include <cstdint>
#include <string>

#include "discovery/file_texts.hpp"
#include "platform/registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ridod;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = discovery::decode_text_file_bytes(bytes);
  (void)discovery::read_lostark_region(text);
  (void)discovery::read_games_install_path(text);
  (void)discovery::check_xml_marker_content(bytes, {"UserOption", "RegionID"}, "EA");
  (void)discovery::check_xml_marker_content(bytes, {"a"}, "");
  platform::Registry registry;
  registry.add_hive_text(platform::RegistryRoot::current_user, bytes);
  (void)registry.list_subkeys(platform::RegistryRoot::current_user, "Software");
  (void)registry.read_string(platform::RegistryRoot::current_user, "Software\\Valve\\Steam", "SteamPath");
  return 0;
}

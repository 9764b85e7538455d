// Feeds arbitrary bytes, decoded as Steam's text files are, to the
// key/value pair scanner, the manifest lookups and the library folder
// reader. The scan must end, and every pair it yields must come from
// further along the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "discovery/path_helpers.hpp"
#include "discovery/steam_library.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ridod::discovery;
  const std::string text = decode_text_file_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string_view rest = text;
  while (auto pair = next_vdf_pair(rest)) {
    const std::string_view next = std::get<2>(*pair);
    if (next.size() >= rest.size()) std::abort();
    rest = next;
  }
  (void)find_app_manifest_value(text, "installdir");
  (void)find_app_manifest_value(text, "buildid");
  (void)library_folder_values(text);
  (void)read_vdf_quoted_string(text);
  return 0;
}

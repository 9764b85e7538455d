// Feeds arbitrary bytes to the Shell Link reader (in a single-byte and a
// multi-byte ANSI encoding) and the internet shortcut reader: every input
// must end in facts or none, never a read outside the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "discovery/shell_link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (std::string_view encoding : {"windows-1252", "GBK"}) {
    if (auto facts = ridod::discovery::read_shell_link(bytes, encoding)) {
      (void)ridod::discovery::shell_link_target(*facts);
    }
  }
  (void)ridod::discovery::read_url_shortcut_target(ridod::discovery::decode_text_file_bytes(bytes));
  return 0;
}

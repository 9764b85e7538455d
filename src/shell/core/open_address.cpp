#include "shell/core/open_address.hpp"

namespace ridod::shell {

bool is_openable_address(std::string_view address) {
  for (std::string_view scheme : {"https://", "http://", "mailto:", "tel:"}) {
    if (address.size() > scheme.size() && address.substr(0, scheme.size()) == scheme) {
      for (unsigned char c : address) {
        if (c < 0x20 || c == 0x7f) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace ridod::shell

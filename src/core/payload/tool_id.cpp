#include "core/payload/tool_id.hpp"

namespace ridod::payload {

bool is_valid_tool_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > 40) return false;
  bool segment_open = false;  // the last byte was a letter or digit
  for (char c : id) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      segment_open = true;
    } else if (c == '-' && segment_open) {
      segment_open = false;
    } else {
      return false;
    }
  }
  return segment_open;
}

}  // namespace ridod::payload

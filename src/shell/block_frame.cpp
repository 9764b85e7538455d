/*
 * Limits main-view navigation to two origins and wraps the SDK script so it runs once, only in
 * framed pages of the blocks origin.
 */
#include "shell/block_frame.hpp"

#include "shell/app_context.hpp"
#include "shell/permissions.hpp"

namespace ridod::shell {

bool main_view_navigation_allowed(std::string_view uri) {
  for (std::string_view origin : {app_origin, blocks_origin}) {
    if (uri == origin) return true;
    // The slash test rejects longer hosts that merely begin with an origin.
    if (uri.size() > origin.size() && uri.starts_with(origin) && uri[origin.size()] == '/') return true;
  }
  return false;
}

std::string block_sdk_injection(std::string_view sdk_script) {
  return "(() => { if (window.parent === window || location.origin !== '" + std::string(blocks_origin) +
         "' || 'ridod' in window) return;\n" + std::string(sdk_script) + "\n})();";
}

}  // namespace ridod::shell

#include "shell/core/block_frame.hpp"

#include "core/text/unicode.hpp"
#include "shell/core/app_context.hpp"
#include "shell/core/permissions.hpp"

namespace ridod::shell {

bool main_view_navigation_allowed(std::string_view uri) {
  for (std::string_view origin : {app_origin, blocks_origin}) {
    if (uri == origin) return true;
    if (uri.size() > origin.size() && uri.starts_with(origin) && uri[origin.size()] == '/') return true;
  }
  return false;
}

FrameContentDecision decide_frame_content(std::string_view uri, FrameKind frame) {
  // Everything the app's scheme serves counts as an app page, whatever host,
  // port or letter case the address names: the scheme handler answers them
  // all.
  const std::string_view app_scheme = app_origin.substr(0, app_origin.find(':') + 1);
  const bool app_page = uri.size() >= app_scheme.size() && text::to_lower(uri.substr(0, app_scheme.size())) == app_scheme;
  if (app_page && frame != FrameKind::main_frame) return FrameContentDecision::refuse;
  return FrameContentDecision::allow;
}

std::string block_sdk_injection(std::string_view sdk_script) {
  return "(() => { if (window.parent === window || location.origin !== '" + std::string(blocks_origin) +
         "' || 'ridod' in window) return;\n" + std::string(sdk_script) + "\n})();";
}

}  // namespace ridod::shell

// The program's fixed configuration: identity, the declared main window,
// the content security policy and the embedded front end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/core/assets.hpp"

namespace ridod::shell {

inline constexpr std::string_view product_name = "Ridod Lanternhall";
// The build's version (the project's in CMakeLists.txt, or the release a
// tree builds the same sources as).
extern const std::string_view app_version;
inline constexpr std::string_view app_identifier = "com.ridod.tidewell";
// Block pages are served from their own scheme; frames may load nothing else.
inline constexpr std::string_view blocks_origin = "ridod-block://localhost";

struct WindowDeclaration {
  std::string label;
  std::string title;
  std::string url;
  int inner_width = 0;
  int inner_height = 0;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  bool decorations = true;
  bool devtools_requested = false;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowDeclaration> windows;
  CspPolicy csp;
  AssetTable assets;
  // The keys (Base64 minisign key lines, blank-separated) the update
  // feed's packages are signed with; without one this build has no update
  // feed. The feed lies on the maker's download service.
  std::string update_public_keys;
};

// The production policy of every served document.
CspPolicy production_csp();

AppContext build_app_context(const AssetPack& pack);

}  // namespace ridod::shell

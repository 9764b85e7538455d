/*
 * Assembles a new AppContext on each call from fixed values, the policy of production_csp and an
 * index over the given asset pack.
 */
#include "shell/core/app_context.hpp"

#include "core/base/program_version.hpp"
#include "shell/core/permissions.hpp"

#ifndef RIDOD_API_ORIGIN
// Used when the build defines no origin. The .invalid domain is reserved and never resolves, so
// such a build reaches no API.
#define RIDOD_API_ORIGIN "https://api.ridod.invalid"
#endif

namespace ridod::shell {

const std::string_view app_version = program_version;

// A fetch kind without its own directive falls back to default-src 'none' and is blocked, so a new
// kind of resource needs an entry here.
CspPolicy production_csp() {
  return {
      {"default-src", {"'none'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'"}},
      {"style-src-attr", {"'none'"}},
      {"img-src", {"'self'", "data:", "blob:", "https:"}},
      {"font-src", {"'self'"}},
      // The command channel is a POST to the app origin itself.
      {"connect-src", {std::string(app_origin) + "/__ipc/", RIDOD_API_ORIGIN}},
      {"frame-src", {std::string(blocks_origin)}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'none'"}},
      {"form-action", {"'none'"}},
      {"frame-ancestors", {"'none'"}},
  };
}

// The AssetTable inside the result points into pack, which must outlive the context and its
// copies.
AppContext build_app_context(const AssetPack& pack) {
  WindowDeclaration main;
  main.label = std::string(main_label);
  main.title = std::string(product_name);
  main.url = std::string(app_origin) + "/index.html";
  main.inner_width = 1280;
  main.inner_height = 760;
  main.min_width = 1080;
  main.min_height = 600;
  main.visible = false;
  main.decorations = false;
  main.devtools_requested = true;
  AppContext context{std::string(product_name), std::string(app_version), std::string(app_identifier), {main},
                     production_csp(), AssetTable(pack)};
  context.update_public_keys = RIDOD_UPDATE_KEY;
  return context;
}

}  // namespace ridod::shell

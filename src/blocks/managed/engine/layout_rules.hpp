// Which game-relative paths below a vantle slot managed mods may touch:
// the loader files in the runtime's "bin" folder, the mod folders, and the
// paths the runtime and the game keep for themselves. The engine's swap
// and the change computation share these rules with the install-plan
// resolver, so a file the resolver places is never refused after its
// journal was written.
//
// What this unit promises:
// - The rules only read their arguments and compare paths without letter
//   case (full Unicode upper-casing); "related" paths are equal or one lies
//   inside the other.
// - The pinned core package is the only source of proxy DLLs; its identity,
//   archive size, digest and exact file list are fixed here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/managed/engine/managed_records.hpp"

namespace ridod::managed {

// The four adapters that place files into a vantle slot's mod folders and
// its "bin" folder; the engine checks an add-on install against them.
inline constexpr std::string_view vantle_mods_adapter = "vantle-mods";
inline constexpr std::string_view vantle_bin_mods_adapter = "vantle-bin-mods";
inline constexpr std::string_view vantle_bin_proxy_adapter = "vantle-bin-proxy";
inline constexpr std::string_view vantle_bin_plugins_adapter = "vantle-bin-plugins";
bool is_vantle_mod_adapter(std::string_view adapter_id);

// The DLL names the game loads from its own folder before its own code.
inline constexpr std::array<std::string_view, 3> proxy_dll_names = {"xinput1_4.dll", "winmm.dll", "dxgi.dll"};

// The pinned core package, the only item that may place proxy DLLs.
struct CorePackage {
  std::string_view item_id;
  std::string_view artifact_id;
  std::string_view version;
  std::uint64_t archive_size;
  std::string_view archive_sha256;
  std::array<std::string_view, 7> files;
};
const CorePackage& core_package();

// "a/b/c" as {"a", "b", "c"}; "" as {""}.
std::vector<std::string> split_game_path(std::string_view text);

// The layout's base folder: the slot for GTA6, the pak mods folder for pbz.
std::string layout_base_folder(const Layout& layout);

// A layout whose base folder, protected entries and GTA6 part (adapter id,
// track, title id, data root) are safe game paths; only reads its argument.
bool is_well_formed_layout(const Layout& layout);

bool is_loader_file(const Layout& layout, std::string_view path);
bool is_owned_mod_location(const Layout& layout, std::string_view path);
bool is_protected_path(const Layout& layout, std::string_view path, bool update);
// The slot's own "options.ini", outside every protected entry of the
// layout: the one guarded file a managed write may create while absent.
bool is_options_file(const Layout& layout, std::string_view path);
// A file of the player's settings that the runtime keeps in any folder of
// the slot ("options.ini", "menu_style.ini", "settings.ini",
// "controls.ini"): one that exists is never overwritten by a package.
bool is_user_configuration_file(const Layout& layout, std::string_view path);

}  // namespace ridod::managed

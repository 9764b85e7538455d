// The signed mod library the stand-in publishes with GTA6's release, and
// the vantle runtime build that release offers for distribution (artifact
// `configured_runtime_artifact`, version 1.4.0), both served on the
// download host with Range answered, on the terms of the pages' artifacts.
//
// The runtime's package holds a "Vantle" folder whose "bin/vantle.exe" is
// `configured_runtime_bytes`, so the build the managed engine writes is the
// one GTA6's configuration is declared for. A run that starts the installed
// runtime publishes a build whose "bin/vantle.exe" is a program of its own
// instead (`MakerServices::Options::runtime_program`); the package, its
// declared size and digest, and the configuration build follow its bytes.
//
// The library's three mods, each a zip of its own that places plug-ins in
// the runtime's "mods" folder (adapter "vantle-mods"):
//   night-lights   needs the vantle runtime 1.4.0 by its declaration
//   calm-traffic   one of the exclusive group "traffic-density"
//   busy-traffic   the other one of that group: selecting both asks the
//                  page to choose, and no group member may be left out
//                  ("allowNone" false)
// Each mod's files are its own (no path is shared), so a choice between
// the two traffic mods is the group's alone. The bytes are the same in
// every run.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/maker_services/documents.hpp"

namespace ridod::testing {

inline constexpr std::string_view gta6_runtime_package_path = "/gta6/runtime-1.4.0.zip";
inline constexpr std::string_view gta6_runtime_version = "1.4.0";
// The runtime package's files, by their path below the package's "Vantle"
// folder (the slot's runtime folder once installed), with their bytes, for
// a build whose "bin/vantle.exe" holds `executable`; and the package.
std::vector<std::pair<std::string, std::string>> gta6_runtime_files(
    std::string_view executable = configured_runtime_bytes);
std::string gta6_runtime_package_bytes(std::string_view executable = configured_runtime_bytes);

inline constexpr std::uint64_t gta6_mod_library_seq = 1;
inline constexpr std::string_view gta6_lights_item = "night-lights";
inline constexpr std::string_view gta6_calm_traffic_item = "calm-traffic";
inline constexpr std::string_view gta6_busy_traffic_item = "busy-traffic";
inline constexpr std::string_view gta6_traffic_group = "traffic-density";
inline constexpr std::array<std::string_view, 3> gta6_mod_items = {gta6_lights_item, gta6_calm_traffic_item,
                                                                   gta6_busy_traffic_item};

// The artifact id of a mod's archive, the path it is served at, and the
// archive's bytes.
std::string gta6_mod_artifact(std::string_view item);
std::string gta6_mod_archive_path(std::string_view item);
const std::string& gta6_mod_archive_bytes(std::string_view item);
// The file names a mod places in the runtime's "mods" folder, and the
// bytes of one of them.
std::vector<std::string> gta6_mod_files(std::string_view item);
std::string gta6_mod_file_bytes(std::string_view item, std::string_view name);

// The "items" array of GTA6's library document (JSON text).
std::string gta6_mod_library_items(std::string_view download_host);

}  // namespace ridod::testing

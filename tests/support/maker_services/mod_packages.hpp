// The community-mod packages the stand-in's download service publishes for
// the items of its mods catalogue: "/mods/files/<id>/1.2.0/<id>-1.2.0.zip",
// a ZIP holding "Scripts/main.lua" ("main of <id>"), answered with Range,
// and the same bytes at "/mods/v2/files/<id>/<its SHA-256>.zip", where the
// v2 series names it; once the catalogue control publishes a newer release
// of a mod, also "/mods/files/<id>/1.3.0/<id>-1.3.0.zip" ("main of <id>
// 1.3.0") and its v2 address.
// Faults: cut (the body ends half-way), slow (the second half waits for
// the slow delay), 5xx, 429.
#pragma once

#include <string>

namespace ridod::testing::maker {

struct ModPackage {
  std::string main_lua;  // the one declared file's content
  std::string zip;       // the package's bytes
};

// Small packages hold a one-line script; large ones (3 MiB, stored) make
// a download long enough to end part-way with bytes already on disk.
enum class ModPackageSize { small, large };

inline constexpr const char* mod_package_version = "1.2.0";
// The release "POST /__maker/mods-catalogue?newer=<id>" publishes.
inline constexpr const char* mod_package_newer_version = "1.3.0";

ModPackage make_mod_package(const std::string& id, ModPackageSize size = ModPackageSize::small,
                            const std::string& version = mod_package_version);

}  // namespace ridod::testing::maker

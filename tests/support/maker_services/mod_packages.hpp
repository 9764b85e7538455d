// The community-mod packages the stand-in's download service publishes for
// the items of its mods catalogue: "/mods/files/<id>/1.2.0/<id>-1.2.0.zip",
// a ZIP holding "Scripts/main.lua" ("main of <id>"), answered with Range.
// Faults: cut (the body ends half-way), 5xx, 429.
#pragma once

#include <string>

namespace ridod::testing::maker {

struct ModPackage {
  std::string main_lua;  // the one declared file's content
  std::string zip;       // the package's bytes
};

ModPackage make_mod_package(const std::string& id);
inline constexpr const char* mod_package_version = "1.2.0";

}  // namespace ridod::testing::maker

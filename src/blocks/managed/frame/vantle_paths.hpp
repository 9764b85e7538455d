// Where a path of a GTA6 installation's managed files lies among the vantle
// runtime's plug-in folders.
//
// What this unit promises:
// - `classify_vantle_mod_path` answers for a relative path below the filter
//   root (the runtime folder, "Vantle"; without one the VevidovORO mods
//   folder) that continues with "mods/<part>" or "bin/mods/<part>": the kind
//   and that first part below the folder. The root is compared ignoring
//   ASCII letter case (game folders resolve names without case), never
//   skipped unread: a path outside the root is no vantle mod.
// - "bin/plugins" is the runtime's own folder, not a mod folder: none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ridod::managed {

inline constexpr std::string_view default_mods_filter_root = "VevidovORO/Content/Paks/~mods";

enum class VantleModKind : std::uint8_t { mods, bin_mods };

struct VantleModPath {
  VantleModKind kind = VantleModKind::mods;
  std::string part;
  friend bool operator==(const VantleModPath&, const VantleModPath&) = default;
};

std::optional<VantleModPath> classify_vantle_mod_path(const std::optional<std::string>& filter_root,
                                                      std::string_view relative);

}  // namespace ridod::managed

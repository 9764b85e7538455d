// What an accepted library item installs, in the one form the planner
// writes from: the identity of its artifact, its install segments as the
// slot takes them, and whether it is a mod of the vantle runtime.
//
// A library item carries much more (texts, images, builds, exclusive
// groups) that has no say in what is written. The install view keeps only
// what does, so an item the current library offers and an item an older,
// still signed library vouched for (a retained copy's proof) are turned
// into the engine's items the same way.
//
// What this unit promises:
// - `build_library_install_view` copies; the view owns everything it holds,
//   also the item's dependencies, which an item brought back beside others
//   must meet as the vouching library declared them.
// - The marker is `VantleInstall` exactly when some install segment uses
//   one of the vantle runtime's adapters ("vantle-mods", "vantle-bin-mods",
//   "vantle-bin-proxy", "vantle-bin-plugins"), and then it carries the
//   item's runtime requirements; every other item is `PlainInstall` and
//   needs no runtime.
// - `accepts_runtime_version` is the runtime rule of a view: a plain item
//   accepts any runtime, also none; a vantle item runs only under a known
//   runtime, and then one its requirements admit
//   (`declaration_accepts_runtime_version`: any, without requirements).
// - `plan_install_view` turns a view into the engine's add-on item, its
//   files resolved against the layout; a plan the layout refuses is
//   answered as the resolver's error and nothing is planned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "blocks/managed/engine/change.hpp"
#include "blocks/managed/library/artifact_library.hpp"
#include "games/managed_declaration.hpp"

namespace ridod::managed {

struct PlainInstall {
  friend bool operator==(const PlainInstall&, const PlainInstall&) = default;
};
struct VantleInstall {
  std::vector<payload::RuntimeRequirement> runtime_requirements;
  friend bool operator==(const VantleInstall&, const VantleInstall&) = default;
};
using InstallMarker = std::variant<PlainInstall, VantleInstall>;

struct LibraryInstallView {
  Artifact identity;
  std::vector<payload::InstallSegment> plans;
  InstallMarker marker;
  // What the item needs selected beside it, each at the version named:
  // the library that vouches for the view says so, not the one in force.
  std::vector<payload::LibraryDependency> dependencies;
  friend bool operator==(const LibraryInstallView&, const LibraryInstallView&) = default;
};

LibraryInstallView build_library_install_view(const LibraryItem& item);

bool accepts_runtime_version(const LibraryInstallView& view, const std::optional<std::string>& version);

// The engine's add-on item for `view` under `item_id`, read from `archive`
// (held open when the store handed it out so) of `archive_size` bytes.
ManagedResult<ManagedPlannedItem> plan_install_view(const Layout& layout, const std::string& item_id,
                                                    const LibraryInstallView& view, std::filesystem::path archive,
                                                    HeldArchive held, std::uint64_t archive_size);

}  // namespace ridod::managed

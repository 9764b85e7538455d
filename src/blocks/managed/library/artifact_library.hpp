// The managed mod library of one game, as a signed release carries it:
// `build_artifact_library` turns the release's library items into the items
// that may be installed (each with its download artifact, declaration and
// resolved file paths) and a short rejection code for every refused one.
//
// What this unit promises:
// - Nothing fails as a whole: a bad item is refused and the others stand;
//   an item without a usable itemId is in neither map.
// - An item's keys are split into its download artifact's ten keys and its
//   declaration's; a key of neither record makes it unreadable.
// - Checks run in a fixed order and the first that fails names the code:
//   "invalid_artifact" (records, text rules, uniqueness, plans the
//   resolver refuses, disagreeing exclusive groups), "unsupported_adapter"
//   (plans or runtime requirements the game does not support),
//   "unresolved_conflict" (dependencies never met at the asked version, a
//   plug-in without a dependency carrying the proxy loader).
// - Equal inputs give equal libraries; nothing is stored.
// - `build_library_view` answers the page's library view: the document's
//   items as they stand and, per installed item in id order, whether it is
//   the accepted item's artifact byte for byte ("current").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/managed/engine/managed_records.hpp"
#include "content_rules/game_description/description_model.hpp"
#include "content_rules/submitted_documents.hpp"
#include "core/json/value.hpp"
#include "games/managed_declaration.hpp"

namespace ridod::managed {

inline constexpr std::uint64_t max_library_artifact_size = 268435456;
inline constexpr std::string_view rejected_invalid_artifact = "invalid_artifact";
inline constexpr std::string_view rejected_unsupported_adapter = "unsupported_adapter";
inline constexpr std::string_view rejected_unresolved_conflict = "unresolved_conflict";

struct LibraryItem {
  content_rules::DownloadArtifact artifact;
  payload::Declaration declaration;
  std::vector<std::string> placements;
  Artifact identity() const { return Artifact{artifact.artifactId, artifact.version, artifact.sha256}; }
  friend bool operator==(const LibraryItem&, const LibraryItem&) = default;
};

struct ArtifactLibrary {
  std::map<std::string, LibraryItem> items;
  std::map<std::string, std::string> rejected;
  friend bool operator==(const ArtifactLibrary&, const ArtifactLibrary&) = default;
};

// 1 to 128 bytes, an ASCII letter or digit first, then letters, digits, '-', '.', '_'.
bool is_library_identifier(std::string_view text);
// Not blank once Unicode white space is trimmed, and no control character.
bool is_plain_text(std::string_view text);

// Whether a declaration's runtime requirements admit the runtime `version`:
// a declaration without requirements admits any runtime, also none; one with
// requirements admits only a known version that some requirement names by
// its version text alone.
bool declaration_accepts_runtime_version(const payload::Declaration& declaration,
                                         const std::optional<std::string>& version);

// The layout the library checks plans against for a game key: GTA6's
// vantle slot for "gta6", the pak mods folder for every other key.
Layout library_check_layout(std::string_view game_key);

ArtifactLibrary build_artifact_library(std::string_view game_key, std::span<const json::Value> items,
                                       std::span<const content_rules::DownloadArtifact> game_artifacts);

// An installed item as the page's view compares it.
struct InstalledLibraryItem {
  std::string version;
  std::optional<Artifact> artifact;
};

json::Value build_library_view(std::string_view game_key, const content_rules::VerifiedLibrary& library,
                               std::span<const content_rules::DownloadArtifact> game_artifacts,
                               const std::map<std::string, InstalledLibraryItem>& installed);

}  // namespace ridod::managed

// The download artifacts a mounted block page may fetch: what the prepared
// page carries, what the managed mod library adds for the managed games,
// and, for other games, the page's own declared entries, each checked by
// the game-description artifact rules. Built once when a page is mounted
// and handed to the download block host together with the release id and
// the page's asset paths.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "blocks/permit/permit.hpp"
#include "content_rules/game_description/description_model.hpp"
#include "core/json/value.hpp"

namespace ridod::blocks {

using content_rules::DownloadArtifact;

// One accepted entry of the managed artifact resolution. Only its download
// artifact matters to a page's download table.
struct ManagedArtifactEntry {
  DownloadArtifact artifact;
};

// What the managed artifact library answers for a game: the artifacts to
// offer keyed by artifact id, and a table of texts the permits do not use.
struct ManagedArtifactResolution {
  std::map<std::string, ManagedArtifactEntry> artifacts;
  std::map<std::string, std::string> texts;
};

// The managed artifact library's resolution over (game key, the page's
// declared download entries, the artifacts the page carries).
using ManagedArtifactResolver = std::function<ManagedArtifactResolution(
    std::string_view game_key, std::span<const json::Value> declared, std::span<const DownloadArtifact> carried)>;

// The parts of a page being prepared that its download table is built from.
struct PreparedPageDownloads {
  std::string game_key;
  // The page's interface version (the signed page's declared version).
  std::string interface_version;
  // Download artifacts the prepared page already carries, in order.
  std::vector<DownloadArtifact> carried;
  // The page's declared download entries as written.
  std::vector<json::Value> declared;
  // The paths of the page's files.
  std::set<std::string> asset_paths;
};

using ArtifactTable = std::unordered_map<std::string, DownloadArtifact>;
using AssetPathTable = std::unordered_map<std::string, std::string>;

// The release id and the declared download artifacts of a mount.
struct PageDownloadArtifacts {
  std::string release_id;
  ArtifactTable artifacts;
  // Normalised asset path -> the path as written in the page.
  AssetPathTable asset_paths;
};

// Runs the managed resolution (when there is one) with exactly these inputs
// and keeps only its artifact table.
std::map<std::string, ManagedArtifactEntry> collect_managed_download_artifacts(
    const ManagedArtifactResolver& resolve, std::string_view game_key, std::span<const json::Value> declared,
    std::span<const DownloadArtifact> carried);

// Inserts each entry's artifact in key order under a copy of its id; an id
// already present is replaced.
void move_artifacts_into_table(std::map<std::string, ManagedArtifactEntry> entries, ArtifactTable& table);

// Normalised path -> path as written; a later path that normalises alike
// replaces the earlier one.
void normalize_asset_path_set(const std::set<std::string>& paths, AssetPathTable& table);

// The download table of a page being mounted under `permit`; none stands
// for the refusal "unavailable" (a declared entry that is not an object,
// does not read or pass the artifact rules, or repeats an id).
std::optional<PageDownloadArtifacts> read_page_download_artifacts(const PreparedPageDownloads& page,
                                                                  const BlockPermit& permit,
                                                                  const ManagedArtifactResolver& resolve);

}  // namespace ridod::blocks

/*
 * Builds the download table a mounted page fetches from, in three layers. Carried artifacts go in
 * first, then either the managed resolution (for "pbz" and "gta6") or the page's own declared
 * entries, and last the asset path lookup. Managed entries may replace carried ones, while a
 * declared entry that collides refuses the whole page.
 */
#include "blocks/permit/page_artifacts.hpp"

#include "content_rules/game_description/description_reader.hpp"
#include "content_rules/game_description/description_rules.hpp"

namespace ridod::blocks {

std::map<std::string, ManagedArtifactEntry> collect_managed_download_artifacts(
    const ManagedArtifactResolver& resolve, std::string_view game_key, std::span<const json::Value> declared,
    std::span<const DownloadArtifact> carried) {
  // Calling an empty std::function would throw, so a missing resolver counts as one that adds
  // nothing.
  if (!resolve) return {};
  return resolve(game_key, declared, carried).artifacts;
}

void move_artifacts_into_table(std::map<std::string, ManagedArtifactEntry> entries, ArtifactTable& table) {
  for (auto& [key, entry] : entries) {
    // The table is keyed by the artifact's own id, not the map key; the id is copied because the
    // artifact itself is moved away.
    std::string id = entry.artifact.artifactId;
    table.insert_or_assign(std::move(id), std::move(entry.artifact));
  }
}

void normalize_asset_path_set(const std::set<std::string>& paths, AssetPathTable& table) {
  for (const auto& path : paths) table.insert_or_assign(normalize_block_asset_path(path), path);
}

std::optional<PageDownloadArtifacts> read_page_download_artifacts(const PreparedPageDownloads& page,
                                                                  const BlockPermit& permit,
                                                                  const ManagedArtifactResolver& resolve) {
  PageDownloadArtifacts out;
  out.release_id = block_release_id(permit, permit.primary.features, page.interface_version);
  for (const auto& artifact : page.carried) out.artifacts.insert_or_assign(artifact.artifactId, artifact);
  if (page.game_key == "pbz" || page.game_key == "gta6") {
    move_artifacts_into_table(collect_managed_download_artifacts(resolve, page.game_key, page.declared, page.carried),
                              out.artifacts);
  } else {
    for (const auto& entry : page.declared) {
      if (!entry.is_object()) return std::nullopt;
      auto artifact = content_rules::read_download_artifact_value(entry);
      if (!artifact) return std::nullopt;
      if (content_rules::find_invalid_download_artifact_field(*artifact)) return std::nullopt;
      // Carried ids are already in the table, so a declared entry that repeats one of those is
      // refused too.
      if (out.artifacts.contains(artifact->artifactId)) return std::nullopt;
      std::string id = artifact->artifactId;
      out.artifacts.emplace(std::move(id), std::move(*artifact));
    }
  }
  normalize_asset_path_set(page.asset_paths, out.asset_paths);
  return out;
}

}  // namespace ridod::blocks

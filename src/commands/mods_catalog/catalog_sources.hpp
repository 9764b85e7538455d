// Where the mods catalogue of a game comes from without the network: its
// signed source ("signed-content/catalog/<game>", accepted copies verified
// again on every read), the older copy a previous version left in
// "mods/catalog/<game>/<channel>", and the tools whose ids no item may take.
//
// What this unit promises:
// - Only "pbz" names a catalogue; any other text, compared byte for byte,
//   is refused with "unknown mods catalog" before anything is read.
// - The accepted copy comes first. Only when there is none, and the
//   source's migration record still allows it, is the legacy copy read:
//   "current" (at most 100 bytes, exactly digits, "-" and 64 lowercase hex
//   digits, nothing else) names "<current>.json" (4 MiB) and
//   "<current>.minisig" (4096 bytes). Every file is opened without
//   following a link and without blocking on a FIFO; anything missing,
//   too large, a folder, a link, not UTF-8 or malformed is no legacy copy,
//   never an error. A legacy copy that does not verify with the first key
//   is no copy either.
// - Errors are the names of the signed-source failure kinds
//   ("cacheCorrupt", "signature", ...) or the data-folder text.
// - `resolve_mods_catalog_source` removes every item whose id is a tool's
//   id and records it once as rejected with "toolIdCollision".
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/signed_sources/signed_sources.hpp"
#include "content_rules/mods_catalog.hpp"
#include "content_rules/runtime_profiles.hpp"
#include "content_rules/tools_manifest.hpp"
#include "core/base/result.hpp"

namespace ridod::mods_catalog {

inline constexpr std::string_view unknown_catalog_text = "unknown mods catalog";
inline constexpr std::string_view tool_id_collision_reason = "toolIdCollision";
inline constexpr std::uint64_t legacy_pointer_cap = 100;

using signed_sources::ReleaseChannel;
using signed_sources::Signed;
using signed_sources::SignedResult;
using signed_sources::SignedSource;

// Whether the catalogue id names a catalogue ("pbz" exactly).
bool is_known_catalog(std::string_view game);

// The catalogue as loaded: the document and whether it came from the
// version-2 area of its source (package addresses are checked by it).
struct LoadedCatalog {
  content_rules::ModsCatalog catalog;
  bool from_v2 = false;
};

// "mods/catalog/<game>/production" (or ".../staging" for the preview
// channel) under the local data folder.
std::filesystem::path legacy_mods_catalog_dir(const std::filesystem::path& data_folder, std::string_view game,
                                              ReleaseChannel channel);
// Kind catalog, "signed-content/catalog/<game>", 4 MiB, 4096 bytes.
SignedSource mods_catalog_signed_source(const std::filesystem::path& data_folder, std::string_view game,
                                        ReleaseChannel channel);

// The whole file, when it is a regular file of at most `cap` bytes.
std::optional<std::string> read_file_capped(const std::filesystem::path& path, std::uint64_t cap);
// Digits, "-" and exactly 64 lowercase hexadecimal digits, nothing else.
bool is_legacy_pointer_text(std::string_view text);
std::optional<Signed> read_legacy_mods_catalog_copy(const std::filesystem::path& data_folder, std::string_view game,
                                                    ReleaseChannel channel);

// False while an accepted v2 copy exists or the migration record says the
// legacy copy was dealt with; "cacheCorrupt" when that cannot be told.
SignedResult<bool> legacy_copy_allowed(const SignedSource& source);

// The first key's check and the catalogue rules: "signature" or "schema".
SignedResult<content_rules::ModsCatalog> verify_and_parse_legacy_catalog(std::string_view game,
                                                                         const content_rules::ManifestPolicy& policy,
                                                                         const Signed& pair);

// The catalogue on disk: the accepted copy, else the allowed legacy copy;
// none when there is neither; the error is a failure kind's name.
Result<std::optional<LoadedCatalog>, std::string> load_mods_catalog_from_caches(
    const std::filesystem::path& data_folder, std::string_view game, ReleaseChannel channel,
    const content_rules::ManifestPolicy& policy);

// The source after the one-time legacy migration, ready for a refresh.
SignedResult<SignedSource> prepare_mods_catalog_source(const std::filesystem::path& data_folder,
                                                       std::string_view game, ReleaseChannel channel,
                                                       const content_rules::ManifestPolicy& policy);

// Removes, keeping the order, every item whose id equals a tool's id.
void drop_tool_id_collisions(content_rules::ModsCatalog& catalog,
                             const std::vector<content_rules::ToolEntry>& tools);
// The ids, in order, of the items the running program cannot integrate.
std::vector<std::string> list_not_integrated_mods(const std::vector<content_rules::ModEntry>& entries,
                                                  const std::vector<content_rules::RuntimeProfile>& profiles,
                                                  std::string_view program_version);

// One catalogue item the program integrates, with the folder name the
// game's runtime knows it by in its mod list.
struct IntegratedMod {
  std::string id;
  std::string mod_name;
  friend bool operator==(const IntegratedMod&, const IntegratedMod&) = default;
};
// The items of the stored catalogue of a game that the given tools and
// runtime profiles integrate, in catalogue order: tool ids removed, then
// every item the running program cannot integrate. None when no catalogue
// is stored; "unknown mods catalog" for any game but "pbz"; a failure
// kind's name when the stored copy cannot be read. Never touches the
// network: the uninstall preparation asks it to know which of the
// runtime's mod-list lines are the program's.
Result<std::optional<std::vector<IntegratedMod>>, std::string> integrated_catalog_mods(
    const std::filesystem::path& data_folder, std::string_view game,
    const std::vector<content_rules::ToolEntry>& tools, const std::vector<content_rules::RuntimeProfile>& profiles);

// What the catalogue readers need of the program: the local data folder
// (or its failure text) and the tools the program knows of.
struct CatalogSourceHooks {
  std::function<Result<std::filesystem::path, std::string>()> data_folder;
  std::function<std::vector<content_rules::ToolEntry>()> tool_entries;
  std::function<Result<std::vector<content_rules::RuntimeProfile>, std::string>()> runtime_profiles;
};

// The catalogue the operations may act on: production channel, options
// cleared, read from disk on every call, tool ids removed. Never touches
// the network.
Result<std::optional<LoadedCatalog>, std::string> resolve_mods_catalog_source(const CatalogSourceHooks& hooks,
                                                                             std::string_view game);

}  // namespace ridod::mods_catalog

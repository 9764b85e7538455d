// The pure rules every community-mod operation runs before it touches a
// file: where a mod version lives in the content store, whether a
// release's package declaration is one the program will place, whether
// its download address is the maker's, and which mods an install or an
// enable takes, dependencies first.
//
// What this unit promises:
// - `resolve_mod_store_dir`: "mods/store/<id>/<version>" when the version
//   is a safe folder name, else "mods/store/<id>/v-<sha256 of version>";
//   ids of 2 to 64 of a-z, 0-9 and "-" (not starting with "-"), versions of
//   1 to 64 characters.
// - `validate_mod_package_declaration` checks, first failure wins: id and
//   version, the layout ("ue4ss-mods"), folder, source, 1 to 200 files,
//   package size and digest, then per file its extension, digest, a path
//   unique without regard to ASCII case, 64 MiB per file and in total, and
//   a path that joins safely under an absolute root.
// - `build_mod_download_url` accepts only an https address on the
//   download service's host without port, user, password, query,
//   fragment, "%" or white space, whose path is the production path of the
//   catalogue's layout. Local files and staging paths are never accepted.
// - The walks follow only "required" dependencies, depth first; a cycle,
//   a missing mod or a version that is not exactly the catalogue's stops
//   the walk with a typed reason; the enable plan changes nothing until
//   every check passed.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/community_mods/mod_records.hpp"
#include "content_rules/mods_catalog.hpp"

namespace ridod::community_mods {

inline constexpr std::string_view mod_id_invalid_text = "Mod id 不合规";
inline constexpr std::string_view mod_version_invalid_text = "Mod 版本不合规";
inline constexpr std::string_view package_declaration_invalid_text = "Mod 包声明不合规";
inline constexpr std::string_view file_declaration_invalid_text = "Mod 文件声明不合规";
inline constexpr std::string_view files_too_large_text = "Mod 文件超过大小上限";

Result<std::filesystem::path, RuntimeStatus> resolve_mod_store_dir(const std::filesystem::path& root,
                                                                   std::string_view mod_id, std::string_view version);
// The absolute root under which declarations are tried.
std::filesystem::path mod_declaration_root();
Result<void, RuntimeStatus> validate_mod_package_declaration(const content_rules::ModEntry& entry);

enum class CatalogLayout : std::uint8_t { v1, v2 };
bool build_mod_download_url(const content_rules::ModEntry& entry, CatalogLayout layout);

// {"reason", "relatedModIds"}.
struct ModFailureReason {
  std::string reason;
  std::vector<std::string> related_mod_ids;
  friend bool operator==(const ModFailureReason&, const ModFailureReason&) = default;
};
std::string write_mod_failure_reason(const ModFailureReason& reason);

using CatalogEntries = std::vector<content_rules::ModEntry>;

// The requested mods and their required dependencies, dependencies first,
// each once (the first entry of each id).
Result<std::vector<const content_rules::ModEntry*>, ModFailureReason> mod_enable_closure(
    const CatalogEntries& entries, const std::vector<std::string>& requested);
// Marks the mod and its dependencies as wanted in the root's entries;
// the ids whose wanted state changed.
Result<std::vector<std::string>, ModFailureReason> enable_mod_entries(const CatalogEntries& entries,
                                                                      std::vector<Entry*>& root_entries,
                                                                      const std::string& mod_id);

}  // namespace ridod::community_mods

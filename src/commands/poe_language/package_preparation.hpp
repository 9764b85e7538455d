// A downloaded language package made into a stored one: checked against
// its own description, kept under its SHA-256 and named by the pointer of
// its game and region, with the packages nothing names any more removed.
//
// What this unit promises:
// - Nothing of a package is trusted: the archive check runs first, then
//   the description's identity and coverage, then every file entry is
//   matched with exactly one payload file by path, size and digest. Every
//   refusal is "汉化包与当前版本不兼容: " and a detail.
// - The description's version must be the one the catalogue announced
//   ("backend/manifest version differ"); a first-game package without a
//   description is kept with the announced version.
// - The commit is two moves made under the sign-in lock while the sign-in
//   the download began under is still in force (else "登录状态不可用" and
//   nothing moves): the package onto "<digest>.zip", then the pointer,
//   written whole beforehand to "metadata-<64 hex>.json" and flushed, onto
//   its name. So a pointer never names a package that is not there, and a
//   sign-out cannot fall between the check and the moves.
// - On every failure the downloaded and temporary files are removed; the
//   pointer stays as it was.
// - The clean-up removes only files named by 64 lowercase hexadecimal
//   digits and ".zip" that no pointer names. A pointer that cannot be read
//   stops it before anything is deleted; only "not found" means that there
//   is no pointer. Its failure is logged, never the preparation's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "commands/poe_language/language_services.hpp"
#include "commands/poe_language/package_store.hpp"
#include "commands/sessions/sessions.hpp"

namespace ridod::poe_language {

inline constexpr std::string_view version_differs_detail = "backend/manifest version differ";

// Crash points of the commit (RIDOD_CRASH_AT), in the order they are met.
namespace package_crash {
inline constexpr std::string_view pointer_staged = "poe-language.package.pointer-staged";
inline constexpr std::string_view package_moved = "poe-language.package.package-moved";
inline constexpr std::string_view pointer_moved = "poe-language.package.pointer-moved";
}  // namespace package_crash

// The first game's check: the summary, or none for a package without a
// description.
LocResult<std::optional<poe_localization::PackageMetadata>> check_poe_package(poe_localization::Bytes bytes);
// The second game's check: the manifest with its files sorted by path.
LocResult<poe_localization::Poe2PackageMetadata> check_poe2_package(poe_localization::Bytes bytes);

// The pointer to write for a new entry: the stored entries of the same
// region without the new entry's version, the new one first, at most four.
LocResult<Poe2Pointer> update_poe2_pointer(const std::filesystem::path& folder, std::uint32_t region,
                                           Poe2Cached entry);
LocResult<void> remove_unkept_packages(const std::filesystem::path& folder, const std::set<std::string>& keep);
// The first game's clean-up: keeps what "region-2.json" and
// "region-5.json" name.
LocResult<void> clean_poe_packages(const std::filesystem::path& folder);

struct PackagePreparation {
  std::filesystem::path download_path;
  std::string version;
  std::filesystem::path packages_folder;
  // The install's operation, released when the preparation ends.
  std::optional<poe_localization::OperationGuard> guard;
  std::shared_ptr<sessions::Sessions> sessions;
  // The sign-in generation the download began under.
  std::uint64_t session_stamp = 0;
  std::uint32_t server_region = 0;
  Game game = Game::poe1;
};

LocResult<void> prepare_language_package(PackagePreparation request, const LanguageServices& services);

}  // namespace ridod::poe_language

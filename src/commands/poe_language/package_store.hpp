// The language packages the localization flows find in the package store:
// per game a "packages" folder whose pointer files name packages by their
// SHA-256 ("<digest>.zip" beside them).
//
// What this unit promises:
// - The first game's pointers are "region-2.json" and "region-5.json"
//   (`Cached`: schemaVersion, version, sha256, package), the second
//   game's is "steam.json" (`Poe2Pointer`: serverRegionId, entries of
//   sha256 and the whole manifest). Reading refuses unknown and repeated
//   keys; a pointer file that is absent names nothing.
// - A package is used only when its file still hashes to the name the
//   pointer gives and passes the archive check; its payload files come
//   from that archive, in the order of the description's files. A package
//   without a description (no "manifest.json") names no usable files and
//   is left out.
// - Only "not found" means that a pointer is absent: any other failure to
//   look at it is the listing's failure.
// - A first-game pointer names a package only when its schema is 1, its
//   digest is 64 lower-case hexadecimal digits, its description (when it
//   has one) is valid and of the pointer's version, and its archive is a
//   plain file of 22 to 285,212,672 bytes; a pointer of schema 0 or whose
//   archive is gone names nothing. Asked for one region, a failing pointer
//   fails the listing; over both regions it is passed over. Each archive
//   is listed once, whichever regions name it.
// - Verifying reads each distinct archive once, whole, and accepts it
//   only when it hashes to its name and holds the very description its
//   pointer gives.
// - Everything is read under the package-store lock, which the writers of
//   the store take too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/poe_localization/package_checks.hpp"
#include "commands/poe_localization/poe2_plan.hpp"

#include "core/json/json.hpp"

// The stored forms of the package descriptions (compact, keys in order).
namespace ridod::poe_localization {
const json::RecordForm<PackageMetadata>& json_record(json::Tag<PackageMetadata>);
// Read only: every key required, unknown and repeated keys refused.
const json::RecordForm<LanguagePackageHeader>& json_record(json::Tag<LanguagePackageHeader>);
const json::EnumTable<PackageEntryOp>& json_enum(json::Tag<PackageEntryOp>);
const json::RecordForm<Poe2Payload>& json_record(json::Tag<Poe2Payload>);
const json::RecordForm<Poe2ClientBuild>& json_record(json::Tag<Poe2ClientBuild>);
const json::RecordForm<Poe2PackageMetadata>& json_record(json::Tag<Poe2PackageMetadata>);
}  // namespace ridod::poe_localization

namespace ridod::poe_language {

using poe_localization::LocResult;

// The first game's pointer of one server region.
struct Cached {
  std::uint32_t schema_version = 1;
  std::string version;
  std::string sha256;
  std::optional<poe_localization::PackageMetadata> package;
};

struct Poe2Cached {
  std::string sha256;
  poe_localization::Poe2PackageMetadata package;
};

struct Poe2Pointer {
  std::uint32_t server_region_id = 0;
  std::vector<Poe2Cached> entries;
};

const json::RecordForm<Cached>& json_record(json::Tag<Cached>);
const json::RecordForm<Poe2Cached>& json_record(json::Tag<Poe2Cached>);
const json::RecordForm<Poe2Pointer>& json_record(json::Tag<Poe2Pointer>);

// One first-game pointer with the path of the archive it names.
struct CachedPoePackage {
  std::string version;
  std::string sha256;
  std::optional<poe_localization::PackageMetadata> package;
  std::filesystem::path archive;
};

// The pointer of server region 2 or 5 (any other region is refused); none
// when the region has no usable package. The caller holds
// `package_cache_lock()`.
LocResult<std::optional<CachedPoePackage>> read_poe_region_package_pointer(const std::filesystem::path& folder,
                                                                          std::int64_t region);

// The descriptions the archives of the region's pointer (both regions'
// without one) hold, each archive read whole and checked against its
// pointer; one per distinct archive.
LocResult<std::vector<poe_localization::PackageMetadata>> verify_cached_poe_packages(
    const std::filesystem::path& folder, std::optional<std::uint32_t> region);

// The one lock of both packages folders.
std::mutex& package_cache_lock();

struct Poe1Listing {
  std::vector<poe_localization::PackageMetadata> packages;
  // Not empty and, when a latest version was asked for, holding it.
  bool latest_present = false;
};

// The descriptions of the region's package (both regions without one).
LocResult<Poe1Listing> list_cached_poe_packages(const std::filesystem::path& folder,
                                                std::optional<std::uint32_t> region,
                                                const std::optional<std::string>& latest_version);

// The region's packages with their payload files, for a prepare.
LocResult<std::vector<poe_localization::CachedPackage>> load_cached_poe_packages_for_region(
    const std::filesystem::path& folder, std::uint32_t region);

// The second game's pointer, none when "steam.json" does not exist.
LocResult<std::optional<Poe2Pointer>> read_poe2_pointer(const std::filesystem::path& folder);

// The manifests the pointer lists (only those of the region when given).
LocResult<std::vector<poe_localization::Poe2PackageMetadata>> list_cached_poe2_packages(
    const std::filesystem::path& folder, std::optional<std::uint32_t> region);

// The region's packages whose archives are there, for a prepare: an entry
// whose archive is gone is left out, one that is a folder, a link or of a
// size outside the bounds fails the listing.
LocResult<std::vector<poe_localization::Poe2PackageMetadata>> list_verified_poe2_packages(
    const std::filesystem::path& folder, std::uint32_t region);

// A listed package of the region read back with its payload files, all
// under the package-store lock.
LocResult<poe_localization::LoadedPoe2Package> load_cached_poe2_package(
    const std::filesystem::path& folder, std::uint32_t region, const poe_localization::Poe2PackageMetadata& metadata);

}  // namespace ridod::poe_language

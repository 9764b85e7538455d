// The gate every Path of Exile language package passes before the program
// keeps it, prepares a plan from it or installs it.
//
// What this unit promises:
// - Nothing of an archive is trusted. `validate_language_package_archive`
//   first walks the raw ZIP structure itself (end record whose comment
//   reaches exactly to the end, one disk, at most 4,096 entries, the
//   directory ending exactly at the end record, no record needing more
//   than version 2.0, names of 1 to 1,032 bytes, no name twice, the walk
//   ending exactly at the end record), and only then lets the ZIP reader
//   read entries, each held to its declared size, which the caps bound
//   before a byte is read (manifest 1 MiB, a payload file 128 MiB, all
//   payload files 256 MiB). Folders, links and special files are refused.
// - The description checks fix the shape of every digest (64 lowercase
//   hexadecimal characters), text and payload path; the Languages table
//   never comes from a package, in any letter case.
// - The choice of a cached package prefers one built for the current
//   index, then the higher version (dotted numbers compared as numbers,
//   other texts byte by byte); a complete tie goes to the later one.
// - Every failure is "汉化包与当前版本不兼容: " and a detail; nothing here
//   touches the disk.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/ledger/ledger_records.hpp"
#include "commands/poe_localization/guarded_files.hpp"

namespace ridod::poe_localization {

using ledger::LocalizationWarning;

// A Path of Exile 1 package description.
struct PackageMetadata {
  std::string source_index_sha256;
  std::string version;
  std::vector<ledger::Payload> files;
};

// Same digest, version and files (same length, entries equal in order).
bool same_package(const PackageMetadata& a, const PackageMetadata& b);

// A Path of Exile 1 package manifest ("manifest.json" of the package), as
// the package carries it; only read, never written.
struct LanguagePackageHeader {
  std::uint32_t schema_version = 0;
  std::string game;
  std::string client;
  std::string language;
  std::string package_version;
  std::string buildid;
  std::string source_index_sha256;
  std::vector<ledger::Payload> files;
};

// A cached package with the bytes of each file, in `files` order.
struct CachedPackage {
  PackageMetadata metadata;
  std::vector<Bytes> contents;
};

// A Path of Exile 2 package manifest.
enum class PackageEntryOp { replace, add };
struct Poe2Payload {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  PackageEntryOp op = PackageEntryOp::replace;
  std::string source_sha256;
  std::optional<std::string> source_path;
  friend bool operator==(const Poe2Payload&, const Poe2Payload&) = default;
};
struct Poe2ClientBuild {
  std::string kind = "steamBuildId";
  std::string value;
  friend bool operator==(const Poe2ClientBuild&, const Poe2ClientBuild&) = default;
};
struct Poe2PackageMetadata {
  std::uint32_t schema_version = 0;
  std::string game;
  std::string client;
  ledger::Language language = ledger::Language::zh_cn;
  std::string package_version;
  Poe2ClientBuild client_build;
  std::string source_index_sha256;
  std::string schema_revision;
  std::string glossary_version;
  std::string recipe_id;
  std::string sources_sha256;
  std::vector<Poe2Payload> files;
  friend bool operator==(const Poe2PackageMetadata&, const Poe2PackageMetadata&) = default;
};

inline constexpr std::uint64_t package_archive_limit = 285'212'672;
inline constexpr std::uint64_t package_manifest_limit = 1'048'576;
inline constexpr std::uint64_t package_file_limit = 134'217'728;
inline constexpr std::uint64_t package_total_limit = 268'435'456;
inline constexpr std::size_t package_entry_limit = 4'096;

bool is_lower_hex_sha256(std::string_view text);
bool is_plain_description_text(std::string_view text);
LocResult<std::uint64_t> check_payload_path(std::string_view path);
LocResult<void> validate_package_metadata(const PackageMetadata& metadata);
LocResult<std::uint64_t> check_poe2_payload_path(std::string_view path);
LocResult<void> validate_language_package_manifest(const Poe2PackageMetadata& metadata);
std::optional<std::size_t> select_package_metadata(const std::vector<PackageMetadata>& candidates,
                                                   std::string_view index_digest,
                                                   const std::optional<std::string>& version);
std::vector<LocalizationWarning> package_compatibility_warnings(const PackageMetadata& metadata,
                                                                std::string_view index_digest);

struct AcceptedPackage {
  Bytes manifest;
  std::map<std::string, Bytes> payload;
};
struct NoManifest {};
using PackageArchive = std::variant<AcceptedPackage, NoManifest>;

LocResult<PackageArchive> validate_language_package_archive(Bytes archive);

}  // namespace ridod::poe_localization

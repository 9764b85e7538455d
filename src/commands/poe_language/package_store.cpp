/*
 * Reads the pointer files in the package folders of both games, checks what they say, and hands
 * out descriptions or payload contents. The record forms come first because json::from_text needs
 * them to turn pointer text into structs. For the first game, listing, verifying and loading all
 * go through read_poe1_pointers, which calls the one-region reader; that reader parses, checks the
 * identity, and then looks at the archive on disk. The functions that return lists take
 * package_cache_lock once at the start, while the pointer readers do not lock. A failure leaves
 * early through RIDOD_TRY with a text meant for the user.
 */
#include "commands/poe_language/package_store.hpp"

#include <algorithm>
#include <set>

#include "commands/poe_language/package_preparation.hpp"

#include "commands/poe_localization/guarded_files.hpp"
#include "core/json/json.hpp"
#include "platform/fs.hpp"

// The stored forms of the package descriptions. They live beside the
// records they describe, so the JSON layer finds them by the type.
namespace ridod::poe_localization {

using json::Casing;
using json::UnknownKeys;

// The form is a function-local static, so it is built on the first call, under the language's
// thread-safe initialisation, and the returned reference stays valid afterwards. The other forms
// here work the same way. The quoted names decide the stored keys: after a rename, pointers
// already on disk would carry a key the form refuses.
const json::RecordForm<PackageMetadata>& json_record(json::Tag<PackageMetadata>) {
  static const auto declared = json::RecordForm<PackageMetadata>("PackageMetadata", Casing::camel, UnknownKeys::refuse)
                                   .field("source_index_sha256", &PackageMetadata::source_index_sha256)
                                   .field("version", &PackageMetadata::version)
                                   .field("files", &PackageMetadata::files);
  return declared;
}

// The buildid field gives its key outright instead of leaving it to the camel casing that derives
// the others.
const json::RecordForm<LanguagePackageHeader>& json_record(json::Tag<LanguagePackageHeader>) {
  static const auto declared =
      json::RecordForm<LanguagePackageHeader>("LanguagePackageHeader", Casing::camel, UnknownKeys::refuse)
          .field("schema_version", &LanguagePackageHeader::schema_version)
          .field("game", &LanguagePackageHeader::game)
          .field("client", &LanguagePackageHeader::client)
          .field("language", &LanguagePackageHeader::language)
          .field("package_version", &LanguagePackageHeader::package_version)
          .field("buildid", &LanguagePackageHeader::buildid, {.key = "buildid"})
          .field("source_index_sha256", &LanguagePackageHeader::source_index_sha256)
          .field("files", &LanguagePackageHeader::files);
  return declared;
}

// The operation is stored as the word "replace" or "add". A new enumerator needs a row here before
// it can be read from or written to a manifest.
const json::EnumTable<PackageEntryOp>& json_enum(json::Tag<PackageEntryOp>) {
  static const json::EnumTable<PackageEntryOp> table("PackageEntryOp",
                                                     {{"replace", PackageEntryOp::replace}, {"add", PackageEntryOp::add}});
  return table;
}

// Only source_path may be missing: it then reads as none, and none is written by leaving the key
// out, so the form can read back what it writes. source_sha256 has no such option, so its key has
// to be present.
const json::RecordForm<Poe2Payload>& json_record(json::Tag<Poe2Payload>) {
  static const auto declared = json::RecordForm<Poe2Payload>("Poe2Payload", Casing::camel, UnknownKeys::refuse)
                                   .field("path", &Poe2Payload::path)
                                   .field("size", &Poe2Payload::size)
                                   .field("sha256", &Poe2Payload::sha256)
                                   .field("op", &Poe2Payload::op)
                                   .field("source_sha256", &Poe2Payload::source_sha256)
                                   .field("source_path", &Poe2Payload::source_path,
                                          {.defaulted = true, .skip_if_none = true});
  return declared;
}

const json::RecordForm<Poe2ClientBuild>& json_record(json::Tag<Poe2ClientBuild>) {
  static const auto declared = json::RecordForm<Poe2ClientBuild>("Poe2ClientBuild", Casing::camel, UnknownKeys::refuse)
                                   .field("kind", &Poe2ClientBuild::kind)
                                   .field("value", &Poe2ClientBuild::value);
  return declared;
}

const json::RecordForm<Poe2PackageMetadata>& json_record(json::Tag<Poe2PackageMetadata>) {
  static const auto declared =
      json::RecordForm<Poe2PackageMetadata>("Poe2PackageMetadata", Casing::camel, UnknownKeys::refuse)
          .field("schema_version", &Poe2PackageMetadata::schema_version)
          .field("game", &Poe2PackageMetadata::game)
          .field("client", &Poe2PackageMetadata::client)
          .field("language", &Poe2PackageMetadata::language)
          .field("package_version", &Poe2PackageMetadata::package_version)
          .field("client_build", &Poe2PackageMetadata::client_build)
          .field("source_index_sha256", &Poe2PackageMetadata::source_index_sha256)
          .field("schema_revision", &Poe2PackageMetadata::schema_revision)
          .field("glossary_version", &Poe2PackageMetadata::glossary_version)
          .field("recipe_id", &Poe2PackageMetadata::recipe_id)
          .field("sources_sha256", &Poe2PackageMetadata::sources_sha256)
          .field("files", &Poe2PackageMetadata::files);
  return declared;
}

}  // namespace ridod::poe_localization

namespace ridod::poe_language {

namespace stdfs = std::filesystem;
using json::Casing;
using json::UnknownKeys;
using poe_localization::CachedPackage;
using poe_localization::LocalizationErrorKind;
using poe_localization::PackageMetadata;

// Only package is marked as defaulted, so a pointer without that key still parses and yields no
// description. The initial value 1 of schema_version in the struct does not stand in for a missing
// key.
const json::RecordForm<Cached>& json_record(json::Tag<Cached>) {
  static const auto declared = json::RecordForm<Cached>("Cached", Casing::camel, UnknownKeys::refuse)
                                   .field("schema_version", &Cached::schema_version)
                                   .field("version", &Cached::version)
                                   .field("sha256", &Cached::sha256)
                                   .field("package", &Cached::package, {.defaulted = true});
  return declared;
}

// Neither key is defaulted, so an entry of the second game, unlike a first-game pointer, cannot
// come without its manifest.
const json::RecordForm<Poe2Cached>& json_record(json::Tag<Poe2Cached>) {
  static const auto declared = json::RecordForm<Poe2Cached>("Poe2Cached", Casing::camel, UnknownKeys::refuse)
                                   .field("sha256", &Poe2Cached::sha256)
                                   .field("package", &Poe2Cached::package);
  return declared;
}

// The entries are parsed as part of the pointer, so one entry that breaks its form makes the whole
// pointer unreadable.
const json::RecordForm<Poe2Pointer>& json_record(json::Tag<Poe2Pointer>) {
  static const auto declared = json::RecordForm<Poe2Pointer>("Poe2Pointer", Casing::camel, UnknownKeys::refuse)
                                   .field("server_region_id", &Poe2Pointer::server_region_id)
                                   .field("entries", &Poe2Pointer::entries);
  return declared;
}

namespace {

// Byte limits for reading a pointer file, one per game, passed to the capped read.
constexpr std::uint64_t poe1_pointer_cap = 1'052'672;
constexpr std::uint64_t poe2_pointer_cap = 4'210'688;
// The walk over both regions follows this order, so region 2 comes first wherever the two name the
// same archive. The same pair is tested in read_poe_region_package_pointer and in
// region_has_packages of poe1_language.cpp; a further region has to be added in all three places.
constexpr std::uint32_t poe1_regions[] = {2, 5};
// The smallest ZIP archive: its end record alone.
constexpr std::uint64_t poe1_archive_floor = 22;

// Used when the pointer text does not parse. It carries the pending kind, while a pointer that
// parses but fails its identity checks is reported as incompatible.
std::string invalid_cache_text() {
  return poe_localization::kind_message_text(LocalizationErrorKind::new_package_pending, "invalid package cache");
}

// The bytes of a pointer file, none when it does not exist.
LocResult<std::optional<std::string>> read_pointer_text(const stdfs::path& file, std::uint64_t cap) {
  // The entry itself is looked at, not the target of a link. This step exists to tell an absent
  // pointer, which is a normal answer, from one that cannot be examined, which is a failure.
  auto status = platform::metadata_no_follow(file);
  if (!status) {
    if (status.error().is_not_found()) return std::optional<std::string>();
    return fail(poe_localization::error_text(status.error()));
  }
  auto bytes = RIDOD_TRY(poe_localization::read_file_capped_no_reparse(file, cap));
  return std::optional<std::string>(std::string(bytes.begin(), bytes.end()));
}

// The pointers of the region, or of both regions in order. A region
// asked for alone fails with its pointer's failure; in the walk over both
// a pointer that fails is passed over, so one damaged region does not hide
// the other's package.
LocResult<std::vector<CachedPoePackage>> read_poe1_pointers(const stdfs::path& folder,
                                                           std::optional<std::uint32_t> region) {
  std::vector<CachedPoePackage> out;
  // For a single region the none-or-one answer becomes an empty or one-element list, so callers
  // loop over the result the same way in both cases.
  if (region) {
    auto cached = RIDOD_TRY(read_poe_region_package_pointer(folder, static_cast<std::int64_t>(*region)));
    if (cached) out.push_back(std::move(*cached));
    return out;
  }
  for (const std::uint32_t r : poe1_regions) {
    // No RIDOD_TRY here, since that would end the walk at the first failure. The result holds an
    // optional, so success and presence are tested in turn and both layers are unwrapped. Without
    // a region this function therefore succeeds even when both pointers fail, and gives an empty
    // list.
    auto cached = read_poe_region_package_pointer(folder, r);
    if (cached && *cached) out.push_back(std::move(**cached));
  }
  return out;
}

// The package's description and payload files, none for a package that
// has no description, or why a cached archive no longer is the package its
// pointer describes: with the same texts as verify_cached_poe_packages, so
// that a damaged or replaced archive is told as such rather than as a
// package that has not arrived yet.
LocResult<std::optional<CachedPackage>> load_package(const CachedPoePackage& cached) {
  using K = LocalizationErrorKind;
  // Decided before any reading, so an archive without a description costs neither a read nor a
  // hash.
  if (!cached.package) return std::optional<CachedPackage>();
  auto bytes =
      RIDOD_TRY(poe_localization::read_file_capped_no_reparse(cached.archive, poe_localization::package_archive_limit));
  // The hash has to be taken before the bytes are moved into the archive check below.
  if (poe_localization::localization_sha256_hex(bytes) != cached.sha256) {
    return fail(poe_localization::kind_message_text(K::package_incompatible, "package cache differs"));
  }
  auto archive = RIDOD_TRY(poe_localization::validate_language_package_archive(std::move(bytes)));
  // The check can end in another alternative than an accepted package, and get_if then gives null.
  // As the pointer did describe a package, that counts as a mismatch and not as nothing to load.
  auto* accepted = std::get_if<poe_localization::AcceptedPackage>(&archive);
  if (accepted == nullptr) {
    return fail(poe_localization::kind_message_text(K::package_incompatible, "cached manifest missing"));
  }
  CachedPackage package{*cached.package, {}};
  // Contents are appended in the order of metadata.files, so contents[i] holds the bytes of
  // files[i]. With files "a" and "b", contents[0] belongs to "a" even if the archive stores "b"
  // first. A described file that the archive lacks fails the load, because skipping it would shift
  // the later ones.
  for (const auto& file : package.metadata.files) {
    auto found = accepted->payload.find(file.path);
    if (found == accepted->payload.end()) {
      return fail(poe_localization::kind_message_text(K::package_incompatible, "cached description differs"));
    }
    package.contents.push_back(std::move(found->second));
  }
  return std::optional<CachedPackage>(std::move(package));
}

}  // namespace

LocResult<std::optional<CachedPoePackage>> read_poe_region_package_pointer(const stdfs::path& folder,
                                                                          std::int64_t region) {
  using K = LocalizationErrorKind;
  // Tested before the file name is built, so only "region-2.json" and "region-5.json" can be asked
  // for. The wide signed type lets a negative or very large number arrive here unchanged and be
  // refused.
  if (region != 2 && region != 5) return fail(poe_localization::kind_message_text(K::new_package_pending, "invalid server region"));
  const auto identity_text = [] {
    return poe_localization::kind_message_text(K::package_incompatible, "invalid cache identity");
  };
  const auto file = folder / ("region-" + std::to_string(region) + ".json");
  auto text = RIDOD_TRY(read_pointer_text(file, poe1_pointer_cap));
  if (!text) return std::optional<CachedPoePackage>();
  // The parser's own reason is dropped in favour of one fixed text.
  auto cached = json::from_text<Cached>(*text);
  if (!cached) return fail(invalid_cache_text());
  // Schema 0 is a pointer written before packages had an identity: it
  // names nothing usable.
  if (cached->schema_version == 0) return std::optional<CachedPoePackage>();
  // This has to come before the digest becomes a file name below: 64 hexadecimal digits hold no
  // separator or dot, so the archive path names an entry directly in the folder.
  if (cached->schema_version != 1 || !poe_localization::is_lower_hex_sha256(cached->sha256)) {
    return fail(identity_text());
  }
  // The version is stored twice and both must agree, because listings search the pointer's version
  // but hand out the description. A pointer of version "1.3" around a description of "1.2" is
  // refused.
  if (cached->package) {
    RIDOD_TRY(poe_localization::validate_package_metadata(*cached->package));
    if (cached->package->version != cached->version) {
      return fail(poe_localization::kind_message_text(K::package_incompatible, "cache version differs"));
    }
  }
  const auto archive = folder / (cached->sha256 + ".zip");
  RIDOD_TRY(poe_localization::reject_reparse_points_in_path(archive));
  auto status = platform::metadata_no_follow(archive);
  if (!status) {
    // A missing archive makes the region look as if nothing had been downloaded, not as if it were
    // damaged.
    if (status.error().is_not_found()) return std::optional<CachedPoePackage>();
    return fail(poe_localization::error_text(status.error()));
  }
  // Both bounds are inclusive: 22 bytes pass and 21 fail. Only type and size are looked at here,
  // which keeps listing cheap; the functions that use the contents hash them.
  if (!status->is_regular() || status->size < poe1_archive_floor ||
      status->size > poe_localization::package_archive_limit) {
    return fail(poe_localization::kind_message_text(K::package_incompatible, "invalid cached archive"));
  }
  return std::optional<CachedPoePackage>(
      CachedPoePackage{std::move(cached->version), std::move(cached->sha256), std::move(cached->package), archive});
}

LocResult<std::vector<PackageMetadata>> verify_cached_poe_packages(const stdfs::path& folder,
                                                                   std::optional<std::uint32_t> region) {
  using K = LocalizationErrorKind;
  // Held until the return, across the archive reads, so a writer that takes the same lock cannot
  // swap an archive between the reading of its pointer and its check.
  std::lock_guard lock(package_cache_lock());
  auto pointers = RIDOD_TRY(read_poe1_pointers(folder, region));
  std::vector<PackageMetadata> manifests;
  std::set<std::string> handled;
  for (const auto& cached : pointers) {
    // The description is tested first, so a pointer without one does not mark its digest as
    // handled, and a described pointer to the same archive is still verified.
    if (!cached.package || !handled.insert(cached.sha256).second) continue;
    auto bytes = RIDOD_TRY(
        poe_localization::read_file_capped_no_reparse(cached.archive, poe_localization::package_archive_limit));
    if (poe_localization::localization_sha256_hex(bytes) != cached.sha256) {
      return fail(poe_localization::kind_message_text(K::package_incompatible, "package cache differs"));
    }
    auto manifest = RIDOD_TRY(check_poe_package(std::move(bytes)));
    if (!manifest) return fail(poe_localization::kind_message_text(K::package_incompatible, "cached manifest missing"));
    // Matching the digest is not enough: the pointer's description is a separate copy and could
    // disagree with the manifest in the archive. The list returned holds the archive's own
    // manifests.
    if (!poe_localization::same_package(*manifest, *cached.package)) {
      return fail(poe_localization::kind_message_text(K::package_incompatible, "cached description differs"));
    }
    manifests.push_back(std::move(*manifest));
  }
  return manifests;
}

// Built on first use, so it does not depend on the order in which globals are initialised. The
// mutex is not recursive: a function that holds it must not call another one here that takes it,
// such as list_cached_poe_packages from verify_cached_poe_packages.
std::mutex& package_cache_lock() {
  static std::mutex lock;
  return lock;
}

// Works from the pointers and the archives' size and type alone. With pointers at "1.2" and "1.3",
// asking for "1.3" sets latest_present and asking for "1.4" leaves it false; asking for no version
// needs just one pointer. With no pointers it is false in every case.
LocResult<Poe1Listing> list_cached_poe_packages(const stdfs::path& folder, std::optional<std::uint32_t> region,
                                                const std::optional<std::string>& latest_version) {
  std::lock_guard lock(package_cache_lock());
  auto pointers = RIDOD_TRY(read_poe1_pointers(folder, region));
  Poe1Listing listing;
  // Whether the latest version is there is asked of every listed pointer,
  // described or not; the list holds one description per archive.
  listing.latest_present =
      !pointers.empty() && (!latest_version || std::any_of(pointers.begin(), pointers.end(), [&](const auto& p) {
        return p.version == *latest_version;
      }));
  std::set<std::string> seen;
  for (auto& cached : pointers) {
    // When both regions name the same digest, the first one walked decides what is listed.
    if (!seen.insert(cached.sha256).second || !cached.package) continue;
    listing.packages.push_back(std::move(*cached.package));
  }
  return listing;
}

// A region is always given, so a failing pointer is returned as a failure and the list holds at
// most one package.
LocResult<std::vector<CachedPackage>> load_cached_poe_packages_for_region(const stdfs::path& folder,
                                                                           std::uint32_t region) {
  std::lock_guard lock(package_cache_lock());
  auto pointers = RIDOD_TRY(read_poe1_pointers(folder, region));
  std::vector<CachedPackage> out;
  for (const auto& cached : pointers) {
    // None means a package without a description. It is left out, so an empty list can also mean
    // that an archive is there but not usable.
    auto package = RIDOD_TRY(load_package(cached));
    if (package) out.push_back(std::move(*package));
  }
  return out;
}

LocResult<std::optional<Poe2Pointer>> read_poe2_pointer(const stdfs::path& folder) {
  using K = LocalizationErrorKind;
  auto text = RIDOD_TRY(read_pointer_text(folder / "steam.json", poe2_pointer_cap));
  if (!text) return std::optional<Poe2Pointer>();
  auto pointer = json::from_text<Poe2Pointer>(*text);
  if (!pointer) return fail(poe_localization::kind_message_text(K::new_package_pending, "invalid PoE2 package cache"));
  // A region of 0, which is also the struct's initial value, is refused. Zero to four entries are
  // accepted, so a pointer may name no package at all.
  if (pointer->server_region_id == 0 || pointer->entries.size() > 4) {
    return fail(poe_localization::kind_message_text(K::package_incompatible, "invalid PoE2 cache identity"));
  }
  // One bad entry refuses the whole pointer; entries are not passed over one by one as the first
  // game's regions are.
  for (const auto& entry : pointer->entries) {
    if (!poe_localization::is_lower_hex_sha256(entry.sha256)) {
      return fail(poe_localization::kind_message_text(K::package_incompatible, "invalid PoE2 package digest"));
    }
    RIDOD_TRY(poe_localization::validate_language_package_manifest(entry.package));
  }
  return std::optional<Poe2Pointer>(std::move(*pointer));
}

LocResult<std::vector<poe_localization::Poe2PackageMetadata>> list_cached_poe2_packages(
    const stdfs::path& folder, std::optional<std::uint32_t> region) {
  std::lock_guard lock(package_cache_lock());
  auto pointer = RIDOD_TRY(read_poe2_pointer(folder));
  std::vector<poe_localization::Poe2PackageMetadata> out;
  // The pointer belongs to a single region. If it says 5 and the caller asks for 2, the answer is
  // an empty list and not a failure. The archives are not looked at here.
  if (!pointer || (region && pointer->server_region_id != *region)) return out;
  for (auto& entry : pointer->entries) out.push_back(std::move(entry.package));
  return out;
}

}  // namespace ridod::poe_language

// The second game's cached packages as its prepare reads them: an entry
// of the pointer whose archive is gone is left out; an archive that is a
// folder, a link or outside the size bounds is refused; the archive read
// must still hash to its pointer entry and describe the same package.
#include "commands/poe_language/package_store.hpp"

#include "commands/poe_localization/guarded_files.hpp"
#include "core/json/json.hpp"
#include "platform/fs.hpp"

namespace ridod::poe_language {

namespace stdfs = std::filesystem;
namespace pl = poe_localization;
using K = pl::LocalizationErrorKind;

namespace {

// An archive of 21 bytes is refused and one of 22 accepted; at the other end, a size equal to the
// package limit still passes.
constexpr std::uint64_t poe2_archive_floor = 22;

std::string poe2_cache_refusal(std::string_view detail) { return pl::kind_message_text(K::package_incompatible, detail); }

// The pointer's entries whose archives are there and of a sane kind.
LocResult<std::vector<Poe2Cached>> verified_poe2_entries(const stdfs::path& folder, std::optional<std::uint32_t> region) {
  // No pointer, or one written for another region, gives an empty list and not an error. The
  // caller holds the package cache lock.
  auto pointer = RIDOD_TRY(read_poe2_pointer(folder));
  std::vector<Poe2Cached> out;
  if (!pointer || (region && pointer->server_region_id != *region)) return out;
  for (auto& entry : pointer->entries) {
    const auto archive = folder / (entry.sha256 + ".zip");
    RIDOD_TRY(pl::reject_reparse_points_in_path(archive));
    auto status = platform::metadata_follow(archive);
    if (!status) {
      // Only a missing archive is skipped; any other failure to look at one refuses the whole
      // list.
      if (status.error().is_not_found()) continue;
      return fail(pl::error_text(status.error()));
    }
    // The entry itself and what it resolves to must both be regular files, so a link put in place
    // after the check above is still refused.
    auto own = platform::metadata_no_follow(archive);
    if (!own || !own->is_regular() || !status->is_regular() || status->size < poe2_archive_floor ||
        status->size > pl::package_archive_limit) {
      return fail(poe2_cache_refusal("invalid PoE2 archive"));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

LocResult<std::vector<pl::Poe2PackageMetadata>> list_verified_poe2_packages(const stdfs::path& folder,
                                                                            std::uint32_t region) {
  // Taken here and not in the helper, so one hold covers the pointer and its archives. Contents
  // are not hashed at this stage; that waits until a package is loaded.
  std::lock_guard lock(package_cache_lock());
  auto entries = RIDOD_TRY(verified_poe2_entries(folder, region));
  std::vector<pl::Poe2PackageMetadata> out;
  for (auto& entry : entries) out.push_back(std::move(entry.package));
  return out;
}

LocResult<pl::LoadedPoe2Package> load_cached_poe2_package(const stdfs::path& folder, std::uint32_t region,
                                                          const pl::Poe2PackageMetadata& metadata) {
  std::lock_guard lock(package_cache_lock());
  const auto entries = RIDOD_TRY(verified_poe2_entries(folder, region));
  const Poe2Cached* found = nullptr;
  for (const auto& entry : entries) {
    if (entry.package == metadata) {
      found = &entry;
      break;
    }
  }
  // The metadata came from an earlier listing, so finding no equal entry means the pointer or its
  // archive changed since, and the plan must be prepared again.
  if (found == nullptr) return fail(pl::kind_message_text(K::plan_expired, "PoE2 package cache changed"));
  auto bytes = RIDOD_TRY(pl::read_file_capped_no_reparse(folder / (found->sha256 + ".zip"), pl::package_archive_limit));
  // The digest is compared before the archive is opened, so bytes that differ from the pointer's
  // entry are never parsed.
  if (pl::localization_sha256_hex(bytes) != found->sha256) return fail(poe2_cache_refusal("PoE2 package cache differs"));
  auto archive = RIDOD_TRY(pl::validate_language_package_archive(std::move(bytes)));
  auto* accepted = std::get_if<pl::AcceptedPackage>(&archive);
  if (accepted == nullptr) return fail(poe2_cache_refusal("PoE2 cache description differs"));
  auto manifest = json::from_text<pl::Poe2PackageMetadata>(
      std::string_view(reinterpret_cast<const char*>(accepted->manifest.data()), accepted->manifest.size()));
  if (!manifest) return fail(poe2_cache_refusal(manifest.error().display()));
  RIDOD_TRY(pl::validate_language_package_manifest(*manifest));
  // Equality below depends on the order of the files, so the manifest is sorted by path first;
  // `metadata` must list its files in that order too.
  std::stable_sort(manifest->files.begin(), manifest->files.end(),
                   [](const pl::Poe2Payload& a, const pl::Poe2Payload& b) { return a.path < b.path; });
  if (!(*manifest == metadata)) return fail(poe2_cache_refusal("PoE2 cache description differs"));
  pl::LoadedPoe2Package loaded;
  loaded.metadata = std::move(*manifest);
  // Each described file must be in the archive with its stated size and digest. Contents are
  // appended in the same order, so contents[i] belongs to metadata.files[i].
  for (const auto& file : loaded.metadata.files) {
    auto payload = accepted->payload.find(file.path);
    if (payload == accepted->payload.end() || payload->second.size() != file.size ||
        pl::localization_sha256_hex(payload->second) != file.sha256) {
      return fail(poe2_cache_refusal("PoE2 cache description differs"));
    }
    loaded.contents.push_back(std::move(payload->second));
  }
  return loaded;
}

}  // namespace ridod::poe_language

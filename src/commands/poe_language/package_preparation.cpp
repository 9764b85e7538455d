/*
 * Turns a downloaded archive into a stored package that a pointer file names.
 * prepare_language_package drives it: it reads and hashes the download, has the check of the
 * game's own format validate it, then takes the package cache lock to build the pointer, stage it
 * in a temporary file, move both files into place and clean up. Checking needs no lock, as it
 * works on bytes in memory; everything that reads or changes the shared packages folder after that
 * runs under it. The clean-up must follow the moves, because for the first game it learns what to
 * keep from the pointers on disk.
 */
#include "commands/poe_language/package_preparation.hpp"

#include <algorithm>
#include <unordered_set>

#include "commands/poe_localization/guarded_files.hpp"
#include "core/crypto/hex.hpp"
#include "core/fs/durable_write.hpp"
#include "core/log/log.hpp"
#include "games/poe_bundle/bundle_index.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::poe_language {

namespace stdfs = std::filesystem;
namespace pl = poe_localization;
using K = pl::LocalizationErrorKind;

namespace {

std::string incompatible(std::string_view detail) { return pl::kind_message_text(K::package_incompatible, detail); }

bool is_digits(std::string_view text, std::size_t most) {
  return !text.empty() && text.size() <= most &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <class Entry>
void sort_by_path(std::vector<Entry>& files) {
  // Entries are put in path order so that the stored description does not depend on the order in
  // which the manifest listed them.
  std::stable_sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
}

// Takes the payload file of exactly this path out of the archive.
LocResult<pl::Bytes> take_payload(std::map<std::string, pl::Bytes>& payload, const std::string& path) {
  auto found = payload.find(path);
  if (found == payload.end()) return fail(incompatible("manifest/payload differ"));
  auto bytes = std::move(found->second);
  // The entry is erased once taken, so a second manifest entry with the same path finds nothing
  // and is refused.
  payload.erase(found);
  return bytes;
}

bool payload_matches(const pl::Bytes& bytes, std::uint64_t size, const std::string& sha256) {
  // The cheap size comparison comes first; the digest is computed only when the sizes agree.
  return bytes.size() == size && pl::localization_sha256_hex(bytes) == sha256;
}

// Gives 64 lowercase hexadecimal digits for 32 random bytes. An empty result means that the random
// source failed, and callers must test for it.
std::string nonce_hex(const LanguageServices& services) {
  std::array<std::uint8_t, 32> bytes{};
  if (!services.random(std::span<std::uint8_t>(bytes))) return {};
  return crypto::hex_lower(std::span<const std::uint8_t>(bytes));
}

std::string move_failure(const RuntimeStatus& status) {
  return pl::kind_message_text(K::write_verification_failed, status.detail.message.value_or(status.display()));
}

bool is_package_name(std::string_view name) {
  // 68 is 64 digits plus the four characters of ".zip". The length is tested first, which also
  // keeps substr within the name.
  return name.size() == 68 && name.ends_with(".zip") && pl::is_lower_hex_sha256(name.substr(0, 64));
}

}  // namespace

LocResult<std::optional<pl::PackageMetadata>> check_poe_package(pl::Bytes bytes) {
  auto archive = RIDOD_TRY(pl::validate_language_package_archive(std::move(bytes)));
  auto* accepted = std::get_if<pl::AcceptedPackage>(&archive);
  // An archive the validator let through without a manifest is a valid result for this game,
  // unlike in check_poe2_package, where it is an error.
  if (accepted == nullptr) return std::optional<pl::PackageMetadata>();
  auto manifest = json::from_text<pl::LanguagePackageHeader>(std::string_view(reinterpret_cast<const char*>(accepted->manifest.data()),
                                                             accepted->manifest.size()));
  if (!manifest) return fail(incompatible(manifest.error().display()));
  const auto& m = *manifest;
  // Equal counts matter for coverage: with 3 entries and 3 payload files, the loop below takes a
  // different file for each entry, so none can be left over unlisted.
  if ((m.schema_version != 1 && m.schema_version != 2) || m.game != "poe1" || m.client != "bundles2" ||
      m.language != "zh-CN" || !pl::is_plain_description_text(m.package_version) || !is_digits(m.buildid, 32) ||
      !pl::is_lower_hex_sha256(m.source_index_sha256) || m.files.empty() ||
      m.files.size() != accepted->payload.size()) {
    return fail(incompatible("invalid manifest identity/coverage"));
  }
  std::unordered_set<std::uint64_t> hashes;
  for (const auto& file : m.files) {
    const auto hash = RIDOD_TRY(pl::check_payload_path(file.path));
    // A repeated path hash is refused, so no two entries can stand for the same file. A source
    // digest must be present in schema 2 and absent in schema 1; either mismatch is an error.
    if (!hashes.insert(hash).second || !pl::is_lower_hex_sha256(file.sha256) ||
        file.source_sha256.has_value() != (m.schema_version == 2) ||
        (file.source_sha256 && !pl::is_lower_hex_sha256(*file.source_sha256))) {
      return fail(incompatible("invalid manifest path/hash"));
    }
    auto payload = RIDOD_TRY(take_payload(accepted->payload, file.path));
    if (!payload_matches(payload, file.size, file.sha256)) return fail(incompatible("payload digest/size differs"));
  }
  pl::PackageMetadata summary{m.source_index_sha256, m.package_version, m.files};
  sort_by_path(summary.files);
  return std::optional<pl::PackageMetadata>(std::move(summary));
}

LocResult<pl::Poe2PackageMetadata> check_poe2_package(pl::Bytes bytes) {
  auto archive = RIDOD_TRY(pl::validate_language_package_archive(std::move(bytes)));
  auto* accepted = std::get_if<pl::AcceptedPackage>(&archive);
  if (accepted == nullptr) return fail(incompatible("PoE2 manifest missing"));
  auto manifest = json::from_text<pl::Poe2PackageMetadata>(
      std::string_view(reinterpret_cast<const char*>(accepted->manifest.data()), accepted->manifest.size()));
  if (!manifest) return fail(incompatible(manifest.error().display()));
  // The identity and field rules of this format live in the called validator; this function adds
  // the count, path, size and digest checks against the payload.
  RIDOD_TRY(pl::validate_language_package_manifest(*manifest));
  if (manifest->files.size() != accepted->payload.size()) return fail(incompatible("manifest/payload differ"));
  sort_by_path(manifest->files);
  // No separate duplicate test is needed here: a path listed twice fails at its second
  // take_payload.
  for (const auto& file : manifest->files) {
    auto payload = RIDOD_TRY(take_payload(accepted->payload, file.path));
    if (!payload_matches(payload, file.size, file.sha256)) return fail(incompatible("payload digest/size differs"));
  }
  return std::move(*manifest);
}

LocResult<Poe2Pointer> update_poe2_pointer(const stdfs::path& folder, std::uint32_t region, Poe2Cached entry) {
  auto stored = RIDOD_TRY(read_poe2_pointer(folder));
  Poe2Pointer pointer{region, {}};
  // A stored pointer for another region contributes nothing, so changing region starts the list
  // afresh.
  if (stored && stored->server_region_id == region) {
    for (auto& old : stored->entries) {
      // Dropping the same version first keeps versions unique. With C, B, A stored, a new B gives
      // B, C, A.
      if (old.package.package_version != entry.package.package_version) pointer.entries.push_back(std::move(old));
    }
  }
  pointer.entries.insert(pointer.entries.begin(), std::move(entry));
  // The oldest place falls off the end: with D, C, B, A stored, a new E gives E, D, C, B. A's
  // package is then not in the keep set and the clean-up deletes it, unless another entry has the
  // same digest.
  if (pointer.entries.size() > 4) pointer.entries.resize(4);
  return pointer;
}

// `keep` holds bare digests without ".zip". The first error ends the pass, so files deleted before
// it stay deleted and later ones are left for another run. Callers hold back nothing here: a
// digest missing from `keep` means deletion.
LocResult<void> remove_unkept_packages(const stdfs::path& folder, const std::set<std::string>& keep) {
  auto listing = platform::list_directory(folder);
  if (!listing) return fail(pl::error_text(listing.error()));
  for (const auto& entry : *listing) {
    if (!is_package_name(entry.name) || keep.contains(entry.name.substr(0, 64))) continue;
    // A directory or symbolic link is left alone even if its name looks like a package.
    if (entry.type == platform::FileType::directory || entry.type == platform::FileType::symlink) continue;
    const auto file = folder / entry.name;
    RIDOD_TRY(pl::reject_reparse_points_in_path(file));
    // A file that vanished since the listing counts as removed.
    if (auto removed = platform::remove_file(file); !removed && !removed.error().is_not_found()) {
      return fail(pl::error_text(removed.error()));
    }
  }
  return ok;
}

LocResult<void> clean_poe_packages(const stdfs::path& folder) {
  std::set<std::string> keep;
  // Both regions share one folder, so both pointers are read before anything is deleted; otherwise
  // preparing region 2 could delete the package region 5 still uses.
  for (const std::uint32_t region : {2u, 5u}) {
    const auto file = folder / ("region-" + std::to_string(region) + ".json");
    auto status = platform::metadata_no_follow(file);
    if (!status) {
      // Only a pointer that is not there names nothing; any other failure
      // to look at it could hide a package it names.
      if (status.error().is_not_found()) continue;
      return fail(pl::error_text(status.error()));
    }
    auto bytes = RIDOD_TRY(pl::read_file_capped_no_reparse(file, 1'052'672));
    auto value = json::from_text<json::Value>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // Only the digest is needed, so the pointer is read as a loose JSON value and its other fields
    // are not checked.
    const json::Value* digest = value && value->is_object() ? value->as_object().find("sha256") : nullptr;
    if (digest == nullptr || !digest->is_string() || !pl::is_lower_hex_sha256(digest->as_string())) {
      // Failing here, before any deletion, keeps a package whose pointer is damaged.
      return fail(std::string("invalid package pointer; cleanup skipped"));
    }
    keep.insert(digest->as_string());
  }
  return remove_unkept_packages(folder, keep);
}

LocResult<void> prepare_language_package(PackagePreparation request, const LanguageServices& services) {
  const auto download = request.download_path;
  std::optional<stdfs::path> temporary;
  // Every failure after this point leaves through here. Removal results are ignored so that the
  // original reason is what the caller sees. `temporary` is captured by reference and stays empty
  // until a name has been chosen.
  const auto discard = [&](std::string text) -> LocResult<void> {
    (void)platform::remove_file(download);
    if (temporary) (void)platform::remove_file(*temporary);
    return fail(std::move(text));
  };

  auto bytes = pl::read_file_capped_no_reparse(download, pl::package_archive_limit);
  if (!bytes) return discard(std::move(bytes).error());
  // The digest has to be taken now, because the checks below move the bytes away. It becomes the
  // package's file name and the value the pointer stores.
  const auto digest = pl::localization_sha256_hex(*bytes);

  std::string pointer_name;
  std::string pointer_text;
  std::optional<Poe2Cached> poe2_entry;
  std::optional<Cached> poe1_record;
  if (request.game == Game::poe2) {
    auto manifest = check_poe2_package(std::move(*bytes));
    if (!manifest) return discard(std::move(manifest).error());
    if (manifest->package_version != request.version) return discard(incompatible(version_differs_detail));
    poe2_entry = Poe2Cached{digest, std::move(*manifest)};
    pointer_name = "steam.json";
  } else {
    auto summary = check_poe_package(std::move(*bytes));
    if (!summary) return discard(std::move(summary).error());
    // The outer result says whether the check passed, the inner optional whether there was a
    // description; the versions can be compared only when there was one.
    if (*summary && (*summary)->version != request.version) return discard(incompatible(version_differs_detail));
    poe1_record = Cached{1, request.version, digest, std::move(*summary)};
    pointer_name = "region-" + std::to_string(request.server_region) + ".json";
  }

  // Held until return, so that reading the old pointer, replacing it and deleting unnamed packages
  // form one step for everyone who takes this lock. Without it, two preparations could each write
  // a pointer lacking the other's entry.
  std::lock_guard lock(package_cache_lock());
  std::set<std::string> keep{digest};
  Result<std::string, json::Error> text = std::string();
  if (poe2_entry) {
    auto pointer = update_poe2_pointer(request.packages_folder, request.server_region, std::move(*poe2_entry));
    if (!pointer) return discard(std::move(pointer).error());
    // Taken from the new pointer after its cut to four entries, so a package that has just dropped
    // out is not kept.
    for (const auto& entry : pointer->entries) keep.insert(entry.sha256);
    text = json::to_json_text(*pointer);
  } else {
    text = json::to_json_text(*poe1_record);
  }
  const auto nonce = nonce_hex(services);
  if (nonce.empty()) return discard(std::string("localization nonce failed"));
  if (!text) return discard(text.error().display());
  // The name is recorded before the write begins, so that discard also removes a partly written
  // file. The random part keeps it from meeting another preparation's file.
  temporary = request.packages_folder / ("metadata-" + nonce + ".json");
  if (auto written = pl::write_file_no_reparse_synced(
          *temporary, pl::ByteView(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
      !written) {
    return discard(std::move(written).error());
  }
  platform::crash_point(package_crash::pointer_staged);

  std::optional<std::string> commit_failure;
  // The callback reports a failed move through commit_failure, because the return value tells only
  // whether the sign-in was still in force. Without a sessions object nothing is moved and the
  // preparation fails as if signed out.
  const bool in_force = request.sessions && request.sessions->run_while_generation(request.session_stamp, [&] {
    // The package goes first: stopping between the two moves leaves an unnamed package, which a
    // later clean-up can delete, whereas the reverse order could leave a pointer to a file that
    // does not exist.
    if (auto moved = fs::move_file_replace_checked(download, request.packages_folder / (digest + ".zip")); !moved) {
      commit_failure = move_failure(moved.error());
      return;
    }
    platform::crash_point(package_crash::package_moved);
    if (auto moved = fs::move_file_replace_checked(*temporary, request.packages_folder / pointer_name); !moved) {
      commit_failure = move_failure(moved.error());
    }
  });
  if (!in_force) return discard(std::string(sessions::session_unavailable_text));
  // If only the pointer's move failed, the package already sits under its digest name; discard
  // then removes the temporary pointer but not that package.
  if (commit_failure) return discard(std::move(*commit_failure));
  platform::crash_point(package_crash::pointer_moved);

  // The second game passes the digests gathered above, while the first game rereads its region
  // pointers, one of which may just have been replaced.
  auto cleaned = request.game == Game::poe2 ? remove_unkept_packages(request.packages_folder, keep)
                                            : clean_poe_packages(request.packages_folder);
  if (!cleaned) log::write_log_line("[POE localization cache] cleanup incomplete: " + cleaned.error());
  // On success the operation is released here, before the cache lock, which is let go at return.
  // On failure it ends with `request`, which this function owns by value.
  request.guard.reset();
  return ok;
}

}  // namespace ridod::poe_language

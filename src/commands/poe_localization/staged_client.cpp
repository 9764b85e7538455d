/*
 * Opens a client folder with some of its files supplied from memory, decodes the bundle index from
 * that view, reads files through the index, and holds bytes against recorded sizes and digests.
 * load_index_from_bytes goes through open_staged_client, and the index it returns is what
 * read_languages_bytes and verify_installed_localization read from. The functions keep no state
 * between calls.
 */
#include "commands/poe_localization/staged_client.hpp"

#include "platform/fs.hpp"

namespace ridod::poe_localization {

namespace stdfs = std::filesystem;
using K = LocalizationErrorKind;

LocResult<StagedClientView> open_staged_client(const stdfs::path& root, std::map<std::string, Bytes, std::less<>> staged,
                                               const ReadLimits& limits) {
  // The root is resolved before it is tested, and the view gets that same resolved path, so a root
  // given through a link is judged by its target.
  auto canonical = platform::canonicalize(root);
  if (!canonical) return fail(kind_message_error(K::compression_unsupported, canonical.error()));
  auto status = platform::metadata_follow(*canonical);
  if (!status || status->type != platform::FileType::directory) {
    return fail(kind_message_text(K::compression_unsupported, detail::client_root_not_directory));
  }
  return StagedClientView{std::move(*canonical), std::move(staged), limits};
}

LocResult<BundleIndex> load_index_from_bytes(const stdfs::path& root, Bytes index_bytes, const ReadLimits& limits) {
  std::map<std::string, Bytes, std::less<>> staged;
  // The caller's bytes become the only staged entry, filed under the index's own path.
  staged.emplace(std::string(poe_bundle::index_path), std::move(index_bytes));
  auto view = RIDOD_TRY(open_staged_client(root, std::move(staged), limits));
  auto index = poe_bundle::load_bundle_index(poe_bundle::ClientSource(std::move(view)));
  if (!index) return fail(kind_message_error(K::compression_unsupported, index.error()));
  return std::move(*index);
}

LocResult<Bytes> read_languages_bytes(const BundleIndex& index, std::string_view path) {
  // Two layers are unwrapped: a failed result means the read went wrong, an empty optional means
  // there is no such file. Both fail with the Languages kind, but with different details.
  auto bytes = poe_bundle::read_virtual_file(index, path);
  if (!bytes) return fail(kind_message_error(K::languages_unsupported, bytes.error()));
  if (!*bytes) return fail(kind_message_text(K::languages_unsupported, detail::languages_absent));
  return std::move(**bytes);
}

LocResult<void> verify_file_record(ByteView bytes, const Payload& record) {
  if (bytes.size() != record.size || localization_sha256_hex(bytes) != record.sha256) {
    return fail(kind_message_text(K::write_verification_failed, record.path));
  }
  return ok;
}

// The digest must come from these same bytes; only the size is taken from them here.
LocResult<void> verify_file_record(ByteView bytes, const Payload& record, std::string_view sha256_hex) {
  if (bytes.size() != record.size || sha256_hex != record.sha256) {
    return fail(kind_message_text(K::write_verification_failed, record.path));
  }
  return ok;
}

LocResult<void> verify_read_back(const FileDigest& back, const Payload& record) {
  if (back.size != record.size || back.sha256 != record.sha256) {
    return fail(kind_message_text(K::write_verification_failed, record.path));
  }
  return ok;
}

// Ownership of the index file is settled first, then the physical files, then the virtual ones,
// and the first mismatch ends the check. The index must have been loaded from the same root.
LocResult<void> verify_installed_localization(const stdfs::path& root, const LocalizationLedger& ledger,
                                              const Receipt& receipt, const BundleIndex& index) {
  const auto untracked = kind_message_text(K::restore_required, detail::uncommitted_or_untracked);
  if (!receipt.committed) return fail(untracked);
  const auto index_file = RIDOD_TRY(join_checked_under_root(root, poe_bundle::index_path));
  if (!ledger.ledger_records_file(root, index_file)) return fail(untracked);
  for (const auto& record : receipt.physical) {
    const auto file = RIDOD_TRY(join_checked_under_root(root, record.path));
    if (!ledger.ledger_records_file(root, file)) {
      return fail(kind_message_text(K::restore_required, detail::missing_ledger_ownership));
    }
    const auto bytes = RIDOD_TRY(read_file_capped_no_reparse(file, index_read_cap));
    RIDOD_TRY(verify_file_record(bytes, record));
  }
  // These files live inside the bundles, so they are read through the index. An absent one counts
  // as a failed verification, while an empty list passes.
  for (const auto& record : receipt.files) {
    auto bytes = poe_bundle::read_virtual_file(index, record.path);
    if (!bytes) return fail(kind_message_error(K::write_verification_failed, bytes.error()));
    if (!*bytes) return fail(kind_message_text(K::write_verification_failed, record.path));
    RIDOD_TRY(verify_file_record(**bytes, record));
  }
  return ok;
}

}  // namespace ridod::poe_localization

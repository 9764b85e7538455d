// The tools catalogue read from the data folder alone: the accepted copy,
// or the legacy copy while its migration is still due. Readers that need
// the catalogue's switches before (or without) any network load come here;
// the result is never stored.
#include <system_error>

#include "commands/signed_sources/signed_sources.hpp"

namespace ridod::signed_sources {
namespace {

using Kind = SignedSourceErrorKind;
namespace stdfs = std::filesystem;

enum class LegacyFile : std::uint8_t { missing, present };

// Whether one legacy file is there; any other failure to look is damage.
SignedResult<LegacyFile> look_at_legacy_file(const stdfs::path& path) {
  std::error_code ec;
  const auto status = stdfs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(Kind::cache_corrupt);
  if (ec || status.type() == stdfs::file_type::not_found) return LegacyFile::missing;
  return LegacyFile::present;
}

}  // namespace

std::pair<stdfs::path, stdfs::path> legacy_tools_document_paths(const stdfs::path& local_folder) {
  const auto folder = local_folder / "tools" / "_manifest";
  return {folder / "tools.json", folder / "tools.json.minisig"};
}

SignedResult<std::optional<Signed>> read_legacy_tools_document(const stdfs::path& local_folder) {
  const auto [document_path, signature_path] = legacy_tools_document_paths(local_folder);
  const auto document_there = RIDOD_TRY(look_at_legacy_file(document_path));
  const auto signature_there = RIDOD_TRY(look_at_legacy_file(signature_path));
  if (document_there == LegacyFile::missing && signature_there == LegacyFile::missing) {
    return std::optional<Signed>();
  }
  // One half alone, a folder, a link, an unreadable or oversized file: the
  // copy is damaged (the reader opens without following links).
  auto document = read_local_file_capped(document_path, tools_document_cap);
  if (!document) return fail(Kind::cache_corrupt);
  auto signature = read_local_file_capped(signature_path, default_signature_cap);
  if (!signature) return fail(Kind::cache_corrupt);
  auto pair = RIDOD_TRY(combine_signed_pair(std::move(*document), std::move(*signature)));
  return std::optional<Signed>(std::move(pair));
}

SignedResult<SignedSource> prepare_tools_source(const stdfs::path& local_folder) {
  SignedSource source = tools_source(local_folder);
  const bool pending = RIDOD_TRY(legacy_migration_pending(source, MigrationRecordForm::shared));
  std::optional<Signed> legacy;
  if (pending) {
    auto read = read_legacy_tools_document(local_folder);
    if (read) {
      legacy = std::move(*read);
    } else {
      log_manifest_event(source, "legacyRejected", kind_name(read.error()));
    }
  }
  RIDOD_TRY_VOID(migrate_legacy_signed_document(source, MigrationRecordForm::shared, legacy,
                                                tools_manifest_verifier({})));
  return source;
}

SignedResult<std::optional<content_rules::ToolsManifest>> read_tools_catalogue_from_data_folder(
    const stdfs::path& local_folder) {
  using Catalogue = std::optional<content_rules::ToolsManifest>;
  const SignedSource source = tools_source(local_folder);
  auto loaded = RIDOD_TRY(load_signed_document_with_fallback(source, tools_manifest_verifier({})));
  if (loaded) return Catalogue(loaded->document<content_rules::ToolsManifest>());
  const bool pending = RIDOD_TRY(legacy_migration_pending(source, MigrationRecordForm::shared));
  if (!pending) return Catalogue();
  auto legacy = RIDOD_TRY(read_legacy_tools_document(local_folder));
  if (!legacy) return Catalogue();
  auto parsed = RIDOD_TRY(verify_and_parse_tools_manifest(CacheLayout::v1, {}, *legacy));
  return Catalogue(std::move(parsed));
}

SignedResult<ToolFeatureFlags> read_tool_feature_flags(const stdfs::path& local_folder) {
  auto catalogue = RIDOD_TRY(read_tools_catalogue_from_data_folder(local_folder));
  if (!catalogue) return ToolFeatureFlags{};
  return ToolFeatureFlags{catalogue->feedback, catalogue->error_reports, catalogue->account_link_v2};
}

}  // namespace ridod::signed_sources

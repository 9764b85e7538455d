#include "commands/poe_localization/localization_status.hpp"

#include <algorithm>

#include "commands/poe_localization/staged_client.hpp"
#include "games/poe_bundle/languages_table.hpp"

namespace ridod::poe_localization {

namespace stdfs = std::filesystem;
using K = LocalizationErrorKind;

namespace {

struct ClientTable {
  std::string index_digest;
  BundleIndex index;
  poe_bundle::LanguagesTable table;
};

LocResult<ClientTable> read_client_table(const stdfs::path& root) {
  const auto index_file = RIDOD_TRY(join_checked_under_root(root, poe_bundle::index_path));
  auto bytes = RIDOD_TRY(read_file_capped_no_reparse(index_file, index_read_cap));
  auto digest = localization_sha256_hex(bytes);
  auto index = RIDOD_TRY(load_index_from_bytes(root, std::move(bytes), poe_bundle::poe1_read_limits));
  const auto languages = RIDOD_TRY(read_languages_bytes(index, languages_path));
  auto table = poe_bundle::parse_languages_table(languages);
  if (!table) return fail(kind_message_error(K::languages_unsupported, table.error()));
  return ClientTable{std::move(digest), std::move(index), std::move(*table)};
}

Fact fresh_fact(std::string value, const std::string& verified_at) {
  return Fact{std::move(value), "ledger", verified_at, FactState::ok};
}

Fact stale_fact(std::string value, const Receipt& receipt) {
  return Fact{std::move(value), "ledger", receipt.verified_at, FactState::stale};
}

std::string receipt_language(const Receipt& receipt) {
  return receipt.language ? std::string(language_text(*receipt.language)) : "none";
}

}  // namespace

std::string_view language_text(ledger::Language language) {
  return language == ledger::Language::zh_tw ? "zh-TW" : "zh-CN";
}

bool digest_matches(std::string_view digest, ByteView bytes) { return localization_sha256_hex(bytes) == digest; }

bool clean_restore_confirmed(const stdfs::path& root, const LocalizationLedger& ledger,
                             const std::vector<std::string>& paths) {
  if (paths.size() < 2 || std::find(paths.begin(), paths.end(), poe_bundle::index_path) == paths.end()) return false;
  std::vector<std::string> joined;
  std::vector<stdfs::path> files;
  for (const auto& path : paths) {
    auto file = join_checked_under_root(root, path);
    if (!file) return false;
    joined.push_back(ledger::path_text(*file));
    files.push_back(*file);
  }
  if (ledger.ledger_records_other_files(root, joined)) return false;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i] != poe_bundle::index_path && ledger::path_readable(files[i])) return false;
  }
  return true;
}

LocResult<bool> client_language_patched(const stdfs::path& folder) {
  const auto root = RIDOD_TRY(canonicalize_no_reparse(folder));
  if (path_entry_exists(root / "Content.ggpk")) return true;
  const auto client = RIDOD_TRY(read_client_table(root));
  return client.table.slots == poe_bundle::SlotState::exchanged;
}

LocResult<LocalizationStatusView> client_localization_status(const stdfs::path& folder,
                                                             const LocalizationLedger& ledger,
                                                             const std::vector<PackageMetadata>& packages,
                                                             const std::string& verified_at) {
  const auto root = RIDOD_TRY(canonicalize_no_reparse(folder));
  LocalizationStatusView status;
  if (path_entry_exists(root / "Content.ggpk")) {
    status.mechanism = "ggpk";
    status.tw = {false, AvailabilityReason::ggpk_unsupported, {}};
    status.cn = {false, AvailabilityReason::ggpk_unsupported, {}};
    status.official_repair_required = true;
    return status;
  }
  const auto client = RIDOD_TRY(read_client_table(root));
  const auto& d = client.index_digest;
  const bool exchanged = client.table.slots == poe_bundle::SlotState::exchanged;
  bool restorable = !exchanged;
  std::optional<std::string> original = exchanged ? std::nullopt : std::optional<std::string>(d);

  if (const auto receipt = ledger.find_poe_ledger_entry(root)) {
    const auto& r = *receipt;
    bool verified = false;
    if (r.language) {
      verified = r.applied_index_sha256 == d && verify_installed_localization(root, ledger, r, client.index).has_value();
    } else {
      verified = r.committed && r.source_index_sha256 == d && !exchanged &&
                 (!ledger.ledger_has_install(root) || (r.clean_restore && clean_restore_confirmed(root, ledger, *r.clean_restore)));
    }
    if (verified) {
      if (r.language) {
        status.skipped_files = r.skipped_files;
        status.compatibility_confirmation = r.compatibility_confirmation;
      }
      status.localization.installed_language = fresh_fact(receipt_language(r), verified_at);
      if (r.language && r.version) status.localization.patch_version = fresh_fact(*r.version, verified_at);
      if (r.language) {
        const auto backup = RIDOD_TRY(ledger.read_original_index_backup(root));
        if (backup && digest_matches(r.source_index_sha256, *backup)) {
          restorable = true;
          original = r.source_index_sha256;
        }
        for (auto h = r.history.rbegin(); h != r.history.rend(); ++h) {
          if (h->language != *r.language || !original || h->source_index_sha256 != *original) continue;
          if (r.version && h->version == *r.version) continue;
          const bool cached = std::any_of(packages.begin(), packages.end(),
                                          [&](const PackageMetadata& p) { return p.version == h->version; });
          if (!cached) continue;
          if (std::find(status.rollback_versions.begin(), status.rollback_versions.end(), h->version) ==
              status.rollback_versions.end()) {
            status.rollback_versions.push_back(h->version);
          }
        }
      }
    } else if (r.committed) {
      if (!exchanged && r.source_index_sha256 == d && !ledger.ledger_has_install(root)) {
        status.localization.installed_language = fresh_fact("none", verified_at);
        restorable = true;
      } else {
        status.localization.installed_language = stale_fact(receipt_language(r), r);
        if (r.language && r.version) status.localization.patch_version = stale_fact(*r.version, r);
      }
    }
  }

  std::optional<std::vector<LocalizationWarning>> chosen_warnings;
  if (restorable && original) {
    if (const auto chosen = select_package_metadata(packages, *original, std::nullopt)) {
      RIDOD_TRY(validate_package_metadata(packages[*chosen]));
      chosen_warnings = package_compatibility_warnings(packages[*chosen], *original);
    }
  }
  status.tw = restorable ? CompatibilityAvailability{true, std::nullopt, {}}
                         : CompatibilityAvailability{false, AvailabilityReason::restore_required, {}};
  if (chosen_warnings) {
    status.cn = {true,
                 chosen_warnings->empty() ? std::nullopt : std::optional(AvailabilityReason::version_mismatch),
                 *chosen_warnings};
  } else if (restorable) {
    status.cn = {false, AvailabilityReason::missing_compatible_package, {}};
  } else {
    status.cn = {false, AvailabilityReason::restore_required, {}};
  }
  status.mechanism = "bundles2";
  status.official_repair_required = false;
  return status;
}

}  // namespace ridod::poe_localization

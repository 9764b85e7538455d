/*
 * Works out which language state a client folder is in and which patches can go on it, and resets
 * a folder to a recorded clean baseline. The status path digests the index, parses the language
 * table out of that same index and weighs both against the ledger's receipt before it looks at the
 * cached packages. The reset path reloads the ledger under the game-file lock each time it needs
 * it, restores files where necessary and ends by saving a receipt whose source and applied digests
 * are equal. Status then reads that receipt as a client without a patch.
 */
#include "commands/poe_localization/localization_status.hpp"

#include <algorithm>

#include "commands/poe_localization/staged_client.hpp"
#include "commands/ledger/restore.hpp"
#include "core/base/utc_time.hpp"
#include "games/game_operations.hpp"
#include "games/poe_bundle/languages_table.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::poe_localization {

namespace stdfs = std::filesystem;
using K = LocalizationErrorKind;

namespace {

// All three parts come from one read of the index file, so the digest belongs to the very bytes
// the index and the table were parsed from.
struct ClientTable {
  std::string index_digest;
  BundleIndex index;
  poe_bundle::LanguagesTable table;
};

LocResult<ClientTable> read_client_table(const stdfs::path& root) {
  const auto index_file = RIDOD_TRY(join_checked_under_root(root, poe_bundle::index_path));
  auto bytes = RIDOD_TRY(read_file_capped_no_reparse(index_file, index_read_cap));
  // Has to come before the load, which takes the bytes over by move.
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

// Carries the time of the receipt's own last verification, not the present one, so the reader sees
// how old the claim is.
Fact stale_fact(std::string value, const Receipt& receipt) {
  return Fact{std::move(value), "ledger", receipt.verified_at, FactState::stale};
}

// A receipt without a language records a clean baseline, hence "none".
std::string receipt_language(const Receipt& receipt) {
  return receipt.language ? std::string(language_text(*receipt.language)) : "none";
}

}  // namespace

std::string_view language_text(ledger::Language language) {
  return language == ledger::Language::zh_tw ? "zh-TW" : "zh-CN";
}

bool digest_matches(std::string_view digest, ByteView bytes) { return localization_sha256_hex(bytes) == digest; }

// Confirms a finished restore from the relative paths it covered: the list must name the index and
// at least one other file, the ledger may hold no records outside the list, and every listed file
// but the index must be gone. The index alone gives false; the index plus one bundle gives true
// once that bundle cannot be read. The index content is not looked at, so the caller compares its
// digest first.
bool clean_restore_confirmed(const stdfs::path& root, const LocalizationLedger& ledger,
                             const std::vector<std::string>& paths) {
  if (paths.size() < 2 || std::find(paths.begin(), paths.end(), poe_bundle::index_path) == paths.end()) return false;
  std::vector<std::string> joined;
  std::vector<stdfs::path> files;
  // Fills both lists in the order of the input, which lets the last loop match files[i] with
  // paths[i].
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

// A folder with "Content.ggpk" answers true without its tables being read. An index or table that
// cannot be read is an error, not false.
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
  // These two travel together: whether the stock index can be had, and its digest. Unexchanged
  // slots mean it is the one on disk; otherwise only a matching ledger backup can supply it
  // further down.
  bool restorable = !exchanged;
  std::optional<std::string> original = exchanged ? std::nullopt : std::optional<std::string>(d);

  if (const auto receipt = ledger.find_poe_ledger_entry(root)) {
    const auto& r = *receipt;
    bool verified = false;
    if (r.language) {
      // The cheap digest comparison comes first, so the full check of the installed files runs
      // only when the index is the one this patch wrote.
      verified = r.applied_index_sha256 == d && verify_installed_localization(root, ledger, r, client.index).has_value();
    } else {
      // A clean receipt holds only while the index is still its source, the slots are stock and
      // the ledger either has no install records or has just those of a confirmed clean restore.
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
        // A missing or differing backup is no error: a client with exchanged slots then stays not
        // restorable, and both languages report restore_required. A backup that cannot be read
        // fails the whole status.
        const auto backup = RIDOD_TRY(ledger.read_original_index_backup(root));
        if (backup && digest_matches(r.source_index_sha256, *backup)) {
          restorable = true;
          original = r.source_index_sha256;
        }
        // Goes from the last history entry to the first and keeps versions of the same language
        // and source index that are still cached, each once. With history 1, 2, 1, 3 and version 3
        // installed, the list becomes 1, 2.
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
      // Reached only by receipts that name a language, as a clean one in this state was verified
      // above. The index is back at the patch's source and no install records remain, so the patch
      // is gone and "none" is a fresh fact.
      if (!exchanged && r.source_index_sha256 == d && !ledger.ledger_has_install(root)) {
        status.localization.installed_language = fresh_fact("none", verified_at);
        restorable = true;
      } else {
        status.localization.installed_language = stale_fact(receipt_language(r), r);
        if (r.language && r.version) status.localization.patch_version = stale_fact(*r.version, r);
      }
    }
  }

  // Unset means no package fits, an empty list means an exact fit, and a filled list still offers
  // the package but with version_mismatch as the reason.
  std::optional<std::vector<LocalizationWarning>> chosen_warnings;
  if (restorable && original) {
    // Selection uses the digest of the stock index, since on a patched client the digest on disk
    // is that of the patched one.
    if (const auto chosen = select_package_metadata(packages, *original, std::nullopt)) {
      RIDOD_TRY(validate_package_metadata(packages[*chosen]));
      chosen_warnings = package_compatibility_warnings(packages[*chosen], *original);
    }
  }
  // This language needs no cached package, only a stock index to start from.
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

namespace {

std::string now_rfc3339() {
  // A clock set before 1970 gives a negative count, which is raised to 0 and so formats as the
  // epoch.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(platform::wall_now().time_since_epoch()).count();
  return format_rfc3339(UtcTime{seconds < 0 ? 0 : seconds, 0}, UtcSuffix::z);
}

LocResult<InstallLedgerStore> load_store(const ResetEnvironment& environment) {
  return InstallLedgerStore::load(environment.ledger_path, ledger::PoeGame::poe1);
}

}  // namespace

// Takes the lock in two short blocks and lets it go in between, so the caller's check runs without
// it. The receipt read in the first block is passed on as the earlier state;
// record_clean_poe_baseline takes the lock again itself for the final save.
LocResult<ledger::RestoreResultView> reset_poe_localization_blocking(const ResetEnvironment& environment,
                                                                     const stdfs::path& folder) {
  auto canonical = platform::canonicalize(folder);
  if (!canonical) return fail(error_text(canonical.error()));
  const auto root = std::move(*canonical);
  if (path_entry_exists(root / "Content.ggpk")) return fail(std::string(ggpk_reset_refused_text));
  RIDOD_TRY(environment.check(root));
  std::optional<Receipt> before;
  {
    auto lock = async::lock_game_file_operations();
    auto store = RIDOD_TRY(load_store(environment));
    before = store.find_poe_ledger_entry(root);
  }
  RIDOD_TRY(environment.check(root));
  bool unchanged = false;
  {
    auto lock = async::lock_game_file_operations();
    auto store = RIDOD_TRY(load_store(environment));
    // Without install records and with the index still at the receipt's source there is nothing to
    // restore. A failed read leaves the flag false, so the restore is tried instead of the reset
    // ending here.
    if (before && !store.ledger_has_install(root)) {
      const auto index_file = RIDOD_TRY(join_checked_under_root(root, poe_bundle::index_path));
      auto bytes = read_file_capped_no_reparse(index_file, index_read_cap);
      unchanged = bytes && localization_sha256_hex(*bytes) == before->source_index_sha256;
    }
  }
  auto result = RIDOD_TRY(record_clean_poe_baseline(before, unchanged, environment, root));
  // Also runs when the restore reported files that need repair, because that comes back as a
  // result and not as an error.
  if (environment.record_facts) environment.record_facts(root);
  return result;
}

LocResult<ledger::RestoreResultView> record_clean_poe_baseline(const std::optional<Receipt>& before, bool unchanged,
                                                               const ResetEnvironment& environment,
                                                               const stdfs::path& root) {
  ledger::RestoreResultView result;
  const auto index_file = RIDOD_TRY(join_checked_under_root(root, poe_bundle::index_path));
  if (!unchanged) {
    auto restored =
        ledger::restore_originals_from_ledger(environment.ledger_path, "poe1", ledger::path_text(root), index_file);
    if (restored) {
      result = std::move(*restored);
      // Files still in need of repair mean the client is not clean, so no new baseline is recorded
      // and the earlier receipt is not replaced here.
      if (result.needs_repair != 0) return result;
    } else {
      // An apply stopped after it recorded only files it had not created
      // yet leaves nothing to undo; the ledger's fallback then finds no
      // ".bak" copy. With the index still the one the receipt started
      // from, the client is the game's own and the baseline is recorded.
      auto bytes = read_file_capped_no_reparse(index_file, index_read_cap);
      const bool untouched = restored.error() == ledger::no_backup_found_text && before && bytes &&
                             localization_sha256_hex(*bytes) == before->source_index_sha256;
      if (!untouched) return fail(std::move(restored).error());
    }
  }
  // Read only after the restore, which may have replaced the index; the new receipt must name the
  // bytes now on disk.
  auto bytes = RIDOD_TRY(read_file_capped_no_reparse(index_file, index_read_cap));
  const auto digest = localization_sha256_hex(bytes);
  auto client = poe_bundle::ClientRoot::open(root, poe_bundle::poe1_read_limits);
  if (!client) return fail(error_text(client.error()));
  auto index = poe_bundle::load_bundle_index(poe_bundle::ClientSource(std::move(*client)));
  if (!index) return fail(error_text(index.error()));
  auto languages = poe_bundle::read_virtual_file(*index, languages_path);
  if (!languages) return fail(error_text(languages.error()));
  if (!*languages) return fail(kind_message_text(K::languages_unsupported, detail::missing_languages));
  auto table = poe_bundle::parse_languages_table(**languages);
  // A table that cannot be parsed does not stop the reset; it only keeps the receipt from being
  // committed.
  const bool stock = table && table->slots == poe_bundle::SlotState::original;

  auto lock = async::lock_game_file_operations();
  auto store = RIDOD_TRY(load_store(environment));
  Receipt receipt;
  receipt.source_index_sha256 = digest;
  receipt.applied_index_sha256 = digest;
  // Keeps the earlier versions on record, so they can be offered for rollback again after a later
  // install.
  if (before) receipt.history = before->history;
  receipt.verified_at = now_rfc3339();
  // Commits only when an earlier receipt already named this same index and the slots are stock. A
  // first reset without a receipt therefore saves an uncommitted one, which status does not report
  // as verified; a second reset over the same stock index commits it.
  receipt.committed = before && before->source_index_sha256 == digest && stock;
  store.put_poe_ledger_entry(root, std::move(receipt));
  RIDOD_TRY(store.persist_ledger());
  return result;
}

}  // namespace ridod::poe_localization

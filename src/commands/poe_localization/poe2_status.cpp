/*
 * Builds the read-only status of a second-game client from three sources: the index on disk, the
 * ledger's receipt and the cached packages. Whether the receipt verifies against the index is
 * settled first, and nearly every later field branches on that one flag. A verified install is
 * judged by its unpatched index, taken from the ledger's backup, while an unverified one is judged
 * by the index on disk. A client that needs repair gets no language offer, whatever packages are
 * cached.
 */
#include "commands/poe_localization/poe2_status.hpp"

#include <algorithm>

#include "commands/poe_localization/poe2_install.hpp"
#include "commands/poe_localization/staged_client.hpp"
#include "core/crypto/sha256.hpp"
#include "games/poe_bundle/languages_table.hpp"
#include "platform/fs.hpp"

namespace ridod::poe_localization {

namespace stdfs = std::filesystem;
using K = LocalizationErrorKind;
using W = LocalizationWarning;

namespace {

// Whether the slot recipe accepts the index's Languages table; any failure
// on the way only means it does not.
bool poe2_slot_possible(const BundleIndex& index, std::string_view languages_digest) {
  auto bytes = read_languages_bytes(index, poe2_languages_path);
  if (!bytes || languages_digest.empty() || localization_sha256_hex(*bytes) != languages_digest) return false;
  const auto digest = crypto::sha256(std::span<const std::uint8_t>(*bytes));
  // This digest is computed from the same bytes it is passed along with, so it cannot by itself
  // tell a foreign table; the comparison with languages_digest above does that.
  poe_bundle::Sha256 expected{};
  std::copy(digest.begin(), digest.end(), expected.begin());
  return poe_bundle::patch_poe2_languages_recipe(*bytes, poe_bundle::poe2_languages_recipe, expected).has_value();
}

// Separates an install that took the language slot from one whose slot was skipped. The path must
// match exactly, letter case included.
bool receipt_lists_languages(const Receipt& receipt) {
  return std::any_of(receipt.files.begin(), receipt.files.end(),
                     [](const ledger::Payload& p) { return p.path == poe2_languages_path; });
}

// A fresh fact carries the time of this request, a stale one the time at which the receipt was
// last verified.
Fact poe2_fresh_fact(std::string value, const std::string& verified_at) {
  return Fact{std::move(value), "ledger", verified_at, FactState::ok};
}

Fact poe2_stale_fact(std::string value, const Receipt& receipt) {
  return Fact{std::move(value), "ledger", receipt.verified_at, FactState::stale};
}

}  // namespace

std::string_view poe2_languages_source_sha256() { return RIDOD_POE2_LANGUAGES_SHA256; }

LocResult<LocalizationStatusView> poe2_client_status(const Poe2StatusRequest& request,
                                                     const LocalizationLedger& ledger,
                                                     const std::vector<Poe2PackageMetadata>& packages) {
  const auto& root = request.root;
  if (path_entry_exists(root / "Content.ggpk")) {
    return fail(kind_message_text(K::official_client_confirmation, poe2_ggpk_read_only_detail));
  }
  const auto index_file = RIDOD_TRY(join_checked_under_root(root, poe_bundle::index_path));
  auto index_bytes = RIDOD_TRY(read_file_capped_no_reparse(index_file, index_read_cap));
  // The digest has to be taken before the bytes are moved into the index loader on the next step.
  const auto d = localization_sha256_hex(index_bytes);
  const auto index = RIDOD_TRY(load_index_from_bytes(root, std::move(index_bytes), poe_bundle::poe2_read_limits));
  const auto receipt = ledger.find_poe_ledger_entry(root);

  // The tests run left to right, so file verification happens only when the index digest already
  // matches. A true result implies that the receipt exists and names a language, which the later
  // dereferences rely on.
  const bool verified = receipt && receipt->language && receipt->applied_index_sha256 == d &&
                        verify_installed_localization(root, ledger, *receipt, index).has_value();
  LocalizationStatusView status;
  status.language_slot = !verified                            ? LanguageSlot::unknown
                         : receipt_lists_languages(*receipt) ? LanguageSlot::yes
                                                              : LanguageSlot::no;

  // A verified install without the Languages file leaves both the language and the patch version
  // unset: its files are in place, but the slot was never switched.
  if (verified && receipt_lists_languages(*receipt)) {
    status.localization.installed_language = poe2_fresh_fact("zh-CN", request.verified_at);
    if (receipt->version) status.localization.patch_version = poe2_fresh_fact(*receipt->version, request.verified_at);
  } else if (!verified && receipt && receipt->committed) {
    const auto& r = *receipt;
    // With a receipt that names no language and has source digest A, an index hashing to A and no
    // install in the ledger gives a fresh "none". An index hashing to B, or an install still in
    // the ledger, gives a stale "none".
    if (!r.language && r.source_index_sha256 == d && !ledger.ledger_has_install(root)) {
      status.localization.installed_language = poe2_fresh_fact("none", request.verified_at);
    } else if (!r.language) {
      status.localization.installed_language = poe2_stale_fact("none", r);
    } else if (receipt_lists_languages(r)) {
      status.localization.installed_language = poe2_stale_fact(std::string(language_text(*r.language)), r);
    }
  }

  bool repair = false;
  // The bundle names in the loaded index are tested first. The folder is searched for residue only
  // when the ledger knows no install there, since a known install explains such files.
  if (!verified) {
    if (index_has_libggpk3_bundles(index)) {
      repair = true;
    } else if (!ledger.ledger_has_install(root)) {
      repair = RIDOD_TRY(find_legacy_poe2_residue(root));
    }
  }

  bool slot_possible = false;
  if (!verified) {
    slot_possible = poe2_slot_possible(index, request.languages_digest);
  } else {
    // The index on disk already points at the patched table, which the recipe would not accept, so
    // the backup is judged instead. A missing, differing or unloadable backup only leaves the slot
    // impossible; a failed read ends the status.
    const auto copy = RIDOD_TRY(ledger.read_original_index_backup(root));
    if (copy && localization_sha256_hex(*copy) == receipt->source_index_sha256) {
      if (auto original = load_index_from_bytes(root, *copy, poe_bundle::poe2_read_limits)) {
        slot_possible = poe2_slot_possible(*original, request.languages_digest);
      }
    }
  }

  // Packages are matched by the unpatched index. If A was patched into B, the disk hashes to B,
  // yet a package made for A still matches.
  const auto& s = verified ? receipt->source_index_sha256 : d;
  if (repair) {
    status.cn = {false, AvailabilityReason::steam_verify_required, {}};
  } else if (packages.empty()) {
    status.cn = {false, AvailabilityReason::missing_compatible_package, {}};
  } else {
    // Preference runs from same index and same build, to same index only, to the first package in
    // the list. The last step needs a non-empty list, which the branch above ensures. Both
    // fallbacks end in a version mismatch warning.
    auto picked = std::find_if(packages.begin(), packages.end(), [&](const Poe2PackageMetadata& p) {
      return p.source_index_sha256 == s && p.client_build.value == request.client_build;
    });
    if (picked == packages.end()) {
      picked = std::find_if(packages.begin(), packages.end(),
                            [&](const Poe2PackageMetadata& p) { return p.source_index_sha256 == s; });
    }
    if (picked == packages.end()) picked = packages.begin();
    std::vector<LocalizationWarning> reasons;
    if (picked->source_index_sha256 != s || picked->client_build.value != request.client_build) {
      reasons.push_back(W::version_mismatch);
    }
    if (!slot_possible) reasons.push_back(W::language_slot_skipped);
    // The warnings may hold both problems, but only one reason is given, and the skipped slot
    // takes precedence over the version mismatch. The language stays available in either case.
    std::optional<AvailabilityReason> reason;
    if (!slot_possible) {
      reason = AvailabilityReason::language_slot_skipped;
    } else if (!reasons.empty()) {
      reason = AvailabilityReason::version_mismatch;
    }
    status.cn = {true, reason, std::move(reasons)};
  }
  status.tw = {false, AvailabilityReason::unsupported_language, {}};

  if (verified) {
    const auto& r = *receipt;
    // History is walked from its last entry back, and repeated versions are listed once. With
    // entries 1.0, 1.1, 1.0, 1.2 for this source, 1.2 installed and all of them cached, the result
    // is 1.0, 1.1.
    for (auto h = r.history.rbegin(); h != r.history.rend(); ++h) {
      if (h->language != ledger::Language::zh_cn || h->source_index_sha256 != s) continue;
      if (r.version && h->version == *r.version) continue;
      const bool cached = std::any_of(packages.begin(), packages.end(),
                                      [&](const Poe2PackageMetadata& p) { return p.package_version == h->version; });
      if (!cached) continue;
      if (std::find(status.rollback_versions.begin(), status.rollback_versions.end(), h->version) ==
          status.rollback_versions.end()) {
        status.rollback_versions.push_back(h->version);
      }
    }
    status.skipped_files = r.skipped_files;
    status.compatibility_confirmation = r.compatibility_confirmation;
  }
  status.mechanism = "bundles2";
  status.official_repair_required = repair;
  return status;
}

}  // namespace ridod::poe_localization

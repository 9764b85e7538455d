/*
 * Keeps the prepared localization plans of the process in memory and lets one operation at a time
 * work on an installation. Both prepare entries run through the same frame: mark the installation
 * busy, run the caller's check, drop expired plans, build the new plan under the plan lock and
 * store it under its identifier. Applying takes the plan out again, so it can be used once, and
 * from then on its staging folder is removed however the apply ends. The plan map and the set of
 * busy installations have separate mutexes; the apply entry takes the game-file lock before
 * either.
 */
#include "commands/poe_localization/plan_registry.hpp"

#include <algorithm>
#include <chrono>

#include "core/base/utc_time.hpp"
#include "core/crypto/hex.hpp"
#include "core/text/unicode.hpp"
#include "games/game_operations.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::poe_localization {

namespace stdfs = std::filesystem;
using K = LocalizationErrorKind;

namespace {

void report_registry_progress(const ProgressSink& progress, LocalizationProgress value) {
  if (progress) progress(value);
}

// A plan's staging folder goes with the plan; a failure to remove it only
// leaves it for the next run's first prepare.
void drop_staging_folder(const stdfs::path& folder) {
  if (!folder.empty()) (void)platform::remove_tree(folder);
}

// An identifier is 32 nonce bytes written as two lowercase hex digits each, hence 64 characters.
// The cleanup of the plans folder removes only entries with such a name and leaves anything else
// there alone.
bool is_plan_folder_name(std::string_view name) {
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The initialiser is positional, so its order must follow the fields of LocalizationPlanView:
// `tracked` lands in `restores_current` and `needs_confirmation` in the field after it. Swapping
// those two would still compile.
LocalizationPlanView view_of(const LocalizationPlan& plan) {
  return LocalizationPlanView{plan.plan_id,          plan.language, plan.version,          plan.expires_at,
                              plan.baseline_digest,  plan.targets,  plan.physical,         plan.tracked,
                              plan.needs_confirmation, plan.warnings, plan.skipped,
                              plan.poe2 ? std::optional<Poe2PlanSummary>(poe2_plan_summary(*plan.poe2))
                                        : std::nullopt};
}

}  // namespace

// Separators are unified before trailing ones are stripped, so "C:/Games/PoE/" and "c:\Games\PoE"
// both become "c:\games\poe".
std::string installation_key(const stdfs::path& path) {
  std::string text = ledger::path_text(path);
  std::replace(text.begin(), text.end(), '/', '\\');
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return text::to_lower(text);
}

std::string plan_id_of(const PlanNonce& nonce) { return crypto::hex_lower(std::span<const std::uint8_t>(nonce)); }

OperationGuard::~OperationGuard() {
  // A moved-from guard has a null `active_` and releases nothing, so the key is erased once, by
  // the last holder. The shared pointer keeps the set alive even if the registry goes first.
  if (!active_) return;
  std::lock_guard lock(active_->mutex);
  active_->keys.erase(key_);
}

LocalizationRegistry& LocalizationRegistry::process_wide() {
  // Allocated and not deleted, so the registry stays usable for code that still runs while static
  // objects are destroyed at exit.
  static LocalizationRegistry* registry = new LocalizationRegistry();
  return *registry;
}

LocResult<OperationGuard> LocalizationRegistry::begin_localization_operation(const stdfs::path& root) {
  const auto canonical = RIDOD_TRY(canonicalize_no_reparse(root));
  auto key = installation_key(canonical);
  std::lock_guard lock(active_->mutex);
  // The insert is both the test and the claim, so two callers cannot both find the key free.
  if (!active_->keys.insert(key).second) {
    return fail(kind_message_text(K::operation_in_progress, detail::installation));
  }
  return OperationGuard(std::move(key), active_);
}

std::size_t LocalizationRegistry::plan_count() {
  std::lock_guard lock(plans_mutex_);
  return plans_.size();
}

// The caller must hold `plans_mutex_`, which covers both the flag and the map. Folders of
// registered plans are skipped.
void LocalizationRegistry::empty_plans_folder_once(const stdfs::path& plans_dir) {
  if (plans_folder_emptied_) return;
  // Set before the listing, so a folder that cannot be listed is not tried again by this registry.
  plans_folder_emptied_ = true;
  auto listing = platform::list_directory(plans_dir);
  if (!listing) return;
  for (const auto& entry : *listing) {
    if (is_plan_folder_name(entry.name) && !plans_.contains(entry.name)) drop_staging_folder(plans_dir / entry.name);
  }
}

LocResult<LocalizationPlanView> LocalizationRegistry::prepare_and_register_plan(
    const PrepareCall& call, const LocalizationLedger& ledger, const std::vector<CachedPackage>& packages,
    const PreCheck& check, const poe_bundle::ChunkCodec& codec, const ProgressSink& progress) {
  // The lambda captures by reference, which holds because the frame calls it before returning.
  return register_prepared_plan(
      call, check,
      [&](const std::string& plan_id) {
        PrepareRequest request{call.root, call.language, call.previous_version, call.plans_dir, plan_id, call.now};
        return prepare_localization_plan(request, ledger, packages, codec, progress);
      },
      progress);
}

LocResult<LocalizationPlanView> LocalizationRegistry::register_poe2_plan(const PrepareCall& call,
                                                                         const PreCheck& check,
                                                                         const Poe2Prepare& prepare,
                                                                         const ProgressSink& progress) {
  return register_prepared_plan(call, check, prepare, progress);
}

LocResult<LocalizationPlanView> LocalizationRegistry::register_prepared_plan(const PrepareCall& call,
                                                                             const PreCheck& check,
                                                                             const PrepareBody& prepare,
                                                                             const ProgressSink& progress) {
  // Declared before the plan lock and so destroyed after it: the busy set's mutex is not taken
  // while the plan map is still locked.
  auto guard = RIDOD_TRY(begin_localization_operation(call.root));
  RIDOD_TRY(check(call.root));
  report_registry_progress(progress, {});
  std::lock_guard lock(plans_mutex_);
  if (auto made = platform::make_directories(call.plans_dir); !made) {
    return fail(kind_message_error(K::write_verification_failed, made.error()));
  }
  empty_plans_folder_once(call.plans_dir);
  // Expired plans go before the capacity test, so they do not use up places. A plan with
  // `expires_at` 1600 is dropped at 1600 and kept at 1599, the same boundary the take uses.
  for (auto it = plans_.begin(); it != plans_.end();) {
    if (it->second.expires_at <= call.now) {
      drop_staging_folder(it->second.staging_dir);
      it = plans_.erase(it);
    } else {
      ++it;
    }
  }
  if (plans_.size() >= plan_registry_capacity) {
    return fail(kind_message_text(K::operation_in_progress, detail::too_many_plans));
  }
  const auto plan_id = plan_id_of(call.nonce);
  // Must come before the prepare: a repeated nonce names the same staging folder, and the cleanup
  // after a failed prepare would delete the files of the plan already registered.
  if (plans_.contains(plan_id)) return fail(kind_message_text(K::operation_in_progress, detail::plan_nonce_reused));

  // Runs with `plans_mutex_` held, so takes and counts wait until it is done. The body must not
  // call registry methods that lock the map, since the mutex is not recursive.
  auto plan = prepare(plan_id);
  if (!plan) {
    // What a failed prepare staged is of no use to anyone.
    if (auto plans = platform::canonicalize(call.plans_dir)) drop_staging_folder(*plans / plan_id);
    return fail(std::move(plan).error());
  }
  // Copied out before the next line moves the plan into the map.
  auto view = view_of(*plan);
  plans_.insert_or_assign(plan_id, std::move(*plan));
  report_registry_progress(progress, {1, std::nullopt, std::nullopt, std::nullopt, 1, LocalizationPhase::ready});
  return view;
}

// An unknown identifier, another installation or the other edition fails without touching the map,
// so the plan stays available to its rightful caller. Past those checks the plan is consumed: an
// expired or unconfirmed one loses its staging folder here and must be prepared again. On success
// the caller takes over the staging folder and has to remove it.
LocResult<LocalizationPlan> LocalizationRegistry::take_prepared_localization_plan(const stdfs::path& canonical_root,
                                                                                  const std::string& plan_id,
                                                                                  bool confirmed, std::uint64_t now,
                                                                                  PlanEdition edition) {
  std::lock_guard lock(plans_mutex_);
  auto found = plans_.find(plan_id);
  if (found == plans_.end()) return fail(kind_message_text(K::plan_expired, detail::unknown_plan));
  if (installation_key(found->second.root) != installation_key(canonical_root) ||
      found->second.poe2.has_value() != (edition == PlanEdition::poe2)) {
    return fail(kind_message_text(K::plan_expired, detail::installation_changed));
  }
  // Moved out first, because the erase destroys the map's element.
  auto plan = std::move(found->second);
  plans_.erase(found);
  if (now >= plan.expires_at) {
    drop_staging_folder(plan.staging_dir);
    return fail(kind_message_text(K::plan_expired, detail::expired));
  }
  if (plan.needs_confirmation && !confirmed) {
    drop_staging_folder(plan.staging_dir);
    return fail(kind_message_text(K::install_confirmation, detail::this_plan));
  }
  return plan;
}

LocResult<LocalizationStatusView> LocalizationRegistry::apply_prepared_localization_plan(
    const ApplyCall& call, LocalizationLedger& ledger, const std::vector<PackageMetadata>& packages,
    const PreCheck& check, const ProgressSink& progress) {
  auto guard = RIDOD_TRY(begin_localization_operation(call.root));
  const auto canonical = RIDOD_TRY(canonicalize_no_reparse(call.root));
  auto plan = RIDOD_TRY(take_prepared_localization_plan(canonical, call.plan_id, call.confirmed, call.now,
                                                        PlanEdition::poe1));
  // Covers every return below, success included. It refers to the path inside `plan`, which is
  // declared earlier and therefore outlives it.
  struct DropStaging {
    const stdfs::path& folder;
    ~DropStaging() { drop_staging_folder(folder); }
  } drop{plan.staging_dir};
  if (path_entry_exists(canonical / "Content.ggpk")) {
    return fail(kind_message_text(K::official_client_confirmation, detail::ggpk_unsupported));
  }
  // The package list may have changed since the prepare, so a zh_cn plan must still match a listed
  // package. One that carries no package counts as not listed.
  if (plan.language == Language::zh_cn) {
    const bool listed = plan.package && std::any_of(packages.begin(), packages.end(), [&](const PackageMetadata& p) {
                          return same_package(p, *plan.package);
                        });
    if (!listed) return fail(kind_message_text(K::package_incompatible, detail::native_catalog_changed));
  }
  // The receipt has to be completed before the plan goes to `apply_prepared_plan`. It ties the
  // accepted warnings to the index digest of the package they were shown for.
  if (!plan.warnings.empty() && plan.package) {
    plan.receipt.compatibility_confirmation =
        ledger::CompatibilityConfirmation{plan.warnings, plan.package->source_index_sha256};
  }
  RIDOD_TRY(apply_prepared_plan(plan, ledger, check, call.verified_at, progress));
  auto status = RIDOD_TRY(client_localization_status(canonical, ledger, packages, call.verified_at));
  report_registry_progress(progress, {1, std::nullopt, std::nullopt, std::nullopt, 1, LocalizationPhase::complete});
  return status;
}

LocResult<LocalizationStatusView> run_poe_localization_apply(LocalizationRegistry& registry,
                                                             const ApplyEnvironment& environment,
                                                             const stdfs::path& root, const std::string& plan_id,
                                                             bool confirmed) {
  // Held until return, so the ledger is loaded, used and reported on under one lock.
  auto lock = async::lock_game_file_operations();
  auto ledger = RIDOD_TRY(InstallLedgerStore::load(environment.ledger_path, ledger::PoeGame::poe1));
  auto packages = RIDOD_TRY(environment.list_packages());
  const auto wall = platform::wall_now();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
  // A clock before 1970 gives negative seconds; cast directly, -1 would become the largest 64-bit
  // value and make plans look expired. The same `now` serves the expiry check and the
  // `verified_at` text.
  const std::uint64_t now = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
  const auto verified_at = format_rfc3339(UtcTime{static_cast<std::int64_t>(now), 0}, UtcSuffix::z);
  ApplyCall call{root, plan_id, confirmed, now, verified_at};
  return registry.apply_prepared_localization_plan(call, ledger, packages, environment.check, environment.progress);
}

}  // namespace ridod::poe_localization

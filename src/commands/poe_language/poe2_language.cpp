/*
 * Carries out the second game's language commands: preparing a plan, applying it, reporting status
 * and resetting to the client's own files. Each command canonicalizes the install path, and all
 * but status also insist on a ready Steam install. The ledger is loaded afresh once the game-file
 * lock is held, and the install is worked on or judged under that same lock. Apply and reset
 * refresh the tools' facts last, after the lock is released, because that refresh runs the status
 * command, which takes the lock itself.
 */
#include "commands/poe_language/language_bodies.hpp"

#include <optional>

#include "commands/poe_language/language_forms.hpp"
#include "commands/poe_language/package_store.hpp"
#include "commands/poe_localization/guarded_files.hpp"
#include "commands/poe_localization/localization_ledger.hpp"
#include "commands/poe_localization/poe2_plan.hpp"
#include "commands/poe_localization/poe2_restore.hpp"
#include "commands/poe_localization/poe2_status.hpp"
#include "games/game_operations.hpp"
#include "games/poe_bundle/bundle_index.hpp"
#include "platform/fs.hpp"

namespace ridod::poe_language {

namespace stdfs = std::filesystem;
namespace pl = poe_localization;
using K = pl::LocalizationErrorKind;

namespace {

json::Value unavailable(std::string_view reason) {
  return json::Value(json::Object{{"available", false}, {"reason", json::Value(reason)}});
}

// The status of an install the ledger cannot speak for: a client other
// than Steam, or a Steam install without its index (whose simplified entry
// alone names the missing index).
json::Value status_without_ledger(std::string_view mechanism, std::string_view reason,
                                  std::optional<std::string_view> cn_reason = std::nullopt) {
  // Only the mechanism is set; the rest of the view keeps its defaults, and the two language
  // entries made from it are replaced below.
  pl::LocalizationStatusView view;
  view.mechanism = std::string(mechanism);
  auto status = status_json(view);
  status.as_object().insert_or_assign("tw", unavailable(reason));
  // With "missingCompatiblePackage" and "missingIndex" passed in, tw gets the first and cn the
  // second; with "epicReadOnly" alone, both get that one.
  status.as_object().insert_or_assign("cn", unavailable(cn_reason.value_or(reason)));
  return status;
}

// The client view of a Steam install's status and its ledger.
json::Value steam_client_json(const pl::LocalizationStatusView& status, const pl::InstallLedgerStore& store,
                              const stdfs::path& root, const std::string& build) {
  Poe2ClientFields fields;
  fields.region = "steam";
  fields.client_build = build;
  fields.steam = true;
  const auto receipt = store.find_poe_ledger_entry(root);
  // A receipt alone is not enough to offer a restore: the ledger must also hold the install.
  fields.can_restore = receipt.has_value() && store.ledger_has_install(root);
  // A slot that is neither yes nor no leaves the field unset, so the client can tell unknown from
  // disabled.
  if (status.language_slot == pl::LanguageSlot::yes) fields.language_slot_enabled = true;
  if (status.language_slot == pl::LanguageSlot::no) fields.language_slot_enabled = false;
  if (receipt) fields.partial_patch_version = receipt->version;
  return client_json(status_json(status), fields);
}

// The two strings are owned by the sink, but `services` is held by reference and must outlive it.
pl::ProgressSink poe2_sink(const LanguageServices& services, std::string install_path, std::string operation) {
  return [&services, install_path = std::move(install_path), operation = std::move(operation)](
             const pl::LocalizationProgress& progress) {
    emit_localization_progress(services, Game::poe2, install_path, operation, progress);
  };
}

// The check the library runs before each write of an apply: the game is
// not running and the install is still the Steam build the plan was for.
pl::PreCheck poe2_apply_check(const LanguageServices& services, std::string build) {
  // `build` is the one read at the start of the apply call, so a Steam update that lands between
  // two writes ends the apply as an expired plan. `services` is held by reference and must outlive
  // the check.
  return [&services, build = std::move(build)](const stdfs::path& root) -> LocResult<void> {
    RIDOD_TRY(services.running_check(Game::poe2, root));
    const auto now = RIDOD_TRY(check_poe2_install_ready(services, root));
    if (now != build) return fail(pl::kind_message_text(K::plan_expired, "Steam build changed"));
    return ok;
  };
}

// True when `inner` lies in `outer` or is it, compared by whole components.
bool poe2_path_within(const stdfs::path& inner, const stdfs::path& outer) {
  // With outer /games/poe2, /games/poe2/plans is within, while /games/poe2-plans is not: its last
  // component differs as a whole, although the text starts the same. Components are compared
  // exactly as spelled.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o) {
    // A trailing separator on `outer` gives an empty last component, which has no counterpart in
    // `inner` and must not count as a difference.
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
    ++i;
  }
  return true;
}

// The Steam install's status from the loaded ledger; the caller holds
// the game-file lock.
LocResult<json::Value> steam_status(const LanguageServices& services, const pl::InstallLedgerStore& store,
                                    const stdfs::path& root, const std::string& build,
                                    const std::vector<pl::Poe2PackageMetadata>& packages) {
  // These fields serve only the answer for a missing index; the usual answer builds its own in
  // steam_client_json. Restore can still be offered when the index is gone, since it depends on
  // the ledger alone.
  Poe2ClientFields fields;
  fields.region = "steam";
  fields.client_build = build;
  fields.steam = true;
  const auto receipt = store.find_poe_ledger_entry(root);
  fields.can_restore = receipt.has_value() && store.ledger_has_install(root);
  if (!pl::path_entry_exists(root / std::string(poe_bundle::index_path))) {
    return client_json(status_without_ledger("bundles2", "missingCompatiblePackage", "missingIndex"), fields);
  }
  pl::Poe2StatusRequest request;
  request.root = root;
  request.client_build = build;
  request.verified_at = rfc3339_of(services.now_seconds());
  const auto status = RIDOD_TRY(pl::poe2_client_status(request, store, packages));
  return steam_client_json(status, store, root, build);
}

// Call it with the game-file lock held, so that the entries read are not changed by another
// operation before they are used.
LocResult<pl::InstallLedgerStore> load_poe2_store(const LanguageServices& services) {
  auto path = services.ledger_path();
  if (!path) return fail(std::move(path).error());
  return pl::InstallLedgerStore::load(*path, ledger::PoeGame::poe2);
}

}  // namespace

BodyResult prepare_poe2_language_patch(const LanguageServices& services, const std::string& install_path,
                                       std::uint32_t region, std::optional<Language> language,
                                       const std::optional<std::string>& previous_version) {
  // No language at all is accepted too, since the plan is made for zh-CN either way.
  if (language == Language::zh_tw) return fail(pl::kind_message_text(K::package_incompatible, "PoE2 only accepts zh-CN"));
  const auto root = RIDOD_TRY(pl::canonicalize_no_reparse(install_path));
  const auto build = RIDOD_TRY(check_poe2_install_ready(services, root));
  RIDOD_TRY(check_poe2_memory(services));
  RIDOD_TRY(services.running_check(Game::poe2, root));
  pl::PrepareCall call;
  if (!services.random(std::span<std::uint8_t>(call.nonce))) return fail(std::string("汉化计划随机数不可用"));
  const auto plans = RIDOD_TRY(plans_folder(services, Game::poe2));
  // This comes before the containment test, which compares names only: a link in the plans path
  // could lead into the game folder without showing it.
  RIDOD_TRY(pl::reject_reparse_points_in_path(plans));
  if (poe2_path_within(plans, root)) {
    return fail(pl::kind_message_text(K::package_incompatible, "staging must be outside game installation"));
  }
  if (auto made = platform::make_directories(plans); !made) return fail(pl::error_text(made.error()));
  const auto packages_dir = RIDOD_TRY(packages_folder(services, Game::poe2));

  // Held until the return, so the ledger, the package list and the install the plan is built from
  // belong to one moment.
  auto lock = async::lock_game_file_operations();
  auto store = RIDOD_TRY(load_poe2_store(services));
  const auto packages = RIDOD_TRY(list_verified_poe2_packages(packages_dir, region));
  call.root = root;
  call.language = Language::zh_cn;
  call.previous_version = previous_version;
  call.plans_dir = plans;
  call.now = services.now_seconds();
  const auto codec = poe_bundle::mermaid_level5_codec();
  const auto progress = poe2_sink(services, install_path, "prepare");
  // The loader looks the package up again by its full description, so a cache that changed since
  // the listing fails as an expired plan rather than yielding another package.
  const pl::Poe2PackageLoader loader = [&](const pl::Poe2PackageMetadata& metadata) {
    return load_cached_poe2_package(packages_dir, region, metadata);
  };
  const pl::PreCheck running = [&services](const stdfs::path& r) { return services.running_check(Game::poe2, r); };
  auto view = RIDOD_TRY(services.registry->register_poe2_plan(
      call, running,
      [&](const std::string& plan_id) {
        pl::Poe2PrepareRequest request;
        request.root = root;
        request.client_build = build;
        request.previous_version = previous_version;
        request.plans_dir = plans;
        request.plan_id = plan_id;
        // The request reuses the time stored in `call`, so the registry and the plan agree on when
        // it was made.
        request.now = call.now;
        return pl::prepare_poe2_localization_plan(request, store, packages, loader, codec, progress);
      },
      progress));
  return plan_json(view);
}

BodyResult apply_poe2_language_patch(const LanguageServices& services, const std::string& install_path,
                                     const std::string& plan_id, bool confirmed) {
  const auto root = RIDOD_TRY(pl::canonicalize_no_reparse(install_path));
  const auto build = RIDOD_TRY(check_poe2_install_ready(services, root));
  RIDOD_TRY(check_poe2_memory(services));
  const auto packages_dir = RIDOD_TRY(packages_folder(services, Game::poe2));
  // No region is given here, as the apply call carries only a plan id.
  const auto packages = RIDOD_TRY(list_cached_poe2_packages(packages_dir, std::nullopt));
  // The lambda bounds the lock's life and catches the early returns: a failure inside ends only
  // the lambda, so the facts below are refreshed after a failed apply as well, which may have
  // changed files.
  auto answer = [&]() -> BodyResult {
    auto lock = async::lock_game_file_operations();
    auto store = RIDOD_TRY(load_poe2_store(services));
    pl::Poe2ApplyCall call;
    call.root = root;
    call.client_build = build;
    call.plan_id = plan_id;
    call.confirmed = confirmed;
    call.now = services.now_seconds();
    // Derived from `call.now`, so both values name the same second.
    call.verified_at = rfc3339_of(call.now);
    const auto status = RIDOD_TRY(pl::apply_poe2_localization_plan(*services.registry, call, store, packages,
                                                                   poe2_apply_check(services, build),
                                                                   poe2_sink(services, install_path, "apply")));
    return steam_client_json(status, store, root, build);
  }();
  refresh_tool_localization_facts(services, Game::poe2, install_path);
  return answer;
}

BodyResult poe2_localization_status(const LanguageServices& services, const std::string& install_path,
                                    std::optional<std::uint32_t> region,
                                    const std::optional<std::string>& latest_version) {
  const auto root = RIDOD_TRY(pl::canonicalize_no_reparse(install_path));
  // Held until the return. A caller that already holds a guard for this root must drop it first,
  // as the reset does before its refresh.
  auto guard = RIDOD_TRY(services.registry->begin_localization_operation(root));
  const auto client = RIDOD_TRY(pl::find_poe2_install_for_check(root, services.poe2_lookups));
  // Clients other than Steam are answered here, before the lock and the ledger, because the ledger
  // has nothing to say about them.
  switch (client.kind) {
    case pl::Poe2ClientKind::official:
      return client_json(status_without_ledger("ggpk", "ggpkUnsupported"), {.region = "official"});
    case pl::Poe2ClientKind::epic:
      return client_json(status_without_ledger("bundles2", "epicReadOnly"), {.region = "epic"});
    case pl::Poe2ClientKind::unrecognised:
      return client_json(status_without_ledger("bundles2", "unrecognizedClient"), {});
    case pl::Poe2ClientKind::steam: break;
  }
  const std::string build = client.steam_build_id.value_or("");
  auto lock = async::lock_game_file_operations();
  auto store = RIDOD_TRY(load_poe2_store(services));
  std::vector<pl::Poe2PackageMetadata> packages;
  // An unreadable package cache does not fail the status; it is reported as if no package were
  // cached.
  if (auto folder = packages_folder(services, Game::poe2)) {
    if (auto listed = list_cached_poe2_packages(*folder, region)) packages = std::move(*listed);
  }
  auto answer = RIDOD_TRY(steam_status(services, store, root, build, packages));
  if (region) {
    // Only the first listed package is compared. If it is "2.0" and the latest is "2.1", this is
    // false; when the caller names no latest version, having one cached package is enough.
    const bool latest = !packages.empty() && (!latest_version || packages.front().package_version == *latest_version);
    const auto& object = answer.as_object();
    const auto* repair = object.find("officialRepairRequired");
    const auto* cn = object.find("cn");
    const json::Value* reason = cn && cn->is_object() ? cn->as_object().find("reason") : nullptr;
    const bool missing_index = reason && reason->is_string() && reason->as_string() == "missingIndex";
    // The missing download is told only when nothing graver applies: an install that needs an
    // official repair, or has no index, keeps that reason, since a download would not help it.
    if (!latest && repair && repair->is_bool() && !repair->as_bool() && !missing_index) {
      mark_package_not_downloaded(answer);
    }
  }
  return answer;
}

BodyResult reset_poe2_localization(const LanguageServices& services, const std::string& install_path) {
  const auto root = RIDOD_TRY(pl::canonicalize_no_reparse(install_path));
  std::optional<pl::OperationGuard> guard;
  // Kept in an optional so it can be dropped before the function ends.
  guard.emplace(RIDOD_TRY(services.registry->begin_localization_operation(root)));
  const auto build = RIDOD_TRY(check_poe2_install_ready(services, root));
  RIDOD_TRY(services.running_check(Game::poe2, root));
  // One step in total with none done yet; the closing event below reports the same step as done.
  emit_localization_progress(services, Game::poe2, install_path, "reset",
                             {1, std::nullopt, std::nullopt, std::nullopt, 0, pl::LocalizationPhase::restoring});
  json::Value answer;
  {
    auto lock = async::lock_game_file_operations();
    auto store = RIDOD_TRY(load_poe2_store(services));
    // Both checks are repeated under the lock, because the game may have started or Steam may have
    // updated while this call waited for it.
    RIDOD_TRY(services.running_check(Game::poe2, root));
    const auto again = RIDOD_TRY(check_poe2_install_ready(services, root));
    if (again != build) return fail(pl::kind_message_text(K::plan_expired, "Steam build changed"));
    const auto result = RIDOD_TRY(pl::restore_poe2_from_ledger(store, root));
    // The restore changes the ledger in memory as well, so it is saved before the status is drawn
    // up and success is reported.
    RIDOD_TRY(store.persist_ledger());
    auto status = RIDOD_TRY(steam_status(services, store, root, build, {}));
    // With two files needing repair, for instance, no complete event is sent and the last progress
    // stays at 0 of 1; the result then carries the count.
    if (result.needs_repair == 0) {
      emit_localization_progress(services, Game::poe2, install_path, "reset",
                                 {1, std::nullopt, std::nullopt, std::nullopt, 1, pl::LocalizationPhase::complete});
    }
    answer = reset_json(result, std::move(status));
  }
  // The refresh runs the status command, which begins its own operation on this same root, so the
  // guard has to go first.
  guard.reset();
  refresh_tool_localization_facts(services, Game::poe2, install_path);
  return answer;
}

}  // namespace ridod::poe_language

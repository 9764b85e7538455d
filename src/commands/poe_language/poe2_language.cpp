#include "commands/poe_language/language_bodies.hpp"

#include "commands/poe_language/language_forms.hpp"
#include "commands/poe_language/package_store.hpp"
#include "commands/poe_localization/guarded_files.hpp"
#include "commands/poe_localization/localization_ledger.hpp"
#include "commands/poe_localization/poe2_restore.hpp"
#include "commands/poe_localization/poe2_status.hpp"
#include "games/game_operations.hpp"
#include "games/poe_bundle/bundle_index.hpp"

namespace ridod::poe_language {

namespace stdfs = std::filesystem;
namespace pl = poe_localization;
using K = pl::LocalizationErrorKind;

namespace {

json::Value unavailable(std::string_view reason) {
  return json::Value(json::Object{{"available", false}, {"reason", json::Value(reason)}});
}

// The status of an install the ledger cannot speak for: a client other
// than Steam, or a Steam install without its index.
json::Value status_without_ledger(std::string_view mechanism, std::string_view reason) {
  pl::LocalizationStatusView view;
  view.mechanism = std::string(mechanism);
  auto status = status_json(view);
  status.as_object().insert_or_assign("tw", unavailable(reason));
  status.as_object().insert_or_assign("cn", unavailable(reason));
  return status;
}

// The Steam install's status from the loaded ledger; the caller holds
// the game-file lock.
LocResult<json::Value> steam_status(const LanguageServices& services, const pl::InstallLedgerStore& store,
                                    const stdfs::path& root, const std::string& build,
                                    const std::vector<pl::Poe2PackageMetadata>& packages) {
  Poe2ClientFields fields;
  fields.region = "steam";
  fields.client_build = build;
  fields.steam = true;
  const auto receipt = store.find_poe_ledger_entry(root);
  fields.can_restore = receipt.has_value() && store.ledger_has_install(root);
  if (!pl::path_entry_exists(root / std::string(poe_bundle::index_path))) {
    return client_json(status_without_ledger("bundles2", "missingIndex"), fields);
  }
  pl::Poe2StatusRequest request;
  request.root = root;
  request.client_build = build;
  request.verified_at = rfc3339_of(services.now_seconds());
  const auto status = RIDOD_TRY(pl::poe2_client_status(request, store, packages));
  if (status.language_slot == pl::LanguageSlot::yes) fields.language_slot_enabled = true;
  if (status.language_slot == pl::LanguageSlot::no) fields.language_slot_enabled = false;
  if (receipt) fields.partial_patch_version = receipt->version;
  return client_json(status_json(status), fields);
}

LocResult<pl::InstallLedgerStore> load_poe2_store(const LanguageServices& services) {
  auto path = services.ledger_path();
  if (!path) return fail(std::move(path).error());
  return pl::InstallLedgerStore::load(*path, ledger::PoeGame::poe2);
}

}  // namespace

BodyResult poe2_localization_status(const LanguageServices& services, const std::string& install_path,
                                    std::optional<std::uint32_t> region,
                                    const std::optional<std::string>& latest_version) {
  const auto root = RIDOD_TRY(pl::canonicalize_no_reparse(install_path));
  auto guard = RIDOD_TRY(services.registry->begin_localization_operation(root));
  const auto client = RIDOD_TRY(pl::find_poe2_install_for_check(root, services.poe2_lookups));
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
  if (auto folder = packages_folder(services, Game::poe2)) {
    if (auto listed = list_cached_poe2_packages(*folder, region)) packages = std::move(*listed);
  }
  auto answer = RIDOD_TRY(steam_status(services, store, root, build, packages));
  if (region) {
    const bool latest = !packages.empty() && (!latest_version || packages.front().package_version == *latest_version);
    const auto& object = answer.as_object();
    const auto* repair = object.find("officialRepairRequired");
    const auto* cn = object.find("cn");
    const json::Value* reason = cn && cn->is_object() ? cn->as_object().find("reason") : nullptr;
    const bool missing_index = reason && reason->is_string() && reason->as_string() == "missingIndex";
    if (!latest && repair && repair->is_bool() && !repair->as_bool() && !missing_index) {
      mark_package_not_downloaded(answer);
    }
  }
  return answer;
}

BodyResult reset_poe2_localization(const LanguageServices& services, const std::string& install_path) {
  const auto root = RIDOD_TRY(pl::canonicalize_no_reparse(install_path));
  std::optional<pl::OperationGuard> guard;
  guard.emplace(RIDOD_TRY(services.registry->begin_localization_operation(root)));
  const auto build = RIDOD_TRY(check_poe2_install_ready(services, root));
  RIDOD_TRY(services.running_check(Game::poe2, root));
  emit_localization_progress(services, Game::poe2, install_path, "reset",
                             {1, std::nullopt, std::nullopt, std::nullopt, 0, pl::LocalizationPhase::restoring});
  json::Value answer;
  {
    auto lock = async::lock_game_file_operations();
    auto store = RIDOD_TRY(load_poe2_store(services));
    RIDOD_TRY(services.running_check(Game::poe2, root));
    const auto again = RIDOD_TRY(check_poe2_install_ready(services, root));
    if (again != build) return fail(pl::kind_message_text(K::plan_expired, "Steam build changed"));
    const auto result = RIDOD_TRY(pl::restore_poe2_from_ledger(store, root));
    RIDOD_TRY(store.persist_ledger());
    auto status = RIDOD_TRY(steam_status(services, store, root, build, {}));
    if (result.needs_repair == 0) {
      emit_localization_progress(services, Game::poe2, install_path, "reset",
                                 {1, std::nullopt, std::nullopt, std::nullopt, 1, pl::LocalizationPhase::complete});
    }
    answer = reset_json(result, std::move(status));
  }
  guard.reset();
  refresh_tool_localization_facts(services, Game::poe2, install_path);
  return answer;
}

}  // namespace ridod::poe_language

/*
 * Carries out the first game's language operations: status, prepare, apply, rollback and reset.
 * Prepare registers a plan and answers with its id, which apply later hands to the registry;
 * rollback does both in one call. Reset chooses between three ways of undoing, depending on
 * whether the ledger has a receipt and which method was asked for. The ledger is loaded anew
 * wherever it is needed, after taking the game file lock, so that no operation works from an old
 * copy. Failures return early through RIDOD_TRY, so work that must be followed by a refresh of the
 * facts runs inside a lambda.
 */
#include "commands/poe_language/language_bodies.hpp"

#include "commands/ledger/file_checks.hpp"
#include "commands/ledger/restore.hpp"
#include "commands/poe_language/language_forms.hpp"
#include "commands/poe_language/package_store.hpp"
#include "commands/poe_localization/guarded_files.hpp"
#include "commands/poe_localization/localization_ledger.hpp"
#include "commands/poe_localization/localization_status.hpp"
#include "commands/poe_localization/plan_registry.hpp"
#include "games/game_operations.hpp"
#include "games/poe_bundle/bundle_file.hpp"
#include "games/poe_bundle/bundle_index.hpp"
#include "platform/fs.hpp"

namespace ridod::poe_language {

namespace stdfs = std::filesystem;
namespace pl = poe_localization;
using K = pl::LocalizationErrorKind;

namespace {

// The reset method of the engine's traditional-Chinese change (exact text).
constexpr std::string_view traditional_method = "traditional";

// The path and the operation are owned by the sink, but services is kept by reference, so the sink
// must not outlive it.
pl::ProgressSink poe1_sink(const LanguageServices& services, std::string install_path, std::string operation) {
  return [&services, install_path = std::move(install_path), operation = std::move(operation)](
             const pl::LocalizationProgress& progress) {
    emit_localization_progress(services, Game::poe1, install_path, operation, progress);
  };
}

// Ties the running-game check to this game, so the code that receives it only has to supply a
// root. It refers to services in the same way as the sink.
pl::PreCheck poe1_check(const LanguageServices& services) {
  return [&services](const stdfs::path& root) { return services.running_check(Game::poe1, root); };
}

bool region_has_packages(std::uint32_t region) { return region == 2 || region == 5; }

// Reads the ledger file on each call. The callers here take the game file lock first and keep it
// while they use the store.
LocResult<pl::InstallLedgerStore> load_store(const LanguageServices& services, Game game) {
  auto path = services.ledger_path();
  if (!path) return fail(std::move(path).error());
  return pl::InstallLedgerStore::load(*path, game == Game::poe2 ? ledger::PoeGame::poe2 : ledger::PoeGame::poe1);
}

// Without an emit callback the event is dropped and the operation goes on. The two byte counts are
// fixed at 0, but their keys are still sent.
void emit_legacy_progress(const LanguageServices& services, std::string_view stage, double percentage,
                          std::string_view message) {
  if (!services.emit) return;
  services.emit(poe1_legacy_progress_event, json::Value(json::Object{{"stage", stage},
                                                                     {"percentage", percentage},
                                                                     {"message", message},
                                                                     {"bytes_downloaded", 0},
                                                                     {"total_bytes", 0}}));
}

}  // namespace

// The game only selects the event name; the body has the same form for both.
void emit_localization_progress(const LanguageServices& services, Game game, std::string_view install_path,
                                std::string_view operation, const pl::LocalizationProgress& progress) {
  if (!services.emit) return;
  services.emit(game == Game::poe2 ? poe2_progress_event : poe1_progress_event,
                progress_json(install_path, operation, progress));
}

BodyResult poe1_localization_status(const LanguageServices& services, const std::string& install_path,
                                    std::optional<std::uint32_t> region,
                                    const std::optional<std::string>& latest_version) {
  // Keeps the install reserved until the function returns. A caller that already holds the guard
  // for this install has to release it before asking for the status, as reset does.
  auto guard = RIDOD_TRY(services.registry->begin_localization_operation(install_path));
  // Tested here because a failed listing is swallowed below: the store would refuse region 3 as
  // well, but that refusal would vanish and look like an empty store.
  if (region && !region_has_packages(*region)) {
    return fail(pl::kind_message_text(K::new_package_pending, "invalid server region"));
  }
  // A store that cannot be listed offers nothing, and then nothing is
  // marked as waiting for a download either.
  Poe1Listing listing{{}, true};
  if (auto folder = packages_folder(services, Game::poe1)) {
    if (auto listed = list_cached_poe_packages(*folder, region, latest_version)) listing = std::move(*listed);
  }
  const auto root = RIDOD_TRY(pl::canonicalize_no_reparse(install_path));
  // Taken after the listing has returned and given up the package lock, so the two locks are not
  // held together here. It covers both the ledger load and the look at the client.
  auto lock = async::lock_game_file_operations();
  auto store = RIDOD_TRY(load_store(services, Game::poe1));
  auto status = RIDOD_TRY(
      pl::client_localization_status(root, store, listing.packages, rfc3339_of(services.now_seconds())));
  auto answer = status_json(status);
  // Marked only when a region was asked for, its pointer is missing or of another version than the
  // latest, and the status reports tw as available. For example, region 2 holding "1.2" while the
  // latest is "1.3" meets the first two conditions.
  if (region && !listing.latest_present && status.tw.available) mark_package_not_downloaded(answer);
  return answer;
}

BodyResult prepare_poe1_language_patch(const LanguageServices& services, const std::string& install_path,
                                       Language language, const std::optional<std::string>& previous_version,
                                       std::optional<std::uint32_t> region, std::string_view operation) {
  // A running game is told first, whatever the path holds.
  RIDOD_TRY(services.running_check(Game::poe1, stdfs::path(install_path)));
  // The path is examined as given, because resolving it first could hide a link along the way.
  RIDOD_TRY(pl::reject_reparse_points_in_path(install_path));
  const auto root = RIDOD_TRY(pl::canonicalize_no_reparse(install_path));
  // Repeated with the resolved root, which may be spelled differently from the path the caller
  // passed.
  RIDOD_TRY(services.running_check(Game::poe1, root));
  // Refused before packages are read or the plans folder is made, so a client of this kind causes
  // no such work.
  if (pl::path_entry_exists(root / "Content.ggpk")) {
    return fail(pl::kind_message_text(K::official_client_confirmation, pl::detail::ggpk_unsupported));
  }
  // Only zh_cn takes its content from the package store, so only it needs a region. The
  // dereference of region below relies on this test. Other languages go on with an empty package
  // list.
  if (language == Language::zh_cn && !region) {
    return fail(pl::kind_message_text(K::new_package_pending, "server region required"));
  }
  std::vector<pl::CachedPackage> packages;
  if (language == Language::zh_cn) {
    const auto folder = RIDOD_TRY(packages_folder(services, Game::poe1));
    // Reads and hashes the archive, so a damaged one fails here with its own text. An empty list
    // means that there is no usable package for the region.
    packages = RIDOD_TRY(load_cached_poe_packages_for_region(folder, *region));
    if (packages.empty()) return fail(pl::kind_message_text(K::new_package_pending, "no native package"));
  }
  const auto index = RIDOD_TRY(pl::join_checked_under_root(root, poe_bundle::index_path));
  // The failed look is tested first, since status may only be dereferenced when it holds a value.
  // A folder or link in place of the index is refused like a missing file.
  if (auto status = platform::metadata_no_follow(index); !status || !status->is_regular()) {
    return fail(std::string("未找到 Bundles2/_.index.bin"));
  }
  const auto plans = RIDOD_TRY(plans_folder(services, Game::poe1));
  if (auto made = platform::make_directories(plans); !made) return fail(pl::error_text(made.error()));
  pl::PrepareCall call;
  call.root = root;
  call.language = language;
  call.previous_version = previous_version;
  call.plans_dir = plans;
  call.now = services.now_seconds();
  // Without random bytes no plan is registered; otherwise the nonce would keep whatever value it
  // was created with.
  if (!services.random(std::span<std::uint8_t>(call.nonce))) {
    return fail(pl::kind_message_text(K::write_verification_failed, "nonce"));
  }
  // The packages are already in memory at this point, so the file lock is not held while archives
  // are read. It stays held until the plan has been prepared and registered.
  auto lock = async::lock_game_file_operations();
  auto store = RIDOD_TRY(load_store(services, Game::poe1));
  const auto codec = poe_bundle::mermaid_level5_codec();
  // The registry keeps the plan and gives back a view of it. The planId in the answer is how a
  // later apply names it.
  auto view = RIDOD_TRY(services.registry->prepare_and_register_plan(
      call, store, packages, poe1_check(services), codec, poe1_sink(services, install_path, std::string(operation))));
  return plan_json(view);
}

BodyResult apply_poe1_language_patch(const LanguageServices& services, const std::string& install_path,
                                     const std::string& plan_id, bool confirmed, std::string_view operation) {
  // Inside the lambda an early return ends only the lambda, so the refresh below runs after a
  // failure as well as after a success.
  auto answer = [&]() -> BodyResult {
    auto ledger_path = services.ledger_path();
    if (!ledger_path) return fail(std::move(ledger_path).error());
    pl::ApplyEnvironment environment;
    environment.ledger_path = *ledger_path;
    // The packages are listed when the apply calls this, not when the plan was prepared. No region
    // is given, so both are walked and a failing pointer is passed over.
    environment.list_packages = [&services]() -> LocResult<std::vector<pl::PackageMetadata>> {
      const auto folder = RIDOD_TRY(packages_folder(services, Game::poe1));
      auto listing = RIDOD_TRY(list_cached_poe_packages(folder, std::nullopt, std::nullopt));
      return std::move(listing.packages);
    };
    environment.check = poe1_check(services);
    environment.progress = poe1_sink(services, install_path, std::string(operation));
    const auto root = RIDOD_TRY(pl::canonicalize_no_reparse(install_path));
    auto status = RIDOD_TRY(pl::run_poe_localization_apply(*services.registry, environment, root, plan_id, confirmed));
    return status_json(status);
  }();
  refresh_tool_localization_facts(services, Game::poe1, install_path);
  return answer;
}

BodyResult rollback_poe1_language_patch(const LanguageServices& services, const std::string& install_path,
                                        const std::string& version, bool confirmed,
                                        std::optional<std::uint32_t> region) {
  // The caller names a version but no language, so the language comes from the receipt of the
  // current install. The inner block ends the file lock before prepare_poe1_language_patch, which
  // takes that lock itself.
  std::optional<Language> installed;
  {
    const auto root = RIDOD_TRY(pl::canonicalize_no_reparse(install_path));
    auto lock = async::lock_game_file_operations();
    auto store = RIDOD_TRY(load_store(services, Game::poe1));
    if (auto receipt = store.find_poe_ledger_entry(root)) installed = receipt->language;
  }
  // Without a receipt there is nothing to go back from. This return comes before any plan is made
  // and skips the refresh.
  if (!installed) return fail(std::string("没有兼容的上一版汉化: no installed language"));
  auto answer = [&]() -> BodyResult {
    // The wanted version is passed as previous_version. If the receipt says zh_cn and no region
    // was given, prepare fails and that failure becomes the answer.
    auto plan = RIDOD_TRY(prepare_poe1_language_patch(services, install_path, *installed, version, region, "rollback"));
    // A missing key, a value that is not an array and an empty array all count as no reasons. A
    // single reason stops the rollback even when confirmed is true, because the caller has not
    // seen it yet; the preview and apply calls have to be used then.
    const auto* reasons = plan.as_object().find("confirmationReasons");
    if (reasons != nullptr && reasons->is_array() && !reasons->as_array().empty()) {
      return fail(pl::kind_message_text(K::install_confirmation,
                                        "rollback must preview with previousVersion and apply its planId"));
    }
    auto ledger_path = services.ledger_path();
    if (!ledger_path) return fail(std::move(ledger_path).error());
    pl::ApplyEnvironment environment;
    environment.ledger_path = *ledger_path;
    environment.list_packages = [&services]() -> LocResult<std::vector<pl::PackageMetadata>> {
      const auto folder = RIDOD_TRY(packages_folder(services, Game::poe1));
      auto listing = RIDOD_TRY(list_cached_poe_packages(folder, std::nullopt, std::nullopt));
      return std::move(listing.packages);
    };
    environment.check = poe1_check(services);
    environment.progress = poe1_sink(services, install_path, "rollback");
    const auto root = RIDOD_TRY(pl::canonicalize_no_reparse(install_path));
    // The id is taken from the answer just built, so this line depends on plan_json writing planId
    // as a string.
    auto status = RIDOD_TRY(pl::run_poe_localization_apply(*services.registry, environment, root,
                                                           plan.as_object().find("planId")->as_string(), confirmed));
    return status_json(status);
  }();
  refresh_tool_localization_facts(services, Game::poe1, install_path);
  return answer;
}

BodyResult reset_poe1_localization(const LanguageServices& services, const std::string& install_path,
                                   const std::optional<std::string>& method) {
  // An optional, so that the guard can be given up before the function ends: the refresh after a
  // ledger reset asks for the status, which reserves the same install.
  std::optional<pl::OperationGuard> guard;
  guard.emplace(RIDOD_TRY(services.registry->begin_localization_operation(install_path)));
  const auto root = RIDOD_TRY(pl::canonicalize_no_reparse(install_path));
  auto ledger_path = services.ledger_path();
  if (!ledger_path) return fail(std::move(ledger_path).error());
  // Only this flag leaves the block. The lock ends with it, and the store is not kept for the
  // later steps.
  bool has_receipt = false;
  {
    auto lock = async::lock_game_file_operations();
    auto store = RIDOD_TRY(load_store(services, Game::poe1));
    has_receipt = store.find_poe_ledger_entry(root).has_value();
  }
  // A receipt takes precedence over method: an install recorded in the ledger is undone from it
  // even when "traditional" was asked for.
  if (has_receipt) {
    pl::ResetEnvironment environment{*ledger_path, poe1_check(services), {}};
    auto result = pl::reset_poe_localization_blocking(environment, root);
    guard.reset();
    if (!result) return fail(std::move(result).error());
    // The facts are read by the status, which takes the install itself.
    refresh_tool_localization_facts(services, Game::poe1, install_path);
    return ledger::write_restore_result(*result);
  }
  // The receipt branch hands its check over in the environment; the two remaining ways are checked
  // here, before they change anything.
  RIDOD_TRY(services.running_check(Game::poe1, root));
  // An absent method never equals the text, so it goes on to the restore from the ledger's
  // originals, as does any other method.
  if (method == traditional_method) {
    // The engine's change is undone by the engine: the ledger holds
    // nothing of it. A client without the change is left as it is.
    const auto applied = RIDOD_TRY(pl::client_language_patched(root));
    if (applied) {
      auto restored = services.restore_engine_change(install_path);
      if (!restored) return fail(std::move(restored).error());
    }
    return ledger::write_restore_result(ledger::RestoreResultView{});
  }
  const auto index = root / std::string(poe_bundle::index_path);
  // A missing index is first explained by what else is there: Content.ggpk gives its own refusal,
  // and a missing Bundles2 folder gives the not-found text. If the folder exists and only the
  // index is gone, the restore goes ahead, since the index may be what has to come back.
  if (!pl::path_entry_exists(index)) {
    if (pl::path_entry_exists(root / "Content.ggpk")) return fail(std::string(pl::ggpk_reset_refused_text));
    auto bundles = platform::metadata_no_follow(root / "Bundles2");
    if (!bundles || !bundles->is_directory()) return fail(std::string("未找到 Bundles2/_.index.bin"));
  }
  emit_legacy_progress(services, "preparing", 0.0, "准备还原...");
  // A failure returns after the "preparing" event without a "complete" one, so a listener has to
  // take the end from the answer and not from the events.
  auto result = ledger::restore_originals_from_ledger(*ledger_path, "poe1", ledger::path_text(root), index);
  if (!result) return fail(std::move(result).error());
  emit_legacy_progress(services, "complete", 100.0, "还原汉化成功");
  return ledger::write_restore_result(*result);
}

}  // namespace ridod::poe_language

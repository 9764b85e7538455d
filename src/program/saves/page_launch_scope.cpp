/*
 * Turns an installation id into the save scope a page launch checks, by reading the runtime
 * folder, then the save root for it, then the profiles ledger. The root is read a second time so
 * that root and ledger are known to agree before they are combined into one scope. The run lookup
 * reuses the same source without account data. The restore step takes a finished scope, runs
 * recovery for its installation and reports from the disk whether the record remains.
 */
#include "program/saves/page_launch_scope.hpp"

#include <algorithm>

#include "blocks/saves/local/gta6_profiles.hpp"
#include "platform/fs.hpp"
#include "program/saves/local_save_commands.hpp"

namespace ridod::program {
namespace {

namespace local = blocks::saves_local;

payload::Scope page_launch_scope_of_install(const std::string& install_id) {
  payload::Scope scope;
  scope.game = "gta6";
  scope.install = install_id;
  return scope;
}

launch::SaveScopeKind page_launch_scope_kind(payload::ProfileKind kind) {
  switch (kind) {
    case payload::ProfileKind::default_profile: return launch::SaveScopeKind::default_scope;
    case payload::ProfileKind::local: return launch::SaveScopeKind::local;
    case payload::ProfileKind::library: return launch::SaveScopeKind::library;
  }
  // Reached by a value outside the enumerators, which the switch lets through.
  return launch::SaveScopeKind::default_scope;
}

}  // namespace

launch::PageLaunchSaveScope page_launch_save_scope_of(const local::SaveRoot& root, const saves::ProfilesLedger& ledger,
                                                      std::uint64_t account_generation,
                                                      const std::optional<launch::LaunchLogin>& launch_login) {
  launch::PageLaunchSaveScope scope;
  scope.install_id = root.install_id;
  scope.scope = ledger.active;
  scope.revision = std::to_string(ledger.revision);
  scope.store_key = root.snapshots_folder.filename().string();
  // Compares scope ids, so it stays true when the active id has no entry in the profile list,
  // although the kind below then falls back to the default.
  scope.required = ledger.active != root.default_profile_scope;
  const auto active = std::find_if(ledger.profiles.begin(), ledger.profiles.end(),
                                   [&](const saves::SaveProfile& p) { return p.scope == ledger.active; });
  scope.identity.scope = active == ledger.profiles.end() ? launch::SaveScopeKind::default_scope
                                                         : page_launch_scope_kind(active->kind);
  scope.identity.store_key = scope.store_key;
  scope.identity.durable_revision = ledger.revision;
  scope.identity.launch_login = launch_login;
  // Generation 0 stands for no account, so the field stays unset rather than holding a zero.
  if (account_generation != 0) scope.identity.account_generation = account_generation;
  // "data/7952987A" below the folder that holds "data".
  scope.save_folder = root.data_folder;
  // Two steps up: for X/data/7952987A the first parent is X/data and the second is X.
  scope.data_root = root.data_folder.parent_path().parent_path();
  scope.restore_record = root.journal_path;
  return scope;
}

PageLaunchSaveScopeSource page_launch_save_scope_source(std::filesystem::path local_data_dir) {
  return page_launch_save_scope_source(std::move(local_data_dir), FindInstalledGameFolder{});
}

PageLaunchSaveScopeSource page_launch_save_scope_source(std::filesystem::path local_data_dir,
                                                        FindInstalledGameFolder find_game) {
  return [local_data = std::move(local_data_dir), find_game = std::move(find_game)](
             const std::string& install_id, std::uint64_t account_generation,
             const std::optional<launch::LaunchLogin>& launch_login)
             -> Result<std::optional<launch::PageLaunchSaveScope>, blocks::game::GameBlockError> {
    const auto stale = [] {
      return fail(blocks::game::block_error(payload::ErrorCode::unavailable,
                                            "the compatibility plan is no longer current"));
    };
    const auto runtime =
        effective_gta6_runtime_root(local_data, program_slot_folders_under(local_data), find_game, install_id);
    // No runtime folder is a success with an empty scope, which callers must keep apart from the
    // failures below.
    if (!runtime) return std::optional<launch::PageLaunchSaveScope>{};
    auto root = local::gta6_profile_save_root(local_data, install_id, *runtime);
    if (!root || !root->profile_state_folder) return stale();
    auto ledger = saves::load_save_profiles_ledger(*root->profile_state_folder, root->default_profile_scope);
    if (!ledger) return stale();
    // The root follows the active profile: read again, it must be the
    // one the state just read names.
    auto again = local::gta6_profile_save_root(local_data, install_id, *runtime);
    // If profile A is active at the first read and B by the time the ledger is read, the second
    // root differs from the first and the call fails, instead of pairing A's folders with B's id
    // and revision.
    if (!again || !(*again == *root)) return stale();
    return std::optional<launch::PageLaunchSaveScope>(page_launch_save_scope_of(*root, *ledger, account_generation, launch_login));
  };
}

blocks::logs::SaveScopeLookup run_save_scope_lookup(PageLaunchSaveScopeSource source) {
  // An empty function lets the receiver test for a lookup; a wrapper around an empty source would
  // throw when called.
  if (!source) return {};
  return [source = std::move(source)](const payload::Scope& scope)
             -> Result<std::optional<launch::PageLaunchSaveScope>, payload::TaskError> {
    if (!scope.install) return fail(payload::TaskError::invalid_params);
    auto found = source(*scope.install, 0, std::nullopt);
    if (!found) return fail(payload::TaskError::unavailable);
    return std::move(*found);
  };
}

std::function<bool(const launch::PageLaunchSaveScope&)> finish_page_launch_restore(
    std::shared_ptr<local::LocalSaveService> service) {
  return [service = std::move(service)](const launch::PageLaunchSaveScope& checked) {
    if (service && service->neighbours.resolve_root) {
      const auto scope = page_launch_scope_of_install(checked.install_id);
      // The recovery's result is dropped because the answer comes from the record's path itself.
      if (auto root = service->neighbours.resolve_root(scope)) (void)local::recover_local_save_tasks(*service, scope, *root);
    }
    // A status that cannot be read differs from not_found and so counts as a record still present;
    // a dangling link counts too, because links are not followed.
    std::error_code error;
    return std::filesystem::symlink_status(checked.restore_record, error).type() !=
           std::filesystem::file_type::not_found;
  };
}

}  // namespace ridod::program

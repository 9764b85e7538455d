/*
 * Gathers what log collection needs to know about an install into one context, and decides whether
 * a recorded run belongs to that install. Contexts are built afresh from the lookups and compared
 * by value, which is how an export notices a change while it runs. A run is accepted only if its
 * profile, slot and description digest all fit the context.
 */
#include "blocks/logs/log_install_context.hpp"

#include "blocks/logs/run_writer.hpp"

namespace ridod::blocks::logs {

Result<LogInstallContext, TaskError> resolve_log_install_context(const LogInstallLookups& lookups,
                                                                 const Scope& scope) {
  // The two lookups are required, while the save scope lookup below is optional and may be empty.
  if (!lookups.find_install || !lookups.find_managed_entry) return fail(TaskError::unavailable);
  if (!scope.install) return fail(TaskError::invalid_params);
  auto installed = lookups.find_install(scope);
  if (!installed) return fail(installed.error());
  if (!installed->description) return fail(TaskError::unavailable);
  const auto& versions = installed->description->versions;
  std::size_t index = 0;
  while (index < versions.size() && versions[index].versionId != installed->version_id) ++index;
  // The installed version must appear in the description, as the log sources and exit rules are
  // taken from its entry.
  if (index == versions.size()) return fail(TaskError::unavailable);
  // Log sources may lie below the user's local application-data folder;
  // without it the sources cannot be resolved.
  if (lookups.local_app_data.empty()) return fail(TaskError::unavailable);
  auto managed = lookups.find_managed_entry(scope);
  if (!managed) return fail(managed.error());

  std::optional<launch::PageLaunchSaveScope> save_scope;
  // Other games, or a host without this lookup, leave the save scope empty; a lookup that fails
  // ends the whole resolution.
  if (scope.game == "gta6" && lookups.find_save_scope) {
    auto found = lookups.find_save_scope(scope);
    if (!found) return fail(found.error());
    save_scope = std::move(*found);
  }

  LogInstallContext context;
  context.install_key = installed->install_key;
  context.game_root = installed->game_root;
  context.local_app_data = lookups.local_app_data;
  context.data_folder = lookups.data_folder;
  // An install without a managed entry is still valid and simply has no runtime root.
  if (*managed) context.runtime_root = (*managed)->runtime_root;
  context.description_digest = installed->description_digest;
  context.version_index = index;
  context.log_sources = versions[index].logSources;
  context.exit_rules = versions[index].exitCodeRules;
  context.save_scope = std::move(save_scope);
  return context;
}

// Log sources and exit rules are not compared themselves; the description digest and the version
// index stand for them. Save scopes must be both absent or both present and equal.
bool same_log_install_context(const LogInstallContext& a, const LogInstallContext& b) {
  return a.install_key == b.install_key && a.game_root == b.game_root && a.local_app_data == b.local_app_data &&
         a.data_folder == b.data_folder && a.runtime_root == b.runtime_root &&
         a.description_digest == b.description_digest && a.version_index == b.version_index &&
         a.save_scope.has_value() == b.save_scope.has_value() &&
         (!a.save_scope || launch::gta6_save_context_equal(*a.save_scope, *b.save_scope));
}

// A recorded token must agree with the current scope in scope, revision and store key. A run
// without one fits only when there is no scope, or when the scope is optional and its durable
// revision is still 0.
bool run_profile_matches(const std::optional<ProfileToken>& recorded,
                         const std::optional<launch::PageLaunchSaveScope>& scope) {
  if (recorded) {
    return scope && recorded->scope == scope->scope && recorded->revision == scope->revision &&
           recorded->store_key == scope->store_key;
  }
  return !scope || (!scope->required && scope->identity.durable_revision == 0);
}

bool run_belongs_to_install(const RunRecord& run, const std::filesystem::path& runtime_root,
                            std::string_view description_digest,
                            const std::optional<launch::PageLaunchSaveScope>& save_scope) {
  if (!run_profile_matches(run.profile, save_scope)) return false;
  // Hashing the runtime root gives the same form as the run's slot key, and the digest ties the
  // run to the current game description.
  return run.slot_key == hash_slot_root(runtime_root) && run.game_sha256 == description_digest;
}

std::optional<RunRecord> find_install_run(const LogInstallContext& context, const Scope& scope,
                                          const std::optional<std::string>& operation) {
  auto run = find_launch_run_record(context.runtime_root, context.data_folder, scope, operation);
  if (!run || !run_belongs_to_install(*run, *context.runtime_root, context.description_digest, context.save_scope)) return std::nullopt;
  return run;
}

}  // namespace ridod::blocks::logs

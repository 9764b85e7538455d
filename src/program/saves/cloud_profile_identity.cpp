/*
 * Ties a cloud-save request to one profile of one installation under one sign-in, and tells later
 * whether that tie still holds. A request walks from its scope to the save root, the signed-in
 * session, the profile ledger and the resolved profile, and stops at the first step that fails.
 * The later checks take a token made earlier and compare it with state read afresh. No result is
 * kept between calls, so an answer describes only the moment it was read.
 */
#include "program/saves/cloud_profile_identity.hpp"

#include <algorithm>

#include "blocks/saves/local/gta6_profiles.hpp"
#include "commands/sessions/sessions.hpp"
#include "saves/cloud_account/account_generation.hpp"
#include "saves/snapshot/save_profiles.hpp"

namespace ridod::program {

namespace ab = blocks::auto_backup;
namespace local = blocks::saves_local;
using payload::TaskError;

std::optional<ab::OriginSession> capture_cloud_origin_session(const sessions::Sessions* sessions,
                                                              const cloud_account::CloudAccountTracker* accounts,
                                                              std::string_view launch_login_text) {
  if (!sessions || !accounts) return std::nullopt;
  const auto identity = sessions->identity();
  // The reading is gathered as it stands, signed out or without a cloud account included;
  // save_session_context_of alone decides whether it makes a session.
  ab::SignInSeen seen;
  seen.signed_in = identity.signed_in;
  seen.account_id = identity.account_id;
  seen.account_generation = identity.generation;
  if (const auto account = accounts->current()) seen.cloud_account = ab::CloudAccountSeen{account->id, account->generation};
  seen.recovery_revoked = accounts->revoked();
  return ab::save_session_context_of(seen, launch_login_text);
}

std::optional<ab::OriginSession> cloud_profile_session(const CloudProfileSource& source) {
  if (!source.sessions) return std::nullopt;
  const auto identity = source.sessions->identity();
  // An account id of 0 counts as nobody signed in, even when the signed-in flag is set.
  if (!identity.signed_in || identity.account_id == 0) return std::nullopt;
  ab::OriginSession session;
  session.account_id = identity.account_id;
  session.account_generation = identity.generation;
  // Both generations come from the one identity reading above, so the session and its launch login
  // cannot disagree.
  session.launch_login = payload::LaunchLogin{source.login_text, identity.generation};
  return session;
}

Result<blocks::ProfileToken, TaskError> current_gta6_cloud_identity(const CloudProfileSource& source,
                                                                    const payload::Scope& scope) {
  if (scope.game != "gta6" || !scope.install) return fail(TaskError::unavailable);
  if (!source.local_saves || !source.local_saves->neighbours.resolve_root) return fail(TaskError::unavailable);
  auto root = source.local_saves->neighbours.resolve_root(scope);
  if (!root) return fail(root.error());
  const auto session = cloud_profile_session(source);
  if (!session || session->account_id != scope.account) return fail(TaskError::not_logged_in);
  // The save root follows the active profile; with the default one active
  // its store is named by the installation's own key.
  const auto place = local::derive_gta6_profile_place(source.data_folder, root->snapshots_folder.filename().string());
  // The store key is the last part of the snapshots folder's path, so a root ending in
  // "snapshots/abc" derives its place from "abc".
  if (!place) return fail(TaskError::unavailable);
  // Both paths are normalised as text, so "a/./b" equals "a/b" without a look at the disk. A root
  // that reports no profile state folder skips this comparison.
  if (root->profile_state_folder && root->profile_state_folder->lexically_normal() != place->state_folder.lexically_normal())
    return fail(TaskError::not_permitted);
  const auto ledger = saves::load_save_profiles_ledger(place->state_folder, place->default_scope);
  if (!ledger) return fail(TaskError::unavailable);
  // The ledger names its active profile by scope. When no entry carries that scope, the answer is
  // unavailable; no other profile is picked in its place.
  const auto active = std::find_if(ledger->profiles.begin(), ledger->profiles.end(),
                                   [&](const saves::SaveProfile& p) { return p.scope == ledger->active; });
  if (active == ledger->profiles.end()) return fail(TaskError::unavailable);
  if (active->kind != payload::ProfileKind::default_profile) return fail(TaskError::not_permitted);
  const auto resolved = ab::resolve_gta6_cloud_profile(
      *place, scope, ab::ProfileAccount{session->account_id, session->account_generation},
      session->launch_login.host_instance);
  if (!resolved) return fail(TaskError::unavailable);
  return blocks::ProfileToken{resolved->identity.profile_id, resolved->identity.token, resolved->identity.key};
}

std::function<Result<blocks::ProfileToken, TaskError>(const payload::Scope&)> program_cloud_save_identity(
    CloudProfileSource source) {
  // The returned function owns the source, and with it a share of the sessions and the local
  // saves, so it may outlive the caller's copy.
  return [source = std::move(source)](const payload::Scope& scope) { return current_gta6_cloud_identity(source, scope); };
}

bool cloud_profile_is_current(const CloudProfileSource& source, const payload::Scope& scope,
                              const blocks::ProfileToken& token) {
  return ab::current_cloud_save_profile(source.data_folder, scope, token, cloud_profile_session(source));
}

bool current_cloud_profile_for_host_request(const CloudProfileSource& source, const payload::Scope& scope,
                                            const blocks::ProfileToken& token) {
  if (!scope.install || !source.local_saves || !source.local_saves->neighbours.resolve_root) return false;
  const auto root = source.local_saves->neighbours.resolve_root(scope);
  // The root must exist before its fields are read, and the install id and store key are compared
  // before the token check is run.
  if (!root || root->install_id != *scope.install || root->snapshots_folder.filename().string() != token.store_key)
    return false;
  return cloud_profile_is_current(source, scope, token);
}

}  // namespace ridod::program

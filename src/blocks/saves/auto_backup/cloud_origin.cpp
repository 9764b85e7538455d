/*
 * Ties a cloud origin to the sign-in session and to the save profile ledger it was made under, and
 * tells later whether that tie still holds. `save_session_context_of` condenses the sign-in into a
 * session; the builders stamp an origin from it, and `resolve_save_profile_for_cloud` checks such
 * an origin against a later session. They all go through `resolve_gta6_cloud_profile`, which loads
 * the ledger anew and yields the active profile only if it is the default one. Tokens of other
 * profiles are checked by `check_profile_token`. Any mismatch or failed load gives an empty result
 * or false, without a reason.
 */
#include "blocks/saves/auto_backup/cloud_origin.hpp"

#include <algorithm>

#include "core/crypto/sha256.hpp"
#include "core/fs/path_safety.hpp"
#include "core/json/writer.hpp"

namespace ridod::blocks::auto_backup {
namespace {

namespace stdfs = std::filesystem;

// Upper case is refused, so a scope has a single accepted spelling.
bool cloud_origin_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<ProfileAccount> cloud_origin_account_of(const std::optional<OriginSession>& session) {
  if (!session) return std::nullopt;
  return ProfileAccount{session->account_id, session->account_generation};
}

// A ledger that fails to load becomes an empty result here; the error itself is dropped.
std::optional<saves::ProfilesLedger> cloud_origin_ledger_of(const saves_local::Gta6ProfilePlace& derived) {
  auto ledger = saves::load_save_profiles_ledger(derived.state_folder, derived.default_scope);
  if (!ledger) return std::nullopt;
  return std::move(*ledger);
}

// Component by component, as the paths are written.
bool cloud_origin_same_path(const stdfs::path& a, const stdfs::path& b) {
  // Nothing is normalized: "/a/./b" and "/a/b" differ. "/a/b/" equals "/a/b", because the loop
  // stops with one empty component left over, which `rest_empty` accepts.
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (ia->empty() && ib->empty()) continue;
    if (*ia != *ib) return false;
  }
  // A trailing empty component (a final separator) is no component.
  const auto rest_empty = [](stdfs::path::iterator it, stdfs::path::iterator end) {
    for (; it != end; ++it)
      if (!it->empty()) return false;
    return true;
  };
  return rest_empty(ia, a.end()) && rest_empty(ib, b.end());
}

}  // namespace

std::optional<OriginSession> save_session_context_of(const SignInSeen& seen, std::string_view launch_login_text) {
  // Account id 0 counts as nobody signed in, and a sign-in without a cloud account gives no
  // session either.
  if (!seen.signed_in || seen.account_id == 0 || !seen.cloud_account) return std::nullopt;
  OriginSession session;
  // Two counters live side by side: `generation` is the cloud account's, `account_generation` the
  // sign-in's. The latter also goes into the launch login.
  session.generation = seen.cloud_account->generation;
  session.account_id = seen.account_id;
  session.account_generation = seen.account_generation;
  session.current = seen.cloud_account->account_id == seen.account_id;
  // Settled implies current, so a test of `settled` alone also covers an account mismatch.
  session.settled = session.current && !seen.recovery_revoked;
  session.launch_login = payload::LaunchLogin{std::string(launch_login_text), seen.account_generation};
  return session;
}

CloudProfileIdentity build_save_profile_identity(const saves::ProfilesLedger& ledger, std::string_view install_id,
                                                 const ProfileAccount& account, std::string_view login,
                                                 const saves_local::Gta6ProfilePlace& derived) {
  // The token is a hash over this array, so the order and nesting of its values are part of the
  // format: changing them changes every token, and those made before no longer match. Writing JSON
  // keeps neighbours apart, so "ab","c" and "a","bc" hash differently. A ledger going from
  // revision 0 to 1 gives a new token even with the same active profile.
  json::Writer w;
  w.begin_array();
  w.string(install_id);
  w.begin_array();
  w.unsigned_int(account.account_id);
  w.unsigned_int(account.account_generation);
  w.end_array();
  w.string(login);
  w.string(ledger.active);
  w.unsigned_int(ledger.revision);
  w.end_array();
  return CloudProfileIdentity{ledger.active, crypto::sha256_hex(w.text()), derived.key};
}

std::optional<ResolvedCloudProfile> resolve_gta6_cloud_profile(const saves_local::Gta6ProfilePlace& derived,
                                                               const payload::Scope& scope,
                                                               const std::optional<ProfileAccount>& account,
                                                               std::string_view login) {
  // The scope must name the same account as the session; an absent session arrives here as an
  // absent account.
  if (!account || scope.game != "gta6" || scope.account != account->account_id) return std::nullopt;
  const auto ledger = cloud_origin_ledger_of(derived);
  if (!ledger) return std::nullopt;
  // An active scope that the ledger does not list ends as no profile.
  const auto active = std::find_if(ledger->profiles.begin(), ledger->profiles.end(),
                                   [&](const saves::SaveProfile& p) { return p.scope == ledger->active; });
  // Only the default profile of an installation is ever the cloud's.
  if (active == ledger->profiles.end() || active->kind != payload::ProfileKind::default_profile) return std::nullopt;
  if (!scope.install) return std::nullopt;
  return ResolvedCloudProfile{build_save_profile_identity(*ledger, *scope.install, *account, login, derived),
                              ledger->revision};
}

std::optional<payload::CloudOrigin> build_local_cloud_origin(const stdfs::path& local_data_folder,
                                                             const payload::Scope& scope, std::string_view store_key,
                                                             const std::optional<OriginSession>& session) {
  if (local_data_folder.empty()) return std::nullopt;
  const auto derived = saves_local::derive_gta6_profile_place(local_data_folder, store_key);
  if (!derived || !session) return std::nullopt;
  const auto resolved =
      resolve_gta6_cloud_profile(*derived, scope, cloud_origin_account_of(session), session->launch_login.host_instance);
  // This origin is stamped with revision 0, so a ledger at any other revision gets none here.
  // `build_launch_cloud_origin` stamps the real revision instead.
  if (!resolved || !session->current || !session->settled || resolved->revision != 0) return std::nullopt;
  payload::CloudOrigin origin;
  origin.scope = scope;
  origin.store_key = std::string(store_key);
  origin.launch_login = session->launch_login;
  // Despite the field's name this takes the session's `generation`, not its `account_generation`.
  // `resolve_save_profile_for_cloud` compares the same pair, so the two must change together.
  origin.account_generation = session->generation;
  origin.durable_revision = 0;
  return origin;
}

std::optional<payload::CloudOrigin> build_launch_cloud_origin(const payload::Scope& scope,
                                                              const LaunchProfile& profile,
                                                              const std::optional<OriginSession>& session) {
  if (profile.use == LaunchProfileUse::local_only || !session) return std::nullopt;
  const auto resolved = resolve_gta6_cloud_profile(profile.derived, scope, cloud_origin_account_of(session),
                                                   session->launch_login.host_instance);
  // Comparing whole identities catches a changed login, account, ledger revision or active profile
  // since `expected` was built. Neither `current` nor `settled` is asked for on this path.
  if (!resolved || !(resolved->identity == profile.expected)) return std::nullopt;
  payload::CloudOrigin origin;
  origin.scope = scope;
  origin.store_key = profile.expected.key;
  origin.launch_login = session->launch_login;
  origin.account_generation = session->generation;
  origin.durable_revision = resolved->revision;
  return origin;
}

std::optional<CloudProfileOfOrigin> resolve_save_profile_for_cloud(const payload::CloudOrigin& origin,
                                                                   const stdfs::path& local_data_folder,
                                                                   const std::optional<OriginSession>& session) {
  if (local_data_folder.empty()) return std::nullopt;
  const auto derived = saves_local::derive_gta6_profile_place(local_data_folder, origin.store_key);
  if (!derived || !session) return std::nullopt;
  // An origin with a generation must match the session's: 3 against 4 is refused. One without has
  // nothing to compare, so the session has to be settled.
  if (origin.account_generation ? *origin.account_generation != session->generation : !session->settled)
    return std::nullopt;
  const bool same_login =
      origin.launch_login && origin.launch_login->host_instance == session->launch_login.host_instance;
  // Within the same host instance the login revision decides: 5 against 6 is refused even if the
  // session is current. An origin from another instance, or with no launch login, has no
  // comparable revision and needs a current session.
  if (same_login ? origin.launch_login->login_revision != session->launch_login.login_revision : !session->current)
    return std::nullopt;
  if (derived->key != origin.store_key) return std::nullopt;
  const auto resolved = resolve_gta6_cloud_profile(*derived, origin.scope, cloud_origin_account_of(session),
                                                   session->launch_login.host_instance);
  // A ledger that moved on since the origin was stamped no longer vouches for it.
  if (!resolved || resolved->revision != origin.durable_revision) return std::nullopt;
  return CloudProfileOfOrigin{origin, resolved->identity, resolved->revision, *session};
}

bool check_profile_token(const stdfs::path& local_data_folder, const stdfs::path& profile_root,
                         const ProfileToken& token) {
  const auto derived = saves_local::derive_gta6_profile_place(local_data_folder, token.store_key);
  if (!derived) return false;
  // The scope's form is checked before it becomes part of a path: 32 hex digits can hold no
  // separator or "..".
  if (!cloud_origin_lower_hex(token.scope, 32) || token.scope == derived->default_scope) return false;
  const auto expected = fs::join_checked_relative_path(derived->state_folder, "p/" + token.scope);
  if (!expected || !cloud_origin_same_path(profile_root, *expected)) return false;
  const auto ledger = cloud_origin_ledger_of(*derived);
  if (!ledger) return false;
  // A matching folder is not enough; the ledger must still list the scope as a profile other than
  // the default.
  return std::any_of(ledger->profiles.begin(), ledger->profiles.end(), [&](const saves::SaveProfile& p) {
    return p.scope == token.scope && p.kind != payload::ProfileKind::default_profile;
  });
}

bool current_cloud_save_profile(const stdfs::path& local_data_folder, const payload::Scope& scope,
                                const ProfileToken& token, const std::optional<OriginSession>& session) {
  if (local_data_folder.empty()) return false;
  const auto derived = saves_local::derive_gta6_profile_place(local_data_folder, token.store_key);
  if (!derived || !session) return false;
  // The identity is rebuilt from the present ledger and session, then compared with the token.
  // `token.revision` is held against the identity's hash, not against the ledger's revision
  // number. As the resolver yields only the default profile, a token for another one finds no
  // match here.
  const auto resolved = resolve_gta6_cloud_profile(*derived, scope, cloud_origin_account_of(session),
                                                   session->launch_login.host_instance);
  return resolved && resolved->identity.profile_id == token.scope && resolved->identity.token == token.revision &&
         resolved->identity.key == token.store_key;
}

}  // namespace ridod::blocks::auto_backup

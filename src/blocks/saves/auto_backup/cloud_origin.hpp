// Between a GTA6 save profile and its cloud origin: which profile of an
// installation is the cloud's under the current sign-in, the origin a
// launch's pending backup carries, and the way back from an origin to a
// profile, re-checked against the sign-in as it is now.
//
// What the unit promises:
// - Every step answers "nothing" on any failure (a key that derives no
//   profile, an unreadable or broken ledger, no session, a session that is
//   not current or settled where that is asked, an identity that differs);
//   callers then treat the profile as not available: no upload, no
//   origin on a pending record. Nothing here writes.
// - The cloud profile of an installation is only ever its default profile
//   while the ledger has it active, and only for a GTA6 scope of the
//   signed-in account that names its installation. Its identity token is
//   the lowercase hexadecimal SHA-256 of the compact JSON array [install
//   id, [account id, account generation], login text, active profile id,
//   ledger revision]: another account, sign-in generation, login, profile
//   or revision gives another token.
// - The session context (`save_session_context_of`) exists only for a
//   signed-in account while a cloud account generation is current; it is
//   current only while that generation is the account's, and settled only
//   while also cloud recovery stands.
// - A local launch's origin needs a current and settled session and a
//   profile at revision 0; a launch on a chosen profile gets one only when
//   it is not local-only and the profile it expects is the one resolved.
// - An origin resolves back to a profile only while its account
//   generation is the session's (or, without one, the session is
//   settled), its login is the session's at the same number (any other
//   login, or none, needs a current session), its key derives the same
//   profile and the profile's revision is still the origin's.
// - A record's chosen profile (`check_profile_token`) stands only while
//   its root is exactly "p/<id>" below the key's profile folder, the id is
//   32 lowercase hexadecimal digits other than the default one, and the
//   ledger lists it as a local or library profile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "blocks/foundation/task_kinds.hpp"
#include "blocks/saves/local/gta6_profiles.hpp"
#include "core/payload/cloud_save_records.hpp"
#include "core/payload/task_scope.hpp"
#include "saves/snapshot/save_profiles.hpp"

namespace ridod::blocks::auto_backup {

// The signed-in session as the cloud-save steps see it (the session
// context); none while nobody is signed in.
struct OriginSession {
  std::string generation;                // the machine's cloud account generation
  std::uint64_t account_id = 0;
  std::uint64_t account_generation = 0;  // the sign-in's own generation number
  bool current = false;                  // the session is the one the cloud state was made for
  bool settled = false;                  // nothing about it is still being decided
  payload::LaunchLogin launch_login;     // the host instance and login that launch
  friend bool operator==(const OriginSession&, const OriginSession&) = default;
};

// What the sign-in state holds when the session context is taken: the
// sign-in itself, the machine's cloud account generation (the account it
// belongs to and its id; none while no generation is current) and whether
// cloud recovery was revoked.
struct CloudAccountSeen {
  std::uint64_t account_id = 0;
  std::string generation;
};
struct SignInSeen {
  bool signed_in = false;
  std::uint64_t account_id = 0;
  std::uint64_t account_generation = 0;
  std::optional<CloudAccountSeen> cloud_account;
  bool recovery_revoked = false;
};

// The session context of a sign-in: none while nobody (or account 0) is
// signed in or no cloud account generation is current; the generation
// text is the current one, the session is current while that generation
// is the signed-in account's and settled while it is current and cloud
// recovery stands; the launch login is the given login text at the
// sign-in's generation number.
std::optional<OriginSession> save_session_context_of(const SignInSeen& seen, std::string_view launch_login_text);

// The account a profile identity is built for: its id and the sign-in's
// generation number.
struct ProfileAccount {
  std::uint64_t account_id = 0;
  std::uint64_t account_generation = 0;
};

struct CloudProfileIdentity {
  std::string profile_id;
  std::string token;
  std::string key;
  friend bool operator==(const CloudProfileIdentity&, const CloudProfileIdentity&) = default;
};

struct ResolvedCloudProfile {
  CloudProfileIdentity identity;
  std::uint64_t revision = 0;
};

// A profile identity of the ledger's active profile and revision.
CloudProfileIdentity build_save_profile_identity(const saves::ProfilesLedger& ledger, std::string_view install_id,
                                                 const ProfileAccount& account, std::string_view login,
                                                 const saves_local::Gta6ProfilePlace& derived);

// Which profile of the installation is the cloud's under the sign-in.
std::optional<ResolvedCloudProfile> resolve_gta6_cloud_profile(const saves_local::Gta6ProfilePlace& derived,
                                                               const payload::Scope& scope,
                                                               const std::optional<ProfileAccount>& account,
                                                               std::string_view login);

// The origin of a launch on the installation's own saves.
std::optional<payload::CloudOrigin> build_local_cloud_origin(const std::filesystem::path& local_data_folder,
                                                             const payload::Scope& scope, std::string_view store_key,
                                                             const std::optional<OriginSession>& session);

enum class LaunchProfileUse : std::uint8_t { cloud_allowed, local_only };

// A launch on a chosen profile: the profile derived from its key and the
// identity the launch expects of it.
struct LaunchProfile {
  saves_local::Gta6ProfilePlace derived;
  CloudProfileIdentity expected;
  LaunchProfileUse use = LaunchProfileUse::cloud_allowed;
};

std::optional<payload::CloudOrigin> build_launch_cloud_origin(const payload::Scope& scope,
                                                              const LaunchProfile& profile,
                                                              const std::optional<OriginSession>& session);

struct CloudProfileOfOrigin {
  payload::CloudOrigin origin;
  CloudProfileIdentity identity;
  std::uint64_t revision = 0;
  OriginSession session;
};

std::optional<CloudProfileOfOrigin> resolve_save_profile_for_cloud(const payload::CloudOrigin& origin,
                                                                   const std::filesystem::path& local_data_folder,
                                                                   const std::optional<OriginSession>& session);

// Whether a record's chosen profile (root and token) still stands.
bool check_profile_token(const std::filesystem::path& local_data_folder, const std::filesystem::path& profile_root,
                         const ProfileToken& token);

// Whether the token (`scope` the profile id, `revision` the identity
// token, `store_key` the key) still names the installation's cloud profile.
bool current_cloud_save_profile(const std::filesystem::path& local_data_folder, const payload::Scope& scope,
                                const ProfileToken& token, const std::optional<OriginSession>& session);

}  // namespace ridod::blocks::auto_backup

// The GTA6 cloud profile a cloud-save request works under, as the program
// sees it: the installation's save root from the local saves, its profile
// ledger and the signed-in session with the login text that launches.
//
// What the unit promises:
// - A request's token is the cloud identity of its installation's default
//   profile: the profile's id, the identity token of [install, [account,
//   sign-in generation], login text, profile id, ledger revision] and the
//   installation's key (the key that names its snapshot store). Another
//   game: unavailable; a save root that cannot be resolved: its code;
//   nobody signed in or another account signed in: not_logged_in; a local
//   or library profile active: not_permitted (only the default profile is
//   ever the cloud's); a ledger that cannot be read: unavailable.
// - A token stays current only while the same look gives the same three
//   texts: switching the profile, any write of the ledger, a new sign-in
//   or another account each end it, so every step taken under the old one
//   stops.
// - Nothing here writes, and no lock is held on return.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "blocks/foundation/task_kinds.hpp"
#include "blocks/saves/auto_backup/cloud_origin.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "core/payload/task_error.hpp"
#include "core/payload/task_scope.hpp"

namespace ridod::sessions {
class Sessions;
}
namespace ridod::cloud_account {
class CloudAccountTracker;
}

namespace ridod::program {

struct CloudProfileSource {
  std::filesystem::path data_folder;
  std::shared_ptr<sessions::Sessions> sessions;
  std::shared_ptr<blocks::saves_local::LocalSaveService> local_saves;
  // The login text of the sign-in that launches (the game host's
  // instance); a launch's origin carries the same one.
  std::string login_text;
};

// The session context every cloud origin is built and resolved under: the
// sign-in and the machine's cloud account generation as they are now,
// with the login text that launches (the game host's instance) at the
// sign-in's generation. None without either state, while nobody is signed
// in or while no cloud account generation is current. The sign-in is read
// before the generation, each under its own lock: a sign-in that moves in
// between leaves a generation of another account, so the context is
// neither current nor settled.
std::optional<blocks::auto_backup::OriginSession> capture_cloud_origin_session(
    const sessions::Sessions* sessions, const cloud_account::CloudAccountTracker* accounts,
    std::string_view launch_login_text);

// The signed-in session as the profile checks read it: account, sign-in
// generation and the launch login (login text, sign-in generation); none
// while nobody is signed in.
std::optional<blocks::auto_backup::OriginSession> cloud_profile_session(const CloudProfileSource& source);

Result<blocks::ProfileToken, payload::TaskError> current_gta6_cloud_identity(const CloudProfileSource& source,
                                                                            const payload::Scope& scope);

// `current_gta6_cloud_identity` over the source, as the cloud-start
// context reads it.
std::function<Result<blocks::ProfileToken, payload::TaskError>(const payload::Scope&)> program_cloud_save_identity(
    CloudProfileSource source);

// Whether the token still names the scope's cloud profile under the
// sign-in as it is now.
bool cloud_profile_is_current(const CloudProfileSource& source, const payload::Scope& scope,
                              const blocks::ProfileToken& token);

// A host request's look before each of its steps: its installation
// resolves again to a save root of the same install id whose store is the
// token's key (the runtime folder did not move, no other profile became
// active), and the token is still current (above).
bool current_cloud_profile_for_host_request(const CloudProfileSource& source, const payload::Scope& scope,
                                            const blocks::ProfileToken& token);

}  // namespace ridod::program

// The sign-in commands: the front end hands its sign-in to the back end
// (`auth_set_session`), takes a renewed token the API answered with
// (`auth_take_rotation`, after the event "auth://token-rotation"), and keeps
// its token for the next start in the system's credential store
// (`auth_token_keep`, `auth_token_read`) instead of the page's own storage,
// which is a clear file on disk.
//
// The sign-in sessions are registered at their setup step; until then the
// commands answer "登录状态不可用" (and the token commands find nothing).
// Every hand-over is mirrored into the block hosts' sign-in state, which the
// block account stamp, admission and release choice read.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "shell/core/dispatcher.hpp"

namespace ridod::async {
class Runtime;
}
namespace ridod::sessions {
class Sessions;
}
namespace ridod::platform {
class CredentialStore;
}
namespace ridod::block_manifest {
class SignInState;
}
namespace ridod::cloud_account {
class CloudAccountTracker;
}

namespace ridod::program {

// The name of the token's item in the credential store.
inline constexpr std::string_view stored_token_account = "api-token";
// The credential store's service name of this program's items.
inline constexpr std::string_view credential_service_name = "com.ridod.lanternhall";

class SessionCommandState {
public:
  SessionCommandState();
  ~SessionCommandState();
  SessionCommandState(const SessionCommandState&) = delete;
  SessionCommandState& operator=(const SessionCommandState&) = delete;

  // False when sessions were registered before (the first stay).
  bool register_sessions(std::shared_ptr<sessions::Sessions> sessions);
  std::shared_ptr<sessions::Sessions> sessions() const;
  // The block hosts' view of the sign-in; exists from the start (signed out).
  std::shared_ptr<block_manifest::SignInState> sign_in() const { return sign_in_; }

  // How the credential store is opened, on first use (off the main
  // thread: finding the Secret Service may wait on the bus). The system's
  // store unless replaced.
  using CredentialOpener = std::function<std::shared_ptr<platform::CredentialStore>()>;
  void set_credential_opener(CredentialOpener opener);
  std::shared_ptr<platform::CredentialStore> credential_store();

  // The setup step: registers fresh sessions whose renewed tokens are
  // announced through `announce_rotation` with the event's payload
  // ({revision, accountId}); it runs under the sessions' lock and must only
  // post the event.
  // With a local data folder, every valid sign-in also advances the cloud
  // account generation kept there, under the sessions' lock.
  bool start_sessions(std::function<void(json::Value payload)> announce_rotation,
                      std::optional<std::filesystem::path> cloud_data_folder = std::nullopt);
  // The cloud account generation of the sign-ins; exists from the start.
  std::shared_ptr<cloud_account::CloudAccountTracker> cloud_accounts() const;

  // Told after `auth_set_session` stored a sign-in (or wiped a refused
  // one): the account link's wake-up. It only queues a message.
  void set_session_listener(std::function<void()> listener);
  void notify_session_stored() const;

private:
  mutable std::mutex mutex_;
  std::shared_ptr<sessions::Sessions> sessions_;
  CredentialOpener opener_;
  std::shared_ptr<platform::CredentialStore> credentials_;
  std::shared_ptr<block_manifest::SignInState> sign_in_;
  std::function<void()> listener_;
  std::shared_ptr<cloud_account::CloudAccountTracker> cloud_accounts_;
};

// Whether a stored token value ("token/expiry") may be kept: what a sign-in
// token may hold, and at most 16384 bytes of token with an expiry.
bool is_keepable_token_value(std::string_view value);

// Registers the four sign-in commands. The token commands run in the
// runtime's blocking pool (the credential store may wait on the bus).
[[nodiscard]] bool register_session_commands(shell::Dispatcher& dispatcher, std::shared_ptr<SessionCommandState> state,
                                             async::Runtime& runtime);

}  // namespace ridod::program

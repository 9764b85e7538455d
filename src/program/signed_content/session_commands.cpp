/*
 * Holds the sign-in sessions and the credential store behind one mutex, and offers them to the
 * page as four commands. auth_set_session stores a sign-in, copies the resulting identity to the
 * block hosts' state and then wakes the listener; auth_take_rotation fetches a renewed token after
 * its announcement. The two token commands work on the credential store in the blocking pool, as
 * opening or reading it may wait. Until sessions are registered the first two commands find
 * nothing to work with; the token commands do not need them.
 */
#include "program/signed_content/session_commands.hpp"

#include <asio/post.hpp>

#include "commands/block_manifest/sign_in.hpp"
#include "commands/sessions/sessions.hpp"
#include "saves/cloud_account/account_generation.hpp"
#include "core/async/runtime.hpp"
#include "core/log/log.hpp"
#include "platform/secrets/credential_store.hpp"
#include "shell/core/permissions.hpp"

namespace ridod::program {
using shell::CommandAnswer;
using shell::CommandCall;
using shell::command_argument;
using shell::main_label;
using shell::Dispatcher;
namespace {

json::Value session_unavailable() { return json::Value(std::string(sessions::session_unavailable_text)); }

void mirror_sign_in(const sessions::Sessions& sessions, block_manifest::SignInState& sign_in) {
  const auto id = sessions.identity();
  // The window's thread: never waits for a page's tool stage.
  sign_in.publish(block_manifest::SignInIdentity{id.signed_in, id.account_id, id.generation});
}

}  // namespace

SessionCommandState::SessionCommandState() : sign_in_(std::make_shared<block_manifest::SignInState>()) {}
SessionCommandState::~SessionCommandState() = default;

bool SessionCommandState::register_sessions(std::shared_ptr<sessions::Sessions> sessions) {
  std::lock_guard lock(mutex_);
  if (sessions_) return false;
  sessions_ = std::move(sessions);
  return true;
}

std::shared_ptr<sessions::Sessions> SessionCommandState::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

void SessionCommandState::set_credential_opener(CredentialOpener opener) {
  std::lock_guard lock(mutex_);
  opener_ = std::move(opener);
}

std::shared_ptr<platform::CredentialStore> SessionCommandState::credential_store() {
  std::lock_guard lock(mutex_);
  // The mutex is held while opening, so two first callers open one store; other users of the mutex
  // wait meanwhile. A null result is not kept as final: the next call tries to open again.
  if (!credentials_) {
    credentials_ = opener_ ? opener_()
                           : std::shared_ptr<platform::CredentialStore>(
                                 platform::CredentialStore::open_system(std::string(credential_service_name)));
    // Checked just after opening, so the line is logged once per opened store and not at each
    // read.
    if (credentials_ && credentials_->backend() == platform::CredentialBackend::memory) {
      log::write_log_line("[auth] no Secret Service answers: the sign-in is kept for this run only");
    }
  }
  return credentials_;
}

std::shared_ptr<cloud_account::CloudAccountTracker> SessionCommandState::cloud_accounts() const {
  std::lock_guard lock(mutex_);
  return cloud_accounts_;
}

bool SessionCommandState::start_sessions(std::function<void(json::Value payload)> announce_rotation,
                                         std::optional<std::filesystem::path> cloud_data_folder) {
  auto fresh = std::make_shared<sessions::Sessions>();
  auto tracker = std::make_shared<cloud_account::CloudAccountTracker>(std::move(cloud_data_folder));
  // Set before the sessions are registered, so that no sign-in can go by without the tracker
  // hearing of it.
  fresh->set_account_observer([tracker](std::uint64_t account_id) { tracker->advance(account_id); });
  {
    std::lock_guard lock(mutex_);
    // A second start stops here, before it could replace the tracker the running sessions advance.
    if (sessions_) return false;
    // Stored before the sessions become visible, so whoever finds them finds their tracker as
    // well.
    cloud_accounts_ = tracker;
  }
  fresh->set_rotation_notifier([announce = std::move(announce_rotation)](std::uint64_t revision,
                                                                         std::uint64_t account_id) {
    if (!announce) return;
    json::Object payload;
    payload.insert_or_assign("revision", json::Value(revision));
    payload.insert_or_assign("accountId", json::Value(account_id));
    announce(json::Value(std::move(payload)));
  });
  return register_sessions(std::move(fresh));
}

void SessionCommandState::set_session_listener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void SessionCommandState::notify_session_stored() const {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called outside it: a listener that calls back into this state
    // would otherwise block on mutex_.
    listener = listener_;
  }
  if (listener) listener();
}

bool is_keepable_token_value(std::string_view value) {
  // The length is tested first, so an overlong value is refused without asking
  // is_acceptable_token.
  return value.size() <= sessions::max_token_bytes + 17 && sessions::is_acceptable_token(value);
}

bool register_session_commands(Dispatcher& d, std::shared_ptr<SessionCommandState> state, async::Runtime& runtime) {
  // The &= has no short circuit: a command that fails to register does not keep the later ones
  // from being tried, but the result becomes false.
  bool all = true;
  all &= d.register_command("auth_set_session", [state](const CommandCall& call) -> CommandAnswer {
    auto session = command_argument<std::optional<sessions::Session>>(call, "session");
    if (!session) return fail(session.error());
    auto stamp = command_argument<sessions::SessionStamp>(call, "stamp");
    if (!stamp) return fail(stamp.error());
    auto sessions = state->sessions();
    if (!sessions) return fail(session_unavailable());
    auto set = sessions->set_session(*session, *stamp);
    // Done even when set_session failed, because a refused sign-in may have wiped the earlier one
    // and the block hosts must not go on with the old identity. It comes before the notification,
    // so a woken listener meets the new state.
    mirror_sign_in(*sessions, *state->sign_in());
    if (!set || set->change == sessions::SessionChange::changed) state->notify_session_stored();
    if (!set) return fail(session_unavailable());
    return json::Value(set->revision);
  });
  all &= d.register_command("auth_take_rotation", [state](const CommandCall& call) -> CommandAnswer {
    auto revision = command_argument<std::uint64_t>(call, "revision");
    if (!revision) return fail(revision.error());
    auto account = command_argument<std::uint64_t>(call, "accountId");
    if (!account) return fail(account.error());
    auto sessions = state->sessions();
    // Having nothing to hand over is answered with null, not an error; arguments that cannot be
    // read do reject.
    if (!sessions) return json::Value();
    const auto caller =
        call.caller.label == main_label ? sessions::RotationCaller::main_window : sessions::RotationCaller::other_window;
    auto taken = sessions->take_rotation(*revision, *account, caller);
    if (!taken) return json::Value();
    return json::Value(std::move(*taken));
  });
  all &= d.register_deferred_command("auth_token_read", [state, &runtime](CommandCall call) {
    // Other windows get the same null as when nothing is stored.
    if (call.caller.label != main_label) return call.resolver.resolve(json::Value());
    asio::post(runtime.blocking_executor(), [state, resolver = call.resolver] {
      auto store = state->credential_store();
      if (!store) return resolver.resolve(json::Value());
      auto read = store->read(stored_token_account);
      if (!read) {
        log::write_log_line("[auth] stored sign-in unreadable: " + read.error().display());
        return resolver.resolve(json::Value());
      }
      // A value the page could not have kept is not handed back to it.
      if (!*read || !is_keepable_token_value(**read)) return resolver.resolve(json::Value());
      resolver.resolve(json::Value(std::move(**read)));
    });
  });
  all &= d.register_deferred_command("auth_token_keep", [state, &runtime](CommandCall call) {
    auto value = command_argument<std::optional<std::string>>(call, "value");
    if (!value) return call.resolver.reject(value.error());
    if (call.caller.label != main_label) return call.resolver.reject(session_unavailable());
    // Checked before the store is touched, so a refused value leaves the stored one as it was.
    if (*value && !is_keepable_token_value(**value)) return call.resolver.reject(session_unavailable());
    asio::post(runtime.blocking_executor(), [state, value = std::move(*value), resolver = call.resolver] {
      auto store = state->credential_store();
      if (!store) return resolver.reject(session_unavailable());
      // A null value means forget: it erases the item instead of writing one.
      auto done = value ? store->write(stored_token_account, *value) : store->erase(stored_token_account);
      if (!done) {
        log::write_log_line("[auth] stored sign-in not updated: " + done.error().display());
        return resolver.reject(session_unavailable());
      }
      resolver.resolve(json::Value());
    });
  });
  return all;
}

}  // namespace ridod::program

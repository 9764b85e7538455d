// The sign-in sessions: the one app-wide record of who is signed in to the
// maker's API service, as the front end hands it over.
//
// The front end signs in by itself and publishes the current sign-in with
// `set_session`. Every back-end client of the API reads the token and the
// account from here, waits here for the sign-in to change, and hands back a
// renewed token the API answered with; that token waits in the state until
// the front end takes it (`take_rotation`).
//
// Two counters identify a client's view of the sign-in:
// - `revision` grows on every change of the stored sign-in (another token,
//   another stamp, another account, signing out). A renewed token is kept
//   only when it was answered under the revision still in force, so a token
//   of a sign-in that moved on never overwrites the newer one.
// - `generation` grows only when the identity changes (signing in from
//   signed out, another account, another login instance, signing out, a
//   refused session). Long work stops when it moves.
// Neither ever decreases; a pending renewed token is dropped whenever the
// revision grows.
//
// A refused session (an account id of 0, an empty or over-long token, a
// token holding a control or white-space character) wipes the stored
// sign-in: a front end that sends something broken is treated as signed
// out rather than kept on the previous account.
//
// One mutex guards the state and is held for a few field reads or writes
// only. Waiters register before they read, so a change cannot fall between
// the check and the wait. Nothing is persisted: every start is signed out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/async/wait_list.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::sessions {

// The `session` argument of `auth_set_session`.
struct Session {
  std::uint64_t account_id = 0;
  std::string access_token;
  friend bool operator==(const Session&, const Session&) = default;
};

// The `stamp` argument: the front end's login instance (a new one whenever
// the published account changes) and its token generation.
struct SessionStamp {
  std::optional<std::string> login_instance;
  std::uint64_t token_generation = 0;
  friend bool operator==(const SessionStamp&, const SessionStamp&) = default;
};

const json::RecordForm<Session>& json_record(json::Tag<Session>);
const json::RecordForm<SessionStamp>& json_record(json::Tag<SessionStamp>);

// "登录状态不可用": the answer to a refused session.
inline constexpr std::string_view session_unavailable_text = "登录状态不可用";
// The longest token accepted, in bytes.
inline constexpr std::size_t max_token_bytes = 16384;

// Whether a token may be stored: 1 to 16384 bytes of valid UTF-8 without a
// control character (U+0000-U+001F, U+007F-U+009F) or white space.
bool is_acceptable_token(std::string_view token);

// What a client reads.
struct SessionSnapshot {
  std::uint64_t revision = 0;
  std::optional<std::string> access_token;
  std::uint64_t account_id = 0;
};

// What the block hosts read: signed in or not, the account, and the
// generation (which changes whenever a login begins or ends).
struct SessionIdentity {
  bool signed_in = false;
  std::uint64_t account_id = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const SessionIdentity&, const SessionIdentity&) = default;
};

enum class SessionChange { changed, unchanged };

struct SetSessionOutcome {
  std::uint64_t revision = 0;
  SessionChange change = SessionChange::unchanged;
};

// A refused session: the stored sign-in was wiped (always a change).
struct SessionRefused {
  std::uint64_t revision = 0;
};

// Who asks for a renewed token: only the main window may take one.
enum class RotationCaller { main_window, other_window };

// An API answer as `accept_rotated_token` looks at it.
struct ApiAnswerFacts {
  int status = 0;
  std::optional<std::string> authorization;  // the "Authorization" header
};

class Sessions {
public:
  // Called under the lock with (revision, accountId) when a renewed token
  // was stored; it must not call back into the state.
  using RotationNotifier = std::function<void(std::uint64_t revision, std::uint64_t account_id)>;

  Sessions();
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  void set_rotation_notifier(RotationNotifier notifier);
  // Called under the lock with the account id of every valid session that
  // is set (not for a sign-out or a refused session); it must not call back
  // into the state.
  using AccountObserver = std::function<void(std::uint64_t account_id)>;
  void set_account_observer(AccountObserver observer);

  // `auth_set_session`: a null session signs out.
  Result<SetSessionOutcome, SessionRefused> set_session(const std::optional<Session>& session,
                                                        const SessionStamp& stamp);
  // `auth_take_rotation`: the pending renewed token, taken out, when the
  // numbers are those in force and the caller is the main window.
  std::optional<std::string> take_rotation(std::uint64_t revision, std::uint64_t account_id, RotationCaller caller);

  SessionSnapshot snapshot() const;
  SessionIdentity identity() const;
  // The sign-in when it is still the one of `generation`.
  std::optional<SessionSnapshot> token_for_generation(std::uint64_t generation) const;
  std::optional<std::uint64_t> first_generation() const;
  // Runs `work` under the state's lock while the sign-in of `generation`
  // is still the one in force; false (and nothing run) otherwise. `work`
  // must not call back into the state and must not wait on anything that
  // could need it (no prompts, no network).
  bool run_while_generation(std::uint64_t generation, const std::function<void()>& work) const;
  std::optional<SessionStamp> stamp() const;

  // Complete when the revision differs from `revision` (or the wait was
  // cancelled: the caller re-reads either way).
  asio::awaitable<void> wait_session_change(std::uint64_t revision);
  // Complete when signed out or the generation differs from `generation`.
  asio::awaitable<void> wait_session_end(std::uint64_t generation);

  // After an API answer to a request made under (`revision`, `account_id`):
  // a 2xx answer with a printable "Authorization" header is kept as the
  // pending renewed token while that sign-in is still in force.
  void accept_rotated_token(std::uint64_t revision, std::uint64_t account_id, const ApiAnswerFacts& answer);

private:
  struct State {
    std::optional<std::string> access_token;
    std::uint64_t account_id = 0;
    std::optional<std::string> pending_rotation;
    std::optional<SessionStamp> stamp;
    std::uint64_t revision = 0;
    std::uint64_t generation = 0;
    std::optional<std::uint64_t> first_generation;
  };
  std::shared_ptr<async::detail::WaitList> waits_ = async::detail::WaitList::make();
  State state_;
  RotationNotifier notifier_;
  AccountObserver account_observer_;
};

}  // namespace ridod::sessions

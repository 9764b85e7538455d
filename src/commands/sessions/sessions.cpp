/*
 * Holds the current sign-in in one state that the front end replaces and API clients read, wait on
 * and hand renewed tokens back to. `set_session` decides which counters move, and the other
 * methods compare a caller's remembered revision or generation with the stored one to tell whether
 * its view still holds. Every access to the state takes the mutex inside `waits_`, which the wait
 * list shares, and `set_session` wakes the waiters before releasing it. Both callbacks run under
 * that same mutex.
 */
#include "commands/sessions/sessions.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace ridod::sessions {

// Unknown keys are refused here, unlike in the record kept in "session.json", which skips them.
const json::RecordForm<Session>& json_record(json::Tag<Session>) {
  static const auto declared = json::RecordForm<Session>("Session", json::Casing::camel, json::UnknownKeys::refuse)
                                   .field("account_id", &Session::account_id)
                                   .field("access_token", &Session::access_token);
  return declared;
}

const json::RecordForm<SessionStamp>& json_record(json::Tag<SessionStamp>) {
  static const auto declared =
      json::RecordForm<SessionStamp>("SessionStamp", json::Casing::camel, json::UnknownKeys::refuse)
          .field("login_instance", &SessionStamp::login_instance)
          .field("token_generation", &SessionStamp::token_generation);
  return declared;
}

namespace {

// The next code point of valid UTF-8 at `at`, advancing it; none when the
// bytes there are not valid UTF-8.
std::optional<char32_t> next_session_code_point(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t cp = 0;
  if (lead < 0x80) { at += 1; return lead; }
  // The lead byte gives the length and the top bits. 0xC0 and 0xC1 are left out because they could
  // only encode values below 0x80, which take one byte.
  if (lead >= 0xC2 && lead <= 0xDF) { length = 2; cp = lead & 0x1F; }
  else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; cp = lead & 0x0F; }
  else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; cp = lead & 0x07; }
  else return std::nullopt;
  // A sequence cut off by the end of the text fails here, before its missing bytes are read.
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: for C3 A9 the lead leaves 3, and (3 << 6) | 0x29 gives
    // 0xE9.
    cp = (cp << 6) | (byte(at + i) & 0x3F);
  }
  // Refuses values written with more bytes than they need: E0 80 80 decodes to 0, which is below
  // 0x800. Surrogates and values above 0x10FFFF fail on the next line.
  const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  at += length;
  return cp;
}

bool is_session_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool is_session_white_space(char32_t cp) {
  switch (cp) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x2000 && cp <= 0x200A);
  }
}

bool same_login_instance(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

}  // namespace

bool is_acceptable_token(std::string_view token) {
  if (token.empty() || token.size() > max_token_bytes) return false;
  for (std::size_t at = 0; at < token.size();) {
    const auto cp = next_session_code_point(token, at);
    if (!cp || is_session_control(*cp) || is_session_white_space(*cp)) return false;
  }
  return true;
}

Sessions::Sessions() = default;

void Sessions::set_rotation_notifier(RotationNotifier notifier) {
  std::lock_guard lock(waits_->mutex);
  notifier_ = std::move(notifier);
}

void Sessions::set_account_observer(AccountObserver observer) {
  std::lock_guard lock(waits_->mutex);
  account_observer_ = std::move(observer);
}

Result<SetSessionOutcome, SessionRefused> Sessions::set_session(const std::optional<Session>& session,
                                                                const SessionStamp& stamp) {
  std::lock_guard lock(waits_->mutex);
  State& s = state_;
  SessionChange change = SessionChange::unchanged;
  if (!session) {
    // Signing out while already signed out leaves both counters alone and answers unchanged,
    // though the new stamp is still stored.
    if (s.access_token) {
      s.generation += 1;
      s.revision += 1;
      s.pending_rotation.reset();
      change = SessionChange::changed;
    }
    s.access_token.reset();
    s.stamp = stamp;
    waits_->wake_all_locked();
    return SetSessionOutcome{s.revision, change};
  }
  // A refusal raises both counters even when nobody was signed in, and the account observer is not
  // called.
  if (session->account_id == 0 || !is_acceptable_token(session->access_token)) {
    s.access_token.reset();
    s.stamp.reset();
    s.pending_rotation.reset();
    s.revision += 1;
    s.generation += 1;
    waits_->wake_all_locked();
    return fail(SessionRefused{s.revision});
  }
  // Must be worked out before the new values are stored below, as it compares against the old
  // ones. With no stored token the identity counts as changed, so signing in again to the same
  // account also starts a new generation.
  const bool identity_changed =
      !s.access_token || s.account_id != session->account_id ||
      !same_login_instance(s.stamp ? s.stamp->login_instance : std::nullopt, stamp.login_instance);
  if (identity_changed) s.generation += 1;
  // Set by the first accepted session and never replaced. If a refused session came first and
  // raised the generation to 1, the first accepted one records 2.
  if (!s.first_generation) s.first_generation = s.generation;
  const bool stamp_differs = !s.stamp || s.stamp->token_generation != stamp.token_generation ||
                             !same_login_instance(s.stamp->login_instance, stamp.login_instance);
  const bool token_differs = !s.access_token || *s.access_token != session->access_token;
  // A new token for the same account and login instance moves only the revision: revision 8 and
  // generation 3 become 9 and 3. Handing over an identical session and stamp moves neither and
  // keeps a pending renewed token.
  if (identity_changed || token_differs || stamp_differs) {
    s.revision += 1;
    s.pending_rotation.reset();
    change = SessionChange::changed;
  }
  s.access_token = session->access_token;
  s.account_id = session->account_id;
  s.stamp = stamp;
  // The cloud account generation follows the sign-in under this lock, so
  // two sign-ins never advance it at once.
  if (account_observer_) account_observer_(session->account_id);
  // Wakes even when nothing changed; the wait loops test their own condition and go back to
  // waiting.
  waits_->wake_all_locked();
  return SetSessionOutcome{s.revision, change};
}

std::optional<std::string> Sessions::take_rotation(std::uint64_t revision, std::uint64_t account_id,
                                                   RotationCaller caller) {
  if (caller != RotationCaller::main_window) return std::nullopt;
  std::lock_guard lock(waits_->mutex);
  State& s = state_;
  // A missing token is checked too, because the account id stays stored after a sign-out and could
  // still match.
  if (revision != s.revision || !s.access_token || account_id != s.account_id || !s.pending_rotation) {
    return std::nullopt;
  }
  std::optional<std::string> taken = std::move(s.pending_rotation);
  // Moving out of an optional leaves it holding a moved-from string, so without the reset a second
  // call would hand out that leftover.
  s.pending_rotation.reset();
  return taken;
}

SessionSnapshot Sessions::snapshot() const {
  std::lock_guard lock(waits_->mutex);
  return SessionSnapshot{state_.revision, state_.access_token, state_.account_id};
}

SessionIdentity Sessions::identity() const {
  std::lock_guard lock(waits_->mutex);
  const bool signed_in = state_.access_token.has_value();
  // The stored account id outlives a sign-out, so it is reported as 0 unless a token is present.
  return SessionIdentity{signed_in, signed_in ? state_.account_id : 0, state_.generation};
}

// Compares the generation, not the revision, so long work that began under an older token of the
// same sign-in gets the newest one.
std::optional<SessionSnapshot> Sessions::token_for_generation(std::uint64_t generation) const {
  std::lock_guard lock(waits_->mutex);
  if (!state_.access_token || state_.generation != generation) return std::nullopt;
  return SessionSnapshot{state_.revision, state_.access_token, state_.account_id};
}

bool Sessions::run_while_generation(std::uint64_t generation, const std::function<void()>& work) const {
  std::lock_guard lock(waits_->mutex);
  if (!state_.access_token || state_.generation != generation) return false;
  // The lock stays held while `work` runs, so the sign-in cannot be replaced between the check and
  // the end of the work.
  work();
  return true;
}

std::optional<std::uint64_t> Sessions::first_generation() const {
  std::lock_guard lock(waits_->mutex);
  return state_.first_generation;
}

std::optional<SessionStamp> Sessions::stamp() const {
  std::lock_guard lock(waits_->mutex);
  return state_.stamp;
}

asio::awaitable<void> Sessions::wait_session_change(std::uint64_t revision) {
  // A wake only says something changed: look again until it is the change
  // waited for. A cancelled wait ends the wait; the caller re-reads anyway.
  const auto ready = [this, revision] { return state_.revision != revision; };
  for (;;) {
    std::error_code ec;
    co_await waits_->async_wait(ready, std::nullopt, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // The state is read again under the lock, since it may have moved between the wake and this
    // point.
    std::lock_guard lock(waits_->mutex);
    if (ready()) co_return;
  }
}

asio::awaitable<void> Sessions::wait_session_end(std::uint64_t generation) {
  // A renewed token for the same identity does not end this wait, because it raises only the
  // revision.
  const auto ready = [this, generation] { return !state_.access_token || state_.generation != generation; };
  for (;;) {
    std::error_code ec;
    co_await waits_->async_wait(ready, std::nullopt, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::lock_guard lock(waits_->mutex);
    if (ready()) co_return;
  }
}

void Sessions::accept_rotated_token(std::uint64_t revision, std::uint64_t account_id, const ApiAnswerFacts& answer) {
  if (answer.status < 200 || answer.status > 299 || !answer.authorization) return;
  // One byte outside tab and printable ASCII drops the whole header value, before the lock is
  // taken.
  for (const char c : *answer.authorization) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return;
  }
  std::lock_guard lock(waits_->mutex);
  State& s = state_;
  // An answer to a request sent under revision 8 is dropped once the revision is 9, even if the
  // account is the same.
  if (s.revision != revision || s.account_id != account_id || !s.access_token) return;
  // A later answer under the same revision replaces a token not yet taken. Storing it raises no
  // counter and wakes no waiter; only the notifier hears of it.
  s.pending_rotation = *answer.authorization;
  if (notifier_) notifier_(revision, account_id);
}

}  // namespace ridod::sessions

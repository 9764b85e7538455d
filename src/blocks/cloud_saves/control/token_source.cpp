/*
 * Turns one sign-in's credential exchange into a token source for the control-plane client. A call
 * goes through the closure from as_source into fetch, which answers from the cached ticket or runs
 * the stored exchange function and keeps its result. Failures pass through control_error_of. The
 * clients of one source share its cache and its lock.
 */
#include "blocks/cloud_saves/control/token_source.hpp"

#include <algorithm>

#include "commands/cloud_save_auth/retry_after.hpp"

namespace ridod::cloud_control {

ControlPlaneError control_error_of(const cloud_save_auth::CredentialFailure& failure) {
  using Kind = cloud_save_auth::CredentialFailureKind;
  switch (failure.kind) {
    case Kind::unavailable:
    case Kind::unavailable_after: {
      std::optional<std::uint32_t> delay;
      // The delay stays empty for plain unavailable: a 503 with a delay of 20 keeps 20, a 429
      // without one carries none.
      if (failure.kind == Kind::unavailable_after) delay = failure.delay_seconds;
      return ControlPlaneError::service(failure.status,
                                        failure.status == 429 ? "RATE_LIMITED" : std::string(storage_unavailable_code),
                                        delay);
    }
    case Kind::unauthorized: return ControlPlaneError::of(ControlErrorClass::not_signed_in);
    case Kind::session_changed: return ControlPlaneError::of(ControlErrorClass::superseded);
    case Kind::no_credential: return ControlPlaneError::of(ControlErrorClass::no_service);
    case Kind::failed: return ControlPlaneError::of(ControlErrorClass::network);
  }
  return ControlPlaneError::of(ControlErrorClass::not_signed_in);
}

CredentialTokenSource::CredentialTokenSource(std::shared_ptr<sessions::Sessions> sessions, std::uint64_t account_id,
                                             std::uint64_t generation, std::string api_base)
    : fetch_([sessions = std::move(sessions), account_id, generation, base = std::move(api_base)] {
        return cloud_save_auth::fetch_cloud_save_credential(sessions, account_id, generation, base);
      }),
      clock_(cloud_save_auth::unix_seconds_now) {}

CredentialTokenSource::CredentialTokenSource(Fetch fetch, Clock clock)
    : fetch_(std::move(fetch)), clock_(std::move(clock)) {}

ControlResult<std::string> CredentialTokenSource::fetch(bool force_refresh) {
  std::lock_guard lock(mutex_);
  // A negative clock reading becomes 0; cast directly, -1 would wrap, and adding 30 would give 29,
  // making old tickets look fresh. At 1000, a ticket ending at 1030 is fetched again and one
  // ending at 1031 is reused.
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(clock_(), 0));
  // Kept while its end lies more than 30 seconds ahead.
  if (!force_refresh && cached_ && cached_->expires_at > now + 30) return cached_->credential;
  // A failed fetch leaves the cached ticket as it was.
  auto ticket = fetch_();
  if (!ticket) return fail(control_error_of(ticket.error()));
  cached_ = std::move(*ticket);
  return cached_->credential;
}

// The closure co-owns the source, so it lives as long as a client holds the function.
CloudTokenSource CredentialTokenSource::as_source(std::shared_ptr<CredentialTokenSource> source) {
  return [source = std::move(source)](bool force_refresh) { return source->fetch(force_refresh); };
}

}  // namespace ridod::cloud_control

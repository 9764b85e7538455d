// The account link's decisions: which request to make next, and what each
// answer means for the stored link.
//
// One coordinator lives on the worker thread and runs one flow at a time:
// the tick (about once a second), a run command (connect, unlink, retry)
// or a cancel. Everything that must outlive the program is in the store;
// the coordinator keeps only short-lived decisions (the pending grant, the
// back-off of the binding check, the step to repeat, the session epoch it
// last reconciled). The session epoch is the sign-in generation and the
// owner the signed-in account id: a token renewal moves neither, so it
// never abandons a link step.
//
// Promises:
// - every request is guarded: it is abandoned (and its answer, should one
//   arrive, ignored) when the sign-in generation changes, a command is sent
//   (the interrupt count moves) or the feature switch turns off (asked
//   every 250 ms); an abandoned request records no failure;
// - an answer changes the store only while the epoch and the command
//   counter are those the step began under, and the store operations that
//   follow a request run under the sign-in lock for that generation;
// - a failed request is recorded in the link state (last error, retry
//   cause, retry time) and not returned; failures of the store itself are;
// - the binding check backs off 10 s, 60 s, 5 min, then 30 min on transient
//   failures; a CREDENTIAL_INVALID pauses automatic steps for that epoch;
// - a failure code is logged once until another code is met; no token or
//   address is ever logged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/account_link/link_client.hpp"
#include "commands/account_link/link_records.hpp"
#include "commands/account_link/link_store.hpp"
#include "commands/feedback/api_client.hpp"
#include "commands/sessions/sessions.hpp"

namespace ridod::account_link {

enum class LinkStep : std::uint8_t { binding = 0, authorize = 1, poll = 2, refresh = 3, unbind = 4, none = 255 };

struct ToolSets {
  ToolIds present;
  ToolIds eligible;
};

// What the commands share with the worker: the command counter and the
// interrupt count (moved by every cancel and run command just before it is
// queued).
struct LinkSignals {
  std::atomic<std::uint64_t> command_counter{0};
  std::atomic<std::uint64_t> interrupts{0};
};

struct LinkProviders {
  std::function<bool()> feature_enabled;
  std::function<Result<std::string, LinkError>()> install_id;
  std::function<Result<void, LinkError>(std::string_view address)> open_address;
  // Milliseconds on a monotonic clock (any origin).
  std::function<std::int64_t()> monotonic_ms;
};

struct PendingAuthorization {
  Grant grant;
  std::int64_t next_poll_at = 0;
  std::uint64_t session_epoch = 0;
  std::uint64_t command_seq = 0;
};

struct RunCommand {
  LinkStep action = LinkStep::none;
  std::uint64_t seq = 0;
  std::uint64_t epoch = 0;
};

class LinkCoordinator {
public:
  LinkCoordinator(std::shared_ptr<LinkStore> store, std::shared_ptr<sessions::Sessions> sessions,
                  feedback::ApiClientHandle api, std::shared_ptr<LinkSignals> signals, LinkProviders providers);

  Result<void, LinkError> run_link_tick(std::int64_t flow_ms, const ToolSets& tools);
  Result<void, LinkError> run_link_command(std::int64_t flow_ms, const ToolSets& tools, const RunCommand& command);
  Result<void, LinkError> drop_pending_authorization();
  bool refresh_link_feature();

  // For tests: the in-memory decisions.
  const std::optional<PendingAuthorization>& pending_authorization() const { return pending_; }
  std::optional<std::int64_t> binding_retry_at() const { return binding_retry_at_; }
  LinkStep last_step() const { return last_step_; }
  std::uint8_t attempts() const { return attempts_; }
  std::optional<std::uint64_t> credential_invalid_epoch() const { return credential_invalid_epoch_; }

private:
  struct Snapshot {
    std::uint64_t epoch = 0;
    std::optional<std::uint64_t> account;
  };
  enum class Explicit { no, yes };

  Snapshot snapshot() const;
  bool is_authorization_current(std::uint64_t epoch, std::uint64_t seq);
  std::int64_t link_clock_now() const;
  bool is_grant_expired(const std::string& expires_at) const;
  Result<void, LinkError> run_link_step(std::int64_t flow_ms, const ToolSets& tools, LinkStep step,
                                        std::optional<RunCommand> command);
  // `revision` is the sessions' revision the failed request was made under.
  Result<void, LinkError> handle_link_failure(const LinkError& error, LinkStep step, std::uint64_t epoch,
                                              std::uint64_t revision, std::int64_t now_s, bool count_attempt);
  // Runs `work` under the sign-in lock of `epoch`; false when it moved on.
  bool session_guarded(std::uint64_t epoch, const std::function<void()>& work);

  std::optional<std::uint64_t> reconciled_epoch_;
  std::optional<std::uint64_t> credential_invalid_epoch_;
  std::optional<std::int64_t> binding_retry_at_;
  std::shared_ptr<LinkStore> store_;
  std::optional<std::string> install_id_;
  std::optional<PendingAuthorization> pending_;
  feedback::ApiClientHandle api_;
  std::shared_ptr<sessions::Sessions> sessions_;
  std::shared_ptr<LinkSignals> signals_;
  LinkProviders providers_;
  std::int64_t next_rejection_scan_at_ = 0;
  bool was_enabled_ = false;
  bool publisher_ensured_ = false;
  LinkStep last_step_ = LinkStep::none;
  LinkStep forced_step_ = LinkStep::none;
  std::optional<Code> last_logged_code_;
  std::uint8_t attempts_ = 0;
  // The step's flow time and the monotonic instant it began.
  std::int64_t step_flow_ms_ = 0;
  std::int64_t step_mark_ms_ = 0;
};

}  // namespace ridod::account_link

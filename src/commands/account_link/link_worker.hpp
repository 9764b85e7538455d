// The account link's worker thread, its handle and the commands' bodies.
//
// The commands never wait for the network: each moves the command counter
// and the interrupt count, queues one message and answers at once with the
// view last published. The worker takes one message at a time (a message
// overtaken by a newer command, or sent under an earlier sign-in, is
// dropped), runs the coordinator's tick about once a second and at once
// after a sign-in change, scans the installed tools at most every 10 s
// (and before every message), and publishes the view after every save;
// "account-link://poe-state" goes out only when the view changed.
//
// Promises:
// - a worker step that fails with a new code is logged once
//   ("[account-link] result=workerFailed code=<LogName>") and recorded in
//   the link state; DISABLED and a repeated code are passed over;
// - with the feature off no step runs and nothing stored changes; status
//   still answers the last view;
// - closing the handle (or stopping the service) ends the worker at its
//   next idle point.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/account_link/link_coordinator.hpp"

namespace ridod::platform {
class CredentialStore;
}

namespace ridod::account_link {

enum class LinkMessageKind : std::uint8_t { session_changed = 0, cancel = 1, run = 2 };

struct LinkCommand {
  LinkMessageKind kind = LinkMessageKind::session_changed;
  LinkStep action = LinkStep::none;
  std::uint64_t seq = 0;
  std::uint64_t epoch = 0;
};

class AccountLinkHandle {
public:
  explicit AccountLinkHandle(std::function<void(const View&)> emit);

  std::shared_ptr<LinkSignals> signals() const { return signals_; }
  // False when the queue is closed.
  bool push(const LinkCommand& command);
  std::optional<LinkCommand> try_pop();
  bool closed() const;
  void close();
  // Sleeps until a message arrives, the queue closes or `until` passes.
  void wait_for_message(std::chrono::steady_clock::time_point until);

  View current_view() const;
  // Stores and emits `view` when it differs from the last one.
  void publish_link_view(const View& view);

private:
  std::shared_ptr<LinkSignals> signals_ = std::make_shared<LinkSignals>();
  mutable std::mutex queue_mutex_;
  std::condition_variable queue_wake_;
  std::deque<LinkCommand> queue_;
  bool closed_ = false;
  mutable std::mutex view_mutex_;
  View view_;
  std::function<void(const View&)> emit_;
};

// A catalogue tool as the scan sees it.
enum class ToolInstall : std::uint8_t { not_installed, installed, unreadable };
struct LinkToolCandidate {
  std::string id;
  std::vector<std::string> account_link;
  ToolInstall install = ToolInstall::not_installed;
};
// Tools listing exactly "poe": installed ones are present and eligible, an
// unreadable entry present only.
ToolSets select_link_tools(const std::vector<LinkToolCandidate>& candidates);

struct AccountLinkServices {
  std::filesystem::path local_folder;
  std::shared_ptr<platform::CredentialStore> credentials;
  std::shared_ptr<sessions::Sessions> sessions;
  feedback::ApiClientHandle api;
  // The catalogue's accountLink switch; none when it cannot be read.
  std::function<std::optional<bool>()> feature_flag;
  std::function<std::vector<LinkToolCandidate>()> tool_candidates;
  std::function<Result<std::string, LinkError>()> install_id;
  std::function<Result<void, LinkError>(std::string_view address)> open_address;
  std::function<std::int64_t()> wall_ms;
  std::function<std::int64_t()> monotonic_ms;
};

// The program's clocks: Unix milliseconds and steady milliseconds.
std::int64_t system_wall_ms();
std::int64_t system_monotonic_ms();

class AccountLinkWorker {
public:
  AccountLinkWorker(std::shared_ptr<AccountLinkHandle> handle, AccountLinkServices services);
  ~AccountLinkWorker();
  AccountLinkWorker(const AccountLinkWorker&) = delete;
  AccountLinkWorker& operator=(const AccountLinkWorker&) = delete;

  // Starts the thread; false when it cannot start (the queue is then closed).
  bool start();
  // Closes the queue and waits for the thread.
  void stop();

private:
  void run(std::stop_token stop);
  std::shared_ptr<AccountLinkHandle> handle_;
  AccountLinkServices services_;
  std::jthread thread_;
};

// The commands' bodies.
Result<View, LinkError> send_account_link_command(AccountLinkHandle* handle, const AccountLinkServices& services,
                                                  LinkStep action);
Result<View, LinkError> send_account_link_cancel(AccountLinkHandle* handle, const AccountLinkServices& services);
Result<View, LinkError> current_link_view(const AccountLinkHandle* handle);
// The wake-up of a stored sign-in.
void notify_link_session_changed(AccountLinkHandle* handle);

}  // namespace ridod::account_link

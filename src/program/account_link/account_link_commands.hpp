// The account link as the shell runs it: the six account_link_poe_*
// commands and the worker started at its place in setup.
//
// `init_account_link` resolves the local data folder, builds the API
// client (no redirects, 5 s to connect, 120 s a request), registers the
// handle and starts the worker; when a folder or the client is missing it
// logs "[account-link] result=initializationFailed" and registers nothing,
// so every link command answers STORAGE. The commands run on the main
// thread and only queue: they answer the view as it was, the outcome comes
// as "account-link://poe-state". A stored sign-in wakes the worker.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "commands/account_link/link_worker.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::program {

class AccountLinkService {
public:
  AccountLinkService() = default;
  ~AccountLinkService();
  AccountLinkService(const AccountLinkService&) = delete;
  AccountLinkService& operator=(const AccountLinkService&) = delete;

  // The setup step. `services` misses its folder or client when they
  // could not be made (then nothing starts). `emit` sends the view event.
  void init_account_link(std::optional<account_link::AccountLinkServices> services,
                         std::function<void(json::Value payload)> emit);
  // Ends the worker (the program quits).
  void stop();

  // The handle, none before setup or after a failed start.
  std::shared_ptr<account_link::AccountLinkHandle> handle() const;
  std::optional<account_link::AccountLinkServices> services() const;
  void notify_session_changed() const;

private:
  mutable std::mutex mutex_;
  std::shared_ptr<account_link::AccountLinkHandle> handle_;
  std::optional<account_link::AccountLinkServices> services_;
  std::unique_ptr<account_link::AccountLinkWorker> worker_;
};

[[nodiscard]] bool register_account_link_commands(shell::Dispatcher& dispatcher, std::shared_ptr<AccountLinkService> service);

}  // namespace ridod::program

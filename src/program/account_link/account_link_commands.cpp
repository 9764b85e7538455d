/*
 * Connects the dispatcher's account link commands to a background worker through one shared
 * handle. Setup stores the handle, the services and the worker together under a mutex; a queueing
 * command copies the first two out, sends its step with the lock released and turns the result
 * into a JSON view or error. Later views leave through the `emit` callback that the handle was
 * built with.
 */
#include "program/account_link/account_link_commands.hpp"

#include "core/log/log.hpp"

namespace ridod::program {
using shell::CommandAnswer;
using shell::CommandCall;
using shell::Dispatcher;
namespace {

using account_link::LinkError;
using account_link::LinkStep;
using account_link::View;

CommandAnswer answer_of(const Result<View, LinkError>& result) {
  if (!result) return fail(account_link::link_error_value(result.error()));
  return account_link::link_view_value(*result);
}

}  // namespace

AccountLinkService::~AccountLinkService() { stop(); }

void AccountLinkService::init_account_link(std::optional<account_link::AccountLinkServices> services,
                                           std::function<void(json::Value payload)> emit) {
  if (!services || services->local_folder.empty() || !services->api.client) {
    log::write_log_line("[account-link] result=initializationFailed");
    return;
  }
  auto handle = std::make_shared<account_link::AccountLinkHandle>(
      [emit = std::move(emit)](const View& view) {
        if (emit) emit(account_link::link_view_value(view));
      });
  // `services` goes in as an lvalue because the same value is moved into services_ below, where
  // the commands read it.
  auto worker = std::make_unique<account_link::AccountLinkWorker>(handle, *services);
  std::lock_guard lock(mutex_);
  // A second call ends here and drops its own unstarted worker. stop() leaves handle_ set, so a
  // stopped service is not started again either.
  if (handle_) return;
  handle_ = handle;
  services_ = std::move(services);
  worker_ = std::move(worker);
  (void)worker_->start();
}

void AccountLinkService::stop() {
  std::unique_ptr<account_link::AccountLinkWorker> worker;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but stopped after its release, so handle() and services() stay
    // callable meanwhile. A repeated call, such as the destructor's after an explicit stop, finds
    // null and does nothing.
    worker = std::move(worker_);
  }
  if (worker) worker->stop();
}

std::shared_ptr<account_link::AccountLinkHandle> AccountLinkService::handle() const {
  std::lock_guard lock(mutex_);
  return handle_;
}

std::optional<account_link::AccountLinkServices> AccountLinkService::services() const {
  std::lock_guard lock(mutex_);
  return services_;
}

// The temporary shared_ptr lives until the call returns, which keeps the raw pointer valid; before
// setup that pointer is null.
void AccountLinkService::notify_session_changed() const { account_link::notify_link_session_changed(handle().get()); }

bool register_account_link_commands(Dispatcher& d, std::shared_ptr<AccountLinkService> service) {
  bool all = true;
  // Makes the handler for one step. Handle and services are looked up at each call, not at
  // registration, so a command registered before setup works once setup has run.
  const auto queue = [service](LinkStep action) {
    return [service, action](const CommandCall&) -> CommandAnswer {
      auto handle = service->handle();
      auto services = service->services();
      if (!handle || !services) return answer_of(fail(account_link::link_error(account_link::Code::storage)));
      return answer_of(account_link::send_account_link_command(handle.get(), *services, action));
    };
  };
  all &= d.register_command("account_link_poe_connect", queue(LinkStep::authorize));
  all &= d.register_command("account_link_poe_reconnect", queue(LinkStep::authorize));
  all &= d.register_command("account_link_poe_unlink", queue(LinkStep::unbind));
  all &= d.register_command("account_link_poe_retry", queue(LinkStep::none));
  all &= d.register_command("account_link_poe_cancel", [service](const CommandCall&) -> CommandAnswer {
    auto handle = service->handle();
    auto services = service->services();
    if (!handle || !services) return answer_of(fail(account_link::link_error(account_link::Code::storage)));
    return answer_of(account_link::send_account_link_cancel(handle.get(), *services));
  });
  all &= d.register_command("account_link_poe_status", [service](const CommandCall&) -> CommandAnswer {
    return answer_of(account_link::current_link_view(service->handle().get()));
  });
  return all;
}

}  // namespace ridod::program

#include "commands/account_link/link_worker.hpp"

#include <chrono>
#include <algorithm>
#include <limits>

#include "core/log/log.hpp"

namespace ridod::account_link {

AccountLinkHandle::AccountLinkHandle(std::function<void(const View&)> emit) : emit_(std::move(emit)) {}

bool AccountLinkHandle::push(const LinkCommand& command) {
  {
    std::lock_guard lock(queue_mutex_);
    if (closed_) return false;
    queue_.push_back(command);
  }
  queue_wake_.notify_all();
  return true;
}

std::optional<LinkCommand> AccountLinkHandle::try_pop() {
  std::lock_guard lock(queue_mutex_);
  if (queue_.empty()) return std::nullopt;
  auto command = queue_.front();
  queue_.pop_front();
  return command;
}

bool AccountLinkHandle::closed() const {
  std::lock_guard lock(queue_mutex_);
  return closed_;
}

void AccountLinkHandle::close() {
  {
    std::lock_guard lock(queue_mutex_);
    closed_ = true;
  }
  queue_wake_.notify_all();
}

void AccountLinkHandle::wait_for_message(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(queue_mutex_);
  queue_wake_.wait_until(lock, until, [&] { return closed_ || !queue_.empty(); });
}

View AccountLinkHandle::current_view() const {
  std::lock_guard lock(view_mutex_);
  return view_;
}

void AccountLinkHandle::publish_link_view(const View& view) {
  {
    std::lock_guard lock(view_mutex_);
    if (view_ == view) return;
    view_ = view;
  }
  if (emit_) emit_(view);
}

ToolSets select_link_tools(const std::vector<LinkToolCandidate>& candidates) {
  ToolSets sets;
  for (const auto& tool : candidates) {
    const bool listed = std::find(tool.account_link.begin(), tool.account_link.end(), "poe") != tool.account_link.end();
    if (!listed) continue;
    if (tool.install == ToolInstall::installed) {
      sets.present.insert(tool.id);
      sets.eligible.insert(tool.id);
    } else if (tool.install == ToolInstall::unreadable) {
      sets.present.insert(tool.id);
    }
  }
  return sets;
}

std::int64_t system_wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t system_monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

AccountLinkWorker::AccountLinkWorker(std::shared_ptr<AccountLinkHandle> handle, AccountLinkServices services)
    : handle_(std::move(handle)), services_(std::move(services)) {}

AccountLinkWorker::~AccountLinkWorker() { stop(); }

bool AccountLinkWorker::start() {
  try {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  } catch (const std::system_error&) {
    // Commands would queue for nobody: refuse them as the closed queue does.
    log::write_log_line("[account-link] result=initializationFailed");
    handle_->close();
    return false;
  }
  return true;
}

void AccountLinkWorker::stop() {
  if (!thread_.joinable()) return;
  handle_->close();
  thread_.request_stop();
  thread_.join();
}

void AccountLinkWorker::run(std::stop_token stop) {
  auto store = std::make_shared<LinkStore>();
  store->local = services_.local_folder;
  store->credentials = services_.credentials;
  store->on_save = [handle = handle_](const View& view) { handle->publish_link_view(view); };
  LinkProviders providers;
  providers.feature_enabled = [flag = services_.feature_flag] { return flag && flag().value_or(false); };
  providers.install_id = services_.install_id;
  providers.open_address = services_.open_address;
  providers.monotonic_ms = services_.monotonic_ms;
  LinkCoordinator coordinator(store, services_.sessions, services_.api, handle_->signals(), std::move(providers));
  std::optional<Code> last_logged;
  auto tick_deadline = std::chrono::steady_clock::now();
  ToolSets tools;
  std::int64_t next_scan = 0;
  const auto signals = handle_->signals();

  while (!stop.stop_requested()) {
    auto message = handle_->try_pop();
    if (!message) {
      if (handle_->closed()) break;
      if (std::chrono::steady_clock::now() < tick_deadline) {
        handle_->wait_for_message(std::min(tick_deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
        continue;
      }
    } else if (message->kind != LinkMessageKind::session_changed &&
               (message->seq != signals->command_counter.load() ||
                message->epoch != services_.sessions->identity().generation)) {
      continue;
    }
    if (!coordinator.refresh_link_feature()) {
      tick_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      continue;
    }
    const std::int64_t now_ms = services_.wall_ms();
    if (message || now_ms >= next_scan) {
      tools = select_link_tools(services_.tool_candidates ? services_.tool_candidates()
                                                          : std::vector<LinkToolCandidate>{});
      next_scan = now_ms > std::numeric_limits<std::int64_t>::max() - 10000 ? std::numeric_limits<std::int64_t>::max()
                                                                             : now_ms + 10000;
    }
    Result<void, LinkError> result = ok;
    if (!message) {
      tick_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      result = coordinator.run_link_tick(now_ms, tools);
    } else {
      switch (message->kind) {
        case LinkMessageKind::session_changed: result = coordinator.run_link_tick(now_ms, tools); break;
        case LinkMessageKind::cancel: result = coordinator.drop_pending_authorization(); break;
        case LinkMessageKind::run:
          result = coordinator.run_link_command(now_ms, tools, RunCommand{message->action, message->seq, message->epoch});
          break;
      }
    }
    if (result || result.error().code == Code::disabled || last_logged == result.error().code) continue;
    const auto code = result.error().code;
    log::write_log_line("[account-link] result=workerFailed code=" + std::string(format_link_code(code)));
    if (!record_link_failure(*store, result.error(), now_ms / 1000, std::nullopt, LinkFailureSource::other)) {
      View view = handle_->current_view();
      view.last_error = code;
      view.retry_at.reset();
      handle_->publish_link_view(view);
    }
    last_logged = code;
  }
}

namespace {

Result<View, LinkError> queue_command(AccountLinkHandle* handle, const AccountLinkServices& services,
                                      LinkMessageKind kind, LinkStep action) {
  const auto flag = services.feature_flag ? services.feature_flag() : std::nullopt;
  if (!flag || !*flag) return fail(link_error(Code::disabled));
  if (!services.sessions) return fail(link_error(Code::storage));
  const auto session = services.sessions->identity();
  if (kind == LinkMessageKind::run && !session.signed_in) return fail(link_error(Code::signed_out));
  if (handle == nullptr || handle->closed()) return fail(link_error(Code::storage));
  const auto signals = handle->signals();
  const auto seq = signals->command_counter.fetch_add(1) + 1;
  signals->interrupts.fetch_add(1);
  if (!handle->push(LinkCommand{kind, action, seq, session.generation})) return fail(link_error(Code::storage));
  return handle->current_view();
}

}  // namespace

Result<View, LinkError> send_account_link_command(AccountLinkHandle* handle, const AccountLinkServices& services,
                                                  LinkStep action) {
  return queue_command(handle, services, LinkMessageKind::run, action);
}

Result<View, LinkError> send_account_link_cancel(AccountLinkHandle* handle, const AccountLinkServices& services) {
  return queue_command(handle, services, LinkMessageKind::cancel, LinkStep::none);
}

Result<View, LinkError> current_link_view(const AccountLinkHandle* handle) {
  if (handle == nullptr) return fail(link_error(Code::storage));
  return handle->current_view();
}

void notify_link_session_changed(AccountLinkHandle* handle) {
  if (handle != nullptr) (void)handle->push(LinkCommand{LinkMessageKind::session_changed, LinkStep::none, 0, 0});
}

}  // namespace ridod::account_link

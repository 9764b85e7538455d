#include "blocks/configuration/config_watch.hpp"

#include <array>

#include "core/async/spawn.hpp"
#include "core/crypto/hex.hpp"
#include "platform/system.hpp"

namespace ridod::blocks::config {

Result<std::string, TaskError> ConfigWatchTable::add(std::shared_ptr<std::atomic<bool>> stop) {
  std::array<std::uint8_t, 16> bytes{};
  if (!platform::fill_random(bytes)) return fail(TaskError::failed);
  std::string id = crypto::hex_lower(bytes);
  auto guard = entries_.lock();
  if (!guard) return fail(TaskError::failed);
  (*guard)->insert_or_assign(id, std::move(stop));
  return id;
}

Result<bool, TaskError> ConfigWatchTable::remove(const std::string& id) {
  auto guard = entries_.lock();
  if (!guard) return fail(TaskError::failed);
  auto found = (*guard)->find(id);
  if (found == (*guard)->end()) return false;
  found->second->store(true);
  (*guard)->erase(found);
  return true;
}

std::size_t ConfigWatchTable::size() {
  auto guard = entries_.lock();
  return guard ? (*guard)->size() : 0;
}

namespace watch_detail {

bool still_current(const ConfigAdmission& admission) {
  if (!admission.caller.admission(true)) return false;
  return !admission.still_admitted || admission.still_admitted();
}

bool send_row(const ConfigAdmission& admission, const ConfigWatchChannel& channel, const ConfigSnapshot& row) {
  if (!still_current(admission)) return false;
  auto value = payload::write_config_task_value(row);
  return value && channel(*value);
}

bool send_all_rows(ConfigStore& store, const ConfigAdmission& admission, const ConfigWatchChannel& channel) {
  auto rows = store.rows_for_caller(admission.caller);
  if (!rows) return false;
  for (const auto& row : *rows) {
    if (!send_row(admission, channel, row)) return false;
  }
  return true;
}

asio::awaitable<void> watch_loop(std::shared_ptr<ConfigStore> store, std::shared_ptr<ConfigWatchTable> table,
                                 ConfigAdmission admission, ConfigWatchChannel channel,
                                 std::shared_ptr<std::atomic<bool>> stop, std::string id) {
  auto updates = store->subscribe_host();
  bool go_on = send_all_rows(*store, admission, channel);
  while (go_on && !stop->load()) {
    if (!co_await async::sleep_for(config_watch_interval)) break;
    if (stop->load() || !still_current(admission)) break;
    // The row updates of the interval, in order; an unwatch stops the drain
    // between two rows.
    while (go_on && !stop->load()) {
      auto update = updates.try_recv();
      if (!update) {
        using Kind = async::BroadcastRecvError::Kind;
        if (update.error().kind == Kind::lagged) {
          go_on = send_all_rows(*store, admission, channel);
          continue;
        }
        if (update.error().kind == Kind::closed) go_on = false;
        break;
      }
      if (update->scope == admission.caller.binding.scope) go_on = send_row(admission, channel, update->snapshot);
    }
  }
  (void)table->remove(id);
}

}  // namespace watch_detail

Result<std::string, TaskError> start_config_watch(async::Runtime& runtime,
                                                  std::shared_ptr<ConfigurationService> service,
                                                  std::shared_ptr<ConfigWatchTable> table, ConfigAdmission admission,
                                                  ConfigWatchChannel channel) {
  if (!service || !service->store || !table) return fail(TaskError::unavailable);
  if (!watch_detail::still_current(admission)) return fail(TaskError::unavailable);
  if (admission.caller.group != PermissionGroup::config_read) return fail(TaskError::not_permitted);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto id = table->add(stop);
  if (!id) return fail(id.error());
  auto handle = async::spawn(runtime.executor(),
                             watch_detail::watch_loop(service->store, table, std::move(admission), std::move(channel),
                                                      stop, *id));
  (void)handle;  // detached: the loop ends on its own and leaves the table
  return std::move(*id);
}

Result<bool, TaskError> unwatch_config_subscription(ConfigWatchTable& table, const std::string& id) {
  return table.remove(id);
}

}  // namespace ridod::blocks::config

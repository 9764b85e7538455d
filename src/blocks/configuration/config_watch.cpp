#include "blocks/configuration/config_watch.hpp"

#include <array>

#include "blocks/foundation/task_watch.hpp"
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
  blocks::TaskWatchPage page{std::move(admission.caller), std::move(admission.still_admitted), std::move(channel)};
  auto on_end = [table, id = *id] { (void)table->remove(id); };
  auto handle = async::spawn(runtime.executor(), blocks::run_task_watch(service->store, std::move(page), stop,
                                                                        config_watch_interval, std::move(on_end)));
  (void)handle;  // detached: the loop ends on its own and leaves the table
  return std::move(*id);
}

Result<bool, TaskError> unwatch_config_subscription(ConfigWatchTable& table, const std::string& id) {
  return table.remove(id);
}

}  // namespace ridod::blocks::config

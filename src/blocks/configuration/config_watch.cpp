#include "blocks/configuration/config_watch.hpp"

#include "blocks/foundation/task_watch.hpp"
#include "core/async/spawn.hpp"
#include "platform/system.hpp"

namespace ridod::blocks::config {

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
  auto handle = async::spawn(runtime.executor(),
                             blocks::run_task_watch(service->store, std::move(page), stop, config_watch_interval,
                                                    std::move(on_end), blocks::FirstRows::end_when_undelivered));
  (void)handle;  // detached: the loop ends on its own and leaves the table
  return std::move(*id);
}

Result<bool, TaskError> unwatch_config_subscription(ConfigWatchTable& table, const std::string& id) {
  return table.remove(id);
}

}  // namespace ridod::blocks::config

#include "blocks/managed/frame/managed_watch.hpp"

#include <array>

#include "core/async/spawn.hpp"
#include "core/crypto/hex.hpp"
#include "platform/system.hpp"

namespace ridod::managed {

Result<std::string, TaskError> start_managed_watch(async::Runtime& runtime, std::shared_ptr<ManagedService> service,
                                                   const ManagedAdmission& admission,
                                                   std::function<bool(const json::Value& row)> channel) {
  if (!service || !service->store) return fail(TaskError::unavailable);
  if (admission.caller.group != PermissionGroup::managed_read) return fail(TaskError::not_permitted);
  blocks::TaskWatchPage page{admission.caller, admission.still_admitted, std::move(channel)};
  if (!page.current()) return fail(TaskError::unavailable);
  // A page watches only an installation its requests could work on.
  RIDOD_TRY_VOID(check_managed_game_scope(*service, admission));
  std::array<std::uint8_t, 16> bytes{};
  if (!platform::fill_random(bytes)) return fail(TaskError::failed);
  std::string id = crypto::hex_lower(bytes);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard guard(service->watch_mutex);
    service->watches.insert_or_assign(id, stop);
  }
  std::weak_ptr<ManagedService> weak = service;
  auto on_end = [weak, id] {
    if (auto held = weak.lock()) (void)unwatch_managed_subscription(*held, id);
  };
  // A first row the page missed does not end its watch: the next ones
  // still reach it, until a tick finds the page gone.
  auto handle = async::spawn(runtime.executor(),
                             blocks::run_task_watch(service->store, std::move(page), stop, managed_watch_interval,
                                                    std::move(on_end), blocks::FirstRows::keep_watching));
  (void)handle;  // detached: the loop ends on its own and leaves the table
  return id;
}

Result<bool, TaskError> unwatch_managed_subscription(ManagedService& service, const std::string& id) {
  std::lock_guard guard(service.watch_mutex);
  auto found = service.watches.find(id);
  if (found == service.watches.end()) return false;
  found->second->store(true);
  service.watches.erase(found);
  return true;
}

}  // namespace ridod::managed

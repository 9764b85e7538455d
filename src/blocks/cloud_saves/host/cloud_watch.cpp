/*
 * Streams one page caller's task rows to its channel until the watch is stopped, the admission or
 * profile lapses, or the channel refuses a view. start_cloud_watch vets the request, puts a stop
 * flag in the service's watch table and spawns the loop. The loop sends every row once, then wakes
 * at a fixed interval and drains the store's broadcast. It takes its own id out of the table as it
 * leaves.
 */
#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "core/async/runtime.hpp"
#include "core/async/spawn.hpp"
#include "platform/system.hpp"

namespace ridod::blocks::cloud_host {

namespace cloud_watch_detail {

// Lives in the coroutine frame and shares ownership of the service, so the loop does not depend on
// the page call that started it.
struct Watcher {
  std::shared_ptr<CloudHostService> service;
  CloudAdmission admission;
  ProfileToken token;
  CloudWatchChannel channel;
};

// The two callbacks default in opposite ways: an unset still_admitted counts as admitted, an unset
// profile_current ends the watch.
bool watcher_current(const Watcher& w) {
  if (w.admission.still_admitted && !w.admission.still_admitted()) return false;
  const auto& current = w.service->neighbours.profile_current;
  return current && current(w.admission, w.token);
}

bool push_task_view(const Watcher& w, const payload::CloudSaveTaskSnapshot& task) {
  if (!watcher_current(w)) return false;
  return w.channel(cloud_task_view(task));
}

// An empty list is a success, so a caller without rows keeps its watch; only a failed read or a
// failed push ends it.
bool push_all_task_views(const Watcher& w) {
  auto tasks = w.service->store->rows_for_caller(w.admission.caller);
  if (!tasks) return false;
  for (const auto& task : *tasks) {
    if (!push_task_view(w, task)) return false;
  }
  return true;
}

asio::awaitable<void> cloud_watch_loop(Watcher w, std::shared_ptr<std::atomic<bool>> stop, std::string id) {
  auto table = w.service->watches;
  // Subscribed before the full listing, so a row changed in between is sent again rather than
  // lost.
  auto updates = w.service->store->subscribe_host();
  bool go_on = push_all_task_views(w);
  while (go_on && !stop->load()) {
    if (!co_await async::sleep_for(cloud_watch_interval)) break;
    if (stop->load() || !watcher_current(w)) break;
    while (go_on) {
      auto update = updates.try_recv();
      if (!update) {
        using Kind = async::BroadcastRecvError::Kind;
        // Lagging means updates were dropped, so all rows are sent afresh before draining goes on.
        if (update.error().kind == Kind::lagged) {
          go_on = push_all_task_views(w);
          continue;
        }
        if (update.error().kind == Kind::closed) go_on = false;
        // An empty queue also ends up here, with go_on still true, so the outer loop sleeps and
        // polls again.
        break;
      }
      if (!(update->scope == w.admission.caller.binding.scope)) continue;
      // The update serves only as a signal: the row is read again as this caller, so the view
      // shows the store's present state, and a row the caller cannot list is skipped.
      auto listed = w.service->store->rows_for_caller(w.admission.caller, update->snapshot.operation_id);
      if (!listed || listed->empty()) continue;
      go_on = push_task_view(w, listed->front());
    }
  }
  (void)table->remove(id);
}

}  // namespace cloud_watch_detail

Result<std::string, TaskError> start_cloud_watch(async::Runtime& runtime, std::shared_ptr<CloudHostService> service,
                                                 const CloudPageCall& page, std::string_view install_id,
                                                 CloudWatchChannel channel) {
  if (page.caller.label != "main" || page.caller.origin != std::optional<std::string>(std::string(app_origin)))
    return fail(TaskError::not_permitted);
  if (install_id.empty() || install_id.size() > 128) return fail(TaskError::not_permitted);
  if (!service || !service->neighbours.admit) return fail(TaskError::unavailable);
  const auto& n = service->neighbours;
  auto admission = n.admit(page, install_id, PermissionGroup::save_cloud_read);
  if (!admission) return fail(admission.error());
  if (admission->caller.binding.scope.game != "gta6" || !n.identity || !n.check_request)
    return fail(TaskError::unavailable);
  auto token = n.identity(*admission);
  if (!token) return fail(token.error());
  if (auto checked = n.check_request(*admission); !checked) return fail(checked.error());
  if (!service->store || !service->watches) return fail(TaskError::unavailable);
  // Asked again because the identity and request checks ran since the admission was granted.
  if (admission->still_admitted && !admission->still_admitted()) return fail(TaskError::unavailable);
  if (admission->caller.group != PermissionGroup::save_cloud_read) return fail(TaskError::not_permitted);
  // Shared by the table and the loop; once set, it is noticed at the loop's next check, after the
  // current sleep at the latest.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto id = service->watches->add(stop);
  if (!id) return fail(id.error());
  cloud_watch_detail::Watcher watcher{service, std::move(*admission), std::move(*token), std::move(channel)};
  auto handle = async::spawn(runtime.executor(), cloud_watch_detail::cloud_watch_loop(std::move(watcher), stop, *id));
  (void)handle;  // detached: the loop ends on its own and leaves the table
  return std::move(*id);
}

}  // namespace ridod::blocks::cloud_host

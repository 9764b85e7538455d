#include "blocks/saves/local/automatic_backup.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "core/async/runtime.hpp"
#include "core/async/spawn.hpp"
#include "platform/system.hpp"
#include "saves/store/save_locks.hpp"
#include "saves/steam/steam_players.hpp"

namespace ridod::blocks::saves_local {

namespace save_watch_detail {

bool watch_page_current(const SaveAdmission& admission) {
  if (!admission.caller.admission(true)) return false;
  return !admission.still_admitted || admission.still_admitted();
}

bool send_save_row(const SaveAdmission& admission, const SaveWatchChannel& channel,
                   const payload::SaveTaskSnapshot& row) {
  if (!watch_page_current(admission)) return false;
  auto value = payload::write_save_task_value(row);
  return value && channel(*value);
}

bool send_all_save_rows(SaveStore& store, const SaveAdmission& admission, const SaveWatchChannel& channel) {
  auto rows = store.rows_for_caller(admission.caller);
  if (!rows) return false;
  for (const auto& row : *rows) {
    if (!send_save_row(admission, channel, row)) return false;
  }
  return true;
}

bool send_backup_status(const SaveAdmission& admission, const SaveWatchChannel& channel, const json::Value& status) {
  if (!watch_page_current(admission)) return false;
  return channel(json::Value(json::Object{{"automaticBackup", status}, {"kind", json::Value("automatic-backup")}}));
}

struct WatchedRoot {
  std::filesystem::path data_folder;
  std::string key;
  SaveRoot root;
};

// The automatic-backup status as "save.read" answers it: the program's
// backups know a retry before any marker does ("retrying"), so their view
// is asked when there is one; else the markers alone (null: none).
json::Value watched_backup_status(const LocalSaveService& service, const WatchedRoot& root) {
  if (service.neighbours.automatic_backup) return service.neighbours.automatic_backup(root.root);
  return write_save_retry_status(compute_automatic_backup_status(root.data_folder, root.key));
}

asio::awaitable<void> save_watch_loop(std::shared_ptr<LocalSaveService> service, SaveAdmission admission,
                                      SaveWatchChannel channel, WatchedRoot root,
                                      std::shared_ptr<std::atomic<bool>> stop, std::string id) {
  auto table = service->watches;
  auto updates = service->store->subscribe_host();
  auto changes = service->changes.subscribe();
  json::Value last = watched_backup_status(*service, root);
  bool go_on = send_all_save_rows(*service->store, admission, channel);
  if (go_on && !last.is_null()) go_on = send_backup_status(admission, channel, last);
  while (go_on && !stop->load()) {
    if (!co_await async::sleep_for(save_watch_interval)) break;
    // A VevidovORO watch's check is bound to its Steam player: once Steam's
    // active user is another, the page reads another player's saves and
    // this watch ends (the page watches again for them).
    if (stop->load() || !watch_page_current(admission)) break;
    // The row updates of the interval, in order.
    while (go_on) {
      auto update = updates.try_recv();
      if (!update) {
        using Kind = async::BroadcastRecvError::Kind;
        if (update.error().kind == Kind::lagged) {
          go_on = send_all_save_rows(*service->store, admission, channel);
          continue;
        }
        if (update.error().kind == Kind::closed) go_on = false;
        break;
      }
      if (update->scope == admission.caller.binding.scope) go_on = send_save_row(admission, channel, update->snapshot);
    }
    // The root's key on the change channel (or lost messages): the status
    // again, sent when it differs from the last one sent.
    bool recompute = false;
    while (go_on) {
      auto change = changes.try_recv();
      if (!change) {
        using Kind = async::BroadcastRecvError::Kind;
        if (change.error().kind == Kind::lagged) {
          recompute = true;
          continue;
        }
        if (change.error().kind == Kind::closed) go_on = false;
        break;
      }
      recompute = recompute || *change == root.key;
    }
    if (go_on && recompute) {
      auto now = watched_backup_status(*service, root);
      if (now != last) {
        go_on = send_backup_status(admission, channel, now);
        last = std::move(now);
      }
    }
  }
  (void)table->remove(id);
}

}  // namespace save_watch_detail

asio::awaitable<Result<std::string, TaskError>> start_save_watch(async::Runtime& runtime,
                                                                std::shared_ptr<LocalSaveService> service,
                                                                SavePageCall page, SaveWatchChannel channel) {
  if (!service || !service->store || !service->watches || !service->admit) co_return fail(TaskError::unavailable);
  if (page.install_id.empty() || page.install_id.size() > 128) co_return fail(TaskError::invalid_params);
  auto admission = service->admit(page, PermissionGroup::save_read);
  if (!admission) co_return fail(admission.error());
  // A GTA6 root is not looked at while a write of the install holds its
  // "gta6" lock (a restore may be swapping its folders): the watch waits
  // for the lock's shared side, without holding a thread, and keeps it
  // only while it finds the root.
  std::optional<async::NamedSharedGuard> shared;
  if (admission->caller.binding.scope.game == "gta6") {
    if (!service->named_locks) co_return fail(TaskError::unavailable);
    for (;;) {
      auto guard = async::try_lock_named_shared(*service->named_locks, saves::gta6_scope_lock, page.install_id);
      if (guard) {
        shared.emplace(std::move(*guard));
        break;
      }
      if (guard.error() == async::LockError::failed) co_return fail(TaskError::failed);
      if (!save_watch_detail::watch_page_current(*admission)) co_return fail(TaskError::unavailable);
      if (!co_await async::sleep_for(save_watch_lock_poll)) co_return fail(TaskError::unavailable);
    }
  }
  if (!save_watch_detail::watch_page_current(*admission)) co_return fail(TaskError::unavailable);
  // The page's installation must have a save root to watch.
  if (!service->neighbours.resolve_root) co_return fail(TaskError::unavailable);
  auto root = service->neighbours.resolve_root(admission->caller.binding.scope);
  if (!root) co_return fail(root.error());
  // A VevidovORO page whose Steam player is not known has no saves to
  // watch yet: it picks the player first.
  if (root->game_key == "pbz" && root->steam_owner == 0) co_return fail(TaskError::unavailable);
  shared.reset();
  // Its rows and its currency are the Steam player's whose saves it shows.
  if (auto bound = bind_scope_to_save_owner(*service, *admission, *root); !bound) co_return fail(bound.error());
  if (!save_watch_detail::watch_page_current(*admission)) co_return fail(TaskError::unavailable);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto id = service->watches->add(stop);
  if (!id) co_return fail(id.error());
  auto handle = async::spawn(runtime.executor(),
                             save_watch_detail::save_watch_loop(
                                 service, std::move(*admission), std::move(channel),
                                 save_watch_detail::WatchedRoot{service->data_folder,
                                                                root->snapshots_folder.filename().string(), *root},
                                 stop, *id));
  (void)handle;  // detached: the loop ends on its own and leaves the table
  co_return std::move(*id);
}

Result<bool, TaskError> unwatch_save_subscription(LocalSaveService& service, const std::string& id) {
  if (!service.watches) return fail(TaskError::unavailable);
  return service.watches->remove(id);
}

}  // namespace ridod::blocks::saves_local

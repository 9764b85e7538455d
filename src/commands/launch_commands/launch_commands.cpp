/*
 * Answers the front end's launch calls and runs the thread that reports game processes coming and
 * going. Each call body reads its arguments first; three of them then pass a coroutine to
 * spawn_answer, which answers the call or rejects it when the coroutine throws, while opening a
 * folder is done on the spot. The watcher runs watcher_loop on a detached thread and shares the
 * install list, its revision and the quit flags with the program through LifecycleWatch, under
 * that object's mutex.
 */
#include "commands/launch_commands/launch_commands.hpp"

#include <asio/co_spawn.hpp>

#include <thread>
#include <utility>

#include "commands/launch/process_rules.hpp"
#include "core/async/runtime.hpp"
#include "platform/process.hpp"

namespace ridod::launch_commands {
namespace launch_commands_detail {

json::Value text_value(std::string_view text) { return json::Value(std::string(text)); }

// The resolver and the task are passed to the inner coroutine as parameters, not captured:
// parameters live in the coroutine's frame, while captures would die with the temporary lambda at
// the first suspension. The completion handler keeps its own resolver copy, so a task that throws
// still gets its call rejected.
void spawn_answer(async::Runtime& runtime, const shell::Resolver& resolver, asio::awaitable<shell::CommandAnswer> task) {
  asio::co_spawn(
      runtime.executor(),
      [](shell::Resolver r, asio::awaitable<shell::CommandAnswer> t) -> asio::awaitable<void> {
        r.answer(co_await std::move(t));
      }(resolver, std::move(task)),
      [resolver](std::exception_ptr error) {
        if (!error) return;
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          resolver.reject(text_value(std::string(launch::launch_failed_text) + ": " + e.what()));
        } catch (...) {
          resolver.reject(text_value(launch::launch_failed_text));
        }
      });
}

// Takes its strings and the services by value because the caller has returned by the time the
// coroutine resumes. The runtime is only referenced and must outlive the task.
asio::awaitable<shell::CommandAnswer> run_launch_game(async::Runtime& runtime,
                                                      std::shared_ptr<LaunchCommandServices> services,
                                                      std::string game_key, std::string install_path) {
  auto launched = co_await launch::launch_game(runtime, services->launch, std::move(game_key), std::move(install_path));
  if (!launched) co_return fail(text_value(launched.error()));
  co_return json::Value();
}

asio::awaitable<shell::CommandAnswer> run_launch_game_lead(async::Runtime& runtime,
                                                           std::shared_ptr<LaunchCommandServices> services,
                                                           std::string game_key, std::string lead_id) {
  auto launched = co_await launch::launch_game_lead(runtime, services->launch, std::move(game_key), std::move(lead_id));
  if (!launched) co_return fail(text_value(launched.error()));
  co_return json::Value();
}

asio::awaitable<shell::CommandAnswer> run_game_running(async::Runtime& runtime,
                                                       std::shared_ptr<LaunchCommandServices> services,
                                                       std::string game_key, std::optional<std::string> folder,
                                                       bool for_tool_update) {
  Result<bool, std::string> answer = false;
  try {
    // Capturing by reference works because the locals stay in this coroutine's frame while it is
    // suspended on the blocking work.
    answer = co_await async::run_blocking(runtime, [&] {
      return answer_game_running(game_key, folder, for_tool_update, services->snapshot());
    });
  } catch (const std::exception& e) {
    // Caught here so that the player gets the text about local facts; in spawn_answer the same
    // exception would be reported as a failed launch.
    co_return fail(text_value(std::string(local_facts_failed_prefix) + e.what()));
  }
  if (!answer) co_return fail(text_value(answer.error()));
  co_return json::Value(*answer);
}

// `previous` changes only in a cycle that has a snapshot and is not discarded, so a failed
// snapshot never looks like an exit. If process 412 is seen in cycle 1, the snapshot fails in
// cycle 2 and the process is gone in cycle 3, the events are "started", none, "exited".
void watcher_loop(std::shared_ptr<shell::LifecycleWatch> watch, GameProcessEmit emit,
                  std::function<Result<std::vector<platform::RunningProcess>, IoError>()> snapshot_of,
                  SnapshotObserver observe, WatchCycleEnd cycle_end) {
  const std::optional<std::uint32_t> own_user = platform::current_user_id();
  launch::WatchMatches previous;
  for (;;) {
    // The list and its revision are copied together under the mutex, so the snapshot can be taken
    // without holding it and a later change still shows as a different revision.
    std::vector<launch::WatchedInstall> installs;
    std::uint64_t revision = 0;
    {
      std::unique_lock lock(watch->mutex);
      while (watch->quit_pending && !watch->quit_final) watch->changed.wait(lock);
      if (watch->quit_final) return;
      for (const shell::Install& install : watch->installs) {
        installs.push_back({install.game, install.region, install.install_root});
      }
      revision = watch->revision;
    }
    auto snapshot = snapshot_of();
    std::vector<launch::GameProcessEvent> events;
    {
      std::unique_lock lock(watch->mutex);
      if (watch->quit_final) return;
      // The lock was free during the snapshot, so the list may be stale or a quit may have begun.
      // Starting over either rereads the list or waits at the top; `previous` is untouched, so
      // changes are found by the next full cycle.
      if (watch->quit_pending || watch->revision != revision) continue;
      if (snapshot) {
        // Comparing and sending stay under the mutex, so no quit or list change that takes it can
        // slip in between the check above and the events.
        events = launch::compute_game_process_events(installs, *snapshot, own_user, previous);
        for (const auto& event : events) emit(launch::game_process_event_view(event));
      }
    }
    // Both callbacks run with the mutex released, so a slow one does not block those who change
    // the list or prepare an exit. `events` may be empty.
    if (snapshot && observe) observe(*snapshot);
    if (snapshot && cycle_end) cycle_end(installs, events);
    std::unique_lock lock(watch->mutex);
    if (watch->quit_final) return;
    // The revision is compared under the lock because a change made during the callbacks has
    // already sent its notification; waiting then would delay the new list by up to 3 seconds.
    if (watch->revision == revision) watch->changed.wait_for(lock, std::chrono::seconds(3));
  }
}

}  // namespace launch_commands_detail

using namespace launch_commands_detail;

// A tool update asks by executable name alone, ignoring the folder, and reports missing rules or a
// failed snapshot as errors. Otherwise a failed snapshot becomes a plain answer: true for "gta6",
// whose folder is not considered either, and false for other games.
Result<bool, std::string> answer_game_running(std::string_view game_key, const std::optional<std::string>& folder,
                                              bool for_tool_update,
                                              const Result<std::vector<platform::RunningProcess>, IoError>& snapshot) {
  if (for_tool_update) {
    std::vector<std::string_view> names;
    if (game_key == "pbz") names.push_back("VevidovORO-Win64-Shipping.exe");
    if (game_key == "gta6") names.push_back("vantle.exe");
    for (const auto name : launch::list_game_process_names(game_key)) names.push_back(name);
    // Checked before the snapshot, so a game without rules gets this text even when the process
    // list also failed.
    if (names.empty()) return fail(std::string(missing_process_rules_text));
    if (!snapshot) return fail(std::string(process_list_failed_prefix) + snapshot.error().display());
    for (const auto& process : *snapshot) {
      for (const auto name : names) {
        if (launch::equal_ascii_nocase(name, process.name)) return true;
      }
    }
    return false;
  }
  if (game_key == "gta6") return launch::find_known_gta6_launcher_processes(game_key, snapshot);
  if (!snapshot) return false;
  return launch::game_process_running_in(game_key, folder, *snapshot);
}

Result<void, std::string> open_folder_in_shell(const std::string& folder, platform::AddressOpener& opener) {
  // With the error code, a path that cannot be queried counts as a missing folder instead of
  // throwing, which matters because this body runs outside spawn_answer's handler.
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return fail(std::string(folder_gone_text));
  if (!opener.open_folder(folder)) return fail(std::string("打开目录失败，错误码 31"));
  return ok;
}

void answer_launch_game_call(shell::CommandCall call, async::Runtime& runtime,
                             std::shared_ptr<LaunchCommandServices> services) {
  auto game_key = shell::command_argument<std::string>(call, "gameKey");
  if (!game_key) return call.resolver.reject(game_key.error());
  auto install_path = shell::command_argument<std::string>(call, "installPath");
  if (!install_path) return call.resolver.reject(install_path.error());
  spawn_answer(runtime, call.resolver,
               run_launch_game(runtime, std::move(services), std::move(*game_key), std::move(*install_path)));
}

void answer_launch_game_lead_call(shell::CommandCall call, async::Runtime& runtime,
                                  std::shared_ptr<LaunchCommandServices> services) {
  auto game_key = shell::command_argument<std::string>(call, "gameKey");
  if (!game_key) return call.resolver.reject(game_key.error());
  auto lead_id = shell::command_argument<std::string>(call, "leadId");
  if (!lead_id) return call.resolver.reject(lead_id.error());
  spawn_answer(runtime, call.resolver,
               run_launch_game_lead(runtime, std::move(services), std::move(*game_key), std::move(*lead_id)));
}

void answer_game_running_call(shell::CommandCall call, async::Runtime& runtime,
                              std::shared_ptr<LaunchCommandServices> services) {
  auto game_key = shell::command_argument<std::string>(call, "gameKey");
  if (!game_key) return call.resolver.reject(game_key.error());
  // Two layers: the Result fails for a bad argument, while an empty optional inside it means the
  // argument was left out, and the question is then not tied to a folder.
  auto folder = shell::optional_command_argument<std::string>(call, "installPath");
  if (!folder) return call.resolver.reject(folder.error());
  auto for_tool_update = shell::optional_command_argument<bool>(call, "forToolUpdate");
  if (!for_tool_update) return call.resolver.reject(for_tool_update.error());
  spawn_answer(runtime, call.resolver,
               run_game_running(runtime, std::move(services), std::move(*game_key), std::move(*folder),
                                for_tool_update->value_or(false)));
}

void answer_open_install_folder_call(shell::CommandCall call, async::Runtime& /*runtime*/,
                                     std::shared_ptr<LaunchCommandServices> services) {
  auto folder = shell::command_argument<std::string>(call, "installPath");
  if (!folder) return call.resolver.reject(folder.error());
  auto opened = open_folder_in_shell(*folder, *services->launch.ports.opener);
  if (!opened) return call.resolver.reject(text_value(opened.error()));
  call.resolver.resolve(json::Value());
}

bool start_game_process_watcher(std::shared_ptr<shell::LifecycleWatch> watch, GameProcessEmit emit,
                                std::function<Result<std::vector<platform::RunningProcess>, IoError>()> snapshot,
                                SnapshotObserver observe, WatchCycleEnd cycle_end) {
  {
    std::lock_guard lock(watch->mutex);
    // Counted before the thread exists, so an exit that waits for the count to drop cannot miss a
    // watcher that has not begun its loop.
    ++watch->watchers_running;
  }
  // The watcher counts as ended only once its loop has returned and what the
  // loop was handed is destroyed: the final exit waits for that.
  const auto ended = [](shell::LifecycleWatch& w) {
    {
      std::lock_guard lock(w.mutex);
      --w.watchers_running;
    }
    w.changed.notify_all();
  };
  try {
    std::thread([watch, emit = std::move(emit), snapshot = std::move(snapshot), observe = std::move(observe),
                 cycle_end = std::move(cycle_end), ended]() mutable {
      // The functions move into watcher_loop's own parameters, which are gone once the call has
      // finished, and std::exchange leaves the captured ones empty. Nothing they held is left when
      // ended() lowers the count.
      watcher_loop(watch, std::exchange(emit, {}), std::exchange(snapshot, {}), std::exchange(observe, {}),
                   std::exchange(cycle_end, {}));
      ended(*watch);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    // No thread was created, so the count taken above is given back here; otherwise the exit would
    // wait for a watcher that never ran.
    ended(*watch);
    return false;
  }
}

}  // namespace ridod::launch_commands

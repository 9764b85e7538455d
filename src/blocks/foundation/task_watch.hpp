// The watch loop a block page's task channel runs on: every row of the
// page's scope at once, then each row that changes, until the page is
// unsubscribed, its admission lapses, a row cannot be delivered or the
// store's broadcast closes.
//
// What this unit promises:
// - The loop waits for the store's next update and for a tick every
//   `interval` (the first at once), whichever comes first: an update of the
//   page's scope is forwarded as it comes, a tick asks the page whether it
//   is still admitted; after missed updates every row of the scope is sent
//   again. The store's broadcast closing (the store went away) ends it.
// - The first rows are sent until one cannot be delivered; whether that
//   ends the watch is the caller's choice (`FirstRows`): a managed page
//   keeps its watch and hears later rows, the configuration page's watch
//   ends. A row not delivered later always ends it.
// - A stop flag set by unwatching ends the loop, between two rows too.
// - `on_end` runs once when the loop ends, whatever ended it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "blocks/foundation/task_store.hpp"
#include "core/async/runtime.hpp"
#include "core/async/spawn.hpp"
#include "core/payload/task_snapshot.hpp"

namespace ridod::blocks {

// What the loop needs of its page: the admitted caller, the re-check that
// tells whether the page still holds, and the channel (false: the row was
// not delivered).
struct TaskWatchPage {
  BlockCaller caller;
  std::function<bool()> still_admitted;
  std::function<bool(const json::Value& row)> channel;
  bool current() const { return caller.admission(true) && (!still_admitted || still_admitted()); }
};

// What a first row that could not be delivered does to the watch.
enum class FirstRows : std::uint8_t { end_when_undelivered, keep_watching };

// The loop holds the store only while it lists rows: a store that goes
// away closes its broadcast, which ends the loop.
template <class Plan, class State>
asio::awaitable<void> run_task_watch(std::shared_ptr<TaskStore<Plan, State>> store, TaskWatchPage page,
                                     std::shared_ptr<std::atomic<bool>> stop, std::chrono::milliseconds interval,
                                     std::function<void()> on_end,
                                     FirstRows first_rows) {
  auto updates = store->subscribe_host();
  std::weak_ptr<TaskStore<Plan, State>> listed = store;
  store.reset();
  const auto send = [&](const payload::Snapshot<State>& row) {
    if (!page.current()) return false;
    auto value = payload::snapshot_to_value(row);
    return value && page.channel(*value);
  };
  const auto send_all = [&] {
    auto held = listed.lock();
    if (!held) return false;
    auto rows = held->rows_for_caller(page.caller);
    if (!rows) return false;
    for (const auto& row : *rows) {
      if (stop->load() || !send(row)) return false;
    }
    return true;
  };
  bool go_on = send_all() || first_rows == FirstRows::keep_watching;
  // The interval's first tick is due at once; an update that comes between
  // two ticks is forwarded when it comes, and the ticks keep their pace. The
  // update and the tick are waited for in one receive, so an update that
  // comes as the tick falls due is never taken and thrown away: it is
  // forwarded after the tick's check.
  auto tick = std::chrono::steady_clock::now();
  while (go_on && !stop->load()) {
    if (std::chrono::steady_clock::now() >= tick) {
      if (!page.current()) break;
      tick += interval;
      continue;
    }
    auto update = co_await updates.recv_until(tick);
    if (stop->load()) break;
    if (update) {
      if (update->scope == page.caller.binding.scope) go_on = send(update->snapshot);
      continue;
    }
    if (update.error().kind == async::BroadcastRecvError::Kind::timed_out) continue;
    // Missed updates: every row again. A closed broadcast, or a wait that
    // was called off, ends the watch.
    if (update.error().kind != async::BroadcastRecvError::Kind::lagged) break;
    go_on = send_all();
  }
  if (on_end) on_end();
}

}  // namespace ridod::blocks

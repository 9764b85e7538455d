// The watch loop a block page's task channel runs on: every row of the
// page's scope at once, then each row that changes, until the page is
// unsubscribed, its admission lapses, a row cannot be delivered or the
// store's broadcast closes.
//
// What this unit promises:
// - The loop looks every `interval` (the first look at once): the page is
//   asked whether it is still admitted and the store's updates of that
//   interval are forwarded in order; after missed updates every row of the
//   scope is sent again.
// - The first rows are sent until one cannot be delivered; whether that
//   ends the watch is the caller's choice (`FirstRows`): a managed page
//   keeps its watch and hears later rows, the configuration page's watch
//   ends. A row not delivered later always ends it.
// - A stop flag set by unwatching ends the loop, between two rows too.
// - `on_end` runs once when the loop ends, whatever ended it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "blocks/foundation/task_store.hpp"
#include "core/async/runtime.hpp"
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

template <class Plan, class State>
asio::awaitable<void> run_task_watch(std::shared_ptr<TaskStore<Plan, State>> store, TaskWatchPage page,
                                     std::shared_ptr<std::atomic<bool>> stop, std::chrono::milliseconds interval,
                                     std::function<void()> on_end,
                                     FirstRows first_rows) {
  const auto send = [&](const payload::Snapshot<State>& row) {
    if (!page.current()) return false;
    auto value = payload::snapshot_to_value(row);
    return value && page.channel(*value);
  };
  const auto send_all = [&] {
    auto rows = store->rows_for_caller(page.caller);
    if (!rows) return false;
    for (const auto& row : *rows) {
      if (stop->load() || !send(row)) return false;
    }
    return true;
  };
  auto updates = store->subscribe_host();
  bool go_on = send_all() || first_rows == FirstRows::keep_watching;
  while (go_on && !stop->load()) {
    if (!co_await async::sleep_for(interval)) break;
    if (stop->load() || !page.current()) break;
    while (go_on && !stop->load()) {
      auto update = updates.try_recv();
      if (!update) {
        using Kind = async::BroadcastRecvError::Kind;
        if (update.error().kind == Kind::lagged) {
          go_on = send_all();
          continue;
        }
        if (update.error().kind == Kind::closed) go_on = false;
        break;
      }
      if (update->scope == page.caller.binding.scope) go_on = send(update->snapshot);
    }
  }
  if (on_end) on_end();
}

}  // namespace ridod::blocks

// Waiting for a request of the same caller that is still being prepared:
// the second request answers with whatever became of the first one.
#pragma once

#include <asio/awaitable.hpp>

#include "blocks/foundation/task_store.hpp"

namespace ridod::blocks {

namespace detail {
template <class State>
Result<void, TaskError> recheck_waiter(const BlockCaller& caller, const JoinedInFlight<State>& joined) {
  if (!caller.admission(true)) return fail(TaskError::unavailable);
  if (caller.group != joined.group) return fail(TaskError::not_permitted);
  return ok;
}
}  // namespace detail

// Suspends until the in-flight task is accepted, released or replaced, then
// answers a copy of the accepted snapshot or the code that ended it. Waits
// for exactly one change; holds no store lock while suspended.
template <class State>
asio::awaitable<Result<payload::Snapshot<State>, TaskError>> wait_in_flight_outcome(BlockCaller caller,
                                                                                    JoinedInFlight<State> joined) {
  if (!(caller.binding == joined.binding)) co_return fail(TaskError::unavailable);
  if (auto admitted = detail::recheck_waiter(caller, joined); !admitted) co_return fail(admitted.error());
  auto changed = co_await joined.outcome.changed();
  if (!changed) co_return fail(TaskError::unavailable);
  if (auto admitted = detail::recheck_waiter(caller, joined); !admitted) co_return fail(admitted.error());
  auto outcome = joined.outcome.borrow();
  if (auto* snapshot = std::get_if<1>(&outcome)) co_return std::move(*snapshot);
  if (auto* code = std::get_if<2>(&outcome)) co_return fail(*code);
  co_return fail(TaskError::unavailable);
}

}  // namespace ridod::blocks

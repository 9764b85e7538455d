// Waiting for a request of the same caller that is still being prepared:
// the second request answers with whatever became of the first one.
#pragma once

#include <exception>

#include <asio/awaitable.hpp>

#include "blocks/foundation/task_store.hpp"
#include "core/async/runtime.hpp"
#include "core/async/spawn.hpp"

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

// The same wait for a thread outside the runtime that runs its operations
// synchronously (the local-save thread): the wait runs on `runtime` and the
// calling thread sleeps until it answers, with the same answers as above.
//
// It must not be called on one of the runtime's own io threads: blocking
// such a thread could hold the very thread the wait needs. There it is
// refused with unavailable at once (joined is released, nothing waits);
// asynchronous callers await `wait_in_flight_outcome` instead. A wait the
// runtime drops before it answers (the runtime is shutting down) answers
// unavailable.
template <class State>
Result<payload::Snapshot<State>, TaskError> wait_in_flight_outcome_blocking(async::Runtime& runtime,
                                                                             BlockCaller caller,
                                                                             JoinedInFlight<State> joined) {
  if (runtime.in_io_thread()) return fail(TaskError::unavailable);
  auto wait = wait_in_flight_outcome<State>(std::move(caller), std::move(joined));
  auto answered = async::block_on(runtime, std::move(wait));
  if (!answered) {
    if (answered.error().exception) std::rethrow_exception(answered.error().exception);
    return fail(TaskError::unavailable);
  }
  return std::move(*answered);
}

}  // namespace ridod::blocks

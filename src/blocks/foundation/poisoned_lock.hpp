// The one answer of a block task to a lock that a failed holder left
// poisoned: the task fails ("failed"), and the lock is let go at once. The
// poison mark stays where it was set; a guard released while its own
// thread is failing marks the lock poisoned for the next taker as well.
#pragma once

#include <utility>

#include "core/async/mutex.hpp"
#include "core/base/result.hpp"
#include "core/payload/task_error.hpp"

namespace ridod::blocks {

// The guard unchanged, or "failed" for a poisoned lock (whose guard was
// released when the refusal was made).
template <class Guard>
Result<Guard, payload::TaskError> map_poisoned_lock_to_block_error(Result<Guard, async::LockPoisoned> taken) {
  if (!taken) return fail(payload::TaskError::failed);
  return std::move(*taken);
}

}  // namespace ridod::blocks

// A poisoned lock ends a block task with "failed" and is let go at once;
// a sound lock hands its guard on unchanged.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "blocks/foundation/poisoned_lock.hpp"

namespace ridod::blocks {
namespace {

void poison_by_failing_holder(async::Mutex<std::string>& lock) {
  try {
    auto guard = lock.lock_ignoring_poison();
    *guard = "half";
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(PoisonedLock, APoisonedLockIsFailedAndReleased) {
  struct Case {
    const char* name;
    bool poisoned;
  };
  for (const Case c : {Case{"sound", false}, Case{"poisoned", true}}) {
    SCOPED_TRACE(c.name);
    async::Mutex<std::string> lock("start");
    if (c.poisoned) poison_by_failing_holder(lock);
    {
      auto taken = map_poisoned_lock_to_block_error(lock.lock());
      ASSERT_EQ(taken.has_value(), !c.poisoned);
      if (taken) {
        EXPECT_EQ(**taken, "start");
        **taken = "changed";
      } else {
        EXPECT_EQ(taken.error(), payload::TaskError::failed);
      }
    }
    // Released either way: the lock can be taken again, and the mark stays.
    auto again = lock.lock_ignoring_poison();
    EXPECT_EQ(*again, c.poisoned ? "half" : "changed");
    EXPECT_EQ(lock.is_poisoned(), c.poisoned);
  }
}

}  // namespace
}  // namespace ridod::blocks

// Prints the seed of a shuffled run of a test program's cases, in brief
// output too (where GoogleTest leaves its own note out), so that the order
// a failure came from can be replayed:
//   <program> --gtest_filter=<the entry's filter> --gtest_shuffle --gtest_random_seed=<seed>
// Linked into every test program; it registers itself before main().
#include <gtest/gtest.h>

#include <cstdio>

namespace ridod::testing {
namespace {

class ShuffleSeedNote : public ::testing::EmptyTestEventListener {
  void OnTestIterationStart(const ::testing::UnitTest& unit_test, int /*iteration*/) override {
    if (!GTEST_FLAG_GET(shuffle) || !GTEST_FLAG_GET(brief)) return;
    std::printf("Note: the cases run shuffled with seed %d (--gtest_shuffle --gtest_random_seed=%d replays the order).\n",
                unit_test.random_seed(), unit_test.random_seed());
    std::fflush(stdout);
  }
};

[[maybe_unused]] const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ShuffleSeedNote);
  return true;
}();

}  // namespace
}  // namespace ridod::testing

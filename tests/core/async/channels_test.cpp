#include "core/async/broadcast.hpp"
#include "core/async/oneshot.hpp"
#include "core/async/watch.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/async/test_runtime.hpp"

namespace ridod::async {
namespace {

using Kind = BroadcastRecvError::Kind;

class ChannelsTest : public testing::RuntimeTest {};

TEST_F(ChannelsTest, BroadcastReceiverThatFellBehindIsToldHowManyItMissed) {
  auto [tx, rx] = broadcast_channel<int>();
  for (int i = 0; i < 65; ++i) {
    EXPECT_EQ(tx.send(i), 1u);
  }
  auto lag = run(rx.recv());
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().kind, Kind::lagged);
  EXPECT_EQ(lag.error().missed, 1u);
  // It goes on with the oldest value still kept, and then in order.
  for (int expected = 1; expected < 65; ++expected) {
    auto value = run(rx.recv());
    ASSERT_TRUE(value) << expected;
    EXPECT_EQ(*value, expected);
  }
  auto none = rx.try_recv();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, Kind::empty);
}

TEST_F(ChannelsTest, BroadcastLagCountsEveryDroppedValue) {
  auto [tx, rx] = broadcast_channel<int>(4);
  auto fast = tx.subscribe();
  for (int i = 0; i < 10; ++i) {
    tx.send(i);
    ASSERT_TRUE(fast.try_recv());
  }
  auto lag = rx.try_recv();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().kind, Kind::lagged);
  EXPECT_EQ(lag.error().missed, 6u);
  EXPECT_EQ(*rx.try_recv(), 6);
  // The receiver that kept up never lagged and has nothing pending.
  EXPECT_EQ(fast.try_recv().error().kind, Kind::empty);
}

// A receive with a deadline answers what is there (even late), times out
// without taking anything, and leaves a value sent after its deadline for
// the next receive; across many values sent right at the deadline, every
// value is answered exactly once, by a receive or by the one after it.
TEST_F(ChannelsTest, BroadcastReceiveUntilADeadlineNeverTakesAValueItDoesNotAnswer) {
  using namespace std::chrono_literals;
  auto [tx, rx] = broadcast_channel<int>(1024);
  tx.send(1);
  auto late = run(rx.recv_until(std::chrono::steady_clock::now() - 1s));
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, 1);
  auto timed_out = run(rx.recv_until(std::chrono::steady_clock::now() + 1ms));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, Kind::timed_out);

  constexpr int values = 500;
  std::vector<int> answered;
  std::thread sender;
  for (int v = 0; v < values; ++v) {
    const auto deadline = std::chrono::steady_clock::now() + 200us;
    sender = std::thread([&tx = tx, deadline, v] {
      std::this_thread::sleep_until(deadline);
      tx.send(v);
    });
    auto first = run(rx.recv_until(deadline));
    sender.join();
    if (first) answered.push_back(*first);
    if (!first) {
      ASSERT_EQ(first.error().kind, Kind::timed_out);
      auto next = rx.try_recv();
      ASSERT_TRUE(next) << "value " << v << " was taken by the receive that timed out";
      answered.push_back(*next);
    }
  }
  ASSERT_EQ(answered.size(), static_cast<std::size_t>(values));
  for (int v = 0; v < values; ++v) EXPECT_EQ(answered[static_cast<std::size_t>(v)], v);
}

TEST_F(ChannelsTest, BroadcastDeliversKeptValuesThenClosedWhenEverySenderIsGone) {
  auto [tx, rx] = broadcast_channel<std::string>();
  {
    auto second = tx;
    second.send("a");
  }
  tx.send("b");
  { auto gone = std::move(tx); }
  EXPECT_EQ(*run(rx.recv()), "a");
  EXPECT_EQ(*run(rx.recv()), "b");
  auto closed = run(rx.recv());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, Kind::closed);
}

TEST_F(ChannelsTest, BroadcastWaitingReceiverWakesOnSendAndOnClose) {
  auto [tx, rx] = broadcast_channel<int>();
  auto waiting = spawn(runtime_, [](BroadcastReceiver<int> receiver) -> asio::awaitable<int> {
    int sum = 0;
    for (;;) {
      auto value = co_await receiver.recv();
      if (!value) {
        co_return value.error().kind == Kind::closed ? sum : -1;
      }
      sum += *value;
    }
  }(std::move(rx)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  tx.send(5);
  tx.send(6);
  { auto gone = std::move(tx); }
  auto sum = waiting.join_blocking();
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, 11);
}

TEST_F(ChannelsTest, BroadcastWithoutReceiversKeepsNothing) {
  auto [tx, rx] = broadcast_channel<int>();
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(1), 0u);
  auto late = tx.subscribe();
  EXPECT_EQ(late.try_recv().error().kind, Kind::empty);
  EXPECT_EQ(tx.send(2), 1u);
  EXPECT_EQ(*late.try_recv(), 2);
}

TEST_F(ChannelsTest, WatchReceiverSeesOnlyTheLatestValue) {
  auto [tx, rx] = watch_channel<int>(0);
  EXPECT_EQ(rx.borrow(), 0);
  EXPECT_FALSE(*rx.has_changed());
  tx.send(1);
  tx.send(2);
  tx.send(3);
  EXPECT_TRUE(*rx.has_changed());
  EXPECT_TRUE(run(rx.changed()));
  EXPECT_EQ(rx.borrow(), 3);
  EXPECT_FALSE(*rx.has_changed());
  // A copy has seen what the original saw; a new subscriber has seen the
  // current value.
  auto copy = rx;
  auto fresh = tx.subscribe();
  tx.send(4);
  EXPECT_TRUE(run(copy.changed()));
  EXPECT_TRUE(run(fresh.changed()));
  EXPECT_EQ(fresh.borrow_and_update(), 4);
}

TEST_F(ChannelsTest, WatchWaiterWakesWhenTheSenderGoesAway) {
  auto [tx, rx] = watch_channel<bool>(false);
  std::atomic<bool> waiting{false};
  auto waiter = spawn(runtime_, [](WatchReceiver<bool> receiver, std::atomic<bool>& flag)
                                    -> asio::awaitable<Result<void, WatchError>> {
    flag = true;
    co_return co_await receiver.changed();
  }(rx, waiting));
  while (!waiting) {
    std::this_thread::yield();
  }
  { auto gone = std::move(tx); }
  auto result = waiter.join_blocking();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), WatchError::closed);
  EXPECT_EQ(rx.has_changed().error(), WatchError::closed);
}

TEST_F(ChannelsTest, WatchChangeBeforeCloseIsStillReported) {
  auto [tx, rx] = watch_channel<int>(0);
  tx.send(9);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(run(rx.changed()));
  EXPECT_EQ(rx.borrow(), 9);
  EXPECT_EQ(run(rx.changed()).error(), WatchError::closed);
}

TEST_F(ChannelsTest, WatchSendWithoutReceiversChangesNothing) {
  auto [tx, rx] = watch_channel<int>(1);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(tx.subscribe().borrow(), 1);
}

TEST_F(ChannelsTest, OneshotDeliversOneValue) {
  auto [tx, rx] = oneshot_channel<std::string>();
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(std::move(tx).send("done"));
  });
  auto value = run(rx.recv());
  sender.join();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "done");
  EXPECT_EQ(rx.try_recv().error(), OneshotError::closed);
}

TEST_F(ChannelsTest, OneshotReceiverDetectsDroppedSender) {
  auto [tx, rx] = oneshot_channel<int>();
  EXPECT_EQ(rx.try_recv().error(), OneshotError::empty);
  std::thread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto gone = std::move(tx);
  });
  auto value = run(rx.recv());
  dropper.join();
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), OneshotError::closed);
}

TEST_F(ChannelsTest, OneshotSenderGetsItsValueBackWhenReceiverIsGone) {
  auto [tx, rx] = oneshot_channel<std::string>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto sent = std::move(tx).send("kept");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "kept");
}

TEST_F(ChannelsTest, OneshotBlockingReceive) {
  auto [tx, rx] = oneshot_channel<int>();
  std::thread sender([tx = std::move(tx)]() mutable { (void)std::move(tx).send(3); });
  auto value = rx.recv_blocking();
  sender.join();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 3);
}

}  // namespace
}  // namespace ridod::async

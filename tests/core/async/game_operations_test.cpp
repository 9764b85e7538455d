#include "core/async/game_operations.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/async/test_runtime.hpp"

namespace ridod::async {
namespace {

using namespace std::chrono_literals;

class GameOperationsTest : public testing::RuntimeTest {};

TEST(GameOperationKeyTest, BuildsGameKeyAndNormalisedPath) {
  struct Case {
    const char* game;
    std::string path;
    std::string key;
  };
  const Case cases[] = {
      {"gta6", "D:/Games/GTA6/", "gta6:d:\\games\\gta6"},
      {"gta6", "D:\\Games\\GTA6\\\\", "gta6:d:\\games\\gta6"},
      {"lostark", "C:/Lost Ark/EFGame", "lostark:c:\\lost ark"},
      {"lostark", "C:/Lost Ark/EFGame/", "lostark:c:\\lost ark"},
      {"lostark", "C:/Lost Ark", "lostark:c:\\lost ark"},
      // The client folder is cut for that game only.
      {"gta6", "C:/Lost Ark/EFGame", "gta6:c:\\lost ark\\efgame"},
      {"gta6", "E:/ÄÖÜ Spiele", "gta6:e:\\äöü spiele"},
      {"gta6", std::string("E:/bad\xff"), "gta6:e:\\bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(game_operation_key(c.game, std::filesystem::path(c.path)), c.key) << c.path;
  }
}

TEST_F(GameOperationsTest, SameInstallWrittenDifferentlyGetsOneStartedAndOneRunning) {
  auto first = game_operation_lock("gta6", "D:/Games/GTA6/");
  auto second = game_operation_lock("gta6", "d:\\GAMES\\gta6");
  ASSERT_TRUE(std::holds_alternative<StartedGameOperation>(first));
  ASSERT_TRUE(std::holds_alternative<RunningGameOperation>(second));
  EXPECT_EQ(std::get<StartedGameOperation>(first).key(), "gta6:d:\\games\\gta6");
  // Another game on the same folder is a separate operation.
  auto other = game_operation_lock("ark", "D:/Games/GTA6");
  EXPECT_TRUE(std::holds_alternative<StartedGameOperation>(other));
}

TEST_F(GameOperationsTest, LostArkClientFolderAndRootAreOneOperation) {
  auto root = game_operation_lock("lostark", "C:/Lost Ark");
  auto client = game_operation_lock("lostark", "C:/Lost Ark/EFGame");
  EXPECT_TRUE(std::holds_alternative<StartedGameOperation>(root));
  EXPECT_TRUE(std::holds_alternative<RunningGameOperation>(client));
}

TEST_F(GameOperationsTest, ReleasingTheStartedHandleWakesWaitersAndFreesTheKey) {
  auto started = game_operation_lock("gta6", "/games/one");
  auto running = game_operation_lock("gta6", "/games/one/");
  ASSERT_TRUE(std::holds_alternative<StartedGameOperation>(started));
  ASSERT_TRUE(std::holds_alternative<RunningGameOperation>(running));
  WatchReceiver<bool> done = std::get<RunningGameOperation>(running).done;
  EXPECT_FALSE(done.borrow());

  std::atomic<bool> waiting{false};
  auto waiter = spawn(runtime_, [](WatchReceiver<bool> rx, std::atomic<bool>& flag)
                                    -> asio::awaitable<Result<bool, WatchError>> {
    flag = true;
    auto changed = co_await rx.changed();
    if (!changed) {
      co_return fail(changed.error());
    }
    co_return rx.borrow();
  }(done, waiting));
  while (!waiting) {
    std::this_thread::yield();
  }
  finish_game_operation(std::move(std::get<StartedGameOperation>(started)));

  auto seen = waiter.join_blocking();
  ASSERT_TRUE(seen);
  ASSERT_TRUE(*seen);
  EXPECT_TRUE(**seen);
  EXPECT_TRUE(done.borrow());
  // The key can be started again.
  auto again = game_operation_lock("gta6", "/games/one");
  EXPECT_TRUE(std::holds_alternative<StartedGameOperation>(again));
}

TEST_F(GameOperationsTest, DroppingTheStartedHandleAlsoEndsTheOperation) {
  WatchReceiver<bool> done = [] {
    auto started = game_operation_lock("gta6", "/games/two");
    auto running = game_operation_lock("gta6", "/games/two");
    return std::get<RunningGameOperation>(running).done;
    // `started` is dropped here, as by an operation that failed.
  }();
  EXPECT_TRUE(run(done.changed()));
  EXPECT_TRUE(done.borrow());
  EXPECT_TRUE(std::holds_alternative<StartedGameOperation>(game_operation_lock("gta6", "/games/two")));
}

TEST_F(GameOperationsTest, FinishingWithNoWaiterLeftSendsNothingAndDoesNotFail) {
  auto started = game_operation_lock("gta6", "/games/three");
  {
    auto running = game_operation_lock("gta6", "/games/three");
    EXPECT_TRUE(std::holds_alternative<RunningGameOperation>(running));
  }
  finish_game_operation(std::move(std::get<StartedGameOperation>(started)));
  EXPECT_TRUE(std::holds_alternative<StartedGameOperation>(game_operation_lock("gta6", "/games/three")));
}

// Takes the game-file lock on a thread of its own and holds it until told
// to let go, so that a test can wait for it with a deadline instead of
// hanging. A thread that never got the lock is left behind, told to let go
// at once should it get the lock later.
class LockTaker {
public:
  LockTaker() {
    thread_ = std::thread([taken = taken_, release = release_] {
      auto guard = lock_game_file_operations();
      taken->set_value();
      release->get_future().wait();
    });
  }
  LockTaker(const LockTaker&) = delete;
  LockTaker& operator=(const LockTaker&) = delete;
  ~LockTaker() {
    let_go();
    if (has_it_within(0ms)) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  bool has_it_within(std::chrono::milliseconds deadline) {
    return taken_future_.wait_for(deadline) == std::future_status::ready;
  }
  void let_go() {
    if (!released_) release_->set_value();
    released_ = true;
  }

private:
  std::shared_ptr<std::promise<void>> taken_ = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::promise<void>> release_ = std::make_shared<std::promise<void>>();
  std::future<void> taken_future_ = taken_->get_future();
  bool released_ = false;
  std::thread thread_;
};

TEST(GameFileLockTest, HolderThatFailedDoesNotBlockLaterCallers) {
  // The holder ends by an exception while it holds the lock.
  std::atomic<bool> unwound{false};
  std::thread failing([&] {
    try {
      auto guard = lock_game_file_operations();
      throw std::runtime_error("install failed");
    } catch (const std::runtime_error&) {
      unwound = true;
    }
  });
  failing.join();
  ASSERT_TRUE(unwound);

  // A later caller gets the lock in bounded time.
  LockTaker later;
  ASSERT_TRUE(later.has_it_within(5000ms)) << "a later caller still waits for the lock of a failed holder";

  // And the lock still excludes: while the later caller holds it a third
  // one waits, and gets it once the later caller lets go.
  LockTaker third;
  EXPECT_FALSE(third.has_it_within(50ms));
  later.let_go();
  EXPECT_TRUE(third.has_it_within(5000ms));
}

TEST(GameFileLockTest, SecondCallerWaitsForTheFirst) {
  std::atomic<bool> second_has_it{false};
  std::thread second;
  {
    auto guard = lock_game_file_operations();
    second = std::thread([&] {
      auto inner = lock_game_file_operations();
      second_has_it = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(second_has_it);
  }
  second.join();
  EXPECT_TRUE(second_has_it);
}

}  // namespace
}  // namespace ridod::async

// The availability watcher's upload passes on an injected clock: the
// watcher thread is real, its clocks are the test's, which move only when
// the test moves them; the passes are held by the test until it ends them,
// so the running, ended and dropped states are each seen.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/cloud_save_settings/cloud_save_settings.hpp"
#include "program/saves/cloud_save_commands.hpp"

namespace ridod::program {
namespace {

using namespace std::chrono_literals;
using PassIdentity = CloudAvailabilityWatcher::Identity;

// The test's two clocks, one offset for both.
struct PassesClock {
  // Atomic because the test thread moves it while the watcher thread reads it through both clocks.
  // One offset feeds both, so a single advance() moves waits and the end of availability by the
  // same amount.
  std::atomic<std::int64_t> offset_ms{0};
  const std::chrono::steady_clock::time_point steady_epoch{std::chrono::hours(1000)};
  const std::chrono::system_clock::time_point system_epoch{std::chrono::hours(500000)};
  std::chrono::steady_clock::time_point steady() const { return steady_epoch + std::chrono::milliseconds(offset_ms); }
  std::chrono::system_clock::time_point system() const { return system_epoch + std::chrono::milliseconds(offset_ms); }
  void advance(std::chrono::milliseconds by) { offset_ms += by.count(); }
};

// The passes the watcher started, each held until the test ends it.
class HeldPasses {
public:
  // The starter keeps a bare pointer to this object, so a HeldPasses has to outlive the watcher it
  // is given to. The tests get this by declaring the watcher last, which destroys it first.
  UploadPassStarter starter() {
    // Returns without calling `done`, so the pass counts as running until end() or drop() takes
    // the callback.
    return [this](std::uint64_t account, std::uint64_t generation, std::function<void(UploadPassEnd)> done) {
      std::lock_guard lock(mutex_);
      started_.push_back({account, generation});
      // Stored under the same lock as the identity, so a test that has seen started() rise also
      // finds the callback in `open_`.
      open_.push_back(std::move(done));
    };
  }
  // Counts the passes ever started, not those still running: end() and drop() shrink only `open_`.
  std::size_t started() const {
    std::lock_guard lock(mutex_);
    return started_.size();
  }
  std::vector<PassIdentity> identities() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // Ends the last pass started.
  void end(UploadPassEnd end) {
    // Declared outside the locked block so that it is called with `mutex_` released. The starter
    // locks the same non-recursive mutex, so a start made from within the callback would otherwise
    // deadlock.
    std::function<void(UploadPassEnd)> done;
    {
      std::lock_guard lock(mutex_);
      // A failed ASSERT returns from this helper only; the test body that called it carries on.
      ASSERT_FALSE(open_.empty());
      done = std::move(open_.back());
      open_.pop_back();
    }
    done(end);
  }
  // Drops the last pass's only answer unanswered, as a pass that never ran.
  void drop() {
    // Destroyed uncalled when the function returns, after the lock is released. The watcher can
    // learn that the pass is over only from the callback's destruction.
    std::function<void(UploadPassEnd)> done;
    {
      std::lock_guard lock(mutex_);
      ASSERT_FALSE(open_.empty());
      done = std::move(open_.back());
      open_.pop_back();
    }
  }

private:
  mutable std::mutex mutex_;
  std::vector<PassIdentity> started_;
  std::vector<std::function<void(UploadPassEnd)>> open_;
};

// The deadline runs on the real clock, since the watcher is a real thread and the test's clock
// stands still during the wait. The full 20 s is spent only when the condition stays false.
template <class Done>
bool passes_eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look, in case the condition came true during the final sleep.
  return done();
}

// Long enough for the watcher to look many times (its poll is 2 ms).
void passes_settle() { std::this_thread::sleep_for(80ms); }

class CloudUploadPassesTest : public ::testing::Test {
protected:
  // The wake signal is a single instance shared by the tests of this process. A wake left by an
  // earlier test is taken before a watcher exists, as it could otherwise add a pass to the counts.
  CloudUploadPassesTest() { (void)cloud_settings::CloudWakeSignal::instance().take(); }

  // Available until `end_after` on the test's clock, signed in as `identity_`.
  CloudAvailabilityWatcher::Sources sources(std::chrono::milliseconds end_after = std::chrono::hours(24)) {
    CloudAvailabilityWatcher::Sources s;
    // Worked out once per call and then captured, so the end does not slide along with the clock.
    // With 1h at offset 0, the end stays at one hour past `system_epoch`.
    const auto end = clock_.system() + end_after;
    s.available = [this, end]() -> std::optional<std::chrono::system_clock::time_point> {
      // The end itself is already outside: advancing by exactly 1h makes the clock equal to `end`,
      // and the answer turns empty.
      if (!available_ || !(clock_.system() < end)) return std::nullopt;
      return end;
    };
    s.identity = [this]() -> std::optional<PassIdentity> {
      std::lock_guard lock(mutex_);
      return identity_;
    };
    s.announce = [this](bool value) {
      std::lock_guard lock(mutex_);
      events_.push_back(value);
    };
    s.poll = 2ms;
    s.now = [this] { return clock_.steady(); };
    s.system_now = [this] { return clock_.system(); };
    return s;
  }
  std::vector<bool> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void sign_in(std::optional<PassIdentity> identity) {
    std::lock_guard lock(mutex_);
    identity_ = identity;
  }

  PassesClock clock_;
  HeldPasses passes_;
  std::atomic<bool> available_{true};
  mutable std::mutex mutex_;
  std::optional<PassIdentity> identity_ = PassIdentity{7, 3};
  std::vector<bool> events_;
};

TEST_F(CloudUploadPassesTest, OnStartItTellsTheWindowAndStartsOnePassAtOnce) {
  CloudAvailabilityWatcher watcher(sources(), passes_.starter());
  ASSERT_TRUE(passes_eventually([&] { return passes_.started() == 1; }));
  // Read without waiting, so it passes only if the watcher announces availability before it starts
  // the pass.
  EXPECT_EQ(events(), std::vector<bool>{true});
  EXPECT_EQ(passes_.identities(), std::vector<PassIdentity>{PassIdentity(7, 3)});
  passes_settle();
  EXPECT_EQ(passes_.started(), 1u) << "one pass at a time";
  passes_.end(UploadPassEnd{UploadPassEnd::Kind::finished, std::nullopt});
}

// When a pass that ended starts again, on the clock from its end.
TEST_F(CloudUploadPassesTest, APassStartsAgainWhenTheWaitItEndedWithHasPassed) {
  struct Row {
    const char* case_name;
    UploadPassEnd::Kind kind;
    std::optional<std::chrono::seconds> wait;
    bool dropped;  // its answer dropped unanswered
    std::chrono::milliseconds not_yet;
    std::chrono::milliseconds due;
  };
  // `not_yet` and `due` add up to the expected wait: 299,999 ms + 1 ms is the 300 s asked for, and
  // 59,999 ms + 1 ms is the 60 s expected after an abnormal end, which names no wait. For a
  // dropped row, `kind` and `wait` are not used.
  const Row rows[] = {
      {"a pass asking for 300 s", UploadPassEnd::Kind::finished, 300s, false, 299'999ms, 1ms},
      {"a pass asking to run again at once", UploadPassEnd::Kind::finished, 0s, false, 0ms, 0ms},
      {"a pass that threw", UploadPassEnd::Kind::abnormal, std::nullopt, false, 59'999ms, 1ms},
      {"a pass that never ran", UploadPassEnd::Kind::abnormal, std::nullopt, true, 59'999ms, 1ms},
  };
  for (const auto& row : rows) {
    // A new HeldPasses for each row starts the count at zero again. The clock is not reset, but
    // sources() measures its 24 hours from the present offset.
    HeldPasses passes;
    CloudAvailabilityWatcher watcher(sources(), passes.starter());
    ASSERT_TRUE(passes_eventually([&] { return passes.started() == 1; })) << row.case_name;
    // The time a pass takes does not count: the wait runs from its end.
    clock_.advance(10min);
    if (row.dropped) {
      passes.drop();
    } else {
      passes.end(UploadPassEnd{row.kind, row.wait});
    }
    // The row with a zero wait skips this check, because its second pass may start at once.
    if (row.not_yet.count() > 0) {
      clock_.advance(row.not_yet);
      passes_settle();
      EXPECT_EQ(passes.started(), 1u) << row.case_name << ": started before its time";
    }
    clock_.advance(row.due);
    EXPECT_TRUE(passes_eventually([&] { return passes.started() == 2; })) << row.case_name;
    passes.end(UploadPassEnd{UploadPassEnd::Kind::finished, std::nullopt});
  }
}

TEST_F(CloudUploadPassesTest, APassAskingForNoWaitStartsAgainOnlyOnATrigger) {
  CloudAvailabilityWatcher watcher(sources(), passes_.starter());
  ASSERT_TRUE(passes_eventually([&] { return passes_.started() == 1; }));
  passes_.end(UploadPassEnd{UploadPassEnd::Kind::finished, std::nullopt});
  // Six hours stays within the 24 hours of availability, so the lack of a second pass comes from
  // the empty wait.
  clock_.advance(std::chrono::hours(6));
  passes_settle();
  EXPECT_EQ(passes_.started(), 1u);
  cloud_settings::CloudWakeSignal::instance().wake();
  EXPECT_TRUE(passes_eventually([&] { return passes_.started() == 2; }));
  passes_.end(UploadPassEnd{UploadPassEnd::Kind::finished, std::nullopt});
}

TEST_F(CloudUploadPassesTest, TwoWakeUpsWhileAPassRunsGiveExactlyOneMorePass) {
  CloudAvailabilityWatcher watcher(sources(), passes_.starter());
  ASSERT_TRUE(passes_eventually([&] { return passes_.started() == 1; }));
  cloud_settings::CloudWakeSignal::instance().wake();
  // Lets the watcher see the first wake before the second is given, so the two reach it
  // separately.
  passes_settle();
  cloud_settings::CloudWakeSignal::instance().wake();
  passes_settle();
  EXPECT_EQ(passes_.started(), 1u) << "a second pass beside the running one";
  passes_.end(UploadPassEnd{UploadPassEnd::Kind::finished, std::nullopt});
  ASSERT_TRUE(passes_eventually([&] { return passes_.started() == 2; }));
  passes_.end(UploadPassEnd{UploadPassEnd::Kind::finished, std::nullopt});
  // Gives a third pass time to show up, had the two wakes been counted one by one.
  passes_settle();
  EXPECT_EQ(passes_.started(), 2u);
}

TEST_F(CloudUploadPassesTest, SigningOutLeavesTheRunningPassAndStartsNoneUntilTheNextSignIn) {
  CloudAvailabilityWatcher watcher(sources(), passes_.starter());
  ASSERT_TRUE(passes_eventually([&] { return passes_.started() == 1; }));
  sign_in(std::nullopt);
  passes_settle();
  // The pass asks for a retry; signed out, nothing starts at its time.
  passes_.end(UploadPassEnd{UploadPassEnd::Kind::finished, 30s});
  // Goes past the 30 s wait, and the wake below adds a trigger, so both reasons to start are
  // present while signed out.
  clock_.advance(31s);
  cloud_settings::CloudWakeSignal::instance().wake();
  passes_settle();
  EXPECT_EQ(passes_.started(), 1u);
  sign_in(PassIdentity{8, 4});
  ASSERT_TRUE(passes_eventually([&] { return passes_.started() == 2; }));
  const std::vector<PassIdentity> identities{{7, 3}, {8, 4}};
  EXPECT_EQ(passes_.identities(), identities);
  // Another generation of the same account is another sign-in.
  passes_.end(UploadPassEnd{UploadPassEnd::Kind::finished, std::nullopt});
  // Goes straight from one identity to the next with no signed-out state between, so the change of
  // generation alone has to start the pass.
  sign_in(PassIdentity{8, 5});
  ASSERT_TRUE(passes_eventually([&] { return passes_.started() == 3; }));
  EXPECT_EQ(passes_.identities().back(), PassIdentity(8, 5));
  passes_.end(UploadPassEnd{UploadPassEnd::Kind::finished, std::nullopt});
}

TEST_F(CloudUploadPassesTest, WhenAvailabilityEndsTheWindowHearsItAndNothingStarts) {
  CloudAvailabilityWatcher watcher(sources(1h), passes_.starter());
  ASSERT_TRUE(passes_eventually([&] { return passes_.started() == 1; }));
  passes_.end(UploadPassEnd{UploadPassEnd::Kind::finished, 2h});
  // Reaches the end of availability exactly. The pass asked for 2h, so its retry is not yet due at
  // this point.
  clock_.advance(1h);
  ASSERT_TRUE(passes_eventually([&] { return events() == std::vector<bool>{true, false}; }));
  // Now three hours after the pass ended, so the 2h wait is over as well and only the lack of
  // availability holds the retry back.
  clock_.advance(2h);
  cloud_settings::CloudWakeSignal::instance().wake();
  passes_settle();
  EXPECT_EQ(passes_.started(), 1u) << "no pass while cloud saves are not available";
}

TEST_F(CloudUploadPassesTest, AWantedPassWaitsForItsUploadsAndStartsWhenGiven) {
  CloudAvailabilityWatcher watcher(sources());
  ASSERT_TRUE(passes_eventually([&] { return events() == std::vector<bool>{true}; }));
  // Many looks go by with a pass wanted and no starter to run it; the want has to survive them.
  passes_settle();
  watcher.set_upload_pass(passes_.starter());
  // No wake and no clock movement came before this, so being given the starter is what lets the
  // pass begin.
  EXPECT_TRUE(passes_eventually([&] { return passes_.started() == 1; }));
  passes_.end(UploadPassEnd{UploadPassEnd::Kind::finished, std::nullopt});
}

}  // namespace
}  // namespace ridod::program

// A commit of the host's cloud state runs only for the asked-for sign-in,
// under the operation lock and the sign-in's own lock, with real sign-in
// sessions: the sign-in changing between the first look and the commit,
// or while the commit waits for the operation lock, runs nothing.
#include "blocks/cloud_saves/host/cloud_commit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "commands/sessions/sessions.hpp"

namespace ridod::blocks::cloud_host {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<sessions::Sessions> commit_signed_in(std::uint64_t account) {
  auto sessions = std::make_shared<sessions::Sessions>();
  EXPECT_TRUE(sessions->set_session(sessions::Session{account, "token-" + std::to_string(account)},
                                    sessions::SessionStamp{"login-" + std::to_string(account), 1}));
  return sessions;
}

TEST(CloudCommit, RunsOnlyForTheAskedForSignIn) {
  struct Row {
    const char* case_name;
    std::uint64_t asked;
    // Done to the sessions inside the caller's confirmation, that is
    // between the first look and the sign-in's lock.
    std::function<void(sessions::Sessions&)> meanwhile;
    bool confirm;
    CommitRun expected;
  };
  const Row rows[] = {
      {"the signed-in account", 7, {}, true, CommitRun::ran},
      {"another account", 8, {}, true, CommitRun::refused},
      {"account 0", 0, {}, true, CommitRun::refused},
      {"the caller no longer wants it", 7, {}, false, CommitRun::refused},
      {"signed out meanwhile", 7,
       [](sessions::Sessions& s) { (void)s.set_session(std::nullopt, sessions::SessionStamp{"login-7", 2}); }, true,
       CommitRun::refused},
      {"another account signed in meanwhile", 7,
       [](sessions::Sessions& s) {
         (void)s.set_session(sessions::Session{8, "token-8"}, sessions::SessionStamp{"login-8", 1});
       },
       true, CommitRun::refused},
      {"a renewed token of the same sign-in meanwhile", 7,
       [](sessions::Sessions& s) {
         (void)s.set_session(sessions::Session{7, "token-7b"}, sessions::SessionStamp{"login-7", 2});
       },
       true, CommitRun::ran},
  };
  for (const auto& row : rows) {
    auto sessions = commit_signed_in(7);
    int runs = 0;
    bool operation_held = false;
    const auto outcome = run_cloud_commit(
        cloud_sign_in_of(sessions), row.asked,
        [&] {
          if (row.meanwhile) row.meanwhile(*sessions);
          return row.confirm;
        },
        [&] {
          ++runs;
          // The operation lock is held by this commit: another thread
          // cannot take it.
          operation_held = !std::async(std::launch::async, [] {
                              std::unique_lock other(cloud_operation_lock(), std::try_to_lock);
                              return other.owns_lock();
                            }).get();
        });
    EXPECT_EQ(outcome, row.expected) << row.case_name;
    EXPECT_EQ(runs, row.expected == CommitRun::ran ? 1 : 0) << row.case_name;
    if (runs) {
      EXPECT_TRUE(operation_held) << row.case_name;
    }
  }
  int runs = 0;
  EXPECT_EQ(run_cloud_commit(CloudSignIn{}, 7, {}, [&] { ++runs; }), CommitRun::refused) << "no sign-in source";
  EXPECT_EQ(runs, 0);
}

// A commit waiting for the operation lock looks at the sign-in only once
// it has the lock: a sign-out while it waited runs nothing.
TEST(CloudCommit, ASignOutWhileWaitingForTheOperationLockRunsNothing) {
  auto sessions = commit_signed_in(7);
  std::unique_lock held(cloud_operation_lock());
  std::atomic<bool> ran{false};
  auto waiting = std::async(std::launch::async, [&] {
    return run_cloud_commit(cloud_sign_in_of(sessions), 7, [] { return true; }, [&] { ran = true; });
  });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "the commit waits for the operation lock";
  ASSERT_TRUE(sessions->set_session(std::nullopt, sessions::SessionStamp{"login-7", 2}));
  held.unlock();
  EXPECT_EQ(waiting.get(), CommitRun::refused);
  EXPECT_FALSE(ran);
}

// The sign-in's own lock is held across the commit: a sign-out asked for
// during it waits until the commit has ended.
TEST(CloudCommit, TheSignInLockIsHeldAcrossTheCommit) {
  auto sessions = commit_signed_in(7);
  std::promise<void> inside;
  std::promise<void> release;
  auto commit = std::async(std::launch::async, [&] {
    return run_cloud_commit(cloud_sign_in_of(sessions), 7, {}, [&] {
      inside.set_value();
      release.get_future().wait();
    });
  });
  inside.get_future().wait();
  auto sign_out = std::async(std::launch::async, [&] {
    return sessions->set_session(std::nullopt, sessions::SessionStamp{"login-7", 2}).has_value();
  });
  EXPECT_EQ(sign_out.wait_for(100ms), std::future_status::timeout) << "the sign-out waits for the commit";
  release.set_value();
  EXPECT_EQ(commit.get(), CommitRun::ran);
  EXPECT_TRUE(sign_out.get());
  EXPECT_FALSE(sessions->identity().signed_in);
}

}  // namespace
}  // namespace ridod::blocks::cloud_host

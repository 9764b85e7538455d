#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/process.hpp"
#include "platform/runtime_folder.hpp"
#include "shell/core/single_instance.hpp"
#include "support/another_user.hpp"
#include "support/temp_dir.hpp"

namespace ridod::shell {
namespace {

TEST(SingleInstanceTest, ALaterProcessHandsItsArgumentsToTheRunningOne) {
  testing::TempDir dir;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<ForwardedStart> received;
  auto first = SingleInstance::acquire(dir.path(), "com.ridod.test", {{"prog"}, "/"}, [&](ForwardedStart start) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(start));
    cv.notify_all();
  });
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_NE(first->get(), nullptr);

  // A real second process: it must find the running one, forward and end.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto second = SingleInstance::acquire(dir.path(), "com.ridod.test",
                                          {{"prog", "--minimized", "--ridod-open=tool:x"}, "/work"}, {});
    ::_exit(second && *second == nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(3), [&] { return !received.empty(); }));
  EXPECT_EQ(received[0].args, (std::vector<std::string>{"prog", "--minimized", "--ridod-open=tool:x"}));
  EXPECT_EQ(received[0].working_folder, "/work");
  lock.unlock();

  // Once the first one ends, the next start becomes the running one.
  first->reset();
  auto next = SingleInstance::acquire(dir.path(), "com.ridod.test", {{"prog"}, "/"}, {});
  ASSERT_TRUE(next);
  EXPECT_NE(next->get(), nullptr);
}

// A later start while the first one is still starting (it holds the lock
// but has not bound its socket yet) waits for it and hands its open request
// over once it listens; it never ends alone with the request lost.
TEST(SingleInstanceTest, ALaterStartWaitsForAFirstOneStillStarting) {
  using namespace std::chrono_literals;
  testing::TempDir dir;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  // The later start is forked before the lock is taken, so that it holds
  // no copy of the first one's lock.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) ::_exit(2);
    auto second = SingleInstance::acquire(dir.path(), "com.ridod.test", {{"prog", "--ridod-open=tool:x"}, "/work"}, {});
    ::_exit(second && *second == nullptr ? 0 : 1);
  }
  ::close(go[0]);
  {
    // The first start has its lock; its set-up before the socket is bound
    // takes a while, in which the later start finds no socket.
    auto lock = platform::lock_file_exclusive(dir.path() / "com.ridod.test.lock");
    ASSERT_TRUE(lock && *lock);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    std::this_thread::sleep_for(300ms);
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<ForwardedStart> received;
  auto first = SingleInstance::acquire(dir.path(), "com.ridod.test", {{"prog"}, "/"}, [&](ForwardedStart start) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(start));
    cv.notify_all();
  });
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_NE(first->get(), nullptr);

  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the later start ended without handing its request over";
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, 3s, [&] { return !received.empty(); }));
  EXPECT_EQ(received[0].args, (std::vector<std::string>{"prog", "--ridod-open=tool:x"}));
  EXPECT_EQ(received[0].working_folder, "/work");
}

TEST(SingleInstanceTest, MessagesRoundTripAndMalformedOnesAreRefused) {
  ForwardedStart start{{"a", "中文", ""}, "/x"};
  auto back = decode_forwarded_start(encode_forwarded_start(start));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, start.args);
  EXPECT_EQ(back->working_folder, "/x");
  for (std::string_view bad : {"", "[]", R"({"args":[1],"cwd":""})", R"({"args":[]})"}) {
    EXPECT_FALSE(decode_forwarded_start(bad)) << bad;
  }
}

TEST(SingleInstanceTest, TheFolderIsPrivate) {
  testing::TempDir dir;
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  auto folder = single_instance_folder();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, dir.path() / "ridod");
  EXPECT_EQ(std::filesystem::status(*folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

// Without a session's own folder (su, ssh, no login manager) another user
// who made the old fallback first took the single instance away. The
// fallback is now in the player's home, where no one else can make it; a
// later process is handed over there as ever.
TEST(SingleInstanceTest, WithoutARuntimeFolderTheInstanceLivesWhereOnlyThePlayerCanMakeIt) {
  testing::TempDir dir;
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  const auto session = dir.path() / "user" / std::to_string(platform::current_user_id());
  platform::ScopedRuntimeFolderRoots roots{{dir.path() / "user", dir.path() / "home"}};
  std::filesystem::create_directories(session);
  std::filesystem::create_directories(dir.path() / "home");
  std::filesystem::permissions(session, std::filesystem::perms(0755));
  if (testing::can_act_as_other_users()) {
    // Another user made the session's place first, open to all.
    testing::hand_to(session, testing::another_uid, 0777);
  }
  auto folder = single_instance_folder();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, dir.path() / "home" / ".ridod-run");
  EXPECT_EQ(std::filesystem::status(*folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  auto first = SingleInstance::acquire(*folder, "com.ridod.test", {{"prog"}, "/"}, {});
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_NE(first->get(), nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto again = single_instance_folder();
    if (!again || *again != *folder) ::_exit(2);
    auto second = SingleInstance::acquire(*again, "com.ridod.test", {{"prog", "--minimized"}, "/"}, {});
    ::_exit(second && *second == nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the later process was handed to the running one";
  // The home's folder made by someone else first is refused, never used.
  if (!testing::can_act_as_other_users()) return;
  first->reset();
  std::filesystem::remove_all(*folder);
  std::filesystem::create_directories(*folder);
  testing::hand_to(*folder, testing::another_uid);
  EXPECT_FALSE(single_instance_folder());
}

// Starts handed over to a running instance, collected for a test.
struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<ForwardedStart> starts;
  SingleInstance::OnStart take() {
    return [this](ForwardedStart start) {
      std::lock_guard lock(mutex);
      starts.push_back(std::move(start));
      cv.notify_all();
    };
  }
  std::vector<std::string> first_args() {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return !starts.empty(); })) return {};
    return starts.front().args;
  }
};

// An earlier release kept its instance in "/tmp/ridod-<uid>" (here below
// the test's own folder). Its copy still running there takes a start of
// this release; and with this release running first, a copy of the
// earlier release started later is handed over to it. The earlier copy is
// stood in for by an instance of that one folder, which is all the earlier
// release's lock and socket were.
TEST(SingleInstanceTest, AnEarlierReleasesCopyAndThisReleaseFindEachOther) {
  testing::TempDir dir;
  const std::uint32_t uid = platform::current_user_id();
  platform::ScopedRuntimeFolderRoots roots{{dir.path() / "user", dir.path() / "home", dir.path() / "tmp"}};
  const auto earlier = dir.path() / "tmp" / ("ridod-" + std::to_string(uid));
  std::filesystem::create_directories(earlier);
  std::filesystem::create_directories(dir.path() / "home");
  std::filesystem::permissions(earlier, std::filesystem::perms::owner_all);
  ::chmod((dir.path() / "tmp").c_str(), 01777);
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  auto own = single_instance_folder();
  ASSERT_TRUE(own) << own.error();
  ASSERT_EQ(earlier_single_instance_folders(*own), std::vector<std::filesystem::path>{earlier});
  {
    Received at_earlier;
    auto earlier_copy = SingleInstance::acquire(earlier, "com.ridod.test", {{"old"}, "/"}, at_earlier.take());
    ASSERT_TRUE(earlier_copy && *earlier_copy);
    auto start = SingleInstance::acquire_for_this_user("com.ridod.test", {{"new", "--ridod-open=tool:x"}, "/"}, {});
    ASSERT_TRUE(start) << start.error().text;
    EXPECT_EQ(*start, nullptr) << "a second instance over the earlier copy's data";
    EXPECT_EQ(at_earlier.first_args(), (std::vector<std::string>{"new", "--ridod-open=tool:x"}));
  }
  Received at_new;
  auto running = SingleInstance::acquire_for_this_user("com.ridod.test", {{"new"}, "/"}, at_new.take());
  ASSERT_TRUE(running && *running);
  auto earlier_later = SingleInstance::acquire(earlier, "com.ridod.test", {{"old", "--minimized"}, "/"}, {});
  ASSERT_TRUE(earlier_later) << earlier_later.error().text;
  EXPECT_EQ(*earlier_later, nullptr) << "the earlier release ran beside this one";
  EXPECT_EQ(at_new.first_args(), (std::vector<std::string>{"old", "--minimized"}));
}

// A home far longer than a socket's address holds keeps its single
// instance: the later start is handed to the running one.
TEST(SingleInstanceTest, ALongHomeKeepsItsSingleInstance) {
  testing::TempDir dir;
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  auto home = dir.path();
  for (int i = 0; i < 6; ++i) home /= "玩家 的 很长很长的 文件夹 " + std::to_string(i);
  std::filesystem::create_directories(home);
  ASSERT_GT(home.native().size(), 200u);
  platform::ScopedRuntimeFolderRoots roots{{dir.path() / "user", home, dir.path() / "tmp"}};
  auto folder = single_instance_folder();
  ASSERT_TRUE(folder) << folder.error();
  Received received;
  auto first = SingleInstance::acquire(*folder, "com.ridod.tidewell", {{"prog"}, "/"}, received.take());
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_NE(*first, nullptr);
  auto second = SingleInstance::acquire(*folder, "com.ridod.tidewell", {{"prog", "--minimized"}, "/"}, {});
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(*second, nullptr);
  EXPECT_EQ(received.first_args(), (std::vector<std::string>{"prog", "--minimized"}));
  EXPECT_TRUE(std::filesystem::is_socket(*folder / "com.ridod.tidewell.sock"));
  first->reset();
  EXPECT_FALSE(std::filesystem::exists(*folder / "com.ridod.tidewell.sock")) << "the name stays behind";
}

}  // namespace
}  // namespace ridod::shell

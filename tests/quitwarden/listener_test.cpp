#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/system.hpp"
#include "quitwarden/pipe/client.hpp"
#include "quitwarden/pipe/listener.hpp"
#include "qw_support.hpp"
#include "support/temp_dir.hpp"

namespace ridod::quitwarden {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const Bytes reply_exiting = {0x45, 0x51, 0x01, 0x01};
const Bytes reply_busy = {0x45, 0x51, 0x01, 0x02};
const Bytes reply_foreign = {0x45, 0x51, 0x01, 0x03};

void send_bytes(int fd, const Bytes& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

struct Received {
  Bytes bytes;
  bool closed = false;  // the other end closed
};

// Reads until `count` bytes came, the other end closed, or `timeout`.
Received receive(int fd, std::size_t count, std::chrono::milliseconds timeout) {
  Received r;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (r.bytes.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    std::uint8_t buffer[256];
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - r.bytes.size()), 0);
    if (n <= 0) {
      r.closed = true;
      break;
    }
    r.bytes.insert(r.bytes.end(), buffer, buffer + n);
  }
  return r;
}

// A main thread of the test's own: runs posted tasks, optionally after a
// delay, and answers the deferred exit as told.
class FakeMainThread {
public:
  std::chrono::milliseconds delay_before_task{0};
  std::chrono::milliseconds time_inside_exit{0};
  bool exit_begins = true;
  bool exit_throws = false;
  std::atomic<int> exits_begun{0};

  FakeMainThread() : thread_([this] { loop(); }) {}
  ~FakeMainThread() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  MainThreadHandOff hand_off() {
    return {[this](std::function<void()> task) {
              {
                std::lock_guard lock(mutex_);
                tasks_.push_back(std::move(task));
              }
              changed_.notify_all();
              return true;
            },
            [this] {
              std::this_thread::sleep_for(time_inside_exit);
              if (exit_throws) throw std::runtime_error("exit failed");
              if (exit_begins) ++exits_begun;
              return exit_begins;
            }};
  }

private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return done_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      std::this_thread::sleep_for(delay_before_task);
      task();
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  bool done_ = false;
  std::thread thread_;
};

class QuitListener : public ::testing::Test {
protected:
  QuitListener() {
    setup.own = *read_current_process_identity();
    setup.timings.deadline = 300ms;
    setup.timings.handoff_wait = 150ms;
    setup.log = [this](std::string_view line) {
      std::lock_guard lock(log_mutex);
      log_lines.emplace_back(line);
    };
  }

  // Serves one connection on a socket pair in the background; the test
  // talks through `client`.
  std::future<std::optional<QuitReplyStatus>> serve_pair(int& client) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client = fds[1];
    return std::async(std::launch::async, [this, fd = fds[0]] {
      PipeConnection connection{platform::UniqueFd(fd)};
      return serve_quit_connection(connection, setup);
    });
  }

  Bytes request_for(const ProcessIdentity& identity) { return encode_quit_request(identity); }

  testing::TempDir temp;
  testing::PrivatePipeRoots pipes{temp.path()};
  ListenerSetup setup;
  std::mutex log_mutex;
  std::vector<std::string> log_lines;
};

// Every complete request is answered, and only one that names this very
// process may reach the main thread.
TEST_F(QuitListener, ServedRequestsGetTheirAnswer) {
  enum class MainThread { exit_begins, posting_throws };
  struct Case {
    std::string name;
    Bytes message;
    ListenerVariant variant = ListenerVariant::normal;
    MainThread main = MainThread::exit_begins;
    QuitReplyStatus expected = QuitReplyStatus::not_for_this_process;
    int exits = 0;
    std::vector<std::string> log = {};
  };
  const ProcessIdentity own = setup.own;
  auto changed = [&](auto change) {
    ProcessIdentity other = own;
    change(other);
    return encode_quit_request(other);
  };
  const Bytes good = encode_quit_request(own);
  std::vector<Case> cases = {
      {"this process, exit begins on the main thread", good, ListenerVariant::normal, MainThread::exit_begins,
       QuitReplyStatus::exiting, 1},
      {"uninstall preparation answers busy", good, ListenerVariant::uninstall_preparation, MainThread::exit_begins,
       QuitReplyStatus::busy, 0},
      {"failing hand-off is logged and busy", good, ListenerVariant::normal, MainThread::posting_throws,
       QuitReplyStatus::busy, 0, {"[installer-exit] pipe listener recovering"}},
      {"wrong pid", changed([](auto& i) { i.pid += 1; })},
      {"wrong creation time", changed([](auto& i) { i.creation_time += 1; })},
      {"wrong path", changed([](auto& i) { i.path += u"x"; })},
      {"path in another letter case", changed([](auto& i) { i.path[1] ^= 0x20; })},
  };
  Bytes wrong_magic = good;
  wrong_magic[6] = '2';
  cases.push_back({"wrong magic", wrong_magic});
  Bytes oversized = good;
  oversized.resize(quit_request_header_size);
  oversized[20] = 0x00;
  oversized[21] = 0x80;  // 32768 units
  cases.push_back({"oversized path", oversized});
  Bytes zero_units = oversized;
  zero_units[21] = 0;
  cases.push_back({"no path", zero_units});
  Bytes zero_unit = good;
  zero_unit[24] = zero_unit[25] = 0;
  cases.push_back({"path unit zero", zero_unit});

  const std::map<QuitReplyStatus, Bytes> replies = {{QuitReplyStatus::exiting, reply_exiting},
                                                    {QuitReplyStatus::busy, reply_busy},
                                                    {QuitReplyStatus::not_for_this_process, reply_foreign}};
  for (const Case& c : cases) {
    FakeMainThread main_thread;
    setup.variant = c.variant;
    setup.hand_off = main_thread.hand_off();
    if (c.main == MainThread::posting_throws) {
      setup.hand_off.post = [](std::function<void()>) -> bool { throw std::runtime_error("no main thread"); };
    }
    {
      std::lock_guard lock(log_mutex);
      log_lines.clear();
    }
    int client = -1;
    auto served = serve_pair(client);
    send_bytes(client, c.message);
    EXPECT_EQ(receive(client, 4, 1000ms).bytes, replies.at(c.expected)) << c.name;
    // The listener may have stopped reading mid-request and gone already.
    const std::uint8_t ack = 0x01;
    (void)::send(client, &ack, 1, MSG_NOSIGNAL);
    EXPECT_EQ(served.get(), c.expected) << c.name;
    ::close(client);
    EXPECT_EQ(main_thread.exits_begun.load(), c.exits) << c.name;
    std::lock_guard lock(log_mutex);
    EXPECT_EQ(log_lines, c.log) << c.name;
  }
}

TEST_F(QuitListener, IncompleteRequestGetsNoReplyOnceTheDeadlinePassed) {
  const Bytes full = encode_quit_request(setup.own);
  struct Case {
    const char* name;
    Bytes sent;
  };
  const std::vector<Case> cases = {
      {"stalled peer", {}},
      {"half header", Bytes(full.begin(), full.begin() + 10)},
      {"header without the whole path", Bytes(full.begin(), full.end() - 2)},
  };
  for (const Case& c : cases) {
    int client = -1;
    const auto started = std::chrono::steady_clock::now();
    auto served = serve_pair(client);
    if (!c.sent.empty()) send_bytes(client, c.sent);
    EXPECT_EQ(served.get(), std::nullopt) << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - started, setup.timings.deadline) << c.name;
    const Received r = receive(client, 4, 100ms);
    EXPECT_TRUE(r.bytes.empty()) << c.name;
    EXPECT_TRUE(r.closed) << c.name;
    ::close(client);
  }
}

TEST_F(QuitListener, EarlyCloseEndsTheConnectionAtOnce) {
  int client = -1;
  const auto started = std::chrono::steady_clock::now();
  auto served = serve_pair(client);
  const Bytes full = encode_quit_request(setup.own);
  send_bytes(client, Bytes(full.begin(), full.begin() + 10));
  ::close(client);
  EXPECT_EQ(served.get(), QuitReplyStatus::not_for_this_process);
  EXPECT_LT(std::chrono::steady_clock::now() - started, setup.timings.deadline);
}

TEST_F(QuitListener, MissingAcknowledgementCostsAtMostTheDeadline) {
  setup.variant = ListenerVariant::uninstall_preparation;
  int client = -1;
  const auto started = std::chrono::steady_clock::now();
  auto served = serve_pair(client);
  send_bytes(client, request_for(setup.own));
  EXPECT_EQ(receive(client, 4, 1000ms).bytes, reply_busy);
  EXPECT_EQ(served.get(), QuitReplyStatus::busy);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, setup.timings.deadline);
  EXPECT_LT(took, setup.timings.deadline + 200ms);
  ::close(client);
}

TEST_F(QuitListener, HandOffAnswers) {
  struct Case {
    const char* name;
    std::chrono::milliseconds delay_before_task;
    std::chrono::milliseconds time_inside_exit;
    bool exit_begins;
    bool exit_throws;
    QuitReplyStatus expected;
    int exits;
  };
  const std::vector<Case> cases = {
      {"exit begins", 0ms, 0ms, true, false, QuitReplyStatus::exiting, 1},
      {"exit refused", 0ms, 0ms, false, false, QuitReplyStatus::busy, 0},
      {"main thread too late, never acts", 400ms, 0ms, true, false, QuitReplyStatus::busy, 0},
      {"main thread slow inside the exit is awaited", 0ms, 400ms, true, false, QuitReplyStatus::exiting, 1},
      {"exit fails on the main thread", 0ms, 0ms, true, true, QuitReplyStatus::busy, 0},
  };
  for (const Case& c : cases) {
    int exits = 0;
    {
      FakeMainThread main_thread;
      main_thread.delay_before_task = c.delay_before_task;
      main_thread.time_inside_exit = c.time_inside_exit;
      main_thread.exit_begins = c.exit_begins;
      main_thread.exit_throws = c.exit_throws;
      EXPECT_EQ(answer_installer_quit_request(main_thread.hand_off(), 150ms), c.expected) << c.name;
      // Leaving the scope runs whatever the main thread still holds.
      std::this_thread::sleep_for(c.delay_before_task);
      exits = main_thread.exits_begun.load();
    }
    EXPECT_EQ(exits, c.exits) << c.name;
  }
}

TEST_F(QuitListener, HandOffWithoutAMainThreadIsBusy) {
  // Posting fails.
  EXPECT_EQ(answer_installer_quit_request({[](std::function<void()>) { return false; }, [] { return true; }}, 150ms),
            QuitReplyStatus::busy);
  // The task is dropped without running.
  EXPECT_EQ(answer_installer_quit_request({[](std::function<void()>) { return true; }, [] { return true; }}, 5000ms),
            QuitReplyStatus::busy);
}

TEST_F(QuitListener, EndpointServesOneClientAfterAnotherAndStops) {
  FakeMainThread main_thread;
  setup.hand_off = main_thread.hand_off();
  auto endpoint = InstallerQuitEndpoint::start(setup);
  ASSERT_TRUE(endpoint);
  const auto socket = quit_pipe_path(setup.own.pid, setup.own.creation_time);
  struct stat st;
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ASSERT_EQ(::stat(socket.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A stalled client first, then a real request behind it.
  auto stalled = std::async(std::launch::async, [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const Received r = receive(fd, 4, 2000ms);
    ::close(fd);
    return r;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(send_quit_request(setup.own, 2000ms).value_or(QuitOutcome::no_listener), QuitOutcome::exiting);
  const Received r = stalled.get();
  EXPECT_TRUE(r.bytes.empty());
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(send_quit_request(setup.own, 2000ms).value_or(QuitOutcome::no_listener), QuitOutcome::exiting);
  EXPECT_EQ(main_thread.exits_begun.load(), 2);

  const auto before_stop = std::chrono::steady_clock::now();
  (*endpoint)->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before_stop, 200ms);
  EXPECT_NE(::lstat(socket.c_str(), &st), 0);
  EXPECT_EQ(send_quit_request(setup.own, 2000ms).value_or(QuitOutcome::busy), QuitOutcome::no_listener);
}

// Who may talk to whom, judged on the kernel's word about the other end.
// This runs for every user; the test below shows the listener applying it
// to a real process of another user where the tests run as root.
TEST(QuitPipePeers, OnlyTheRightProcessesAreTalkedTo) {
  constexpr std::uint32_t own_uid = 1000, other_uid = 1001, target_pid = 4242;
  struct Case {
    const char* name;
    platform::PeerCredentials peer;
    bool client_accepted;  // by a listener running as own_uid
    bool server_accepted;  // by a client asking target_pid of own_uid
  };
  const std::vector<Case> cases = {
      {"same user, the target itself", {target_pid, own_uid, 100}, true, true},
      {"same user, another process", {target_pid + 1, own_uid, 100}, true, false},
      {"other user, the target's pid", {target_pid, other_uid, 100}, false, false},
      {"other user, another process", {target_pid + 1, other_uid, 100}, false, false},
      {"superuser asking on the user's behalf", {target_pid + 1, 0, 0}, true, false},
      {"superuser serving the target's pid", {target_pid, 0, 0}, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accepts_quit_client(c.peer, own_uid), c.client_accepted) << c.name;
    EXPECT_EQ(accepts_quit_server(c.peer, target_pid, own_uid), c.server_accepted) << c.name;
  }
}

TEST_F(QuitListener, PeerOfAnotherUserIsNotAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  setup.variant = ListenerVariant::uninstall_preparation;
  auto endpoint = InstallerQuitEndpoint::start(setup);
  ASSERT_TRUE(endpoint);
  const auto socket = quit_pipe_path(setup.own.pid, setup.own.creation_time);
  // Let the other user reach the socket, so that only the listener's own
  // check stands in the way.
  ASSERT_EQ(::chmod(temp.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket.parent_path().parent_path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket.parent_path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket.c_str(), 0777), 0);
  const Bytes request = request_for(setup.own);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(91);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::uint8_t reply[4];
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    // Closed without a word (a reset, as the request was never read).
    ::_exit(n <= 0 ? 0 : 92);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The listener goes on for this user (whose client asks only in a private
  // folder).
  ASSERT_EQ(::chmod(socket.parent_path().c_str(), 0700), 0);
  EXPECT_EQ(send_quit_request(setup.own, 2000ms).value_or(QuitOutcome::no_listener), QuitOutcome::busy);
}

TEST_F(QuitListener, UninstallEndpointStartsForThisProcess) {
  auto endpoint = start_uninstall_quit_endpoint(setup.log, setup.timings);
  ASSERT_TRUE(endpoint);
  EXPECT_TRUE(same_process_identity((*endpoint)->identity(), setup.own));
  EXPECT_EQ(send_quit_request(setup.own, 2000ms).value_or(QuitOutcome::no_listener), QuitOutcome::busy);
}

TEST_F(QuitListener, NormalEndpointThatCannotMakeItsPipeLogsAndIsAbsent) {
  // The pipe folder cannot be made: its parent is a file.
  testing::write_bytes(temp / "file", "x");
  ScopedQuitPipeRoots broken{{temp / "file" / "user", temp / "file"}};
  FakeMainThread main_thread;
  EXPECT_EQ(start_installer_quit_endpoint(main_thread.hand_off(), setup.log, setup.timings), nullptr);
  std::lock_guard lock(log_mutex);
  EXPECT_EQ(log_lines, std::vector<std::string>{"[installer-exit] local exit endpoint unavailable"});
  EXPECT_EQ(start_uninstall_quit_endpoint(setup.log, setup.timings).error(), GuardError::request);
}

}  // namespace
}  // namespace ridod::quitwarden

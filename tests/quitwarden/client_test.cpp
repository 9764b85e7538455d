/*
 * Runs the quit request client against real Unix sockets, with the test process as both the sender
 * and, in most cases, the target. The fixture holds this process's own identity and pipe folders
 * below a temporary folder. Well-behaved listeners come from InstallerQuitEndpoint, while broken
 * ones are played by a bare socket, usually served from a second thread because the request blocks
 * its caller. Results are checked together with elapsed time, since some failures must come at
 * once and others only at the deadline.
 */
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include "platform/process.hpp"
#include "platform/local_socket.hpp"
#include "platform/system.hpp"
#include "quitwarden/pipe/client.hpp"
#include "quitwarden/pipe/local_pipe.hpp"
#include "quitwarden/pipe/protocol.hpp"
#include "quitwarden/pipe/listener.hpp"
#include "qw_support.hpp"
#include "support/temp_dir.hpp"

namespace ridod::quitwarden {
namespace {

using namespace std::chrono_literals;

// A bare socket bound at a quit-pipe name, for peers that misbehave.
class RawServer {
public:
  // With `listen_now` false the name is bound but nobody listens, so a connect to it is refused.
  RawServer(const std::filesystem::path& path, bool listen_now = true) {
    std::filesystem::create_directories(path.parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (listen_now) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
  }
  ~RawServer() { ::close(fd_); }
  int accept_one() { return ::accept(fd_, nullptr, nullptr); }
  void close() {
    ::close(fd_);
    // The destructor closes again; -1 makes that a harmless failure, where the old number could by
    // then belong to another descriptor.
    fd_ = -1;
  }

private:
  int fd_ = -1;
};

// Everything the peer sent until it closed or `timeout` passed.
std::vector<std::uint8_t> drain(int fd, std::chrono::milliseconds timeout) {
  std::vector<std::uint8_t> got;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    pollfd pfd{fd, POLLIN, 0};
    // Waiting in 10 ms slices keeps the overrun past `timeout` small; a slice with no data just
    // goes round again.
    if (::poll(&pfd, 1, 10) <= 0) continue;
    std::uint8_t buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
  }
  return got;
}

class QuitClient : public ::testing::Test {
protected:
  QuitClient() {
    own = *read_current_process_identity();
  }
  std::chrono::milliseconds elapsed_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  testing::TempDir temp;
  // Built from `temp`, so it must stay declared after it: members are initialised in the order of
  // declaration.
  testing::PrivatePipeRoots pipes{temp.path()};
  ProcessIdentity own;
};

TEST_F(QuitClient, NoPipeMeansNoListenerAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  // The fallback is deliberately an outcome the test does not expect, so an error cannot pass for
  // the right answer.
  EXPECT_EQ(send_quit_request(own, 3000ms).value_or(QuitOutcome::busy), QuitOutcome::no_listener);
  // A name left behind by a process that went away counts the same.
  RawServer stale(quit_pipe_path(own.pid, own.creation_time), false);
  // Closing the descriptor does not remove the socket's file, so the next request finds a name
  // with nobody behind it.
  stale.close();
  EXPECT_EQ(send_quit_request(own, 3000ms).value_or(QuitOutcome::busy), QuitOutcome::no_listener);
  // Both requests were allowed 3000 ms; ending within 500 ms together shows that neither waited
  // for its deadline.
  EXPECT_LT(elapsed_since(start), 500ms);
}

TEST_F(QuitClient, PipeServedByAnotherProcessIsNeverWrittenTo) {
  // A real other process to name as the target.
  testing::Child other(testing::copy_program(QW_FAKE_TARGET_2930, temp.path(), "app"), {"--lifetime-ms", "5000"});
  auto target = read_process_identity(static_cast<std::uint32_t>(other.pid()));
  ASSERT_TRUE(target);
  // The name carries the child's pid and creation time, but this test process holds the socket, so
  // name and owner disagree.
  RawServer impostor(quit_pipe_path(target->pid, target->creation_time));
  auto received = std::async(std::launch::async, [&] {
    const int fd = impostor.accept_one();
    // Listens longer than the request's 1000 ms, so a late write would be seen too; it ends early
    // once the client closes.
    auto got = drain(fd, 2000ms);
    ::close(fd);
    return got;
  });
  EXPECT_EQ(send_quit_request(*target, 1000ms).error(), GuardError::request);
  EXPECT_TRUE(received.get().empty());
}

TEST_F(QuitClient, ListenerRefusalIsAFailure) {
  ListenerSetup setup;
  setup.variant = ListenerVariant::uninstall_preparation;
  setup.own = own;
  setup.own.path += u"-elsewhere";  // the listener believes it runs another file
  auto endpoint = InstallerQuitEndpoint::start(setup);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(send_quit_request(own, 2000ms).error(), GuardError::request);
}

TEST_F(QuitClient, BadOrShortRepliesAreFailures) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> reply;
    bool slow;  // the deadline runs out
  };
  // The reply 45 51 01 01 is read as exiting in a later test. Against it, these cases cut the
  // reply to two bytes, change the third byte to 02, change the fourth to 07, or swap the first
  // two.
  const std::vector<Case> cases = {
      {"two bytes and then nothing", {0x45, 0x51}, true},
      {"wrong version", {0x45, 0x51, 0x02, 0x01}, false},
      {"unknown status", {0x45, 0x51, 0x01, 0x07}, false},
      {"wrong tag", {0x51, 0x45, 0x01, 0x01}, false},
  };
  for (const Case& c : cases) {
    RawServer server(quit_pipe_path(own.pid, own.creation_time));
    auto served = std::async(std::launch::async, [&] {
      const int fd = server.accept_one();
      // The client keeps the connection open for its answer, so this takes the full 50 ms, well
      // inside the 300 ms deadline. The second drain then holds the connection open, so that the
      // short reply ends by timeout and not by a close.
      const auto request = drain(fd, 50ms);
      (void)::send(fd, c.reply.data(), c.reply.size(), MSG_NOSIGNAL);
      (void)drain(fd, 1000ms);
      ::close(fd);
      return request;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send_quit_request(own, 300ms).error(), GuardError::request) << c.name;
    if (c.slow) {
      EXPECT_GE(elapsed_since(start), 300ms) << c.name;
    }
    EXPECT_LT(elapsed_since(start), 600ms) << c.name;
    EXPECT_EQ(served.get(), encode_quit_request(own)) << c.name;
    // RawServer leaves its file behind, and the next case's bind to the same name would fail on
    // it.
    std::filesystem::remove(quit_pipe_path(own.pid, own.creation_time));
  }
}

TEST_F(QuitClient, PipeHeldByAnotherClientFailsAtTheDeadline) {
  // A listener that never takes anyone: the pipe stays busy.
  RawServer server(quit_pipe_path(own.pid, own.creation_time));
  const auto start = std::chrono::steady_clock::now();
  // The kernel completes a connect into the backlog without any accept, so no refusal ends the
  // wait early.
  EXPECT_EQ(send_quit_request(own, 300ms).error(), GuardError::request);
  EXPECT_GE(elapsed_since(start), 300ms);
  EXPECT_LT(elapsed_since(start), 600ms);
}

TEST_F(QuitClient, AcknowledgementThatCannotBeSentChangesNothing) {
  RawServer server(quit_pipe_path(own.pid, own.creation_time));
  auto served = std::async(std::launch::async, [&] {
    const int fd = server.accept_one();
    (void)drain(fd, 50ms);
    const std::uint8_t reply[4] = {0x45, 0x51, 0x01, 0x01};
    (void)::send(fd, reply, sizeof reply, MSG_NOSIGNAL);
    ::close(fd);  // gone before the acknowledgement
  });
  EXPECT_EQ(send_quit_request(own, 1000ms).value_or(QuitOutcome::no_listener), QuitOutcome::exiting);
  served.get();
}

TEST_F(QuitClient, LongestPathIsAccepted) {
  ListenerSetup setup;
  setup.variant = ListenerVariant::uninstall_preparation;
  setup.own = own;
  // The slash and max_path_units - 1 letters make exactly max_path_units. Listener and request
  // share this made-up path, so the identities match and the answer is busy.
  setup.own.path = u"/" + std::u16string(max_path_units - 1, u'p');
  auto endpoint = InstallerQuitEndpoint::start(setup);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(send_quit_request(setup.own, 2000ms).value_or(QuitOutcome::no_listener), QuitOutcome::busy);
  // One unit more cannot be asked at all.
  ProcessIdentity too_long = setup.own;
  too_long.path += u"p";
  EXPECT_EQ(send_quit_request(too_long, 2000ms).error(), GuardError::request);
}

// A home longer than a socket's address holds keeps the quit pipe.
TEST_F(QuitClient, ALongHomeKeepsItsQuitPipe) {
  auto home = temp.path();
  // Each folder name is 38 bytes in UTF-8 (11 characters of 3 bytes, 4 spaces, a digit), so six
  // with their separators add 234, far over the 108 bytes of `sun_path`.
  for (int i = 0; i < 6; ++i) home /= "玩家 的 很长很长的 文件夹 " + std::to_string(i);
  std::filesystem::create_directories(home);
  ASSERT_GT((home / ".ridod-run").native().size() + 40, 200u);
  ScopedQuitPipeRoots long_home{{temp / "user", home, temp / "earlier-tmp"}};
  ListenerSetup setup;
  setup.variant = ListenerVariant::uninstall_preparation;
  setup.own = own;
  auto endpoint = InstallerQuitEndpoint::start(setup);
  ASSERT_TRUE(endpoint);
  EXPECT_TRUE(std::filesystem::is_socket(quit_pipe_path(own.pid, own.creation_time)));
  EXPECT_EQ(send_quit_request(own, 2000ms).value_or(QuitOutcome::no_listener), QuitOutcome::busy);
}

// A copy of an earlier release listens in "/tmp/ridod-<uid>" (here below
// the test's folder): the client finds its pipe there when today's folder
// has none, prefers today's, and takes the earlier folder only while it is
// the user's own and closed.
TEST_F(QuitClient, AnEarlierReleasesPipeIsFoundInItsFolder) {
  const std::uint32_t uid = platform::current_user_id();
  const auto earlier = temp / "earlier-tmp" / ("ridod-" + std::to_string(uid));
  std::filesystem::create_directories(earlier);
  // Set by chmod because the umask limits the modes create_directories gives; 01777 is the usual
  // mode of /tmp.
  ASSERT_EQ(::chmod((temp / "earlier-tmp").c_str(), 01777), 0);
  ASSERT_EQ(::chmod(earlier.c_str(), 0700), 0);
  const std::string name = format_quit_pipe_name(own.pid, own.creation_time);
  auto earlier_listener = platform::LocalListener::bind(earlier / name, 4);
  ASSERT_TRUE(earlier_listener) << earlier_listener.error().display();
  const auto arrived = [](platform::LocalListener& listener) {
    auto client = listener.accept(std::chrono::seconds(10));
    // Two checks: accept itself may fail, or it may succeed without a client having come.
    return client && client->has_value();
  };
  const auto connect = [&] { return connect_quit_pipe(uid, own.pid, own.creation_time, platform::monotonic_now() + 2s); };
  {
    auto connected = connect();
    ASSERT_TRUE(connected) << static_cast<int>(connected.error());
    EXPECT_TRUE(arrived(*earlier_listener));
  }
  {
    // The earlier listener is still up under the same name, so which of the two receives the
    // client shows the preference.
    auto today = platform::LocalListener::bind(pipes.folder() / name, 4);
    ASSERT_TRUE(today) << today.error().display();
    auto connected = connect();
    ASSERT_TRUE(connected);
    EXPECT_TRUE(arrived(*today)) << "today's pipe comes first";
  }
  // The earlier listener still runs; only the folder's mode changes, so the refusal can come from
  // nothing else.
  ASSERT_EQ(::chmod(earlier.c_str(), 0755), 0);
  auto refused = connect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ConnectFailure::no_listener) << "an earlier folder open to others";
}

}  // namespace
}  // namespace ridod::quitwarden

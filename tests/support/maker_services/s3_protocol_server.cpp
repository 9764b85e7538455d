/*
 * Checks that python3 can import the module, picks a port, forks the server onto it, then polls
 * until the port accepts a connection or the child exits. The resulting object owns the child's
 * pid, and its destructor ends and reaps that process. Failures come back as text, so a caller
 * holds an object only once the port has accepted a connection.
 */
#include "support/maker_services/s3_protocol_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace ridod::testing::maker {
namespace {

// Binding with port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed again so the child can bind the same number; 0 means failure.
std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// A completed TCP connect is enough; no HTTP request is sent.
bool answers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

Result<std::unique_ptr<S3ProtocolServer>, std::string> S3ProtocolServer::start() {
  // One look before the start, so a missing module is named as such.
  if (std::system("python3 -c 'import moto.server' >/dev/null 2>&1") != 0) {
    return fail(std::string("S3-protocol server missing: python3 with moto's server (import moto.server) is needed"));
  }
  const std::uint16_t port = free_loopback_port();
  if (port == 0) return fail(std::string("S3-protocol server: no free loopback port"));
  const std::string port_text = std::to_string(port);
  const pid_t pid = ::fork();
  if (pid < 0) return fail(std::string("S3-protocol server: fork failed"));
  if (pid == 0) {
    // Small parts keep the tests quick; the real store's 5 MiB floor is
    // not what is under test.
    ::setenv("S3_UPLOAD_PART_MIN_SIZE", "1", 1);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    // execvp needs the closing nullptr. port_text was built before the fork, so the child's copy
    // of it backs this pointer.
    std::vector<const char*> argv = {"python3", "-m", "moto.server", "-H", "127.0.0.1", "-p", port_text.c_str(), nullptr};
    ::execvp("python3", const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  // Owning the pid before the wait means the timeout return below also ends the child, through the
  // destructor.
  std::unique_ptr<S3ProtocolServer> server(new S3ProtocolServer(pid, port));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has already reaped the child, so its pid may be reused; -1 keeps the destructor
      // from signalling it.
      server->pid_ = -1;
      return fail(std::string("S3-protocol server missing: moto's server ended at start"));
    }
    if (answers(port)) return server;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail(std::string("S3-protocol server: moto's server did not answer within 30 s"));
}

S3ProtocolServer::~S3ProtocolServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Allows about 2 s (100 polls of 20 ms) after SIGTERM before SIGKILL and a blocking wait, so no
  // zombie stays behind.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

std::string S3ProtocolServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string S3ProtocolServer::connect_to_entry() const {
  return "127.0.0.1:" + std::to_string(port_) + ":127.0.0.1:" + std::to_string(port_);
}

}  // namespace ridod::testing::maker

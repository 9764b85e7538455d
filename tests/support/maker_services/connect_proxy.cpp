#include "support/maker_services/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

namespace ridod::testing::maker {
namespace {

constexpr std::size_t head_cap = 8192;
constexpr int poll_millis = 100;
constexpr auto head_deadline = std::chrono::seconds(5);

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_text(int fd, std::string_view text) { return write_all(fd, text.data(), text.size()); }

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<std::string> tunnel_host(std::string_view head, const std::vector<std::string>& hosts) {
  const auto line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return std::nullopt;
  std::string_view line = head.substr(0, line_end);
  constexpr std::string_view method = "CONNECT ";
  if (line.substr(0, method.size()) != method) return std::nullopt;
  line.remove_prefix(method.size());
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.substr(space + 1).substr(0, 7) != "HTTP/1.") return std::nullopt;
  const std::string_view authority = line.substr(0, space);
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.substr(colon + 1) != "443") return std::nullopt;
  const std::string_view host = authority.substr(0, colon);
  if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) return std::nullopt;
  return std::string(host);
}

ConnectProxy::ConnectProxy(std::vector<std::string> hosts, std::uint16_t target_port)
    : hosts_(std::move(hosts)), target_port_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return;
  const int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> tunnels;
  {
    std::lock_guard lock(mutex_);
    tunnels.swap(tunnels_);
  }
  for (auto& t : tunnels) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string ConnectProxy::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ConnectProxy::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, poll_millis) <= 0) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    tunnels_.emplace_back([this, client] { serve(client); });
  }
}

void ConnectProxy::serve(int client) {
  // The request head, read with a deadline so a silent client cannot hold
  // the thread past the proxy's life.
  std::string head;
  const auto deadline = std::chrono::steady_clock::now() + head_deadline;
  std::array<char, 4096> buffer{};
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (stopping_ || head.size() > head_cap || std::chrono::steady_clock::now() > deadline) {
      ::close(client);
      return;
    }
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, poll_millis) <= 0) continue;
    const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      ::close(client);
      return;
    }
    head.append(buffer.data(), static_cast<std::size_t>(n));
  }
  const auto head_end = head.find("\r\n\r\n") + 4;
  if (!tunnel_host(head, hosts_)) {
    (void)write_text(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(client);
    return;
  }
  const int upstream = connect_loopback(target_port_);
  if (upstream < 0) {
    (void)write_text(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(client);
    return;
  }
  bool open = write_text(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
              (head.size() == head_end || write_all(upstream, head.data() + head_end, head.size() - head_end));
  // Bytes both ways until either side closes.
  while (open && !stopping_) {
    std::array<pollfd, 2> p{pollfd{client, POLLIN, 0}, pollfd{upstream, POLLIN, 0}};
    const int ready = ::poll(p.data(), p.size(), poll_millis);
    if (ready < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < p.size() && open; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const int from = p[i].fd;
      const int to = from == client ? upstream : client;
      const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
      open = n > 0 && write_all(to, buffer.data(), static_cast<std::size_t>(n));
    }
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace ridod::testing::maker

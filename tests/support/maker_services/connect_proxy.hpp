// The way the web view reaches the stand-in. The program's own clients are
// pointed at the stand-in by the network overrides (a connect-to mapping
// and an extra certificate authority), but the web view runs its requests
// in WebKit's network process, which knows neither. What WebKit does take
// is a proxy: this one answers "CONNECT <service host>:443" by opening a
// tunnel to the stand-in's HTTPS port on the loopback address, so the
// page's TLS session runs end to end with the stand-in, under the real
// host name. Any other host, port or method is refused with 403, so the
// page cannot reach anything through it that the stand-in does not serve.
//
// Each tunnel has a thread of its own; the destructor closes the listener
// and every open tunnel and joins them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ridod::testing::maker {

// The host of a CONNECT request head when it asks for one of `hosts` on
// port 443 ("CONNECT api.example:443 HTTP/1.1\r\n..."), else none.
std::optional<std::string> tunnel_host(std::string_view head, const std::vector<std::string>& hosts);

class ConnectProxy {
public:
  // Listens on 127.0.0.1 at a free port; tunnels go to 127.0.0.1:`target_port`.
  ConnectProxy(std::vector<std::string> hosts, std::uint16_t target_port);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string address() const;

private:
  void accept_loop();
  void serve(int client);

  std::vector<std::string> hosts_;
  std::uint16_t target_port_ = 0;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::thread> tunnels_;
  std::thread acceptor_;
};

}  // namespace ridod::testing::maker

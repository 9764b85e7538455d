// An in-process HTTPS server for tests: a certificate authority made at
// start with OpenSSL, a server certificate for fixed host names signed by
// it, scripted handlers per path, and byte-level control of each answer
// (cut after N body bytes, stalls, headers exactly as given) so that
// broken servers can be played as well as good ones.
//
// Clients reach it under the fixed names through the HTTP layer's network
// overrides (`overrides()`): every host and port maps to this server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/http/network_settings.hpp"

namespace ridod::testing {

struct ServedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  // Written exactly as given, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Serves [begin, end) of a shared body instead of `body` (large files).
  std::shared_ptr<const std::string> shared_body;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  // Adds "Content-Length" with the body's length unless a header of that
  // name is given.
  bool content_length = true;
  // Closes the connection after this many body bytes.
  std::optional<std::uint64_t> cut_after;
  // Waits before anything of the answer is sent.
  std::chrono::milliseconds stall_head{0};
  // Waits after this many body bytes (then goes on).
  std::optional<std::pair<std::uint64_t, std::chrono::milliseconds>> stall_body;
};

using Handler = std::function<Reply(const ServedRequest&)>;

// A file as a well-behaved server offers it, with switches for the faults
// of a bad one. `serve` answers GET with Range and If-Range.
struct ServedFile {
  std::shared_ptr<const std::string> content;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  bool honour_range = true;
  Reply serve(const ServedRequest& request) const;
};

struct TestCertificates {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};
// A CA and a server certificate for the names (DNS names, or IP literals).
TestCertificates make_test_certificates(const std::vector<std::string>& names);

class TestHttpsServer {
public:
  // Names the server certificate covers besides localhost and 127.0.0.1.
  // `port` 0 takes any free port on the loopback address.
  explicit TestHttpsServer(std::vector<std::string> names = {"dl.example.test", "cdn.example.test",
                                                             "mirror.example.test", "evil.example.test"},
                           std::uint16_t port = 0);
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& ca_pem() const { return certs_.ca_pem; }
  // The certificate the server presents (issued by the CA above).
  const std::string& server_cert_pem() const { return certs_.server_cert_pem; }
  // Network settings that send every host and port here and trust the CA.
  http::ScopedNetworkOverrides::Settings overrides() const;

  // Answers requests for exactly this path (query ignored).
  void handle(const std::string& path, Handler handler);
  // Answers with successive handlers, the last one repeating.
  void handle_sequence(const std::string& path, std::vector<Handler> handlers);
  // Answers every path no handler names; without one such a path gets a
  // bare 404 "not found".
  void handle_unknown(Handler handler);

  // Every request served so far, in arrival order, bodies included unless
  // `set_logged_bodies(LoggedBodies::dropped)` was called.
  std::vector<ServedRequest> requests() const;
  std::size_t request_count() const;
  // A bench that sends hundreds of MiB through the server keeps no copy of
  // the bodies (tests keep them: the default).
  enum class LoggedBodies : std::uint8_t { kept, dropped };
  void set_logged_bodies(LoggedBodies bodies);

private:
  void accept_loop();
  void serve_connection(int fd);
  bool sleep_unless_stopped(std::chrono::milliseconds duration);

  TestCertificates certs_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  std::map<std::string, std::vector<Handler>> handlers_;
  Handler unknown_;
  std::map<std::string, std::size_t> sequence_pos_;
  std::vector<ServedRequest> log_;
  LoggedBodies logged_bodies_ = LoggedBodies::kept;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace ridod::testing

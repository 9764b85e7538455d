// A small W3C WebDriver client over plain HTTP on the loopback address,
// and the processes an end-to-end run needs (X server, driver).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"

namespace ridod::e2e {

struct HttpReply {
  int status = 0;
  std::string body;
};

// `quiet_limit` is the longest wait for the next bytes of the answer.
std::optional<HttpReply> http_request(int port, const std::string& method, const std::string& path,
                                      const std::string& body = {},
                                      std::chrono::milliseconds quiet_limit = std::chrono::seconds(30));

// Starts a program with extra environment; -1 on failure.
pid_t start_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    int keep_fd = -1);
// The same with the error stream written to a file.
pid_t start_process_logged(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::string& stderr_file);
// The wait status of a process that ends within the limit; nothing (and
// the process stopped) when it does not.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit);
void stop_process(pid_t pid);
bool process_alive(pid_t pid);

// Starts Xvfb on a display it finds free itself; answers ":N" and its pid.
// Without a display it answers none and writes what the server said to
// the error output.
std::optional<std::pair<std::string, pid_t>> start_xvfb();
int free_tcp_port();

class WebDriverSession {
public:
  WebDriverSession(int port, std::string id) : port_(port), id_(std::move(id)) {}
  // POST /session/{id}/<path>; answers the "value" member.
  std::optional<json::Value> post(const std::string& path, const json::Value& body);
  std::optional<json::Value> get(const std::string& path);
  std::optional<json::Value> remove(const std::string& path);
  // Runs an async script whose last argument is the completion callback.
  std::optional<json::Value> run_async(const std::string& script);
  std::optional<json::Value> run(const std::string& script);
  const std::string& id() const { return id_; }

private:
  int port_;
  std::string id_;
};

}  // namespace ridod::e2e

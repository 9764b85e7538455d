/*
 * Sends single HTTP requests to a local WebDriver server and turns the replies into JSON values,
 * and starts and ends the programs a run depends on. Each session call builds a path under its
 * session id, opens a fresh connection, and passes the reply through value_of, so a transport
 * failure and an unusable body both come back as an empty optional. Spawned programs lead their
 * own process group, which is what lets stop_process signal a program together with its helpers. A
 * pid is reaped by whichever wait sees it end first and must not be used after that.
 */
#include "webdriver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace ridod::e2e {

// Content-Length in the reply is not consulted: the request asks for the connection to be closed,
// so the end of the stream marks the end of the body. The limit applies to each wait for bytes,
// not to the whole exchange, so a reply that keeps trickling in may take longer. The HTTP status
// does not decide success; an error status still yields a reply.
std::optional<HttpReply> http_request(int port, const std::string& method, const std::string& path,
                                      const std::string& body, std::chrono::milliseconds quiet_limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (method == "POST") {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the peer into an error return instead of a SIGPIPE that would end the test
    // process.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[65536];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    // A timeout, like a closed stream, only ends the reading; whatever arrived is still parsed
    // below, and an incomplete header then gives no reply.
    if (::poll(&pfd, 1, static_cast<int>(quiet_limit.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t head_end = reply.find("\r\n\r\n");
  // Twelve characters are the shortest text that holds the status: in "HTTP/1.1 200" the code
  // starts at offset 9 and is three long.
  if (head_end == std::string::npos || reply.size() < 12) return std::nullopt;
  HttpReply out;
  out.status = std::atoi(reply.substr(9, 3).c_str());
  out.body = reply.substr(head_end + 4);
  // A chunked body: join the chunks.
  if (reply.substr(0, head_end).find("chunked") != std::string::npos) {
    std::string joined;
    std::size_t pos = 0;
    while (pos < out.body.size()) {
      const std::size_t line_end = out.body.find("\r\n", pos);
      if (line_end == std::string::npos) break;
      // Chunk sizes are hexadecimal. For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, five
      // bytes are taken from 3, and pos moves to 10, past the chunk's own line break; the size 0
      // there ends the loop.
      const std::size_t size = std::strtoul(out.body.substr(pos, line_end - pos).c_str(), nullptr, 16);
      if (size == 0) break;
      joined += out.body.substr(line_end + 2, size);
      pos = line_end + 2 + size + 2;
    }
    out.body = joined;
  }
  return out;
}

namespace {

// Returns the child's pid, or -1 when it could not be started. argv must not be empty, since its
// first element names the program, looked up through PATH. With a null stderr_file the child
// shares the caller's error stream.
pid_t spawn_with(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string* stderr_file) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Applied after the inherited variables, so a caller's entry replaces one of the same name
  // instead of appearing twice.
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete; a later push_back could move the strings
  // and leave them dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (stderr_file != nullptr) {
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid, which the negative pid in
  // stop_process relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0].c_str(), &actions, &attr, argp.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

}  // namespace

pid_t start_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int) {
  return spawn_with(argv, env, nullptr);
}

pid_t start_process_logged(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::string& stderr_file) {
  return spawn_with(argv, env, &stderr_file);
}

// Answers the raw wait status, to be read with WIFEXITED and its kin. A limit of zero never checks
// the process and stops it straight away.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop_process(pid);
  return std::nullopt;
}

// Asks the group to end with SIGTERM, allows about one second (50 checks, 20 ms apart), then kills
// it and blocks until the child is reaped.
void stop_process(pid_t pid) {
  // A failed start gives -1, and a pid of 0 would signal the caller's own group.
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Signal 0 only tests for existence, so a child that has ended but has not been waited for still
// counts as alive.
bool process_alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Binding to port 0 makes the kernel choose a port, which getsockname then reads back. The socket
// is closed before returning, so the port is not held for the caller.
int free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::optional<std::pair<std::string, pid_t>> start_xvfb() {
  // Xvfb takes a free display itself and writes its number to descriptor 3
  // once it listens, so tests running side by side can never share one
  // server (probing numbers raced: a server that was about to fail on a
  // taken display looked alive through the other one's socket).
  int fds[2];
  // Both ends close on exec; only the duplicate made as descriptor 3 reaches the server.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  // Its error output is kept apart: looking for a free display it names
  // every taken one ("server already running"), which is no fault; the
  // text is shown only when no display came of it.
  const int said = ::memfd_create("xvfb-stderr", MFD_CLOEXEC);
  if (said >= 0) posix_spawn_file_actions_adddup2(&actions, said, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // Without -noreset the server resets whenever its last client leaves,
  // which is the moment a test restarts the program; a restart on a loaded
  // machine once found no display ("cannot open the display") there.
  std::vector<std::string> args{"Xvfb", "-displayfd", "3",   "-screen", "0",
                                "1920x1080x24", "-nolisten", "tcp", "-noreset"};
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "Xvfb", &actions, &attr, argp.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The newline marks a complete number, since one read may deliver only some of its digits.
  while (pid > 0 && number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[32];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    // Zero bytes means no write end is left. The parent closed its own above, so a server that
    // exits early ends the wait here, not at the deadline.
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  const auto end_of_number = number.find('\n');
  if (pid <= 0 || end_of_number == std::string::npos || end_of_number == 0) {
    if (pid > 0) stop_process(pid);
    std::string text;
    char buffer[4096];
    for (off_t at = 0; said >= 0;) {
      // The server's descriptor shares this file's offset, so reading by explicit position starts
      // at the beginning wherever its writes ended.
      const ssize_t n = ::pread(said, buffer, sizeof buffer, at);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    std::fprintf(stderr, "Xvfb gave no display%s; it said:\n%s\n", pid <= 0 ? " (not started)" : "",
                 text.empty() ? "(nothing)" : text.c_str());
    if (said >= 0) ::close(said);
    return std::nullopt;
  }
  if (said >= 0) ::close(said);
  // "99\n" becomes ":99". The caller now owns the pid and has to stop it.
  return std::pair{":" + number.substr(0, end_of_number), pid};
}

namespace {
// A "value" of JSON null is returned as a present value, so a command that answers null stays
// distinct from one that failed. Error replies carrying a "value" member pass through as well.
std::optional<json::Value> value_of(const std::optional<HttpReply>& reply) {
  if (!reply) return std::nullopt;
  auto parsed = json::from_text<json::Value>(reply->body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* value = parsed->as_object().find("value");
  if (value == nullptr) return std::nullopt;
  return *value;
}
}  // namespace

std::optional<json::Value> WebDriverSession::post(const std::string& path, const json::Value& body) {
  return value_of(http_request(port_, "POST", "/session/" + id_ + "/" + path, json::to_text(body)));
}
std::optional<json::Value> WebDriverSession::get(const std::string& path) {
  return value_of(http_request(port_, "GET", "/session/" + id_ + "/" + path));
}
std::optional<json::Value> WebDriverSession::remove(const std::string& path) {
  // An empty path addresses the session itself, which ends it; no trailing slash is added then.
  return value_of(http_request(port_, "DELETE", "/session/" + id_ + (path.empty() ? "" : "/" + path)));
}
// The reply comes only when the script calls its callback, so a script silent for longer than the
// default quiet limit yields nothing.
std::optional<json::Value> WebDriverSession::run_async(const std::string& script) {
  json::Object body;
  body.insert_or_assign("script", json::Value(script));
  body.insert_or_assign("args", json::Value(json::Array{}));
  return post("execute/async", json::Value(std::move(body)));
}
// The script is a function body: it needs an explicit return for its result to come back.
std::optional<json::Value> WebDriverSession::run(const std::string& script) {
  json::Object body;
  body.insert_or_assign("script", json::Value(script));
  body.insert_or_assign("args", json::Value(json::Array{}));
  return post("execute/sync", json::Value(std::move(body)));
}

}  // namespace ridod::e2e

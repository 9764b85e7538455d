#include "support/child_process.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace ridod::testing {

namespace {

std::size_t count_threads_of_this_process() {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

// The names of this process's threads (their "comm"), for the refusal to
// say which ones were left running.
std::string name_threads_of_this_process() {
  std::string names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!names.empty()) names += ", ";
    names += name.empty() ? it->path().filename().string() : name;
  }
  return names;
}

}  // namespace

std::size_t count_threads_once_settled(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::size_t threads = count_threads_of_this_process();
  while (threads != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    threads = count_threads_of_this_process();
  }
  return threads;
}

ChildExit run_in_child(const std::function<int()>& body, const std::map<std::string, std::string>& environment,
                       ForkBeside beside) {
  // A child forked while another thread held a lock would hang now and then
  // on a loaded machine; such a test is refused instead.
  if (beside == ForkBeside::nothing) {
    // A child's reaper, or a worker the test has stopped, can still be on
    // its way out, for longer on a loaded machine: five seconds for them.
    if (const std::size_t threads = count_threads_once_settled(std::chrono::seconds(5)); threads != 1) {
      throw std::logic_error("run_in_child: the test process runs " + std::to_string(threads) + " threads (" +
                             name_threads_of_this_process() + "); end them before forking");
    }
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    for (const auto& [name, value] : environment) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    int code = 0;
    try {
      code = body();
    } catch (...) {
      code = 125;
    }
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  ChildExit result;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace ridod::testing

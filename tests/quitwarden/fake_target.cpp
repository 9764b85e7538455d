// A scripted stand-in for the main program, built from the shared pipe
// code: it serves the installer quit pipe and answers as told.
//
//   --answer exiting|busy|bad|silent
//       exiting: the normal listener, whose main thread begins the exit
//       busy:    the listener of the uninstall-preparation mode
//       bad:     a listener that believes it runs another file
//       silent:  no listener at all
//   --after-exit quit|hang|respawn   what follows a begun exit (default quit)
//   --ready FILE      written once the listener is up
//   --events FILE     "exit-began" is appended when the exit begins
//   --lifetime-ms N   the process ends by itself after N ms (default 20000)
//   --deadline-ms N   the listener's deadline per connection
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "quitwarden/pipe/listener.hpp"

extern char** environ;

namespace {

using namespace ridod::quitwarden;

class MainQueue {
public:
  bool post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    changed_.notify_all();
    return true;
  }
  // Runs the tasks that arrive until `until`; false when time ran out.
  void run_once(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, until, [&] { return !tasks_.empty(); });
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
};

void append_line(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app);
  out << line << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options{{"--answer", "silent"}, {"--after-exit", "quit"},
                                             {"--lifetime-ms", "20000"}, {"--deadline-ms", "3000"}};
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  const std::string answer = options["--answer"];
  const std::string events = options["--events"];
  const auto start = std::chrono::steady_clock::now();
  const auto end_of_life = start + std::chrono::milliseconds(std::stol(options["--lifetime-ms"]));
  ListenerTimings timings;
  timings.deadline = std::chrono::milliseconds(std::stol(options["--deadline-ms"]));

  MainQueue queue;
  bool exiting = false;
  ListenerLog log = [&](std::string_view line) { append_line(events, std::string(line)); };
  std::unique_ptr<InstallerQuitEndpoint> endpoint;
  if (answer == "exiting") {
    MainThreadHandOff hand_off{[&](std::function<void()> task) { return queue.post(std::move(task)); },
                               [&] {
                                 exiting = true;
                                 append_line(events, "exit-began");
                                 return true;
                               }};
    endpoint = start_installer_quit_endpoint(hand_off, log, timings);
    if (!endpoint) return 3;
  } else if (answer == "busy") {
    auto started = start_uninstall_quit_endpoint(log, timings);
    if (!started) return 18;
    endpoint = std::move(*started);
  } else if (answer == "bad") {
    auto own = read_current_process_identity();
    if (!own) return 3;
    ListenerSetup setup;
    setup.own = std::move(*own);
    setup.own.path += u".elsewhere";
    setup.log = log;
    setup.timings = timings;
    auto started = InstallerQuitEndpoint::start(std::move(setup));
    if (!started) return 3;
    endpoint = std::move(*started);
  }
  if (!options["--ready"].empty()) append_line(options["--ready"], "ready");

  while (std::chrono::steady_clock::now() < end_of_life) {
    queue.run_once(std::min(end_of_life, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    if (!exiting) continue;
    const std::string after = options["--after-exit"];
    if (after == "quit") break;
    if (after == "respawn") {
      // A fresh copy appears while the guard is busy with this one.
      std::vector<std::string> args{argv[0], "--answer", "silent", "--lifetime-ms", "3000"};
      std::vector<char*> argp;
      for (auto& a : args) argp.push_back(a.data());
      argp.push_back(nullptr);
      pid_t child = 0;
      if (::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argp.data(), environ) != 0) return 4;
      break;
    }
    // "hang": stay until ended from outside or the lifetime runs out.
  }
  endpoint.reset();
  return 0;
}

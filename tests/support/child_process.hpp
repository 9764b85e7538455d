// Runs a piece of a test in a forked child process, for tests that need the
// process to end abruptly (crash points) or to own process-wide state.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>

namespace ridod::testing {

struct ChildExit {
  bool exited = false;  // ended through exit/_exit (not a signal)
  int code = -1;        // exit code when `exited`
  int signal = 0;       // the signal that ended it otherwise
};

// Which threads the test process may run beside the forking one. The child
// keeps only the forking thread: a lock another thread held at the fork
// (the allocator's, a logger's) stays held in the child for good.
enum class ForkBeside {
  // The default: no other thread; anything else is refused.
  nothing,
  // Threads that are known to be idle at the fork: a test server in the
  // parent that the child is to talk to, before any connection.
  idle_server,
};

// Forks; the child sets `environment`, runs `body` and exits with its
// result (without running atexit handlers or static destructors). The
// parent waits and returns how the child ended. With `ForkBeside::nothing`
// it throws std::logic_error, forking nothing, unless the test process runs
// a single thread.
// The threads of this process once those that are ending have ended (a
// child's reaper, a worker the test has stopped, on its way out), waiting
// up to `patience` for them.
std::size_t count_threads_once_settled(std::chrono::milliseconds patience);

ChildExit run_in_child(const std::function<int()>& body,
                       const std::map<std::string, std::string>& environment = {},
                       ForkBeside beside = ForkBeside::nothing);

}  // namespace ridod::testing

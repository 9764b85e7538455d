// Runs a piece of a test in a forked child process, for tests that need the
// process to end abruptly (crash points) or to own process-wide state.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace ridod::testing {

struct ChildExit {
  bool exited = false;  // ended through exit/_exit (not a signal)
  int code = -1;        // exit code when `exited`
  int signal = 0;       // the signal that ended it otherwise
};

// Forks; the child sets `environment`, runs `body` and exits with its
// result (without running atexit handlers or static destructors). The
// parent waits and returns how the child ended. Call only while the test
// process runs a single thread.
ChildExit run_in_child(const std::function<int()>& body,
                       const std::map<std::string, std::string>& environment = {});

}  // namespace ridod::testing

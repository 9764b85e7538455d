// The build's probe of own_process_view.hpp: exits 0 when a child forked
// after entering a process namespace is that namespace's first process and
// its /proc lists no process of the machine's but its own.
#include <dirent.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "own_process_view.hpp"

int main() {
  const std::string entered = ridod_test_support::enter_own_process_namespace();
  if (!entered.empty()) {
    std::fprintf(stderr, "%s\n", entered.c_str());
    return 1;
  }
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    const std::string mounted = ridod_test_support::mount_own_proc();
    if (!mounted.empty()) {
      std::fprintf(stderr, "%s\n", mounted.c_str());
      ::_exit(1);
    }
    if (::getpid() != 1) ::_exit(1);
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) ::_exit(1);
    int others = 0;
    while (const dirent* entry = ::readdir(proc)) {
      const long pid = std::strtol(entry->d_name, nullptr, 10);
      if (pid > 1) ++others;
    }
    ::closedir(proc);
    ::_exit(others == 0 ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return 1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

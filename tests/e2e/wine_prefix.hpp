// The home's Wine prefix in an end-to-end run, as the tools run in it.
//
// A run that lets Wine start programs keeps it quiet (no Mono or Gecko
// prompt, none of Wine's own diagnostics in the output) for the program
// and for what it starts, and ends the prefix's processes when it is over:
// a tool the program started through Wine may outlive the program, and
// the prefix's server outlives its last program for a while. The
// processes are told apart by the prefix in their environment, so runs
// side by side never end each other's.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "stand_in_run.hpp"

namespace ridod::e2e {

// The variables that keep Wine quiet.
inline std::map<std::string, std::string> quiet_wine_environment() {
  return {{"WINEDEBUG", "-all"}, {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
}

// The processes that run Wine's own programs in `prefix`.
inline std::vector<pid_t> wine_processes_in(const std::filesystem::path& prefix) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_error;
    const auto image = std::filesystem::read_symlink(it->path() / "exe", link_error);
    if (link_error || !image.string().starts_with("/usr/lib/wine/")) continue;
    const std::string environment = read_file_text(it->path() / "environ");
    if (environment.find("WINEPREFIX=" + prefix.string() + '\0') == std::string::npos) continue;
    pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

// Ends them, in rounds: a program ending may have started another.
inline void end_wine_processes_in(const std::filesystem::path& prefix) {
  for (int round = 0; round < 20; ++round) {
    const auto pids = wine_processes_in(prefix);
    if (pids.empty()) return;
    for (const pid_t pid : pids) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace ridod::e2e

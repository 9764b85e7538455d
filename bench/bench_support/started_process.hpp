// What a benchmark reads of a program it started: the benchmarks that
// start the real program (its start, its start in a full home) time it
// from the moment the kernel says its process began, find it below the
// driver that started it and read its memory from /proc, and they must do
// all three the same way for their rows to compare.
//
// Everything here reads /proc at the moment it is called; a process that
// is gone reads as nothing (0, -1, no start time), never as an error, so
// a benchmark decides for itself whether a run without an answer failed.
#pragma once

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace ridod::bench {

// Asks `condition` every `step` until it holds or `limit` has passed; the
// last answer is whether it held.
template <class F>
bool wait_until(F condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return condition();
}

// The text of /proc/<pid>/stat after the command name (which may hold
// spaces and parentheses), starting at the state field; empty when gone.
inline std::string stat_after_name(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return {};
  return text.substr(close + 2);
}

inline pid_t parent_of(pid_t pid) {
  std::istringstream rest(stat_after_name(pid));
  char state = 0;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// A "Name:   N kB" line of a /proc file of the process ("status",
// "smaps_rollup"), in KiB; 0 when there is none.
inline long proc_kib(pid_t pid, const char* file, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + name.size());
  }
  return 0;
}

inline double now_ms(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// When the process started, in milliseconds of the wall clock (to the
// kernel's tick, 10 ms here).
inline std::optional<double> process_start_wall_ms(pid_t pid) {
  std::istringstream rest(stat_after_name(pid));
  std::string field;
  // Fields after the name start at 3 (state); the start time is field 22.
  for (int i = 3; i < 22 && rest >> field; ++i) {
  }
  unsigned long long ticks = 0;
  if (!(rest >> ticks)) return std::nullopt;
  const double since_boot_ms = static_cast<double>(ticks) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return now_ms(CLOCK_REALTIME) - (now_ms(CLOCK_BOOTTIME) - since_boot_ms);
}

// The process and all its descendants.
inline std::set<pid_t> process_tree(pid_t root) {
  std::set<pid_t> tree{root};
  bool grew = true;
  while (grew) {
    grew = false;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::atoi(name.c_str());
      if (tree.contains(pid)) continue;
      if (tree.contains(parent_of(pid))) grew = tree.insert(pid).second || grew;
    }
  }
  return tree;
}

// The process of `binary` among the descendants of `root` (the driver
// starts the program as its child), or 0.
inline pid_t find_started(pid_t root, const std::filesystem::path& binary) {
  std::error_code ec;
  const auto wanted = std::filesystem::canonical(binary, ec);
  for (pid_t pid : process_tree(root)) {
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && exe == wanted) return pid;
  }
  return 0;
}

}  // namespace ridod::bench

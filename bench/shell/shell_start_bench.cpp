// Times the start of the real program against its floor, a bare GTK
// window with one web view that loads the same built front end from the
// same custom scheme (shell_floor_view). For each: the time from the
// moment its process started (as the kernel records it) to the first
// painted frame of the main view, and the memory of the process and every
// process it started (its web processes), as resident size (RSS, which
// counts the pages of libraries the processes share once per process) and
// as proportional size (PSS, which splits each shared page among its
// sharers, so the sum is what the group holds). The program's own process
// is measured twice: 2 s after its first frame, and again 10 s after it,
// when the background work its start began is over; besides its PSS, its
// private pages (which other processes mapping the same libraries do not
// change, as they change PSS on a shared machine).
//
// The floor runs twice over: with the web view's defaults ("floor"), and
// with the rendering the program decides for the GL renderer it finds
// ("floor-r": the same as the defaults on a machine with a GPU, no
// accelerated compositing where GL runs on the CPU). Against the first the
// ratios tell what the program costs over a web view left as it comes;
// against the second, what the program adds over the same web view
// rendering the same way, which is the ratio the goals are checked on.
//
// All start in turn, so a machine that gets busier or quieter during the
// run weighs on all alike; the medians are printed side by side with their
// ratios and checked against the goals: first frame at most 1.25 times the
// floor's and under 1 s, PSS at most 1.15 times the floor's and under
// 200 MiB, of which the program's own process under 40 MiB, and that
// process 10 s after its first frame at most 1.10 times the floor's.
//
//   shell_start_bench [runs of each, default 5] [program...]
//
// Given programs (other builds of ridod_tidewell, for a before and after)
// start in the same turns and are printed as rows of their own. With
// RIDOD_BENCH_SMAPS_DIR set, each program's mappings at the times its
// memory is measured are kept there (<binary>-<pid>.smaps, and
// <binary>-<pid>-settled.smaps 10 s after its first frame).
#include <signal.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support/program_session.hpp"
#include "bench_support/started_process.hpp"
#include "webdriver.hpp"

namespace {

using namespace std::chrono_literals;
using ridod::e2e::WebDriverSession;
namespace json = ridod::json;
using ridod::bench::find_started;
using ridod::bench::proc_kib;
using ridod::bench::process_start_wall_ms;
using ridod::bench::process_tree;
using ridod::bench::wait_until;

std::string process_name(pid_t pid) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string("?") : exe.filename().string();
}

struct Sample {
  double first_frame_ms = 0;
  double resident_mib = 0;
  double proportional_mib = 0;
  double own_proportional_mib = 0;  // the program's own process
  double own_settled_mib = 0;        // the same, once its start's tail is over
  // The own process's private pages (clean and dirty) at both moments:
  // unlike PSS, they do not change with how many other processes on the
  // machine map the same libraries.
  double own_private_mib = 0;
  double own_private_settled_mib = 0;
  std::size_t processes = 0;
  std::string breakdown;  // name, RSS and PSS of each process
};

// For a look at where a process's memory goes: its mappings, each with
// what it has resident and its proportional share, kept under
// RIDOD_BENCH_SMAPS_DIR when that is set (<binary>-<pid><when>.smaps).
void keep_mappings(const std::filesystem::path& binary, pid_t pid, std::string_view when) {
  const char* keep = std::getenv("RIDOD_BENCH_SMAPS_DIR");
  if (keep == nullptr || *keep == '\0') return;
  // Read as a stream: a /proc file reports no size to copy by.
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::ofstream kept(std::filesystem::path(keep) /
                     (binary.filename().string() + "-" + std::to_string(pid) + std::string(when) + ".smaps"));
  kept << smaps.rdbuf();
}

// The pages only this process maps, in MiB.
double private_mib(pid_t pid) {
  return static_cast<double>(proc_kib(pid, "smaps_rollup", "Private_Clean:") +
                             proc_kib(pid, "smaps_rollup", "Private_Dirty:")) /
         1024.0;
}

bool run_once(const std::filesystem::path& binary, const std::vector<std::string>& args,
              const std::filesystem::path& home, const std::string& display, Sample& out) {
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  const int port = ridod::e2e::free_tcp_port();
  // The driver starts the program, which inherits this environment.
  const std::map<std::string, std::string> env = ridod::e2e::private_home_environment(home, display);
  const pid_t driver = ridod::e2e::start_process({"WebKitWebDriver", "--port=" + std::to_string(port)}, env);
  if (driver <= 0) return false;
  bool done = false;
  if (auto session = ridod::bench::open_program_session(port, binary, args)) {
    // The first frame, as the page's clock gives it.
    const std::optional<double> painted = ridod::bench::wait_first_frame(*session, 30s);
    const double painted_at = painted.value_or(0);
    if (painted) {
      // Let the start settle before measuring memory.
      std::this_thread::sleep_for(2s);
      const pid_t program = find_started(driver, binary);
      const auto started = program > 0 ? process_start_wall_ms(program) : std::nullopt;
      if (started) {
        out.first_frame_ms = painted_at - *started;
        long rss = 0;
        long pss = 0;
        const auto tree = process_tree(program);
        for (pid_t pid : tree) {
          const long own_rss = proc_kib(pid, "status", "VmRSS:");
          const long own_pss = proc_kib(pid, "smaps_rollup", "Pss:");
          rss += own_rss;
          pss += own_pss;
          if (pid == program) {
            out.own_proportional_mib = static_cast<double>(own_pss) / 1024.0;
            out.own_private_mib = private_mib(pid);
          }
          char part[160];
          std::snprintf(part, sizeof part, "%s%s %.1f/%.1f", out.breakdown.empty() ? "" : ", ",
                        process_name(pid).c_str(), static_cast<double>(own_rss) / 1024.0,
                        static_cast<double>(own_pss) / 1024.0);
          out.breakdown += part;
        }
        keep_mappings(binary, program, "");
        out.resident_mib = static_cast<double>(rss) / 1024.0;
        out.proportional_mib = static_cast<double>(pss) / 1024.0;
        out.processes = tree.size();
        // The start's background work (services' first passes, the page's
        // first calls) may outlast the first frame by a few seconds: the
        // own process measured again once that is surely over.
        std::this_thread::sleep_for(8s);
        out.own_settled_mib = static_cast<double>(proc_kib(program, "smaps_rollup", "Pss:")) / 1024.0;
        out.own_private_settled_mib = private_mib(program);
        keep_mappings(binary, program, "-settled");
        ::kill(program, SIGTERM);
        wait_until([&] { return !ridod::e2e::process_alive(program); }, 10s, 20ms);
        done = true;
      }
    }
  }
  ridod::e2e::stop_process(driver);
  return done;
}

struct Subject {
  std::string name;
  std::filesystem::path binary;
  std::vector<std::string> args;
  std::vector<Sample> samples;
};

double median(const std::vector<Sample>& samples, double Sample::*field) {
  std::vector<double> v;
  for (const auto& s : samples) v.push_back(s.*field);
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto x = ridod::e2e::start_xvfb();
  if (!x) {
    std::fputs("Xvfb did not start\n", stderr);
    return 1;
  }
  const auto home = std::filesystem::temp_directory_path() / ("ridod-shell-bench-" + std::to_string(::getpid()));
  // The built program, the two floors, then any program given to compare.
  std::vector<Subject> subjects{{"program", RIDOD_PROGRAM, {"--automation"}, {}},
                                {"floor", RIDOD_FLOOR, {"--automation"}, {}},
                                {"floor-r", RIDOD_FLOOR, {"--automation", "--program-rendering"}, {}}};
  for (int i = 2; i < argc; ++i) subjects.push_back({"other-" + std::to_string(i - 1), argv[i], {"--automation"}, {}});
  for (int i = 0; i < runs; ++i) {
    for (auto& subject : subjects) {
      Sample s;
      if (!run_once(subject.binary, subject.args, home, x->first, s)) {
        std::fprintf(stderr, "%s, run %d: no first frame\n", subject.name.c_str(), i + 1);
        continue;
      }
      std::printf("%-7s run %d: first frame %.0f ms; RSS %.1f MiB, PSS %.1f MiB (own %.1f, %.1f 10 s after) in %zu "
                  "processes (RSS/PSS: %s)\n",
                  subject.name.c_str(), i + 1, s.first_frame_ms, s.resident_mib, s.proportional_mib,
                  s.own_proportional_mib, s.own_settled_mib, s.processes, s.breakdown.c_str());
      std::fflush(stdout);
      subject.samples.push_back(s);
    }
  }
  std::filesystem::remove_all(home);
  ridod::e2e::stop_process(x->second);
  for (const auto& subject : subjects) {
    if (subject.samples.empty()) return 1;
  }

  // Columns: the program, the floor with the web view's defaults, the
  // floor with the program's rendering; ratios of the program to each.
  const auto& floor = subjects[1].samples;
  const auto& same = subjects[2].samples;
  auto verdict = [](bool met) { return met ? "met" : "missed"; };
  for (std::size_t index = 0; index < subjects.size(); ++index) {
    if (index == 1 || index == 2) continue;
    const auto& program = subjects[index].samples;
    auto row = [&](const char* label, double Sample::*field, const char* format) {
      const std::array<double, 3> m{median(program, field), median(floor, field), median(same, field)};
      std::printf("%-26s", label);
      for (double v : m) std::printf(format, v);
      std::printf("   %5.2fx   %5.2fx", m[0] / m[1], m[0] / m[2]);
      return m;
    };
    std::printf("\n%s (%s)\nmedians of %zu, %zu and %zu runs   program    floor  floor-r   /floor /floor-r\n",
                subjects[index].name.c_str(), subjects[index].binary.c_str(), program.size(), floor.size(),
                same.size());
    const auto frame = row("first frame (ms)", &Sample::first_frame_ms, " %8.0f");
    std::printf(" (goal at most 1.25x floor-r: %s; under 1000 ms: %s)\n", verdict(frame[0] <= 1.25 * frame[2]),
                verdict(frame[0] < 1000));
    const auto pss = row("PSS, all processes (MiB)", &Sample::proportional_mib, " %8.1f");
    std::printf(" (goal at most 1.15x floor-r: %s; under 200 MiB: %s)\n", verdict(pss[0] <= 1.15 * pss[2]),
                verdict(pss[0] < 200));
    const auto own = row("PSS, own process (MiB)", &Sample::own_proportional_mib, " %8.1f");
    std::printf(" (goal under 40 MiB: %s)\n", verdict(own[0] < 40));
    const auto settled = row("PSS, own, 10 s after (MiB)", &Sample::own_settled_mib, " %8.1f");
    std::printf(" (goal at most 1.10x floor-r: %s)\n", verdict(settled[0] <= 1.10 * settled[2]));
    row("private, own (MiB)", &Sample::own_private_mib, " %8.1f");
    std::printf("\n");
    row("private, own, 10 s after", &Sample::own_private_settled_mib, " %8.1f");
    std::printf("\n");
    row("RSS, all processes (MiB)", &Sample::resident_mib, " %8.1f");
    std::printf("\n");
  }
  return 0;
}

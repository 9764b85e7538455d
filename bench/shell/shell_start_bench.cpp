// Times the start of the real program: from the moment its process started
// (as the kernel records it) to the first painted frame of the main view
// (goal: under 1 s), then sums the memory of the program and every process
// it started (its web processes; goal: under 150 MiB), both as resident
// size (RSS, which counts the pages of libraries the processes share once
// per process) and as proportional size (PSS, which splits each shared
// page among its sharers, so the sum is what the group holds).
//
// Each start runs twice: with the web view's defaults, and with its
// accelerated compositing switched off. Under Xvfb there is no GPU, so
// compositing runs on the software GL renderer; the second figure shows
// what that costs on this machine.
//
//   shell_start_bench [runs]
#include <signal.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

#include "webdriver.hpp"

namespace {

using namespace std::chrono_literals;
using ridod::e2e::WebDriverSession;
namespace json = ridod::json;

template <class F>
bool wait_until(F condition, std::chrono::milliseconds limit, std::chrono::milliseconds step = 5ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return condition();
}

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  char state = 0;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// A "Name:   N kB" line of a /proc file, in KiB.
long proc_kib(pid_t pid, const char* file, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + name.size());
  }
  return 0;
}

double now_ms(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// When the process started, in milliseconds of the wall clock (to the
// kernel's 10 ms tick).
std::optional<double> process_start_wall_ms(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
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
std::set<pid_t> process_tree(pid_t root) {
  std::set<pid_t> tree{root};
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::atoi(name.c_str());
      if (tree.contains(pid)) continue;
      if (tree.contains(parent_of(pid))) grew = tree.insert(pid).second || grew;
    }
  }
  return tree;
}

std::string process_name(pid_t pid) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string("?") : exe.filename().string();
}

struct Sample {
  double first_frame_ms = 0;
  double resident_mib = 0;
  double proportional_mib = 0;
  std::size_t processes = 0;
  std::string breakdown;  // name, RSS and PSS of each process
};

bool run_once(const std::filesystem::path& home, const std::string& display, bool compositing, Sample& out) {
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  const int port = ridod::e2e::free_tcp_port();
  std::map<std::string, std::string> env{{"DISPLAY", display},
       {"HOME", home.string()},
       {"XDG_RUNTIME_DIR", (home / "run").string()},
       {"XDG_CONFIG_HOME", (home / ".config").string()},
       {"XDG_DATA_HOME", (home / ".local/share").string()},
       {"XDG_CACHE_HOME", (home / ".cache").string()},
       {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
       {"NO_AT_BRIDGE", "1"}};
  // The driver starts the program, which inherits this environment.
  if (!compositing) env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
  const pid_t driver = ridod::e2e::start_process({"WebKitWebDriver", "--port=" + std::to_string(port)}, env);
  if (driver <= 0) return false;
  bool done = false;
  if (wait_until([&] { return ridod::e2e::http_request(port, "GET", "/status").has_value(); }, 10s)) {
    const std::string caps = std::string(R"({"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":")") +
                             RIDOD_PROGRAM + R"(","args":["--automation"]}}}})";
    auto created = ridod::e2e::http_request(port, "POST", "/session", caps);
    std::optional<WebDriverSession> session;
    if (created && created->status == 200) {
      auto parsed = json::from_text<json::Value>(created->body);
      if (parsed) {
        if (const json::Value* id = parsed->as_object().find("value")->as_object().find("sessionId")) {
          session.emplace(port, id->as_string());
        }
      }
    }
    // The first frame: the title bar is in the tree and two animation
    // frames have passed since, so it has been painted; the page answers
    // the wall-clock time of that moment. The title bar appears well after
    // the session exists, so polling from then on misses nothing.
    const std::string probe =
        "const done = arguments[arguments.length - 1];"
        "if (!document.querySelector('#root header.titlebar')) { done(0); return; }"
        "requestAnimationFrame(() => requestAnimationFrame(() => done(Date.now())));";
    double painted_at = 0;
    if (session && wait_until(
                       [&] {
                         auto painted = session->run_async(probe);
                         if (!painted || !painted->is_number()) return false;
                         painted_at = painted->kind() == json::Kind::unsigned_int
                                          ? static_cast<double>(painted->as_unsigned())
                                          : painted->kind() == json::Kind::floating ? painted->as_float() : 0.0;
                         return painted_at > 0;
                       },
                       30s, 1ms)) {
      // Let the start settle before measuring memory.
      std::this_thread::sleep_for(2s);
      const auto marker = home / ".config" / "com.ridod.tidewell" / "logs" / "running.json";
      std::ifstream in(marker);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const pid_t program = std::atoi(text.substr(text.find(':') + 1).c_str());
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
          char part[160];
          std::snprintf(part, sizeof part, "%s%s %.1f/%.1f", out.breakdown.empty() ? "" : ", ",
                        process_name(pid).c_str(), static_cast<double>(own_rss) / 1024.0,
                        static_cast<double>(own_pss) / 1024.0);
          out.breakdown += part;
        }
        out.resident_mib = static_cast<double>(rss) / 1024.0;
        out.proportional_mib = static_cast<double>(pss) / 1024.0;
        out.processes = tree.size();
        ::kill(program, SIGTERM);
        wait_until([&] { return !ridod::e2e::process_alive(program); }, 10s, 20ms);
        done = true;
      }
    }
  }
  ridod::e2e::stop_process(driver);
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  auto x = ridod::e2e::start_xvfb();
  if (!x) {
    std::fputs("Xvfb did not start\n", stderr);
    return 1;
  }
  const auto home = std::filesystem::temp_directory_path() / ("ridod-shell-bench-" + std::to_string(::getpid()));
  bool all_ran = true;
  for (const bool compositing : {true, false}) {
    const char* variant = compositing ? "web view defaults" : "accelerated compositing off";
    std::vector<Sample> samples;
    for (int i = 0; i < runs; ++i) {
      Sample s;
      if (!run_once(home, x->first, compositing, s)) {
        std::fprintf(stderr, "%s, run %d: the program did not reach its first frame\n", variant, i + 1);
        continue;
      }
      std::printf("%s, run %d: first frame %.0f ms; RSS %.1f MiB, PSS %.1f MiB in %zu processes (RSS/PSS: %s)\n",
                  variant, i + 1, s.first_frame_ms, s.resident_mib, s.proportional_mib, s.processes,
                  s.breakdown.c_str());
      samples.push_back(s);
    }
    if (samples.empty()) {
      all_ran = false;
      continue;
    }
    auto median = [&](auto field) {
      std::vector<double> v;
      for (const auto& s : samples) v.push_back(s.*field);
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    const double frame = median(&Sample::first_frame_ms);
    const double rss = median(&Sample::resident_mib);
    const double pss = median(&Sample::proportional_mib);
    auto verdict = [](bool met) { return met ? "met" : "missed"; };
    std::printf("%s, median: first frame %.0f ms (goal under 1000 ms: %s); RSS %.1f MiB, PSS %.1f MiB "
                "(goal under 150 MiB: %s by RSS, %s by PSS)\n",
                variant, frame, verdict(frame < 1000), rss, pss, verdict(rss < 150), verdict(pss < 150));
  }
  std::filesystem::remove_all(home);
  ridod::e2e::stop_process(x->second);
  return all_ran ? 0 : 1;
}

// Times the start of the real program: from the moment the driver is asked
// to start it to the first painted frame of the main view (goal: under
// 1 s), then sums the resident memory of the program and every process it
// started (its web processes; goal: under 150 MiB). Runs a few starts and
// prints each and the median.
//
//   shell_start_bench [runs]
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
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

// Resident memory in KiB.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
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
  std::size_t processes = 0;
  std::string breakdown;  // name and MiB of each process
};

bool run_once(const std::filesystem::path& home, const std::string& display, Sample& out) {
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  const int port = ridod::e2e::free_tcp_port();
  const pid_t driver = ridod::e2e::start_process(
      {"WebKitWebDriver", "--port=" + std::to_string(port)},
      {{"DISPLAY", display},
       {"HOME", home.string()},
       {"XDG_RUNTIME_DIR", (home / "run").string()},
       {"XDG_CONFIG_HOME", (home / ".config").string()},
       {"XDG_DATA_HOME", (home / ".local/share").string()},
       {"XDG_CACHE_HOME", (home / ".cache").string()},
       {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
       {"NO_AT_BRIDGE", "1"}});
  if (driver <= 0) return false;
  bool done = false;
  if (wait_until([&] { return ridod::e2e::http_request(port, "GET", "/status").has_value(); }, 10s)) {
    const std::string caps = std::string(R"({"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":")") +
                             RIDOD_PROGRAM + R"(","args":["--automation"]}}}})";
    const auto start = std::chrono::steady_clock::now();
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
    // frames have passed since, so it has been painted.
    const std::string probe =
        "const done = arguments[arguments.length - 1];"
        "if (!document.querySelector('#root header.titlebar')) { done('not yet'); return; }"
        "requestAnimationFrame(() => requestAnimationFrame(() => done('painted')));";
    if (session && wait_until(
                       [&] {
                         auto painted = session->run_async(probe);
                         return painted && *painted == json::Value("painted");
                       },
                       30s, 1ms)) {
      out.first_frame_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      // Let the start settle before measuring memory.
      std::this_thread::sleep_for(2s);
      const auto marker = home / ".config" / "com.ridod.tidewell" / "logs" / "running.json";
      std::ifstream in(marker);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const pid_t program = std::atoi(text.substr(text.find(':') + 1).c_str());
      if (program > 0) {
        long kib = 0;
        const auto tree = process_tree(program);
        for (pid_t pid : tree) {
          const long own = resident_kib(pid);
          kib += own;
          char part[128];
          std::snprintf(part, sizeof part, "%s%s %.1f", out.breakdown.empty() ? "" : ", ", process_name(pid).c_str(),
                        static_cast<double>(own) / 1024.0);
          out.breakdown += part;
        }
        out.resident_mib = static_cast<double>(kib) / 1024.0;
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
  std::vector<Sample> samples;
  for (int i = 0; i < runs; ++i) {
    Sample s;
    if (!run_once(home, x->first, s)) {
      std::fprintf(stderr, "run %d: the program did not reach its first frame\n", i + 1);
      continue;
    }
    std::printf("run %d: first frame %.0f ms, resident %.1f MiB in %zu processes (%s)\n", i + 1, s.first_frame_ms,
                s.resident_mib, s.processes, s.breakdown.c_str());
    samples.push_back(s);
  }
  std::filesystem::remove_all(home);
  ridod::e2e::stop_process(x->second);
  if (samples.empty()) return 1;
  auto median = [&](auto field) {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(s.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double frame = median(&Sample::first_frame_ms);
  const double mib = median(&Sample::resident_mib);
  std::printf("median: first frame %.0f ms (goal under 1000 ms: %s), resident %.1f MiB (goal under 150 MiB: %s)\n",
              frame, frame < 1000 ? "met" : "missed", mib, mib < 150 ? "met" : "missed");
  return 0;
}

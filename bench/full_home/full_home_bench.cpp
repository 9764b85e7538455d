// The real program started in a full home (bench/full_home: every store
// filled to the most the program keeps, many games found, the previous
// releases' records) beside an empty one, in the same run and in turns, so
// a machine that gets busier weighs on both alike. For each start, under a
// private X server and through the WebDriver session (as the shell's start
// benchmark starts the program):
// - the time from the process's start to its first painted frame;
// - to the library's first list: every game's installs and leads answered,
//   asked as the library asks them, the moment the first frame is there;
// - each page's first answer: the commands the page calls first, all at
//   once as the page does, timed from the page (a game page's installs,
//   mods, tools and localization record; the mods page's catalogue and
//   mods; the settings' reads);
// - the resident memory of the program's own process 10 s after its first
//   frame.
// Where a listing grows with the home (a list a page shows whole), its
// cost per listed item is printed beside it.
//
// The ratio of each row is the full home's median over the empty home's;
// the goals are 1.2 for the times and 1.1 for the memory. The program
// fails, printing no ratio, when a start does not reach its first frame or
// a page's calls do not all answer; it is not a timed test.
//
//   full_home_bench [runs of each, default 3] [--keep=<folder>] [--logs=<folder>]
//
// The homes are made once below the system's temporary folder and started
// in once, untimed (that first start takes up the previous releases'
// records); each timed start then gets a fresh copy of the home that start
// left. --keep=<folder> makes the full home there and leaves it, to open
// by hand. --logs=<folder> keeps the program's messages of every start
// there (otherwise they go with the work folder, unless a run failed).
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
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support/program_session.hpp"
#include "bench_support/started_process.hpp"
#include "full_home/full_home.hpp"
#include "webdriver.hpp"

namespace {

using namespace std::chrono_literals;
using ridod::e2e::WebDriverSession;
namespace json = ridod::json;
namespace stdfs = std::filesystem;
using ridod::bench::find_started;
using ridod::bench::proc_kib;
using ridod::bench::process_start_wall_ms;
using ridod::bench::wait_until;

// The page's milliseconds.
double as_ms(const json::Value& v) { return ridod::bench::milliseconds_of(v); }

// The pages' first calls. Each runs in the page: the calls of a page go out
// at once and the answer is the time until the last of them answered, with
// each call's own time and the length of the list it answered (a games
// list, a mods report's rows). A call that the back end refuses counts as
// answered (the page shows its error) and is named in the output.
struct PageCalls {
  std::string name;
  std::string script;  // an async body: `calls` is a list of [command, arguments]
};

// The JavaScript that times a list of calls. `root` is the folder of the
// first pbz install the library finds, or a folder that does not exist.
constexpr std::string_view timing_script = R"JS(
const done = arguments[arguments.length - 1];
const ipc = window.__RIDOD_IPC__;
const count = (v) => {
  if (typeof v === "string") { try { v = JSON.parse(v); } catch (e) { return null; } }
  if (Array.isArray(v)) return v.length;
  if (v && Array.isArray(v.found)) return v.found.length;
  if (v && Array.isArray(v.rows)) return v.rows.length;
  if (v && v.catalog && Array.isArray(v.catalog.mods)) return v.catalog.mods.length;
  return null;
};
const time = (calls) => {
  const start = performance.now();
  return Promise.all(calls.map(([cmd, args]) => {
    const at = performance.now();
    return ipc.invoke(cmd, args).then(
      (v) => ({ cmd, ms: performance.now() - at, items: count(v), error: null }),
      (e) => ({ cmd, ms: performance.now() - at, items: null, error: String((e && (e.code || e.message)) || e) }));
  })).then((calls) => ({ ms: performance.now() - start, calls, at: Date.now() }));
};
// A page opened once the shown page has painted what it was given: two
// animation frames and a tenth of a second, as a player's click comes.
const settled = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 100))));
const pbzRoot = () => ipc.invoke("find_game_installs", { gameKey: "pbz" }).then(
  (v) => (v && Array.isArray(v.found) && v.found.length > 0 ? v.found[0].path : "/nonexistent/pbz"),
  () => "/nonexistent/pbz");
)JS";

std::vector<PageCalls> page_calls() {
  const std::string games = R"(["lostark","throneAndLiberty","poe1","aion2","poe2","torchlightInfinite","pbz"])";
  return {
      {"library first list",
       "time(" + games + ".flatMap((g) => [[\"find_game_installs\", {gameKey: g}], [\"find_game_leads\", {gameKey: g}]]))"
       ".then(done, (e) => done(String(e)));"},
      {"game page (pbz)",
       "settled().then(pbzRoot).then((root) => time([[\"find_game_installs\", {gameKey: \"pbz\"}],"
       "[\"game_local_facts\", {gameKey: \"pbz\", installPath: root}],"
       "[\"mods_status\", {game: \"pbz\", root}], [\"ext_tools_manifest\", {refresh: false}],"
       "[\"ext_tools_running\", {ids: []}], [\"find_localization_record_by_path\", {gameKey: \"poe1\", installPath: root}]]))"
       ".then(done, (e) => done(String(e)));"},
      {"mods page",
       "settled().then(pbzRoot).then((root) => time([[\"mods_catalog_load\", {game: \"pbz\", trigger: \"page\"}],"
       "[\"mods_status\", {game: \"pbz\", root}]])).then(done, (e) => done(String(e)));"},
      {"settings",
       "settled().then(() => time([[\"cloud_save_settings_get\", {}], [\"reports_settings_get\", {}], [\"autostart_get\", {}],"
       "[\"cache_usage\", {}]])).then(done, (e) => done(String(e)));"},
  };
}

struct CallTime {
  std::string command;
  double ms = 0;
  std::optional<double> items;
  std::string error;
};

struct PageTime {
  double ms = 0;
  double at_ms = 0;  // wall clock when the last call answered
  std::vector<CallTime> calls;
};

struct Sample {
  double first_frame_ms = 0;
  double library_list_ms = 0;  // process start to the library's calls all answered
  std::vector<PageTime> pages;
  double own_rss_mib = 0;  // 10 s after the first frame
  // Of it, the process's own pages (heap, stacks) and the pages of files it
  // maps (libraries, data files such as ICU's tables) that it has touched.
  double own_anon_mib = 0;
  double own_file_mib = 0;
};

std::optional<PageTime> read_page_time(const json::Value& v) {
  if (v.kind() != json::Kind::object) return std::nullopt;
  const auto& o = v.as_object();
  const json::Value* ms = o.find("ms");
  const json::Value* at = o.find("at");
  const json::Value* calls = o.find("calls");
  if (!ms || !at || !calls || calls->kind() != json::Kind::array) return std::nullopt;
  PageTime page{as_ms(*ms), as_ms(*at), {}};
  for (const auto& c : calls->as_array()) {
    const auto& co = c.as_object();
    CallTime call;
    call.command = co.find("cmd")->as_string();
    call.ms = as_ms(*co.find("ms"));
    if (const json::Value* items = co.find("items"); items && items->is_number()) call.items = as_ms(*items);
    if (const json::Value* error = co.find("error"); error && error->kind() == json::Kind::string) call.error = error->as_string();
    page.calls.push_back(std::move(call));
  }
  return page;
}

bool run_once(const stdfs::path& binary, const stdfs::path& home, const std::string& display, const stdfs::path& log,
              Sample& out) {
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  const int port = ridod::e2e::free_tcp_port();
  const std::map<std::string, std::string> env = ridod::bench::private_home_environment(home, display);
  // The program's own messages go to the log, not between the rows.
  const pid_t driver =
      ridod::e2e::start_process_logged({"WebKitWebDriver", "--port=" + std::to_string(port)}, env, log.string());
  if (driver <= 0) return false;
  bool done = false;
  std::optional<WebDriverSession> session = ridod::bench::open_program_session(port, binary, {"--automation"});
  // The first frame, as the shell's start benchmark sees it.
  const std::optional<double> painted = session ? ridod::bench::wait_first_frame(*session, 60s) : std::nullopt;
  const double painted_at = painted.value_or(0);
  if (painted) {
    const pid_t program = find_started(driver, binary);
    const auto started = program > 0 ? process_start_wall_ms(program) : std::nullopt;
    if (started) {
      out.first_frame_ms = painted_at - *started;
      const auto settled_at = std::chrono::steady_clock::now() + 10s;
      bool all_answered = true;
      for (const auto& page : page_calls()) {
        auto answer = session->run_async(std::string(timing_script) + page.script);
        auto time = answer ? read_page_time(*answer) : std::nullopt;
        if (!time) {
          std::fprintf(stderr, "%s: no answer (%s)\n", page.name.c_str(),
                       answer ? json::to_text(*answer).c_str() : "the session failed");
          all_answered = false;
          break;
        }
        out.pages.push_back(std::move(*time));
      }
      if (all_answered) {
        out.library_list_ms = out.pages.front().at_ms - *started;
        std::this_thread::sleep_until(settled_at);
        out.own_rss_mib = static_cast<double>(proc_kib(program, "status", "VmRSS:")) / 1024.0;
        out.own_anon_mib = static_cast<double>(proc_kib(program, "status", "RssAnon:")) / 1024.0;
        out.own_file_mib = static_cast<double>(proc_kib(program, "status", "RssFile:")) / 1024.0;
        done = out.own_rss_mib > 0;
      }
      ::kill(program, SIGTERM);
      wait_until([&] { return !ridod::e2e::process_alive(program); }, 10s, 20ms);
    }
  }
  ridod::e2e::stop_process(driver);
  return done;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string load_now() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void copy_home(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  stdfs::remove_all(to, ec);
  stdfs::copy(from, to, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::optional<stdfs::path> keep;
  std::optional<stdfs::path> logs;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--keep=")) {
      keep = stdfs::path(std::string(arg.substr(7)));
    } else if (arg.starts_with("--logs=")) {
      logs = stdfs::path(std::string(arg.substr(7)));
    } else {
      runs = std::max(1, std::atoi(argv[i]));
    }
  }
  const auto work = stdfs::temp_directory_path() / ("ridod-full-home-bench-" + std::to_string(::getpid()));
  const ridod::bench::HomeFolders empty{work / "empty"};
  const ridod::bench::HomeFolders full{keep ? *keep : work / "full"};
  stdfs::create_directories(empty.local_data());
  stdfs::create_directories(empty.roaming_data());
  const stdfs::path log_folder = logs ? *logs : work;
  stdfs::create_directories(log_folder);
  const auto made_at = std::chrono::steady_clock::now();
  if (auto failed = ridod::bench::make_full_home(full); !failed.empty()) {
    std::fprintf(stderr, "the full home was not made: %s\n", failed.c_str());
    return 1;
  }
  const auto target = ridod::bench::full_home_target();
  const auto found = ridod::bench::read_back_full_home(full);
  std::printf("full home made in %.1f s: %zu Steam manifests, %zu save task rows, %zu installed mods, %zu tool "
              "launches, %zu days of logs, %zu cloud records, %zu files in the program's folders\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - made_at).count(), found.steam_manifests,
              found.save_task_rows, found.installed_mods, found.tool_launches, found.log_days, found.cloud_records,
              found.planted_files);
  if (found.steam_manifests != target.steam_manifests || found.save_task_rows != target.save_task_rows ||
      found.installed_mods != target.installed_mods || found.tool_launches != target.tool_launches ||
      found.log_days != target.log_days || found.cloud_records != target.cloud_records) {
    std::fprintf(stderr, "the program's readers do not read the full home back as it was written (wanted %zu, %zu, "
                 "%zu, %zu, %zu, %zu)\n", target.steam_manifests, target.save_task_rows, target.installed_mods,
                 target.tool_launches, target.log_days, target.cloud_records);
    return 1;
  }
  if (keep) {
    std::error_code ec;
    stdfs::remove_all(work, ec);
    return 0;
  }

  auto x = ridod::e2e::start_xvfb();
  if (!x) {
    std::fputs("Xvfb did not start\n", stderr);
    return 1;
  }
  struct Subject {
    const char* name;
    stdfs::path home;
    std::vector<Sample> samples;
  };
  std::vector<Subject> subjects{{"empty", empty.home, {}}, {"full", full.home, {}}};
  const auto names = page_calls();
  bool failed = false;
  // The first start in a home takes up what the previous releases left
  // (cut transactions rolled back, records rewritten in this release's
  // form) and writes the program's first files: once per home, untimed,
  // into the home every timed start then copies, as a player's every later
  // start finds it.
  for (auto& subject : subjects) {
    Sample first;
    const auto log = log_folder / (std::string(subject.name) + "-first.log");
    if (!run_once(RIDOD_PROGRAM, subject.home, x->first, log, first)) {
      std::fprintf(stderr, "%s home, first start: the start or a page's calls failed (the program's messages: %s)\n",
                   subject.name, log.c_str());
      failed = true;
      break;
    }
    // Its runtime folder (sockets of the run) is the run's own.
    std::error_code ec;
    stdfs::remove_all(subject.home / "run", ec);
    std::printf("%-5s first start (untimed, load %s): first frame %.0f ms, library list %.0f ms\n", subject.name,
                load_now().c_str(), first.first_frame_ms, first.library_list_ms);
  }
  for (int i = 0; i < runs && !failed; ++i) {
    for (auto& subject : subjects) {
      const auto run_home = work / "run";
      copy_home(subject.home, run_home);
      Sample s;
      const std::string load = load_now();
      const auto log = log_folder / (std::string(subject.name) + "-" + std::to_string(i + 1) + ".log");
      if (!run_once(RIDOD_PROGRAM, run_home, x->first, log, s)) {
        std::fprintf(stderr, "%s home, run %d: the start or a page's calls failed (the program's messages: %s)\n",
                     subject.name, i + 1, log.c_str());
        failed = true;
        break;
      }
      std::printf("%-5s run %d (load %s): first frame %.0f ms, library list %.0f ms, own RSS %.1f MiB 10 s after "
                  "(anonymous %.1f, files %.1f)\n",
                  subject.name, i + 1, load.c_str(), s.first_frame_ms, s.library_list_ms, s.own_rss_mib, s.own_anon_mib,
                  s.own_file_mib);
      for (std::size_t p = 0; p < s.pages.size(); ++p) {
        std::printf("    %-20s %7.1f ms:", names[p].name.c_str(), s.pages[p].ms);
        for (const auto& call : s.pages[p].calls) {
          std::printf(" %s %.1f", call.command.c_str(), call.ms);
          if (call.items) std::printf(" (%.0f items)", *call.items);
          if (!call.error.empty()) std::printf(" [%s]", call.error.c_str());
          std::printf(";");
        }
        std::printf("\n");
      }
      std::fflush(stdout);
      subject.samples.push_back(std::move(s));
    }
  }
  ridod::e2e::stop_process(x->second);
  // A failed run's home and messages stay for a look.
  if (failed) return 1;
  // The floor of the library's first list in the full home: reading every
  // file the shortcut walk's budget lets it read, as the system's tools
  // read them (the walk opens each shortcut for its target).
  const std::string floor_command =
      "find '" + (full.home / ".wine").string() + "' -type f -print0 | xargs -0 cat > /dev/null";
  double floor_ms = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(floor_command.c_str()) != 0) return 1;
    floor_ms = std::min(floor_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::error_code ec;
  stdfs::remove_all(work, ec);

  const auto& e = subjects[0].samples;
  const auto& f = subjects[1].samples;
  auto column = [](const std::vector<Sample>& samples, auto field) {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(field(s));
    return median(v);
  };
  std::printf("\nmedians of %zu runs                empty      full    ratio  goal\n", f.size());
  auto row = [&](const std::string& label, auto field, double goal, const char* unit) {
    const double a = column(e, field);
    const double b = column(f, field);
    const double ratio = a > 0 ? b / a : 0;
    if (goal > 0) {
      std::printf("%-30s %8.1f %9.1f %7.2fx  <= %.1fx %s (%s)\n", label.c_str(), a, b, ratio, goal,
                  ratio <= goal ? "met" : "missed", unit);
    } else {
      std::printf("%-30s %8.1f %9.1f %7.2fx  (%s)\n", label.c_str(), a, b, ratio, unit);
    }
  };
  row("start to first frame", [](const Sample& s) { return s.first_frame_ms; }, 1.2, "ms");
  row("start to library list", [](const Sample& s) { return s.library_list_ms; }, 1.2, "ms");
  for (std::size_t p = 0; p < names.size(); ++p) {
    row(names[p].name + " first answer", [p](const Sample& s) { return s.pages[p].ms; }, 1.2, "ms");
  }
  row("own RSS 10 s after the frame", [](const Sample& s) { return s.own_rss_mib; }, 1.1, "MiB");
  row("  of it anonymous", [](const Sample& s) { return s.own_anon_mib; }, 0, "MiB");
  row("  of it files mapped", [](const Sample& s) { return s.own_file_mib; }, 0, "MiB");
  const double excess = column(f, [](const Sample& s) { return s.pages.front().ms; }) -
                        column(e, [](const Sample& s) { return s.pages.front().ms; });
  std::printf("library first list beyond the empty home's: %.1f ms; the shortcut files read by find + cat: %.1f ms "
              "(best of 3); ratio %.2fx; per entry the shortcut walk reads (%zu): %.1f us, the tools' %.1f us\n",
              excess, floor_ms, excess / floor_ms, ridod::bench::wine_shortcut_entries,
              excess * 1000.0 / static_cast<double>(ridod::bench::wine_shortcut_entries),
              floor_ms * 1000.0 / static_cast<double>(ridod::bench::wine_shortcut_entries));
  // The listings that grow with the home: each call's time over the items
  // it listed, in the full home.
  std::printf("\ncost per listed item in the full home (median ms per item)\n");
  for (std::size_t p = 0; p < names.size(); ++p) {
    for (std::size_t c = 0; c < f.front().pages[p].calls.size(); ++c) {
      std::vector<double> per_item;
      double items = 0;
      for (const auto& s : f) {
        const auto& call = s.pages[p].calls[c];
        if (call.items && *call.items > 0) {
          per_item.push_back(call.ms / *call.items);
          items = *call.items;
        }
      }
      if (per_item.empty()) continue;
      std::printf("  %-20s %-34s %6.0f items  %8.4f ms per item\n", names[p].name.c_str(),
                  f.front().pages[p].calls[c].command.c_str(), items, median(per_item));
    }
  }
  return 0;
}

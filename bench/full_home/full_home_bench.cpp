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
// - GTA6's signed page (the one page that shows saves, cloud saves and
//   managed mods together): the first reads of its saves, cloud and mods
//   cards ("save.read", "savecloud.list", "managed.library",
//   "managed.mods"), asked from inside the page through its SDK, so each
//   takes the road a page's call takes (the frame host's bridge and relay,
//   the block preview command, the host), once the page has made its own
//   first reads;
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
// Every start runs against the maker services' stand-in
// (bench_support/stand_in_services.hpp), each home against its own (the
// full home's account holds `cloud_snapshot_count` cloud snapshots of
// GTA6, the empty home's none), signed in with the stand-in's account
// once its first list is there, so the block list, the pages and
// the catalogues are the signed ones a player's program fetches; the
// program must be built with the stand-in's key (configured as
// scripts/test configures its tree). GTA6's page game lies outside the
// homes and both find it (full_home/page_game_home.hpp).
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
#include "bench_support/stand_in_services.hpp"
#include "bench_support/started_process.hpp"
#include "full_home/full_home.hpp"
#include "full_home/page_game_home.hpp"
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

// Where a page's calls are asked: the main window's own pages invoke the
// back end's commands; a signed block page calls its SDK (`window.ridod`),
// whose calls the frame host relays.
enum class Road { main_window, gta6_block_page };

// The pages' first calls. Each runs in the page: the calls of a page go out
// at once and the answer is the time until the last of them answered, with
// each call's own time and the length of the list it answered (a games
// list, a mods report's rows, a page's snapshots, cloud saves or mods). A
// call that the back end refuses counts as answered (the page shows its
// error) and is named in the output.
struct PageCalls {
  std::string name;
  Road road = Road::main_window;
  std::string script;  // an async body: `calls` is a list of [command, arguments]
};

// How the timing script asks, on each road.
constexpr std::string_view main_window_calls = "const ipc = window.__RIDOD_IPC__;";
constexpr std::string_view block_page_calls = "const ipc = {invoke: (name, args) => window.ridod.call(name, args)};";

// The JavaScript that times a list of calls, after the road's `ipc`. `root`
// is the folder of the first pbz install the library finds, or a folder
// that does not exist.
constexpr std::string_view timing_script = R"JS(
const done = arguments[arguments.length - 1];
const count = (v) => {
  if (typeof v === "string") { try { v = JSON.parse(v); } catch (e) { return null; } }
  if (Array.isArray(v)) return v.length;
  for (const list of ["found", "rows", "items", "snapshots"]) {
    if (v && Array.isArray(v[list])) return v[list].length;
  }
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
      {"library first list", Road::main_window,
       "time(" + games + ".flatMap((g) => [[\"find_game_installs\", {gameKey: g}], [\"find_game_leads\", {gameKey: g}]]))"
       ".then(done, (e) => done(String(e)));"},
      {"game page (pbz)", Road::main_window,
       "settled().then(pbzRoot).then((root) => time([[\"find_game_installs\", {gameKey: \"pbz\"}],"
       "[\"game_local_facts\", {gameKey: \"pbz\", installPath: root}],"
       "[\"mods_status\", {game: \"pbz\", root}], [\"ext_tools_manifest\", {refresh: false}],"
       "[\"ext_tools_running\", {ids: []}], [\"find_localization_record_by_path\", {gameKey: \"poe1\", installPath: root}]]))"
       ".then(done, (e) => done(String(e)));"},
      {"gta6 page cards", Road::gta6_block_page,
       "settled().then(() => ipc.invoke(\"game.state\", {})).then((state) => {"
       " const installId = state.selection.installId;"
       " return time([[\"save.read\", {installId}], [\"savecloud.list\", {installId}],"
       " [\"managed.library\", {installId}], [\"managed.mods\", {installId}]]); })"
       ".then(done, (e) => done(\"failed: \" + JSON.stringify(e) + \" \" + String(e)));"},
      {"mods page", Road::main_window,
       "settled().then(pbzRoot).then((root) => time([[\"mods_catalog_load\", {game: \"pbz\", trigger: \"page\"}],"
       "[\"mods_status\", {game: \"pbz\", root}]])).then(done, (e) => done(String(e)));"},
      {"settings", Road::main_window,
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

// The text a script answered; "" for anything else.
std::string text_of(const std::optional<json::Value>& answer) {
  return answer && answer->kind() == json::Kind::string ? answer->as_string() : std::string();
}

// Runs `probe` (a script answering "yes" or what it saw) until it says
// "yes" or `limit` passes; the last answer.
std::string wait_for(WebDriverSession& session, const std::string& probe, std::chrono::milliseconds limit) {
  std::string last = "no answer";
  wait_until(
      [&] {
        auto answer = session.run(probe);
        last = answer ? (answer->kind() == json::Kind::string ? answer->as_string() : json::to_text(*answer))
                      : std::string("no answer");
        return last == "yes";
      },
      limit, 100ms);
  return last;
}

// The stand-in's account as the front end hands a sign-in over to the back
// end, repeated until the stored sign-in stays: the front end publishes
// its own signed-out state once while it starts, and the same hand-over
// again leaves the revision as it was. The cloud saves card lists the
// signed-in player's saves only: the account is the one whose cloud
// records the full home holds.
std::string stand_in_sign_in() {
  return R"({"session":{"accountId":)" + std::string(ridod::bench::cloud_account) +
         R"(,"accessToken":"local-services-account"},"stamp":{"loginInstance":"full-home-bench","tokenGeneration":1}})";
}

bool hand_over_sign_in(WebDriverSession& session) {
  const std::string script = "const done = arguments[arguments.length - 1];"
                             "window.__RIDOD_IPC__.invoke('auth_set_session', " + stand_in_sign_in() +
                             ").then((v) => done(JSON.stringify(['ok', v])), (e) => done(JSON.stringify(['err', e])));";
  std::string revision = text_of(session.run_async(script));
  return wait_until(
      [&] {
        std::this_thread::sleep_for(1500ms);
        const std::string again = text_of(session.run_async(script));
        const bool held = again.starts_with("[\"ok\"") && again == revision;
        revision = again;
        return held;
      },
      30s, 10ms);
}

// GTA6's page as a player opens it: its entry on the home page pressed,
// the signed page attached in its frame and the frame entered, once the
// page has made its own first reads (its saves card tells what it read).
// "yes", or what was seen last.
std::string open_gta6_page(WebDriverSession& session) {
  if (!hand_over_sign_in(session)) return "the sign-in was not kept";
  std::string seen = wait_for(session,
                              "const b = document.querySelector('.other-game[data-game=gta6] button') ||"
                              " document.querySelector('.game-card[data-game=gta6] .game-card__open');"
                              "if (!b) return 'no gta6 entry'; b.click(); return 'yes';",
                              30s);
  if (seen != "yes") return seen;
  seen = wait_for(session,
                  "const host = document.querySelector('.game-region-block');"
                  "return host && host.dataset.blockState === 'attached' && host.querySelector('iframe') ? 'yes' :"
                  " 'block ' + (host ? host.dataset.blockState : 'none');",
                  120s);
  if (seen != "yes") return seen;
  if (!hand_over_sign_in(session)) return "the sign-in was not kept once the page was there";
  auto frame = session.run("return document.querySelector('iframe[title=\"游戏页面\"]');");
  if (!frame || frame->kind() != json::Kind::object ||
      !session.post("frame", json::Value(json::Object{{"id", *frame}}))) {
    return "the page's frame could not be entered";
  }
  return wait_for(session,
                  "const e = document.getElementById('saves-line'); const line = e ? e.textContent : '';"
                  "return line.includes('个备份') || line.startsWith('没能读到存档') ? 'yes' : 'saves card: ' + line;",
                  120s);
}

// Back from a block page's frame to the main window's top frame.
void leave_block_page(WebDriverSession& session) {
  (void)session.post("frame", json::Value(json::Object{{"id", json::Value()}}));
}

bool run_once(const stdfs::path& binary, const stdfs::path& home, const std::string& display,
              const std::map<std::string, std::string>& services, const stdfs::path& log, Sample& out) {
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  const int port = ridod::e2e::free_tcp_port();
  std::map<std::string, std::string> env = ridod::e2e::private_home_environment(home, display);
  env.insert(services.begin(), services.end());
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
      // The memory is read 10 s after the first frame whatever the pages
      // are doing then: opening GTA6's page (the sign-in kept, the page
      // attached) may take longer than that.
      const auto settled_at = std::chrono::steady_clock::now() + 10s;
      std::thread memory([&] {
        std::this_thread::sleep_until(settled_at);
        out.own_rss_mib = static_cast<double>(proc_kib(program, "status", "VmRSS:")) / 1024.0;
        out.own_anon_mib = static_cast<double>(proc_kib(program, "status", "RssAnon:")) / 1024.0;
        out.own_file_mib = static_cast<double>(proc_kib(program, "status", "RssFile:")) / 1024.0;
      });
      bool all_answered = true;
      for (const auto& page : page_calls()) {
        const bool in_block_page = page.road == Road::gta6_block_page;
        if (in_block_page) {
          if (const std::string opened = open_gta6_page(*session); opened != "yes") {
            std::fprintf(stderr, "%s: GTA6's page did not open (%s)\n", page.name.c_str(), opened.c_str());
            all_answered = false;
            break;
          }
        }
        const std::string_view road = in_block_page ? block_page_calls : main_window_calls;
        auto answer = session->run_async(std::string(road) + std::string(timing_script) + page.script);
        if (in_block_page) leave_block_page(*session);
        auto time = answer ? read_page_time(*answer) : std::nullopt;
        if (!time) {
          std::fprintf(stderr, "%s: no answer (%s)\n", page.name.c_str(),
                       answer ? json::to_text(*answer).c_str() : "the session failed");
          all_answered = false;
          break;
        }
        out.pages.push_back(std::move(*time));
      }
      memory.join();
      if (all_answered) {
        out.library_list_ms = out.pages.front().at_ms - *started;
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
  // GTA6's page game, which both homes find; the full home's GTA6
  // snapshots go to the store of its runtime folder, the one the page's
  // saves card lists (a home kept to open by hand keeps them to itself).
  const std::string page_game_program = "ridod-page-game-bench-" + std::to_string(::getpid()) + ".exe";
  const auto page_game = ridod::bench::make_page_game(work / "page-game-library", page_game_program);
  if (page_game.install_id.empty()) {
    std::fputs("GTA6's page game was not made\n", stderr);
    return 1;
  }
  std::optional<stdfs::path> page_game_runtime;
  if (!keep) page_game_runtime = page_game.slot_folder / "Vantle";
  const ridod::bench::HomeFolders empty{work / "empty", std::nullopt};
  const ridod::bench::HomeFolders full{keep ? *keep : work / "full", page_game_runtime};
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
  std::printf("full home made in %.1f s:",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - made_at).count());
  for (const auto& row : ridod::bench::full_home_count_rows) {
    std::printf(" %zu %.*s,", found.*row.field, static_cast<int>(row.name.size()), row.name.data());
  }
  std::printf(" %zu files in the program's folders\n", found.planted_files);
  bool as_written = true;
  for (const auto& row : ridod::bench::full_home_count_rows) {
    if (found.*row.field == target.*row.field) continue;
    std::fprintf(stderr, "the program's readers do not read the full home back as it was written: %zu %.*s, wanted %zu\n",
                 found.*row.field, static_cast<int>(row.name.size()), row.name.data(), target.*row.field);
    as_written = false;
  }
  if (!as_written) return 1;
  if (keep) {
    std::error_code ec;
    stdfs::remove_all(work, ec);
    return 0;
  }

  // GTA6's page game in both homes' libraries, and the maker's services.
  if (std::string_view(RIDOD_MAKER_KEY_FILE).empty()) {
    std::fputs("the program is not built for the stand-in's services (RIDOD_MAKER_KEY_FILE and its keys, as "
               "scripts/test configures its tree)\n", stderr);
    return 1;
  }
  for (const auto* folders : {&empty, &full}) {
    if (auto failed = ridod::bench::add_page_game(page_game, folders->home, folders->local_data()); !failed.empty()) {
      std::fprintf(stderr, "GTA6's page game was not added to %s: %s\n", folders->home.c_str(), failed.c_str());
      return 1;
    }
  }
  // Each home has its maker side: the full home's account holds its cloud
  // catalogue of GTA6, the empty home's holds none.
  const std::vector<std::string> stand_in_options{"--page-game", page_game_program, "--cloud-save-grant"};
  std::vector<std::string> full_stand_in_options = stand_in_options;
  full_stand_in_options.insert(full_stand_in_options.end(),
                               {"--cloud-snapshots", "gta6=" + std::to_string(ridod::bench::cloud_snapshot_count)});
  const auto empty_stand_in = ridod::bench::start_stand_in(RIDOD_MAKER_SERVICES, RIDOD_MAKER_KEY_FILE,
                                                           work / "stand-in-empty", stand_in_options,
                                                           log_folder / "stand-in-empty.log", 180s);
  const auto full_stand_in = ridod::bench::start_stand_in(RIDOD_MAKER_SERVICES, RIDOD_MAKER_KEY_FILE,
                                                          work / "stand-in-full", full_stand_in_options,
                                                          log_folder / "stand-in-full.log", 180s);
  if (!empty_stand_in || !full_stand_in) {
    std::fprintf(stderr, "the maker services' stand-in did not start (its messages: %s)\n",
                 (log_folder / (empty_stand_in ? "stand-in-full.log" : "stand-in-empty.log")).c_str());
    return 1;
  }

  auto x = ridod::e2e::start_xvfb();
  if (!x) {
    std::fputs("Xvfb did not start\n", stderr);
    return 1;
  }
  struct Subject {
    const char* name;
    stdfs::path home;
    const ridod::bench::StandInServices* services;
    std::vector<Sample> samples;
  };
  std::vector<Subject> subjects{{"empty", empty.home, &*empty_stand_in, {}}, {"full", full.home, &*full_stand_in, {}}};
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
    if (!run_once(RIDOD_PROGRAM, subject.home, x->first, subject.services->environment(), log, first)) {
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
      if (!run_once(RIDOD_PROGRAM, run_home, x->first, subject.services->environment(), log, s)) {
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

// A community mod installed and removed from VevidovORO's game page by the
// real program, against the maker services' stand-in: the home holds the
// game in a Steam library and the accepted agreement with the community
// mods' scope; the page lists the stand-in's signed mods catalogue, the
// mod's details install it (the package fetched from the stand-in's
// download service, verified and committed into the store, its receipt and
// the state file, and placed into the game with the game's runtime, which
// the stand-in's tools catalogue publishes), the page lists it installed,
// its switch takes it out of the game and puts it back, and its removal, confirmed in the page's dialog, leaves no entry, store
// copy or receipt behind and the game folder as it was before. A player's
// edit of the mod's placed file is kept when the mod's maker publishes a
// newer release and the page updates it, and when the mod is removed and
// installed again. A mod the program's version is too old for is refused
// before anything of it is fetched; the last mod's removal goes through
// with the download service down and no runtime in the cache; one mod's
// damaged receipt leaves the other as it was and both can be removed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "consent_files.hpp"
#include "core/crypto/sha256.hpp"
#include "core/text/path_text.hpp"
#include "stand_in_home.hpp"
#include "support/maker_services/mod_packages.hpp"

namespace ridod::e2e {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

class ModsPageRun : public StandInHomeRun {
protected:
  void SetUp() override {
    if (std::string_view(RIDOD_BUILT_SIGNED_SOURCE_KEY).empty()) {
      GTEST_SKIP() << "the program does not trust the stand-in's signed sources (RIDOD_SIGNED_SOURCE_KEY_FIRST)";
    }
    StandInHomeRun::SetUp();
  }
  // The stand-in offers no block page for VevidovORO: a block page, once
  // mounted, takes the whole game region and the built-in page with its
  // mods area goes, at whatever moment the block list and the mount come
  // in (the host also remounts in the background after a return to the
  // built-in page).
  std::vector<std::string> stand_in_arguments() override {
    return {"--tools-catalogue", "--mods-catalogue-v1", "--no-block-page", "pbz"};
  }

  void prepare_stand_in_home() override {
    StandInHomeRun::prepare_stand_in_home();
    const auto apps = home_.path() / ".local" / "share" / "Steam" / "steamapps";
    // The game's own Steam entry, which the built-in finder rules name.
    const std::string app_id = "4115450";
    write_home_text(apps / ("appmanifest_" + app_id + ".acf"),
                    "\"AppState\"\n{\n\t\"appid\"\t\t\"" + app_id +
                        "\"\n\t\"installdir\"\t\t\"Harbor Game\"\n\t\"buildid\"\t\t\"19000001\"\n}\n");
    root_ = apps / "common" / "Harbor Game";
    write_home_text(root_ / page_game_executable(), "game");
    write_home_text(root_ / "Bin" / "VevidovORO.exe", exe_bytes);
    write_home_text(root_ / "Bin" / "game.ini", "[Game]\nQuality=High\n");
    root_ = stdfs::canonical(root_);
    write_accepted_consent(local());
  }

  // Every file and folder below the game folder, with each file's bytes.
  // The program may be moving files while the run looks (a switch being
  // flipped): the paths are taken apart without asking the disk again, and
  // an entry gone between the listing and its read is left out.
  std::map<std::string, std::string> game_tree() const {
    std::map<std::string, std::string> out;
    std::error_code walk;
    for (auto it = stdfs::recursive_directory_iterator(root_, walk); !walk && it != stdfs::recursive_directory_iterator();
         it.increment(walk)) {
      const auto relative = it->path().lexically_relative(root_).generic_string();
      std::error_code kind;
      if (it->is_directory(kind)) {
        out[relative] = "<dir>";
      } else if (!kind) {
        std::ifstream in(it->path(), std::ios::binary);
        if (in) out[relative] = std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    return out;
  }

  void TearDown() override {
    if (game_pid_ > 0) ::kill(game_pid_, SIGKILL);
    StandInHomeRun::TearDown();
  }

  static inline const std::string exe_bytes = "MZ VevidovORO stand-in";
  // The stub of the running game ("PBZ.exe" in the game folder), while it runs.
  pid_t game_pid_ = -1;
  stdfs::path root_;

  std::string state_text() const {
    const auto path = local() / "mods" / "state.json";
    return stdfs::exists(path) ? read_file_text(path) : std::string();
  }
  // The failure records of the mods operations, for a failed run's output.
  std::string failure_records() const {
    std::string out;
    const auto folder = local() / "mods" / "failures";
    if (!stdfs::exists(folder)) return out;
    for (const auto& e : stdfs::directory_iterator(folder)) out += read_file_text(e.path()) + "\n";
    return out;
  }
  // What the window holds when a wait fails: its address and loading
  // state, the page area, error boundaries, every file the page loaded
  // with its timing, its style links and the errors the page met since the
  // test began to watch (a chunk or style sheet that never loads leaves
  // the page area empty with no error at all).
  std::string window_report() {
    return run_text(
        "const main = document.querySelector('main.shell__page');"
        "const files = performance.getEntriesByType('resource').filter(e => !e.name.includes('/__ipc/'))"
        " .map(e => e.name.replace(location.origin, '') + '@' + Math.round(e.startTime) + '+' + Math.round(e.duration));"
        "const links = [...document.querySelectorAll('link')].map(l => l.rel + ':' + l.getAttribute('href') +"
        " (l.sheet ? '' : ' (no sheet)'));"
        "return ['window: ' + location.href + ' ' + document.readyState + ' ' + document.visibilityState +"
        " ' at ' + Math.round(performance.now()) + ' ms',"
        " 'shell: ' + !!document.querySelector('.shell') + ', boundaries: ' +"
        " [...document.querySelectorAll('.error-boundary')].map(e => e.textContent).join(' | '),"
        " 'page area: ' + (main ? main.innerHTML.slice(0, 400) : 'none'),"
        " 'text: ' + (document.body ? document.body.innerText.slice(0, 600) : 'no body'),"
        " 'links: ' + links.join(' '), 'files: ' + files.join(' '),"
        " 'errors: ' + JSON.stringify(window.__e2eErrors || 'not watched')].join('\\n');");
  }
  // From now on the page's errors, failed loads and refused chunks are kept for window_report().
  void watch_window_errors() {
    (void)run_text(
        "if (window.__e2eErrors) return 'kept';"
        "window.__e2eErrors = [];"
        "const keep = (what) => window.__e2eErrors.push(Math.round(performance.now()) + ' ' + what);"
        "addEventListener('error', (e) => keep('error ' + (e.message || (e.target && (e.target.href || e.target.src)) || '?')), true);"
        "addEventListener('unhandledrejection', (e) => keep('rejection ' + String(e.reason && (e.reason.stack || e.reason))));"
        "addEventListener('vite:preloadError', (e) => keep('preload ' + String(e.payload)));"
        "return 'watching';");
  }
  std::size_t entries_below(const stdfs::path& folder) const {
    if (!stdfs::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(folder), stdfs::directory_iterator()));
  }
  static inline const std::string area = "document.querySelector('[data-page=game][data-game=pbz] .mods-area')";

  // The game's runtime, published in the tools catalogue the program reads again.
  void publish_runtime() {
    ASSERT_TRUE(post_stand_in_control("/__maker/tools-catalogue?tools=with-mods-runtime&exeSha256=" +
                                      crypto::sha256_hex(exe_bytes)));
    const json::Value refreshed = invoke("ext_tools_manifest", R"({"refresh":true})");
    ASSERT_NE(json::to_text(refreshed).find(R"("game":"pbz")"), std::string::npos) << json::to_text(refreshed);
  }

  // VevidovORO's page from the home page.
  void open_game_page() {
    // The entry may show before it answers a click: pressed until the page is there.
    ASSERT_EQ(wait_for("if (" + area + ") return 'yes';"
                       "const b = document.querySelector('.other-game[data-game=pbz] button') ||"
                       " document.querySelector('.game-card[data-game=pbz] .game-card__open');"
                       "const at = [...document.querySelectorAll('[data-page]')].map(e => e.dataset.page + ':' + (e.dataset.game || ''));"
                       "if (b && !document.querySelector('[data-page=game]')) b.click();"
                       "return 'no VevidovORO page: ' + at.join(',') + (b ? '' : ' (no entry)');",
                       90s),
              "yes")
        << window_report() << "\n" << program_log();
  }

  // VevidovORO's page, then the mod's details and its install button.
  void install_from_details(const std::string& mod) {
    ASSERT_NO_FATAL_FAILURE(open_game_page());
    ASSERT_EQ(wait_for("const a = " + area + "; if (!a) return 'no mods area';"
                       "const t = a.querySelector('.mods-tile[data-mod=" + mod + "] .mods-tile__open');"
                       "if (!t) return 'no tile: ' + a.textContent; t.click(); return 'yes';",
                       60s),
              "yes")
        << window_report() << "\n" << program_log();
    // The button answers once the folder's status and the agreement are read.
    ASSERT_EQ(wait_for("const b = [...document.querySelectorAll('.mods-drawer button')].find(e => e.textContent === '安装');"
                       "if (!b) return 'no install button'; if (b.disabled) return 'not ready'; b.click(); return 'yes';",
                       60s),
              "yes")
        << window_report();
  }

  // The mod removed from its details, confirmed in the page's dialog,
  // until the page no longer lists it.
  void remove_from_details(const std::string& mod) {
    ASSERT_EQ(wait_for("if (!document.querySelector('.mods-drawer')) {"
                       "  const b = " + area + ".querySelector('.mods-row[data-mod=" + mod + "] button[aria-label=\"详情\"]');"
                       "  if (!b) return 'no details'; b.click(); return 'opened';"
                       "}"
                       "const r = [...document.querySelectorAll('.mods-drawer button')].find(e => e.textContent === '卸载');"
                       "if (!r || r.disabled) return 'no removal yet'; r.click(); return 'yes';"),
              "yes");
    ASSERT_EQ(wait_for("const all = [...document.querySelectorAll('button')].filter(e => e.textContent === '卸载');"
                       "if (all.length < 2) return 'no confirmation'; all.at(-1).click(); return 'yes';"),
              "yes");
    ASSERT_EQ(wait_for("const a = " + area + ";"
                       "return a && !a.querySelector('.mods-row[data-mod=" + mod + "]') ? 'yes' : 'still listed';",
                       60s),
              "yes")
        << program_log();
  }

  // Closes the details the page shows, as the player does with its close button.
  void close_details() {
    ASSERT_EQ(wait_for("const d = document.querySelector('.mods-drawer'); if (!d) return 'yes';"
                       "const c = d.querySelector('.dialog__close'); if (!c) return 'no close button';"
                       "c.click(); return 'closing';"),
              "yes");
  }

  // Whether the mod's script lies in the game folder, placed by the runtime.
  bool placed_now(const std::string& mod) const {
    const std::string script = testing::maker::make_mod_package(mod, package_size_).main_lua;
    for (const auto& [path, bytes] : game_tree()) {
      if (path.ends_with("/Scripts/main.lua") && bytes == script) return true;
    }
    return false;
  }
  testing::maker::ModPackageSize package_size_ = testing::maker::ModPackageSize::small;

  // Flips the switch of the mod's details from `from` to the other side; "yes" or what was missing.
  std::string flip(const std::string& mod, bool from) {
    return wait_for("if (!document.querySelector('.mods-drawer')) {"
                    "  const b = " + area + ".querySelector('.mods-row[data-mod=" + mod + "] button[aria-label=\"详情\"]');"
                    "  if (!b) return 'no details'; b.click(); return 'opened';"
                    "}"
                    "const s = document.querySelector('.mods-drawer [role=switch]');"
                    "if (!s || s.disabled) return 'no switch yet';"
                    "if (s.getAttribute('aria-checked') !== '" + std::string(from ? "true" : "false") + "') return 'not yet';"
                    "s.click(); return 'yes';",
                    60s);
  }

  // Waits until the details' switch answers again on the `on` side: the
  // operation behind it is over (a game started inside one would leave it
  // half done, to be rolled back after the exit).
  std::string switch_settled(bool on) {
    return wait_for("const s = document.querySelector('.mods-drawer [role=switch]');"
                    "return s && !s.disabled && s.getAttribute('aria-checked') === '" +
                        std::string(on ? "true" : "false") + "' ? 'yes' : 'working';",
                    60s);
  }

  // What tells one write of the state file from the next: each write
  // replaces the file (a new inode) and stamps its time.
  struct StateStamp {
    ino_t inode = 0;
    std::int64_t nanoseconds = -1;
    bool operator==(const StateStamp&) const = default;
  };
  StateStamp state_stamp() const {
    struct stat status {};
    if (::stat((local() / "mods" / "state.json").c_str(), &status) != 0) return {};
    return {status.st_ino, std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec};
  }

  // A change of the mods state is followed by the program's own pass over
  // the root: the launch watcher's next cycle (every three seconds) sees the
  // changed state and runs the game runtime's repair, a transaction of its
  // own that places the runtime again. A game started inside that pass cuts
  // it, and its rollback then waits for the game's exit, the root's mods
  // shown as failed and their switches locked until then (what a player
  // starting the game at that moment sees). Here the game is to start
  // with nothing of the program's under way, so this waits until the pass
  // after the state `before` has written the state again with no
  // transaction left open. A pass that writes nothing cannot be cut half
  // way; one missed between two looks has certainly come within twenty
  // seconds, many cycles.
  void wait_for_runtime_pass_after(const StateStamp& before) {
    const auto open = [&] { return entries_below(local() / "mods" / "transactions") > 0; };
    (void)wait_until([&] { return state_stamp() != before && !open(); }, 20s);
    ASSERT_TRUE(wait_until([&] { return !open(); }, 60s)) << failure_records() << program_log();
  }

  // The mod's row in the page's list of installed mods, or what is there instead.
  std::string row_text(const std::string& mod) {
    return run_text("const a = " + area + "; if (!a) return 'no area';"
                    "const r = a.querySelector('.mods-row[data-mod=" + mod + "]');"
                    "return r ? r.textContent : 'not listed: ' + a.textContent;");
  }
  // A script expression: the text of the row `r` without its picture, whose
  // status (loading, shown, failed) follows the gallery's own clock.
  static std::string text_without_picture(const std::string& row) {
    return "(() => { const c = " + row + ".cloneNode(true); c.querySelectorAll('.mod-image').forEach(e => e.remove());"
           " return c.textContent; })()";
  }
  std::string row_text_without_picture(const std::string& mod) {
    return run_text("const a = " + area + "; if (!a) return 'no area';"
                    "const r = a.querySelector('.mods-row[data-mod=" + mod + "]');"
                    "return r ? " + text_without_picture("r") + " : 'not listed: ' + a.textContent;");
  }
};

TEST_F(ModsPageRun, AModInstalledFromThePageIsListedAndItsRemovalLeavesNothing) {
  ASSERT_TRUE(session_.has_value()) << "the program did not start; its log:\n" << program_log();
  watch_window_errors();
  ASSERT_NO_FATAL_FAILURE(publish_runtime());
  const auto before = game_tree();
  ASSERT_NO_FATAL_FAILURE(install_from_details("lantern-lights"));

  // Installed: the page lists it, the state file holds it, the store and
  // the receipts hold its verified copy.
  ASSERT_EQ(wait_for("const a = " + area + ";"
                     "return a && a.querySelector('.mods-row[data-mod=lantern-lights]') ? 'yes' :"
                     " 'not listed: ' + (a ? a.textContent : 'no area') +"
                     " ' ' + [...document.querySelectorAll('.mods-raw')].map(e => e.textContent).join(' | ');",
                     60s),
            "yes")
      << failure_records() << program_log();
  EXPECT_NE(state_text().find(R"("modId": "lantern-lights")"), std::string::npos) << state_text();
  EXPECT_EQ(entries_below(local() / "mods" / "store" / "lantern-lights"), 1u);
  EXPECT_EQ(entries_below(local() / "mods" / "receipts"), 1u);
  // Placed into the game by the runtime, which came with it.
  EXPECT_TRUE(stdfs::exists(root_ / "Bin" / "ue4ss" / "UE4SS.dll")) << program_log();
  bool placed = false;
  for (const auto& [path, bytes] : game_tree()) {
    placed = placed || (path.ends_with("/Scripts/main.lua") && bytes == "main of lantern-lights");
  }
  EXPECT_TRUE(placed);
  keep("e2e-mods-page-installed.png");

  // Switched off and on again from its details: out of the game and back.
  const auto placed_now = [&] { return this->placed_now("lantern-lights"); };
  const auto flip = [&](bool from) { return this->flip("lantern-lights", from); };
  ASSERT_EQ(flip(true), "yes");
  ASSERT_TRUE(wait_until([&] { return !placed_now(); }, 60s)) << failure_records() << program_log();
  ASSERT_EQ(switch_settled(false), "yes") << failure_records();
  EXPECT_NE(state_text().find(R"("appliedEnabled": false)"), std::string::npos) << state_text();
  ASSERT_EQ(flip(false), "yes");
  ASSERT_TRUE(wait_until([&] { return placed_now(); }, 60s)) << failure_records() << program_log();
  ASSERT_EQ(switch_settled(true), "yes") << failure_records();
  EXPECT_NE(state_text().find(R"("appliedEnabled": true)"), std::string::npos) << state_text();

  // Removed from its details, confirmed in the page's dialog.
  ASSERT_NO_FATAL_FAILURE(remove_from_details("lantern-lights"));
  EXPECT_EQ(state_text().find("lantern-lights"), std::string::npos) << state_text();
  EXPECT_EQ(entries_below(local() / "mods" / "store" / "lantern-lights"), 0u);
  EXPECT_EQ(entries_below(local() / "mods" / "receipts"), 0u);
  // The runtime left with the last mod: the game folder is as it was.
  EXPECT_EQ(game_tree(), before);
}

// The player's edit of the placed script outlives the mod's removal: the
// mod installed again from the page comes back with the player's bytes.
TEST_F(ModsPageRun, AModInstalledAgainAfterItsRemovalKeepsThePlayersEdit) {
  ASSERT_TRUE(session_.has_value()) << "the program did not start; its log:\n" << program_log();
  watch_window_errors();
  ASSERT_NO_FATAL_FAILURE(publish_runtime());
  ASSERT_NO_FATAL_FAILURE(install_from_details("lantern-lights"));
  ASSERT_TRUE(wait_until([&] { return placed_now("lantern-lights"); }, 60s)) << failure_records() << program_log();
  ASSERT_EQ(switch_settled(true), "yes") << failure_records();
  stdfs::path script;
  for (const auto& [path, bytes] : game_tree()) {
    if (path.ends_with("/Scripts/main.lua") && bytes == "main of lantern-lights") script = root_ / path;
  }
  ASSERT_FALSE(script.empty());
  write_home_text(script, "-- the player's own lights");
  ASSERT_NO_FATAL_FAILURE(remove_from_details("lantern-lights"));
  EXPECT_FALSE(stdfs::exists(script));

  ASSERT_NO_FATAL_FAILURE(install_from_details("lantern-lights"));
  ASSERT_TRUE(wait_until([&] { return stdfs::exists(script); }, 60s)) << failure_records() << program_log();
  EXPECT_EQ(read_file_text(script), "-- the player's own lights");
}

// A mod this program's version is too old for is refused before anything
// of it is fetched: the page says why, and nothing of it is downloaded,
// stored or recorded.
TEST_F(ModsPageRun, AnInstallNeedingANewerProgramIsRefusedWithItsReason) {
  ASSERT_TRUE(session_.has_value()) << "the program did not start; its log:\n" << program_log();
  watch_window_errors();
  ASSERT_NO_FATAL_FAILURE(publish_runtime());
  ASSERT_NO_FATAL_FAILURE(open_game_page());
  ASSERT_EQ(wait_for("const a = " + area + "; if (!a) return 'no mods area';"
                     "const t = a.querySelector('.mods-tile[data-mod=future-tweaks] .mods-tile__open');"
                     "if (!t) return 'no tile: ' + a.textContent; t.click(); return 'yes';",
                     60s),
            "yes")
      << window_report() << "\n" << program_log();
  // The details say why, and their install button waits beside the reason
  // once the folder's status is read: a press could only be refused.
  ASSERT_EQ(wait_for("const d = document.querySelector('.mods-drawer'); if (!d) return 'no details';"
                     "if (!d.textContent.includes('先更新Lanternhall，才能用这个 Mod。')) return d.textContent;"
                     "const b = [...d.querySelectorAll('button')].find(e => e.textContent === '安装');"
                     "return !b ? 'no install button' : b.disabled ? 'yes' : 'enabled';",
                     60s),
            "yes")
      << failure_records() << program_log();
  // The command itself refuses it with that reason.
  const std::string asked = json::to_text(invoke(
      "mods_install", json::to_text(json::Value(json::Object{{"game", json::Value("pbz")},
                                                              {"root", json::Value(root_.string())},
                                                              {"modIds", json::Value(json::Array{json::Value("future-tweaks")})},
                                                              {"replace", json::Value(json::Array{})}}))));
  EXPECT_NE(asked.find(R"(["err")"), std::string::npos) << asked;
  EXPECT_NE(asked.find("needsLanternhallUpdate"), std::string::npos) << asked;
  EXPECT_EQ(read_file_text(state_ / "mod-package-requests.txt").find("future-tweaks"), std::string::npos);
  EXPECT_EQ(state_text().find("future-tweaks"), std::string::npos) << state_text();
  EXPECT_FALSE(stdfs::exists(local() / "mods" / "store" / "future-tweaks"));
  EXPECT_EQ(entries_below(local() / "mods" / "receipts"), 0u);
}

// The last mod's removal needs no runtime package: with the download
// service down and nothing in the runtime cache, the removal from the page
// goes through and the game folder is as it was before the install.
TEST_F(ModsPageRun, TheLastModIsRemovedOfflineWithAnEmptyRuntimeCache) {
  ASSERT_TRUE(session_.has_value()) << "the program did not start; its log:\n" << program_log();
  watch_window_errors();
  ASSERT_NO_FATAL_FAILURE(publish_runtime());
  const auto before = game_tree();
  ASSERT_NO_FATAL_FAILURE(install_from_details("lantern-lights"));
  ASSERT_TRUE(wait_until([&] { return placed_now("lantern-lights"); }, 60s)) << failure_records() << program_log();
  ASSERT_EQ(switch_settled(true), "yes") << failure_records();
  ASSERT_TRUE(wait_until([&] { return entries_below(local() / "mods" / "transactions") == 0; }, 60s));
  ASSERT_TRUE(set_stand_in_fault("runtime-package", "5xx"));
  stdfs::remove_all(roaming() / "cache" / "runtimes");

  ASSERT_NO_FATAL_FAILURE(remove_from_details("lantern-lights"));
  EXPECT_EQ(state_text().find("lantern-lights"), std::string::npos) << state_text() << failure_records();
  EXPECT_EQ(entries_below(local() / "mods" / "receipts"), 0u);
  EXPECT_TRUE(wait_until([&] { return game_tree() == before; }, 30s)) << failure_records() << program_log();
}

// With the game running an enable asked from the page waits: the state
// holds it pending, the page says so and the game folder stays as it is;
// once the game has ended, the program's own repair after the exit places
// the mod.
TEST_F(ModsPageRun, AnEnableAskedWhileTheGameRunsWaitsUntilItsExit) {
  ASSERT_TRUE(session_.has_value()) << "the program did not start; its log:\n" << program_log();
  watch_window_errors();
  ASSERT_NO_FATAL_FAILURE(publish_runtime());
  ASSERT_NO_FATAL_FAILURE(install_from_details("lantern-lights"));
  ASSERT_TRUE(wait_until([&] { return placed_now("lantern-lights"); }, 60s)) << failure_records() << program_log();
  ASSERT_EQ(flip("lantern-lights", true), "yes");
  ASSERT_EQ(switch_settled(false), "yes") << failure_records() << program_log();
  const StateStamp switched = state_stamp();
  ASSERT_FALSE(placed_now("lantern-lights"));
  ASSERT_NE(state_text().find(R"("appliedEnabled": false)"), std::string::npos) << state_text();
  ASSERT_NO_FATAL_FAILURE(wait_for_runtime_pass_after(switched));

  // The game starts from its folder, and the page sees it run.
  const auto game = root_ / "Bin" / "PBZ.exe";
  stdfs::copy_file(LAUNCH_STUB_GAME, game);
  stdfs::permissions(game, stdfs::perms::owner_all);
  game_pid_ = start_process({game.string(), "ignore"}, {});
  ASSERT_GT(game_pid_, 0);
  ASSERT_EQ(wait_for("const p = document.querySelector('[data-page=game][data-game=pbz]');"
                     "return p && [...p.querySelectorAll('button')].some(e => e.textContent === '游戏运行中') ? 'yes' :"
                     " 'not running yet';",
                     60s),
            "yes")
      << window_report() << "\n" << program_log();
  const auto while_running = game_tree();

  // Asked for while it runs: pending, shown so, nothing placed.
  ASSERT_EQ(flip("lantern-lights", false), "yes")
      << run_text("const d = document.querySelector('.mods-drawer'); return d ? d.textContent : 'no drawer';") << "\n"
      << row_text("lantern-lights") << "\n" << window_report() << "\n" << state_text() << program_log();
  ASSERT_TRUE(wait_until([&] { return state_text().find(R"("pending": true)") != std::string::npos; }, 60s))
      << state_text() << failure_records() << program_log();
  EXPECT_NE(state_text().find(R"("desiredEnabled": true)"), std::string::npos) << state_text();
  EXPECT_NE(state_text().find(R"("appliedEnabled": false)"), std::string::npos) << state_text();
  EXPECT_EQ(wait_for("const t = " + area + " ? " + area + ".textContent : '';"
                     "return t.includes('游戏开着，有 Mod 要等关掉游戏后才会放进去。') ? 'yes' : 'no notice: ' + t;",
                     30s),
            "yes");
  EXPECT_FALSE(placed_now("lantern-lights"));
  EXPECT_EQ(game_tree(), while_running);

  // The game ends: the repair after its exit runs the waiting operation.
  ::kill(game_pid_, SIGKILL);
  (void)wait_for_exit(game_pid_, 10s);
  game_pid_ = -1;
  ASSERT_TRUE(wait_until([&] { return placed_now("lantern-lights"); }, 90s))
      << state_text() << failure_records() << program_log();
  ASSERT_TRUE(wait_until([&] { return state_text().find(R"("appliedEnabled": true)") != std::string::npos; }, 30s))
      << state_text();
  EXPECT_NE(state_text().find(R"("pending": false)"), std::string::npos) << state_text();
  EXPECT_EQ(wait_for("const t = " + area + " ? " + area + ".textContent : '';"
                     "return t.includes('游戏开着') ? 'still waiting: ' + t : 'yes';",
                     30s),
            "yes");
}

// The player changes the mod's placed script in the game folder; the
// maker publishes a newer release, which the program sees at its next
// start. The page offers the update by its version and, once it is done,
// the store holds the newer release only, the state names its version,
// and the game folder still holds the player's script, its copy kept in
// the mod's user folder.
TEST_F(ModsPageRun, APlayersEditOfTheModIsKeptOverItsUpdate) {
  ASSERT_TRUE(session_.has_value()) << "the program did not start; its log:\n" << program_log();
  watch_window_errors();
  ASSERT_NO_FATAL_FAILURE(publish_runtime());
  ASSERT_NO_FATAL_FAILURE(install_from_details("lantern-lights"));
  ASSERT_TRUE(wait_until([&] { return placed_now("lantern-lights"); }, 60s)) << failure_records() << program_log();
  ASSERT_NE(state_text().find(R"("installedVersion": "1.2.0")"), std::string::npos) << state_text();
  // The install is over, its transaction finished: a program ended inside
  // it would have it rolled back at the next start.
  ASSERT_EQ(switch_settled(true), "yes") << failure_records();
  ASSERT_TRUE(wait_until([&] { return entries_below(local() / "mods" / "transactions") == 0; }, 60s))
      << failure_records() << program_log();

  // The player's own version of the placed script.
  stdfs::path script;
  for (const auto& [path, bytes] : game_tree()) {
    if (path.ends_with("/Scripts/main.lua") && bytes == "main of lantern-lights") script = root_ / path;
  }
  ASSERT_FALSE(script.empty());
  const std::string edit = "-- the player's own lights\nBrightness = 3\n";
  write_home_text(script, edit);

  // The maker's newer release; the program reads the catalogue again when it starts.
  ASSERT_TRUE(post_stand_in_control("/__maker/mods-catalogue?newer=lantern-lights"));
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_TRUE(session_.has_value()) << "the program did not start again; its log:\n" << program_log();
  watch_window_errors();
  // The start's load has the newer release before the page reads the folder's status.
  ASSERT_TRUE(wait_until(
      [&] {
        return json::to_text(invoke("mods_catalog_load", R"({"game":"pbz","trigger":"cache"})")).find("1.3.0") !=
               std::string::npos;
      },
      90s))
      << json::to_text(invoke("mods_catalog_load", R"({"game":"pbz","trigger":"cache"})")) << program_log();
  ASSERT_EQ(wait_for("if (" + area + ") return 'yes';"
                     "const b = document.querySelector('.other-game[data-game=pbz] button') ||"
                     " document.querySelector('.game-card[data-game=pbz] .game-card__open');"
                     "if (b && !document.querySelector('[data-page=game]')) b.click();"
                     "return 'no VevidovORO page';",
                     90s),
            "yes")
      << window_report() << "\n" << program_log();

  // The details offer the newer release by its version.
  ASSERT_EQ(wait_for("if (!document.querySelector('.mods-drawer')) {"
                     "  const b = " + area + " && " + area + ".querySelector('.mods-row[data-mod=lantern-lights] button[aria-label=\"详情\"]');"
                     "  if (!b) return 'no details'; b.click(); return 'opened';"
                     "}"
                     "const u = [...document.querySelectorAll('.mods-drawer button')].find(e => e.textContent === '更新到 1.3.0');"
                     "if (!u) return 'no update: ' + document.querySelector('.mods-drawer').textContent;"
                     "if (u.disabled) return 'not ready'; u.click(); return 'yes';",
                     90s),
            "yes")
      << state_text() << "\nstatus: "
      << json::to_text(invoke("mods_status", json::to_text(json::Value(json::Object{
                                                 {"game", json::Value("pbz")}, {"root", json::Value(root_.string())}}))))
      << "\n" << failure_records() << window_report() << "\n" << program_log();

  ASSERT_TRUE(wait_until([&] { return state_text().find(R"("installedVersion": "1.3.0")") != std::string::npos; }, 90s))
      << state_text() << failure_records() << program_log();
  EXPECT_EQ(wait_for("const d = document.querySelector('.mods-drawer');"
                     "if (!d) return 'no drawer';"
                     "return [...d.querySelectorAll('button')].some(e => e.textContent.startsWith('更新')) ? 'still offered' : 'yes';",
                     60s),
            "yes");

  // The store holds the newer release alone, with one receipt.
  ASSERT_EQ(entries_below(local() / "mods" / "store" / "lantern-lights"), 1u);
  EXPECT_EQ(entries_below(local() / "mods" / "receipts"), 1u);
  std::vector<std::string> stored_scripts;
  for (const auto& e : stdfs::recursive_directory_iterator(local() / "mods" / "store" / "lantern-lights")) {
    if (e.is_regular_file() && e.path().filename() == "main.lua") stored_scripts.push_back(read_file_text(e.path()));
  }
  EXPECT_EQ(stored_scripts, std::vector<std::string>{"main of lantern-lights 1.3.0"});

  // The game holds the player's script, not the newer shipped one, and
  // the user folder keeps its copy.
  std::vector<std::string> placed_scripts;
  for (const auto& [path, bytes] : game_tree()) {
    if (path.ends_with("/Scripts/main.lua")) placed_scripts.push_back(bytes);
  }
  EXPECT_EQ(placed_scripts, std::vector<std::string>{edit}) << program_log();
  std::vector<std::string> kept;
  for (const auto& e : stdfs::recursive_directory_iterator(local() / "mods" / "user")) {
    if (e.is_regular_file() && e.path().filename() == "main.lua") kept.push_back(read_file_text(e.path()));
  }
  EXPECT_EQ(kept, std::vector<std::string>{edit});
  keep("e2e-mods-page-updated.png");
}

// The runtime's restore, asked of the program for a root with a community
// mod, first settles the root's unfinished mod transaction: one it cannot
// trust refuses the restore with the recovery's reason and leaves the game
// as it is; without it the runtime and the mod leave the game.
TEST_F(ModsPageRun, TheRuntimesRestoreOfARootWithAModSettlesItsTransactionFirst) {
  ASSERT_TRUE(session_.has_value()) << "the program did not start; its log:\n" << program_log();
  ASSERT_NO_FATAL_FAILURE(publish_runtime());
  ASSERT_NO_FATAL_FAILURE(install_from_details("lantern-lights"));
  ASSERT_TRUE(wait_until([&] { return placed_now("lantern-lights"); }, 60s)) << failure_records() << program_log();
  ASSERT_EQ(switch_settled(true), "yes") << failure_records();
  ASSERT_TRUE(wait_until([&] { return entries_below(local() / "mods" / "transactions") == 0; }, 60s));
  const std::string state = state_text();
  const auto id_at = state.find(R"("installId": ")");
  ASSERT_NE(id_at, std::string::npos) << state;
  const std::string root_id = state.substr(id_at + 14, state.find('"', id_at + 14) - (id_at + 14));
  const std::string args = json::to_text(
      json::Value(json::Object{{"game", json::Value("pbz")}, {"root", json::Value(root_.string())}}));

  // A transaction folder whose journal cannot be read.
  const auto left = local() / "mods" / "transactions" / ("pbz-" + root_id);
  write_home_text(left / "active.json", "{not json");
  const auto placed = game_tree();
  const std::string refused = json::to_text(invoke("runtime_restore_all", args));
  EXPECT_EQ(refused.find(R"(["ok")"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("社区 Mod 操作暂不可用"), std::string::npos) << refused;
  EXPECT_EQ(game_tree(), placed);

  stdfs::remove_all(left);
  // Another runtime operation of the program (the repair check a changed
  // game folder starts) may hold the runtime for a moment: the restore
  // then answers busy, and is asked again.
  std::string text;
  const auto busy_until = std::chrono::steady_clock::now() + 30s;
  do {
    text = json::to_text(invoke("runtime_restore_all", args));
    if (text.find("工具正在安装或Lanternhall正在退出") == std::string::npos) break;
    std::this_thread::sleep_for(500ms);
  } while (std::chrono::steady_clock::now() < busy_until);
  ASSERT_NE(text.find(R"(["ok")"), std::string::npos) << text << program_log();
  EXPECT_EQ(text.find(R"("removed":0)"), std::string::npos) << text;
  EXPECT_NE(state_text().find(R"("modId": "lantern-lights")"), std::string::npos) << state_text();
}

// The program this run's driver started: its child running the program's
// file; -1 when there is none.
int program_of_this_run_pid(pid_t driver) {
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file_text(e.path() / "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    std::error_code link_ec;
    if (parent == driver && stdfs::read_symlink(e.path() / "exe", link_ec) == stdfs::path(RIDOD_PROGRAM)) {
      return std::atoi(name.c_str());
    }
  }
  return -1;
}

// Packages large enough that a download ended part-way has bytes on disk,
// whose second half the stand-in holds back while it is slow.
class ModsPageLargePackageRun : public ModsPageRun {
protected:
  ModsPageLargePackageRun() { package_size_ = testing::maker::ModPackageSize::large; }
  int program_of_this_run() const { return program_of_this_run_pid(driver_); }
  std::vector<std::string> stand_in_arguments() override {
    auto arguments = ModsPageRun::stand_in_arguments();
    for (const char* a : {"--large-mod-packages", "--slow-ms", "600000"}) arguments.emplace_back(a);
    return arguments;
  }
};

// The program ended mid-download keeps what came in: the next install,
// after a new start, asks the stand-in for the rest only, and the mod is
// installed from the whole, verified package.
TEST_F(ModsPageLargePackageRun, ADownloadCutByTheProgramsEndResumesAtTheNextInstall) {
  ASSERT_TRUE(session_.has_value()) << "the program did not start; its log:\n" << program_log();
  watch_window_errors();
  ASSERT_NO_FATAL_FAILURE(publish_runtime());
  ASSERT_TRUE(set_stand_in_fault("mod-package", "slow"));
  ASSERT_NO_FATAL_FAILURE(install_from_details("lantern-lights"));

  // The first half is on disk, the second waits: the program is killed.
  const auto downloads = local() / "mods" / "downloads";
  const auto part_size = [&]() -> std::uintmax_t {
    std::error_code ec;
    for (const auto& e : stdfs::recursive_directory_iterator(downloads, ec)) {
      if (e.path().filename() == "package.zip.part" && e.file_size(ec) > 0) return e.file_size(ec);
    }
    return 0;
  };
  const auto listing = [&] {
    std::string out;
    std::error_code ec;
    for (const auto& e : stdfs::recursive_directory_iterator(local() / "mods", ec)) {
      out += stdfs::relative(e.path(), local()).string() + (e.is_regular_file() ? " " + std::to_string(e.file_size()) : "") + "\n";
    }
    return out + "asked: " + read_file_text(state_ / "mod-package-requests.txt");
  };
  ASSERT_TRUE(wait_until([&] { return part_size() > 0; }, 60s)) << listing() << window_report() << "\n" << program_log();
  const int program = program_of_this_run();
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !process_alive(program); }, 30s));
  // What came in is what the file holds once the program is gone: until
  // the kill it may still have been writing the first half.
  const std::uintmax_t kept = part_size();
  ASSERT_GT(kept, 0u) << listing();
  ASSERT_TRUE(set_stand_in_fault("mod-package", "none"));

  // A new start and the same install again.
  ASSERT_NO_FATAL_FAILURE(restart());
  watch_window_errors();
  ASSERT_NO_FATAL_FAILURE(install_from_details("lantern-lights"));
  ASSERT_EQ(wait_for("const a = " + area + ";"
                     "return a && a.querySelector('.mods-row[data-mod=lantern-lights]') ? 'yes' : 'not listed';",
                     60s),
            "yes")
      << failure_records() << program_log();
  ASSERT_TRUE(wait_until([&] { return placed_now("lantern-lights"); }, 60s)) << failure_records() << program_log();
  EXPECT_EQ(entries_below(local() / "mods" / "store" / "lantern-lights"), 1u);

  // The stand-in answered the whole package once, then only the rest:
  // from past 0, and no further than what had come in.
  std::istringstream asked(read_file_text(state_ / "mod-package-requests.txt"));
  std::vector<std::pair<std::string, std::uintmax_t>> answers;
  std::string mod;
  for (std::uintmax_t first = 0; asked >> mod >> first;) answers.emplace_back(mod, first);
  ASSERT_EQ(answers.size(), 2u) << read_file_text(state_ / "mod-package-requests.txt");
  EXPECT_EQ(answers[0], (std::pair<std::string, std::uintmax_t>{"lantern-lights", 0}));
  EXPECT_EQ(answers[1].first, "lantern-lights");
  EXPECT_GT(answers[1].second, 0u);
  EXPECT_LE(answers[1].second, kept);
}

// The same run with the program's sanitizer reports (in a build that has
// them) written to files of the private home, where the test reads them.
class ModsPageQuitRun : public ModsPageLargePackageRun {
protected:
  std::map<std::string, std::string> program_environment() override {
    auto env = ModsPageLargePackageRun::program_environment();
    add_sanitizer_report_files(env, home_.path() / "sanitizer");
    return env;
  }
  std::string sanitizer_errors() const { return e2e::sanitizer_errors(home_.path() / "sanitizer"); }
};

// The player quits while a mod's package is half-way in (the program's
// download of it lends its source, options and control to the transfer
// until it ends). The exit is refused while the install runs, as while a
// tool installs, and asked again until it is taken; it then completes by
// itself, with no sanitizer report and no unclean-exit marker, and the
// install's state is the old one or the new one: after the next start the
// mod is in place from a whole package.
TEST_F(ModsPageQuitRun, AQuitAskedWhileAModPackageDownloadsEndsCleanlyOnceTaken) {
  ASSERT_TRUE(session_.has_value()) << "the program did not start; its log:\n" << program_log();
  watch_window_errors();
  ASSERT_NO_FATAL_FAILURE(publish_runtime());
  ASSERT_TRUE(set_stand_in_fault("mod-package", "slow"));
  ASSERT_NO_FATAL_FAILURE(install_from_details("lantern-lights"));
  const auto downloads = local() / "mods" / "downloads";
  const auto part_found = [&] {
    std::error_code ec;
    for (const auto& e : stdfs::recursive_directory_iterator(downloads, ec)) {
      if (e.path().filename() == "package.zip.part" && e.file_size(ec) > 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until(part_found, 60s)) << window_report() << "\n" << program_log();

  // The deferred exit, as a request to end from outside takes it. While a
  // tool installs the exit is refused (the player asks again): the request
  // is repeated until one is taken.
  const int program = program_of_this_run();
  ASSERT_GT(program, 0);
  ASSERT_TRUE(end_from_outside(program))
      << "the exit did not complete; its log:\n" << program_log();
  EXPECT_FALSE(stdfs::exists(roaming() / "logs" / "running.json")) << "an unclean-exit marker was left";
  EXPECT_EQ(sanitizer_errors(), "");

  // Old or new: the mod is either in place from its whole package, or not
  // at all and the next start installs it.
  const bool installed_before_the_end = placed_now("lantern-lights");
  ASSERT_TRUE(set_stand_in_fault("mod-package", "none"));
  ASSERT_NO_FATAL_FAILURE(restart());
  watch_window_errors();
  if (!installed_before_the_end) {
    ASSERT_NO_FATAL_FAILURE(install_from_details("lantern-lights"));
  }
  ASSERT_TRUE(wait_until([&] { return placed_now("lantern-lights"); }, 60s)) << failure_records() << program_log();
  EXPECT_EQ(entries_below(local() / "mods" / "store" / "lantern-lights"), 1u);
  EXPECT_EQ(sanitizer_errors(), "");
}

// The game's exit can meet the mods' slot held by another operation: here
// an install whose package download the stand-in holds back half-way. The
// repair after the exit is then owed, not failed: it is asked again at
// every cycle of the process watcher while the slot stays taken, and once
// the install has given up (the stand-in gone) the next cycle places the
// mod enabled while the game ran.
TEST_F(ModsPageLargePackageRun, AnEnableAskedWhileTheGameRunsReachesTheGameWhenTheExitsRepairMetTheModsSlot) {
  ASSERT_TRUE(session_.has_value()) << "the program did not start; its log:\n" << program_log();
  watch_window_errors();
  ASSERT_NO_FATAL_FAILURE(publish_runtime());
  ASSERT_NO_FATAL_FAILURE(install_from_details("lantern-lights"));
  ASSERT_TRUE(wait_until([&] { return placed_now("lantern-lights"); }, 60s)) << failure_records() << program_log();
  ASSERT_EQ(flip("lantern-lights", true), "yes");
  ASSERT_EQ(switch_settled(false), "yes") << failure_records() << program_log();
  const StateStamp switched = state_stamp();
  ASSERT_FALSE(placed_now("lantern-lights"));
  ASSERT_NO_FATAL_FAILURE(wait_for_runtime_pass_after(switched));

  const auto game = root_ / "Bin" / "PBZ.exe";
  stdfs::copy_file(LAUNCH_STUB_GAME, game);
  stdfs::permissions(game, stdfs::perms::owner_all);
  game_pid_ = start_process({game.string(), "ignore"}, {});
  ASSERT_GT(game_pid_, 0);
  ASSERT_EQ(wait_for("const p = document.querySelector('[data-page=game][data-game=pbz]');"
                     "return p && [...p.querySelectorAll('button')].some(e => e.textContent === '游戏运行中') ? 'yes' :"
                     " 'not running yet';",
                     60s),
            "yes")
      << window_report() << "\n" << program_log();
  ASSERT_EQ(flip("lantern-lights", false), "yes") << state_text() << program_log();
  ASSERT_TRUE(wait_until([&] { return state_text().find(R"("pending": true)") != std::string::npos; }, 60s))
      << state_text() << failure_records() << program_log();
  ASSERT_FALSE(placed_now("lantern-lights"));

  // Another mod's install takes the slot and waits half-way through its package.
  ASSERT_TRUE(set_stand_in_fault("mod-package", "slow"));
  ASSERT_EQ(run_text("window.__heldInstall = null;"
                     "window.__RIDOD_IPC__.invoke('mods_install', " +
                     json::to_text(json::Value(json::Object{{"game", json::Value("pbz")},
                                                            {"root", json::Value(root_.string())},
                                                            {"modIds", json::Value(json::Array{json::Value("picture-faults")})},
                                                            {"replace", json::Value(json::Array{})}})) +
                     ").then(v => { window.__heldInstall = ['ok', v]; }, e => { window.__heldInstall = ['err', e]; });"
                     "return 'asked';"),
            "asked");
  const auto downloads = local() / "mods" / "downloads";
  const auto part_found = [&] {
    std::error_code ec;
    for (const auto& e : stdfs::recursive_directory_iterator(downloads, ec)) {
      if (e.path().filename() == "package.zip.part" && e.file_size(ec) > 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until(part_found, 60s)) << program_log();

  // The game ends while the install holds the slot: its repair meets the
  // slot, and meets it again at the following cycles, being owed.
  const auto busy_repairs = [&] {
    const std::string log = program_log();
    const std::string line = "[runtime] repair check failed: ";
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
      const auto end = log.find('\n', at);
      if (log.substr(at, end - at).find("Mod 操作尚未完成") != std::string::npos) ++n;
    }
    return n;
  };
  const std::size_t busy_before = busy_repairs();
  ::kill(game_pid_, SIGKILL);
  (void)wait_for_exit(game_pid_, 10s);
  game_pid_ = -1;
  ASSERT_TRUE(wait_until([&] { return busy_repairs() >= busy_before + 2; }, 30s)) << program_log();
  EXPECT_FALSE(placed_now("lantern-lights"));

  // The stand-in goes: the install fails and gives the slot back.
  stop_process(stand_in_);
  stand_in_ = -1;
  ASSERT_EQ(wait_for("return window.__heldInstall ? JSON.stringify(window.__heldInstall[0]) : 'waiting';", 90s),
            "\"err\"")
      << program_log();
  // The owed repair follows at the watcher's next cycles, well before any
  // periodic check would look at the folder again.
  ASSERT_TRUE(wait_until([&] { return placed_now("lantern-lights"); }, 20s))
      << state_text() << failure_records() << program_log();
  ASSERT_TRUE(wait_until([&] { return state_text().find(R"("appliedEnabled": true)") != std::string::npos; }, 30s))
      << state_text();
  EXPECT_NE(state_text().find(R"("pending": false)"), std::string::npos) << state_text();
}

// A switch-off the program ended in the middle of, once the game folder
// had changed, and a start whose own repair cannot settle it: that repair
// finds the game-side journal of the transaction in use (the program's
// file layer told so once, at its first read there), so the transaction
// stays unfinished until something else of the program settles it.
class ModsPageUnfinishedRun : public ModsPageRun {
protected:
  std::map<std::string, std::string> program_environment() override {
    auto env = ModsPageRun::program_environment();
    env.insert_or_assign("RIDOD_HOLD_AT", "mods-transaction.after-runtime-step");
    env.insert_or_assign("RIDOD_HOLD_FILE", hold_file().string());
    env.insert_or_assign("RIDOD_FAULT_AT", "open_read:32:1:" + game_journal().string());
    return env;
  }
  stdfs::path hold_file() const { return home_.path() / "hold-mods-transaction"; }
  std::string root_id() const { return text::hash_normalized_root_path(root_.string()); }
  stdfs::path transaction() const { return local() / "mods" / "transactions" / ("pbz-" + root_id()); }
  stdfs::path game_journal() const { return transaction() / "game" / "active.json"; }
  std::string root_args(const stdfs::path& root) const {
    return json::to_text(json::Value(json::Object{{"game", json::Value("pbz")}, {"root", json::Value(root.string())}}));
  }

  void leave_an_unfinished_switch_off() {
    ASSERT_TRUE(session_.has_value()) << "the program did not start; its log:\n" << program_log();
    watch_window_errors();
    ASSERT_NO_FATAL_FAILURE(publish_runtime());
    ASSERT_NO_FATAL_FAILURE(install_from_details("lantern-lights"));
    ASSERT_TRUE(wait_until([&] { return placed_now("lantern-lights"); }, 60s)) << failure_records() << program_log();
    ASSERT_EQ(switch_settled(true), "yes") << failure_records();
    ASSERT_TRUE(wait_until([&] { return entries_below(local() / "mods" / "transactions") == 0; }, 60s));
    ASSERT_NE(state_text().find(R"("installId": ")" + root_id() + "\""), std::string::npos) << state_text();
    installed_ = game_tree();

    // The switch-off stops once it has taken the mod out of the game, and
    // the program ends there. Another operation of the program may reach
    // that step first (the runtime's repair after the install, its state
    // still naming the mod on): it is let go, the switch-off ends, the mod
    // is switched on again and the switch-off asked once more.
    const auto reached = hold_file().string() + ".reached";
    bool held_switch_off = false;
    for (int attempt = 0; attempt < 3 && !held_switch_off; ++attempt) {
      stdfs::remove(reached);
      write_home_text(hold_file(), "hold");
      ASSERT_EQ(flip("lantern-lights", true), "yes");
      ASSERT_TRUE(wait_until([&] { return stdfs::exists(reached); }, 60s)) << failure_records() << program_log();
      held_switch_off = state_text().find(R"("appliedEnabled": false)") != std::string::npos;
      if (held_switch_off) break;
      stdfs::remove(hold_file());
      ASSERT_EQ(switch_settled(false), "yes") << failure_records();
      ASSERT_EQ(flip("lantern-lights", false), "yes");
      ASSERT_EQ(switch_settled(true), "yes") << failure_records();
      ASSERT_TRUE(wait_until([&] { return entries_below(local() / "mods" / "transactions") == 0; }, 60s));
      installed_ = game_tree();
    }
    ASSERT_TRUE(held_switch_off) << state_text();
    const int program = program_of_this_run_pid(driver_);
    ASSERT_GT(program, 0);
    ASSERT_EQ(::kill(program, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return !process_alive(program); }, 30s));
    stdfs::remove(hold_file());
    ASSERT_TRUE(stdfs::exists(game_journal()));
    ASSERT_FALSE(placed_now("lantern-lights"));
    ASSERT_NE(state_text().find(R"("appliedEnabled": false)"), std::string::npos) << state_text();

    // The next start's repair of the root fails on the journal and says so
    // in the root's runtime status; the transaction stays.
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_TRUE(session_.has_value()) << "the program did not start again; its log:\n" << program_log();
    std::string status;
    ASSERT_TRUE(wait_until(
        [&] {
          status = json::to_text(invoke("runtime_status", root_args(root_)));
          return status.find("inUse") != std::string::npos;
        },
        90s))
        << status << "\n" << program_log();
    ASSERT_TRUE(stdfs::exists(game_journal()));
    ASSERT_FALSE(placed_now("lantern-lights"));
  }

  // The answer to a runtime command, asked again while another runtime
  // operation of the program holds the runtime for a moment, and while a
  // game process runs: these runs start no game, so one that runs is a stub
  // of another run on the same machine, which the removal's check of every
  // process of the game rightly counts.
  std::string answer_when_free(const std::string& command, const std::string& args) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + 120s;
    do {
      text = json::to_text(invoke(command, args));
      if (text.find("工具正在安装或Lanternhall正在退出") == std::string::npos &&
          text.find("运行库操作尚未完成") == std::string::npos && text.find("GameRunning") == std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(500ms);
    } while (std::chrono::steady_clock::now() < until);
    return text;
  }

  // The switch-off rolled back: the state names the mod on as before it,
  // the game folder is as it was before it (the runtime and the mod in
  // place: the state still names a mod of this folder), and the
  // transaction is gone.
  void expect_the_switch_off_rolled_back() {
    EXPECT_FALSE(stdfs::exists(transaction())) << program_log();
    EXPECT_NE(state_text().find(R"("appliedEnabled": true)"), std::string::npos) << state_text();
    EXPECT_EQ(state_text().find(R"("appliedEnabled": false)"), std::string::npos) << state_text();
    EXPECT_EQ(game_tree(), installed_);
    EXPECT_TRUE(placed_now("lantern-lights"));
  }

  std::map<std::string, std::string> installed_;
};

// The removal of the game's tool, asked while the transaction is
// unfinished, settles it before it looks at the game's roots; the runtime
// then stays for the folder's mod.
TEST_F(ModsPageUnfinishedRun, TheRemovalOfTheGamesToolSettlesTheUnfinishedTransactionFirst) {
  ASSERT_NO_FATAL_FAILURE(leave_an_unfinished_switch_off());
  const std::string removed = answer_when_free("ext_tool_remove", R"({"id":"harbor-helper","purge":false})");
  ASSERT_NE(removed.find(R"(["ok")"), std::string::npos) << removed << "\n" << program_log();
  EXPECT_NE(removed.find(R"("step":"restore","success":true)"), std::string::npos) << removed;
  expect_the_switch_off_rolled_back();
}

// The runtime's restore of another folder of the game settles the
// unfinished transaction of this one first.
TEST_F(ModsPageUnfinishedRun, TheRestoreOfAnotherFolderOfTheGameSettlesThisFoldersTransactionFirst) {
  ASSERT_NO_FATAL_FAILURE(leave_an_unfinished_switch_off());
  const auto other = home_.path() / "Other Library" / "Harbor Game";
  stdfs::create_directories(other);
  const std::string restored = answer_when_free("runtime_restore_all", root_args(other));
  ASSERT_NE(restored.find(R"(["ok")"), std::string::npos) << restored << "\n" << program_log();
  expect_the_switch_off_rolled_back();
}

// "lantern-lights" requires "picture-faults" in this catalogue (not
// "harbor-helper": a tool's id, which the mods leave out).
class ModsPageDependencyRun : public ModsPageRun {
protected:
  std::vector<std::string> stand_in_arguments() override {
    auto arguments = ModsPageRun::stand_in_arguments();
    arguments.emplace_back("--mods-required-dependency");
    return arguments;
  }
};

// The install of a mod takes the mod it requires with it, in one
// operation: both listed, both in the store with their receipts, both
// placed into the game with the runtime.
TEST_F(ModsPageDependencyRun, AModIsInstalledTogetherWithTheModItRequires) {
  ASSERT_TRUE(session_.has_value()) << "the program did not start; its log:\n" << program_log();
  watch_window_errors();
  ASSERT_NO_FATAL_FAILURE(publish_runtime());
  ASSERT_TRUE(entries_below(local() / "mods" / "store") == 0);
  ASSERT_NO_FATAL_FAILURE(install_from_details("lantern-lights"));
  ASSERT_EQ(wait_for("const a = " + area + "; if (!a) return 'no area';"
                     "return a.querySelector('.mods-row[data-mod=lantern-lights]') &&"
                     " a.querySelector('.mods-row[data-mod=picture-faults]') ? 'yes' : 'listed: ' +"
                     " [...a.querySelectorAll('.mods-row')].map(e => e.dataset.mod).join(',');",
                     60s),
            "yes")
      << failure_records() << program_log();
  for (const std::string mod : {"lantern-lights", "picture-faults"}) {
    SCOPED_TRACE(mod);
    EXPECT_TRUE(wait_until([&] { return placed_now(mod); }, 60s)) << failure_records();
    EXPECT_NE(state_text().find(R"("modId": ")" + mod + "\""), std::string::npos) << state_text();
    EXPECT_EQ(entries_below(local() / "mods" / "store" / mod), 1u);
  }
  EXPECT_EQ(entries_below(local() / "mods" / "receipts"), 2u);
  EXPECT_TRUE(stdfs::exists(root_ / "Bin" / "ue4ss" / "UE4SS.dll"));
}

// One mod's receipt damaged locks nothing: after a new start the page
// still lists "picture-faults" as it was, the start-up repair of the game
// folder goes through (the damaged mod set aside, the other still placed),
// and the page removes the damaged "lantern-lights" and then the other,
// leaving the game folder as it was before the install.
TEST_F(ModsPageDependencyRun, AGameFolderWithOneDamagedReceiptStillRemovesItsOtherModAndTheDamagedOne) {
  ASSERT_TRUE(session_.has_value()) << "the program did not start; its log:\n" << program_log();
  watch_window_errors();
  ASSERT_NO_FATAL_FAILURE(publish_runtime());
  const auto before = game_tree();
  ASSERT_NO_FATAL_FAILURE(install_from_details("lantern-lights"));
  ASSERT_TRUE(wait_until([&] { return placed_now("lantern-lights") && placed_now("picture-faults"); }, 60s))
      << failure_records() << program_log();
  ASSERT_EQ(switch_settled(true), "yes") << failure_records();
  ASSERT_TRUE(wait_until([&] { return entries_below(local() / "mods" / "transactions") == 0; }, 60s));
  const std::string shown = row_text_without_picture("picture-faults");
  ASSERT_EQ(shown.find("not listed"), std::string::npos) << shown;

  // The receipt of "lantern-lights" (compact text: its own id once, as "id").
  stdfs::path receipt;
  for (const auto& e : stdfs::directory_iterator(local() / "mods" / "receipts")) {
    if (read_file_text(e.path()).find(R"("id":"lantern-lights")") != std::string::npos) receipt = e.path();
  }
  ASSERT_FALSE(receipt.empty());
  // A repair that met the mods' slot taken by the page's own operations is
  // owed, not failed: only the other failures count.
  const auto repairs_failed = [&] {
    const std::string log = program_log();
    const std::string line = "[runtime] repair check failed: ";
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
      const auto end = log.find('\n', at);
      if (log.substr(at, end - at).find("Mod 操作尚未完成") == std::string::npos) ++n;
    }
    return n;
  };
  const std::size_t failed_before = repairs_failed();
  // Damaged before the start, so the start-up repair of the root meets it
  // whatever the machine's load.
  ASSERT_NO_FATAL_FAILURE(restart([&] { write_home_text(receipt, "{"); }));
  ASSERT_TRUE(session_.has_value()) << "the program did not start again; its log:\n" << program_log();
  watch_window_errors();

  ASSERT_NO_FATAL_FAILURE(open_game_page());
  ASSERT_EQ(wait_for("const a = " + area + "; if (!a) return 'no area';"
                     "const r = a.querySelector('.mods-row[data-mod=picture-faults]');"
                     "if (!r) return 'not listed: ' + a.textContent;"
                     "const t = " + text_without_picture("r") + ";"
                     "return t === " + json::to_text(json::Value(shown)) + " ? 'yes' : t;",
                     60s),
            "yes")
      << window_report() << "\n" << failure_records() << program_log();
  EXPECT_TRUE(placed_now("picture-faults"));

  // The damaged mod's own removal, then the other's: nothing is left.
  ASSERT_NO_FATAL_FAILURE(remove_from_details("lantern-lights"));
  EXPECT_EQ(state_text().find("lantern-lights"), std::string::npos) << state_text() << failure_records();
  EXPECT_TRUE(placed_now("picture-faults"));
  ASSERT_NO_FATAL_FAILURE(close_details());
  ASSERT_NO_FATAL_FAILURE(remove_from_details("picture-faults"));
  EXPECT_EQ(state_text().find("picture-faults"), std::string::npos) << state_text() << failure_records();
  EXPECT_EQ(entries_below(local() / "mods" / "receipts"), 0u);
  EXPECT_TRUE(wait_until([&] { return game_tree() == before; }, 30s)) << failure_records() << program_log();
  // No repair of the folder failed on the damaged receipt meanwhile.
  EXPECT_EQ(repairs_failed(), failed_before) << program_log();
  EXPECT_EQ(failure_records(), "");
}

}  // namespace
}  // namespace ridod::e2e

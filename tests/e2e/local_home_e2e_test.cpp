// The newcomer's road, `scripts/run --local-services`, as the program
// meets it: the fixture home is planted by the script's own planting step
// (scripts/plant-local-home, from this build tree's programs) and the real
// program, against the stand-in, must find in it every game the road
// promises: Lost Ark, Path of Exile and GTA6's page game in Steam's main
// library, Path of Exile 2 in a second library, the page game's folder a
// managed installation, and, where the Windows stub game is built and Wine
// is installed, Path of Exile's own client in a Wine prefix.
//
// The road's plan (`scripts/run --local-services --plan`) says what it
// builds: every build step in one tree, the planting step from that tree;
// and how to sign in, which is tried against the stand-in: the phone
// number and code, and the account and password it prints, sign in, and
// the account answered is the one it names.
//
// The road itself: the stand-in started with the arguments the script
// gives it (scripts/local-stand-in-arguments) and what needs the home
// published as the script publishes it (scripts/publish-local-services);
// once the catalogues are read, the home page shows every planted install
// as a card with a cover that decodes, the localized ones with their
// localization on offer, the count over the cards naming as many, the
// carousel above them with the two promotions of the games list, and the
// program holds the tools catalogue with the tools and runtimes the road
// offers; the sign-in dialog's WeChat code is a QR code the web view draws;
// Aion 2's page offers its voice pack; VevidovORO's community mods
// show pictures that decode and one installs into the planted game; GTA6's
// planted managed installation reads its mods and its release's library,
// with its registration sound; GTA6's page game running reads as running
// on GTA6's page only; GTA6 started from its page runs through the runtime
// its managed slot holds, and the page's stop ends it.
// Its tools install as a player installs them: the doctor from GTA6's
// block page, and Lost Ark's tool, whose installer is signed by the run's
// own signer and checked against it, from its card; each through Wine.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <regex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "blocks/game/installations.hpp"
#include "blocks/game/managed_launch.hpp"
#include "core/crypto/sha256.hpp"
#include "stand_in_home.hpp"
#include "support/maker_services/gta6_mod_library.hpp"
#include "support/maker_services/documents.hpp"
#include "support/maker_services/qr_picture.hpp"
#include "support/maker_services/qr_reading.hpp"
#include "support/windowed_wine_program.hpp"

namespace ridod::e2e {
namespace {

using namespace std::chrono_literals;

// What a command prints on its standard output, and its exit status.
std::pair<std::string, int> command_output(const std::string& command) {
  std::string out;
  int status = -1;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    status = ::pclose(pipe);
  }
  return {out, status};
}

std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A text value of a Wine prefix's registry as the prefix's Wine holds it
// now (through its running server when one runs): the text after "REG_SZ"
// on the value's line of "wine reg query"; none when the query fails.
std::optional<std::string> prefix_registry_text(const std::filesystem::path& prefix, const std::string& key,
                                                const std::string& name) {
  const auto [out, status] = command_output("WINEPREFIX=" + shell_quoted(prefix.string()) +
                                            " WINEDEBUG=-all wine reg query " + shell_quoted(key) + " /v " +
                                            shell_quoted(name) + " 2>/dev/null");
  if (status != 0) return std::nullopt;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto type = line.find("REG_SZ");
    if (type == std::string::npos || line.find(name) == std::string::npos) continue;
    const auto value = line.find_first_not_of(' ', type + 6);
    return value == std::string::npos ? std::string() : line.substr(value);
  }
  return std::nullopt;
}

// The tree of one cmake step of the plan: "-B <tree>", "--build <tree>",
// or the preset's own tree ("build/<preset>") when none is named.
std::string build_tree_of(const std::vector<std::string>& words) {
  std::string preset;
  for (std::size_t i = 1; i + 1 < words.size(); ++i) {
    if (words[i] == "-B" || (words[i] == "--build" && !words[i + 1].starts_with("-"))) return words[i + 1];
    if (words[i] == "--preset") preset = words[i + 1];
  }
  return preset.empty() ? std::string() : std::string(RIDOD_SOURCE_ROOT) + "/build/" + preset;
}

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

class LocalHomeRun : public StandInHomeRun {
protected:
  void TearDown() override {
    StandInHomeRun::TearDown();
    // The planting's Wine prefix has no server left: `wineserver -w`
    // waited for it; a failed planting may have left one.
    if (std::filesystem::exists(home_.path() / ".wine")) {
      (void)command_output("HOME=" + shell_quoted(home_.path().string()) + " WINEPREFIX=" +
                           shell_quoted((home_.path() / ".wine").string()) + " wineserver -k 2>/dev/null");
    }
  }

  void prepare_stand_in_home() override {
    for (const std::string& page_game : planted_page_games()) {
      const std::string command = "HOME=" + shell_quoted(home_.path().string()) + " DISPLAY=" + display_ + " " +
                                  shell_quoted(std::string(RIDOD_SOURCE_ROOT) + "/scripts/plant-local-home") + " " +
                                  shell_quoted(home_.path().string()) + " " + shell_quoted(RIDOD_BUILD_TREE) + " " +
                                  shell_quoted(page_game) + " 2>&1";
      const auto started = std::chrono::steady_clock::now();
      const auto [out, status] = command_output(command);
      std::printf("plant-local-home: %.1f s\n%s",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), out.c_str());
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    }
  }

  // The names the planting gives GTA6's page game, one planting each over
  // the same home (what was planted once is kept): this run's own name,
  // which the stand-in's page knows.
  virtual std::vector<std::string> planted_page_games() { return {page_game_executable()}; }

  // The folders `find_game_installs` answers for a game, sorted.
  std::vector<std::string> found_folders(const std::string& game) {
    const json::Value found = ok_value(invoke("find_game_installs", R"({"gameKey":")" + game + R"("})"));
    std::vector<std::string> folders;
    if (!found.is_array()) return folders;
    for (const auto& install : found.as_array()) folders.push_back(string_member(install, "path"));
    std::sort(folders.begin(), folders.end());
    return folders;
  }

  // A GET of the main page from the stand-in's web API: the answer's data
  // (null when it cannot be read).
  json::Value page_data(const std::string& path) {
    const json::Value got =
        session_
            ->run_async("const done = arguments[arguments.length - 1];"
                        "fetch('https://api.ridod.invalid" + path + "', {mode: 'cors'})"
                        ".then(async r => done(r.status === 200 ? await r.text() : ''), () => done(''));")
            .value_or(json::Value(""));
    auto answer = json::from_text<json::Value>(got.is_string() ? got.as_string() : std::string());
    const json::Value* data = answer && answer->is_object() ? answer->as_object().find("data") : nullptr;
    return data != nullptr ? *data : json::Value();
  }
  // The address of the catalogue's pack for a game's region.
  std::string pack_address(const std::string& game, int region) {
    const json::Value packs = page_data("/games/" + game + "/localization/languagePacks/public?serverRegionId=" +
                                        std::to_string(region));
    if (!packs.is_array()) return "";
    for (const auto& pack : packs.as_array()) {
      const json::Value* id = pack.is_object() ? pack.as_object().find("serverRegionId") : nullptr;
      if (id != nullptr && *id == json::Value(region)) return string_member(pack, "downloadURL");
    }
    return "";
  }

  // A POST of the main page to the stand-in's web API: [status, body].
  json::Value page_post(const std::string& path, const json::Value& body) {
    return session_
        ->run_async("const done = arguments[arguments.length - 1];"
                    "fetch('https://api.ridod.invalid" + path + "', {method: 'POST', mode: 'cors',"
                    " headers: {'Content-Type': 'application/json'}, body: " + json::to_text(json::Value(json::to_text(body))) +
                    "}).then(async r => done([r.status, await r.text()]), e => done(['failed', String(e)]));")
        .value_or(json::Value("no answer"));
  }
};

// The stand-in and the home as `scripts/run --local-services` has them.
class LocalServicesRoadRun : public LocalHomeRun {
protected:
  std::vector<std::string> stand_in_arguments() override {
    const auto [out, status] = command_output(shell_quoted(std::string(RIDOD_SOURCE_ROOT) +
                                                           "/scripts/local-stand-in-arguments") +
                                              " " + shell_quoted(RIDOD_BUILD_TREE));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    std::vector<std::string> args;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) args.push_back(line);
    }
    return args;
  }

  void prepare_stand_in_home() override {
    ASSERT_NO_FATAL_FAILURE(LocalHomeRun::prepare_stand_in_home());
    const auto [out, status] =
        command_output(shell_quoted(std::string(RIDOD_SOURCE_ROOT) + "/scripts/publish-local-services") + " " +
                       shell_quoted(state_.string()) + " " + shell_quoted(home_.path().string()) + " 2>&1");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  }

  // The stand-in's installer of the tool that must come signed, where
  // this tree signed one.
  static std::filesystem::path signed_installer() {
    return std::filesystem::path(RIDOD_BUILD_TREE) / "tests/e2e/wine_stub_tool_installer.signed.exe";
  }
  // The signed tool's card on the shown game page: one of its data fields.
  std::string compass_card(const std::string& field) {
    return run_text("const card = document.querySelector('li.tool-card[data-tool=\"" +
                    std::string(testing::signed_tool_id) + "\"]');"
                    "return card ? String(card.dataset." + field + ") : 'no card';");
  }
};

TEST_F(LocalServicesRoadRun, OnceTheCataloguesAreReadEveryPlantedInstallIsACardOfTheHomePage) {
  ASSERT_TRUE(wait_until(
      [&] { return run_text("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;") == "complete object"; },
      30s));
  // Game, region, and whether its card offers a localization.
  struct Card {
    std::string game;
    int region;
    bool localized;
  };
  // Throne and Liberty's Steam install is its international region,
  // though its regions carry no key the finder's hint could name.
  std::vector<Card> cards{{"lostark", 1, true},        {"throneAndLiberty", 1, true}, {"poe1", 5, true},
                          {"poe2", 9011, true},        {"aion2", 9003, true},         {"pbz", 9031, false}};
  if (std::filesystem::exists(home_.path() / ".wine/drive_c/Games/Path of Exile/PathOfExile.exe")) {
    cards.push_back({"poe1", 2, true});
  }
  json::Array wanted;
  for (const auto& card : cards) {
    wanted.emplace_back(json::Object{{"game", card.game}, {"region", std::to_string(card.region)}, {"localized", card.localized}});
  }
  // Every card drawn, each localized one with its "汉化" badge (drawn only
  // for a localization the catalogue offers), no catalogue failed, and
  // the count naming the cards.
  const std::string seen = wait_for(
      "const wanted = " + json::to_text(json::Value(std::move(wanted))) + ";"
      "const drawn = [...document.querySelectorAll('.game-card')];"
      "const missing = wanted.filter(w => { const c = drawn.find(d => d.dataset.game === w.game &&"
      "  d.dataset.region === w.region); if (!c) return true;"
      "  return w.localized && ![...c.querySelectorAll('.tool-badge')].some(b => b.textContent.includes('汉化')); });"
      "if (missing.length > 0) return 'missing ' + JSON.stringify(missing) + ' of ' +"
      "  drawn.map(d => d.dataset.game + ':' + d.dataset.region).join(' ');"
      "if (drawn.length !== wanted.length) return 'more cards: ' + drawn.map(d => d.dataset.game + ':' + d.dataset.region).join(' ');"
      "if (document.querySelector('.home__catalog-error')) return 'a catalogue failed';"
      "const scan = document.querySelector('.home__scan');"
      "return scan && scan.textContent === '查找完成：找到 ' + wanted.length + ' 个安装' ? 'yes' :"
      "  'scan line ' + (scan ? scan.textContent : 'none');",
      120s);
  ASSERT_EQ(seen, "yes") << program_log();
  // The road's games list promotes Lost Ark and Path of Exile in a window
  // around today: the carousel shows their two slides, in their order, and
  // none of the built-in ones that stand in for a list without promotions.
  EXPECT_EQ(wait_for("const row = document.querySelector('ul.promos[aria-label=\"推荐\"]');"
                     "if (!row) return 'no carousel';"
                     "const slides = [...row.querySelectorAll('.promo')].map(s => s.dataset.promo).join(' ');"
                     "return slides === 'backend-promo:5 backend-promo:2' ? 'yes' : 'slides: ' + slides;",
                     30s),
            "yes")
      << program_log();
  // Every card's cover is a picture the web view decoded: the road's
  // stand-in serves every game's store picture whole.
  EXPECT_EQ(wait_for("const bad = [...document.querySelectorAll('.game-card')].filter(c => {"
                     "  const picture = c.querySelector('img.game-card__cover');"
                     "  return !picture || !picture.complete || picture.naturalWidth === 0; });"
                     "return bad.length === 0 ? 'yes' : 'no picture on ' +"
                     "  bad.map(c => c.dataset.game + ':' + c.dataset.region).join(' ');",
                     60s),
            "yes")
      << program_log();
  // The page fades in: kept once it has settled.
  std::this_thread::sleep_for(2s);
  keep("e2e-local-road-home.png");

  // The program holds the catalogue the road publishes: the page's tools
  // and the tool that needs Lost Ark's runtime; and the runtimes of Lost
  // Ark and VevidovORO, built for the planted programs, are known for
  // their folders.
  const std::string manifest = json::to_text(ok_value(invoke("ext_tools_manifest", R"({"refresh":false})")));
  for (const std::string& id :
       std::vector<std::string>{"harbor-helper", "cleaner", std::string(testing::game_mod_tool_id)}) {
    EXPECT_NE(manifest.find(id), std::string::npos) << id << " not in " << manifest;
  }
  if (std::filesystem::exists(std::filesystem::path(RIDOD_BUILD_TREE) / "tests/e2e/wine_stub_tool_installer.exe")) {
    EXPECT_NE(manifest.find(testing::page_installer_tool_id), std::string::npos) << manifest;
  }
  // The road's first way in, as it prints it: the phone number gets a
  // code (its countdown runs), and the code signs the player in.
  const auto [plan, plan_status] =
      command_output(shell_quoted(std::string(RIDOD_SOURCE_ROOT) + "/scripts/run") + " --local-services --plan");
  std::smatch phone;
  ASSERT_TRUE(std::regex_search(plan, phone, std::regex("phone number ([0-9]+) and the code ([0-9]+)"))) << plan;
  ASSERT_EQ(wait_for("if (document.querySelector('.signin-dialog input[name=phone]')) return 'yes';"
                     "const b = [...document.querySelectorAll('.titlebar button')]"
                     ".find(e => e.textContent.includes('登录 / 注册'));"
                     "if (!b) return 'no sign-in button'; b.click(); return 'pressed';"),
            "yes");
  // Beside it, once the agreement is ticked, the WeChat code: a picture the
  // web view decoded, and a QR code a phone reads, naming the stand-in's
  // scan address of its ticket. Unticked again, the code is no longer
  // asked after, so the stand-in's phone never confirms it and the phone
  // number signs in below.
  const std::string tick = "const tick = document.querySelector('.signin-dialog [data-testid=consent-tick]');";
  ASSERT_EQ(wait_for(tick + "if (tick && !tick.checked) { tick.click(); return 'ticked'; }"
                     "const p = document.querySelector('.signin-dialog img[alt=\"微信二维码\"]');"
                     "if (!p) return 'no code picture';"
                     "return p.complete && p.naturalWidth > 0 ? 'yes' : 'not decoded';",
                     30s),
            "yes")
      << program_log();
  {
    const std::string picture =
        run_text("return document.querySelector('.signin-dialog img[alt=\"微信二维码\"]').getAttribute('src');");
    const auto scanned = testing::maker::qr_reading::read_qr_address(picture);
    ASSERT_TRUE(std::holds_alternative<std::string>(scanned))
        << std::get<testing::maker::qr_reading::Refused>(scanned).reason;
    EXPECT_TRUE(std::get<std::string>(scanned).starts_with(
        testing::maker::wechat_scan_address("api.ridod.invalid", testing::maker::wechat_signin_scan_path, "")))
        << std::get<std::string>(scanned);
  }
  EXPECT_EQ(run_text(tick + "if (!tick || !tick.checked) return 'not ticked'; tick.click(); return 'unticked';"),
            "unticked");
  ASSERT_TRUE(type_text(".signin-dialog input[name=phone]", phone[1].str()));
  ASSERT_EQ(press(".signin-dialog", "发送"), "yes");
  EXPECT_EQ(wait_for("return [...document.querySelectorAll('.signin-dialog button')].some(b => /^[0-9]+s$/.test("
                     "b.textContent)) ? 'yes' : 'no countdown; toasts: ' + [...document.querySelectorAll("
                     "'[class*=toast]')].map(e => e.textContent).join(' / ');"),
            "yes");
  ASSERT_TRUE(type_text(".signin-dialog input[name=code]", phone[2].str()));
  EXPECT_EQ(send_sign_in_until_signed_in(), "yes")
      << run_text("return [...document.querySelectorAll('[class*=toast]')].map(e => e.textContent).join(' / ');")
      << program_log();

  const auto common = home_.path() / ".local/share/Steam/steamapps/common";
  // The catalogue's packs fit the planted folders: Lost Ark's font and
  // Aion 2's Steam locale pak are replaced from the addresses it names.
  const std::string lost_ark = std::filesystem::canonical(common / "LOST ARK").string();
  EXPECT_EQ(json::to_text(invoke("lostark_execute_localization",
                                 json::to_text(json::Value(json::Object{
                                     {"installPath", lost_ark}, {"downloadUrl", pack_address("lostark", 1)}})))),
            R"(["ok",true])")
      << program_log();
  EXPECT_EQ(read_file_text(common / "LOST ARK/EFGame/font.lpk"), "stand-in localized font");
  const std::string aion2 = std::filesystem::canonical(common / "AION2").string();
  const json::Value installed = invoke(
      "aion2_execute_localization",
      json::to_text(json::Value(json::Object{
          {"installPath", aion2}, {"downloadUrl", pack_address("aion2", 21)}, {"platform", "steam"}})));
  EXPECT_NE(json::to_text(installed).find(R"("status":"installed")"), std::string::npos)
      << json::to_text(installed) << program_log();
  EXPECT_EQ(read_file_text(common / "AION2/Aion2/Content/Paks/L10N/Text/zh-TW/pakchunk3-Windows_0_P.pak"),
            "stand-in chinese locale pak");
  for (const auto& [game, folder] : {std::pair{"lostark", "LOST ARK"}, std::pair{"pbz", "VevidovORO"}}) {
    const json::Value status = invoke(
        "runtime_status", json::to_text(json::Value(json::Object{
                              {"game", game}, {"root", std::filesystem::canonical(common / folder).string()}})));
    EXPECT_TRUE(status.is_array() && !status.as_array().empty() && status.as_array()[0] == json::Value("ok"))
        << game << ": " << json::to_text(status);
  }

  const std::string go_home =
      "const b = [...document.querySelectorAll('nav.sidebar button')].find(e => e.textContent.includes('首页'));"
      "if (!b) return 'no home button'; b.click();"
      "return document.querySelector('[data-page=library] .home__scan') ? 'yes' : 'opening';";

  // Aion 2's page offers its voice pack beside the localization: the
  // stand-in's manifest lists the clients a region names.
  ASSERT_EQ(wait_for(go_home), "yes");
  ASSERT_EQ(wait_for("const b = document.querySelector('.game-card[data-game=aion2] .game-card__open');"
                     "if (!b) return 'no Aion 2 card'; b.click(); return 'yes';"),
            "yes");
  EXPECT_EQ(wait_for("return document.querySelector('[data-page=game] .voice-panel') ? 'yes' : 'no voice panel';", 60s),
            "yes")
      << program_log();

  // VevidovORO's community mods from its page: the catalogue's pictures
  // decode, and a mod installs into the planted game.
  ASSERT_EQ(wait_for(go_home), "yes");
  ASSERT_NO_FATAL_FAILURE(open_pbz_page());
  EXPECT_EQ(click_for("mods-open", "mods-line"), "clicked");
  const std::string opened_line = frame_text("mods-line");
  ASSERT_TRUE(leave_block_frame());
  const std::string mods_area = "document.querySelector('.block-legacy-mods .mods-area')";
  ASSERT_EQ(wait_for("return " + mods_area + " ? 'yes' : 'no mods area';"), "yes") << opened_line;
  EXPECT_EQ(wait_for("const a = " + mods_area + "; if (!a) return 'no mods area';"
                     "const tiles = ['lantern-lights', 'future-tweaks'].map(m => a.querySelector("
                     "  '.mods-tile[data-mod=' + m + '] .mod-image img'));"
                     "if (tiles.some(p => !p)) return 'pictures not yet shown';"
                     "return tiles.every(p => p.complete && p.naturalWidth > 0) ? 'yes' : 'a picture did not decode';",
                     60s),
            "yes")
      << program_log();
  ASSERT_EQ(wait_for("const a = " + mods_area + "; if (!a) return 'no mods area';"
                     "const t = a.querySelector('.mods-tile[data-mod=lantern-lights] .mods-tile__open');"
                     "if (!t) return 'no tile'; t.click(); return 'yes';"),
            "yes");
  ASSERT_EQ(wait_for("const b = [...document.querySelectorAll('.mods-drawer button')].find(e => e.textContent === '安装');"
                     "if (!b) return 'no install button'; if (b.disabled) return 'not ready'; b.click(); return 'yes';",
                     60s),
            "yes")
      << program_log();
  EXPECT_EQ(wait_for("const a = " + mods_area + ";"
                     "return a && a.querySelector('.mods-row[data-mod=lantern-lights]') ? 'yes' :"
                     " 'not listed: ' + (a ? a.textContent : 'no area');",
                     120s),
            "yes")
      << run_text("return [...document.querySelectorAll('.mods-raw')].map(e => e.textContent).join(' | ');")
      << [&] {
           std::string records;
           std::error_code error;
           for (std::filesystem::directory_iterator it(local() / "mods" / "failures", error), end; !error && it != end;
                it.increment(error)) {
             records += read_file_text(it->path()) + "\n";
           }
           return records;
         }()
      << program_log();
  const auto pbz = common / "VevidovORO";
  bool placed = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(pbz)) {
    if (entry.path().filename() == "main.lua" && read_file_text(entry.path()) == "main of lantern-lights") placed = true;
  }
  EXPECT_TRUE(placed) << "the mod's script is not in " << pbz;

  // GTA6's managed installation is planted as the program leaves one (its
  // slot claimed, the engine's ledger): its page reads its mods and the
  // library of its release for the installation, and the host finds its
  // registration sound, so no "这处安装的登记需要修复。" line shows.
  ASSERT_EQ(wait_for(go_home), "yes");
  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  ASSERT_EQ(wait_frame_text("game-state", "ok ready"), "ok ready running 0") << program_log();
  EXPECT_EQ(click_for("mods-open", "mods-line"), "clicked");
  // The page's answer to the read (its line shows other words meanwhile).
  std::string mods_line;
  wait_until(
      [&] {
        mods_line = frame_text("mods-line");
        return mods_line.starts_with("还没装模组") || mods_line.starts_with("装了") || mods_line.starts_with("没能读到模组");
      },
      30s);
  EXPECT_TRUE(mods_line.starts_with("还没装模组") || mods_line.starts_with("装了")) << mods_line << program_log();
  const std::string gta6_install = blocks::game::installation_identifier(
      "gta6", "pc", std::filesystem::canonical(common / "Page Game").string());
  const json::Value library =
      session_
          ->run_async("const done = arguments[arguments.length - 1];"
                      "window.ridod.call('managed.library', {installId: " +
                      json::to_text(json::Value(gta6_install)) +
                      "}).then(v => done(['ok', v]), e => done(['err', {code: e && e.code, message: e && e.message}]));")
          .value_or(json::Value("no answer"));
  std::set<std::string> listed;
  if (library.is_array() && library.as_array().size() == 2 && library.as_array()[0] == json::Value("ok")) {
    const json::Value& view = library.as_array()[1];
    const json::Value* items = view.is_object() ? view.as_object().find("items") : nullptr;
    if (items != nullptr && items->is_array()) {
      for (const auto& item : items->as_array()) listed.insert(string_member(item, "itemId"));
    }
  }
  std::set<std::string> offered;
  for (const auto item : testing::gta6_mod_items) offered.emplace(item);
  EXPECT_EQ(listed, offered) << json::to_text(library) << program_log();
  ASSERT_TRUE(leave_block_frame());
  // The registration's status is read when the page mounts; a damaged one
  // shows its line soon after.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(run_text("const line = document.querySelector('[data-block-line=registration]');"
                     "return line ? line.textContent : 'none';"),
            "none");

  // GTA6's page game running is GTA6's alone: its page reads it running,
  // and VevidovORO's page, whose program is planted under a name of its
  // own, does not.
  const pid_t gta6_game = start_process_logged({(common / "Page Game" / page_game_executable()).string()},
                                               {{"DISPLAY", display_}}, (home_.path() / "page-game.err").string());
  ASSERT_GT(gta6_game, 0);
  ASSERT_EQ(wait_for(go_home), "yes");
  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  EXPECT_EQ(wait_frame_text("game-state", "ok ready running 1"), "ok ready running 1") << program_log();
  ASSERT_TRUE(leave_block_frame());
  ASSERT_EQ(wait_for(go_home), "yes");
  ASSERT_NO_FATAL_FAILURE(open_pbz_page());
  EXPECT_EQ(wait_frame_text("game-state", "ok ready"), "ok ready running 0") << program_log();
  ASSERT_TRUE(leave_block_frame());
  stop_process(gta6_game);
}

// The road's tools. GTA6's block page shows the tools it declares on a
// card of its own, and its doctor (allowed an unsigned installer)
// installs from there through Wine. Lost Ark's tool whose installer must
// come signed: the tree trusts the run's signer (its thumbprint a setting
// of the build, the certificate the run's), the stand-in's installer is
// signed by it, and the player installs the tool from its card on Lost
// Ark's page. The program downloads the installer, checks its size,
// digest and signer, and runs it through Wine in the home's prefix: the
// tool's program and its uninstall entry are there, and the program reads
// it back as installed.
TEST_F(LocalServicesRoadRun, LostArksSignedToolInstallsFromItsCardThroughWineOnceItsSignerIsTheRunsOwn) {
  if (!std::filesystem::exists(signed_installer())) {
    GTEST_SKIP() << "this tree signed no tool installer (it needs mingw-w64, Wine, osslsigncode and "
                    "RIDOD_TOOL_SIGNER_KEY_FILE/RIDOD_TOOL_SIGNER_CERT_FILE, see scripts/make-tool-signer)";
  }
  // The signer the program trusts is the run's certificate, and the
  // served installer carries that certificate's signature.
  const std::string cert = RIDOD_TOOL_SIGNER_CERT_FILE;
  const auto [fingerprint, fingerprint_status] =
      command_output("openssl x509 -noout -fingerprint -sha1 -in " + shell_quoted(cert));
  ASSERT_EQ(fingerprint_status, 0) << fingerprint;
  std::string thumbprint;
  for (const char c : fingerprint.substr(fingerprint.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) thumbprint += static_cast<char>(std::toupper(c));
  }
  ASSERT_EQ(thumbprint, std::string(RIDOD_TRUSTED_TOOL_SIGNER))
      << "the build trusts another signer than the one that signed the stand-in's installer";
  const auto [verified, verify_status] = command_output("osslsigncode verify -CAfile " + shell_quoted(cert) +
                                                        " -in " + shell_quoted(signed_installer().string()) + " 2>&1");
  ASSERT_EQ(verify_status, 0) << verified;

  ASSERT_TRUE(wait_until(
      [&] { return run_text("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;") == "complete object"; },
      30s));
  sign_in_through_dialog();
  // GTA6's page is a block page: the tools it declares are on its own
  // tools card, through the program's tool requests. Its doctor, whose
  // installer may come unsigned, installs from there through Wine too.
  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  const std::string doctor = "tool-line-" + std::string(testing::page_installer_tool_id);
  EXPECT_EQ(wait_frame_text(doctor, "特朗医生：还没安装"),
            "特朗医生：还没安装，可以装 " + std::string(testing::page_installer_version))
      << program_log();
  // The cleaner comes with the run's signed installer: it can be installed.
  EXPECT_EQ(wait_frame_text("tool-line-cleaner", "清理工具："),
            "清理工具：还没安装，可以装 " + std::string(testing::cleaner_version));
  EXPECT_EQ(run_text("return document.getElementById('tool-act-cleaner').disabled ? 'disabled' : 'enabled';"),
            "enabled");
  EXPECT_EQ(click_in_frame("tool-act-" + std::string(testing::page_installer_tool_id)), "clicked");
  EXPECT_EQ(wait_frame_text(doctor, "特朗医生：已安装", 240s),
            "特朗医生：已安装 " + std::string(testing::page_installer_version))
      << program_log();
  // Opened from the card, the doctor runs on, and its line says so.
  EXPECT_EQ(click_in_frame("tool-act-" + std::string(testing::page_installer_tool_id)), "clicked");
  EXPECT_EQ(wait_frame_text(doctor, "特朗医生：已安装 " + std::string(testing::page_installer_version) + " · ", 120s),
            "特朗医生：已安装 " + std::string(testing::page_installer_version) + " · 运行中")
      << program_log();
  EXPECT_EQ(run_text("return document.getElementById('" + doctor + "').dataset.run;"), "running");
  ASSERT_TRUE(leave_block_frame());
  keep("e2e-local-road-page-tools.png");
  EXPECT_TRUE(std::filesystem::is_regular_file(home_.path() / ".wine/drive_c/Tools/TrellanDoctor" /
                                               std::string(testing::page_installer_exe)));
  ASSERT_EQ(wait_for("const b = [...document.querySelectorAll('nav.sidebar button')].find(e => "
                     "e.textContent.includes('首页')); if (!b) return 'no home button'; b.click();"
                     "return document.querySelector('[data-page=library] .home__scan') ? 'yes' : 'opening';"),
            "yes");

  // The catalogue lists the tool with its package, the digest that of the
  // signed installer.
  const std::string manifest = json::to_text(ok_value(invoke("ext_tools_manifest", R"({"refresh":false})")));
  const std::string installer_bytes = read_file_text(signed_installer());
  ASSERT_NE(manifest.find(R"("id":")" + std::string(testing::signed_tool_id) + "\""), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(crypto::sha256_hex(installer_bytes)), std::string::npos) << manifest;

  ASSERT_EQ(open_lost_ark_page(), "yes") << program_log();
  ASSERT_TRUE(wait_until([&] { return compass_card("install") == "notInstalled"; }, 60s))
      << compass_card("install") << "\n" << program_log();
  // The card's install; an agreement asked for on the way is agreed to.
  ASSERT_EQ(run_text("const card = document.querySelector('li.tool-card[data-tool=\"" +
                     std::string(testing::signed_tool_id) + "\"]');"
                     "const b = card && [...card.querySelectorAll('.tool-card__actions button')]"
                     "  .find(e => e.textContent.trim() === '安装');"
                     "if (!b || b.disabled) return 'no install button: ' + (card ? card.innerText : 'no card');"
                     "b.click(); return 'pressed';"),
            "pressed");
  const auto prefix = home_.path() / ".wine";
  const auto tool_folder = prefix / "drive_c/Tools/TrellanCompass";
  std::string seen;
  ASSERT_TRUE(wait_until(
      [&] {
        seen = run_text("const agree = [...document.querySelectorAll('[role=dialog] button')]"
                        "  .find(e => e.textContent.trim() === '同意');"
                        "if (agree) { agree.click(); return 'agreed'; }"
                        "const card = document.querySelector('li.tool-card[data-tool=\"" +
                        std::string(testing::signed_tool_id) + "\"]');"
                        "return card ? card.dataset.install + ' ' + card.dataset.task + ' ' + card.innerText : 'no card';");
        return seen.starts_with("installed ");
      },
      240s))
      << seen << "\n" << program_log();
  keep("e2e-local-road-signed-tool.png");

  // The installer ran only after its check: its log line, and the
  // checked download gone.
  const std::string log = program_log();
  EXPECT_NE(log.find("tool install id=" + std::string(testing::signed_tool_id) + " version=" +
                     std::string(testing::signed_tool_version) + " exit_code=0"),
            std::string::npos)
      << log;
  EXPECT_FALSE(std::filesystem::exists(local() / "tools" / std::string(testing::signed_tool_id) / "dl"));
  // The installer copied itself as the tool's program, and wrote the
  // tool's uninstall entry in the prefix's registry. The tool, opened once
  // installed, keeps the prefix's server running, so the entry is read as
  // that server holds it (Wine's own "reg query"): the hive file gets it
  // only when the server saves.
  EXPECT_EQ(read_file_text(tool_folder / std::string(testing::signed_tool_exe)), installer_bytes);
  const std::string entry_key = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" +
                                std::string(testing::signed_tool_uninstall_key);
  EXPECT_EQ(prefix_registry_text(prefix, entry_key, "DisplayVersion"), std::string(testing::signed_tool_version));
  EXPECT_EQ(prefix_registry_text(prefix, entry_key, "InstallLocation"), "C:\\Tools\\TrellanCompass");
  const std::string probe = json::to_text(
      invoke("ext_tools_probe", R"({"ids":[")" + std::string(testing::signed_tool_id) + R"("]})"));
  EXPECT_NE(probe.find(R"("install":"installed")"), std::string::npos) << probe;
  EXPECT_NE(probe.find(R"("version":")" + std::string(testing::signed_tool_version) + "\""), std::string::npos)
      << probe;

  // Feedback from the tool's card: the tool answers its diagnostics start
  // by writing its manifest and ending, so the feedback is sent within
  // seconds instead of waiting out the tool's diagnostics limit.
  const std::string card = "document.querySelector('li.tool-card[data-tool=\"" + std::string(testing::signed_tool_id) +
                           "\"]')";
  ASSERT_EQ(wait_for("const card = " + card + "; if (!card) return 'no card';"
                     "if (document.querySelector('textarea[name=feedback-description]')) return 'yes';"
                     "const find = (l) => [...card.querySelectorAll('button')].find(e => e.textContent.trim() === l && !e.disabled);"
                     "const feedback = find('反馈问题'); if (feedback) { feedback.click(); return 'opening'; }"
                     "const more = find('更多'); if (more) more.click(); return 'no feedback entry';",
                     60s),
            "yes")
      << program_log();
  EXPECT_EQ(run_text("return document.querySelector('select[name=feedback-part]').value;"),
            "tool:" + std::string(testing::signed_tool_id));
  ASSERT_EQ(run_text("const area = document.querySelector('textarea[name=feedback-description]');"
                     "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(area, '地图打不开');"
                     "area.dispatchEvent(new Event('input', {bubbles: true}));"
                     "document.querySelector('[data-action=feedback-send]').click(); return 'sent';"),
            "sent");
  const auto sent_at = std::chrono::steady_clock::now();
  std::string result;
  ASSERT_TRUE(wait_until(
      [&] {
        result = run_text("const r = document.querySelector('.feedback-dialog__result');"
                          "return r ? r.getAttribute('data-result') : "
                          "(document.querySelector('.feedback-dialog__status') || {}).textContent || 'none';");
        return result == "sent" || result == "queued";
      },
      60s))
      << result << "\n" << program_log();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent_at);
  EXPECT_EQ(result, "sent");
  // The program gives a tool 30 s to write its diagnostics; one that
  // answers is done long before.
  EXPECT_LT(took, 15s) << took.count() << " ms\n" << program_log();
  // The diagnostics start ended on its own: the tool's open run was not
  // replaced by it.
  EXPECT_EQ(read_file_text(tool_folder / "running.txt").find("collectDiagnostics"), std::string::npos);
  keep("e2e-local-road-tool-feedback.png");
}

// A localization asked for while signed out, as a player meets it: 安装汉化
// on Lost Ark's page opens the sign-in dialog, and once the player signed
// in there the install goes on by itself with the plan read for the
// account; its card says so while it works, and the folder's font is the
// package's, without a second press.
TEST_F(LocalServicesRoadRun, ALocalizationAskedForWhileSignedOutGoesOnOnceSignedIn) {
  ASSERT_TRUE(wait_until(
      [&] { return run_text("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;") == "complete object"; },
      30s));
  ASSERT_EQ(open_lost_ark_page(), "yes") << program_log();
  const auto font = home_.path() / ".local/share/Steam/steamapps/common/LOST ARK/EFGame/font.lpk";
  const std::string stock = read_file_text(font);
  ASSERT_NE(stock, "stand-in localized font");
  // A sign-in dialog the start opened by itself is closed first: the
  // dialog that counts is the one the install press opens.
  ASSERT_EQ(wait_for("const d = document.querySelector('.signin-dialog');"
                     "if (d) { const x = d.closest('[role=dialog]').querySelector('.dialog__close'); if (x) x.click(); return 'closing'; }"
                     "const b = [...document.querySelectorAll('.loc-panel button')].find(e => e.textContent.trim() === '安装汉化');"
                     "return b && !b.disabled ? 'yes' : 'no install button';",
                     60s),
            "yes")
      << program_log();
  ASSERT_EQ(run_text("const b = [...document.querySelectorAll('.loc-panel button')].find(e => e.textContent.trim() === '安装汉化');"
                     "b.click(); return 'pressed';"),
            "pressed");
  ASSERT_EQ(wait_for("return document.querySelector('.signin-dialog') ? 'yes' : 'no sign-in dialog';"), "yes")
      << program_log();
  ASSERT_EQ(press(".signin-dialog .signin__tabs", "账号"), "yes");
  ASSERT_EQ(wait_for("return document.querySelector('.signin-dialog input[name=username]') ? 'yes' : 'no form';"), "yes");
  ASSERT_TRUE(type_text(".signin-dialog input[name=username]", "local-player"));
  ASSERT_TRUE(type_text(".signin-dialog input[name=password]", "local-password"));
  ASSERT_EQ(send_sign_in_until_signed_in(), "yes") << program_log();
  // Nothing is pressed again: the card tells the install it goes on with,
  // and the font is replaced.
  bool resumed = false;
  std::string panel;
  ASSERT_TRUE(wait_until(
      [&] {
        panel = run_text("const p = document.querySelector('.loc-panel'); return p ? p.innerText : 'no panel';");
        resumed = resumed || panel.find("已登录，接着安装刚才选的汉化") != std::string::npos;
        return read_file_text(font) == "stand-in localized font";
      },
      120s))
      << panel << "\n" << program_log();
  EXPECT_TRUE(resumed) << panel;
  keep("e2e-local-road-resumed-install.png");
}

// GTA6 from its page in the road's home, as a player tries it: the page
// game's folder is a managed installation whose slot holds the runtime
// ("bin/vantle.exe", the stub in its runtime mode), so the page's start
// runs the runtime, handed the installation's "game_scarlett_master.exe"
// (planted as the road plants it, the page game's program by that name).
// The runtime's warning is confirmed in the program's dialog, the page
// reads the game running, and its stop asks in the main window, closes the
// game's window and ends the run: the page says the game was closed and
// reads it stopped.
class LocalRoadGta6Run : public LocalServicesRoadRun {
protected:
  std::vector<std::string> planted_page_games() override {
    return {page_game_executable(), std::string(blocks::game::gta6_game_program)};
  }

  void prepare_stand_in_home() override {
    ASSERT_NO_FATAL_FAILURE(LocalServicesRoadRun::prepare_stand_in_home());
    const auto common = std::filesystem::canonical(home_.path() / ".local/share/Steam/steamapps/common");
    game_program_ = common / "Page Game" / std::string(blocks::game::gta6_game_program);
    runtime_ = common / "Page Game-RIDOD" / "Vantle" / "bin" / "vantle.exe";
    keyboard_ = home_.path() / "tools" / "keyboard";
    std::filesystem::create_directories(keyboard_.parent_path());
    std::filesystem::copy_file(LAUNCH_STUB_GAME, keyboard_);
  }

  void TearDown() override {
    for (const pid_t pid : gta6_run()) ::kill(pid, SIGKILL);
    LocalServicesRoadRun::TearDown();
  }

  // The processes of a GTA6 run: the runtime from the slot, the game from
  // its folder.
  std::vector<pid_t> gta6_run() const {
    std::vector<pid_t> pids;
    auto processes = platform::snapshot_running_processes();
    if (!processes) return pids;
    for (const auto& p : *processes) {
      if (p.image && (*p.image == runtime_ || *p.image == game_program_)) pids.push_back(static_cast<pid_t>(p.pid));
    }
    return pids;
  }

  std::filesystem::path game_program_;
  std::filesystem::path runtime_;
  std::filesystem::path keyboard_;
};

TEST_F(LocalRoadGta6Run, TheGameItsRuntimeStartedStopsFromItsPage) {
  ASSERT_TRUE(std::filesystem::exists(runtime_.string() + ".mode")) << "the slot's runtime has no mode";
  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  ASSERT_EQ(wait_frame_text("summary", "已装好"), "已装好 · 电脑版 · 没在运行") << program_log();
  ASSERT_EQ(wait_frame_text("game-state", "ok ready"), "ok ready running 0") << program_log();

  // The start goes through the runtime, whose warning the player confirms.
  EXPECT_EQ(click_in_frame("play"), "clicked");
  const std::string dialog = wait_window_titled("启动前提醒");
  ASSERT_FALSE(dialog.empty()) << "no warning dialog; play-line \"" << frame_text("play-line")
                               << "\"; the windows:\n" << window_list() << program_log();
  ASSERT_TRUE(press_key_in(keyboard_, dialog, "Tab") && press_key_in(keyboard_, dialog, "Return"))
      << "the keyboard stub cannot type (no XTest)";
  const auto runtime_started = std::filesystem::path(runtime_.string() + ".started");
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(runtime_started); }, 30s))
      << frame_text("play-line") << "\n" << program_log();
  EXPECT_TRUE(wait_until([&] { return read_file_text(runtime_started).find("arg=run\narg=" + game_program_.string() +
                                                                          "\n") != std::string::npos; },
                         5s))
      << read_file_text(runtime_started);
  EXPECT_TRUE(wait_until([&] { return !window_info("Stub game").empty(); }, 15s))
      << "the game has no window; the windows:\n" << window_list();
  // The game the runtime runs is the one it was handed.
  EXPECT_TRUE(std::filesystem::exists(game_program_.string() + ".started"));
  EXPECT_EQ(wait_frame_text("play-line", "游戏已启动"), "游戏已启动，玩得开心。") << program_log();
  EXPECT_EQ(wait_frame_text("summary", "已装好 · 电脑版 · 正在运行"), "已装好 · 电脑版 · 正在运行");
  // Settled (until then a stop is refused as busy).
  EXPECT_NE(wait_frame_holding("last-operation", {R"("kind":"launch")", R"("state":"succeeded")"}).find("succeeded"),
            std::string::npos)
      << program_log();
  ASSERT_FALSE(gta6_run().empty());
  (void)leave_block_frame();
  keep("e2e-local-road-gta6-running.png");

  // The stop asks in the main window, then the game's window is asked to
  // close and the run ends.
  ASSERT_TRUE(enter_block_frame());
  EXPECT_EQ(click_in_frame("quit"), "clicked");
  const auto asked = accept_dialog();
  if (!asked) (void)enter_block_frame();  // what the page said instead
  ASSERT_TRUE(asked.has_value()) << "no close prompt; play-line \"" << frame_text("play-line") << "\"; the windows:\n"
                                 << window_list() << program_log();
  EXPECT_EQ(*asked, "关闭 GTA6\n没存的进度会丢，先在游戏里存好。");
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(game_program_.string() + ".closed"); }, 20s))
      << "the game's window got no close request\n" << program_log();
  EXPECT_TRUE(wait_until([&] { return gta6_run().empty(); }, 20s)) << "the game did not end";
  ASSERT_TRUE(enter_block_frame());
  EXPECT_EQ(wait_frame_text("play-line", "游戏已关闭"), "游戏已关闭。");
  EXPECT_EQ(wait_frame_text("summary", "已装好 · 电脑版 · 没在运行"), "已装好 · 电脑版 · 没在运行");
  const std::string last = wait_frame_holding("last-operation", {R"("kind":"stop")", R"("state":"succeeded")"});
  EXPECT_NE(last.find(R"("state":"succeeded")"), std::string::npos) << last;
  (void)leave_block_frame();
  keep("e2e-local-road-gta6-stopped.png");
}

// The saves card's restore is busy from the press on: while the program
// asks in its dialog, the line says the restore is under way and the
// button takes no second press; declined, the card says so and is live
// again.
TEST_F(LocalRoadGta6Run, TheSavesCardIsBusyFromTheRestoresPressOn) {
  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  ASSERT_TRUE(wait_frame_text("saves-line", "找到了游戏存档", 60s).starts_with("找到了游戏存档"))
      << frame_text("saves-line") << program_log();
  EXPECT_EQ(click_in_frame("saves-backup"), "clicked");
  ASSERT_EQ(wait_frame_text("saves-line", "存档", 120s), "存档已备份。") << program_log();

  // Read in the same turn as the press: nothing has been answered yet.
  EXPECT_EQ(run_text("const b = document.getElementById('saves-restore'); b.click();"
                     "return document.getElementById('saves-line').textContent + (b.disabled ? ' disabled' : ' live');"),
            "正在还原… disabled");
  const std::string dialog = wait_window_titled("还原 GTA6 存档");
  ASSERT_FALSE(dialog.empty()) << "no restore dialog; saves-line \"" << frame_text("saves-line")
                               << "\"; the windows:\n" << window_list() << program_log();
  EXPECT_EQ(frame_text("saves-line"), "正在还原…");
  EXPECT_EQ(run_text("return document.getElementById('saves-restore').disabled ? 'disabled' : 'live';"), "disabled");
  ASSERT_TRUE(press_key_in(keyboard_, dialog, "Escape")) << "the keyboard stub cannot type (no XTest)";
  EXPECT_EQ(wait_frame_text("saves-line", "没有还原", 60s), "没有还原。") << program_log();
  EXPECT_EQ(run_text("return document.getElementById('saves-restore').disabled ? 'disabled' : 'live';"), "live");
}

// What the road lists can be tried to its end with no network beyond the
// stand-in. GTA6's page offers the mods of its release's signed library:
// the one that needs the runtime's 1.4.0 build and one of the traffic
// pair are each installed into the planted managed installation's runtime
// folder (the installation's game program planted by its own name, as the
// road plants it, so the game's build is known), switched off (its files
// taken out) and removed, each from the page's buttons. Lost Ark's signed tool is installed from its card and removed
// from its menu: the installer wrote its uninstall command, which removes
// its program and its entry, and the card reads it not installed again.
TEST_F(LocalRoadGta6Run, ALibraryModAndAToolAreInstalledSwitchedOffAndRemovedOffline) {
  if (!std::filesystem::exists(signed_installer())) {
    GTEST_SKIP() << "this tree signed no tool installer (it needs mingw-w64, Wine and osslsigncode)";
  }
  ASSERT_TRUE(wait_until(
      [&] { return run_text("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;") == "complete object"; },
      30s));
  sign_in_through_dialog();

  const auto mods = std::filesystem::canonical(home_.path() / ".local/share/Steam/steamapps/common") /
                    "Page Game-RIDOD" / "Vantle" / "mods";
  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  // Each mod of the library as a player tries it: the one that needs the
  // runtime's 1.4.0 build (the build the installation holds) and one of the
  // exclusive traffic pair.
  for (const std::string_view library_item : {testing::gta6_lights_item, testing::gta6_calm_traffic_item}) {
    SCOPED_TRACE(std::string(library_item));
    const std::string item(library_item);
    const std::string line = "document.getElementById('library-line-" + item + "')";
    const auto library_state = [&] { return run_text("const l = " + line + "; return l ? l.dataset.state : 'no line';"); };
    // Presses the mod's button, then waits for its line to read `state`:
    // what it read and said otherwise.
    // A removal is confirmed in the program's own dialog over the page.
    enum class Asked : std::uint8_t { nothing, confirmation };
    const auto press = [&](const std::string& label, const std::string& state, Asked asked) -> std::string {
      const std::string pressed =
          run_text("const b = [...document.querySelectorAll('#mods-library .actions[data-mod=\"" + item +
                   "\"] button')].find(e => e.textContent === '" + label + "');"
                   "if (!b || b.disabled) return 'no button ' + '" + label + "'; b.click(); return 'pressed';");
      if (pressed != "pressed") return pressed;
      if (asked == Asked::confirmation) {
        if (!leave_block_frame()) return "the frame was not left";
        const std::string confirmed =
            wait_for("const d = document.querySelector('[data-block-surface=dialog]'); if (!d) return 'no dialog';"
                     "const b = [...d.querySelectorAll('button')].find(e => ['" + label + "', '确定'].includes(e.textContent.trim()));"
                     "if (!b) return 'no button: ' + d.innerText; b.click(); return 'yes';",
                     60s);
        if (confirmed != "yes") return confirmed;
        if (!enter_block_frame()) return "the frame was not entered again";
      }
      std::string seen;
      const bool reached = wait_until(
          [&] {
            seen = library_state();
            return seen == state || frame_text("mods-line").starts_with("现在做不了") ||
                   frame_text("mods-line").find("没能") != std::string::npos;
          },
          180s);
      if (reached && seen == state) return "reached";
      // The page words every refusal alike; the refusal itself (the code,
      // reason and message it was answered with) tells which one it was.
      const std::string refusal =
          run_text("const l = document.getElementById('mods-line'); return l && l.dataset.refusal ? l.dataset.refusal : '';");
      return seen + " | " + frame_text("mods-line") + (refusal.empty() ? "" : " | " + refusal);
    };
    const auto placed = [&] {
      std::vector<std::string> names;
      for (const auto& name : testing::gta6_mod_files(item)) {
        if (std::filesystem::exists(mods / name)) names.push_back(name);
      }
      return names;
    };

    ASSERT_TRUE(wait_until([&] { return library_state() == "none"; }, 60s))
        << library_state() << " | " << frame_text("mods-line") << "\n" << program_log();
    EXPECT_TRUE(placed().empty());
    ASSERT_EQ(press("安装", "enabled", Asked::nothing), "reached") << program_log();
    EXPECT_EQ(placed(), testing::gta6_mod_files(item)) << frame_text("mods-line");
    for (const auto& name : placed()) {
      EXPECT_EQ(read_file_text(mods / name), testing::gta6_mod_file_bytes(item, name)) << name;
    }
    ASSERT_EQ(press("停用", "disabled", Asked::nothing), "reached") << program_log();
    EXPECT_TRUE(placed().empty()) << frame_text("mods-line");
    ASSERT_EQ(press("卸载", "none", Asked::confirmation), "reached") << program_log();
    EXPECT_TRUE(placed().empty()) << frame_text("mods-line");
    const std::string shown = frame_text("library-line-" + item);
    EXPECT_EQ(frame_text("mods-line"), "「" + shown.substr(0, shown.find("：")) + "」已卸载。") << shown;
  }
  ASSERT_TRUE(leave_block_frame());
  keep("e2e-local-road-library-mod.png");

  // The signed tool, installed from its card and removed from its menu.
  ASSERT_EQ(wait_for("const b = [...document.querySelectorAll('nav.sidebar button')].find(e => "
                     "e.textContent.includes('首页')); if (!b) return 'no home button'; b.click();"
                     "return document.querySelector('[data-page=library] .home__scan') ? 'yes' : 'opening';"),
            "yes");
  ASSERT_EQ(open_lost_ark_page(), "yes") << program_log();
  ASSERT_TRUE(wait_until([&] { return compass_card("install") == "notInstalled"; }, 60s))
      << compass_card("install") << "\n" << program_log();
  const std::string card = "document.querySelector('li.tool-card[data-tool=\"" + std::string(testing::signed_tool_id) +
                           "\"]')";
  const auto press_on_card = [&](const std::string& label) -> std::string {
    return run_text("const card = " + card + ";"
                    "const b = card && [...card.querySelectorAll('button')].find(e => e.textContent.trim() === '" +
                    label + "');"
                    "if (!b || b.disabled) return 'no button: ' + (card ? card.innerText : 'no card');"
                    "b.click(); return 'pressed';");
  };
  ASSERT_EQ(press_on_card("安装"), "pressed");
  std::string seen;
  ASSERT_TRUE(wait_until(
      [&] {
        seen = run_text("const agree = [...document.querySelectorAll('[role=dialog] button')]"
                        "  .find(e => e.textContent.trim() === '同意');"
                        "if (agree) { agree.click(); return 'agreed'; }"
                        "return " + card + " ? " + card + ".dataset.install : 'no card';");
        return seen == "installed";
      },
      240s))
      << seen << "\n" << program_log();
  const auto prefix = home_.path() / ".wine";
  const auto tool_program = prefix / "drive_c/Tools/TrellanCompass" / std::string(testing::signed_tool_exe);
  ASSERT_TRUE(std::filesystem::exists(tool_program));
  const std::string entry_key = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" +
                                std::string(testing::signed_tool_uninstall_key);
  EXPECT_EQ(prefix_registry_text(prefix, entry_key, "UninstallString"),
            "\"C:\\Tools\\TrellanCompass\\uninstall.exe\" /uninstall \"" +
                std::string(testing::signed_tool_uninstall_key) + "\" \"C:\\Tools\\TrellanCompass\" \"" +
                std::string(testing::signed_tool_exe) + "\"");
  // Another Windows tool stays open in the prefix, as a player leaves one
  // open beside the one removed. A press of the removal that the card
  // drops while its own work for the tool still holds it (the tool it
  // opens after the install, the runtime's work: nothing starts, no
  // "正在卸载", no answer) is pressed again, as a player would. The first
  // removal that starts must take the tool away: a failed one is not
  // pressed again.
  testing::WindowedWineProgram other_tool(home_.path(), prefix, display_);
  ASSERT_TRUE(other_tool.failure().empty()) << other_tool.failure();
  const std::string removal_state =
      "const card = " + card + "; if (!card) return 'no card';"
      "if (card.dataset.install === 'notInstalled') return 'removed';"
      "if (['没能卸载', '卸载工具失败', '尚未完成'].some(t => card.innerText.includes(t))) return 'failed: ' + card.innerText;"
      "if (card.innerText.includes('正在卸载')) return 'removing';"
      "return 'idle';";
  std::string removing = "idle";
  int presses = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string pressed = run_text(
            "const card = " + card + "; if (!card) return 'no card';"
            "const find = (l) => [...card.querySelectorAll('button')].find(e => e.textContent.trim() === l && !e.disabled);"
            "const remove = find('卸载'); if (remove) { remove.click(); return 'pressed'; }"
            "const more = find('更多'); if (more) more.click(); return 'opened';");
        if (pressed != "pressed") return false;
        ++presses;
        // A press the card takes shows within a moment.
        wait_until([&] { return (removing = run_text(removal_state)) != "idle"; }, 10s);
        return removing != "idle";
      },
      240s))
      << presses << " presses, the tool "
      << (std::filesystem::exists(tool_program.parent_path() / "running.txt") ? "runs" : "does not run") << " | "
      << run_text("return " + card + " ? " + card + ".innerText : 'no card';")
      << "\n" << program_log();
  ASSERT_TRUE(wait_until(
      [&] {
        removing = run_text(removal_state);
        return removing == "removed" || removing.starts_with("failed");
      },
      240s))
      << removing << "\n" << program_log();
  ASSERT_EQ(removing, "removed") << program_log();
  EXPECT_TRUE(other_tool.is_running()) << "the other tool ended during the removal";
  ASSERT_EQ(compass_card("install"), "notInstalled");
  // The uninstall command ran to its end: the tool's files and then its
  // entry are gone, and the card says the tool was removed.
  EXPECT_FALSE(std::filesystem::exists(tool_program));
  EXPECT_FALSE(std::filesystem::exists(tool_program.parent_path() / "running.txt"));
  EXPECT_EQ(prefix_registry_text(prefix, entry_key, "DisplayVersion"), std::nullopt);
  EXPECT_EQ(run_text("const card = " + card + "; return card && card.innerText.includes('" +
                     std::string(testing::signed_tool_name) + "已卸载。') ? 'removed' : card.innerText;"),
            "removed");
}

TEST_F(LocalHomeRun, ThePlantedHomeIsFoundAndThePlanBuildsOneTreeAndSaysHowToSignIn) {
  ASSERT_TRUE(wait_until(
      [&] { return run_text("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;") == "complete object"; },
      30s));
  const auto canonical = [](const std::filesystem::path& p) { return std::filesystem::canonical(p).string(); };
  const auto steam = home_.path() / ".local/share/Steam/steamapps/common";
  const auto page_game = canonical(steam / "Page Game");

  // Every game the road promises, each where it was planted.
  EXPECT_EQ(found_folders("lostark"), std::vector<std::string>{canonical(steam / "LOST ARK")});
  std::vector<std::string> poe1{canonical(steam / "Path of Exile")};
  const bool wine_client = std::filesystem::exists(std::filesystem::path(RIDOD_BUILD_TREE) / "tests/e2e/wine_stub_game.exe");
  if (wine_client) {
    ASSERT_TRUE(std::filesystem::exists(home_.path() / ".wine/drive_c/Games/Path of Exile/PathOfExile.exe"))
        << "the Windows stub game is built, but the home has no Wine prefix with Path of Exile's client";
    poe1.push_back(canonical(home_.path() / ".wine/drive_c/Games/Path of Exile"));
    std::sort(poe1.begin(), poe1.end());
  } else {
    std::printf("no Windows stub game in this build: the home has no Wine prefix\n");
  }
  EXPECT_EQ(found_folders("poe1"), poe1) << program_log();
  EXPECT_EQ(found_folders("poe2"), std::vector<std::string>{canonical(home_.path() / "Games/SteamLibrary/steamapps/"
                                                                                      "common/Path of Exile 2")});
  // GTA6's page game is found by the rules of its page: the page reads it
  // ready at its folder.
  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  const json::Value state = ok_value(page_call("game.state", json::Value(json::Object{})));
  const json::Value* selection = state.is_object() ? state.as_object().find("selection") : nullptr;
  ASSERT_NE(selection, nullptr) << json::to_text(state);
  EXPECT_EQ(string_member(*selection, "installState"), "ready") << json::to_text(state);
  EXPECT_NE(json::to_text(state).find(json::to_text(json::Value(page_game))), std::string::npos) << json::to_text(state);
  ASSERT_TRUE(leave_block_frame());

  // The plan: every build step in one tree, the home planted from it.
  const auto [plan, plan_status] =
      command_output(shell_quoted(std::string(RIDOD_SOURCE_ROOT) + "/scripts/run") + " --local-services --plan");
  ASSERT_EQ(plan_status, 0) << plan;
  std::set<std::string> trees;
  std::vector<std::string> built;
  std::string planted_from;
  std::istringstream lines(plan);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("run: step: ")) continue;
    const auto words = words_of(line.substr(11));
    if (words.empty()) continue;
    if (words[0] == "cmake") {
      trees.insert(build_tree_of(words));
      const auto target = std::find(words.begin(), words.end(), "--target");
      for (auto w = target == words.end() ? words.end() : target + 1; w != words.end() && *w != "--"; ++w)
        built.push_back(*w);
    } else if (words[0].ends_with("/scripts/plant-local-home") && words.size() == 3) {
      planted_from = words[2];
    }
  }
  EXPECT_EQ(trees.size(), 1u) << plan;
  EXPECT_FALSE(trees.empty() || trees.begin()->empty()) << plan;
  if (!trees.empty()) {
    EXPECT_EQ(planted_from, *trees.begin()) << plan;
  }
  for (const char* target : {"maker_services", "ridod_tidewell", "plant_managed_install", "launch_stub_game"}) {
    EXPECT_NE(std::find(built.begin(), built.end(), target), built.end()) << target << " is not built: " << plan;
  }

  // How to sign in: what it prints signs in against the stand-in, and the
  // account the stand-in answers is the one it names.
  std::smatch phone, account, answered;
  ASSERT_TRUE(std::regex_search(plan, phone, std::regex("phone number ([0-9]+) and the code ([0-9]+)"))) << plan;
  ASSERT_TRUE(std::regex_search(plan, account, std::regex("account ([^ ]+) and the password ([^ ]+) "))) << plan;
  ASSERT_TRUE(std::regex_search(plan, answered, std::regex("answers the account ([^ \n]+)"))) << plan;
  // The code's id the phone sign-in sends back with the code.
  const json::Value sent =
      page_post("/users/signin/phone/send", json::Value(json::Object{{"phoneNumber", phone[1].str()}}));
  ASSERT_TRUE(sent.is_array() && sent.as_array().size() == 2) << json::to_text(sent);
  EXPECT_EQ(sent.as_array()[0], json::Value(200)) << json::to_text(sent);
  const auto code = json::from_text<json::Value>(sent.as_array()[1].as_string());
  ASSERT_TRUE(code && code->is_object()) << json::to_text(sent);
  const json::Value* code_data = code->as_object().find("data");
  ASSERT_NE(code_data, nullptr) << json::to_text(sent);
  const std::string code_id = string_member(*code_data, "codeId");
  EXPECT_FALSE(code_id.empty()) << json::to_text(sent);
  for (const auto& [path, body] :
       {std::pair{std::string("/users/signin/phone/submit"),
                  json::Value(json::Object{
                      {"codeId", code_id}, {"phoneNumber", phone[1].str()}, {"code", phone[2].str()}})},
        std::pair{std::string("/users/signin/login"),
                  json::Value(json::Object{{"username", account[1].str()}, {"password", account[2].str()}})}}) {
    const json::Value reply = page_post(path, body);
    ASSERT_TRUE(reply.is_array() && reply.as_array().size() == 2) << json::to_text(reply);
    EXPECT_EQ(reply.as_array()[0], json::Value(200)) << path << ": " << json::to_text(reply);
    const auto account_answered = json::from_text<json::Value>(reply.as_array()[1].as_string());
    ASSERT_TRUE(account_answered) << json::to_text(reply);
    const json::Value* data = account_answered->as_object().find("data");
    ASSERT_NE(data, nullptr) << json::to_text(reply);
    EXPECT_EQ(string_member(*data, "nickname"), answered[1].str()) << path;
  }
}

}  // namespace
}  // namespace ridod::e2e

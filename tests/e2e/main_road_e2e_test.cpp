// The main road of a player, in the real window under the X server, against
// the maker services' stand-in and a home that holds games:
// - sign in through the sign-in dialog (the stand-in's web API answers and
//   hands over the session), the account chip then names the player;
// - the home page lists the game found in the Steam library with its art
//   (served by the stand-in's Steam art);
// - GTA6's page is downloaded, verified and mounted from the signed list;
//   the page reads its game state and launch options;
// - the page launches the game (the stub, a window of its own), shows it
//   running, stops it through the window system, and the operation is
//   recorded in the state it reads;
// - the page reads, changes and restores the installation's settings file
//   (the page game's folder is also a managed installation here);
// - the page downloads its artifact with progress, and the verified file
//   is on disk with the right digest (where the program offers block
//   pages downloads; elsewhere that road is skipped and says why).
// The second road kills the program while the download stalls half-way
// (the stand-in's slow middle), starts it again on the same home, and the
// page resumes the download from its checkpoint to the same verified file.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>
#include <signal.h>

#include <cstdlib>

#include "blocks/game/installations.hpp"
#include "core/crypto/sha256.hpp"
#include "stand_in_home.hpp"
#include "support/managed_install_records.hpp"

namespace ridod::e2e {
namespace {

const std::string& artifact_digest() {
  static const std::string digest = crypto::sha256_hex(testing::page_artifact_bytes());
  return digest;
}

const std::string road_settings = "; written by the game\r\n[Graphics]\r\nfps = 60\r\n[Display]\r\nvsync = true\r\n";

class MainRoadRun : public StandInHomeRun {
protected:
  // The page game's folder is also a managed installation: the managed
  // engine's records name it, and its slot beside it holds the stand-in
  // runtime and the game's settings file.
  void prepare_stand_in_home() override {
    StandInHomeRun::prepare_stand_in_home();
    if (HasFatalFailure()) return;
    testing::PlantedManagedInstall planted;
    planted.game_root = game_folder_;
    planted.slot_directory = game_folder_.parent_path() / "GTA6-RIDOD";
    planted.runtime_artifact_id = std::string(testing::configured_runtime_artifact);
    planted.runtime_sha256 = crypto::sha256_hex(testing::configured_runtime_bytes);
    planted.install_id = blocks::game::installation_identifier("gta6", "pc", game_folder_.string());
    testing::write_bytes(planted.slot_directory / "Vantle/bin/vantle.exe", testing::configured_runtime_bytes);
    settings_ = planted.slot_directory / "Vantle/data/7952987A/settings.ini";
    testing::write_bytes(settings_, road_settings);
    testing::plant_managed_install(local(), planted);
  }

  std::filesystem::path settings_;

  // The WebDriver reference of the first element the selector finds.
  std::optional<json::Value> element(const std::string& css) {
    auto found = session_->post("element", json::Value(json::Object{{"using", "css selector"}, {"value", css}}));
    if (!found || !found->is_object() || found->as_object().contains("error")) return std::nullopt;
    return found;
  }
  std::string element_id(const json::Value& ref) {
    for (const auto& [key, value] : ref.as_object()) {
      if (value.is_string()) return value.as_string();
    }
    return {};
  }
  bool type_into(const std::string& css, const std::string& text) {
    auto ref = element(css);
    return ref && session_->post("element/" + element_id(*ref) + "/value", json::Value(json::Object{{"text", text}}));
  }
  std::string click_button(const std::string& scope, const std::string& text) {
    return run_text("const b = [...document.querySelectorAll(" + json::to_text(json::Value(scope + " button")) +
                    ")].find(e => e.textContent.includes(" + json::to_text(json::Value(text)) +
                    ")); if (!b) return 'missing'; b.click(); return 'clicked';");
  }

  // Signs in with a user name and password through the dialog.
  void sign_in() {
    // The account chip opens the dialog once the start-up session check
    // is over; until then a click is asked again.
    ASSERT_EQ(wait_for("if (document.querySelector('.signin-dialog')) return 'yes';"
                       "const b = [...document.querySelectorAll('.titlebar button')]"
                       ".find(e => e.textContent.includes('登录 / 注册'));"
                       "if (!b) return 'no sign-in button'; b.click(); return 'asked';",
                       60s),
              "yes");
    ASSERT_EQ(click_button(".signin-dialog .signin__tabs", "账号"), "clicked");
    ASSERT_EQ(wait_for("return document.querySelector('.signin-dialog input[name=username]') ? 'yes' : 'no form';"),
              "yes");
    ASSERT_TRUE(type_into(".signin-dialog input[name=username]", "local-player"));
    ASSERT_TRUE(type_into(".signin-dialog input[name=password]", "local-password"));
    EXPECT_EQ(run_text("const tick = document.querySelector('.signin-dialog [data-testid=consent-tick]');"
                       "if (tick && !tick.checked) tick.click(); return 'ticked';"),
              "ticked");
    keep("e2e-road-sign-in.png");
    // A submit the front end turned down (its network check had not yet
    // seen the stand-in, say) leaves the dialog open: it is sent again.
    std::string state;
    for (int attempt = 0; attempt < 10 && state != "yes"; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(3s);
      state = run_text("const d = document.querySelector('.signin-dialog');"
                       "if (!d) return document.querySelector('.titlebar').textContent.includes('本地测试玩家') ? 'yes' :"
                       " 'title bar: ' + document.querySelector('.titlebar').textContent;"
                       "const b = [...d.querySelectorAll('form button')].find(e => e.textContent === '登录');"
                       "if (b && !b.disabled) b.click();"
                       "return 'submitted; button ' + (b ? b.textContent + (b.disabled ? ' disabled' : '') : 'none') +"
                       " '; consent ' + (d.querySelector('[data-testid=consent-tick]') || {}).checked +"
                       " '; toasts ' + [...document.querySelectorAll('[role=status], li[data-state], .toast')]"
                       ".map(e => e.textContent).join(' | ');");
    }
    if (state != "yes") keep("e2e-road-sign-in-refused.png");
    EXPECT_EQ(state, "yes") << json::to_text(session_->run_async(
                                   "const done = arguments[arguments.length - 1];"
                                   "fetch('https://api.ridod.invalid/users/signin/login', {method: 'POST', mode: 'cors',"
                                   " headers: {'Content-Type': 'application/json'}, body: '{}'})"
                                   ".then(r => r.text()).then(t => done('answered ' + t), e => done('failed ' + e));")
                                   .value_or(json::Value()))
                            << program_log();
    // The program's own side holds the session the block hosts read. The
    // block list it stamps against loads on its own after a start, so the
    // stamp may answer "unavailable" for a moment after the sign-in.
    json::Value stamp = invoke("block_host_stamp", R"({"game":"gta6"})");
    for (int attempt = 0; attempt < 60 && json::to_text(stamp).find("\"login\":") == std::string::npos; ++attempt) {
      std::this_thread::sleep_for(500ms);
      stamp = invoke("block_host_stamp", R"({"game":"gta6"})");
    }
    EXPECT_NE(json::to_text(stamp).find("\"login\":"), std::string::npos) << json::to_text(stamp);
    std::printf("block host stamp after sign-in: %s\n", json::to_text(stamp).c_str());
  }

  // The page, bound, read the game state and the launch options itself.
  void expect_page_read_its_state() {
    EXPECT_EQ(wait_frame_text("game-state", "ok ready"), "ok ready running 0") << program_log();
    EXPECT_EQ(frame_text("versions"), "ok pc:电脑版");
    const std::string options = wait_frame_text("launch-options", "ok ");
    EXPECT_TRUE(options.starts_with("ok ")) << options;
  }

  // Inside the frame: whether the page's permit grants downloads (a
  // program without a download host grants none).
  bool page_may_download() { return run_text("return String(window.ridod.can('download.start'));") == "true"; }

  // The verified artifact in the download cache (exactly one).
  std::optional<std::filesystem::path> verified_artifact() const {
    const auto verified = local() / "download-cache" / "verified";
    std::error_code ec;
    std::optional<std::filesystem::path> found;
    for (std::filesystem::directory_iterator it(verified, ec), end; !ec && it != end; it.increment(ec)) {
      if (std::filesystem::is_regular_file(it->path() / "artifact")) found = it->path() / "artifact";
    }
    return found;
  }

  pid_t program_pid() const {
    const auto marker = roaming() / "logs" / "running.json";
    if (!std::filesystem::exists(marker)) return -1;
    const std::string text = read_file_text(marker);
    return std::atoi(text.substr(text.find(':') + 1).c_str());
  }
};

TEST_F(MainRoadRun, SignInHomeGamePageLaunchAndConfiguration) {
  sign_in();

  // Home: the game found in the Steam library, with its art.
  EXPECT_EQ(wait_for("const card = document.querySelector('.game-card[data-game=lostark]');"
                     "if (!card) return 'no Lost Ark card';"
                     "const art = card.querySelector('img');"
                     "return art && art.src.startsWith('data:image/jpeg;base64,') ? 'yes' : 'art ' + (art ? art.src : 'none');",
                     60s),
            "yes");
  keep("e2e-road-home.png");

  // GTA6's signed page: downloaded, verified and mounted; it reads its state.
  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  expect_page_read_its_state();
  EXPECT_EQ(frame_text("last-operation"), "none");
  keep("e2e-road-game-page.png");

  // Launch from the page, then stop through the window system.
  EXPECT_EQ(click_in_frame("launch"), "clicked");
  EXPECT_EQ(wait_frame_text("game-state", "ok ready running 1"), "ok ready running 1")
      << frame_text("launch-result") << "\n" << program_log();
  EXPECT_TRUE(wait_until([&] { return !window_info("Stub game").empty(); }, 15s)) << "the stub game has no window; the windows:\n" << window_list();
  EXPECT_EQ(stub_games().size(), 1u);
  // The launch's operation settles once the program has seen the started
  // game alive, a little after the launch answered; until then every other
  // action of the game, the stop's question of what to close included, is
  // refused as busy, and no close prompt would come.
  const std::string recorded = wait_frame_holding("last-operation", {R"("kind":"launch")", R"("state":"succeeded")"});
  EXPECT_NE(recorded.find(R"("state":"succeeded")"), std::string::npos) << recorded;
  keep("e2e-road-running.png");
  // The launch action is over (the page's game actions run one at a time).
  EXPECT_TRUE(wait_frame_text("launch-result", "ok").starts_with("ok")) << frame_text("launch-result");
  EXPECT_EQ(click_for("stop", "stop-result"), "clicked");
  ASSERT_TRUE(accept_dialog().has_value())
      << "no close prompt; stop-result \"" << frame_text("stop-result") << "\", game-state \""
      << frame_text("game-state") << "\", last-operation " << frame_text("last-operation") << "; the windows:\n"
      << window_list() << program_log();
  const auto closed = game_folder_ / (page_game_executable() + ".closed");
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(closed); }, 20s)) << "the window got no close request";
  EXPECT_TRUE(wait_until([&] { return stub_games().empty(); }, 20s)) << "the game did not end";
  ASSERT_TRUE(enter_block_frame());
  EXPECT_EQ(wait_frame_text("game-state", "ok ready running 0"), "ok ready running 0");
  // The run is recorded in the state the page reads: the stop ended it.
  const std::string ended = wait_frame_holding("last-operation", {R"("kind":"stop")", R"("state":"succeeded")"});
  EXPECT_NE(ended.find(R"("state":"succeeded")"), std::string::npos) << ended;

  // The configuration change and its undo, on the installation's real
  // settings file.
  EXPECT_EQ(click_for("config-read", "config-result"), "clicked");
  const std::string read = wait_frame_text("config-result", "ok read", 30s);
  EXPECT_TRUE(read.starts_with("ok read")) << read << "\n" << program_log();
  EXPECT_EQ(click_for("config-apply", "config-result"), "clicked");
  const std::string applied = wait_frame_text("config-result", "ok applied", 30s);
  EXPECT_TRUE(applied.starts_with("ok applied")) << applied;
  EXPECT_TRUE(wait_until([&] { return read_file_text(settings_).find("fps = 120") != std::string::npos; }, 10s))
      << read_file_text(settings_);
  EXPECT_EQ(click_for("config-undo", "config-result"), "clicked");
  const std::string undone = wait_frame_text("config-result", "ok undone", 30s);
  EXPECT_TRUE(undone.starts_with("ok undone")) << undone;
  EXPECT_TRUE(wait_until([&] { return read_file_text(settings_) == road_settings; }, 10s)) << read_file_text(settings_);

}

TEST_F(MainRoadRun, ThePageDownloadsItsArtifactWithProgress) {
  sign_in();
  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  expect_page_read_its_state();
  if (!page_may_download()) GTEST_SKIP() << "this program offers block pages no downloads";

  // The page's download, with progress, to a verified file.
  EXPECT_EQ(click_for("download", "download-result"), "clicked");
  EXPECT_TRUE(wait_frame_text("download-result", "ok ").starts_with("ok ")) << frame_text("download-result");
  EXPECT_EQ(wait_frame_text("download-progress", "ready ", 60s),
            "ready " + std::to_string(testing::page_artifact_bytes().size()) + "/" +
                std::to_string(testing::page_artifact_bytes().size()));
  const auto artifact = verified_artifact();
  ASSERT_TRUE(artifact.has_value());
  EXPECT_EQ(crypto::sha256_hex(read_file_text(*artifact)), artifact_digest());
  keep("e2e-road-downloaded.png");
}

class InterruptedRoadRun : public MainRoadRun {
protected:
  std::vector<std::string> stand_in_arguments() override {
    return {"--fault", "page-artifact=slow", "--slow-ms", "60000"};
  }
};

TEST_F(InterruptedRoadRun, AKilledProgramResumesThePageDownloadFromItsCheckpoint) {
  sign_in();
  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  expect_page_read_its_state();

  if (!page_may_download()) GTEST_SKIP() << "this program offers block pages no downloads";

  // The download runs until the stand-in holds back the file's second half.
  EXPECT_EQ(click_for("download", "download-result"), "clicked");
  const std::string total = std::to_string(testing::page_artifact_bytes().size());
  std::string progress;
  ASSERT_TRUE(wait_until(
      [&] {
        progress = frame_text("download-progress");
        return progress.starts_with("downloading ") && !progress.starts_with("downloading 0/");
      },
      60s))
      << progress << " / " << frame_text("download-result") << "\n" << program_log();
  keep("e2e-road-download-stalled.png");

  // Killed with the file half-received; the stand-in then serves at speed.
  const pid_t program = program_pid();
  ASSERT_GT(program, 0);
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !process_alive(program); }, 10s));
  ASSERT_TRUE(set_stand_in_fault("page-artifact", "none"));
  EXPECT_FALSE(verified_artifact().has_value());
  // The checkpoint: the incoming files hold what was received.
  std::uintmax_t partial = 0;
  std::string incoming;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(local() / "download-cache", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    incoming += it->path().string() + " " + std::to_string(it->file_size()) + "\n";
    if (it->path().string().find("/incoming/") != std::string::npos) partial = std::max(partial, it->file_size());
  }
  EXPECT_GT(partial, 0u) << "no partial file after the kill:\n" << incoming;
  EXPECT_LT(partial, testing::page_artifact_bytes().size());

  // Started again on the same home: the page finds its download paused
  // and resumes it from the partial file. (Without a credential store on
  // this machine the sign-in was kept for that run only: the player signs
  // in again.)
  ASSERT_NO_FATAL_FAILURE(restart());
  if (wait_for("return document.querySelector('.titlebar') && "
               "document.querySelector('.titlebar').textContent.includes('本地测试玩家') ? 'yes' : 'signed out';",
               10s) != "yes") {
    sign_in();
  }
  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  // The page wires its buttons only once the host has answered its first
  // call: a click before that does nothing, which a slow start makes likely.
  expect_page_read_its_state();
  EXPECT_EQ(click_for("download-resume", "download-result"), "clicked");
  const std::string resumed = wait_frame_text("download-result", "ok resumed");
  ASSERT_TRUE(resumed.starts_with("ok resumed")) << resumed << "\n" << program_log();

  EXPECT_EQ(wait_frame_text("download-progress", "ready ", 60s), "ready " + total + "/" + total);
  const auto artifact = verified_artifact();
  ASSERT_TRUE(artifact.has_value());
  EXPECT_EQ(crypto::sha256_hex(read_file_text(*artifact)), artifact_digest());
  // The resumed run asked only for what the partial file lacked: its
  // request began past the start, no further than what had been kept.
  std::istringstream requests(read_file_text(state_ / "artifact-requests.txt"));
  std::vector<std::uintmax_t> begins;
  for (std::uintmax_t begin = 0; requests >> begin;) begins.push_back(begin);
  ASSERT_GE(begins.size(), 2u) << "requests: " << begins.size();
  EXPECT_EQ(begins.front(), 0u);
  EXPECT_GT(begins.back(), 0u) << "the resumed download started again from the first byte";
  EXPECT_LE(begins.back(), partial);
}

}  // namespace
}  // namespace ridod::e2e

// Path of Exile 1's language package through the real program against the
// maker services' stand-in: a generated bundle client, a package published
// for one region and made for another game version, whose download shows
// its progress in the window, is cancelled in the middle (nothing kept),
// downloaded again, prepared, refused unconfirmed and applied confirmed; a
// newer package of another region replaces it, a rollback goes back to the
// first, and the reset gives the client's starting bytes. The game page
// shows the language chooser of the game's card.
//
// Path of Exile 2 from a Steam library (its app manifest beside a generated
// client), through its game page: each fault of the package download or
// its catalogue answer (404, 503, a redirect loop, a 302 of the catalogue,
// an answer past its size limit, a cut body) ends the install with its
// reason on the page and nothing kept;
// then the package is downloaded, the plan's skipped language slot
// confirmed, applied, and the restore gives the client's starting bytes.
#include <gtest/gtest.h>

#include <csignal>
#include <map>

#include "core/crypto/sha256.hpp"
#include "core/zip/writer.hpp"
#include "screenshot.hpp"
#include "stand_in_run.hpp"
#include "support/poe_client_fixture.hpp"

namespace ridod::e2e {
namespace {

namespace stdfs = std::filesystem;
namespace fixture = testing::poe;

std::string zip_text(const std::vector<std::pair<std::string, std::string>>& members) {
  auto writer = zip::ZipWriter::in_memory();
  for (const auto& [name, content] : members) {
    zip::ZipEntryOptions options;
    options.method = 0;
    EXPECT_TRUE(writer.add(name, std::as_bytes(std::span(content.data(), content.size())), options));
  }
  EXPECT_TRUE(writer.finish({}));
  const auto& bytes = writer.bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class PoeLocalizationRun : public StandInRun {
protected:
  // The package's body pauses at its middle while the fault is on.
  std::vector<std::string> stand_in_arguments() override { return {"--slow-ms", "60000"}; }

  void prepare_stand_in_home() override {
    client_ = home_.path() / "games" / "PoE";
    const auto table = fixture::serialize_languages(fixture::standard_languages(), false);
    fixture::FixtureBundle base{"Data/Base",
                                {{"Data/Languages.dat", std::string(table.begin(), table.end())},
                                 {"Data/Words.dat", "words of the game"},
                                 {"Art/Font.txt", "font"}},
                                4096};
    fixture::write_client(client_, fixture::ClientDescription{{base}, fixture::ChunkForm::stored, 4096, 4096});
    client_ = stdfs::canonical(client_);
    // Published before the program starts, so its page sees the region's version.
    publish("1.0.0", 5, package("1.0.0", "旧版简体词", false));
  }

  std::string index_digest() const {
    return crypto::sha256_hex(std::string_view(read_file_text(client_ / "Bundles2" / "_.index.bin")));
  }

  // A package of `version` made for the client's index, or (`matching`
  // false) for another version of the game.
  std::string package(const std::string& version, const std::string& words, bool matching) const {
    const std::string big = words + std::string(2 << 20, ' ');
    const std::string manifest =
        R"({"schemaVersion":1,"game":"poe1","client":"bundles2","language":"zh-CN","packageVersion":")" + version +
        R"(","buildid":"1","sourceIndexSha256":")" + (matching ? index_digest() : std::string(64, 'e')) +
        R"(","files":[{"path":"Data/Words.dat","size":)" + std::to_string(big.size()) + R"(,"sha256":")" +
        crypto::sha256_hex(std::string_view(big)) + R"("}]})";
    return zip_text({{"manifest.json", manifest}, {"payload/Data/Words.dat", big}});
  }

  void publish(const std::string& version, std::uint32_t region, const std::string& bytes) {
    const auto file = home_.path() / ("package-" + version + ".zip");
    write_file_text(file, bytes);
    ASSERT_TRUE(post_stand_in_control("/__maker/language-pack?game=poe1&region=" + std::to_string(region) +
                                      "&version=" + version + "&file=" + file.string()));
  }
  bool set_package_fault(const std::string& fault) {
    return post_stand_in_control("/__maker/language-pack?fault=" + fault);
  }

  json::Value call(const std::string& command, json::Object arguments) {
    arguments.insert_or_assign("installPath", client_.string());
    return invoke(command, json::to_text(json::Value(std::move(arguments))));
  }
  static bool is_ok(const json::Value& answer) {
    return answer.is_array() && answer.as_array().size() == 2 && answer.as_array()[0] == json::Value("ok");
  }
  static json::Value body(const json::Value& answer) { return is_ok(answer) ? answer.as_array()[1] : json::Value(); }
  static std::string error_text(const json::Value& answer) {
    if (!answer.is_array() || answer.as_array().size() != 2) return json::to_text(answer);
    const auto& v = answer.as_array()[1];
    return v.is_string() ? v.as_string() : json::to_text(v);
  }
  static std::string member_text(const json::Value& v, std::string_view key) {
    const json::Value* m = v.is_object() ? v.as_object().find(key) : nullptr;
    return m ? json::to_text(*m) : std::string("-");
  }

  std::string run_text(const std::string& script) {
    auto answer = session_->run(script);
    return answer && answer->is_string() ? answer->as_string() : json::to_text(answer.value_or(json::Value()));
  }
  std::string wait_for(const std::string& script, std::chrono::seconds limit = 30s) {
    std::string last;
    wait_until(
        [&] {
          last = run_text(script);
          return last == "yes";
        },
        limit);
    return last;
  }

  // The window keeps every download progress event it receives.
  void listen_for_download_progress() {
    const auto listening = session_->run_async(
        "const done = arguments[arguments.length - 1];"
        "window.__poeEvents = [];"
        "const ipc = window.__RIDOD_IPC__;"
        "const handler = ipc.transformCallback(e => window.__poeEvents.push(e.payload));"
        "ipc.invoke('shell:event_listen', {event: 'poe://localization-download-progress', target: {kind: 'Any'}, handler})"
        ".then(() => done('listening'), e => done(String(e)));");
    ASSERT_EQ(listening, std::optional<json::Value>(json::Value("listening")));
  }
  // Starts a download from the page without waiting for its answer.
  void start_download(const std::string& operation) {
    const json::Object args{{"installPath", client_.string()}, {"serverRegionId", 5}, {"operationId", operation}};
    ASSERT_EQ(session_->run("window.__poeDownload = 'running'; window.__poeEvents = [];"
                            "window.__RIDOD_IPC__.invoke('poe_download_language_package', " +
                            json::to_text(json::Value(args)) +
                            ").then(v => window.__poeDownload = ['ok', v], e => window.__poeDownload = ['err', e]);"
                            "return 'started';"),
              std::optional<json::Value>(json::Value("started")));
  }
  json::Value download_answer() {
    json::Value answer;
    wait_until(
        [&] {
          answer = session_->run("return window.__poeDownload;").value_or(json::Value());
          return answer.is_array();
        },
        60s);
    return answer;
  }

  bool type_into(const std::string& css, const std::string& text) {
    auto found = session_->post("element", json::Value(json::Object{{"using", "css selector"}, {"value", css}}));
    if (!found || !found->is_object() || found->as_object().contains("error")) return false;
    std::string id;
    for (const auto& [key, value] : found->as_object()) {
      if (value.is_string()) id = value.as_string();
    }
    return session_->post("element/" + id + "/value", json::Value(json::Object{{"text", text}})).has_value();
  }

  // Signs in through the dialog with the stand-in's account.
  void sign_in() {
    ASSERT_EQ(wait_for("if (document.querySelector('.signin-dialog')) return 'yes';"
                       "const b = [...document.querySelectorAll('.titlebar button')]"
                       ".find(e => e.textContent.includes('登录 / 注册'));"
                       "if (!b) return 'no sign-in button'; b.click(); return 'asked';",
                       60s),
              "yes");
    ASSERT_EQ(run_text("const b = [...document.querySelectorAll('.signin-dialog .signin__tabs button')]"
                       ".find(e => e.textContent.includes('账号')); if (!b) return 'missing'; b.click(); return 'clicked';"),
              "clicked");
    ASSERT_EQ(wait_for("return document.querySelector('.signin-dialog input[name=username]') ? 'yes' : 'no form';"),
              "yes");
    ASSERT_TRUE(type_into(".signin-dialog input[name=username]", "local-player"));
    ASSERT_TRUE(type_into(".signin-dialog input[name=password]", "local-password"));
    (void)run_text("const tick = document.querySelector('.signin-dialog [data-testid=consent-tick]');"
                   "if (tick && !tick.checked) tick.click(); return 'ticked';");
    std::string state;
    for (int attempt = 0; attempt < 10 && state != "yes"; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(3s);
      state = run_text("const d = document.querySelector('.signin-dialog');"
                       "if (!d) return document.querySelector('.titlebar').textContent.includes('本地测试玩家') ? 'yes' :"
                       " 'title bar: ' + document.querySelector('.titlebar').textContent;"
                       "const b = [...d.querySelectorAll('form button')].find(e => e.textContent === '登录');"
                       "if (b && !b.disabled) b.click(); return 'submitted';");
    }
    ASSERT_EQ(state, "yes") << program_log();
  }

  void keep(const std::string& name) { keep_screenshot(*session_, stdfs::path(RIDOD_ARTEFACT_DIR) / name); }

  stdfs::path client_;
};

TEST_F(PoeLocalizationRun, DownloadCancelConfirmApplyRollbackAndReset) {
  const auto before = files_below(client_);
  sign_in();
  if (HasFatalFailure()) return;
  // The back end's sign-in the downloads run under: the stand-in's account,
  // handed over until it stays (the front end publishes its own state too).
  ASSERT_TRUE(hand_over_sign_in(1001, "local-services-account", "e2e-poe"));

  // Nothing downloaded yet for the region.
  const json::Value first_status = call("poe_get_localization_status", {{"serverRegionId", 5}});
  ASSERT_TRUE(is_ok(first_status)) << error_text(first_status) << program_log();
  EXPECT_EQ(member_text(body(first_status), "mechanism"), R"("bundles2")");
  EXPECT_EQ(member_text(body(first_status), "cn"), R"({"available":false,"reason":"packageNotDownloaded"})");

  // The package published for region 5 is made for another game version;
  // its body stalls at its middle.
  ASSERT_TRUE(set_package_fault("slow"));
  listen_for_download_progress();
  start_download("op-cancelled");
  std::string seen;
  ASSERT_TRUE(wait_until(
      [&] {
        seen = run_text("const e = window.__poeEvents.filter(p => p.operationId === 'op-cancelled');"
                        "const last = e[e.length - 1]; return last ? String(last.bytesDownloaded) + '/' + String(last.totalBytes) : 'none';");
        return seen != "none" && !seen.starts_with("0/");
      },
      60s))
      << seen << " " << json::to_text(session_->run("return window.__poeDownload;").value_or(json::Value()))
      << program_log();
  keep("e2e-poe-downloading.png");
  // A second download of the folder is refused while one runs.
  const json::Value second = call("poe_download_language_package", {{"serverRegionId", 5}, {"operationId", "op-second"}});
  EXPECT_TRUE(error_text(second).starts_with("汉化操作进行中:")) << error_text(second);
  EXPECT_EQ(call("poe_cancel_language_download", {{"operationId", "op-cancelled"}}), json::Value(json::Array{"ok", true}));
  EXPECT_EQ(download_answer(), json::Value(json::Array{"err", "poe_cn_download_cancelled"}));
  EXPECT_EQ(files_below(client_), before);

  // Downloaded again in full.
  ASSERT_TRUE(set_package_fault("none"));
  start_download("op-full");
  const json::Value downloaded = download_answer();
  ASSERT_TRUE(is_ok(downloaded)) << error_text(downloaded) << program_log();
  EXPECT_NE(run_text("return String(window.__poeEvents.filter(p => p.operationId === 'op-full').length);"), "0");

  // Prepared: the version mismatch needs the player's word; unconfirmed,
  // the apply writes nothing.
  const json::Value prepared = call("poe_prepare_language_patch", {{"language", "zh-CN"}, {"serverRegionId", 5}});
  ASSERT_TRUE(is_ok(prepared)) << error_text(prepared);
  EXPECT_NE(member_text(body(prepared), "confirmationReasons").find("versionMismatch"), std::string::npos)
      << json::to_text(prepared);
  EXPECT_EQ(member_text(body(prepared), "requiresIrreversibleConfirmation"), "true");
  const std::string plan_id = body(prepared).as_object().find("planId")->as_string();
  const json::Value refused = call("poe_apply_language_patch", {{"planId", plan_id}});
  EXPECT_FALSE(is_ok(refused)) << json::to_text(refused);
  EXPECT_EQ(files_below(client_), before);

  const json::Value again = call("poe_prepare_language_patch", {{"language", "zh-CN"}, {"serverRegionId", 5}});
  ASSERT_TRUE(is_ok(again)) << error_text(again);
  const json::Value applied =
      call("poe_apply_language_patch",
           {{"planId", body(again).as_object().find("planId")->as_string()}, {"confirmIrreversible", true}});
  ASSERT_TRUE(is_ok(applied)) << error_text(applied) << program_log();
  EXPECT_NE(files_below(client_), before);
  const json::Value installed = call("poe_get_localization_status", {{"serverRegionId", 5}});
  EXPECT_NE(member_text(body(installed), "localization").find(R"("zh-CN")"), std::string::npos)
      << json::to_text(installed);

  // A newer package of the other region, made for this game version.
  ASSERT_TRUE(set_package_fault("none"));
  publish("1.1.0", 2, package("1.1.0", "新版简体词", true));
  const json::Value newer_download = call("poe_download_language_package", {{"serverRegionId", 2}, {"operationId", "op-newer"}});
  ASSERT_TRUE(is_ok(newer_download)) << error_text(newer_download);
  const json::Value newer = call("poe_prepare_language_patch", {{"language", "zh-CN"}, {"serverRegionId", 2}});
  ASSERT_TRUE(is_ok(newer)) << error_text(newer);
  const json::Value newer_applied =
      call("poe_apply_language_patch",
           {{"planId", body(newer).as_object().find("planId")->as_string()}, {"confirmIrreversible", true}});
  ASSERT_TRUE(is_ok(newer_applied)) << error_text(newer_applied);
  const auto with_newer = files_below(client_);

  // Rolled back to the first package, as the page does it: the status
  // lists it, a plan of that version is prepared, then applied confirmed.
  const json::Value listed = call("poe_get_localization_status", {{"serverRegionId", 5}});
  EXPECT_NE(member_text(body(listed), "rollbackVersions").find(R"("1.0.0")"), std::string::npos)
      << json::to_text(listed);
  const json::Value older = call("poe_prepare_language_patch",
                                 {{"language", "zh-CN"}, {"serverRegionId", 5}, {"previousVersion", "1.0.0"}});
  ASSERT_TRUE(is_ok(older)) << error_text(older);
  const json::Value rolled =
      call("poe_apply_language_patch",
           {{"planId", body(older).as_object().find("planId")->as_string()}, {"confirmIrreversible", true}});
  ASSERT_TRUE(is_ok(rolled)) << error_text(rolled) << program_log();
  EXPECT_NE(files_below(client_), with_newer);

  // The game page of the first game shows its language chooser.
  ASSERT_EQ(run_text("const b = [...document.querySelectorAll('[data-game=poe1] button')]"
                     ".find(e => e.textContent.includes('国际服Steam')); if (!b) return 'missing'; b.click(); return 'clicked';"),
            "clicked");
  EXPECT_EQ(wait_for("const page = document.querySelector('[data-page=game][data-game=poe1]');"
                     "if (!page) return 'no game page';"
                     "const panel = page.querySelector('.loc-panel');"
                     "if (!panel) return 'no panel';"
                     "return page.querySelector('[data-poe-chooser=poe1]') ? 'yes' : 'panel ' + panel.dataset.entry + ' ' + panel.textContent;",
                     60s),
            "yes");
  keep("e2e-poe-game-page.png");

  // The reset gives back the client's own bytes.
  const json::Value reset = call("poe_reset_localization", {{"method", "zip"}});
  ASSERT_TRUE(is_ok(reset)) << error_text(reset) << program_log();
  EXPECT_EQ(files_below(client_), before);
}

// Path of Exile 2 in the player's Steam library.
// The same run with the program's sanitizer reports (in a build that has
// them) written to files of the private home.
class PoeLocalizationQuitRun : public PoeLocalizationRun {
protected:
  std::map<std::string, std::string> program_environment() override {
    auto env = PoeLocalizationRun::program_environment();
    add_sanitizer_report_files(env, home_.path() / "sanitizer");
    return env;
  }
};

// The player quits while the language package downloads: the exit
// completes by itself, with no sanitizer report and no unclean-exit
// marker, and the game's client is as it was.
TEST_F(PoeLocalizationQuitRun, AQuitWhileThePackageDownloadsEndsCleanlyAndLeavesTheClientAsItWas) {
  const auto before = files_below(client_);
  sign_in();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(hand_over_sign_in(1001, "local-services-account", "e2e-poe"));
  ASSERT_TRUE(set_package_fault("slow"));
  listen_for_download_progress();
  start_download("op-quit");
  std::string seen;
  ASSERT_TRUE(wait_until(
      [&] {
        seen = run_text("const e = window.__poeEvents.filter(p => p.operationId === 'op-quit');"
                        "const last = e[e.length - 1]; return last ? String(last.bytesDownloaded) : 'none';");
        return seen != "none" && seen != "0";
      },
      60s))
      << seen << program_log();

  // The deferred exit, as a request to end from outside takes it; a
  // request refused meanwhile is asked again.
  const int program = running_program_pid();
  ASSERT_GT(program, 0);
  ASSERT_TRUE(end_from_outside(program))
      << "the exit did not complete; its log:\n" << program_log();
  EXPECT_FALSE(stdfs::exists(roaming() / "logs" / "running.json")) << "an unclean-exit marker was left";
  EXPECT_EQ(sanitizer_errors(home_.path() / "sanitizer"), "");
  EXPECT_EQ(files_below(client_), before);
  session_.reset();
}

class Poe2SteamRun : public PoeLocalizationRun {
protected:
  std::vector<std::string> stand_in_arguments() override { return {}; }

  void prepare_stand_in_home() override {
    const auto steam = home_.path() / ".local" / "share" / "Steam";
    const auto apps = steam / "steamapps";
    write_file_text(apps / "libraryfolders.vdf",
                    "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() + "\"\n\t}\n}\n");
    write_file_text(apps / "appmanifest_2694490.acf",
                    "\"AppState\"\n{\n\t\"appid\"\t\t\"2694490\"\n\t\"installdir\"\t\t\"Path of Exile 2\"\n"
                    "\t\"buildid\"\t\t\"123\"\n\t\"StateFlags\"\t\t\"4\"\n}\n");
    client_ = apps / "common" / "Path of Exile 2";
    const auto table = fixture::serialize_languages(fixture::standard_languages(), false);
    fixture::FixtureBundle base{"Data/Base",
                                {{"Data/Balance/Languages.dat", std::string(table.begin(), table.end())},
                                 {"Data/Balance/Words.datc64", game_words},
                                 {"Art/Font.txt", "font"}},
                                4096};
    fixture::write_client(client_, fixture::ClientDescription{{base}, fixture::ChunkForm::stored, 4096, 4096});
    client_ = stdfs::canonical(client_);
    const auto file = home_.path() / "package-poe2.zip";
    write_file_text(file, poe2_package());
    ASSERT_TRUE(post_stand_in_control("/__maker/language-pack?game=poe2&region=7&version=0.5.5&file=" + file.string()));
  }

  // A package of the client's build whose one table replaces the game's words.
  std::string poe2_package() const {
    const std::string words = "简体中文的词" + std::string(1 << 20, ' ');
    const std::string manifest =
        R"({"schemaVersion":3,"game":"poe2","client":"bundles2","language":"zh-CN","packageVersion":"0.5.5",)"
        R"("clientBuild":{"kind":"steamBuildId","value":"123"},"sourceIndexSha256":")" + index_digest() +
        R"(","schemaRevision":"r1","glossaryVersion":"g1","recipeId":"poe2-0.5.5-zh-cn-slot-v1","sourcesSha256":")" +
        std::string(64, 'b') + R"(","files":[{"path":"data/balance/words.datc64","size":)" +
        std::to_string(words.size()) + R"(,"sha256":")" + crypto::sha256_hex(std::string_view(words)) +
        R"(","op":"replace","sourceSha256":")" + crypto::sha256_hex(std::string_view(game_words)) + R"("}]})";
    return zip_text({{"manifest.json", manifest}, {"payload/data/balance/words.datc64", words}});
  }

  // Download, metadata and partial files the program left behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& folder : {local() / "poe2-localization" / "packages", roaming() / "cache" / "packs"}) {
      std::error_code ec;
      for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.starts_with("download-") || name.starts_with("metadata-") || name.ends_with(".part") ||
            name.ends_with(".zip")) {
          out.push_back(name);
        }
      }
    }
    return out;
  }

  // The game page's localization panel, asked by a script given `panel`.
  std::string in_panel(const std::string& script) {
    return run_text("const page = document.querySelector('[data-page=game][data-game=poe2]');"
                    "if (!page) return 'no game page';"
                    "const panel = page.querySelector('.loc-panel'); if (!panel) return 'no panel';" +
                    script);
  }
  std::string wait_in_panel(const std::string& script, std::chrono::seconds limit = 60s) {
    std::string last;
    wait_until(
        [&] {
          last = in_panel(script);
          return last == "yes";
        },
        limit);
    return last;
  }
  std::string click_in_panel(const std::string& label) {
    return wait_in_panel("const b = [...panel.querySelectorAll('button')].find(e => e.textContent.trim() === " +
                         json::to_text(json::Value(label)) +
                         "); if (!b) return 'no button: ' + panel.textContent; if (b.disabled) return 'disabled: ' +"
                         " panel.textContent; b.click(); return 'yes';");
  }
  // The failure the panel shows once the install ended: its details.
  std::string failure_shown() {
    std::string shown;
    wait_until(
        [&] {
          shown = in_panel("const e = panel.querySelector('[data-task=error]');"
                           "if (!e) return 'none'; const n = e.closest('.notice') || e.parentElement;"
                           "return [...n.querySelectorAll('.notice__detail')].map(d => d.textContent).join(' | ');");
          return shown != "none" && !shown.starts_with("no ");
        },
        60s);
    return shown;
  }

  static inline const std::string game_words = "words of the game";
};

TEST_F(Poe2SteamRun, FaultsShowTheirReasonThenThePackageIsAppliedAndReset) {
  const auto before = files_below(client_);
  sign_in();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(hand_over_sign_in(1001, "local-services-account", "e2e-poe2"));

  const json::Value first = call("poe2_get_localization_status", {{"serverRegionId", 7}});
  ASSERT_TRUE(is_ok(first)) << error_text(first) << program_log();
  EXPECT_EQ(member_text(body(first), "mechanism"), R"("bundles2")");
  EXPECT_NE(member_text(body(first), "cn").find(R"("reason":"packageNotDownloaded")"), std::string::npos)
      << json::to_text(first);

  // The library found the game in Steam; its page reads the folder's status.
  ASSERT_EQ(wait_for("const b = document.querySelector('.game-card[data-game=poe2] .game-card__open');"
                     "if (!b) return 'no card: ' + [...document.querySelectorAll('.game-card')].map(e => e.dataset.game);"
                     "b.click(); return 'yes';",
                     60s),
            "yes");
  // The chooser sits in the panel, or in the page's options column once a region is chosen.
  ASSERT_EQ(wait_in_panel("return page.querySelector('[data-poe-chooser=poe2]') ? 'yes' : 'panel: ' + panel.textContent;"),
            "yes");

  struct Fault {
    std::string word;
    std::string reason;
  };
  const std::vector<Fault> faults = {
      {"404", "汉化包不在服务器上了，请稍后再试。"},
      {"503", "服务器暂时出错了，请稍后再试。"},
      // The package's address may move (a loop here, ended by the client);
      // the catalogue's answer to the signed-in call is never followed.
      {"302", "网络连接中断了，请检查网络或加速器后重试。"},
      {"catalogue-302", "下载被服务器拒绝了（302）。"},
      {"oversized", "网络连接中断了，请检查网络或加速器后重试。"},
      {"cut", "网络连接中断了，请检查网络或加速器后重试。"},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.word);
    ASSERT_TRUE(set_package_fault(fault.word));
    ASSERT_EQ(click_in_panel("安装汉化"), "yes");
    const std::string shown = failure_shown();
    EXPECT_NE(shown.find(fault.reason), std::string::npos) << shown << program_log();
    if (fault.word == "404") keep("e2e-poe2-download-failed.png");
    EXPECT_EQ(files_below(client_), before);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // The failure is dismissed before the next try.
    (void)in_panel("const e = panel.querySelector('[data-task=error]');"
                   "const c = e && (e.closest('.notice') || e.parentElement).querySelector('.icon-button');"
                   "if (c) c.click(); return 'dismissed';");
  }

  // Downloaded, prepared: the plan skips the language slot and asks first.
  ASSERT_TRUE(set_package_fault("none"));
  ASSERT_EQ(click_in_panel("安装汉化"), "yes");
  ASSERT_EQ(wait_in_panel("const b = [...panel.querySelectorAll('button')].find(e => e.textContent.trim() === '照样安装');"
                          "if (panel.querySelector('[data-task=error]')) return 'failed: ' + panel.textContent;"
                          "return b ? 'yes' : 'waiting: ' + panel.textContent;",
                          120s),
            "yes")
      << program_log();
  EXPECT_EQ(files_below(client_), before);
  keep("e2e-poe2-confirm.png");
  ASSERT_EQ(click_in_panel("照样安装"), "yes");
  ASSERT_EQ(wait_in_panel("if (panel.querySelector('[data-task=error]')) return 'failed: ' + panel.textContent;"
                          "return panel.querySelector('[data-task=success]') ? 'yes' : 'waiting: ' + panel.textContent;",
                          120s),
            "yes")
      << program_log();
  keep("e2e-poe2-applied.png");
  EXPECT_NE(files_below(client_), before);
  const json::Value applied = call("poe2_get_localization_status", {{"serverRegionId", 7}});
  ASSERT_TRUE(is_ok(applied)) << error_text(applied);
  EXPECT_NE(json::to_text(body(applied)).find(R"("0.5.5")"), std::string::npos) << json::to_text(applied);

  // The restore from the page gives the client's own bytes back.
  (void)in_panel("const e = panel.querySelector('[data-task=success]');"
                 "const c = e && (e.closest('.notice') || e.parentElement).querySelector('.icon-button');"
                 "if (c) c.click(); return 'dismissed';");
  ASSERT_EQ(click_in_panel("还原成游戏原版"), "yes");
  ASSERT_EQ(click_in_panel("还原"), "yes");
  ASSERT_EQ(wait_in_panel("if (panel.querySelector('[data-task=error]')) return 'failed: ' + panel.textContent;"
                          "const s = panel.querySelector('[data-task=success]');"
                          "return s && s.textContent.includes('已还原') ? 'yes' : 'waiting: ' + panel.textContent;",
                          120s),
            "yes")
      << program_log();
  EXPECT_EQ(files_below(client_), before);
}

}  // namespace
}  // namespace ridod::e2e

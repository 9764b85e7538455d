// The game runtime placed, repaired and taken out by the real program, with
// the maker's services played by the stand-in. The home holds Lost Ark in a
// Steam library (its app manifest names build 123; its executable is the
// launch tests' stub game, whose digest the catalogue lists), an external
// tool in the home's Wine prefix whose game mod needs the runtime, and the
// accepted agreement. The stand-in publishes a catalogue with the runtime
// and the tool; the program downloads the runtime package from the
// stand-in's download service.
//
// Through the main window: the status before anything is placed, an ensure
// whose download fails (its report does not name the folder), the ensure
// that places the runtime and the tool's mod (one event per state), the
// status and ensure while the game runs (nothing is written), a runtime
// file deleted while the game runs and back after it exits (the watcher's
// repair), one deleted before a launch and back before the store launcher
// is asked to start the game, and the restore that puts the folder back
// byte for byte, then a placement held inside the game files' lock while
// the status and the window answer, and the game's page, whose runtime
// check places the runtime again and whose runtime record then reads
// "placed". Where mingw-w64 and Wine are at hand the prefix is a real
// one and the tool's uninstaller a small PE: a manual removal of the tool
// takes the runtime placed again out of the folder, step by step, and runs
// the uninstaller through Wine.
//
// A quit while the runtime's package is held at its middle: the exit
// completes, the folder is as it was or holds the whole runtime, and the
// next start places the runtime.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>

#include "core/crypto/sha256.hpp"
#include "platform/process.hpp"
#include "platform/process_list.hpp"
#include "stand_in_run.hpp"
#include "consent_files.hpp"
#include "support/maker_services/documents.hpp"
#include "support/ready_wine_prefix.hpp"

namespace ridod::e2e {
namespace {

namespace stdfs = std::filesystem;

void write_text(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every file and folder below `root`, with the SHA-256 of each file's bytes.
std::map<std::string, std::string> snapshot(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    const auto relative = stdfs::relative(entry.path(), root).generic_string();
    out[relative] = entry.is_directory() ? std::string("<dir>") : crypto::sha256_hex(read_file_text(entry.path()));
  }
  return out;
}

// A status as the bridge hands it over (its object's keys in name order).
std::string sent(std::string_view text) { return json::to_text(json::from_text<json::Value>(text).value()); }

std::string game_root_args(const stdfs::path& root) {
  return json::to_text(json::Value(json::Object{{"game", "lostark"}, {"root", root.string()}}));
}

class RuntimePlacementRun : public StandInRun {
protected:
  std::vector<std::string> stand_in_arguments() override { return {"--tools-catalogue"}; }

  void prepare_stand_in_home() override {
    const auto steam = home_.path() / ".local" / "share" / "Steam";
    const auto apps = steam / "steamapps";
    write_text(apps / "libraryfolders.vdf",
               "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() + "\"\n\t}\n}\n");
    write_text(apps / "appmanifest_1599340.acf",
               "\"AppState\"\n{\n\t\"appid\"\t\t\"1599340\"\n\t\"installdir\"\t\t\"LOST ARK\"\n\t\"buildid\"\t\t\"" +
                   std::string(testing::game_mod_build_id) + "\"\n}\n");
    root_ = apps / "common" / "LOST ARK";
    write_text(root_ / "EFGame" / "Config" / "UserOption.xml", "<UserOption><RegionID>EA</RegionID></UserOption>");
    stdfs::create_directories(base());
    stdfs::copy_file(LAUNCH_STUB_GAME, game_exe());
    stdfs::permissions(game_exe(), stdfs::perms::owner_all);
    // A file of the game the runtime never touches.
    write_text(base() / "game.ini", "[Game]\nQuality=High\n");
    root_ = stdfs::canonical(root_);

    // The tool, installed in the Wine prefix: its uninstall entry, its
    // program, its uninstaller and the game mod it ships.
    const auto prefix = home_.path() / ".wine";
#ifdef STUB_UNINSTALLER
    // A private copy of the run's ready prefix, its user folders in this
    // home.
    const std::string failed = testing::copy_ready_wine_prefix(home_.path(), prefix);
    ASSERT_TRUE(failed.empty()) << failed;
#else
    stdfs::create_directories(prefix / "dosdevices");
    stdfs::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
    write_text(prefix / "user.reg", "WINE REGISTRY Version 2\n");
#endif
    tool_folder_ = prefix / "drive_c" / "Tools" / "TrellanMap";
    write_text(tool_folder_ / "trellan-map.exe", "MZ stand-in tool");
    write_text(tool_folder_ / "Mod" / "Scripts" / "main.lua", "print('trellan')\n");
    write_text(tool_folder_ / "Mod" / "enabled.txt", "");
#ifdef STUB_UNINSTALLER
    stdfs::copy_file(STUB_UNINSTALLER, tool_folder_ / "uninstall.exe");
#endif
    std::ofstream(prefix / "user.reg", std::ios::binary | std::ios::app)
        << "\n[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\" +
               std::string(testing::game_mod_tool_uninstall_key) +
               "] 1\n\"InstallLocation\"=\"C:\\\\Tools\\\\TrellanMap\"\n\"DisplayVersion\"=\"1.0.0\"\n"
               "\"UninstallString\"=\"\\\"C:\\\\Tools\\\\TrellanMap\\\\uninstall.exe\\\" /ok\"\n";
    write_accepted_consent(local());

    // The desktop's handler of store addresses records what it is given and
    // whether the runtime's proxy library was in place when it was asked.
    const auto recorder = home_.path() / "store-launcher.sh";
    write_text(recorder, "#!/bin/sh\nif [ -f '" + (base() / "dwmapi.dll").string() +
                             "' ]; then state=placed; else state=missing; fi\nprintf '%s %s\\n' \"$1\" \"$state\" >> '" +
                             launched_file().string() + "'\n");
    stdfs::permissions(recorder, stdfs::perms::owner_all);
    write_text(home_.path() / ".local/share/applications/ridod-e2e-store.desktop",
               "[Desktop Entry]\nType=Application\nName=Recording store\nExec=" + recorder.string() +
                   " %u\nMimeType=x-scheme-handler/steam;\nNoDisplay=true\n");
    const std::string defaults = "[Default Applications]\nx-scheme-handler/steam=ridod-e2e-store.desktop\n";
    write_text(home_.path() / ".config/mimeapps.list", defaults);
    write_text(home_.path() / ".local/share/applications/mimeapps.list", defaults);
  }

  void TearDown() override {
    if (game_) (void)game_->terminate();
    StandInRun::TearDown();
#ifdef STUB_UNINSTALLER
    // The prefix's server outlives its programs for a while.
    (void)run_wine_command("wineserver -k");
    (void)run_wine_command("wineserver -w");
#endif
  }

  // Where the stub uninstaller records its arguments, in both forms.
  stdfs::path uninstall_record() const { return tool_folder_ / "uninstall-args.txt"; }
  std::map<std::string, std::string> program_environment() override {
    auto env = StandInRun::program_environment();
    env.insert_or_assign("RIDOD_STUB_RECORD", "C:\\Tools\\TrellanMap\\uninstall-args.txt");
    // A placement waits inside its lock while the hold file exists.
    env.insert_or_assign("RIDOD_HOLD_AT", "runtime-placement.after-stale");
    env.insert_or_assign("RIDOD_HOLD_FILE", hold_file().string());
    return env;
  }
  // A Wine command in the home's prefix, with no Mono or Gecko prompt.
  int run_wine_command(const std::string& command) const {
    const std::string line = "HOME='" + home_.path().string() + "' WINEPREFIX='" + (home_.path() / ".wine").string() +
                             "' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' " + command +
                             " </dev/null >/dev/null 2>&1";
    return std::system(line.c_str());
  }

  stdfs::path hold_file() const { return home_.path() / "hold-placement"; }
  stdfs::path base() const { return root_ / std::string(testing::game_mod_runtime_base); }
  stdfs::path game_exe() const { return base() / "LOSTARK.exe"; }
  stdfs::path launched_file() const { return home_.path() / "store-launched.txt"; }

  std::string run_text(const std::string& script) {
    auto answer = session_->run(script);
    return answer && answer->is_string() ? answer->as_string() : json::to_text(answer.value_or(json::Value()));
  }

  // The front end checks a tool's game mod itself, so another runtime
  // operation may hold the operation for a moment: an ensure then answers
  // {waiting, preparing}, a restore or a removal is refused, and each is
  // asked again until it answers as `done` says.
  json::Value answer_until(const std::string& command, const std::string& args,
                           const std::function<bool(const json::Value&)>& done) {
    json::Value last;
    wait_until(
        [&] {
          last = invoke(command, args);
          return done(last);
        },
        60s);
    return last;
  }
  json::Value ensure_until(const std::string& args, const std::function<bool(const json::Value&)>& wanted) {
    return ok_value(answer_until("runtime_ensure", args, [&](const json::Value& answer) {
      return answer.is_array() && answer.as_array().size() == 2 && wanted(answer.as_array()[1]);
    }));
  }
  static std::function<bool(const json::Value&)> is_status(std::string text) {
    return [text = sent(text)](const json::Value& v) { return json::to_text(v) == text; };
  }

  std::string status() { return json::to_text(ok_value(invoke("runtime_status", game_root_args(root_)))); }

  // The main window's page is loaded and its bridge is there.
  void wait_for_the_bridge() {
    ASSERT_TRUE(wait_until(
        [&] {
          auto state = session_->run("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;");
          return state && *state == json::Value("complete object");
        },
        30s));
  }
  // The stand-in's catalogue with the runtime and the tool, taken in by the
  // program.
  void publish_runtime_catalogue() {
    const std::string exe_digest = crypto::sha256_hex(read_file_text(game_exe()));
    ASSERT_TRUE(post_stand_in_control("/__maker/tools-catalogue?tools=with-game-mod&exeSha256=" + exe_digest));
    const json::Value refreshed = invoke("ext_tools_manifest", R"({"refresh":true})");
    ASSERT_NE(json::to_text(refreshed).find(R"("id":"trellan-map")"), std::string::npos)
        << json::to_text(refreshed) << "\n" << program_log();
  }
  std::string ensure_request() const {
    return json::to_text(json::Value(json::Object{{"game", "lostark"}, {"root", root_.string()}, {"reason", "page"}}));
  }

  // The states the main window heard, in order, as "state/reason" words.
  std::vector<std::string> heard_states() {
    auto answer = session_->run(
        "return (window.__runtimeStates || []).map(e => e.state + '/' + (e.detail.reason || ''));");
    std::vector<std::string> out;
    if (answer && answer->is_array()) {
      for (const auto& v : answer->as_array()) out.push_back(v.is_string() ? v.as_string() : json::to_text(v));
    }
    return out;
  }

  stdfs::path root_;
  stdfs::path tool_folder_;
  std::optional<platform::ProcessHandle> game_;
};

TEST_F(RuntimePlacementRun, PlacedRepairedAroundTheGameAndRestoredByTheProgram) {
  ASSERT_NO_FATAL_FAILURE(wait_for_the_bridge());
  const auto before = snapshot(root_);

  // The catalogue with the runtime and the tool, taken in by the program.
  ASSERT_NO_FATAL_FAILURE(publish_runtime_catalogue());

  auto listened = session_->run_async(
      "const done = arguments[arguments.length - 1]; const ipc = window.__RIDOD_IPC__;"
      "window.__runtimeStates = [];"
      "const handler = ipc.transformCallback(e => window.__runtimeStates.push(e && e.payload ? e.payload : e));"
      "ipc.invoke('shell:event_listen', {event: 'game-runtime-state', target: {kind: 'Any'}, handler})"
      ".then(id => done(typeof id), e => done(e));");
  ASSERT_EQ(listened.value_or(json::Value()), json::Value("number"));

  // Nothing placed yet: the runtime waits to be prepared.
  EXPECT_EQ(status(), sent(R"({"state":"waiting","detail":{"reason":"preparing"}})"));

  // A download service that fails: the ensure answers the failed state and
  // files a report, which does not name the game's folder.
  const std::string ensure_args = ensure_request();
  ASSERT_TRUE(set_stand_in_fault("runtime-package", "5xx"));
  const json::Value refused =
      ensure_until(ensure_args, [](const json::Value& v) { return string_member(v, "state") == "failed"; });
  EXPECT_EQ(string_member(refused, "state"), "failed") << json::to_text(refused);
  // A failed state stays until the next operation. The front end's own
  // check of the folder is one (it runs when the page shows the folder and
  // after a tool's change, at any time here); it fails the same way, so
  // the status read while it runs is the failure again once it ended.
  std::string after_failure;
  EXPECT_TRUE(wait_until([&] { return (after_failure = status()) == json::to_text(refused); }, 20s))
      << "a failed state stays until the next operation: " << after_failure;
  const auto queue = roaming() / "reports" / "queue";
  std::string queued;
  EXPECT_TRUE(wait_until(
      [&] {
        queued.clear();
        std::error_code ec;
        for (std::filesystem::directory_iterator it(queue, ec), end; !ec && it != end; it.increment(ec))
          queued += read_file_text(it->path());
        return queued.find(R"("op":"runtime.ensure")") != std::string::npos;
      },
      20s))
      << queued << "\n" << program_log();
  EXPECT_EQ(queued.find(root_.string()), std::string::npos) << queued;
  EXPECT_EQ(queued.find(home_.path().filename().string()), std::string::npos) << queued;
  ASSERT_TRUE(set_stand_in_fault("runtime-package", "none"));

  // The ensure places the runtime and the tool's mod from the stand-in's package.
  const json::Value ensured = ensure_until(ensure_args, is_status(R"({"state":"placed","detail":{}})"));
  ASSERT_EQ(json::to_text(ensured), sent(R"({"state":"placed","detail":{}})"))
      << json::to_text(ensured) << "\n" << program_log();
  EXPECT_EQ(read_file_text(base() / "dwmapi.dll"), "stand-in proxy library");
  EXPECT_EQ(read_file_text(base() / "ue4ss" / "UE4SS.dll"), std::string(300000, 'r') + "stand-in runtime library");
  EXPECT_EQ(read_file_text(base() / "ue4ss" / "Mods" / "TrellanMap" / "Scripts" / "main.lua"), "print('trellan')\n");
  EXPECT_NE(read_file_text(base() / "ue4ss" / "Mods" / "mods.txt").find("TrellanMap"), std::string::npos);
  EXPECT_TRUE(stdfs::exists(roaming() / "cache" / "runtimes" / "ue4ss-la" / "3.0.1" / "runtime.zip"));
  EXPECT_EQ(status(), sent(R"({"state":"placed","detail":{}})"));
  EXPECT_TRUE(wait_until([&] { return heard_states().size() >= 5; }, 10s));
  const std::string failed_word = "failed/" + string_member(refused.is_object() ? *refused.as_object().find("detail")
                                                                                 : json::Value(),
                                                                "reason");
  // Each state once as it changed: preparing, the failure, then preparing,
  // repairing and placed (the front end's own check may have made them).
  const auto heard = heard_states();
  ASSERT_GE(heard.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(heard.begin(), heard.begin() + 2),
            (std::vector<std::string>{"waiting/preparing", failed_word}));
  EXPECT_EQ(std::vector<std::string>(heard.end() - 3, heard.end()),
            (std::vector<std::string>{"waiting/preparing", "repairing/", "placed/"}));
  const auto placed = snapshot(root_);

  // The game runs from the folder and the watcher follows it.
  auto started = platform::start_child({game_exe(), {"sleep"}, base(), {}});
  ASSERT_TRUE(started.has_value());
  game_.emplace(std::move(*started));
  const std::string watch = R"({"installs":[{"game":"lostark","region":null,"installRoot":)" +
                            json::to_text(json::Value(root_.string())) + "}]}";
  EXPECT_EQ(invoke("lifecycle_watch", watch), json::Value(json::Array{json::Value("ok"), json::Value()}));
  ASSERT_TRUE(wait_until(
      [&] {
        return invoke("game_running", R"({"gameKey":"lostark","installPath":)" +
                                          json::to_text(json::Value(root_.string())) + "}") ==
               json::Value(json::Array{json::Value("ok"), json::Value(true)});
      },
      15s));

  // A runtime file lost while the game runs: the status waits on the game,
  // and an ensure writes nothing while it runs.
  stdfs::remove(base() / "ue4ss" / "UE4SS.dll");
  EXPECT_EQ(status(), sent(R"({"state":"waiting","detail":{"reason":"gameRunning"}})"));
  EXPECT_EQ(json::to_text(ensure_until(ensure_args, is_status(R"({"state":"waiting","detail":{"reason":"gameRunning"}})"))),
            sent(R"({"state":"waiting","detail":{"reason":"gameRunning"}})"));
  EXPECT_FALSE(stdfs::exists(base() / "ue4ss" / "UE4SS.dll"));

  // The game exits: the watcher's repair puts the file back.
  ASSERT_TRUE(game_->terminate().has_value());
  EXPECT_EQ(game_->wait_for_exit(10s).value_or(false), true);
  game_.reset();
  EXPECT_TRUE(wait_until([&] { return stdfs::exists(base() / "ue4ss" / "UE4SS.dll"); }, 60s))
      << "not repaired after the game exited\n" << program_log();
  EXPECT_TRUE(wait_until([&] { return status() == sent(R"({"state":"placed","detail":{}})"); }, 20s)) << status();
  // The stub game left its start record beside itself, and the marker of
  // the new placement carries its own time; the rest is as placed.
  auto repaired = snapshot(root_);
  auto as_placed = placed;
  repaired.erase(std::string(testing::game_mod_runtime_base) + "/LOSTARK.exe.started");
  for (auto* tree : {&repaired, &as_placed}) {
    EXPECT_EQ(tree->erase(std::string(testing::game_mod_runtime_base) + "/ue4ss/ridod-runtime.json"), 1u);
  }
  EXPECT_EQ(repaired, as_placed);

  // A runtime file lost before a launch is back before the store launcher
  // is asked to start the game.
  stdfs::remove(base() / "dwmapi.dll");
  const json::Value launched = invoke("launch_game", R"({"gameKey":"lostark","installPath":)" +
                                                         json::to_text(json::Value(root_.string())) + "}");
  EXPECT_EQ(launched, json::Value(json::Array{json::Value("ok"), json::Value()})) << json::to_text(launched);
  EXPECT_EQ(read_file_text(base() / "dwmapi.dll"), "stand-in proxy library");
  EXPECT_TRUE(wait_until([&] { return stdfs::exists(launched_file()); }, 15s));
  EXPECT_EQ(read_file_text(launched_file()), "steam://rungameid/1599340 placed\n");

  // The restore takes the runtime and the mod out: the folder is as it was.
  const json::Value restored = answer_until("runtime_restore_all", game_root_args(root_), [](const json::Value& a) {
    return a.is_array() && !a.as_array().empty() && a.as_array()[0] == json::Value("ok");
  });
  ASSERT_EQ(restored.is_array() && !restored.as_array().empty() ? restored.as_array()[0] : json::Value(),
            json::Value("ok"))
      << json::to_text(restored) << "\n" << program_log();
  auto after = snapshot(root_);
  after.erase(std::string(testing::game_mod_runtime_base) + "/LOSTARK.exe.started");
  EXPECT_EQ(after, before);
  EXPECT_EQ(status(), sent(R"({"state":"waiting","detail":{"reason":"preparing"}})"));
  EXPECT_TRUE(stdfs::exists(tool_folder_ / "Mod" / "Scripts" / "main.lua"));

  // A placement holding the game files' lock: the status answers at once
  // (the placement's own state) and so does the window, then the placement
  // ends as placed.
  write_text(hold_file(), "");
  auto asked = session_->run(
      "window.__heldEnsure = null; window.__RIDOD_IPC__.invoke('runtime_ensure', " + ensure_args +
      ").then(a => { window.__heldEnsure = JSON.stringify(a); }, e => { window.__heldEnsure = 'refused ' + "
      "JSON.stringify(e); }); return 'asked';");
  ASSERT_EQ(asked.value_or(json::Value()), json::Value("asked"));
  ASSERT_TRUE(wait_until([&] { return stdfs::exists(hold_file().string() + ".reached"); }, 60s))
      << "the placement never reached its held step\n" << program_log();
  const auto asked_at = std::chrono::steady_clock::now();
  EXPECT_EQ(status(), sent(R"({"state":"repairing","detail":{}})"));
  EXPECT_EQ(invoke("game_running", R"({"gameKey":"lostark","installPath":)" + json::to_text(json::Value(root_.string())) +
                                       "}"),
            json::Value(json::Array{json::Value("ok"), json::Value(false)}));
  EXPECT_LT(std::chrono::steady_clock::now() - asked_at, 5s) << "the answers waited for the placement";
  // Unanswered while held, unless the front end's own check was the
  // placement held and this call was answered as a concurrent one.
  const std::string while_held = run_text("return String(window.__heldEnsure);");
  EXPECT_TRUE(while_held == "null" || sent(while_held) == sent(R"({"state":"waiting","detail":{"reason":"preparing"}})"))
      << while_held;
  EXPECT_FALSE(stdfs::exists(base() / "dwmapi.dll")) << "the placement went on while held";
  stdfs::remove(hold_file());
  ASSERT_TRUE(wait_until([&] { return run_text("return String(window.__heldEnsure);") != "null"; }, 60s));
  EXPECT_EQ(json::to_text(ensure_until(ensure_args, is_status(R"({"state":"placed","detail":{}})"))),
            sent(R"({"state":"placed","detail":{}})"));
  EXPECT_EQ(read_file_text(base() / "dwmapi.dll"), "stand-in proxy library");

  // Restored once more, then the game's page: its folder's runtime check
  // places the runtime and the page's runtime record reads "placed".
  const json::Value restored_again = answer_until("runtime_restore_all", game_root_args(root_), [](const json::Value& a) {
    return a.is_array() && !a.as_array().empty() && a.as_array()[0] == json::Value("ok");
  });
  ASSERT_EQ(restored_again.is_array() && !restored_again.as_array().empty() ? restored_again.as_array()[0] : json::Value(),
            json::Value("ok"))
      << json::to_text(restored_again);
  ASSERT_FALSE(stdfs::exists(base() / "dwmapi.dll"));
  std::string page;
  EXPECT_TRUE(wait_until(
      [&] {
        page = run_text(
            "const rec = document.querySelector('[data-page=game][data-game=lostark] .runtime-status');"
            "if (rec) return 'record ' + rec.dataset.runtime;"
            "const open = document.querySelector('.game-card[data-game=lostark] .game-card__open');"
            "if (open) { open.click(); return 'opening'; }"
            "const home = [...document.querySelectorAll('button.nav-item')][0];"
            "if (home) home.click(); return 'no lostark card';");
        return page == "record placed";
      },
      90s))
      << page << "\n" << program_log();
  EXPECT_EQ(read_file_text(base() / "dwmapi.dll"), "stand-in proxy library");
  EXPECT_EQ(status(), sent(R"({"state":"placed","detail":{}})"));

#ifdef STUB_UNINSTALLER
  // Placed again, then the tool removed by hand: it quits, the game is not
  // running, its mod and the runtime leave the folder (nothing else needs
  // the runtime), and its uninstaller runs through Wine.
  ASSERT_EQ(json::to_text(ensure_until(ensure_args, is_status(R"({"state":"placed","detail":{}})"))),
            sent(R"({"state":"placed","detail":{}})"));
  const json::Value removed =
      answer_until("ext_tool_remove", R"({"id":"trellan-map","purge":false})", [](const json::Value& a) {
        return a.is_array() && !a.as_array().empty() && a.as_array()[0] == json::Value("ok");
      });
  const json::Value steps = ok_value(removed);
  std::vector<std::string> words;
  if (const json::Value* list = steps.is_object() ? steps.as_object().find("steps") : nullptr; list && list->is_array()) {
    for (const auto& step : list->as_array()) {
      const json::Value* success = step.as_object().find("success");
      const json::Value* skipped = step.as_object().find("skipped");
      words.push_back(string_member(step, "step") + (success && *success == json::Value(true) ? "" : ":failed") +
                      (skipped && *skipped == json::Value(true) ? ":skipped" : ""));
    }
  }
  EXPECT_EQ(words, (std::vector<std::string>{"quit", "gameStopped", "restore", "gameStopped", "uninstall",
                                             "purge:skipped"}))
      << json::to_text(removed) << "\n" << program_log();
  EXPECT_EQ(read_file_text(uninstall_record()), "/ok\n");
  auto removed_tree = snapshot(root_);
  removed_tree.erase(std::string(testing::game_mod_runtime_base) + "/LOSTARK.exe.started");
  EXPECT_EQ(removed_tree, before);
  EXPECT_EQ(status(), sent(R"({"state":"waiting","detail":{"reason":"preparing"}})"));
#endif
}

// The same home with the program's sanitizer reports (in a build that has
// them) written to files of the private home, and the runtime package held
// at its middle for a while each time it is asked for.
class RuntimeDownloadQuitRun : public RuntimePlacementRun {
protected:
  std::vector<std::string> stand_in_arguments() override { return {"--tools-catalogue", "--slow-ms", "8000"}; }
  std::map<std::string, std::string> program_environment() override {
    auto env = RuntimePlacementRun::program_environment();
    add_sanitizer_report_files(env, home_.path() / "sanitizer");
    return env;
  }
  stdfs::path package_folder() const {
    return roaming() / "cache" / "runtimes" / std::string(testing::game_mod_runtime_id) / "3.0.1";
  }
  // The runtime's files in the game's folder hold the package's bytes.
  void expect_runtime_placed() {
    EXPECT_EQ(read_file_text(base() / "dwmapi.dll"), "stand-in proxy library");
    EXPECT_EQ(read_file_text(base() / "ue4ss" / "UE4SS.dll"), std::string(300000, 'r') + "stand-in runtime library");
    EXPECT_EQ(read_file_text(base() / "ue4ss" / "Mods" / "TrellanMap" / "Scripts" / "main.lua"), "print('trellan')\n");
  }
};

// The player quits while the runtime's package downloads for the game's
// folder. The program refuses the exit while the runtime is worked on, so
// the quit is asked again until it is taken; the exit then completes, with
// no sanitizer report and no unclean-exit marker. The folder is either as
// it was or holds the whole runtime, never a part of it, and the next
// start's status says which. Started again, the program places the
// runtime from what it keeps.
TEST_F(RuntimeDownloadQuitRun, AQuitWhileTheRuntimeDownloadsEndsCleanlyAndLeavesTheFolderAsItWasOrPlaced) {
  ASSERT_NO_FATAL_FAILURE(wait_for_the_bridge());
  const auto before = snapshot(root_);
  // Held before the catalogue names the runtime, so that no check of the
  // front end's own fetches it at speed first.
  ASSERT_TRUE(set_stand_in_fault("runtime-package", "slow"));
  ASSERT_NO_FATAL_FAILURE(publish_runtime_catalogue());
  ASSERT_EQ(run_text("window.__RIDOD_IPC__.invoke('runtime_ensure', " + ensure_request() +
                     ").then(a => { window.__quitEnsure = JSON.stringify(a); },"
                     " e => { window.__quitEnsure = 'refused ' + JSON.stringify(e); }); return 'asked';"),
            "asked");
  // The package's answer came (its checkpoint is written before the body)
  // and the body waits at its middle.
  ASSERT_TRUE(wait_until(
      [&] {
        return stdfs::exists(package_folder() / "runtime.zip.part.json") &&
               !stdfs::exists(package_folder() / "runtime.zip");
      },
      60s))
      << run_text("return String(window.__quitEnsure);") << "\n" << program_log();
  EXPECT_FALSE(stdfs::exists(base() / "dwmapi.dll"));

  // The deferred exit, as a request to end from outside takes it; a
  // request refused while the runtime is worked on is asked again.
  const int program = program_pid();
  ASSERT_GT(program, 0);
  ASSERT_TRUE(end_from_outside(program)) << "the exit did not complete; its log:\n" << program_log();
  EXPECT_FALSE(stdfs::exists(roaming() / "logs" / "running.json")) << "an unclean-exit marker was left";
  EXPECT_EQ(sanitizer_errors(home_.path() / "sanitizer"), "");
  const bool placed = stdfs::exists(base() / "dwmapi.dll");
  std::cout << "runtime: the quit left the folder " << (placed ? "placed" : "as it was") << std::endl;
  if (placed) {
    expect_runtime_placed();
    // Placed only because the quit was refused while the work ran.
    EXPECT_NE(program_log().find("exit deferred: 有工具正在安装或正在退出，请稍后再试"), std::string::npos)
        << program_log();
  } else {
    EXPECT_EQ(snapshot(root_), before) << "the quit left a part of the runtime in the game's folder";
  }

  // The next start reads the folder as the quit left it, and its ensure,
  // with the package served at speed, ends placed.
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_NO_FATAL_FAILURE(wait_for_the_bridge());
  ASSERT_TRUE(set_stand_in_fault("runtime-package", "none"));
  if (placed) {
    std::string shown;
    EXPECT_TRUE(wait_until([&] { return (shown = status()) == sent(R"({"state":"placed","detail":{}})"); }, 20s))
        << shown;
  }
  const json::Value ensured = ensure_until(ensure_request(), is_status(R"({"state":"placed","detail":{}})"));
  ASSERT_EQ(json::to_text(ensured), sent(R"({"state":"placed","detail":{}})"))
      << json::to_text(ensured) << "\n" << program_log();
  expect_runtime_placed();
  EXPECT_TRUE(stdfs::exists(package_folder() / "runtime.zip"));
  EXPECT_FALSE(stdfs::exists(package_folder() / "runtime.zip.part"));
  EXPECT_EQ(sanitizer_errors(home_.path() / "sanitizer"), "");
}

}  // namespace
}  // namespace ridod::e2e

// GTA6 started managed from its block page, end to end: the home holds the
// page game in a Steam library and its claimed slot beside it (marker,
// binding and the managed engine's records), whose "Vantle/bin/vantle.exe"
// is the stub game. The runtime lacks its D3D12 core, so the page's launch
// asks the player first: the program's own dialog ("启动前提醒") in the real
// window, closed on the keyboard (Escape), starts nothing and the page hears
// "cancelled". With the core in place the launch asks nothing: the stub
// runtime starts in the slot's "bin" folder, handed the installation's
// "game_scarlett_master.exe" and the runtime's folders in its "VANTLE_"
// variables, the main window hears
// the game was used and the page shows it running.
//
// A second run starts from a home whose GTA6 installation never had a slot:
// the page's managed preview, through the front end's own relay, is
// answered with the slot the installation needs, the relay claims it and
// the preview is made again in it; with the runtime's files in that slot,
// a plug-in of the player's there is turned off and on, and with a proxy
// DLL beside the game, a start without mods (the player's MOD
// switch off) is refused with the text the page shows, and starts without
// mods once the DLL is gone.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "blocks/game/installations.hpp"
#include "core/crypto/sha256.hpp"
#include "stand_in_home.hpp"
#include "support/managed_install_records.hpp"

namespace ridod::e2e {
namespace {

class ManagedLaunchRun : public StandInHomeRun {
protected:
  void prepare_stand_in_home() override {
    StandInHomeRun::prepare_stand_in_home();
    planted_.game_root = game_folder_;
    planted_.layout_root = game_folder_.parent_path();
    planted_.slot_directory = planted_.layout_root / "Page Game-RIDOD";
    planted_.install_id = blocks::game::installation_identifier("gta6", "pc", game_folder_.string());
    // The installation's own game program, which the runtime is handed.
    gta6_program_ = game_folder_ / "game_scarlett_master.exe";
    testing::write_bytes(gta6_program_, "game");
    runtime_ = planted_.slot_directory / "Vantle" / "bin" / "vantle.exe";
    std::filesystem::create_directories(runtime_.parent_path());
    std::filesystem::copy_file(LAUNCH_STUB_GAME, runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    // The runtime's controls, in the data folder of the default save
    // profile: the runtime's own folder.
    testing::write_bytes(planted_.slot_directory / "Vantle" / "controls.ini", "[keys]\n");
    planted_.runtime_sha256 = crypto::sha256_hex(read_file_text(runtime_));
    // The slot is this installation's own: its marker names it.
    testing::write_bytes(planted_.slot_directory / ".ridod-gta6-slot.json",
                         R"({"schema":1,"install_id":")" + planted_.install_id + R"(","test":false})");
    testing::plant_managed_install(local(), planted_);
    keyboard_ = home_.path() / "tools" / "keyboard";
    std::filesystem::create_directories(keyboard_.parent_path());
    std::filesystem::copy_file(LAUNCH_STUB_GAME, keyboard_);
  }

  bool press_in(const std::string& window, const std::string& key) { return press_key_in(keyboard_, window, key); }

  void TearDown() override {
    if (auto processes = platform::snapshot_running_processes()) {
      for (const auto& p : *processes) {
        if (p.image && *p.image == runtime_) ::kill(static_cast<pid_t>(p.pid), SIGKILL);
      }
    }
    StandInHomeRun::TearDown();
  }

  // The environment of the running stub runtime, read from the process.
  std::map<std::string, std::string> runtime_environment() const {
    std::map<std::string, std::string> found;
    auto processes = platform::snapshot_running_processes();
    if (!processes) return found;
    for (const auto& p : *processes) {
      if (!p.image || *p.image != runtime_) continue;
      std::ifstream in("/proc/" + std::to_string(p.pid) + "/environ", std::ios::binary);
      std::string item;
      while (std::getline(in, item, '\0')) {
        const auto eq = item.find('=');
        if (eq != std::string::npos) found.insert_or_assign(item.substr(0, eq), item.substr(eq + 1));
      }
    }
    return found;
  }

  testing::PlantedManagedInstall planted_;
  std::filesystem::path runtime_;
  std::filesystem::path gta6_program_;
  std::filesystem::path keyboard_;
};

TEST_F(ManagedLaunchRun, AWarningDeclinedStartsNothingAndTheRuntimeWithItsCoreStartsInItsSlot) {
  ASSERT_TRUE(wait_until(
      [&] { return run_text("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;") == "complete object"; },
      30s));
  EXPECT_EQ(run_text("const ipc = window.__RIDOD_IPC__; window.__gameUsed = [];"
                     "const handler = ipc.transformCallback(e => window.__gameUsed.push(e && e.payload ? e.payload : e));"
                     "ipc.invoke('shell:event_listen', {event: 'block-game-used', target: {kind: 'Any'}, handler});"
                     "return 'listening';"),
            "listening");
  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  EXPECT_EQ(wait_frame_text("game-state", "ok ready"), "ok ready running 0") << program_log();

  // The runtime lacks its D3D12 core: the player is warned first, and the
  // dialog closed starts nothing.
  EXPECT_EQ(click_in_frame("launch"), "clicked");
  const std::string dialog = wait_window_titled("启动前提醒");
  ASSERT_FALSE(dialog.empty()) << "no warning dialog; launch-result \"" << frame_text("launch-result")
                               << "\"; the windows:\n" << window_list() << program_log();
  ASSERT_TRUE(press_in(dialog, "Escape")) << "the keyboard stub cannot type (no XTest)";
  EXPECT_EQ(wait_frame_text("launch-result", "error"), "error cancelled") << program_log();
  const auto started = std::filesystem::path(runtime_.string() + ".started");
  EXPECT_FALSE(std::filesystem::exists(started));

  // With the core in place nothing is to confirm.
  testing::write_bytes(runtime_.parent_path() / "D3D12" / "D3D12Core.dll", "core");
  EXPECT_EQ(click_in_frame("launch"), "clicked");
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started); }, 20s)) << program_log();
  EXPECT_TRUE(wait_until(
      [&] {
        return read_file_text(started) == "cwd=" + runtime_.parent_path().string() + "\narg=run\narg=" +
                                              gta6_program_.string() + "\narg=--execute\n";
      },
      5s))
      << read_file_text(started);
  // The page's game itself is the runtime's to start.
  EXPECT_FALSE(std::filesystem::exists(game_folder_ / (page_game_executable() + ".started")));
  const auto environment = runtime_environment();
  EXPECT_EQ(environment.count("VANTLE_DATA_DIR") ? environment.at("VANTLE_DATA_DIR") : "",
            (planted_.slot_directory / "Vantle" / "data").string());
  EXPECT_EQ(environment.count("VANTLE_CONTROLS_INI") ? environment.at("VANTLE_CONTROLS_INI") : "",
            (planted_.slot_directory / "Vantle" / "controls.ini").string());
  EXPECT_EQ(environment.count("VANTLE_PIPELINE_CACHE_DIR") ? environment.at("VANTLE_PIPELINE_CACHE_DIR") : "",
            (planted_.slot_directory / "Vantle" / "cache" / "pipelines").string());
  EXPECT_EQ(environment.count("VANTLE_LANGUAGE") ? environment.at("VANTLE_LANGUAGE") : "", "zh-CN");
  EXPECT_EQ(environment.count("VANTLE_UPSCALER") ? environment.at("VANTLE_UPSCALER") : "", "fsr");
  // The MOD switch in the program's saved options was never saved, so it
  // is on and the runtime loads its mods.
  EXPECT_EQ(environment.count("VANTLE_NO_MODS"), 0U);
  EXPECT_EQ(environment.count("VANTLE_MFG_UNLOCKER"), 0U);

  EXPECT_TRUE(wait_frame_text("launch-result", "ok").starts_with("ok")) << frame_text("launch-result");
  EXPECT_EQ(wait_frame_text("game-state", "ok ready running 1"), "ok ready running 1") << program_log();
  (void)leave_block_frame();
  keep("e2e-managed-launch-running.png");
  EXPECT_EQ(wait_for("return JSON.stringify(window.__gameUsed) === '[\"gta6\"]' ? 'yes' : JSON.stringify(window.__gameUsed);",
                     20s),
            "yes");

  // The run's launch log below the runtime's root, and its record in the
  // local data folder naming it, once "latest.json" points at it.
  std::filesystem::path launch_log;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(planted_.slot_directory / "Vantle" / "data" / "logs", ec)) {
    if (entry.path().filename().string().starts_with("gta6-launch-")) launch_log = entry.path();
  }
  ASSERT_FALSE(launch_log.empty()) << program_log();
  std::filesystem::path latest;
  ASSERT_TRUE(wait_until(
      [&] {
        std::error_code walk;
        for (auto it = std::filesystem::recursive_directory_iterator(local() / "launch-evidence", walk);
             !walk && it != std::filesystem::recursive_directory_iterator(); it.increment(walk)) {
          if (it->path().filename() == "latest.json") latest = it->path();
        }
        return !latest.empty();
      },
      10s))
      << program_log();
  std::string operation = read_file_text(latest);
  ASSERT_GE(operation.size(), 2U);
  operation = operation.substr(1, operation.size() - 2);
  const auto record = latest.parent_path() / (operation + ".json");
  // The runtime ends: its exit goes into the log first, then the record
  // takes the log's range.
  if (auto processes = platform::snapshot_running_processes()) {
    for (const auto& p : *processes) {
      if (p.image && *p.image == runtime_) ::kill(static_cast<pid_t>(p.pid), SIGKILL);
    }
  }
  EXPECT_TRUE(wait_until([&] { return read_file_text(launch_log).ends_with("\n[host] exit_code=137\n"); }, 20s))
      << read_file_text(launch_log);
  EXPECT_TRUE(wait_until(
      [&] {
        const auto text = read_file_text(record);
        return text.find("\"host_log\":\"" + launch_log.filename().string() + "\"") != std::string::npos &&
               text.find("\"host_range\":{") != std::string::npos && text.find("\"exit_code\":137") != std::string::npos;
      },
      20s))
      << read_file_text(record);
}

// The home of a GTA6 installation that never had a slot: the page game in
// its Steam library with the installation's own game program, and nothing
// of a managed install anywhere.
class FreshManagedRun : public StandInHomeRun {
protected:
  void prepare_stand_in_home() override {
    StandInHomeRun::prepare_stand_in_home();
    gta6_program_ = game_folder_ / "game_scarlett_master.exe";
    testing::write_bytes(gta6_program_, "game");
    install_id_ = blocks::game::installation_identifier("gta6", "pc", game_folder_.string());
  }

  void TearDown() override {
    if (auto processes = platform::snapshot_running_processes()) {
      for (const auto& p : *processes) {
        if (p.image && !runtime_.empty() && *p.image == runtime_) ::kill(static_cast<pid_t>(p.pid), SIGKILL);
      }
    }
    StandInHomeRun::TearDown();
  }

  // One call of the page's SDK inside the page's frame, relayed by the
  // front end: ["ok", value] or ["err", {code, message}].
  json::Value call_in_page(const std::string& name, const json::Value& args) {
    auto answer = session_->run_async(
        "const done = arguments[arguments.length - 1];"
        "window.ridod.call(" + json::to_text(json::Value(name)) + ", " + json::to_text(args) + ")"
        ".then(v => done(['ok', v]), e => done(['err', {code: e && e.code, message: e && e.message}]));");
    return answer.value_or(json::Value("no answer"));
  }

  std::filesystem::path gta6_program_;
  std::filesystem::path runtime_;
  std::string install_id_;
};

TEST_F(FreshManagedRun, AnInstallationWithoutASlotGetsOneAndACleanStartIsRefusedBesideAProxyDll) {
  ASSERT_TRUE(wait_until(
      [&] { return run_text("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;") == "complete object"; },
      30s));
  // A managed plan belongs to a signed-in player.
  ASSERT_NO_FATAL_FAILURE(sign_in_through_dialog());
  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  ASSERT_TRUE(wait_frame_text("game-state", "ok ready").starts_with("ok ready")) << program_log();
  ASSERT_TRUE(wait_until([&] { return run_text("return typeof window.ridod;") == "object"; }, 10s));

  // The slot: the preview of the runtime's install is answered with the
  // new slot the installation needs; the relay claims it and plans again,
  // so the page meets a plan of the installation in its slot.
  // The folders holding a slot's marker anywhere in the home.
  const auto slot_markers = [&] {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(home_.path(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == ".ridod-gta6-slot.json") found.push_back(it->path().parent_path());
    }
    return found;
  };
  ASSERT_TRUE(slot_markers().empty());
  const json::Value previewed = call_in_page(
      "managed.preview",
      json::Value(json::Object{{"installId", json::Value(install_id_)},
                               {"intent", json::Value("install")},
                               {"itemIds", json::Value(json::Array{json::Value(std::string(testing::configured_runtime_artifact))})}}));
  ASSERT_TRUE(previewed.is_array() && previewed.as_array().size() == 2) << json::to_text(previewed) << program_log();
  const json::Value& plan = previewed.as_array()[1];
  ASSERT_EQ(previewed.as_array()[0], json::Value("ok")) << json::to_text(previewed) << "\n" << program_log();
  const auto* blockers = plan.is_object() ? plan.as_object().find("blockers") : nullptr;
  ASSERT_TRUE(blockers && blockers->is_array()) << json::to_text(plan);
  for (const auto& blocker : blockers->as_array()) {
    EXPECT_NE(string_member(blocker, "kind"), "slot_required") << json::to_text(plan);
  }
  EXPECT_EQ(plan.as_object().find("slot"), nullptr) << json::to_text(plan);
  const auto slots = slot_markers();
  ASSERT_EQ(slots.size(), 1u) << program_log();
  const auto slot = slots[0];
  const std::string marker = read_file_text(slot / ".ridod-gta6-slot.json");
  EXPECT_NE(marker.find(install_id_), std::string::npos) << slot << ": " << marker;

  // The runtime in the slot and the engine's ledger of its full install
  // (their install from the release is not part of this run), and a proxy
  // DLL beside the game: a start without mods is refused with the text the
  // page shows, and nothing starts.
  runtime_ = slot / "Vantle" / "bin" / "vantle.exe";
  std::filesystem::create_directories(runtime_.parent_path());
  std::filesystem::copy_file(LAUNCH_STUB_GAME, runtime_);
  std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
  testing::PlantedManagedInstall installed;
  installed.install_id = install_id_;
  installed.game_root = game_folder_;
  installed.layout_root = slot.parent_path();
  installed.slot_directory = slot;
  installed.runtime_sha256 = crypto::sha256_hex(read_file_text(runtime_));
  testing::write_bytes(testing::planted_ledger_path(local(), installed),
                       testing::checked_envelope_text(testing::managed_ledger_payload_text(installed)));
  // A plug-in of the player's in the runtime's mod folder: the page turns
  // it off and on, and the file on disk follows.
  const auto plug_in = slot / "Vantle" / "mods" / "Effects.asi";
  testing::write_bytes(plug_in, "effects");
  const auto toggle = [&](const std::string& intent, const std::string& request_id) {
    const json::Value listed =
        call_in_page("managed.mods", json::Value(json::Object{{"installId", json::Value(install_id_)}}));
    EXPECT_EQ(listed.as_array()[0], json::Value("ok")) << json::to_text(listed) << program_log();
    const json::Value& list = listed.as_array()[1];
    const auto* items = list.is_object() ? list.as_object().find("items") : nullptr;
    EXPECT_TRUE(items && items->is_array() && items->as_array().size() == 1) << json::to_text(list);
    if (!items || !items->is_array() || items->as_array().size() != 1) return std::string("no item");
    const json::Value planned = call_in_page(
        "managed.preview",
        json::Value(json::Object{{"installId", json::Value(install_id_)},
                                 {"intent", json::Value(intent)},
                                 {"itemIds", json::Value(json::Array{json::Value(string_member(items->as_array()[0], "id"))})},
                                 {"modRevision", json::Value(string_member(list, "revision"))}}));
    EXPECT_EQ(string_member(planned.as_array()[1], "state"), "ready") << json::to_text(planned) << program_log();
    const json::Value applied = call_in_page(
        "managed.apply", json::Value(json::Object{{"planId", json::Value(string_member(planned.as_array()[1], "planId"))},
                                                  {"requestId", json::Value(request_id)}}));
    EXPECT_EQ(applied.as_array()[0], json::Value("ok")) << json::to_text(applied) << program_log();
    return string_member(items->as_array()[0], "state");
  };
  EXPECT_EQ(toggle("disable", "e2e-toggle-off"), "enabled");
  EXPECT_FALSE(std::filesystem::exists(plug_in));
  EXPECT_EQ(read_file_text(plug_in.string() + ".disabled"), "effects");
  EXPECT_EQ(toggle("enable", "e2e-toggle-on"), "disabled");
  EXPECT_EQ(read_file_text(plug_in), "effects");
  EXPECT_FALSE(std::filesystem::exists(plug_in.string() + ".disabled"));

  testing::write_bytes(slot / "Vantle" / "controls.ini", "[keys]\n");
  testing::write_bytes(runtime_.parent_path() / "D3D12" / "D3D12Core.dll", "core");
  testing::write_bytes(game_folder_ / "dxgi.dll", "MZ");
  // The player's MOD switch off: the start is one without mods.
  const json::Value switched = call_in_page(
      "game.setlaunchoptions", json::Value(json::Object{{"versionId", json::Value("pc")},
                                                        {"installId", json::Value(install_id_)},
                                                        {"modsEnabled", json::Value(false)}}));
  ASSERT_TRUE(switched.is_array() && !switched.as_array().empty());
  ASSERT_EQ(switched.as_array()[0], json::Value("ok")) << json::to_text(switched) << program_log();
  const json::Value launch_args(json::Object{{"versionId", json::Value("pc")}, {"installId", json::Value(install_id_)}});
  const json::Value refused = call_in_page("game.launch", launch_args);
  ASSERT_TRUE(refused.is_array() && refused.as_array().size() == 2) << json::to_text(refused);
  EXPECT_EQ(refused.as_array()[0], json::Value("err")) << json::to_text(refused) << program_log();
  EXPECT_EQ(string_member(refused.as_array()[1], "message"),
            "启动目录存在代理 DLL 或无法检查，请停用代理 MOD 后再试纯净启动")
      << json::to_text(refused) << program_log();
  const auto started = std::filesystem::path(runtime_.string() + ".started");
  EXPECT_FALSE(std::filesystem::exists(started));

  // Without the DLL the same start goes ahead, and the runtime is told
  // to load no mods.
  std::filesystem::remove(game_folder_ / "dxgi.dll");
  const json::Value launched = call_in_page("game.launch", launch_args);
  ASSERT_TRUE(launched.is_array() && !launched.as_array().empty());
  EXPECT_EQ(launched.as_array()[0], json::Value("ok")) << json::to_text(launched) << program_log();
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started); }, 20s)) << program_log();
  std::string no_mods;
  EXPECT_TRUE(wait_until(
      [&] {
        if (auto processes = platform::snapshot_running_processes()) {
          for (const auto& p : *processes) {
            if (!p.image || *p.image != runtime_) continue;
            std::ifstream in("/proc/" + std::to_string(p.pid) + "/environ", std::ios::binary);
            std::string item;
            while (std::getline(in, item, '\0')) {
              if (item.starts_with("VANTLE_NO_MODS=")) no_mods = item;
            }
          }
        }
        return !no_mods.empty();
      },
      10s));
  EXPECT_EQ(no_mods, "VANTLE_NO_MODS=1");
}

}  // namespace
}  // namespace ridod::e2e

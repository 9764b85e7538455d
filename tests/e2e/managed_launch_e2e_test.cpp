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
// the preview is made again in it. A library mod that needs the vantle
// runtime is blocked until the page has downloaded the release's runtime
// build from the stand-in and installed it into the slot; then it
// installs. Of two mods of one exclusive group the second is offered as a
// choice, and the one chosen is what the slot holds afterwards. A plug-in
// of the player's is turned off and on, and with a proxy DLL beside the
// game, a start without mods (the player's MOD switch off) is refused
// with the text the page shows, and starts without mods once the DLL is
// gone. Last, the program is killed while it writes the other choice
// (after its first file) and the next start brings every file back.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "blocks/game/installations.hpp"
#include "core/crypto/sha256.hpp"
#include "stand_in_home.hpp"
#include "support/maker_services/gta6_mod_library.hpp"
#include "support/managed_install_records.hpp"

namespace ridod::e2e {
namespace {

class ManagedLaunchRun : public StandInHomeRun {
protected:
  void prepare_stand_in_home() override {
    StandInHomeRun::prepare_stand_in_home();
    planted_.game_root = game_folder_;
    planted_.slot_directory = game_folder_.parent_path() / "Page Game-RIDOD";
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
// of a managed install anywhere. The stand-in's runtime build holds the
// stub game as its "bin/vantle.exe", so the runtime the program installs
// is one it can start. In builds with crash points a managed write holds
// after its first file while the hold file exists, so the run can end the
// program there.
class FreshManagedRun : public StandInHomeRun {
protected:
  std::vector<std::string> stand_in_arguments() override { return {"--runtime-program", LAUNCH_STUB_GAME}; }

  void prepare_stand_in_home() override {
    StandInHomeRun::prepare_stand_in_home();
    gta6_program_ = game_folder_ / "game_scarlett_master.exe";
    testing::write_bytes(gta6_program_, "game");
    install_id_ = blocks::game::installation_identifier("gta6", "pc", game_folder_.string());
  }

  std::map<std::string, std::string> program_environment() override {
    auto env = StandInHomeRun::program_environment();
    env.insert_or_assign("RIDOD_HOLD_AT", "managed.after-attempted.1");
    env.insert_or_assign("RIDOD_HOLD_FILE", hold_file().string());
    // The user Wine runs the game as, whose LocalAppData in the prefix the
    // runtime also loads mods from.
    env.insert_or_assign("USER", std::string(wine_user));
    return env;
  }
  std::filesystem::path hold_file() const { return home_.path() / "hold-managed-write"; }
  static constexpr std::string_view wine_user = "player";
  // The runtime's per-user mod folder in the game's Wine prefix.
  std::filesystem::path per_user_mods() const {
    return home_.path() / ".wine" / "drive_c" / "users" / std::string(wine_user) / "AppData" / "Local" / "vantle" /
           "mods";
  }

  void end_runtime() {
    if (runtime_.empty()) return;
    std::vector<pid_t> running;
    if (auto processes = platform::snapshot_running_processes()) {
      for (const auto& p : *processes) {
        if (p.image && *p.image == runtime_) running.push_back(static_cast<pid_t>(p.pid));
      }
    }
    for (const pid_t pid : running) ::kill(pid, SIGKILL);
    for (const pid_t pid : running) wait_until([&] { return !process_alive(pid); }, 20s);
  }

  void TearDown() override {
    end_runtime();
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
  // The value of an ["ok", value] answer of `call_in_page`; a failure of
  // the test otherwise.
  json::Value page_value(const std::string& name, const json::Value& args) {
    const json::Value answer = call_in_page(name, args);
    if (answer.is_array() && answer.as_array().size() == 2 && answer.as_array()[0] == json::Value("ok"))
      return answer.as_array()[1];
    ADD_FAILURE() << name << " not ok: " << json::to_text(answer) << "\n" << program_log();
    return json::Value();
  }

  // The page downloads an artifact of its release and waits for its row
  // to be ready.
  void download_in_page(const std::string& artifact) {
    const json::Value started = page_value(
        "download.start", json::Value(json::Object{{"artifactId", json::Value(artifact)},
                                                   {"requestId", json::Value("e2e-download-" + artifact)}}));
    const std::string operation = string_member(started, "operationId");
    ASSERT_FALSE(operation.empty()) << json::to_text(started) << "\n" << program_log();
    std::string status;
    ASSERT_TRUE(wait_until(
        [&] {
          const json::Value state = page_value("download.state", json::Value(json::Object{}));
          const auto* tasks = state.is_object() ? state.as_object().find("tasks") : nullptr;
          if (tasks == nullptr || !tasks->is_array()) return false;
          for (const auto& task : tasks->as_array()) {
            if (string_member(task, "operationId") == operation) status = string_member(task, "status");
          }
          return status == "ready";
        },
        60s))
        << artifact << ": " << status << "\n" << program_log();
  }

  // The page's preview of installing `items`, with its answers to
  // conflicts (conflict id -> the item kept).
  json::Value preview_install(const std::vector<std::string_view>& items,
                              const std::map<std::string, std::string>& choices = {}) {
    json::Array ids;
    for (const auto id : items) ids.emplace_back(std::string(id));
    json::Array answers;
    for (const auto& [conflict, keep] : choices) {
      answers.emplace_back(json::Object{{"conflictId", json::Value(conflict)}, {"keepItemId", json::Value(keep)}});
    }
    return page_value("managed.preview", json::Value(json::Object{{"installId", json::Value(install_id_)},
                                                                  {"intent", json::Value("install")},
                                                                  {"itemIds", json::Value(std::move(ids))},
                                                                  {"choices", json::Value(std::move(answers))}}));
  }
  // The kinds of a plan's blockers.
  static std::vector<std::string> blocker_kinds(const json::Value& plan) {
    std::vector<std::string> kinds;
    const auto* blockers = plan.is_object() ? plan.as_object().find("blockers") : nullptr;
    if (blockers && blockers->is_array()) {
      for (const auto& blocker : blockers->as_array()) kinds.push_back(string_member(blocker, "kind"));
    }
    return kinds;
  }
  // Confirms a ready plan; the operation id.
  std::string confirm(const json::Value& plan, const std::string& request_id) {
    EXPECT_EQ(string_member(plan, "state"), "ready") << json::to_text(plan) << "\n" << program_log();
    const json::Value applied = page_value(
        "managed.apply", json::Value(json::Object{{"planId", json::Value(string_member(plan, "planId"))},
                                                  {"requestId", json::Value(request_id)}}));
    return string_member(applied, "operationId");
  }
  // Waits until the operation's row has ended; its status.
  std::string wait_operation(const std::string& operation) {
    std::string status;
    wait_until(
        [&] {
          const json::Value state = page_value(
              "managed.state",
              json::Value(json::Object{{"installId", json::Value(install_id_)}, {"operationId", json::Value(operation)}}));
          const auto* tasks = state.is_object() ? state.as_object().find("tasks") : nullptr;
          status = tasks && tasks->is_array() && tasks->as_array().size() == 1
                       ? string_member(tasks->as_array()[0], "status")
                       : "no row: " + json::to_text(state);
          return status == "succeeded" || status == "failed" || status == "cancelled";
        },
        60s);
    return status;
  }

  std::filesystem::path mod_file(std::string_view name) const { return slot_ / "Vantle" / "mods" / std::string(name); }
  // Whether each file of the mod holds its bytes (`placed`) or is absent.
  ::testing::AssertionResult mod_is(std::string_view item, bool placed) const {
    for (const auto& name : testing::gta6_mod_files(item)) {
      const auto path = mod_file(name);
      if (!placed && std::filesystem::exists(path)) return ::testing::AssertionFailure() << path << " is there";
      if (placed && read_file_text(path) != testing::gta6_mod_file_bytes(item, name))
        return ::testing::AssertionFailure() << path << " does not hold " << item << "'s file";
    }
    return ::testing::AssertionSuccess();
  }

  std::filesystem::path gta6_program_;
  std::filesystem::path runtime_;
  std::filesystem::path slot_;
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
  const json::Value plan = preview_install({testing::configured_runtime_artifact});
  ASSERT_TRUE(plan.is_object()) << program_log();
  for (const auto& kind : blocker_kinds(plan)) EXPECT_NE(kind, "slot_required") << json::to_text(plan);
  EXPECT_EQ(plan.as_object().find("slot"), nullptr) << json::to_text(plan);
  const auto slots = slot_markers();
  ASSERT_EQ(slots.size(), 1u) << program_log();
  slot_ = slots[0];
  const std::string marker = read_file_text(slot_ / ".ridod-gta6-slot.json");
  EXPECT_NE(marker.find(install_id_), std::string::npos) << slot_ << ": " << marker;

  // A library mod that needs the runtime cannot be planned before the
  // runtime is there.
  EXPECT_EQ(blocker_kinds(preview_install({testing::gta6_lights_item})),
            std::vector<std::string>{"runtime_requirement_missing"});

  // The runtime build of the release, downloaded by the page from the
  // stand-in and installed into the slot.
  ASSERT_NO_FATAL_FAILURE(download_in_page(std::string(testing::configured_runtime_artifact)));
  const std::string runtime_install =
      confirm(preview_install({testing::configured_runtime_artifact}), "e2e-install-runtime");
  ASSERT_FALSE(runtime_install.empty()) << program_log();
  ASSERT_EQ(wait_operation(runtime_install), "succeeded") << program_log();
  for (const auto& [path, bytes] : testing::gta6_runtime_files(read_file_text(LAUNCH_STUB_GAME))) {
    EXPECT_EQ(read_file_text(slot_ / "Vantle" / path), bytes) << path;
  }
  // The program the engine wrote starts as a native program does: Windows
  // would run any program file, here its owner may run it.
  runtime_ = slot_ / "Vantle" / "bin" / "vantle.exe";
  std::filesystem::permissions(runtime_, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);

  // Now the mod that needs it installs, but not while the player keeps its
  // plug-in in the prefix's per-user mod folder, from where the runtime
  // would load it a second time.
  ASSERT_NO_FATAL_FAILURE(download_in_page(testing::gta6_mod_artifact(testing::gta6_lights_item)));
  const auto players_copy = per_user_mods() / "NightLights.asi";
  testing::write_bytes(players_copy, "the player's lights");
  const json::Value twice = call_in_page(
      "managed.preview",
      json::Value(json::Object{{"installId", json::Value(install_id_)},
                               {"intent", json::Value("install")},
                               {"itemIds", json::Value(json::Array{json::Value(std::string(testing::gta6_lights_item))})}}));
  ASSERT_TRUE(twice.is_array() && twice.as_array().size() == 2) << json::to_text(twice);
  ASSERT_EQ(twice.as_array()[0], json::Value("ok")) << json::to_text(twice) << program_log();
  EXPECT_EQ(string_member(twice.as_array()[1], "state"), "blocked") << json::to_text(twice);
  EXPECT_EQ(blocker_kinds(twice.as_array()[1]), std::vector<std::string>{"external_change"}) << json::to_text(twice);
  EXPECT_TRUE(mod_is(testing::gta6_lights_item, false));
  EXPECT_EQ(read_file_text(players_copy), "the player's lights");
  std::filesystem::remove(players_copy);
  const std::string lights = confirm(preview_install({testing::gta6_lights_item}), "e2e-install-lights");
  ASSERT_EQ(wait_operation(lights), "succeeded") << program_log();
  EXPECT_TRUE(mod_is(testing::gta6_lights_item, true));

  // Two mods of one exclusive group: the second's preview asks the page to
  // choose; the choice kept is what the installation holds afterwards.
  for (const auto item : {testing::gta6_calm_traffic_item, testing::gta6_busy_traffic_item}) {
    ASSERT_NO_FATAL_FAILURE(download_in_page(testing::gta6_mod_artifact(item)));
  }
  const std::string calm = confirm(preview_install({testing::gta6_calm_traffic_item}), "e2e-install-calm");
  ASSERT_EQ(wait_operation(calm), "succeeded") << program_log();
  EXPECT_TRUE(mod_is(testing::gta6_calm_traffic_item, true));
  // The conflict the page is offered, by its id.
  const auto offered_conflict = [&](const json::Value& blocked) {
    EXPECT_EQ(string_member(blocked, "state"), "blocked") << json::to_text(blocked);
    EXPECT_EQ(blocker_kinds(blocked), std::vector<std::string>{"unresolved_conflict"}) << json::to_text(blocked);
    const auto* conflicts = blocked.is_object() ? blocked.as_object().find("conflicts") : nullptr;
    if (!conflicts || !conflicts->is_array() || conflicts->as_array().size() != 1) {
      ADD_FAILURE() << "no one conflict: " << json::to_text(blocked);
      return std::string();
    }
    const json::Value& conflict = conflicts->as_array()[0];
    EXPECT_EQ(string_member(conflict, "kind"), "exclusive") << json::to_text(conflict);
    EXPECT_EQ(string_member(conflict, "groupId"), testing::gta6_traffic_group);
    EXPECT_EQ(conflict.as_object().find("requiresChoice")->as_bool(), true);
    EXPECT_EQ(*conflict.as_object().find("candidateIds"),
              json::Value(json::Array{json::Value(std::string(testing::gta6_busy_traffic_item)),
                                      json::Value(std::string(testing::gta6_calm_traffic_item))}))
        << json::to_text(conflict);
    return string_member(conflict, "conflictId");
  };
  const std::string busy_over_calm = offered_conflict(preview_install({testing::gta6_busy_traffic_item}));
  ASSERT_FALSE(busy_over_calm.empty());
  EXPECT_TRUE(mod_is(testing::gta6_calm_traffic_item, true));
  EXPECT_TRUE(mod_is(testing::gta6_busy_traffic_item, false));
  const std::string busy = confirm(
      preview_install({testing::gta6_busy_traffic_item},
                      {{busy_over_calm, std::string(testing::gta6_busy_traffic_item)}}),
      "e2e-install-busy");
  ASSERT_EQ(wait_operation(busy), "succeeded") << program_log();
  EXPECT_TRUE(mod_is(testing::gta6_busy_traffic_item, true));
  EXPECT_TRUE(mod_is(testing::gta6_calm_traffic_item, false));
  EXPECT_TRUE(mod_is(testing::gta6_lights_item, true));

  // A plug-in of the player's in the runtime's mod folder: the page turns
  // it off and on, and the file on disk follows.
  const auto plug_in = slot_ / "Vantle" / "mods" / "Effects.asi";
  testing::write_bytes(plug_in, "effects");
  const auto toggle = [&](const std::string& intent, const std::string& request_id) {
    const json::Value list =
        page_value("managed.mods", json::Value(json::Object{{"installId", json::Value(install_id_)}}));
    const auto* items = list.is_object() ? list.as_object().find("items") : nullptr;
    const json::Value* item = nullptr;
    if (items && items->is_array()) {
      for (const auto& listed : items->as_array()) {
        if (string_member(listed, "displayName") == "Effects.asi") item = &listed;
      }
    }
    EXPECT_NE(item, nullptr) << json::to_text(list);
    if (item == nullptr) return std::string("no item");
    const json::Value planned = page_value(
        "managed.preview",
        json::Value(json::Object{{"installId", json::Value(install_id_)},
                                 {"intent", json::Value(intent)},
                                 {"itemIds", json::Value(json::Array{json::Value(string_member(*item, "id"))})},
                                 {"modRevision", json::Value(string_member(list, "revision"))}}));
    EXPECT_EQ(string_member(planned, "state"), "ready") << json::to_text(planned) << program_log();
    (void)page_value("managed.apply", json::Value(json::Object{{"planId", json::Value(string_member(planned, "planId"))},
                                                               {"requestId", json::Value(request_id)}}));
    return string_member(*item, "state");
  };
  EXPECT_EQ(toggle("disable", "e2e-toggle-off"), "enabled");
  EXPECT_FALSE(std::filesystem::exists(plug_in));
  EXPECT_EQ(read_file_text(plug_in.string() + ".disabled"), "effects");
  EXPECT_EQ(toggle("enable", "e2e-toggle-on"), "disabled");
  EXPECT_EQ(read_file_text(plug_in), "effects");
  EXPECT_FALSE(std::filesystem::exists(plug_in.string() + ".disabled"));

  // The installed runtime, whole, and a proxy DLL beside the game: a start
  // without mods is refused with the text the page shows, and nothing
  // starts.
  testing::write_bytes(slot_ / "Vantle" / "controls.ini", "[keys]\n");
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

#ifdef RIDOD_E2E_CRASH_POINTS
  // The run ends; the player goes back to the calm traffic, choosing it
  // over the busy one, and the program is killed once the write has
  // changed its first file.
  end_runtime();
  const std::string calm_over_busy = offered_conflict(preview_install({testing::gta6_calm_traffic_item}));
  ASSERT_FALSE(calm_over_busy.empty());
  const json::Value back = preview_install({testing::gta6_calm_traffic_item},
                                           {{calm_over_busy, std::string(testing::gta6_calm_traffic_item)}});
  ASSERT_EQ(string_member(back, "state"), "ready") << json::to_text(back) << program_log();
  const auto reached = std::filesystem::path(hold_file().string() + ".reached");
  testing::write_bytes(hold_file(), "hold");
  // Confirmed without waiting for the answer: the write holds.
  ASSERT_EQ(run_text("window.__e2eCut = 'waiting';"
                     "window.ridod.call('managed.apply', {planId: " +
                     json::to_text(json::Value(string_member(back, "planId"))) +
                     ", requestId: 'e2e-install-cut'}).then(v => { window.__e2eCut = 'answered'; },"
                     " e => { window.__e2eCut = 'refused'; }); return 'sent';"),
            "sent");
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(reached); }, 60s)) << program_log();
  // The journal of the write names the folder the installation's files
  // lie below.
  std::filesystem::path journal;
  std::error_code walk;
  for (std::filesystem::recursive_directory_iterator it(local() / "managed-installs", walk), end; !walk && it != end;
       it.increment(walk)) {
    if (it->path().filename() == "active.json") journal = it->path();
  }
  ASSERT_FALSE(journal.empty()) << program_log();
  EXPECT_NE(read_file_text(journal).find(slot_.parent_path().string()), std::string::npos) << read_file_text(journal);
  const int program = running_program_pid();
  ASSERT_GT(program, 0);
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !process_alive(program); }, 30s));
  std::filesystem::remove(hold_file());
  // Killed in the middle: each file of the two mods is old or new, and one
  // of them has changed.
  std::size_t changed = 0;
  for (const auto item : {testing::gta6_calm_traffic_item, testing::gta6_busy_traffic_item}) {
    const bool was_placed = item == testing::gta6_busy_traffic_item;
    for (const auto& name : testing::gta6_mod_files(item)) {
      const bool there = std::filesystem::exists(mod_file(name));
      if (there) {
        EXPECT_EQ(read_file_text(mod_file(name)), testing::gta6_mod_file_bytes(item, name)) << name;
      }
      if (there != was_placed) ++changed;
    }
  }
  EXPECT_EQ(changed, 1u);

  // The next start finishes the journal: every file is as it was before
  // the write, and nothing of the write is left in the slot.
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(journal); }, 60s)) << program_log();
  EXPECT_TRUE(mod_is(testing::gta6_busy_traffic_item, true));
  EXPECT_TRUE(mod_is(testing::gta6_calm_traffic_item, false));
  EXPECT_TRUE(mod_is(testing::gta6_lights_item, true));
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(slot_, ec), end; !ec && it != end; it.increment(ec)) {
    EXPECT_FALSE(it->path().filename().string().starts_with(".ridod-") &&
                 it->path().filename() != ".ridod-gta6-slot.json")
        << it->path();
  }
#endif
}

}  // namespace
}  // namespace ridod::e2e

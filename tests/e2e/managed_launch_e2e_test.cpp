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

}  // namespace
}  // namespace ridod::e2e

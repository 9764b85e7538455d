// Automatic backups around GTA6 runs started from the block page, end to
// end in the real program: the home holds the page game in a Steam library
// and its claimed managed slot, whose runtime ("Vantle/bin/vantle.exe") is
// a stub that saves once a second into the slot's data folder until it is
// told to end. The page's launch records the run's backup before the stub
// starts. A full disk (code 112) is armed for the store's folder by the
// test build's variable at every start of the program: the first run's
// backup fails, "automaticBackup" of "save.read" shows it retrying for
// "disk_full", the page's "save.retry" queues it at once and the run's
// "post-exit" snapshot is listed. A second run outlives the program (killed
// while the stub runs): after the restart the record it left is taken up,
// waits for the stub's end and, once the page retried it past the full
// disk again, becomes the run's snapshot (an "automatic" one: nobody saw
// how that run ended), with no record left.
//
// VevidovORO's page launches its game through Steam: the desktop's handler
// of Steam addresses is a recorder, so the program is given no process.
// The launch records the Steam player's backup; the test then starts the
// game as Steam would, a stub "PBZ.exe" inside the install, which the
// launch's attach finds and hands to a worker. The stub saves as it quits,
// and the player's automatic snapshot of the run is listed: the program did
// not start the game, so it saw its end but not how it ended ("automatic",
// neither "post-exit" nor a crash).
//
// Half a day of failing retries: with the program's wall clock moved on
// from outside (libfaketime, preloaded into the program alone) and the
// store's folder on a full disk, a frozen backup fails its retry every
// quarter of an hour, 48 times, while the page's own snapshot, rename and
// restore rows stay listed beside its one failed row.
//
// Started from the main window's own game page instead (no block page),
// VevidovORO's launch puts a restore recovery cannot finish to the player
// as "存档还原未完成" before Steam is asked, records the run's backup once
// the player chose to launch anyway, and takes the automatic snapshot of
// the game Steam then starts once it quits.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <exception>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <sys/wait.h>

#include "blocks/game/installations.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "core/crypto/sha256.hpp"
#include "save_tool_stand_in.hpp"
#include "saves/manifest_text.hpp"
#include "saves/snapshot/pending_backup.hpp"
#include "saves/snapshot/snapshot_listing.hpp"
#include "saves/steam/steam_players.hpp"
#include "saves/store/save_journal.hpp"
#include "saves/store/save_names.hpp"
#include "stand_in_home.hpp"
#include "support/managed_install_records.hpp"

namespace ridod::e2e {
namespace {

class AutoBackupRun : public StandInHomeRun {
protected:
  // The page's GTA6 description declares its configuration build for the
  // stub runtime, so the local saves find the installation's data folder.
  std::vector<std::string> stand_in_arguments() override {
    return {"--runtime-build-sha256", crypto::sha256_hex(read_file_text(AUTO_BACKUP_STUB_RUNTIME))};
  }

  void prepare_stand_in_home() override {
    StandInHomeRun::prepare_stand_in_home();
    planted_.game_root = game_folder_;
    planted_.slot_directory = game_folder_.parent_path() / "Page Game-RIDOD";
    planted_.install_id = blocks::game::installation_identifier("gta6", "pc", game_folder_.string());
    planted_.runtime_artifact_id = std::string(testing::configured_runtime_artifact);
    runtime_ = planted_.slot_directory / "Vantle" / "bin" / "vantle.exe";
    std::filesystem::create_directories(runtime_.parent_path());
    std::filesystem::copy_file(AUTO_BACKUP_STUB_RUNTIME, runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    // The installation's own game program the runtime is handed, and the
    // runtime's controls in the default save profile's data folder.
    testing::write_bytes(game_folder_ / "game_scarlett_master.exe", "game");
    testing::write_bytes(planted_.slot_directory / "Vantle" / "controls.ini", "[keys]\n");
    planted_.runtime_sha256 = crypto::sha256_hex(read_file_text(runtime_));
    // The runtime is whole: its launch asks nothing.
    testing::write_bytes(runtime_.parent_path() / "D3D12" / "D3D12Core.dll", "core");
    testing::write_bytes(planted_.slot_directory / ".ridod-gta6-slot.json",
                         R"({"schema":1,"install_id":")" + planted_.install_id + R"(","test":false})");
    testing::plant_managed_install(local(), planted_);
    // The store of the slot's saves (its snapshot folder, named by the
    // runtime folder) is on a full disk once at every start.
    fault_ = "create_dir:112:1:" + (local() / "local-saves" / "snapshots" /
                                    blocks::saves_local::gta6_store_key(planted_.slot_directory / "Vantle"))
                                       .string();
  }

  std::map<std::string, std::string> program_environment() override {
    auto env = StandInHomeRun::program_environment();
    if (!fault_.empty()) env.insert_or_assign("RIDOD_FAULT_AT", fault_);
    // The stand-in save tool is a script for the system's interpreter: a
    // shim of a per-user interpreter manager on the search path finds
    // nothing under the private home.
    std::string path;
    std::istringstream parts(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    for (std::string part; std::getline(parts, part, ':');) {
      if (part.empty() || part.find("/shims") != std::string::npos) continue;
      path += (path.empty() ? "" : ":") + part;
    }
    env.insert_or_assign("PATH", path);
    return env;
  }

  // The page's "automaticBackup" of "save.read", as text.
  std::string automatic_backup() {
    const auto answer = page_call("save.read", json::Value(json::Object{{"installId", json::Value(planted_.install_id)}}));
    if (!answer.is_array() || answer.as_array().size() != 2 || !answer.as_array()[1].is_object())
      return json::to_text(answer);
    const json::Value* status = answer.as_array()[1].as_object().find("automaticBackup");
    return status ? json::to_text(*status) : "none";
  }

  // One run of the stub from the page, up to its start. A launch refused
  // as busy (an attempt of the run before's backup holding the saves,
  // "本机存档正在写入", or that run's runtime still on its way out, which
  // a loaded machine can stretch) is pressed again, as a player would.
  void start_run() {
    std::filesystem::remove(may_end_file());
    std::filesystem::remove(started_file());
    std::string result;
    for (int presses = 0; presses < 10; ++presses) {
      ASSERT_TRUE(wait_until([&] { return frame_text("game-state") == "ok ready running 0"; }, 30s))
          << frame_text("game-state");
      result.clear();
      EXPECT_EQ(click_for("launch", "launch-result"), "clicked");
      ASSERT_TRUE(wait_until(
          [&] { return std::filesystem::exists(started_file()) || !(result = frame_text("launch-result")).empty(); }, 30s))
          << program_log();
      if (std::filesystem::exists(started_file()) || result != "error busy") break;
      std::this_thread::sleep_for(1s);
    }
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started_file()); }, 30s))
        << "launch-result \"" << frame_text("launch-result") << "\"\n" << program_log();
    EXPECT_EQ(live_records(), 1u) << "the run's backup is recorded before the game runs";
  }

  void TearDown() override {
    end_runtime_stubs();
    StandInHomeRun::TearDown();
  }

  void end_runtime_stubs() const {
    if (auto processes = platform::snapshot_running_processes()) {
      for (const auto& p : *processes) {
        if (p.image && *p.image == runtime_) ::kill(static_cast<pid_t>(p.pid), SIGKILL);
      }
    }
  }

  std::filesystem::path started_file() const { return runtime_.string() + ".started"; }
  std::filesystem::path may_end_file() const { return runtime_.string() + ".may-end"; }

  // The reasons of the snapshots "save.read" lists for the page's
  // installation, oldest first as the page gets them; the error text when
  // the call fails.
  std::vector<std::string> listed_reasons(std::string& failure) {
    const auto answer = page_call("save.read", json::Value(json::Object{{"installId", json::Value(planted_.install_id)}}));
    std::vector<std::string> reasons;
    if (!answer.is_array() || answer.as_array().size() != 2 || answer.as_array()[0] != json::Value("ok")) {
      failure = json::to_text(answer);
      return reasons;
    }
    failure.clear();
    const json::Value* snapshots = answer.as_array()[1].is_object()
                                       ? answer.as_array()[1].as_object().find("snapshots")
                                       : nullptr;
    if (!snapshots || !snapshots->is_array()) {
      failure = "no snapshots in " + json::to_text(answer);
      return reasons;
    }
    for (const auto& snapshot : snapshots->as_array()) reasons.push_back(string_member(snapshot, "reason"));
    return reasons;
  }

  // Waits until "save.read" lists `count` snapshots; the reasons then.
  std::vector<std::string> wait_listed(std::size_t count, std::chrono::milliseconds limit) {
    std::vector<std::string> reasons;
    std::string failure;
    wait_until(
        [&] {
          reasons = listed_reasons(failure);
          return failure.empty() && reasons.size() >= count;
        },
        limit);
    if (!failure.empty()) ADD_FAILURE() << "save.read: " << failure;
    return reasons;
  }


  void SetUp() override {
    if (crypto::sha256_hex(read_file_text(RIDOD_SAVE_TOOL_STAND_IN_EXE)) != RIDOD_BUILT_SAVE_TOOL_EXE_SHA256) {
      GTEST_SKIP() << "the program does not pin the stand-in save tool (RIDOD_SAVE_TOOL_STAND_IN_PINS)";
    }
    StandInHomeRun::SetUp();
  }


  // The GTA6 page shown, its frame entered and its game ready.
  void open_page() {
    ASSERT_TRUE(make_stand_in_tool_runnable(local(), RIDOD_SAVE_TOOL_STAND_IN_EXE))
        << "the save tool was not installed\n" << program_log();
    ASSERT_TRUE(wait_until(
        [&] { return run_text("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;") == "complete object"; },
        30s));
    ASSERT_EQ(open_gta6_page(), "yes") << program_log();
    ASSERT_TRUE(enter_block_frame());
    // A stub that outlived the last start may still run: "running 1".
    ASSERT_TRUE(wait_frame_text("game-state", "ok ready").starts_with("ok ready")) << program_log();
  }

  testing::PlantedManagedInstall planted_;
  std::filesystem::path runtime_;
  std::string fault_;  // RIDOD_FAULT_AT of the program
};

TEST_F(AutoBackupRun, RunsFromThePageEndInSnapshotsPastAFullDiskAndAfterTheProgramWasKilled) {
  ASSERT_NO_FATAL_FAILURE(open_page());
  std::string failure;
  EXPECT_TRUE(listed_reasons(failure).empty()) << failure;
  const std::string retrying = R"({"reason":"disk_full","status":"retrying"})";
  std::string shown;

  // The first run's backup meets the full disk and waits for its retry; the
  // page's retry makes it now.
  ASSERT_NO_FATAL_FAILURE(start_run());
  testing::write_bytes(may_end_file(), "");
  EXPECT_TRUE(wait_until([&] { return (shown = automatic_backup()) == retrying; }, 120s))
      << shown << "\n" << program_log();
  EXPECT_TRUE(listed_reasons(failure).empty()) << failure;
  EXPECT_EQ(live_records(), 1u) << "the failed backup keeps its record";
  const auto queued = page_call("save.retry", json::Value(json::Object{{"installId", json::Value(planted_.install_id)}}));
  EXPECT_EQ(json::to_text(queued), R"(["ok",{"queued":true}])");
  // Well inside the minute the retry would wait.
  const auto first = wait_listed(1, 45s);
  ASSERT_EQ(first, std::vector<std::string>{"post-exit"}) << program_log();
  EXPECT_TRUE(wait_until([&] { return live_records() == 0; }, 20s)) << "the settled run keeps no record";
  EXPECT_TRUE(wait_until([&] { return (shown = automatic_backup()) == "null"; }, 20s)) << shown;

  // The second run outlives the program.
  ASSERT_NO_FATAL_FAILURE(start_run());
  const int program = running_program_pid();
  ASSERT_GT(program, 0);
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  // A process torn down while its "/proc" entry is read makes the read
  // fail: that, too, says it is gone. Its parent reaps it soon after.
  const auto gone = [program] {
    try {
      return !process_alive(program);
    } catch (const std::exception&) {
      return true;
    }
  };
  ASSERT_TRUE(wait_until(gone, 30s));
  (void)wait_until([program] { return ::kill(program, 0) != 0; }, 10s);
  ASSERT_NO_FATAL_FAILURE(restart());
  // The record waits while the stub still runs; once it has ended, its
  // backup meets the full disk of this start, and the page's retry makes it.
  ASSERT_NO_FATAL_FAILURE(open_page());
  EXPECT_EQ(listed_reasons(failure).size(), 1u) << failure;
  EXPECT_EQ(live_records(), 1u) << "the record waits for the game's end";
  testing::write_bytes(may_end_file(), "");
  EXPECT_TRUE(wait_until([&] { return (shown = automatic_backup()) == retrying; }, 120s))
      << shown << "\n" << program_log();
  const auto again = page_call("save.retry", json::Value(json::Object{{"installId", json::Value(planted_.install_id)}}));
  EXPECT_EQ(json::to_text(again), R"(["ok",{"queued":true}])");
  const auto second = wait_listed(2, 45s);
  ASSERT_EQ(second.size(), 2u) << program_log();
  // Nobody saw how the run the killed program started ended: its snapshot
  // is an unobserved end's, beside the first run's post-exit one.
  EXPECT_EQ(std::count(second.begin(), second.end(), "automatic"), 1) << program_log();
  EXPECT_EQ(std::count(second.begin(), second.end(), "post-exit"), 1) << program_log();
  EXPECT_TRUE(wait_until([&] { return live_records() == 0; }, 20s)) << "no record is left after the restart";
  keep("e2e-auto-backup-after-restart.png");
}

// Half a day of an automatic backup failing on a full disk, through the real
// program, with the program's wall clock moved from outside: Debian's
// libfaketime, preloaded into the program alone by a start script of the
// test, reads the clock's offset from a file the test rewrites (the
// monotonic clock is left alone: the program's waits run on it).
//
// The first start has room: the page takes a snapshot, renames a slot and
// restores the snapshot, each confirmed in the program's dialog on the
// keyboard, and each is a row of the page's "save.state". The second start
// finds the store's folder on a full disk for good. A page run's backup
// fails and waits for its retry; the next run's launch freezes its saves,
// and the backup goes on from that frozen copy (which, unlike live saves,
// it need not watch 3.5 s for quiet before each attempt). Each time its record shows
// a new retry the test moves the clock a quarter of an hour on, so the
// backup's retries come one after another (60 s, 300 s, then every 900 s):
// far more failed attempts than the 32 finished rows the store keeps. The
// page's own three rows are still listed beside the backup's one failed
// row.
class AutoBackupRetriesRun : public AutoBackupRun {
protected:
  static constexpr std::string_view faketime_library = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  // A week of attempts at the quarter-hour cadence: far past the 32
  // finished rows a scope keeps, with the page's three.
  static constexpr int failed_attempts = 7 * 24 * 4;

  void SetUp() override {
    if (!std::filesystem::exists(faketime_library))
      GTEST_FAIL() << faketime_library << " is missing: scripts/setup installs libfaketime";
    AutoBackupRun::SetUp();
  }

  void prepare_stand_in_home() override {
    AutoBackupRun::prepare_stand_in_home();
    // The first start has room; the second is given the full disk below.
    fault_.clear();
    testing::write_bytes(saves() / "slot.sav", "before the runs");
    testing::write_bytes(saves().parent_path() / "storage" / "profile.bin", "profile");
    testing::write_bytes(slot_folder() / "v1" / "0", "blob zero");
    testing::write_bytes(slot_folder() / "v1" / "manifest",
                         saves::entry("slot one") + saves::entry("old name") + saves::entry("b0"));
    write_home_text(start_script(), "#!/bin/sh\nif [ -f '" + next_start_environment().string() +
                                        "' ]; then set -a; . '" + next_start_environment().string() +
                                        "'; set +a; fi\nexec '" RIDOD_PROGRAM "' \"$@\"\n");
    std::filesystem::permissions(start_script(), std::filesystem::perms::owner_all);
    std::filesystem::create_directories(keyboard().parent_path());
    std::filesystem::copy_file(LAUNCH_STUB_GAME, keyboard());
    std::filesystem::permissions(keyboard(), std::filesystem::perms::owner_all);
  }

  // The driver starts the program through the start script.
  std::string program_binary() const override { return start_script().string(); }

  std::filesystem::path start_script() const { return home_.path() / "start-program.sh"; }
  std::filesystem::path next_start_environment() const { return home_.path() / "next-start.env"; }
  std::filesystem::path keyboard() const { return home_.path() / "tools" / "keyboard"; }
  std::filesystem::path clock_offset() const { return home_.path() / "clock-offset"; }
  std::filesystem::path saves() const { return planted_.slot_directory / "Vantle" / "data" / "7952987A" / "saves"; }
  std::filesystem::path slot_folder() const {
    return saves() / "profile" / "ab" / saves::encode_slot_folder_name("slot one");
  }
  std::filesystem::path store_folder() const {
    return local() / "local-saves" / "snapshots" /
           blocks::saves_local::gta6_store_key(planted_.slot_directory / "Vantle");
  }

  // The next start of the program: its clock offset read from the file,
  // and the store's folder on a full disk at every attempt.
  void prepare_next_start() {
    set_clock_offset(std::chrono::seconds(0));
    const std::string program_name = std::filesystem::path(RIDOD_PROGRAM).filename().string();
    write_home_text(next_start_environment(),
                    "LD_PRELOAD='" + std::string(faketime_library) + "'\n" +
                        "FAKETIME_TIMESTAMP_FILE='" + clock_offset().string() + "'\n" +
                        "FAKETIME_NO_CACHE=1\nFAKETIME_DONT_FAKE_MONOTONIC=1\nNO_FAKE_STAT=1\n" +
                        "FAKETIME_ONLY_CMDS='" + program_name + "'\n" +
                        // A sanitized build's runtime would refuse a library preloaded before it.
                        "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"\n" +
                        "RIDOD_FAULT_AT='create_dir:112:100000:" + store_folder().string() + "'\n");
  }

  // The program's wall clock runs `offset` ahead from the next read on:
  // the file is replaced whole, never read half written.
  void set_clock_offset(std::chrono::seconds offset) const {
    const auto next = clock_offset().string() + ".next";
    write_home_text(next, "+" + std::to_string(offset.count()) + "\n");
    std::filesystem::rename(next, clock_offset());
  }

  // The "retry" of the frozen copy of a pending backup ("" without one).
  std::string frozen_retry() const {
    std::error_code error;
    for (std::filesystem::directory_iterator it(local() / "local-saves" / "pending-backups", error), end;
         !error && it != end; it.increment(error)) {
      if (!it->path().filename().string().starts_with("frozen-")) continue;
      const auto record = json::from_text<json::Value>(read_file_text(it->path() / "pending.json"));
      const json::Value* retry = record && record->is_object() ? record->as_object().find("retry") : nullptr;
      if (retry && !retry->is_null()) return json::to_text(*retry);
    }
    return {};
  }

  json::Value install_args(json::Object more = {}) const {
    more.insert_or_assign("installId", json::Value(planted_.install_id));
    return json::Value(std::move(more));
  }

  // The status of the page's save task `operation` once it is no longer
  // under way.
  std::string settled_status(const std::string& operation) {
    std::string status;
    wait_until(
        [&] {
          const json::Value state = page_call("save.state", install_args({{"operationId", json::Value(operation)}}));
          const json::Value* tasks = state.is_array() && state.as_array().size() == 2 && state.as_array()[1].is_object()
                                         ? state.as_array()[1].as_object().find("tasks")
                                         : nullptr;
          status = tasks && tasks->is_array() && tasks->as_array().size() == 1
                       ? string_member(tasks->as_array()[0], "status")
                       : json::to_text(state);
          if (status == "failed") status += " " + json::to_text(state);
          return status != "writing" && status != "pending";
        },
        120s);
    return status;
  }

  // The page's "save.restore" of `plan`, confirmed in the dialog titled
  // `title` (the focus moves from "取消" to the confirming button, which
  // is pressed): the operation id, or what went wrong.
  std::string confirmed_restore(const std::string& plan, const std::string& request, std::string_view title) {
    const std::string started = run_text(
        "window.__confirmed = null;"
        "window.ridod.call('save.restore', {planId: " + json::to_text(json::Value(plan)) +
        ", requestId: " + json::to_text(json::Value(request)) + "})"
        ".then((v) => { window.__confirmed = 'ok ' + v.operationId; },"
        " (e) => { window.__confirmed = 'error ' + (e && e.code); });"
        "return 'started';");
    if (started != "started") return started;
    const std::string dialog = wait_window_titled(title, 60s);
    if (dialog.empty()) return "no dialog; the windows:\n" + window_list();
    if (!press_key_in(keyboard(), dialog, "Tab") || !press_key_in(keyboard(), dialog, "Return"))
      return "the keyboard stub cannot type (no XTest)";
    std::string answer;
    wait_until(
        [&] {
          answer = run_text("return window.__confirmed === null ? '' : String(window.__confirmed);");
          return !answer.empty();
        },
        60s);
    return answer.starts_with("ok ") ? answer.substr(3) : answer;
  }

  std::string plan_of(const json::Value& source) {
    const json::Value plan = ok_value(page_call("save.preview", install_args({{"source", source}})));
    if (string_member(plan, "state") != "ready") return "not ready: " + json::to_text(plan);
    return string_member(plan, "planId");
  }

};

TEST_F(AutoBackupRetriesRun, RetriesFailingForAWeekLeaveThePagesOwnRowsListed) {
  ASSERT_NO_FATAL_FAILURE(open_page());
  // The page's first read holds the saves' locks; a write meanwhile is
  // answered busy.
  ASSERT_TRUE(wait_until([&] { return frame_text("saves-line").find("个备份") != std::string::npos; }, 60s))
      << frame_text("saves-line") << program_log();

  // The page's own rows: a snapshot, a rename and a restore.
  const json::Value snapshot =
      ok_value(page_call("save.snapshot", install_args({{"requestId", json::Value("own-snapshot")}})));
  const std::string snapshot_op = string_member(snapshot, "operationId");
  ASSERT_EQ(settled_status(snapshot_op), "succeeded") << program_log();
  const json::Value taken = ok_value(page_call("save.state", install_args({{"operationId", json::Value(snapshot_op)}})));
  const json::Value* result = taken.is_object() && taken.as_object().find("tasks")
                                  ? taken.as_object().find("tasks")->as_array().at(0).as_object().find("result")
                                  : nullptr;
  ASSERT_TRUE(result) << json::to_text(taken);
  const std::string snapshot_id = string_member(*result, "snapshotId");

  const json::Value slots = ok_value(page_call("save.slots", install_args()));
  const json::Value* listed = slots.is_object() ? slots.as_object().find("slots") : nullptr;
  ASSERT_TRUE(listed && listed->is_array() && listed->as_array().size() == 1) << json::to_text(slots);
  const std::string rename_plan = plan_of(json::Value(json::Object{
      {"kind", json::Value("rename")},
      {"slotId", json::Value(string_member(listed->as_array()[0], "slotId"))},
      {"displayName", json::Value("一周之后")}}));
  const std::string rename_op = confirmed_restore(rename_plan, "own-rename", "更改 GTA6 存档名称");
  ASSERT_EQ(settled_status(rename_op), "succeeded") << rename_op << "\n" << program_log();

  const std::string restore_plan =
      plan_of(json::Value(json::Object{{"kind", json::Value("snapshot")}, {"snapshotId", json::Value(snapshot_id)}}));
  const std::string restore_op = confirmed_restore(restore_plan, "own-restore", "还原 GTA6 存档");
  ASSERT_EQ(settled_status(restore_op), "succeeded") << restore_op << "\n" << program_log();
  (void)leave_block_frame();

  // The next start: the disk is full, the clock is the test's to move.
  ASSERT_NO_FATAL_FAILURE(restart([&] { prepare_next_start(); }));
  const auto full_disk_start = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(open_page());
  // A run whose backup fails and waits for its retry.
  ASSERT_NO_FATAL_FAILURE(start_run());
  testing::write_bytes(may_end_file(), "");
  const std::string retrying = R"({"reason":"disk_full","status":"retrying"})";
  std::string shown;
  ASSERT_TRUE(wait_until([&] { return (shown = automatic_backup()) == retrying; }, 120s))
      << shown << "\n" << program_log();
  // The next run freezes that run's saves; its backup goes on from there.
  ASSERT_NO_FATAL_FAILURE(start_run());
  std::string retry;
  ASSERT_TRUE(wait_until([&] { return !(retry = frozen_retry()).empty(); }, 30s)) << program_log();

  // Every retry the record shows is made due by the next quarter of an hour.
  std::chrono::seconds offset(0);
  int attempts = 0;
  while (attempts < failed_attempts) {
    offset += std::chrono::minutes(15);
    set_clock_offset(offset);
    const std::string before = retry;
    ASSERT_TRUE(wait_until([&] { return (retry = frozen_retry()) != before && !retry.empty(); }, 20s))
        << "no new retry after " << attempts << " attempts: " << retry << "\n" << program_log();
    ++attempts;
  }
  std::cout << failed_attempts << " failed retries over " << offset.count() / 3600.0 << " hours of the program's clock in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - full_disk_start).count()
            << " ms\n";

  // The page's own rows are still listed, beside the backup's one row of
  // its failures; the backup still waits for room.
  for (const auto& operation : {snapshot_op, rename_op, restore_op})
    EXPECT_EQ(settled_status(operation), "succeeded") << operation << " is not listed";
  const json::Value state = ok_value(page_call("save.state", install_args()));
  std::vector<std::string> statuses;
  if (const json::Value* tasks = state.is_object() ? state.as_object().find("tasks") : nullptr; tasks && tasks->is_array())
    for (const auto& task : tasks->as_array()) statuses.push_back(string_member(task, "status"));
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<std::string>{"failed", "succeeded", "succeeded", "succeeded"})) << json::to_text(state);
  EXPECT_EQ(automatic_backup(), retrying);
}

// VevidovORO in the home's Steam library, launched through Steam; one
// Steam player, the most recent of Steam's login list, owns its saves.
class AutoBackupStoreRun : public StandInHomeRun {
protected:
  static constexpr std::uint32_t player = 7;

  std::vector<std::string> stand_in_arguments() override { return {"--pbz-store-launch"}; }

  void prepare_stand_in_home() override {
    StandInHomeRun::prepare_stand_in_home();
    const auto steam = home_.path() / ".local" / "share" / "Steam";
    const auto apps = steam / "steamapps";
    app_id_ = testing::page_game_steam_app_id("pbz");
    write_home_text(apps / ("appmanifest_" + app_id_ + ".acf"),
                    "\"AppState\"\n{\n\t\"appid\"\t\t\"" + app_id_ + "\"\n\t\"installdir\"\t\t\"VevidovORO Game\"\n}\n");
    const auto game = apps / "common" / "VevidovORO Game";
    write_home_text(game / page_game_executable(), "game");
    write_home_text(game / "PBZ.exe", "MZ");
    pbz_root_ = std::filesystem::canonical(game);
    install_id_ = blocks::game::installation_identifier("pbz", "pc", pbz_root_.string());
    write_home_text(saves() / "a.sav", "before the run");
    write_home_text(steam / "config" / "loginusers.vdf",
                    "\"users\"\n{\n\t\"" + saves::steam_id64_from_account_id(player) +
                        "\"\n\t{\n\t\t\"AccountName\"\t\t\"alder\"\n\t\t\"PersonaName\"\t\t\"Alder\"\n"
                        "\t\t\"MostRecent\"\t\t\"1\"\n\t\t\"Timestamp\"\t\t\"1767225600\"\n\t}\n}\n");
    // The desktop's handler of Steam addresses records what it is given.
    const auto recorder = home_.path() / "store-opener.sh";
    write_home_text(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + store_record().string() + "'\n");
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    write_home_text(home_.path() / ".local/share/applications/ridod-e2e-store.desktop",
                    "[Desktop Entry]\nType=Application\nName=Recording store\nExec=" + recorder.string() +
                        " %u\nMimeType=x-scheme-handler/steam;\nNoDisplay=true\n");
    const std::string defaults = "[Default Applications]\nx-scheme-handler/steam=ridod-e2e-store.desktop\n";
    write_home_text(home_.path() / ".config/mimeapps.list", defaults);
    write_home_text(home_.path() / ".local/share/applications/mimeapps.list", defaults);
  }

  void TearDown() override {
    if (game_ > 0) {
      ::kill(game_, SIGKILL);
      (void)wait_for_exit(game_, 10s);
    }
    StandInHomeRun::TearDown();
  }

  std::filesystem::path saves() const { return saves::pbz_player_folder(pbz_root_, player); }
  std::filesystem::path store_record() const { return home_.path() / "store-opened.txt"; }
  // What the store's launch handler was asked, once its line is whole: the
  // handler's shell makes the file before it writes the line. Empty when
  // nothing was asked within the limit.
  std::string store_request(std::chrono::milliseconds limit = 30s) {
    std::string text;
    (void)wait_until(
        [&] {
          if (!std::filesystem::exists(store_record())) return false;
          text = read_file_text(store_record());
          return text.ends_with('\n');
        },
        limit);
    return text.ends_with('\n') ? text : std::string();
  }
  // The stub game, under the built-in name of VevidovORO's program, inside
  // this run's install: no other run's folder holds it.
  std::filesystem::path game_program() const { return pbz_root_ / "VevidovORO" / "Binaries" / "Win64" / "PBZ.exe"; }

  // The reasons of the snapshots "save.read" lists for the install; the
  // error text when the call fails.
  std::vector<std::string> listed_reasons(std::string& failure) {
    const auto answer = page_call("save.read", json::Value(json::Object{{"installId", json::Value(install_id_)}}));
    std::vector<std::string> reasons;
    const json::Value* snapshots = answer.is_array() && answer.as_array().size() == 2 &&
                                           answer.as_array()[0] == json::Value("ok") && answer.as_array()[1].is_object()
                                       ? answer.as_array()[1].as_object().find("snapshots")
                                       : nullptr;
    if (!snapshots || !snapshots->is_array()) {
      failure = json::to_text(answer);
      return reasons;
    }
    failure.clear();
    for (const auto& snapshot : snapshots->as_array()) reasons.push_back(string_member(snapshot, "reason"));
    return reasons;
  }


  std::filesystem::path pbz_root_;
  std::string install_id_;
  std::string app_id_;
  pid_t game_ = 0;
};

TEST_F(AutoBackupStoreRun, AStoreLaunchIsFollowedToTheGameItStartsAndItsSavesKeptAfterItsEnd) {
  ASSERT_NO_FATAL_FAILURE(open_pbz_page());
  std::string failure;
  EXPECT_TRUE(listed_reasons(failure).empty()) << failure;

  // The page's launch asks Steam for the game; the player's backup is
  // recorded first.
  EXPECT_EQ(click_for("launch", "launch-result"), "clicked");
  const std::string asked = store_request();
  ASSERT_FALSE(asked.empty()) << "launch-result \"" << frame_text("launch-result") << "\"\n" << program_log();
  EXPECT_EQ(asked, "steam://rungameid/" + app_id_ + "\n");
  EXPECT_EQ(live_records(), 1u) << "the run's backup is recorded before Steam is asked";

  // Steam starts the game; while it runs the backup waits for it.
  std::filesystem::create_directories(game_program().parent_path());
  std::filesystem::copy_file(LAUNCH_STUB_GAME, game_program());
  std::filesystem::permissions(game_program(), std::filesystem::perms::owner_all);
  game_ = start_process({game_program().string(), "save-on-end", (saves() / "a.sav").string()}, {});
  ASSERT_GT(game_, 0);
  std::this_thread::sleep_for(4s);
  EXPECT_TRUE(listed_reasons(failure).empty()) << failure;
  EXPECT_EQ(live_records(), 1u);

  // The game saves as it quits: the run's saves become the player's
  // snapshot and the record goes. Of a game Steam started only the end is
  // known, not its exit code: the snapshot is "automatic".
  testing::write_bytes(game_program().string() + ".may-end", "");
  const auto ended = wait_for_exit(game_, 30s);
  game_ = 0;
  ASSERT_TRUE(ended && WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0);
  EXPECT_TRUE(read_file_text(saves() / "a.sav").starts_with("last save of run "));
  std::vector<std::string> reasons;
  EXPECT_TRUE(wait_until(
      [&] {
        reasons = listed_reasons(failure);
        return failure.empty() && !reasons.empty();
      },
      60s))
      << failure << "\n" << program_log();
  EXPECT_EQ(reasons, std::vector<std::string>{"automatic"}) << program_log();
  EXPECT_TRUE(wait_until([&] { return live_records() == 0; }, 20s)) << "the settled run keeps no record";
  (void)leave_block_frame();
}

// VevidovORO on the main window's own game page (the block list offers it
// no block page), launched through Steam. The folder's installation record
// is the one an earlier read of its saves kept; a restore of the Steam
// player's saves that recovery cannot finish (its journal names folders
// that are not the player's) is put to the player in the program's dialog
// before Steam is asked. Agreed to, the restore is set aside and the run's
// backup is recorded before the store address is opened; the game Steam
// starts is waited for, and its saves become the run's snapshot once it
// quits.
class MainPageStoreLaunchRun : public AutoBackupStoreRun {
protected:
  std::vector<std::string> stand_in_arguments() override { return {"--pbz-store-launch", "--no-block-page", "pbz"}; }

  void prepare_stand_in_home() override {
    AutoBackupStoreRun::prepare_stand_in_home();
    // The built-in finder rules' Steam entry of the game too, for the same
    // folder: the main page finds it by whichever rules are in force.
    write_home_text(home_.path() / ".local" / "share" / "Steam" / "steamapps" / "appmanifest_4115450.acf",
                    "\"AppState\"\n{\n\t\"appid\"\t\t\"4115450\"\n\t\"installdir\"\t\t\"VevidovORO Game\"\n}\n");
    saves::PbzInstallation record;
    record.root = pbz_root_;
    record.id = install_id_;
    payload::SaveMember member;
    member.member_id = "steamSave";
    member.relative_path = std::string(saves::pbz_save_member_path);
    record.declaration.members = {std::move(member)};
    record.processes = saves::canonical_process_list({});
    ASSERT_TRUE(saves::refresh_pbz_installation_record(local(), record));
    journal_ = blocks::saves_local::pbz_save_root(local(), install_id_, pbz_root_, player).journal_path;
    saves::Journal journal;
    journal.operation_id = std::string(32, 'c');
    journal.targets = {(home_.path() / "elsewhere").string()};
    std::filesystem::create_directories(journal_.parent_path());
    ASSERT_TRUE(saves::write_save_journal(journal_, journal));
    keyboard_ = home_.path() / "tools" / "keyboard";
    std::filesystem::create_directories(keyboard_.parent_path());
    std::filesystem::copy_file(LAUNCH_STUB_GAME, keyboard_);
    std::filesystem::permissions(keyboard_, std::filesystem::perms::owner_all);
  }

  std::filesystem::path journal_;
  std::filesystem::path keyboard_;
};

TEST_F(MainPageStoreLaunchRun, AnUnfinishedRestoreIsAskedAboutAndTheRunBackedUpBeforeSteamIsAsked) {
  ASSERT_TRUE(wait_until(
      [&] { return run_text("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;") == "complete object"; },
      30s));
  ASSERT_EQ(wait_for("const b = document.querySelector('.other-game[data-game=pbz] button') ||"
                     " document.querySelector('.game-card[data-game=pbz] .game-card__open');"
                     "if (!b) return 'no pbz entry'; b.click(); return 'yes';"),
            "yes")
      << program_log();
  // The built-in page's launch button, once the folder Steam names is its target.
  ASSERT_EQ(wait_for("const p = document.querySelector('[data-page=game][data-game=pbz]');"
                     "if (!p) return 'no page';"
                     "const b = p.querySelector('.game-hero__launch[data-launch=launch] button');"
                     "if (!b || b.disabled) return 'no launch button'; b.click(); return 'yes';",
                     60s),
            "yes")
      << program_log();
  const std::string dialog = wait_window_titled("存档还原未完成");
  ASSERT_FALSE(dialog.empty()) << "no restore dialog; the windows:\n" << window_list() << program_log();
  EXPECT_FALSE(std::filesystem::exists(store_record())) << "Steam was asked before the player answered";
  // "照样启动" is the dialog's second button; "取消" has the focus.
  ASSERT_TRUE(press_key_in(keyboard_, dialog, "Tab") && press_key_in(keyboard_, dialog, "Return"))
      << "the keyboard stub cannot type (no XTest)";
  const std::string asked = store_request();
  ASSERT_FALSE(asked.empty()) << program_log();
  EXPECT_TRUE(asked.starts_with("steam://rungameid/")) << asked;
  EXPECT_EQ(live_records(), 1u) << "the run's backup is recorded before Steam is asked";
  EXPECT_FALSE(std::filesystem::exists(journal_)) << "the player set the restore aside";
  EXPECT_TRUE(std::filesystem::exists(journal_.parent_path() / ("restore-abandoned-" + std::string(32, 'c') + ".json")));
  keep("e2e-main-page-pbz-store-launch.png");

  // Steam starts the game; the backup waits for it, and its saves as it
  // quits become the player's automatic snapshot of the run.
  std::filesystem::create_directories(game_program().parent_path());
  std::filesystem::copy_file(LAUNCH_STUB_GAME, game_program());
  std::filesystem::permissions(game_program(), std::filesystem::perms::owner_all);
  game_ = start_process({game_program().string(), "save-on-end", (saves() / "a.sav").string()}, {});
  ASSERT_GT(game_, 0);
  std::this_thread::sleep_for(4s);
  const auto snapshots = blocks::saves_local::pbz_save_root(local(), install_id_, pbz_root_, player).snapshots_folder;
  const auto listed = [&] {
    auto entries = saves::list_snapshot_folder(snapshots);
    return entries ? *entries : std::vector<saves::SnapshotListEntry>{};
  };
  EXPECT_TRUE(listed().empty()) << "a snapshot was taken while the game ran";
  EXPECT_EQ(live_records(), 1u);
  testing::write_bytes(game_program().string() + ".may-end", "");
  const auto ended = wait_for_exit(game_, 30s);
  game_ = 0;
  ASSERT_TRUE(ended && WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0);
  EXPECT_TRUE(read_file_text(saves() / "a.sav").starts_with("last save of run "));
  std::vector<saves::SnapshotListEntry> taken;
  EXPECT_TRUE(wait_until([&] { return !(taken = listed()).empty(); }, 60s)) << program_log();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].reason, saves::Reason::automatic) << "only the end of a game Steam started is known";
  EXPECT_EQ(taken[0].file_count, 1u);
  EXPECT_TRUE(wait_until([&] { return live_records() == 0; }, 20s)) << "the settled run keeps no record";
}

}  // namespace
}  // namespace ridod::e2e

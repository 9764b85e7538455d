// GTA6's saves through the cloud, end to end in the real program: the home
// holds the page game and its claimed managed slot, whose runtime is the
// stub that saves into the slot's data folder while it runs; the stand-in
// grants cloud save backups to the GTA6 release and keeps the uploaded
// archives in a real S3-protocol store behind its bucket front. Signed in,
// the agreement accepted, a run from the page that ends leaves its
// "post-exit" snapshot, which goes up by itself and is listed with the
// note of a save after a normal exit (the page's "正常退出后保存"); the
// page then uploads it by hand too, its task row counting the bytes and
// ending "succeeded". With the save
// folder then emptied, the next launch from the page checks the cloud
// first: the main window shows "正在检查云端存档", the choice dialog is
// answered on the keyboard as a person would (its default, the newest
// cloud save), and the cloud snapshot restored before the game starts
// holds exactly the saves that went up, the emptied folder kept as a
// protection snapshot first.
//
// From the page's own cloud buttons: a listed save moved to the trash
// once the program's dialog is agreed to (not when it is dismissed) and
// brought back; uploads the bucket refuses for a bad digest or that the
// control plane answers 503 end failed with their reasons on the page's
// task lines, as does one asked for without the player's consent on
// record, which never reaches the service; a save larger than the quota's object limit shows the main
// window's too-large warning. A GTA6 launch from the page starts while an
// upload runs and a run that ended meanwhile was queued behind it. An
// upload of four parts whose program is
// killed once two reached the bucket sends only the other two after the
// restart and leaves one backup; one the player quits while the bucket
// holds its third part ends the program cleanly, its row ended at the next
// start, and goes on as the same upload. A run that outlives its killed
// program goes up after the restart as a save whose end nobody saw.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "blocks/game/installations.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "consent_files.hpp"
#include "core/crypto/sha256.hpp"
#include "held_quit_run.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "save_tool_stand_in.hpp"
#include "stand_in_home.hpp"
#include "support/managed_install_records.hpp"

namespace ridod::e2e {
namespace {

constexpr std::string_view choice_dialog_title = "选择 GTA6 存档";

class CloudSavesRun : public StandInHomeRun {
protected:
  std::vector<std::string> stand_in_arguments() override {
    return {"--runtime-build-sha256", crypto::sha256_hex(read_file_text(CLOUD_SAVES_STUB_RUNTIME)),
            "--cloud-save-grant", "--object-store"};
  }

  void prepare_stand_in_home() override {
    StandInHomeRun::prepare_stand_in_home();
    planted_.game_root = game_folder_;
    planted_.slot_directory = game_folder_.parent_path() / "Page Game-RIDOD";
    planted_.install_id = blocks::game::installation_identifier("gta6", "pc", game_folder_.string());
    planted_.runtime_artifact_id = std::string(testing::configured_runtime_artifact);
    runtime_ = planted_.slot_directory / "Vantle" / "bin" / "vantle.exe";
    std::filesystem::create_directories(runtime_.parent_path());
    std::filesystem::copy_file(CLOUD_SAVES_STUB_RUNTIME, runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    // The installation's own game program the runtime is handed, and the
    // runtime's controls in the default save profile's data folder.
    testing::write_bytes(game_folder_ / "game_scarlett_master.exe", "game");
    testing::write_bytes(planted_.slot_directory / "Vantle" / "controls.ini", "[keys]\n");
    planted_.runtime_sha256 = crypto::sha256_hex(read_file_text(runtime_));
    testing::write_bytes(runtime_.parent_path() / "D3D12" / "D3D12Core.dll", "core");
    testing::write_bytes(planted_.slot_directory / ".ridod-gta6-slot.json",
                         R"({"schema":1,"install_id":")" + planted_.install_id + R"(","test":false})");
    testing::plant_managed_install(local(), planted_);
    write_accepted_consent(local());
    keyboard_ = home_.path() / "tools" / "keyboard";
    std::filesystem::create_directories(keyboard_.parent_path());
    std::filesystem::copy_file(LAUNCH_STUB_GAME, keyboard_);
    std::filesystem::permissions(keyboard_, std::filesystem::perms::owner_all);
  }

  std::map<std::string, std::string> program_environment() override {
    auto env = StandInHomeRun::program_environment();
    // The stand-in save tool is a script for the system's interpreter.
    std::string path;
    std::istringstream parts(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    for (std::string part; std::getline(parts, part, ':');) {
      if (part.empty() || part.find("/shims") != std::string::npos) continue;
      path += (path.empty() ? "" : ":") + part;
    }
    env.insert_or_assign("PATH", path);
    return env;
  }

  void SetUp() override {
    if (crypto::sha256_hex(read_file_text(RIDOD_SAVE_TOOL_STAND_IN_EXE)) != RIDOD_BUILT_SAVE_TOOL_EXE_SHA256) {
      GTEST_SKIP() << "the program does not pin the stand-in save tool (RIDOD_SAVE_TOOL_STAND_IN_PINS)";
    }
    StandInHomeRun::SetUp();
  }

  void TearDown() override {
    if (auto processes = platform::snapshot_running_processes()) {
      for (const auto& p : *processes)
        if (p.image && *p.image == runtime_) ::kill(static_cast<pid_t>(p.pid), SIGKILL);
    }
    StandInHomeRun::TearDown();
  }

  std::filesystem::path started_file() const { return runtime_.string() + ".started"; }
  std::filesystem::path may_end_file() const { return runtime_.string() + ".may-end"; }
  std::filesystem::path data_folder() const { return planted_.slot_directory / "Vantle" / "data" / "7952987A"; }
  std::filesystem::path snapshots_folder() const {
    return local() / "local-saves" / "snapshots" /
           blocks::saves_local::gta6_store_key(planted_.slot_directory / "Vantle");
  }

  json::Value install_args() const {
    return json::Value(json::Object{{"installId", json::Value(planted_.install_id)}});
  }

  // The receipts of the install's local snapshots of one reason, by id.
  std::map<std::string, saves::Receipt> receipts_of(saves::Reason reason) const {
    std::map<std::string, saves::Receipt> found;
    std::error_code error;
    for (std::filesystem::directory_iterator it(snapshots_folder(), error), end; !error && it != end;
         it.increment(error)) {
      auto receipt = saves::read_snapshot_record(it->path());
      if (receipt && receipt->reason == reason) found.emplace(it->path().filename().string(), std::move(*receipt));
    }
    return found;
  }


  // One run of the stub from the page, up to its start.
  void start_run() {
    std::filesystem::remove(started_file());
    ASSERT_TRUE(wait_until([&] { return frame_text("game-state") == "ok ready running 0"; }, 30s))
        << frame_text("game-state");
    EXPECT_EQ(click_in_frame("launch"), "clicked");
  }

  // Has the main window note every moment its text shows the check: the
  // check ends as soon as the cloud listing has answered, which can be
  // sooner than a poll of the page comes round (the session in the main
  // window's top frame).
  std::string watch_for_check() {
    return run_text(
        "window.__ridodCheckSeen = false;"
        "const seen = () => { if (document.body.innerText.includes('正在检查云端存档')) window.__ridodCheckSeen = true; };"
        "new MutationObserver(seen).observe(document.body, {subtree: true, childList: true, characterData: true});"
        "return 'yes';");
  }

  // The X id of the choice dialog's window once it shows ("" otherwise),
  // and whether the main window showed the check meanwhile (the session
  // in the main window's top frame, `watch_for_check` run before the
  // launch).
  std::string wait_choice_window(bool& check_shown) {
    std::string id;
    check_shown = false;
    wait_until(
        [&] {
          if (run_text("return String(window.__ridodCheckSeen === true || "
                       "document.body.innerText.includes('正在检查云端存档'));") == "true")
            check_shown = true;
          std::smatch found;
          const std::string tree = window_list();
          const std::regex line("(0x[0-9a-f]+) \"" + std::string(choice_dialog_title) + "\"");
          if (std::regex_search(tree, found, line)) id = found[1].str();
          return !id.empty();
        },
        60s);
    return id;
  }

  // What the cloud saves and the pending backups left in the local data
  // folder, for a failure message: each file's path and its text.
  std::string cloud_files() const {
    std::string text;
    for (const auto* folder : {"cloud-saves", "local-saves/pending-backups"}) {
      std::error_code error;
      for (std::filesystem::recursive_directory_iterator it(local() / folder, error), end; !error && it != end;
           it.increment(error)) {
        if (!it->is_regular_file()) continue;
        text += it->path().lexically_relative(local()).string() + ": " + read_file_text(it->path()).substr(0, 600) + "\n";
      }
    }
    return text;
  }

  // The program up to the GTA6 page's frame, signed in: the sign-in is
  // handed over again once the page is there, as the front end publishes
  // its own signed-out state once while it starts.
  void open_page_signed_in() {
    ASSERT_TRUE(wait_until(
        [&] { return run_text("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;") == "complete object"; },
        30s));
    ASSERT_TRUE(hand_over_sign_in(7, "local-services-account", "e2e-cloud-7"));
    ASSERT_EQ(open_gta6_page(), "yes") << program_log();
    ASSERT_TRUE(hand_over_sign_in(7, "local-services-account", "e2e-cloud-7"));
    ASSERT_TRUE(enter_block_frame());
    ASSERT_TRUE(wait_frame_text("game-state", "ok ready").starts_with("ok ready")) << program_log();
  }

  // A snapshot taken by the page's button; its id (empty when none came).
  std::string page_snapshot() {
    std::set<std::string> before;
    for (const auto& [id, receipt] : receipts_of(saves::Reason::manual)) before.insert(id);
    if (click_for("save-snapshot", "save-result") != "clicked") return {};
    const std::string shown = wait_frame_holding("save-result", {"ok snapshot "}, 120s);
    EXPECT_EQ(shown, "ok snapshot succeeded") << program_log();
    for (const auto& [id, receipt] : receipts_of(saves::Reason::manual))
      if (!before.contains(id)) return id;
    return {};
  }

  // A manual upload of the snapshot asked through the page; its row's id.
  std::string page_upload(const std::string& snapshot, const std::string& request) {
    const json::Value started = ok_value(page_call(
        "savecloud.upload", json::Value(json::Object{{"installId", json::Value(planted_.install_id)},
                                                     {"snapshotId", json::Value(snapshot)},
                                                     {"requestId", json::Value(request)}})));
    return string_member(started, "operationId");
  }

  // A snapshot of 28 MiB that do not compress (four parts of the
  // stand-in's 8 MiB) uploaded from the page, with the parts after the
  // second held at the bucket, once the bucket has two; the snapshot and
  // the upload's row.
  struct HeldUpload {
    std::string snapshot;
    std::string operation;
  };
  HeldUpload upload_held_after_two_parts(const std::string& request) {
    HeldUpload held;
    EXPECT_TRUE(make_stand_in_tool_runnable(local(), RIDOD_SAVE_TOOL_STAND_IN_EXE))
        << "the save tool was not installed\n" << program_log();
    testing::write_bytes(data_folder() / "saves" / "slot.sav", incompressible(28 * 1024 * 1024));
    testing::write_bytes(data_folder() / "storage" / "profile.bin", "profile");
    open_page_signed_in();
    if (::testing::Test::HasFailure()) return held;
    held.snapshot = page_snapshot();
    if (held.snapshot.empty()) return held;
    EXPECT_TRUE(post_stand_in_control("/__maker/cloud-saves?holdPartsAfter=2"));
    held.operation = page_upload(held.snapshot, request);
    if (held.operation.empty()) return held;
    EXPECT_TRUE(wait_until([&] { return stand_in_count("partsStored") == 2; }, 180s))
        << stand_in_count("partsStored") << "\n" << program_log();
    return held;
  }

  // The page's task line of the operation once its status is one that
  // ends a row ("succeeded", "failed"); what it last showed otherwise.
  std::string settled_task_line(const std::string& operation, std::chrono::milliseconds limit = 120s) {
    std::string line;
    wait_until(
        [&] {
          std::istringstream lines(frame_text("cloud-tasks"));
          for (std::string l; std::getline(lines, l);) {
            if (l.rfind(operation + " ", 0) == 0) line = l.substr(operation.size() + 1);
          }
          return line.starts_with("succeeded") || line.starts_with("failed");
        },
        limit);
    return line;
  }

  // The stand-in's counts of parts stored, uploads created and ready
  // snapshots.
  std::uint64_t stand_in_count(std::string_view name) {
    auto counts = json::from_text<json::Value>(read_stand_in_control("/__maker/cloud-saves"));
    const json::Value* v = counts && counts->is_object() ? counts->as_object().find(name) : nullptr;
    return v && v->kind() == json::Kind::unsigned_int ? v->as_unsigned() : ~std::uint64_t{0};
  }

  bool press_in(const std::string& window, const std::string& key) { return press_key_in(keyboard_, window, key); }
  // The page's trash button, the program's dialog answered with `keys`;
  // the page's answer.
  std::string trash_answering(std::initializer_list<const char*> keys) {
    if (click_for("cloud-trash", "cloud-result") != "clicked") return "no trash button";
    const std::string dialog = wait_window_titled("删除云存档");
    if (dialog.empty()) return "no dialog; cloud-result \"" + frame_text("cloud-result") + "\"";
    for (const char* key : keys) {
      if (!press_in(dialog, key)) return "the keyboard stub cannot type (no XTest)";
    }
    return wait_frame_holding("cloud-result", {" "}, 60s);
  }
  std::string listed_by_page() {
    if (click_for("cloud-list", "cloud-result") != "clicked") return "no list button";
    return wait_frame_holding("cloud-result", {" "}, 60s);
  }

  // A screenshot with the page's cloud section in view (the session in
  // the page's frame).
  void keep_cloud_section(const std::string& name) {
    (void)run_text("document.getElementById('cloud-tasks').scrollIntoView({block: 'end'}); return 'shown';");
    keep(name);
  }

  // Bytes that do not compress, the same for every run.
  static std::string incompressible(std::size_t size) {
    std::mt19937_64 random(49);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
      const auto word = random();
      std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, size - i));
    }
    return bytes;
  }

  testing::PlantedManagedInstall planted_;
  std::filesystem::path runtime_;
  std::filesystem::path keyboard_;
};

TEST_F(CloudSavesRun, ARunsSaveGoesUpAfterTheRunAndComesBackAtTheNextLaunchsCheck) {
  ASSERT_TRUE(make_stand_in_tool_runnable(local(), RIDOD_SAVE_TOOL_STAND_IN_EXE))
      << "the save tool was not installed\n" << program_log();
  ASSERT_NO_FATAL_FAILURE(open_page_signed_in());

  // The run ends; its snapshot goes up by itself.
  ASSERT_NO_FATAL_FAILURE(start_run());
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started_file()); }, 60s)) << program_log();
  testing::write_bytes(may_end_file(), "");
  ASSERT_TRUE(wait_until([&] { return receipts_of(saves::Reason::post_exit).size() == 1; }, 120s)) << program_log();
  const auto [snapshot_id, uploaded] = *receipts_of(saves::Reason::post_exit).begin();
  std::string automatic;
  ASSERT_TRUE(wait_until(
      [&] {
        automatic = json::to_text(page_call("savecloud.list", install_args()));
        // The row the page lists: a save after a normal exit.
        return automatic.find(R"("backupKind":"normalExit")") != std::string::npos;
      },
      120s))
      << automatic << "\n" << cloud_files() << program_log();
  {
    // The listed row form: the backup's id as `cloudId`, its kind and the
    // note the page shows, and nothing of the catalogue's own record.
    const json::Value listed = ok_value(page_call("savecloud.list", install_args()));
    const json::Value* items = listed.is_object() ? listed.as_object().find("items") : nullptr;
    ASSERT_TRUE(items && items->is_array() && items->as_array().size() == 1) << automatic;
    const auto& row = items->as_array()[0];
    EXPECT_EQ(string_member(row, "backupKind"), "normalExit") << automatic;
    EXPECT_EQ(string_member(row, "note"), "正常退出后保存") << automatic;
    EXPECT_EQ(string_member(row, "archiveKind"), "ludusaviFullZip") << automatic;
    EXPECT_EQ(string_member(row, "cloudId").size(), 32u) << automatic;
    for (const char* key : {"backupId", "gameKey", "origin", "sha256", "pinned", "stateVersion"})
      EXPECT_FALSE(row.as_object().contains(key)) << key << ": " << automatic;
  }

  // The page uploads the run's snapshot by hand; its task row shows the
  // bytes as they go and ends "succeeded".
  // The front end publishes its own signed-out state once while it starts:
  // the sign-in is handed over again until it holds.
  ASSERT_TRUE(leave_block_frame());
  ASSERT_TRUE(hand_over_sign_in(7, "local-services-account", "e2e-cloud-7"));
  ASSERT_TRUE(enter_block_frame());
  const json::Value started = ok_value(page_call(
      "savecloud.upload", json::Value(json::Object{{"installId", json::Value(planted_.install_id)},
                                                   {"snapshotId", json::Value(snapshot_id)},
                                                   {"requestId", json::Value("e2e-upload-1")}})));
  const std::string operation = string_member(started, "operationId");
  ASSERT_FALSE(operation.empty()) << json::to_text(started) << "\n" << program_log();
  std::string row;
  std::uint64_t done_seen = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        const json::Value state = ok_value(page_call(
            "savecloud.state", json::Value(json::Object{{"installId", json::Value(planted_.install_id)},
                                                        {"operationId", json::Value(operation)}})));
        row = json::to_text(state);
        const json::Value* tasks = state.is_object() ? state.as_object().find("tasks") : nullptr;
        if (!tasks || !tasks->is_array()) return false;
        for (const auto& task : tasks->as_array()) {
          if (string_member(task, "operationId") != operation) continue;
          const json::Value* done = task.as_object().find("doneBytes");
          if (done && done->kind() == json::Kind::unsigned_int) done_seen = std::max(done_seen, done->as_unsigned());
          return string_member(task, "status") == "succeeded";
        }
        return false;
      },
      120s))
      << row << "\n" << cloud_files() << program_log();
  EXPECT_GT(done_seen, 0u) << "the row counts the bytes sent: " << row;
  std::string listed;
  ASSERT_TRUE(wait_until(
      [&] {
        listed = json::to_text(page_call("savecloud.list", install_args()));
        return listed.find("\"items\":[{") != std::string::npos;
      },
      60s))
      << listed << "\n" << cloud_files() << program_log();
  keep("e2e-cloud-saves-uploaded.png");

  // The save folder emptied: the next launch asks which save to start with.
  std::filesystem::remove(may_end_file());
  ASSERT_TRUE(wait_until([&] { return frame_text("game-state") == "ok ready running 0"; }, 60s))
      << frame_text("game-state");
  for (const auto* member : {"saves", "storage"}) {
    std::filesystem::remove_all(data_folder() / member);
    std::filesystem::create_directories(data_folder() / member);
  }
  ASSERT_TRUE(leave_block_frame());
  ASSERT_EQ(watch_for_check(), "yes");
  ASSERT_TRUE(enter_block_frame());
  ASSERT_NO_FATAL_FAILURE(start_run());
  ASSERT_TRUE(leave_block_frame());
  bool check_shown = false;
  const std::string dialog = wait_choice_window(check_shown);
  ASSERT_FALSE(dialog.empty()) << "no choice dialog; the windows:\n" << window_list() << "\n" << program_log();
  EXPECT_TRUE(check_shown) << "the main window shows the check while it runs";
  keep("e2e-cloud-saves-choice.png");
  const pid_t typist = start_process({keyboard_.string(), "type-into", dialog, "", "Return"}, {{"DISPLAY", display_}});
  const auto typed = wait_for_exit(typist, 30s);
  ASSERT_TRUE(typed && WIFEXITED(*typed) && WEXITSTATUS(*typed) == 0) << "the keyboard stub cannot type (no XTest)";

  // The newest cloud save is imported and restored before the game starts;
  // the emptied folder was kept first.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started_file()); }, 120s)) << program_log();
  const auto imported = receipts_of(saves::Reason::cloud);
  ASSERT_EQ(imported.size(), 1u) << program_log();
  EXPECT_EQ(imported.begin()->second.tree, uploaded.tree) << "the restored saves are the ones that went up";
  EXPECT_EQ(imported.begin()->second.content_sha256, uploaded.content_sha256);
  EXPECT_EQ(receipts_of(saves::Reason::pre_restore).size(), 1u) << "the emptied save folder kept as a snapshot";
  EXPECT_EQ(receipts_of(saves::Reason::post_exit).size(), 1u) << "no second backup of the first run";
  testing::write_bytes(may_end_file(), "");
}

// A run that outlives the program (killed while the stub runs, the
// player signed in) is nobody's seen end: after the restart its record
// waits for the stub, its snapshot is an "automatic" one, and it goes up
// by itself tagged as a save whose end was not seen (the page's "自动保存"),
// never as a normal exit's or a crash's.
TEST_F(CloudSavesRun, ARunThatOutlivesTheProgramGoesUpAsASaveWhoseEndNobodySaw) {
  ASSERT_TRUE(make_stand_in_tool_runnable(local(), RIDOD_SAVE_TOOL_STAND_IN_EXE))
      << "the save tool was not installed\n" << program_log();
  ASSERT_NO_FATAL_FAILURE(open_page_signed_in());
  ASSERT_NO_FATAL_FAILURE(start_run());
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started_file()); }, 60s)) << program_log();
  const int program = running_program_pid();
  ASSERT_GT(program, 0);
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !process_alive(program); }, 30s));

  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_NO_FATAL_FAILURE(open_page_signed_in());
  testing::write_bytes(may_end_file(), "");
  ASSERT_TRUE(wait_until([&] { return receipts_of(saves::Reason::automatic).size() == 1; }, 120s))
      << cloud_files() << program_log();
  EXPECT_TRUE(receipts_of(saves::Reason::post_exit).empty());
  EXPECT_TRUE(receipts_of(saves::Reason::post_exit_after_crash).empty());
  std::string listed;
  ASSERT_TRUE(wait_until(
      [&] {
        listed = json::to_text(page_call("savecloud.list", install_args()));
        return listed.find(R"("backupKind":"automatic")") != std::string::npos;
      },
      120s))
      << listed << "\n" << cloud_files() << program_log();
  const json::Value rows = ok_value(page_call("savecloud.list", install_args()));
  const json::Value* items = rows.is_object() ? rows.as_object().find("items") : nullptr;
  ASSERT_TRUE(items && items->is_array() && items->as_array().size() == 1) << listed;
  EXPECT_EQ(string_member(items->as_array()[0], "note"), "自动保存") << listed;
}

TEST_F(CloudSavesRun, ThePagesTrashAndUndoAndItsFailedUploadsReasonsAndTheTooLargeWarning) {
  ASSERT_TRUE(make_stand_in_tool_runnable(local(), RIDOD_SAVE_TOOL_STAND_IN_EXE))
      << "the save tool was not installed\n" << program_log();
  testing::write_bytes(data_folder() / "saves" / "slot.sav", "first");
  testing::write_bytes(data_folder() / "storage" / "profile.bin", "profile");
  ASSERT_NO_FATAL_FAILURE(open_page_signed_in());
  const std::string snapshot = page_snapshot();
  ASSERT_FALSE(snapshot.empty()) << program_log();

  // Refused uploads end failed, the page naming why; nothing is published.
  struct Refusal {
    const char* fault;
    const char* reason;
  };
  int round = 0;
  for (const Refusal& refusal : {Refusal{"bucket=BadDigest", "integrity"}, Refusal{"bucket=503", "storage_unavailable"},
                                 Refusal{"control=503", "storage_unavailable"}}) {
    ASSERT_TRUE(post_stand_in_control(std::string("/__maker/cloud-saves?") + refusal.fault));
    const std::string operation = page_upload(snapshot, "e2e-refused-" + std::to_string(++round));
    ASSERT_FALSE(operation.empty()) << program_log();
    const std::string line = settled_task_line(operation);
    EXPECT_TRUE(line.starts_with("failed") && line.ends_with(std::string(" ") + refusal.reason))
        << refusal.fault << ": " << line << "\n" << program_log();
  }
  EXPECT_EQ(stand_in_count("readySnapshots"), 0u);
  keep_cloud_section("e2e-cloud-saves-refused.png");

  // Without the player's consent on record nothing goes up: the row fails
  // naming why and the service is never asked.
  std::filesystem::remove(local() / "consent-state.json");
  const std::uint64_t created_before = stand_in_count("uploadsCreated");
  const std::string unconsented = page_upload(snapshot, "e2e-no-consent");
  ASSERT_FALSE(unconsented.empty()) << program_log();
  const std::string refused_line = settled_task_line(unconsented);
  EXPECT_TRUE(refused_line.starts_with("failed") && refused_line.ends_with(" consent_required"))
      << refused_line << "\n" << program_log();
  EXPECT_EQ(stand_in_count("uploadsCreated"), created_before) << "the service was asked without consent";
  write_accepted_consent(local());

  // Then it goes up; the page lists it.
  const std::string operation = page_upload(snapshot, "e2e-upload-ok");
  ASSERT_TRUE(settled_task_line(operation).starts_with("succeeded")) << frame_text("cloud-tasks") << program_log();
  const std::string listed = listed_by_page();
  ASSERT_TRUE(listed.starts_with("ok listed 1 ")) << listed;
  const std::string cloud_id = listed.substr(std::string("ok listed 1 ").size());

  // Dismissed, the dialog keeps it; agreed to, it goes to the trash, and
  // the undo brings it back.
  EXPECT_EQ(trash_answering({"Escape"}), "error cancelled") << program_log();
  EXPECT_EQ(listed_by_page(), "ok listed 1 " + cloud_id);
  EXPECT_EQ(trash_answering({"Tab", "Return"}), "ok removed deletePending") << program_log();
  EXPECT_EQ(listed_by_page(), "ok listed 0 ");
  const std::string trash = json::to_text(page_call(
      "savecloud.list", json::Value(json::Object{{"installId", json::Value(planted_.install_id)},
                                                 {"view", json::Value("trash")}})));
  EXPECT_NE(trash.find(R"("cloudId":")" + cloud_id + R"(")"), std::string::npos) << trash;
  EXPECT_NE(trash.find(R"("backupKind":"manual")"), std::string::npos) << trash;
  EXPECT_NE(trash.find(R"("note":"手动上传")"), std::string::npos) << trash;
  keep_cloud_section("e2e-cloud-saves-trash.png");
  ASSERT_EQ(click_for("cloud-undo", "cloud-result"), "clicked");
  EXPECT_EQ(wait_frame_holding("cloud-result", {" "}, 60s), "ok restored " + cloud_id) << program_log();
  EXPECT_EQ(listed_by_page(), "ok listed 1 " + cloud_id);

  // A save beyond the quota's object limit stays here, and the main window
  // says so.
  testing::write_bytes(data_folder() / "saves" / "slot.sav", incompressible(64 * 1024));
  ASSERT_TRUE(post_stand_in_control("/__maker/cloud-saves?maxObjectBytes=16384"));
  const std::string large = page_snapshot();
  ASSERT_FALSE(large.empty()) << program_log();
  const std::uint64_t uploads_before = stand_in_count("uploadsCreated");
  const std::string refused = page_upload(large, "e2e-too-large");
  const std::string line = settled_task_line(refused);
  EXPECT_TRUE(line.starts_with("failed") && line.ends_with(" too_large")) << line << "\n" << program_log();
  EXPECT_EQ(stand_in_count("uploadsCreated"), uploads_before) << "the program's own size check keeps it from the service";
  (void)run_text("document.getElementById('cloud-tasks').scrollIntoView({block: 'end'}); return 'shown';");
  ASSERT_TRUE(leave_block_frame());
  EXPECT_TRUE(wait_until(
      [&] { return run_text("return document.body.innerText;").find("这份存档太大，云端放不下，已存在本机") != std::string::npos; },
      30s))
      << run_text("return document.body.innerText;");
  keep("e2e-cloud-saves-too-large.png");
  EXPECT_EQ(stand_in_count("readySnapshots"), 1u);
}

TEST_F(CloudSavesRun, AGta6LaunchStartsWhileAnUploadRuns) {
  ASSERT_TRUE(make_stand_in_tool_runnable(local(), RIDOD_SAVE_TOOL_STAND_IN_EXE))
      << "the save tool was not installed\n" << program_log();
  // 28 MiB that do not compress: an upload of four parts, held at the
  // bucket after its first.
  testing::write_bytes(data_folder() / "saves" / "slot.sav", incompressible(28 * 1024 * 1024));
  testing::write_bytes(data_folder() / "storage" / "profile.bin", "profile");
  ASSERT_NO_FATAL_FAILURE(open_page_signed_in());
  const std::string snapshot = page_snapshot();
  ASSERT_FALSE(snapshot.empty()) << program_log();
  ASSERT_TRUE(post_stand_in_control("/__maker/cloud-saves?holdPartsAfter=1"));
  const std::string held = page_upload(snapshot, "e2e-upload-held");
  ASSERT_FALSE(held.empty()) << program_log();
  ASSERT_TRUE(wait_until([&] { return stand_in_count("partsStored") == 1; }, 120s)) << program_log();

  // A run ends while that upload runs; its snapshot joins the queue.
  ASSERT_NO_FATAL_FAILURE(start_run());
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started_file()); }, 60s)) << program_log();
  testing::write_bytes(may_end_file(), "");
  ASSERT_TRUE(wait_until([&] { return receipts_of(saves::Reason::post_exit).size() == 1; }, 60s)) << program_log();
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(local() / "cloud-saves" / "7" / "gta6" / "pending.json"); },
                         30s))
      << cloud_files() << program_log();

  // The next launch starts although the upload still runs: nothing of the
  // upload holds the installation.
  std::filesystem::remove(may_end_file());
  ASSERT_NO_FATAL_FAILURE(start_run());
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(started_file()); }, 30s))
      << frame_text("game-state") << "\n" << program_log();
  EXPECT_EQ(stand_in_count("partsStored"), 1u) << "the upload was still held when the game started";
  testing::write_bytes(may_end_file(), "");
  ASSERT_TRUE(post_stand_in_control("/__maker/cloud-saves?release=1"));
}

TEST_F(CloudSavesRun, AnUploadKilledAfterTwoOfItsFourPartsSendsOnlyTheOtherTwoAfterTheRestart) {
  // Parts after the second wait at the bucket; the program dies meanwhile.
  const HeldUpload upload = upload_held_after_two_parts("e2e-upload-cut");
  ASSERT_FALSE(HasFailure() || upload.operation.empty()) << program_log();
  const std::string& snapshot = upload.snapshot;
  const std::string& cut = upload.operation;
  keep_cloud_section("e2e-cloud-saves-cut.png");
  const int program = running_program_pid();
  ASSERT_GT(program, 0);
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !process_alive(program); }, 30s));
  ASSERT_TRUE(post_stand_in_control("/__maker/cloud-saves?release=1"));
  ASSERT_EQ(stand_in_count("partsStored"), 2u);

  // The next start goes on with the same upload: two parts more, one backup.
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_NO_FATAL_FAILURE(open_page_signed_in());
  // The cut row is not left as if it still went on.
  const std::string was = settled_task_line(cut, 60s);
  EXPECT_TRUE(was.starts_with("failed") && was.ends_with(" interrupted")) << was;
  const std::string operation = page_upload(snapshot, "e2e-upload-again");
  ASSERT_FALSE(operation.empty()) << program_log();
  ASSERT_TRUE(settled_task_line(operation, 240s).starts_with("succeeded"))
      << frame_text("cloud-tasks") << "\n" << cloud_files() << program_log();
  EXPECT_EQ(stand_in_count("partsStored"), 4u) << "only the parts the bucket lacked went up again";
  EXPECT_EQ(stand_in_count("uploadsCreated"), 1u) << "the same upload went on";
  EXPECT_EQ(stand_in_count("readySnapshots"), 1u);
  const std::string listed = listed_by_page();
  EXPECT_TRUE(listed.starts_with("ok listed 1 ")) << listed;
  keep_cloud_section("e2e-cloud-saves-resumed.png");
}

// The same run with the program's sanitizer reports (in a build that has
// them) in the private home; the stand-in holds the upload's parts.
class CloudSavesQuitRun : public HeldQuitRun<CloudSavesRun> {};

// The player quits while an upload waits at the bucket for its third
// part: the exit completes, with no sanitizer report and no unclean-exit
// marker; after the next start the upload's row has ended, and the cloud
// holds the save wholly or not at all: an upload asked again goes on
// with the same upload and leaves one backup.
//
// Which way it went is the row's word, read after the next start, not the
// bucket's count at the moment the program ended: the released part may
// go up again while the exit runs, and the exit may end the program after
// the service took the upload's completion but before its answer was
// written down (the row then ends "failed" with the backup already whole),
// or the service may still be finishing a completion the ended program
// sent. A row that ended "succeeded" has its backup; one that failed is
// asked again and goes on with the same upload.
TEST_F(CloudSavesQuitRun, AQuitWhileAnUploadWaitsAtTheBucketEndsCleanlyAndTheUploadGoesOnAfterwards) {
  const HeldUpload upload = upload_held_after_two_parts("e2e-upload-quit");
  ASSERT_FALSE(HasFailure() || upload.operation.empty()) << program_log();
  const std::string& snapshot = upload.snapshot;
  const std::string& held = upload.operation;
  (void)leave_block_frame();
  ASSERT_NO_FATAL_FAILURE(
      quit_while_held([&] { EXPECT_TRUE(post_stand_in_control("/__maker/cloud-saves?release=1")); }));
  ASSERT_LE(stand_in_count("readySnapshots"), 1u);

  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_NO_FATAL_FAILURE(open_page_signed_in());
  const std::string was = settled_task_line(held, 60s);
  if (was.starts_with("succeeded")) {
    EXPECT_EQ(stand_in_count("readySnapshots"), 1u) << "the row says succeeded but the cloud holds no backup";
  } else {
    // Ended by the exit itself (the part's transfer cut) or, when the
    // exit left it unfinished, by the next start as interrupted.
    EXPECT_TRUE(was.starts_with("failed")) << was;
    const std::string operation = page_upload(snapshot, "e2e-upload-after-quit");
    ASSERT_FALSE(operation.empty()) << program_log();
    ASSERT_TRUE(settled_task_line(operation, 240s).starts_with("succeeded"))
        << frame_text("cloud-tasks") << "\n" << cloud_files() << program_log();
  }
  EXPECT_EQ(stand_in_count("uploadsCreated"), 1u) << "the same upload went on";
  EXPECT_EQ(stand_in_count("readySnapshots"), 1u);
  EXPECT_EQ(sanitizer_report(), "");
}

}  // namespace
}  // namespace ridod::e2e

// GTA6's saves kept from its block page by the real program, end to end:
// the home holds the page game with its claimed slot (marker, binding and
// the managed engine's records) and saves in the slot's data folder; the
// save tool comes from the stand-in. The page takes a snapshot; its
// restore asks the player in the program's GTK dialog ("还原 GTA6 存档"):
// closed on the keyboard (Escape) it is cancelled and the saves stay; its
// "还原" pressed on the keyboard (XTest) puts the snapshot's saves back,
// and the main window hears that the game's saves were used. While a stub
// game runs from the game's folder under one of GTA6's own executable
// names, a snapshot is refused and the saves stay as they are. A slot
// three levels below "saves" lists with its mission and progress, and its
// picture, dug out of the slot's blob, loads in the page. A restore the
// program was cut off in is rolled back when the program starts again; one
// a signed-in player started, and the program ended before its commit,
// reads, once settled, as that player's rolled-back restore. One the
// player quits in the middle of (held between its two save folders) ends
// the program cleanly and leaves, at the next start, wholly the old saves
// or wholly the snapshot's, its journal settled and its row ended.
// Another copy of the saves, in the vantle runtime's data folder the
// environment names, is listed to the page for import; its restore asks in
// its own dialog ("导入 GTA6 存档", "导入"), and once agreed puts that copy's
// saves in place and leaves the copy as it was.
//
// VevidovORO's saves, one folder per Steam player in its install: with two
// players on the machine and nobody Steam names, the main window asks
// whose saves the page means; the one picked there is the owner, and the
// page's snapshot and restore take and put back that player's saves only,
// the restored files with the times Steam knew them by.
#include <gtest/gtest.h>

#include <png.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <regex>

#include "blocks/foundation/task_kinds.hpp"
#include "blocks/game/installations.hpp"
#include "blocks/permit/preview.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "core/crypto/sha256.hpp"
#include "core/text/path_text.hpp"
#include "held_quit_run.hpp"
#include "saves/manifest_text.hpp"
#include "saves/store/save_journal.hpp"
#include "saves/store/save_names.hpp"
#include "saves/store/save_replacement.hpp"
#include "saves/steam/steam_players.hpp"
#include "stand_in_home.hpp"
#include "support/managed_install_records.hpp"
#include "support/running_stub_game.hpp"

namespace ridod::e2e {
namespace {

// A stand-in home whose save pages ask in the program's GTK dialog, which
// the test answers on the keyboard (XTest, through the stub program).
class SaveDialogRun : public StandInHomeRun {
protected:
  void prepare_stand_in_home() override {
    StandInHomeRun::prepare_stand_in_home();
    keyboard_ = home_.path() / "tools" / "keyboard";
    std::filesystem::create_directories(keyboard_.parent_path());
    std::filesystem::copy_file(LAUNCH_STUB_GAME, keyboard_);
  }

  bool press_in(const std::string& window, const std::string& key) { return press_key_in(keyboard_, window, key); }
  // The page's restore, answered in the dialog titled `title` with `keys`
  // in turn.
  std::string restore_answering(std::string_view title, std::initializer_list<const char*> keys) {
    if (click_for("save-restore", "save-result") != "clicked") return "no restore button";
    const std::string dialog = wait_window_titled(title);
    if (dialog.empty()) return "no dialog; save-result \"" + frame_text("save-result") + "\"";
    for (const char* key : keys) {
      if (!press_in(dialog, key)) return "the keyboard stub cannot type (no XTest)";
    }
    return wait_frame_holding("save-result", {" "}, 60s);
  }

  std::filesystem::path keyboard_;
};

class LocalSavesRun : public SaveDialogRun {
protected:
  void prepare_stand_in_home() override {
    SaveDialogRun::prepare_stand_in_home();
    planted_.game_root = game_folder_;
    planted_.slot_directory = game_folder_.parent_path() / "Page Game-RIDOD";
    planted_.install_id = blocks::game::installation_identifier("gta6", "pc", game_folder_.string());
    // The runtime build the page's game description knows: the saves
    // page finds the installation through it.
    planted_.runtime_artifact_id = std::string(testing::configured_runtime_artifact);
    planted_.runtime_sha256 = crypto::sha256_hex(testing::configured_runtime_bytes);
    testing::write_bytes(planted_.slot_directory / "Vantle" / "bin" / "vantle.exe", testing::configured_runtime_bytes);
    testing::write_bytes(planted_.slot_directory / ".ridod-gta6-slot.json",
                         R"({"schema":1,"install_id":")" + planted_.install_id + R"(","test":false})");
    testing::plant_managed_install(local(), planted_);
    testing::write_bytes(saves() / "slot.sav", "first");
    testing::write_bytes(storage() / "profile.bin", "profile");
  }

  std::filesystem::path saves() const { return planted_.slot_directory / "Vantle" / "data" / "7952987A" / "saves"; }
  std::filesystem::path storage() const {
    return planted_.slot_directory / "Vantle" / "data" / "7952987A" / "storage";
  }

  // Once it shows the game's state the page reads its saves. That read
  // first settles what a stopped program left, holding the installation's
  // locks exclusively, then lists the snapshots under the shared side of
  // the "gta6" lock; a snapshot, a preview or another read that comes
  // meanwhile is answered busy at once, for the page to ask again. A test
  // that works on the saves starts once that read has answered: the
  // page's "saves-line" tells the backups it found, or that it could not
  // read them.
  bool wait_page_saves_read() {
    return wait_until(
        [&] {
          const std::string line = frame_text("saves-line");
          return line.find("个备份") != std::string::npos || line.starts_with("没能读到存档");
        },
        60s);
  }

  // The GTA6 page open, its frame entered, the game ready and the saves
  // read.
  void open_page_with_saves_read() {
    ASSERT_EQ(open_gta6_page(), "yes") << program_log();
    ASSERT_TRUE(enter_block_frame());
    ASSERT_TRUE(wait_frame_text("game-state", "ok ready").starts_with("ok ready")) << program_log();
    ASSERT_TRUE(wait_page_saves_read()) << frame_text("saves-line") << "\n" << program_log();
  }

  // The page's GTA6 restore, answered in the dialog with `keys` in turn.
  std::string restore_answering(std::initializer_list<const char*> keys) {
    return SaveDialogRun::restore_answering("还原 GTA6 存档", keys);
  }

  testing::PlantedManagedInstall planted_;
};

TEST_F(LocalSavesRun, ASnapshotIsRestoredOnlyOnceThePlayerAgreesInTheDialog) {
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
  ASSERT_TRUE(wait_frame_text("game-state", "ok ready").starts_with("ok ready")) << program_log();
  ASSERT_TRUE(wait_page_saves_read()) << frame_text("saves-line") << program_log();

  // The snapshot, with the save tool the program prepared.
  EXPECT_EQ(click_for("save-snapshot", "save-result"), "clicked");
  ASSERT_EQ(wait_frame_holding("save-result", {" "}, 120s), "ok snapshot succeeded") << program_log();

  testing::write_bytes(saves() / "slot.sav", "second");
  testing::write_bytes(saves() / "new.sav", "new");
  // Declined: nothing changes.
  EXPECT_EQ(restore_answering({"Escape"}), "error cancelled") << program_log();
  EXPECT_EQ(read_file_text(saves() / "slot.sav"), "second");
  EXPECT_TRUE(std::filesystem::exists(saves() / "new.sav"));

  // Agreed: the focus moves from "取消" to "还原", which is pressed.
  EXPECT_EQ(restore_answering({"Tab", "Return"}), "ok restore succeeded") << program_log();
  EXPECT_EQ(read_file_text(saves() / "slot.sav"), "first");
  EXPECT_FALSE(std::filesystem::exists(saves() / "new.sav"));
  EXPECT_EQ(read_file_text(storage() / "profile.bin"), "profile");
  (void)leave_block_frame();
  keep("e2e-local-saves-restored.png");
  // The snapshot and the restore each used the game's saves.
  EXPECT_EQ(wait_for("return JSON.stringify(window.__gameUsed) === '[\"gta6\",\"gta6\"]' ? 'yes' :"
                     " JSON.stringify(window.__gameUsed);",
                     20s),
            "yes");
}

TEST_F(LocalSavesRun, ASnapshotIsRefusedWhileTheGameRunsAndTakenOnceItEnded) {
  ASSERT_TRUE(wait_until(
      [&] { return run_text("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;") == "complete object"; },
      30s));
  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  ASSERT_TRUE(wait_frame_text("game-state", "ok ready").starts_with("ok ready")) << program_log();
  ASSERT_TRUE(wait_page_saves_read()) << frame_text("saves-line") << program_log();
  {
    // The game's own executable name, inside the game's folder.
    testing::RunningStubGame running(LAUNCH_STUB_GAME, game_folder_ / "stub-run" / "gta6.exe");
    EXPECT_EQ(click_for("save-snapshot", "save-result"), "clicked");
    const std::string refused = wait_frame_holding("save-result", {" "}, 120s);
    EXPECT_TRUE(refused.starts_with("ok snapshot failed ") && refused.find("\"game_running\"") != std::string::npos)
        << refused << "\n" << program_log();
    EXPECT_EQ(read_file_text(saves() / "slot.sav"), "first");
    EXPECT_EQ(read_file_text(storage() / "profile.bin"), "profile");
  }
  // The game ended: the same page's snapshot is taken.
  EXPECT_EQ(click_for("save-snapshot", "save-result"), "clicked");
  EXPECT_EQ(wait_frame_holding("save-result", {"ok snapshot"}, 120s), "ok snapshot succeeded") << program_log();
  (void)leave_block_frame();
}

// The same home with another copy of GTA6's saves in the vantle runtime's
// data folder the environment names, which the page lists for import.
class LocalSavesImportRun : public LocalSavesRun {
protected:
  void prepare_stand_in_home() override {
    LocalSavesRun::prepare_stand_in_home();
    testing::write_bytes(other_data() / "7952987A" / "saves" / "slot.sav", "imported slot");
    testing::write_bytes(other_data() / "7952987A" / "storage" / "profile.bin", "imported profile");
  }
  std::map<std::string, std::string> program_environment() override {
    auto env = LocalSavesRun::program_environment();
    env.insert_or_assign("VANTLE_DATA_DIR", other_data().string());
    return env;
  }
  std::filesystem::path other_data() const { return home_.path() / "other-vantle"; }

  // The page's import of the first listed vantle source, started without
  // waiting for it (the dialog waits for the person); how it ended lands in
  // window.__imported.
  std::string start_import(const std::string& install_id) {
    return run_text(
        "window.__imported = null; const installId = " + json::to_text(json::Value(install_id)) + ";"
        "(async () => {"
        "  const listed = await window.ridod.call('save.importsources', {installId});"
        "  const source = listed.sources.find((s) => s.kind === 'vantle');"
        "  if (!source) return 'no source ' + JSON.stringify(listed);"
        "  const plan = await window.ridod.call('save.preview', {installId,"
        "      source: {kind: 'import', sourceId: source.sourceId}});"
        "  if (plan.state !== 'ready') return 'preview ' + JSON.stringify(plan);"
        "  const answer = await window.ridod.call('save.restore', {planId: plan.planId, requestId: 'import-1'});"
        "  for (let i = 0; i < 1200; i += 1) {"
        "    const state = await window.ridod.call('save.state', {installId, operationId: answer.operationId});"
        "    const task = state && Array.isArray(state.tasks) ? state.tasks[0] : null;"
        "    if (task && task.status !== 'writing' && task.status !== 'pending') return 'ok restore ' + task.status;"
        "    await new Promise((resolve) => setTimeout(resolve, 100));"
        "  }"
        "  return 'unsettled';"
        "})().then((v) => { window.__imported = v; }, (e) => { window.__imported = 'error ' + (e && e.code); });"
        "return 'started';");
  }
  std::string wait_import_answer() {
    std::string answer;
    wait_until(
        [&] {
          answer = run_text("return window.__imported === null ? '' : String(window.__imported);");
          return !answer.empty();
        },
        120s);
    return answer;
  }
};

TEST_F(LocalSavesImportRun, AnImportIsAskedWithItsOwnTextsAndPutsTheOtherSavesInPlace) {
  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  ASSERT_TRUE(wait_frame_text("game-state", "ok ready").starts_with("ok ready")) << program_log();
  ASSERT_TRUE(wait_page_saves_read()) << frame_text("saves-line") << program_log();
  const json::Value state = ok_value(page_call("game.state", json::Value(json::Object{})));
  const json::Value* selection = state.is_object() ? state.as_object().find("selection") : nullptr;
  ASSERT_NE(selection, nullptr) << json::to_text(state);
  const std::string install_id = string_member(*selection, "installId");
  ASSERT_FALSE(install_id.empty()) << json::to_text(state);

  // Declined in the import's own dialog: nothing changes.
  ASSERT_EQ(start_import(install_id), "started");
  std::string dialog = wait_window_titled("导入 GTA6 存档", 120s);
  ASSERT_FALSE(dialog.empty()) << "no import dialog; the page has \"" << wait_import_answer() << "\"; the windows:\n"
                               << window_list() << program_log();
  ASSERT_TRUE(press_in(dialog, "Escape")) << "the keyboard stub cannot type (no XTest)";
  EXPECT_EQ(wait_import_answer(), "error cancelled") << program_log();
  EXPECT_EQ(read_file_text(saves() / "slot.sav"), "first");
  EXPECT_EQ(read_file_text(storage() / "profile.bin"), "profile");

  // Agreed: the focus moves from "取消" to "导入", which is pressed; the
  // other copy's saves are put in place and the copy itself is only read.
  ASSERT_EQ(start_import(install_id), "started");
  dialog = wait_window_titled("导入 GTA6 存档", 120s);
  ASSERT_FALSE(dialog.empty()) << "no import dialog; the windows:\n" << window_list() << program_log();
  ASSERT_TRUE(press_in(dialog, "Tab") && press_in(dialog, "Return"));
  EXPECT_EQ(wait_import_answer(), "ok restore succeeded") << program_log();
  EXPECT_EQ(read_file_text(saves() / "slot.sav"), "imported slot");
  EXPECT_EQ(read_file_text(storage() / "profile.bin"), "imported profile");
  EXPECT_EQ(read_file_text(other_data() / "7952987A" / "saves" / "slot.sav"), "imported slot");
  (void)leave_block_frame();
}

// A PNG of one grey colour made with libpng.
std::string grey_png(std::uint32_t width, std::uint32_t height) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  const std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4, 180);
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, nullptr)) return {};
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

// A save header: "ASAV", the mission as UTF-16 at 40, the progress as a
// float at 344.
std::string save_header(std::u16string mission, float progress) {
  std::string bytes(400, '\0');
  std::memcpy(bytes.data(), "ASAV", 4);
  for (std::size_t i = 0; i < mission.size(); ++i) {
    bytes[40 + 2 * i] = static_cast<char>(mission[i] & 0xFF);
    bytes[41 + 2 * i] = static_cast<char>(mission[i] >> 8);
  }
  std::memcpy(bytes.data() + 344, &progress, sizeof progress);
  return bytes;
}

TEST_F(LocalSavesRun, ASlotsPictureIsListedAndLoadsInThePage) {
  // One generation of the slot: blob 0 the header, blob 1 noise with a
  // picture of 1024x576 inside, which the page gets at 512x288.
  const auto slot = saves() / "profile" / "ab" / saves::encode_slot_folder_name("deep slot");
  testing::write_bytes(slot / "v1" / "0", save_header(u"Prologue (AutoSave)", 12.5f));
  const std::string picture = grey_png(1024, 576);
  ASSERT_FALSE(picture.empty());
  testing::write_bytes(slot / "v1" / "1", std::string(64, '\x22') + picture);
  testing::write_bytes(slot / "v1" / "manifest", saves::entry("deep slot") + saves::entry("  ") + saves::entry("b0") +
                                                     saves::entry("b1"));
  ASSERT_TRUE(wait_until(
      [&] { return run_text("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;") == "complete object"; },
      30s));
  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  ASSERT_TRUE(wait_frame_text("game-state", "ok ready").starts_with("ok ready")) << program_log();
  ASSERT_TRUE(wait_page_saves_read()) << frame_text("saves-line") << program_log();
  EXPECT_EQ(click_for("save-slot-picture", "save-picture"), "clicked");
  EXPECT_EQ(wait_frame_holding("save-picture", {" "}, 60s), "ok deep slot 序幕 12 512x288 loaded 512x288")
      << program_log();
  keep("e2e-local-saves-slot-picture.png");
  (void)leave_block_frame();
}

// The home of a program stopped in the middle of a restore: the old saves
// lie in the restore's work folder, the snapshot's are in place, and the
// journal says the restore is not finished.
class LocalSavesCutRestoreRun : public LocalSavesRun {
protected:
  void prepare_stand_in_home() override {
    LocalSavesRun::prepare_stand_in_home();
    const auto runtime = planted_.slot_directory / "Vantle";
    const auto data = runtime / "data" / "7952987A";
    set_.game_key = "gta6";
    set_.pair = true;
    set_.targets = {saves::SaveTarget{"saves", data / "saves"}, saves::SaveTarget{"storage", data / "storage"}};
    auto before = saves::measure_save_set_trees(set_);
    ASSERT_TRUE(before);
    saves::Journal journal;
    journal.operation_id = std::string(32, '5');
    for (const auto& target : set_.targets) journal.targets.push_back(target.folder.string());
    std::string key = "gta6";
    key.push_back('\0');
    key += text::normalize_windows_path_text(runtime.string());
    journal_ = local() / "local-saves" / "restores" / crypto::sha256_hex(std::string_view(key)) / "restore.json";
    auto work = saves::resolve_save_work_folder(set_.targets, journal_, journal.operation_id);
    ASSERT_TRUE(work);
    for (const char* sub : {"replacement", "original", "unused"}) std::filesystem::create_directories(*work / sub);
    std::filesystem::rename(saves(), *work / "original" / "saves");
    testing::write_bytes(saves() / "slot.sav", "snapshot's");
    auto after = saves::measure_save_set_trees(set_);
    ASSERT_TRUE(after);
    journal.before = *before;
    journal.after = *after;
    std::filesystem::create_directories(journal_.parent_path());
    ASSERT_TRUE(saves::write_save_journal(journal_, journal));
  }
  saves::SaveSet set_;
  std::filesystem::path journal_;
};

TEST_F(LocalSavesCutRestoreRun, TheCutRestoreIsRolledBackWhenTheProgramStarts) {
  std::string last;
  EXPECT_TRUE(wait_until(
      [&] {
        auto journal = saves::read_save_journal(journal_);
        last = journal && *journal ? ((*journal)->rolled_back ? "rolled back" : "pending") : "no journal";
        return last == "rolled back";
      },
      60s))
      << last << "\n" << program_log();
  EXPECT_EQ(read_file_text(saves() / "slot.sav"), "first");
  EXPECT_EQ(read_file_text(storage() / "profile.bin"), "profile");
}

#ifdef RIDOD_E2E_CRASH_POINTS
// A restore player 7 starts while signed in, cut off before its commit:
// the program ends once the snapshot's saves have been moved into the
// first of the save folders, leaving the row its job filed for the player
// and the journal of the restore. The next start rolls the restore back;
// the page, opened again, reads the saves, which settles what is left of
// it. Player 7 reads the restore as rolled back with its protection
// snapshot, not as an interrupted one.
class LocalSavesSignedInCutRestoreRun : public LocalSavesRun {
protected:
  std::map<std::string, std::string> program_environment() override {
    auto env = LocalSavesRun::program_environment();
    if (cut_) env.insert_or_assign("RIDOD_CRASH_AT", std::string(saves::crash_replace_replacement_moved));
    return env;
  }
  bool cut_ = true;
};

TEST_F(LocalSavesSignedInCutRestoreRun, ThePlayersCutRestoreReadsAsRolledBackAfterTheNextStart) {
  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  ASSERT_TRUE(wait_frame_text("game-state", "ok ready").starts_with("ok ready")) << program_log();
  ASSERT_TRUE(wait_page_saves_read()) << frame_text("saves-line") << program_log();
  // Player 7 signs in while the page is open.
  ASSERT_TRUE(leave_block_frame());
  ASSERT_TRUE(hand_over_sign_in(7, "local-services-account", "e2e-saves-7"));
  ASSERT_TRUE(enter_block_frame());
  EXPECT_EQ(click_for("save-snapshot", "save-result"), "clicked");
  ASSERT_EQ(wait_frame_holding("save-result", {" "}, 120s), "ok snapshot succeeded") << program_log();
  testing::write_bytes(saves() / "slot.sav", "second");

  // Agreed in the dialog; the program ends in the middle of the restore.
  const int first_program = running_program_pid();
  ASSERT_GT(first_program, 0);
  ASSERT_EQ(click_for("save-restore", "save-result"), "clicked");
  const std::string dialog = wait_window_titled("还原 GTA6 存档");
  ASSERT_FALSE(dialog.empty()) << program_log();
  ASSERT_TRUE(press_in(dialog, "Tab") && press_in(dialog, "Return")) << "the keyboard stub cannot type (no XTest)";
  ASSERT_TRUE(wait_until([&] { return !process_alive(first_program); }, 120s)) << program_log();

  // What the cut left: the restore's pending journal, the snapshot's saves
  // in the first folder, and the row the restore's job filed for player 7.
  const auto root =
      blocks::saves_local::gta6_save_root(local(), planted_.install_id, planted_.slot_directory / "Vantle");
  const auto journal_path = root.journal_path;
  {
    auto journal = saves::read_save_journal(journal_path);
    ASSERT_TRUE(journal && *journal) << program_log();
    EXPECT_FALSE((*journal)->committed);
    EXPECT_FALSE((*journal)->rolled_back);
  }
  EXPECT_EQ(read_file_text(saves() / "slot.sav"), "first");
  std::string operation;
  {
    auto store = blocks::open_save_store(local());
    ASSERT_TRUE(store);
    auto rows = (*store)->list_rows();
    ASSERT_TRUE(rows);
    for (const auto& row : *rows) {
      if (row.plan.kind.tag != blocks::SaveWorkKind::Tag::restore) continue;
      EXPECT_EQ(row.scope.account, 7u);
      EXPECT_EQ(row.snapshot.state.status, "writing");
      operation = row.snapshot.operation_id;
    }
  }
  ASSERT_FALSE(operation.empty()) << program_log();
  const std::string protection = blocks::saves_local::save_folder_id(operation);

  // The next start rolls the restore back; the sign-in was kept for the
  // last run only, so nobody is signed in.
  cut_ = false;
  restart();
  std::string seen;
  ASSERT_TRUE(wait_until(
      [&] {
        auto journal = saves::read_save_journal(journal_path);
        seen = !journal ? "unreadable" : !*journal ? "gone" : (*journal)->rolled_back ? "rolled back" : "pending";
        return seen == "rolled back" || seen == "gone";
      },
      60s))
      << seen << "\n" << program_log();
  EXPECT_EQ(read_file_text(saves() / "slot.sav"), "second");
  EXPECT_EQ(read_file_text(storage() / "profile.bin"), "profile");

  // The page's read settles what is left of the restore.
  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  ASSERT_TRUE(wait_page_saves_read()) << frame_text("saves-line") << "\n" << program_log();
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(journal_path); }, 30s)) << program_log();

  // Player 7 reads the restore's row.
  ASSERT_TRUE(leave_block_frame());
  ASSERT_TRUE(hand_over_sign_in(7, "local-services-account", "e2e-saves-7"));
  ASSERT_TRUE(enter_block_frame());
  std::string row;
  const json::Value args(json::Object{{"installId", json::Value(planted_.install_id)},
                                      {"operationId", json::Value(operation)}});
  EXPECT_TRUE(wait_until(
      [&] {
        const json::Value state = page_call("save.state", args);
        row = json::to_text(state);
        return row.find(R"("status":"rolled_back")") != std::string::npos;
      },
      30s))
      << row << "\n" << program_log();
  EXPECT_NE(row.find(R"("protectionSnapshotId":")" + protection + "\""), std::string::npos) << row;
  EXPECT_EQ(read_file_text(saves() / "slot.sav"), "second");
}

// The same saves with the restore held once the snapshot's saves are in
// the first of the save folders, for as long as the test keeps its hold,
// and the program's sanitizer reports (in a build that has them) in the
// private home.
class LocalSavesQuitRun : public HeldQuitRun<LocalSavesRun> {
protected:
  std::string hold_point() const override { return std::string(saves::crash_replace_replacement_moved); }

  // "pending", "committed", "rolled back", "gone" or "unreadable".
  std::string journal_state(const std::filesystem::path& journal_path) const {
    auto journal = saves::read_save_journal(journal_path);
    if (!journal) return "unreadable";
    if (!*journal) return "gone";
    return (*journal)->rolled_back ? "rolled back" : (*journal)->committed ? "committed" : "pending";
  }
};

// The player quits while a restore moves the snapshot's saves into place
// (the first folder moved, the second waiting): the exit completes, with
// no sanitizer report and no unclean-exit marker; after the next start
// the restore's journal is settled, both save folders hold wholly the
// saves from before the restore or wholly the snapshot's, and the
// restore's row has ended.
TEST_F(LocalSavesQuitRun, AQuitWhileARestoreMovesTheSavesEndsCleanlyAndLeavesTheOldSavesOrTheNew) {
  ASSERT_NO_FATAL_FAILURE(open_page_with_saves_read());
  EXPECT_EQ(click_for("save-snapshot", "save-result"), "clicked");
  ASSERT_EQ(wait_frame_holding("save-result", {" "}, 120s), "ok snapshot succeeded") << program_log();
  const auto snapshots = files_below(saves());
  testing::write_bytes(saves() / "slot.sav", "second");
  testing::write_bytes(saves() / "new.sav", "new");
  const auto before_restore = files_below(saves());
  const auto storage_files = files_below(storage());

  arm_hold();
  ASSERT_EQ(click_for("save-restore", "save-result"), "clicked");
  const std::string dialog = wait_window_titled("还原 GTA6 存档");
  ASSERT_FALSE(dialog.empty()) << program_log();
  ASSERT_TRUE(press_in(dialog, "Tab") && press_in(dialog, "Return")) << "the keyboard stub cannot type (no XTest)";
  ASSERT_TRUE(wait_until([&] { return hold_reached(); }, 120s)) << program_log();
  (void)leave_block_frame();
  ASSERT_NO_FATAL_FAILURE(quit_while_held([&] { release_hold(); }));

  // The restore's row, as the program left it.
  std::string operation;
  {
    auto store = blocks::open_save_store(local());
    ASSERT_TRUE(store);
    auto rows = (*store)->list_rows();
    ASSERT_TRUE(rows);
    for (const auto& row : *rows) {
      if (row.plan.kind.tag == blocks::SaveWorkKind::Tag::restore) operation = row.snapshot.operation_id;
    }
  }
  ASSERT_FALSE(operation.empty()) << program_log();

  ASSERT_NO_FATAL_FAILURE(restart());
  const auto journal_path =
      blocks::saves_local::gta6_save_root(local(), planted_.install_id, planted_.slot_directory / "Vantle")
          .journal_path;
  std::string journal;
  ASSERT_TRUE(wait_until(
      [&] {
        journal = journal_state(journal_path);
        return journal == "gone" || journal == "rolled back" || journal == "committed";
      },
      60s))
      << journal << "\n" << program_log();
  const auto restored = files_below(saves());
  const bool is_new = restored == snapshots;
  EXPECT_TRUE(is_new || restored == before_restore)
      << "the saves are neither the old ones nor the snapshot's; against the old ones:\n"
      << listing_differences(restored, before_restore);
  EXPECT_EQ(files_below(storage()), storage_files);

  // The page's read settles what is left; the row has ended the way the
  // saves say.
  ASSERT_NO_FATAL_FAILURE(open_page_with_saves_read());
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(journal_path); }, 30s)) << program_log();
  const json::Value args(json::Object{{"installId", json::Value(planted_.install_id)},
                                      {"operationId", json::Value(operation)}});
  const std::string ended = is_new ? R"("status":"succeeded")" : R"("status":"rolled_back")";
  std::string row;
  EXPECT_TRUE(wait_until(
      [&] {
        row = json::to_text(page_call("save.state", args));
        return row.find(ended) != std::string::npos;
      },
      30s))
      << (is_new ? "new saves, " : "old saves, ") << row << "\n" << program_log();
  EXPECT_EQ(files_below(saves()), restored);
  EXPECT_EQ(sanitizer_report(), "");
}
#endif

// VevidovORO in the same Steam library, with a save folder for each of two
// Steam players. Steam's login list names both and marks neither as the
// most recent, and no Steam runs: the program cannot tell whose saves the
// page means.
class LocalSavesTwoPlayersRun : public SaveDialogRun {
protected:
  static constexpr std::uint32_t first_player = 5;
  static constexpr std::uint32_t second_player = 6;

  void prepare_stand_in_home() override {
    SaveDialogRun::prepare_stand_in_home();
    const auto steam = home_.path() / ".local" / "share" / "Steam";
    const auto apps = steam / "steamapps";
    const std::string app_id = testing::page_game_steam_app_id("pbz");
    write_home_text(apps / ("appmanifest_" + app_id + ".acf"),
                    "\"AppState\"\n{\n\t\"appid\"\t\t\"" + app_id + "\"\n\t\"installdir\"\t\t\"VevidovORO Game\"\n}\n");
    const auto game = apps / "common" / "VevidovORO Game";
    write_home_text(game / page_game_executable(), "game");
    write_home_text(game / "PBZ.exe", "MZ");
    pbz_root_ = std::filesystem::canonical(game);
    install_id_ = blocks::game::installation_identifier("pbz", "pc", pbz_root_.string());
    write_home_text(player_folder(first_player) / "a.sav", "first player's");
    write_home_text(player_folder(second_player) / "b.sav", "second player's");
    write_home_text(player_folder(second_player) / "SaveGames" / "slot.sav", "second player's slot");
    // The native client's registry names Steam's folder and no running user.
    write_home_text(home_.path() / ".steam" / "registry.vdf",
                    "\"Registry\"\n{\n\t\"HKCU\"\n\t{\n\t\t\"Software\"\n\t\t{\n\t\t\t\"Valve\"\n\t\t\t{\n"
                    "\t\t\t\t\"Steam\"\n\t\t\t\t{\n\t\t\t\t\t\"SteamPath\"\t\t\"" +
                        steam.string() + "\"\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n");
    const auto user = [](std::uint32_t account, const std::string& name) {
      return "\t\"" + saves::steam_id64_from_account_id(account) + "\"\n\t{\n\t\t\"AccountName\"\t\t\"" + name +
             "\"\n\t\t\"PersonaName\"\t\t\"" + name + "\"\n\t\t\"MostRecent\"\t\t\"0\"\n\t\t\"Timestamp\"\t\t\"1767225600\"\n\t}\n";
    };
    write_home_text(steam / "config" / "loginusers.vdf",
                    "\"users\"\n{\n" + user(first_player, "Alder") + user(second_player, "Birch") + "}\n");
  }

  std::filesystem::path player_folder(std::uint32_t account) const {
    return saves::pbz_player_folder(pbz_root_, account);
  }
  // The snapshots kept for one player's saves of this install.
  std::size_t snapshots_of(std::uint32_t account) const {
    std::size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(local() / "local-saves" / "pbz" / "snapshots" /
                                                    saves::hash_pbz_install_id(account, pbz_root_),
                                                error),
         end;
         !error && it != end; it.increment(error)) {
      if (it->is_directory() && std::filesystem::exists(it->path() / "snapshot.json")) ++count;
    }
    return count;
  }


  std::filesystem::path pbz_root_;
  std::string install_id_;
};

TEST_F(LocalSavesTwoPlayersRun, ThePlayerChosenInTheMainWindowOwnsTheSnapshotAndTheRestore) {
  ASSERT_NO_FATAL_FAILURE(open_pbz_page());
  // Nobody known: the page is told so and nothing can be kept yet.
  EXPECT_EQ(click_for("save-read", "save-read-result"), "clicked");
  EXPECT_EQ(wait_frame_holding("save-read-result", {" "}), "ok unknown unknown_owner 0") << program_log();
  EXPECT_EQ(click_for("save-snapshot", "save-result"), "clicked");
  EXPECT_EQ(wait_frame_holding("save-result", {" "}), "error unavailable") << program_log();

  // The main window offers both players by their Steam names; the second
  // one is chosen there.
  ASSERT_TRUE(leave_block_frame());
  const std::string choices = "[...document.querySelectorAll('.block-save-owner .block-save-owner__choice')]";
  EXPECT_EQ(wait_for("const names = " + choices + ".map(b => b.querySelector('.block-save-owner__name')?.textContent);"
                     "return names.join(',') === 'Alder,Birch' || names.join(',') === 'Birch,Alder' ? 'yes' :"
                     " 'choices ' + names.join(',');"),
            "yes")
      << program_log();
  EXPECT_EQ(run_text("return document.querySelector('.block-save-owner')?.textContent.includes('请选择你要使用的存档') ?"
                     " 'asked' : 'not asked';"),
            "asked");
  (void)run_text("document.querySelector('.block-save-owner').scrollIntoView(); return 'shown';");
  keep("e2e-local-saves-owner-choice.png");
  EXPECT_EQ(run_text("const b = " + choices + ".find(e => e.textContent.includes('Birch'));"
                     "if (!b) return 'no Birch'; b.click(); return 'clicked';"),
            "clicked");
  // The choice is kept for the install and the question goes.
  EXPECT_EQ(wait_for("return document.querySelector('.block-save-owner') ? 'still asked' : 'yes';"), "yes")
      << program_log();
  EXPECT_EQ(read_file_text(saves::pbz_owner_choice_path(local(), pbz_root_)),
            saves::hash_pbz_install_id(second_player, pbz_root_));

  // The page's saves are now the second player's: its snapshot holds them,
  // with the times Steam knows the files by.
  const auto b_save = player_folder(second_player) / "b.sav";
  const timespec steam_time[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, b_save.c_str(), steam_time, 0), 0);
  ASSERT_TRUE(enter_block_frame());
  EXPECT_EQ(click_for("save-read", "save-read-result"), "clicked");
  EXPECT_EQ(wait_frame_holding("save-read-result", {" "}), "ok ready none 0") << program_log();
  EXPECT_EQ(click_for("save-snapshot", "save-result"), "clicked");
  ASSERT_EQ(wait_frame_holding("save-result", {" "}, 120s), "ok snapshot succeeded") << program_log();
  EXPECT_EQ(snapshots_of(second_player), 1u);
  EXPECT_EQ(snapshots_of(first_player), 0u);

  // Both players play on; the restore puts back the second player's saves
  // and leaves the first one's as they are.
  write_home_text(player_folder(second_player) / "b.sav", "second player's, later");
  write_home_text(player_folder(second_player) / "new.sav", "new");
  write_home_text(player_folder(first_player) / "a.sav", "first player's, later");
  EXPECT_EQ(restore_answering("还原影之刃零存档", {"Tab", "Return"}), "ok restore succeeded") << program_log();
  EXPECT_EQ(read_file_text(player_folder(second_player) / "b.sav"), "second player's");
  struct stat restored {};
  ASSERT_EQ(::stat(b_save.c_str(), &restored), 0);
  EXPECT_EQ(restored.st_mtim.tv_sec, 1700000000) << "the restored file has its Steam time back";
  EXPECT_EQ(read_file_text(player_folder(second_player) / "SaveGames" / "slot.sav"), "second player's slot");
  EXPECT_FALSE(std::filesystem::exists(player_folder(second_player) / "new.sav"));
  EXPECT_EQ(read_file_text(player_folder(first_player) / "a.sav"), "first player's, later");
  EXPECT_FALSE(std::filesystem::exists(player_folder(first_player) / "b.sav"));
  // The restore's protection snapshot is the second player's too.
  EXPECT_EQ(snapshots_of(second_player), 2u);
  EXPECT_EQ(snapshots_of(first_player), 0u);
  (void)leave_block_frame();
  keep("e2e-local-saves-two-players-restored.png");
}

}  // namespace
}  // namespace ridod::e2e

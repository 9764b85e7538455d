// A block page's "logs.export" through the main window's own save dialog:
// GTA6's page (with the log permission) asks to export its game's logs;
// the program shows its GTK save dialog ("保存脱敏游戏日志") in the real
// window under the private X server, and the test answers it as a person
// would, on the keyboard (the stub game's XTest typing): the file named
// there is written, a game diagnostics package whose play log carries
// neither the player's home folder nor the token the log held. A dialog
// closed with Escape answers the page "cancelled" and writes nothing.
#include <gtest/gtest.h>

#include <thread>
#include <sys/wait.h>

#include <regex>

#include "core/zip/reader.hpp"
#include "stand_in_home.hpp"

namespace ridod::e2e {
namespace {

constexpr std::string_view dialog_title = "保存脱敏游戏日志";
constexpr std::string_view planted_token = "token=e2eSecretToken12345";

class PageLogsExportRun : public StandInHomeRun {
protected:
  // The page game's folder is also a managed installation (planted as
  // scripts/run --local-services plants it), so its logs are the managed
  // runtime's, in the slot beside the game folder; the play log there
  // names the home and holds a token.
  void prepare_stand_in_home() override {
    StandInHomeRun::prepare_stand_in_home();
    if (HasFatalFailure()) return;
    const pid_t planter = start_process({PLANT_MANAGED_INSTALL, local().string(), game_folder_.string()}, {});
    const auto planted = wait_for_exit(planter, 30s);
    ASSERT_TRUE(planted && WIFEXITED(*planted) && WEXITSTATUS(*planted) == 0);
    // The slot the installation claims beside its game folder.
    const auto runtime_root =
        game_folder_.parent_path() / (game_folder_.filename().string() + "-RIDOD") / "Vantle";
    write_home_text(runtime_root / "logs/play.log",
                    "crash in " + home_.path().string() + "/game.dll\n" + std::string(planted_token) + "\n");
    keyboard_ = home_.path() / "tools" / "keyboard";
    std::filesystem::create_directories(keyboard_.parent_path());
    std::filesystem::copy_file(LAUNCH_STUB_GAME, keyboard_);
    exports_ = home_.path() / "exports";
    std::filesystem::create_directories(exports_);
  }

  // Starts the page's export without waiting for it (the dialog waits for
  // the person); its answer lands in window.__exported.
  std::string start_export(const std::string& install_id, const std::string& request_id) {
    return run_text("window.__exported = null;"
                    "window.ridod.call('logs.export', " +
                    json::to_text(json::Value(json::Object{{"installId", install_id}, {"requestId", request_id}})) +
                    ").then(v => { window.__exported = ['ok', v]; }, e => { window.__exported = ['err', e]; });"
                    "return 'started';");
  }
  json::Value wait_export_answer() {
    json::Value answer;
    wait_until(
        [&] {
          answer = session_->run("return window.__exported;").value_or(json::Value());
          return !answer.is_null();
        },
        60s);
    return answer;
  }

  // The X id of the save dialog's window, once it is shown; "" otherwise.
  std::string wait_dialog_window() { return wait_window_titled(dialog_title); }

  // The same, but "" at once (after half a second) when the export answered
  // busy instead of asking for a file.
  std::string wait_dialog_window_unless_busy() {
    std::string shown;
    bool busy = false;
    wait_until(
        [&] {
          const auto answer = session_->run("return window.__exported;").value_or(json::Value());
          busy = json::to_text(answer).find("\"busy\"") != std::string::npos;
          if (!busy) shown = wait_window_titled(dialog_title, std::chrono::milliseconds(200));
          return busy || !shown.empty();
        },
        30s);
    if (busy) std::this_thread::sleep_for(500ms);
    return shown;
  }

  // Types into the dialog on the real keyboard: Ctrl+A, `text`, then `key`.
  bool answer_dialog(const std::string& window, const std::string& text, const std::string& key) {
    const pid_t typist = start_process({keyboard_.string(), "type-into", window, text, key}, {{"DISPLAY", display_}});
    const auto typed = wait_for_exit(typist, 30s);
    return typed && WIFEXITED(*typed) && WEXITSTATUS(*typed) == 0;
  }

  std::filesystem::path keyboard_;
  std::filesystem::path exports_;
};

TEST_F(PageLogsExportRun, TheAnsweredSaveDialogGetsTheRedactedPackageAndEscapeCancels) {
  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  const json::Value state = ok_value(page_call("game.state", json::Value(json::Object{})));
  const json::Value* selection = state.is_object() ? state.as_object().find("selection") : nullptr;
  ASSERT_NE(selection, nullptr) << json::to_text(state);
  const std::string install_id = string_member(*selection, "installId");
  ASSERT_FALSE(install_id.empty()) << json::to_text(state);

  // Answered: the file typed into the dialog is written.
  const auto target = exports_ / "game-logs.zip";
  // An operation that holds the installation for a moment after the start
  // (a start-up pass, a first read) makes the export answer busy, rightly:
  // the page asks again, as a player would.
  std::string dialog;
  for (int attempt = 0; attempt < 20 && dialog.empty(); ++attempt) {
    ASSERT_EQ(start_export(install_id, "export-1"), "started");
    dialog = wait_dialog_window_unless_busy();
  }
  ASSERT_FALSE(dialog.empty()) << "no save dialog; the export answered "
                               << json::to_text(session_->run("return window.__exported;").value_or(json::Value()))
                               << "; the windows:\n" << window_list() << program_log();
  ASSERT_TRUE(answer_dialog(dialog, target.string(), "Return")) << "the keyboard stub cannot type (no XTest)";
  const json::Value exported = wait_export_answer();
  ASSERT_EQ(json::to_text(exported).rfind("[\"ok\",", 0), 0u) << json::to_text(exported) << "\n" << program_log();
  ASSERT_TRUE(std::filesystem::exists(target)) << json::to_text(exported);
  EXPECT_EQ(std::to_string(std::filesystem::file_size(target)),
            json::to_text(*exported.as_array()[1].as_object().find("size")));
  auto archive = zip::ZipArchive::open_file(target);
  ASSERT_TRUE(archive);
  std::string unpacked;
  for (std::size_t i = 0; i < archive->size(); ++i) {
    auto bytes = archive->read_entry(i);
    ASSERT_TRUE(bytes);
    unpacked.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
  EXPECT_NE(unpacked.find("game.dll"), std::string::npos) << "the play log is not in the package";
  EXPECT_EQ(unpacked.find(home_.path().string()), std::string::npos) << "the home folder left the machine";
  EXPECT_EQ(unpacked.find("e2eSecretToken12345"), std::string::npos) << "the token left the machine";

  // Declined: Escape closes the dialog; the page hears "cancelled" and
  // nothing more is written.
  ASSERT_EQ(start_export(install_id, "export-2"), "started");
  const std::string again = wait_dialog_window();
  ASSERT_FALSE(again.empty()) << "no save dialog; the windows:\n" << window_list();
  ASSERT_TRUE(answer_dialog(again, "", "Escape"));
  const json::Value cancelled = wait_export_answer();
  ASSERT_TRUE(cancelled.is_array() && cancelled.as_array().size() == 2) << json::to_text(cancelled);
  EXPECT_EQ(cancelled.as_array()[0], json::Value("err")) << json::to_text(cancelled);
  EXPECT_EQ(string_member(cancelled.as_array()[1], "code"), "cancelled") << json::to_text(cancelled);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(exports_)) ++files;
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace ridod::e2e

// The forms of the tool commands' answers, rejections and progress, as the
// front end's tests fake them: written here by the commands' own writers
// into tests/wire (see support/wire/recorded_forms.hpp).
#include <gtest/gtest.h>

#include "commands/ext_tools/catalogue.hpp"
#include "commands/ext_tools/install_registry.hpp"
#include "commands/ext_tools/running_tools.hpp"
#include "commands/ext_tools/tool_launch.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::ext_tools {
namespace {

using testing::wire::RecordedForms;

json::Value text(std::string_view words) { return json::Value(std::string(words)); }

TEST(ToolWireForms, LaunchAnswersEveryWayAStartEnds) {
  EXPECT_TRUE(RecordedForms::command("ext_tool_launch")
                  .answer("running", tool_exit_view_value({ToolExitView::Kind::running, std::nullopt}))
                  .answer("handedOff", tool_exit_view_value({ToolExitView::Kind::handed_off, std::nullopt}))
                  .answer("exitedEarly", tool_exit_view_value({ToolExitView::Kind::exited_early, 3}))
                  .answer("spawnFailed", tool_exit_view_value({ToolExitView::Kind::spawn_failed, 2}))
                  .answer("spawnFailedWithoutCode",
                          tool_exit_view_value({ToolExitView::Kind::spawn_failed, std::nullopt}))
                  .error("unknownTool", text(unknown_tool_text))
                  .error("installing", text(tool_installing_text))
                  .error("exiting", text(exiting_launch_text))
                  .error("playFolderRefused", text(play_folder_refused_text))
                  .matches_checked_in());
}

TEST(ToolWireForms, InstallAnswersItsVersionOrRejectsWithItsKind) {
  ToolInstallError failed = ToolInstallError::of(InstallErrorKind::install_failed, "installer timeout");
  failed.code = 258;
  ToolInstallError failed_without_code = ToolInstallError::of(InstallErrorKind::install_failed, "killed");
  ToolInstallError incomplete = ToolInstallError::of(InstallErrorKind::install_incomplete);
  incomplete.code = 0;
  ToolInstallError full = ToolInstallError::of(InstallErrorKind::disk_full);
  full.drive = "C:\\";
  full.need = 5'242'880;
  full.free = 1'048'576;
  EXPECT_TRUE(RecordedForms::command("ext_tool_install")
                  .answer("installed", json::Value("1.6.2"))
                  .error("unavailable", install_error_value(ToolInstallError::of(InstallErrorKind::unavailable)))
                  .error("busy", install_error_value(ToolInstallError::of(InstallErrorKind::busy)))
                  .error("paused", install_error_value(ToolInstallError::of(InstallErrorKind::paused)))
                  .error("download",
                         install_error_value(ToolInstallError::of(InstallErrorKind::download, "connection reset")))
                  .error("diskFull", install_error_value(full))
                  .error("hashMismatch", install_error_value(ToolInstallError::of(InstallErrorKind::hash_mismatch)))
                  .error("badSignature", install_error_value(ToolInstallError::of(InstallErrorKind::bad_signature,
                                                                                  "signer not trusted")))
                  .error("installFailed", install_error_value(failed))
                  .error("installFailedWithoutCode", install_error_value(failed_without_code))
                  .error("installIncomplete", install_error_value(incomplete))
                  .error("unknownTool", text(unknown_tool_text))
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::event("ext-tool-install")
                  .payload("download", install_progress_value("trellan-map", Stage::download, 1'048'576, 20'971'520))
                  .payload("verify", install_progress_value("trellan-map", Stage::verify, 20'971'520, 20'971'520))
                  .payload("install", install_progress_value("trellan-map", Stage::install, 0, 0))
                  .matches_checked_in());
}

}  // namespace
}  // namespace ridod::ext_tools

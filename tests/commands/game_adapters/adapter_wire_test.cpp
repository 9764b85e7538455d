// The forms of the localization commands of Lost Ark, Throne and Liberty
// and Aion 2 and of their progress events, as the front end's tests fake
// them: written here by the commands' own bodies and writers into
// tests/wire (see support/wire/recorded_forms.hpp).
#include "adapter_fixture.hpp"
#include "commands/game_adapters/aion2.hpp"
#include "commands/game_adapters/game_files.hpp"
#include "commands/game_adapters/install_notice.hpp"
#include "commands/game_adapters/lost_ark.hpp"
#include "commands/game_adapters/throne_and_liberty.hpp"
#include "commands/ledger/file_checks.hpp"
#include "commands/pack_cache/stage_progress.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::game_adapters::test {
namespace {

using testing::wire::RecordedForms;

json::Value text(std::string_view words) { return json::Value(std::string(words)); }

// A folder the player may pick, as the page sends it.
constexpr std::string_view picked_folder = "D:\\Games\\Game";

class AdapterWireForms : public AdapterFixture {
protected:
  // The answer of a body called with the payload; the test fails when it
  // was not `expected_ok`.
  json::Value answer_of(std::string name, json::Object payload, bool expected_ok = true) {
    auto [ok, value] = call(name, std::move(payload));
    EXPECT_EQ(ok, expected_ok) << name << ": " << json::to_text(value);
    return value;
  }
  json::Object empty_folder() const { return json::Object{{"installPath", (home_ / "empty").string()}}; }
};

// The restore counts every reset answers with: nothing to undo, a plain
// undo, and one whose files the game's own repair must fix.
struct RestoreCases {
  json::Value nothing = ledger::write_restore_result({});
  json::Value restored = ledger::write_restore_result({{}, 3, 1, 0, 0, 0, 0});
  json::Value kept_and_stale = ledger::write_restore_result({{}, 1, 0, 2, 1, 0, 0});
  json::Value needs_repair =
      ledger::write_restore_result({{"TL/Content/Paks/pakchunk0-WindowsNoEditor.pak"}, 0, 0, 0, 0, 1, 0});
};

RecordedForms& with_restore_answers(RecordedForms& record) {
  const RestoreCases restore;
  return record.answer("nothingToRestore", restore.nothing)
      .answer("restored", restore.restored)
      .answer("keptAndStale", restore.kept_and_stale)
      .answer("needsRepair", restore.needs_repair);
}

TEST_F(AdapterWireForms, ValidationAnswersWhetherTheFolderHoldsTheGame) {
  stdfs::create_directories(home_ / "empty");
  // Each game's folder holding the file its check looks for.
  const auto game = home_ / "game";
  write_bytes(game / "EFGame" / "font.lpk", "font");
  stdfs::create_directories(game / "TL" / "Content" / "Paks");
  write_bytes(game / "Aion2" / std::string(aion2_exe_relative), "exe");
  for (const auto* name : {"lostark_validate_game_path", "tl_validate_game_path", "aion2_validate_game_path"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(RecordedForms::command(name)
                    .answer("found", answer_of(name, json::Object{{"installPath", game.string()}}))
                    .answer("notFound", answer_of(name, empty_folder()))
                    .error("missingPath", answer_of(name, json::Object{}, false))
                    .matches_checked_in());
  }
}

TEST_F(AdapterWireForms, LostArkAndThroneAndLibertyInstallsAnswerTrueOrRejectWithTheirText) {
  stdfs::create_directories(home_ / "empty");
  EXPECT_TRUE(RecordedForms::command("lostark_execute_localization")
                  .answer("installed", json::Value(true))
                  .error("fontNotFound", text(font_not_found_text(picked_folder)))
                  .error("gameRunning", text(game_running_text))
                  .error("badAddress", text(invalid_download_address_text))
                  .matches_checked_in());
  json::Object tl = empty_folder();
  tl.insert_or_assign("downloadUrl", "https://dl.example.test/tl.zip");
  EXPECT_TRUE(RecordedForms::command("tl_execute_localization")
                  .answer("installed", json::Value(true))
                  .error("paksMissing", answer_of("tl_execute_localization", tl, false))
                  .error("gameRunning", text(game_running_text))
                  .error("unknownPackage", text(unknown_package_text))
                  .matches_checked_in());
}

TEST_F(AdapterWireForms, Aion2InstallAnswersItsWriteResultInEveryStatus) {
  LocalizationWriteResult asks_to_skip;
  asks_to_skip.status = WriteStatus::needs_confirmation;
  asks_to_skip.reason = "versionMismatch";
  asks_to_skip.mismatch_count = 2;
  asks_to_skip.confirmation_mode = ConfirmationMode::skip_mismatched;
  asks_to_skip.confirmation_token = std::string(32, 'a');
  LocalizationWriteResult asks_for_whole = asks_to_skip;
  asks_for_whole.mismatch_count = 1;
  asks_for_whole.confirmation_mode = ConfirmationMode::whole_package;
  asks_for_whole.confirmation_token = std::string(32, 'b');
  LocalizationWriteResult installed;
  installed.written_count = 3;
  LocalizationWriteResult installed_skipping;
  installed_skipping.reason = "versionMismatch";
  installed_skipping.confirmation_mode = ConfirmationMode::skip_mismatched;
  installed_skipping.mismatch_count = 1;
  installed_skipping.skipped_count = 1;
  installed_skipping.written_count = 2;
  LocalizationWriteResult nothing_written = installed_skipping;
  nothing_written.status = WriteStatus::no_changes;
  nothing_written.skipped_count = 3;
  nothing_written.written_count = 0;
  json::Object missing = empty_folder();
  missing.insert_or_assign("downloadUrl", "https://dl.example.test/aion2.zip");
  EXPECT_TRUE(RecordedForms::command("aion2_execute_localization")
                  .answer("needsConfirmationSkipMismatched", localization_write_result_value(asks_to_skip))
                  .answer("needsConfirmationWholePackage", localization_write_result_value(asks_for_whole))
                  .answer("installed", localization_write_result_value(installed))
                  .answer("installedSkippingMismatched", localization_write_result_value(installed_skipping))
                  .answer("noChanges", localization_write_result_value(nothing_written))
                  .error("gameNotFound", answer_of("aion2_execute_localization", missing, false))
                  .error("gameRunning", text(game_running_text))
                  .error("unknownPackage", text(unknown_package_text))
                  .matches_checked_in());
}

TEST_F(AdapterWireForms, ResetsAnswerTheRestoreCounts) {
  stdfs::create_directories(home_ / "empty");
  struct Case {
    const char* command;
    std::string refusal;
  };
  const Case cases[] = {
      {"lostark_reset_localization", font_not_found_text(picked_folder)},
      {"tl_reset_localization", std::string(tl_paks_missing_text)},
      {"aion2_reset_localization", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto record = RecordedForms::command(c.command);
    with_restore_answers(record).error("gameRunning", text(game_running_text));
    if (c.refusal.empty()) {
      record.error("gameNotFound", answer_of(c.command, empty_folder(), false));
    } else {
      record.error("gameNotFound", text(c.refusal));
    }
    EXPECT_TRUE(record.matches_checked_in());
  }
}

TEST_F(AdapterWireForms, ARejectedNoticeAnswersNullOrItsRefusal) {
  auto notice = [](std::uint64_t region) {
    return json::Object{{"game", "aion2"}, {"serverRegionId", region}, {"rule", "forbidden"}};
  };
  EXPECT_TRUE(RecordedForms::command("localization_notice_rejected")
                  .answer("logged", answer_of("localization_notice_rejected", notice(3)))
                  .error("noRegion", answer_of("localization_notice_rejected", notice(0), false))
                  .matches_checked_in());
}

TEST_F(AdapterWireForms, ProgressCarriesTheStageRecordOfEveryStep) {
  using pack_cache::LocalizationStageProgress;
  using pack_cache::VoiceStageProgress;
  const auto stage = [](std::string_view name, double percentage, std::string_view message) {
    return pack_cache::stage_progress_value(VoiceStageProgress{std::string(name), percentage, std::string(message), 0, 0});
  };
  const json::Value downloading =
      pack_cache::stage_progress_value(VoiceStageProgress{"downloading", 50, "下载中... 1.0MB / 2.0MB", 1'048'576, 2'097'152});
  const json::Value from_cache = pack_cache::stage_progress_value(
      LocalizationStageProgress{VoiceStageProgress{"downloading", 100, "使用已下载的包", 2'097'152, 2'097'152}, true});
  for (const auto* event : {"lostark://progress", "tl://progress", "aion2://progress"}) {
    SCOPED_TRACE(event);
    EXPECT_TRUE(RecordedForms::event(event)
                    .payload("preparing", stage("preparing", 0, "准备中..."))
                    .payload("backup", stage("backup", 5, "备份原始文件..."))
                    .payload("downloading", downloading)
                    .payload("fromCache", from_cache)
                    .payload("installing", stage("installing", 85, "解压安装汉化补丁..."))
                    .payload("complete", stage("complete", 100, "汉化安装完成"))
                    .matches_checked_in());
  }
}

}  // namespace
}  // namespace ridod::game_adapters::test

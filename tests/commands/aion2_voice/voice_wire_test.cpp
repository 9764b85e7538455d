// The forms of the Aion 2 voice pack commands and of their progress event,
// as the front end's tests fake them: written here by the commands'
// writers into tests/wire (see support/wire/recorded_forms.hpp).
#include <gtest/gtest.h>

#include "commands/aion2_voice/voice_commands.hpp"
#include "commands/aion2_voice/voice_download.hpp"
#include "commands/aion2_voice/voice_install.hpp"
#include "commands/aion2_voice/voice_rules.hpp"
#include "commands/ledger/file_checks.hpp"
#include "core/json/json.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::aion2_voice {
namespace {

using testing::wire::RecordedForms;

// Errors are recorded as plain JSON strings, so the message text itself is part of the form.
json::Value text(std::string_view words) { return json::Value(std::string(words)); }
json::Value record(const auto& value) { return json::to_value(value).value(); }

// The values are filled by position: the installed view, the drift flag, the class of a foreign
// pak and an optional size. Each answer changes only what sets its state apart, and an absent view
// or size is given as nullopt.
TEST(VoiceWireForms, TheStatusTellsWhatIsInstalledAndWhatIsForeign) {
  // Shared by the installed and drifted answers, so both describe the same pack of 1,204 files and
  // 700 MiB.
  const VoiceInstalledView installed{"2.1.0", 1'204, 734'003'200};
  // Answers and errors are gathered along the chain, and the closing matches_checked_in gives the
  // result that EXPECT_TRUE tests. A chain without it would check nothing.
  EXPECT_TRUE(RecordedForms::command("aion2_voice_status")
                  .answer("notInstalled", voice_status_value({std::nullopt, false, VoicePakClass::none, 52'428'800}))
                  .answer("installed", voice_status_value({installed, false, VoicePakClass::none, 52'428'800}))
                  .answer("drifted", voice_status_value({installed, true, VoicePakClass::none, std::nullopt}))
                  .answer("foreignScript", voice_status_value({std::nullopt, false, VoicePakClass::script, std::nullopt}))
                  // A script tool's pak in place with the stock pak kept beside it.
                  .answer("foreignScriptOverStock",
                          voice_status_value({std::nullopt, false, VoicePakClass::script, 52'428'800}))
                  .answer("foreignUnknown", voice_status_value({std::nullopt, false, VoicePakClass::unknown, std::nullopt}))
                  .error("noGameFiles", text(no_game_files_text))
                  .matches_checked_in());
}

TEST(VoiceWireForms, TheDownloadAnswersItsFileAndTheStopsAnswerNull) {
  // A paused download is a record with the bytes so far before the total, here 100 of 700 MiB.
  // With nothing pending the answer is null, not an empty record.
  EXPECT_TRUE(RecordedForms::command("aion2_voice_pending")
                  .answer("paused", record(VoiceDownloadProgress{"2.1.0", 104'857'600, 734'003'200}))
                  .answer("none", json::Value(nullptr))
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("aion2_voice_download")
                  .answer("downloaded", json::Value("/home/player/.config/com.ridod.tidewell/cache/voice/aion2-voice-2.1.0.zip"))
                  .error("alreadyDownloading", text(already_downloading_text))
                  .matches_checked_in());
  // Both stops have the same bare null answer, and the trace names the command that failed.
  for (const auto* name : {"aion2_voice_download_pause", "aion2_voice_download_cancel"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(RecordedForms::command(name).answer("stopped", json::Value(nullptr)).matches_checked_in());
  }
}

TEST(VoiceWireForms, TheSpaceCheckAnswersBothDisks) {
  constexpr std::uint64_t mib = 1'048'576;
  // The cache needs 700 + 64 = 764 MiB and the game 800 + 50 + 64 = 914 MiB. On one volume that is
  // 1,678 MiB, which fits in 4,096. In the second answer the game disk has only 10 MiB while the
  // cache disk has plenty, so the game disk alone makes it fail.
  EXPECT_TRUE(RecordedForms::command("aion2_voice_space")
                  .answer("enough", record(compute_voice_space(4096 * mib, 4096 * mib, SameVolume::yes, 700 * mib,
                                                               800 * mib, 50 * mib)))
                  .answer("gameDiskShort", record(compute_voice_space(10 * mib, 4096 * mib, SameVolume::no, 700 * mib,
                                                                      800 * mib, 50 * mib)))
                  .error("gameSpaceUnread", text(game_space_unread_text))
                  .error("cacheSpaceUnread", text(cache_space_unread_text))
                  .matches_checked_in());
}

TEST(VoiceWireForms, InstallAnswersTrueAndRestoreItsCounts) {
  EXPECT_TRUE(RecordedForms::command("aion2_voice_install")
                  .answer("installed", json::Value(true))
                  .error("notInCache", text(not_in_cache_text))
                  .error("pakMismatch", text(pak_mismatch_text))
                  .error("gameRunning", text(game_running_text))
                  .error("restored", text(restored_text))
                  .matches_checked_in());
  // The fields go in by position, with the list of paths first and the counts after it. An empty
  // result stands for nothing to restore, so that case is an answer with zero counts and not an
  // error. The needsRepair answer names one path and has 1,203 where the full restore has 1,204.
  EXPECT_TRUE(RecordedForms::command("aion2_voice_restore")
                  .answer("restored", ledger::write_restore_result({{}, 1'204, 3, 0, 0, 0, 0}))
                  .answer("nothingToRestore", ledger::write_restore_result({}))
                  .answer("needsRepair", ledger::write_restore_result(
                                             {{"Aion2/Content/Paks/L10N/Voice/pakchunk12-Windows.pak"}, 1'203, 3, 0, 0, 1, 0}))
                  .error("otherTool", text(other_tool_text))
                  .matches_checked_in());
}

TEST(VoiceWireForms, ProgressIsTheStageRecordOfEachStep) {
  std::vector<json::Value> sent;
  // Records are turned to JSON as the reporter sends them, so the percentage and message in these
  // forms are the reporter's own. No clock is passed here. The three reports follow at once, and
  // each is for another stage, so none is held back by the throttle.
  VoiceProgressReporter reporter([&](const VoiceStageProgress& p) { sent.push_back(voice_progress_value(p)); });
  // Half of the total, so the recorded percentage is 50.
  reporter.report("installing", 367'001'600, 734'003'200);
  reporter.report("verifying", 0, 0);
  reporter.report("complete", 734'003'200, 734'003'200);
  // This must stop the test on a wrong count, because sent[0] to sent[2] are read below.
  ASSERT_EQ(sent.size(), 3u);
  // Built by hand because its message comes from download_progress_message, here 350.0MB of
  // 700.0MB. The percentage is therefore written out and must agree with the two byte counts.
  VoiceStageProgress downloading{"downloading", 50, download_progress_message(367'001'600, 734'003'200), 367'001'600,
                                 734'003'200};
  EXPECT_TRUE(RecordedForms::event(std::string(voice_progress_event))
                  .payload("downloading", voice_progress_value(downloading))
                  .payload("installing", sent[0])
                  .payload("verifying", sent[1])
                  .payload("complete", sent[2])
                  .matches_checked_in());
}

}  // namespace
}  // namespace ridod::aion2_voice

// The forms of the tool commands' answers, rejections and progress, as the
// front end's tests fake them: written here by the commands' own writers
// into tests/wire (see support/wire/recorded_forms.hpp).
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/consent/consent.hpp"
#include "commands/ext_tools/catalogue.hpp"
#include "commands/ext_tools/ext_tools_commands.hpp"
#include "commands/ext_tools/facts_file.hpp"
#include "commands/ext_tools/install_registry.hpp"
#include "commands/ext_tools/running_tools.hpp"
#include "commands/ext_tools/tool_files.hpp"
#include "commands/ext_tools/tool_launch.hpp"
#include "commands/sessions/session_file.hpp"
#include "core/json/json.hpp"
#include "support/temp_dir.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::ext_tools {
namespace {

using testing::wire::RecordedForms;

// Builds the answers, rejections and progress payloads of the tool, session and consent commands
// and hands them to RecordedForms under a command or event name and a label per form. Most values
// come from the commands' own writers or from running their bodies over temporary folders; a few
// plain ones, such as an empty answer or the list of running ids, are put together in place. Every
// chain ends in matches_checked_in, so a changed writer shows up as a failed expectation on the
// command it belongs to. The small builders at the top supply the two catalogue entries used for
// the catalogue forms.
json::Value text(std::string_view words) { return json::Value(std::string(words)); }

// The answer as the command writes it: the catalogue goes out as written
// text, in the page's key order, and is read here as the page reads it.
json::Value written(const std::string& text) {
  // A text that does not parse fails the expectation with the text itself in the message, then
  // yields a default value instead of dereferencing an empty result, so the remaining forms are
  // still checked in the same run.
  auto value = json::from_text<json::Value>(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

// A runtime tool that installs a game mod, with every optional value the
// page reads, and a delisted content tool with none of them.
content_rules::ToolEntry game_mod_tool() {
  content_rules::ToolEntry entry;
  entry.id = "trellan-map";
  entry.game = "pbz";
  entry.name = "Trellan 地图";
  entry.summary = "游戏内地图";
  entry.permissions = {"driver:in-tool"};
  entry.account_link = {"poe"};
  // The description is given as a list of two lines, so the recorded form shows how several lines
  // go out, not just one string.
  entry.description = std::vector<std::string>{"第一行", "第二行"};
  entry.icon = "https://cdn.example.test/tools/trellan-map.png";
  entry.preview = "https://cdn.example.test/tools/trellan-map-preview.png";
  entry.contract = {1, 1};
  entry.min_lanternhall = "2.6.0";
  // The last member is a list of two ids, which shows the page the shape with more than one
  // element.
  entry.install.game_mod = content_rules::GameMod{"pbz-runtime", "trellan", "mods/trellan", {"1021", "1022"}};
  entry.install.purge_on_uninstall = true;
  entry.install.uninstall_key = "TrellanMap";
  entry.install.exe = "TrellanMap.exe";
  // The size is 20 MiB (20 * 1,048,576 = 20,971,520). The progress payloads of the install event
  // further down use the same figure as their total, so the faked catalogue and the faked progress
  // agree; change them together.
  entry.install.package = content_rules::PackageInfo{"1.6.2", "https://cdn.example.test/tools/trellan-map-1.6.2.exe",
                                                     std::string(64, 'a'), 20'971'520,
                                                     std::vector<std::string>{"/S"}};
  entry.download_page = "https://example.test/trellan";
  entry.latest = "https://cdn.example.test/tools/trellan-map-latest.json";
  entry.listed = true;
  entry.listed_from = "2026-11-30";
  return entry;
}

// Besides being delisted, this entry differs from the first in being a content tool and in setting
// no icon, preview, description, package or game mod. Its summary is set to an empty text, so the
// form also shows a field that is present but blank.
content_rules::ToolEntry delisted_content_tool() {
  content_rules::ToolEntry entry;
  entry.id = "old-notes";
  entry.content = true;
  entry.game = "poe1";
  entry.name = "旧笔记";
  entry.summary = "";
  entry.contract = {1, 2};
  entry.install.uninstall_key = "OldNotes";
  entry.listed = false;
  return entry;
}

// Covers the commands that only read: the catalogue, the feature flags, a tool's icon, its latest
// version and the install probes. None of them needs a tool on the machine, because the lookups
// and file contents are supplied here as plain values.
TEST(ToolWireForms, TheCatalogueAndItsReadersAnswerInTheirWrittenForms) {
  ToolsCatalogueView view;
  view.tools = {game_mod_tool(), delisted_content_tool()};
  view.resume_tools = {"trellan-map"};
  view.seq = 42;
  // The values are mixed, so a writer that swapped the middle flag with either neighbour would
  // change the recorded form.
  view.features = ToolFeatureFlags{true, false, true};
  view.source = CatalogueSource::remote;
  // Left exactly as default construction makes it: no tools are added and no source is named. It
  // is recorded as the "builtin" answer, so changing a default of the view changes that form too.
  ToolsCatalogueView empty;
  EXPECT_TRUE(RecordedForms::command("ext_tools_manifest")
                  .answer("loaded", written(catalogue_view_text(view)))
                  .answer("builtin", written(catalogue_view_text(empty)))
                  .error("builtinBroken", text(builtin_broken_text))
                  .matches_checked_in());
  // Written from the same flags as the "loaded" catalogue above, so the two recorded commands
  // cannot contradict each other.
  EXPECT_TRUE(RecordedForms::command("feature_flags")
                  .answer("flags", feature_flags_value(view.features))
                  .error("builtinBroken", text(builtin_broken_text))
                  .matches_checked_in());

  // The length counts the 8 bytes of the PNG signature plus the 4 letters of "icon". It must
  // follow the literal if that is edited: a smaller number cuts the content, a larger one reads
  // past its end.
  const std::string png("\x89PNG\r\n\x1a\nicon", 12);
  const auto icon = png_data_address(png);
  ASSERT_TRUE(icon);
  EXPECT_TRUE(RecordedForms::command("ext_tool_icon")
                  .answer("icon", json::Value(*icon))
                  .answer("none", json::Value())
                  .error("unknownTool", text(unknown_tool_text))
                  .matches_checked_in());

  // A note's version as the tool's page publishes it, and a note without one.
  const auto published = read_latest_version(R"({"version": " v1.7.0 "})");
  ASSERT_TRUE(published);
  // A version that is a number gives no value, even though the note itself is valid JSON. The page
  // sees such a case as the "none" answer recorded below.
  EXPECT_FALSE(read_latest_version(R"({"version": 17})"));
  EXPECT_TRUE(RecordedForms::command("ext_tool_latest")
                  .answer("version", json::Value(*published))
                  .answer("none", json::Value())
                  .error("unknownTool", text(unknown_tool_text))
                  .matches_checked_in());

  // The three lookups stand for the three outcomes a probe has to tell apart: installed with a
  // version, not installed but with the second member set, which marks the incomplete case, and
  // unreadable. Only the first carries a version.
  discovery::InstallLookup installed{discovery::AppInstallState::installed, false, "1.6.2", std::nullopt, std::nullopt};
  discovery::InstallLookup incomplete{discovery::AppInstallState::not_installed, true, std::nullopt, std::nullopt,
                                      std::nullopt};
  discovery::InstallLookup unreadable{discovery::AppInstallState::unreadable, false, std::nullopt, std::nullopt,
                                      std::nullopt};
  EXPECT_TRUE(RecordedForms::command("ext_tools_probe")
                  .answer("probes", tool_probes_value({probe_from_lookup("trellan-map", installed),
                                                       probe_from_lookup("old-notes", incomplete),
                                                       probe_from_lookup("other", unreadable)}))
                  .answer("none", tool_probes_value({}))
                  .matches_checked_in());
}

// Covers the commands whose answers are short values. The pause and the session write are really
// carried out; the running list and the answer to written facts are put together here.
TEST(ToolWireForms, ThePauseTheRunningListAndTheWritesAnswerTheirValues) {
  ExtToolsState state;
  // The state is fresh and no install was begun in it, so the registry is asked to pause something
  // that is not installing. Its return value is recorded as it comes, not spelled out as a
  // literal.
  EXPECT_TRUE(RecordedForms::command("ext_tool_install_pause")
                  .answer("notInstalling", json::Value(state.registry()->pause_install_by_id("trellan-map")))
                  .error("unknownTool", text(unknown_tool_text))
                  .matches_checked_in());
  json::Array running;
  running.emplace_back("trellan-map");
  EXPECT_TRUE(RecordedForms::command("ext_tools_running")
                  .answer("running", json::Value(std::move(running)))
                  .answer("none", json::Value(json::Array{}))
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("ext_tool_write_facts")
                  .answer("written", json::Value())
                  .error("unknownTool", text(unknown_tool_text))
                  .error("gameMismatch", text(game_mismatch_text))
                  .matches_checked_in());

  // The session file is really written, into a folder that goes away with the test, and the epoch
  // the write returns becomes the recorded answer. A failure prints its own error text before the
  // result is dereferenced.
  ridod::testing::TempDir dir;
  const auto epoch = sessions::write_session_file(dir.path(), sessions::SignedInState::signed_in,
                                                  std::string("player-7"), sessions::WriteWhen::always);
  ASSERT_TRUE(epoch) << epoch.error().display();
  // The rejection is a fixed prefix followed by the reason. The prefix comes from the command's
  // constant, and the reason is a sample, so only the prefix can be relied on as constant.
  EXPECT_TRUE(RecordedForms::command("ext_session_write")
                  .answer("written", json::Value(*epoch))
                  .error("writeFailed", text(std::string(session_write_failed_prefix) + "Permission denied"))
                  .matches_checked_in());
}

// The consent commands' bodies over a data folder of their own, from the
// first start-up of a run to the staging of an updated agreement.
TEST(ToolWireForms, TheConsentCommandsAnswerAsTheirBodiesDo) {
  // One folder is shared by the runs below, and their order matters: the first start-up must come
  // before the sync to find no record, and the second must come after it to find the accepted one.
  // Separate ExtToolsState objects stand for separate runs of the program.
  ridod::testing::TempDir dir;
  ExtToolsState state;
  const std::string version = consent::agreement_version(consent::current_agreement());
  const std::string at = "2026-12-15T21:06:05.123+00:00";

  ExtToolsState early;
  // This state never went through consent_startup, which is what makes staging fail with the
  // rejection recorded as "notInitialised". The folder and the arguments are the same ones that
  // succeed later.
  const auto refused = consent_stage_update(early, dir.path(), version, at);
  ASSERT_FALSE(refused);
  const auto nothing = consent_startup(state, dir.path(), std::nullopt, at);
  ASSERT_TRUE(nothing) << json::to_canonical_text(nothing.error());
  const auto synced = consent_sync(dir.path(), version, true, at);
  ASSERT_TRUE(synced) << json::to_canonical_text(synced.error());
  // A new state over the same folder plays the next start of the program: what the sync stored can
  // reach it only through the disk, not through memory left over from the first run.
  ExtToolsState next_run;
  const auto accepted = consent_startup(next_run, dir.path(), version, at);
  ASSERT_TRUE(accepted) << json::to_canonical_text(accepted.error());
  const auto staged = consent_stage_update(next_run, dir.path(), version, at);
  ASSERT_TRUE(staged) << json::to_canonical_text(staged.error());
  // Asked of the state that has already started up, so the refusal comes from the unreadable time
  // and is not the "notInitialised" one again.
  const auto malformed = consent_stage_update(next_run, dir.path(), version, "yesterday");
  ASSERT_FALSE(malformed);
  // A data folder whose record cannot be stored: a folder stands where the
  // file goes.
  ridod::testing::TempDir blocked;
  std::filesystem::create_directories(blocked.path() / "consent-state.json");
  const auto unsaved = consent_sync(blocked.path(), version, true, at);
  ASSERT_FALSE(unsaved);

  EXPECT_TRUE(RecordedForms::command("ext_consent_startup")
                  .answer("accepted", *accepted)
                  .answer("none", *nothing)
                  .matches_checked_in());
  // Success and failure come from the same call with the same arguments apart from the folder, so
  // the "notWritten" form is a real storage failure and not a hand-made error.
  EXPECT_TRUE(RecordedForms::command("ext_consent_sync")
                  .answer("synced", *synced)
                  .error("notWritten", unsaved.error())
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("ext_consent_stage_update")
                  .answer("staged", *staged)
                  .error("notInitialised", refused.error())
                  .error("malformed", malformed.error())
                  .matches_checked_in());
}

// The view pairs a kind with an optional code. Running and handed off carry none, an early exit
// carries one, and a failed start is recorded both with and without it, so the page has a sample
// of the missing code as well.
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

// An install either answers with the version text or rejects. Most rejections are objects written
// by install_error_value from a kind and optional details; an unknown tool is rejected with a
// plain text, so the page has to cope with both shapes.
TEST(ToolWireForms, InstallAnswersItsVersionOrRejectsWithItsKind) {
  ToolInstallError failed = ToolInstallError::of(InstallErrorKind::install_failed, "installer timeout");
  failed.code = 258;
  ToolInstallError failed_without_code = ToolInstallError::of(InstallErrorKind::install_failed, "killed");
  // The code is set to 0 here, which is not the same as leaving it unset: a writer that treated
  // zero as missing would drop it from the form.
  ToolInstallError incomplete = ToolInstallError::of(InstallErrorKind::install_incomplete);
  incomplete.code = 0;
  // A full disk adds three details of its own: the drive, the bytes needed (5 * 1,048,576 = 5 MiB)
  // and the bytes free (1 MiB). The needed amount is the larger one, as it has to be for this
  // error to make sense.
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
  // The last two arguments are bytes done and bytes in total. The download sample stands at 1 of
  // 20 MiB, verifying has both equal, and installing has 0 of 0, so a page working out a
  // percentage must not divide by the total there.
  EXPECT_TRUE(RecordedForms::event("ext-tool-install")
                  .payload("download", install_progress_value("trellan-map", Stage::download, 1'048'576, 20'971'520))
                  .payload("verify", install_progress_value("trellan-map", Stage::verify, 20'971'520, 20'971'520))
                  .payload("install", install_progress_value("trellan-map", Stage::install, 0, 0))
                  .matches_checked_in());
}

}  // namespace
}  // namespace ridod::ext_tools

// The runtime's ensure, status, repair decision and restore on a real game
// folder: what is published and reported row by row, the runtime placed
// and taken out again byte for byte, and a placement killed at each of its
// crash points, after which the same ensure leaves the root as placed.
#include <gtest/gtest.h>

#include "commands/game_runtime/api/ensure.hpp"
#include "commands/game_runtime/api/restore.hpp"
#include "commands/game_runtime/engine/placement.hpp"
#include "commands/game_runtime/journal/journal.hpp"
#include "commands/ledger/restore.hpp"
#include "core/text/path_text.hpp"
#include "platform/fault_injection.hpp"
#include "platform/system.hpp"
#include "runtime_scene.hpp"
#include "support/child_process.hpp"

namespace ridod::runtime_api::test {
namespace {

// These fragments lack the opening brace because runtime_states() gives each published state from
// the "state" key onwards. A comparison with a whole status text therefore puts "{" in front, as
// in std::string("{") + preparing_json.
constexpr const char* placed_json = R"("state":"placed","detail":{}})";
constexpr const char* preparing_json = R"("state":"waiting","detail":{"reason":"preparing"}})";
constexpr const char* repairing_json = R"("state":"repairing","detail":{}})";

// The scene is a separate base class, so a table test can also build a fresh RuntimeScene for each
// row next to the one the fixture already holds.
class Ensure : public RuntimeScene, public ::testing::Test {};

TEST_F(Ensure, PlacesTheRuntimeAndTheToolModPublishingThreeStates) {
  auto status = ensure_runtime_and_report(services_, "lostark", root(), "page");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->state, RuntimeState::placed) << status->display();
  // The list is compared as a whole, so the order counts: preparing comes first, repairing while
  // the files are being placed, and placed last. A skipped or doubled publication fails here as
  // well.
  EXPECT_EQ(runtime_states(), (std::vector<std::string>{preparing_json, repairing_json, placed_json}));
  // One event covers the whole placement, although several files were written.
  EXPECT_EQ(events_named(game_files_changed_event).size(), 1u);
  EXPECT_EQ(read_bytes(file("ue4ss/UE4SS.dll")), "runtime dll");
  EXPECT_EQ(read_bytes(file("ue4ss/Mods/TrellanMap/Scripts/main.lua")), "print('trellan')");
  // Copying the mod's folder is not enough: the mod must also be listed in mods.txt, so its name
  // is looked for there without fixing the rest of that file's text.
  EXPECT_NE(read_bytes(file("ue4ss/Mods/mods.txt")).find("TrellanMap"), std::string::npos);
  EXPECT_TRUE(reports_.empty());
  // The downloaded archive stays in the roaming cache after the placement, in a folder named by
  // runtime id and version.
  EXPECT_TRUE(stdfs::exists(roaming_ / "cache" / "runtimes" / "ue4ss-la" / "3.0.1" / "runtime.zip"));

  // The status now reads from disk; publishing it again sends nothing.
  auto queried = answer_runtime_status(services_, "lostark", root());
  ASSERT_TRUE(queried);
  EXPECT_EQ(queried->state, RuntimeState::placed);
  // forget_seen empties what the scene has recorded, not what the runtime remembers as last
  // published. The empty list below therefore means that the equal state was held back.
  forget_seen();
  emit_game_runtime_state(services_, "lostark", root(), *queried);
  EXPECT_TRUE(events_named(runtime_state_event).empty());
}

TEST_F(Ensure, ASecondEnsureWhileOneRunsAnswersPreparingSilently) {
  // Holding the permit plays the part of a running ensure. It is kept in a local so that it stays
  // taken until the test ends; a temporary would give it back before the ensure below starts.
  auto held = RuntimePermit::try_take();
  ASSERT_TRUE(held);
  auto status = ensure_runtime_and_report(services_, "lostark", root(), "page");
  // Being busy is an ordinary answer here, not an error. The restore differs: with the permit
  // taken it fails with runtime_busy_text and reports it.
  ASSERT_TRUE(status);
  EXPECT_EQ(status_text(*status), std::string("{") + preparing_json);
  EXPECT_TRUE(events_named(runtime_state_event).empty());
  EXPECT_TRUE(reports_.empty());
  // With no download, no event and no folder, the permit must have been asked for before any of
  // the ensure's work began.
  EXPECT_EQ(downloads_, 0);
  EXPECT_FALSE(stdfs::exists(file("ue4ss")));
}

// Each row spoils one condition of a scene that would otherwise end as placed, then checks the
// four visible effects: the answer, the number of published states, the download count and the
// report.
TEST_F(Ensure, RefusalsAndFailuresTable) {
  struct Row {
    const char* name;
    std::function<void(RuntimeScene&)> arrange;
    std::string answer;       // the status JSON, or "!" and the failure text
    std::size_t events;       // runtime-state events
    std::string report_code;  // "" when nothing is reported
    int downloads;
  };
  // The counts show how far a row got. A refusal before the download publishes 1 state with 0
  // downloads; a failing download publishes 2 with 1 download; a row answered with an error
  // publishes nothing. The two download rows use the same hook and differ just in the text, so it
  // is the text that yields diskFull in one and other in the other. An error is not always
  // reported: the missing profile is, as nativeError, while the tool being installed is not.
  const std::vector<Row> rows = {
      {"no tool needs it", [](RuntimeScene& s) { s.tool_installed_ = false; }, std::string("{") + preparing_json, 1,
       "", 0},
      {"no consent", [](RuntimeScene& s) { s.consent_ = false; },
       R"({"state":"waiting","detail":{"reason":"consent"}})", 1, "", 0},
      {"profile without allow-list", [](RuntimeScene& s) { s.profile_.gate.reset(); },
       R"({"state":"adapting","detail":{"reason":"buildUnknown"}})", 1, "", 0},
      {"build not listed", [](RuntimeScene& s) { s.profile_.builds = {{"999", std::string(64, 'a')}}; },
       R"({"state":"adapting","detail":{"reason":"buildNotListed"}})", 1, "", 0},
      {"no build id", [](RuntimeScene& s) { s.write_manifest("\"AppState\"\n{\n}\n"); },
       R"({"state":"adapting","detail":{"reason":"buildUnknown"}})", 1, "", 0},
      {"low free space",
       [](RuntimeScene& s) { s.download_failure_ = "磁盘空间不够：需要 100 字节，剩余 5 字节"; },
       R"({"state":"failed","detail":{"reason":"diskFull","message":"磁盘空间不够：需要 100 字节，剩余 5 字节"}})", 2,
       "diskFull", 1},
      {"download failed", [](RuntimeScene& s) { s.download_failure_ = "下载地址过期了"; },
       R"({"state":"failed","detail":{"reason":"other","message":"下载地址过期了"}})", 2, "other", 1},
      {"no profile for the game", [](RuntimeScene& s) { s.profile_.game = "poe2"; },
       "!缺少可用的运行库档案", 0, "nativeError", 0},
      {"runtime tool installing",
       [](RuntimeScene& s) { s.installing_.emplace(std::move(s.tools_->registry()->begin_install_task("trellan-other").value())); },
       "!工具正在安装或Lanternhall正在退出", 0, "", 0},
  };
  for (const auto& row : rows) {
    // A new scene per row keeps one row's changed profile, consent or held install task from
    // reaching the next.
    RuntimeScene scene;
    row.arrange(scene);
    auto status = ensure_runtime_and_report(scene.services_, "lostark", scene.root(), "page");
    // The "!" keeps the two kinds of answer apart: a status text begins with "{", so a failure
    // text cannot pass for one.
    const std::string answer = status ? status_text(*status) : "!" + status.error();
    EXPECT_EQ(answer, row.answer) << row.name;
    EXPECT_EQ(scene.events_named(runtime_state_event).size(), row.events) << row.name;
    EXPECT_EQ(scene.downloads_, row.downloads) << row.name;
    if (row.report_code.empty()) {
      EXPECT_TRUE(scene.reports_.empty()) << row.name;
    } else {
      // This has to be an ASSERT, since the next lines index reports_[0] and would read past the
      // end of an empty list.
      ASSERT_EQ(scene.reports_.size(), 1u) << row.name;
      EXPECT_EQ(scene.reports_[0].code, row.report_code) << row.name;
      EXPECT_EQ(scene.reports_[0].op, "runtime.ensure") << row.name;
    }
    // Whatever the row's outcome, the game root must not have gained the runtime's folder, not
    // even an empty one.
    EXPECT_FALSE(stdfs::exists(scene.file("ue4ss"))) << row.name;
  }
}

TEST_F(Ensure, ACutDownloadIsResumedByTheNextEnsure) {
  download_failure_ = "下载中断了：连接被重置";
  auto first = ensure_runtime_and_report(services_, "lostark", root(), "page");
  // A failed download comes back as a value whose state is failed, so the result itself still
  // tests true.
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, RuntimeState::failed);
  // A failed state stays until another operation publishes.
  EXPECT_EQ(answer_runtime_status(services_, "lostark", root())->state, RuntimeState::failed);
  // Only the download is mended. The remembered failed state is left in place on purpose of the
  // check: the second ensure has to get past it without anyone clearing it first.
  download_failure_.reset();
  auto second = ensure_runtime_and_report(services_, "lostark", root(), "page");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->state, RuntimeState::placed);
}

TEST_F(Ensure, ReportSourceFollowsTheReasonExactly) {
  // The match is on the whole string and is case-sensitive. "repairs" and "Repair" each miss
  // "repair" by one letter and so fall back to runtime.ensure, as an unrelated reason like "page"
  // does.
  for (const auto& [reason, source] : std::vector<std::pair<std::string, std::string>>{
           {"observer", "runtime.repair"}, {"repair", "runtime.repair"}, {"poll", "runtime.repair"},
           {"repairs", "runtime.ensure"}, {"Repair", "runtime.ensure"}, {"page", "runtime.ensure"}}) {
    EXPECT_EQ(report_source_for_reason(reason), source) << reason;
  }
  // The download is made to fail so that there is a report to look at; a successful ensure leaves
  // reports_ empty. The reason given to the call must then show up as the report's op.
  download_failure_ = "下载地址过期了";
  (void)ensure_runtime_and_report(services_, "lostark", root(), "repair");
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].op, "runtime.repair");
  EXPECT_EQ(reports_[0].game, std::optional<std::string>("lostark"));
}

TEST_F(Ensure, CommunityModsAtTheRootAreLeftToTheirOwnOperation) {
  // The mods' state names a root by the hash of its normalized path. An entry with another
  // installId would belong to a different root and would not stand in the way here.
  const auto id = text::hash_normalized_root_path(root());
  write_bytes(local_ / "mods" / "state.json",
              R"({"entries":[{"game":"lostark","installId":")" + id +
                  R"(","modId":"m","installedVersion":"1.0.0","desiredEnabled":true,"appliedEnabled":true,"pending":false,"unverifiedOverride":null,"receiptId":"r","modFolder":"M"}]})");
  auto status = ensure_runtime_and_report(services_, "lostark", root(), "page");
  // The entry is enabled, applied and not pending, so no mod work is due. The mere presence of the
  // entry hands the root to the mods' operation, and with no such hook set the ensure fails
  // instead of placing the runtime itself.
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), community_mods_unavailable_text);
  EXPECT_FALSE(stdfs::exists(file("ue4ss")));
}

TEST_F(Ensure, CommunityModsAtTheRootRunTheirOperationThroughTheHook) {
  const auto id = text::hash_normalized_root_path(root());
  write_bytes(local_ / "mods" / "state.json",
              R"({"entries":[{"game":"lostark","installId":")" + id +
                  R"(","modId":"m","installedVersion":"1.0.0","desiredEnabled":true,"appliedEnabled":false,"pending":true,"unverifiedOverride":null,"receiptId":"r","modFolder":"M"}]})");
  std::vector<std::string> asked;
  // The hook stands in for the mods' operation. It answers placed without touching the disk, so
  // whatever appears in the root or among the events afterwards would have come from the ensure
  // itself.
  services_.community_mods_operation = [&](std::string_view game,
                                           std::string_view at) -> Result<RuntimeStatus, std::string> {
    asked.push_back(std::string(game) + " " + std::string(at));
    return runtime_status_of(RuntimeState::placed);
  };
  auto status = ensure_runtime_and_report(services_, "lostark", root(), "page");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->state, RuntimeState::placed);
  // Asked exactly once, with the root as the caller spelled it and not in its normalized form.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "lostark " + root());
  // The operation publishes what it changed; the ensure only answers.
  EXPECT_TRUE(events_named(runtime_state_event).empty());
  // The runtime's own placement did not run beside the operation.
  EXPECT_FALSE(stdfs::exists(file("ue4ss")));

  // Its failure is the ensure's failure, reported as the ensure's.
  services_.community_mods_operation = [](std::string_view, std::string_view) -> Result<RuntimeStatus, std::string> {
    return fail(std::string("Mod 操作尚未完成"));
  };
  auto busy = ensure_runtime_and_report(services_, "lostark", root(), "page");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "Mod 操作尚未完成");

  // An unfinished transaction of the root is the operation's to settle.
  write_bytes(local_ / "mods" / "transactions" / ("lostark-" + id) / "active.json", "{}");
  // The decision depends on whether the operation hook exists. With it set, the unfinished
  // transaction still gives proceed, since the operation can deal with it; once the hook is null
  // the same folder gives an error.
  EXPECT_TRUE(std::holds_alternative<RepairProceed>(decide_runtime_repair(services_, "lostark", root())));
  services_.community_mods_operation = nullptr;
  EXPECT_TRUE(std::holds_alternative<RepairError>(decide_runtime_repair(services_, "lostark", root())));

  // With the settling hook the check settles it itself: another operation
  // holding the slot answers {waiting, preparing} at once, a failed
  // recovery its status, a settled one lets the check go on.
  const auto status_of = [&](const RuntimeRepairDecision& decision) -> std::optional<RuntimeStatus> {
    // The pointer form of get_if gives null for the other alternatives, so a decision that carries
    // no status becomes nullopt and the ASSERTs below stop the test.
    if (const auto* s = std::get_if<RepairStatus>(&decision)) return s->status;
    return std::nullopt;
  };
  // In this hook's result, true means that another operation holds the slot, false means that the
  // check may go on, and a failure carries the status to answer with. Reading true as "settled"
  // would turn the meaning round.
  services_.settle_mod_transaction = [](std::string_view, std::string_view) -> Result<bool, RuntimeStatus> {
    return true;
  };
  auto waiting = status_of(decide_runtime_repair(services_, "lostark", root()));
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->state, RuntimeState::waiting);
  EXPECT_EQ(waiting->detail.reason, std::optional(RuntimeBlockReason::preparing));
  services_.settle_mod_transaction = [](std::string_view, std::string_view) -> Result<bool, RuntimeStatus> {
    return fail(runtime_status_of(RuntimeState::failed));
  };
  auto failed = status_of(decide_runtime_repair(services_, "lostark", root()));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->state, RuntimeState::failed);
  std::vector<std::string> settled;
  services_.settle_mod_transaction = [&](std::string_view game, std::string_view r) -> Result<bool, RuntimeStatus> {
    settled.push_back(std::string(game) + " " + std::string(r));
    return false;
  };
  const auto after = decide_runtime_repair(services_, "lostark", root());
  // Both proceed and notNeeded would pass here. The point is only that a false from the hook ends
  // neither in a status nor in an error, even with the operation hook still null.
  EXPECT_FALSE(std::holds_alternative<RepairStatus>(after));
  EXPECT_FALSE(std::holds_alternative<RepairError>(after));
  EXPECT_EQ(settled, std::vector<std::string>{"lostark " + root()});
}

TEST_F(Ensure, StatusTable) {
  // Cache keys: one entry for two spellings of the root.
  EXPECT_EQ(runtime_state_cache_key("lostark", "D:/Games/X/"), runtime_state_cache_key("lostark", "D:\\Games\\X"));
  // The classified text gives a failed status that carries the text as its message, which the
  // later step changes on its own.
  RuntimeStatus failed = classify_failure_text("坏了");
  emit_game_runtime_state(services_, "lostark", "D:/Games/X/", failed);
  emit_game_runtime_state(services_, "lostark", "d:\\games\\x", failed);
  // The two roots differ in letter case, separators and the trailing slash but share one cache
  // key, so the second, equal status is held back.
  EXPECT_EQ(events_named(runtime_state_event).size(), 1u);
  auto other_message = failed;
  // The message is part of the comparison: state and reason stay equal, yet one added character is
  // enough for the status to be sent again.
  other_message.detail.message = "坏了！";
  emit_game_runtime_state(services_, "lostark", "d:\\games\\x", other_message);
  const auto sent = events_named(runtime_state_event);
  ASSERT_EQ(sent.size(), 2u);
  // Normalizing serves the key alone. Each payload carries the root as its caller wrote it, so the
  // second one holds the lower-case path, with its backslashes doubled by JSON escaping.
  EXPECT_NE(sent[0].payload.find(R"("root":"D:/Games/X/")"), std::string::npos);
  EXPECT_NE(sent[1].payload.find(R"("root":"d:\\games\\x")"), std::string::npos);

  // Not placed: consent decides, then the running check.
  consent_ = false;
  EXPECT_EQ(status_text(answer_runtime_status(services_, "lostark", root()).value()),
            R"({"state":"waiting","detail":{"reason":"consent"}})");
  consent_ = true;
  EXPECT_EQ(status_text(answer_runtime_status(services_, "lostark", root()).value()), std::string("{") + preparing_json);
  // Placed, then a runtime file changed by hand: preparing again.
  ASSERT_EQ(ensure_runtime_and_report(services_, "lostark", root(), "page")->state, RuntimeState::placed);
  // Consent is withdrawn after the placement to show the order of the checks: a runtime that is
  // intact on disk answers placed before consent is looked at.
  consent_ = false;
  EXPECT_EQ(answer_runtime_status(services_, "lostark", root())->state, RuntimeState::placed);
  // The folder and its file are still there and only the content differs, so a check for existence
  // alone would go on answering placed. With consent still off, the answer now falls through to
  // the consent reason.
  write_bytes(file("ue4ss/UE4SS.dll"), "changed by hand");
  EXPECT_EQ(status_text(answer_runtime_status(services_, "lostark", root()).value()),
            R"({"state":"waiting","detail":{"reason":"consent"}})");
  consent_ = true;
  EXPECT_EQ(status_text(answer_runtime_status(services_, "lostark", root()).value()), std::string("{") + preparing_json);
}

TEST_F(Ensure, RepairDecisionTable) {
  struct Row {
    const char* name;
    std::function<void(RuntimeScene&)> arrange;
    std::string decision;
  };
  // Gives each of the four alternatives a text of its own, so that a row can hold its expected
  // decision as a plain string. std::get is fine on the last line because the other three have
  // been ruled out by then.
  auto describe = [](const RuntimeRepairDecision& d) -> std::string {
    if (std::holds_alternative<RepairNotNeeded>(d)) return "notNeeded";
    if (std::holds_alternative<RepairProceed>(d)) return "proceed";
    if (const auto* s = std::get_if<RepairStatus>(&d)) return status_text(s->status);
    return "error:" + std::get<RepairError>(d).text;
  };
  // The same conditions can lead elsewhere than in the ensure. A tool that is not installed means
  // notNeeded here, where the ensure answers waiting with preparing; a missing profile is an error
  // in both.
  const std::vector<Row> rows = {
      {"tool without game mod", [](RuntimeScene& s) { s.tool_.install.game_mod.reset(); }, "notNeeded"},
      {"tool not installed", [](RuntimeScene& s) { s.tool_installed_ = false; }, "notNeeded"},
      {"tool with mod, consent, not running", [](RuntimeScene&) {}, "proceed"},
      {"no allow-list", [](RuntimeScene& s) { s.profile_.gate.reset(); },
       R"({"state":"adapting","detail":{"reason":"buildUnknown"}})"},
      {"build not listed", [](RuntimeScene& s) { s.profile_.builds[0].steam_build_id = "77"; },
       R"({"state":"adapting","detail":{"reason":"buildNotListed"}})"},
      {"no consent, waiting", [](RuntimeScene& s) { s.consent_ = false; },
       R"({"state":"waiting","detail":{"reason":"consent"}})"},
      {"no profile", [](RuntimeScene& s) { s.profile_.game = "poe1"; }, "error:缺少可用的运行库档案"},
  };
  // The loop works on scenes of its own, so the fixture's root is still untouched when the placed
  // case after it begins.
  for (const auto& row : rows) {
    RuntimeScene scene;
    row.arrange(scene);
    EXPECT_EQ(describe(decide_runtime_repair(scene.services_, "lostark", scene.root())), row.decision) << row.name;
  }
  // Placed and no consent: the placed state, not the consent reason.
  ASSERT_EQ(ensure_runtime_and_report(services_, "lostark", root(), "page")->state, RuntimeState::placed);
  consent_ = false;
  EXPECT_EQ(describe(decide_runtime_repair(services_, "lostark", root())), std::string("{") + placed_json);
}

TEST_F(Ensure, TheLaunchRepairPutsBackADeletedFileAndNeverStopsTheLaunch) {
  ASSERT_EQ(ensure_runtime_and_report(services_, "lostark", root(), "page")->state, RuntimeState::placed);
  stdfs::remove(file("ue4ss/UE4SS.dll"));
  // The file is back by the time the call returns, so the launch that follows finds a complete
  // runtime. True lets the launch go on.
  EXPECT_TRUE(repair_runtime_before_launch(services_, "lostark", root(), "beforeLaunch"));
  EXPECT_EQ(read_bytes(file("ue4ss/UE4SS.dll")), "runtime dll");

  // An adapting state is only published.
  profile_.builds[0].steam_build_id = "77";
  forget_seen();
  // The build no longer matches the profile, yet the answer is still true: a state that rules out
  // the repair is made visible, not turned into a refusal to launch.
  EXPECT_TRUE(repair_runtime_before_launch(services_, "lostark", root(), "beforeLaunch"));
  EXPECT_EQ(runtime_states(), (std::vector<std::string>{R"("state":"adapting","detail":{"reason":"buildNotListed"}})"}));

  // An error decision is published as failed and logged by the check task.
  profile_.game = "poe1";
  forget_seen();
  // The profile now names another game, which makes the decision an error. This call returns
  // nothing to its caller, so the log line and the one published state are the traces it leaves.
  run_runtime_repair_check(services_, "lostark", root(), "gameExited");
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0], std::string(repair_check_failed_prefix) + "缺少可用的运行库档案");
  EXPECT_EQ(runtime_states().size(), 1u);
}

TEST_F(Ensure, RestorePutsTheRootBackByteForByte) {
  const auto before = snapshot_tree(root_);
  ASSERT_EQ(ensure_runtime_and_report(services_, "lostark", root(), "page")->state, RuntimeState::placed);
  // Guards the comparison below: had the ensure changed nothing, a restore that did nothing would
  // also leave the root equal to the first snapshot.
  EXPECT_NE(snapshot_tree(root_), before);
  forget_seen();
  auto restored = restore_game_runtime(services_, "lostark", root());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(snapshot_tree(root_), before);
  // With the runtime gone but consent still given and the tool still installed, the root counts as
  // waiting to be prepared again, and that is the state sent.
  EXPECT_EQ(runtime_states(), (std::vector<std::string>{preparing_json}));
  EXPECT_EQ(events_named(game_files_changed_event).size(), 1u);
  // The removed count is taken from the result itself, so this line checks the written form and
  // that the other counts are zero, without tying the test to a number of files. That the count is
  // above zero is checked separately.
  EXPECT_EQ(json::to_text(ledger::write_restore_result(*restored)),
            sent_form(R"({"restored":0,"removed":)" + std::to_string(restored->removed) +
                      R"(,"kept":0,"stale":0,"needsRepair":0,"needsRepairFiles":[]})"));
  EXPECT_GT(restored->removed, 0u);

  // Nothing recorded: the empty report, still published.
  forget_seen();
  auto again = restore_game_runtime(services_, "lostark", root());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, ledger::RestoreResultView{});
  EXPECT_EQ(events_named(game_files_changed_event).size(), 1u);

  // Busy: refused and reported.
  auto held = RuntimePermit::try_take();
  // The permit is taken before this call and held to the end of the test. Unlike the ensure, the
  // restore does not answer a busy runtime with a waiting status: it fails and leaves a report.
  auto busy = restore_game_runtime(services_, "lostark", root());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), runtime_busy_text);
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.back().op, "runtime.restore");
}

// A damaged community-mods state is moved aside (kept beside it) on the
// paths that go on to change the root, so neither the ensure nor the
// restore fails on it, try after try.
TEST_F(Ensure, ADamagedModsStateIsMovedAsideAndTheEnsureAndRestoreGoOn) {
  const auto state_file = local_ / "mods" / "state.json";
  // Counts the copies by their prefix, because the rest of the name is not fixed by this test.
  const auto broken_copies = [&] {
    std::size_t n = 0;
    for (const auto& item : stdfs::directory_iterator(local_ / "mods")) {
      if (item.path().filename().string().starts_with("state.json.broken-")) ++n;
    }
    return n;
  };
  // Cut-off JSON that cannot be parsed at all; the later round uses text that parses but has the
  // wrong shape.
  write_bytes(state_file, "{");
  auto status = ensure_runtime_and_report(services_, "lostark", root(), "page");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->state, RuntimeState::placed) << status->display();
  EXPECT_TRUE(reports_.empty());
  EXPECT_FALSE(stdfs::exists(state_file));
  EXPECT_EQ(broken_copies(), 1u);

  // Valid JSON whose game is a number. It must be treated as damaged too, although the parser
  // alone would accept it.
  write_bytes(state_file, R"({"entries":[{"game":1}]})");
  forget_seen();
  auto restored = restore_game_runtime(services_, "lostark", root());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_FALSE(stdfs::exists(state_file));
  // The second copy is added next to the first. If both used the same name, the first would be
  // overwritten and the count would stay at 1.
  EXPECT_EQ(broken_copies(), 2u);
}

// A root with community mods is restored like any other once the mods'
// unfinished transaction there is settled; while it cannot be settled
// (no way to, another operation holds the slot, its recovery fails) the
// restore is refused, reported, and the root keeps its runtime.
TEST_F(Ensure, ARootWithCommunityModsIsRestoredOnceItsTransactionIsSettled) {
  const auto before = snapshot_tree(root_);
  ASSERT_EQ(ensure_runtime_and_report(services_, "lostark", root(), "page")->state, RuntimeState::placed);
  // Two snapshots are needed: a refused restore must leave the root equal to this one, with the
  // runtime in it, and a successful one must bring back the earlier one.
  const auto placed = snapshot_tree(root_);
  const auto id = text::hash_normalized_root_path(root());
  write_bytes(local_ / "mods" / "state.json",
              R"({"entries":[{"game":"lostark","installId":")" + id +
                  R"(","modId":"m","installedVersion":"1.0.0","desiredEnabled":true,"appliedEnabled":true,"pending":false,"unverifiedOverride":null,"receiptId":"r","modFolder":"M"}]})");
  // A transaction's folder is named by the game, a hyphen and the root's hash, so the restore can
  // find the one that belongs to this root from the path alone.
  const auto transaction = local_ / "mods" / "transactions" / ("lostark-" + id);
  write_bytes(transaction / "active.json", "{}");

  using Settle = std::function<Result<bool, RuntimeStatus>(std::string_view, std::string_view)>;
  struct Case {
    const char* name;
    Settle settle;
    std::string text;
  };
  // The three rows match the ways the hook can stand in the way: it is absent, it answers true, or
  // it fails. In the last case the error is the status's display text, not the raw message handed
  // to the classifier.
  const std::vector<Case> refused{
      {"no way to settle it", nullptr, std::string(community_mods_unavailable_text)},
      {"the slot is taken", [](std::string_view, std::string_view) -> Result<bool, RuntimeStatus> { return true; },
       std::string(runtime_busy_text)},
      {"its recovery fails",
       [](std::string_view, std::string_view) -> Result<bool, RuntimeStatus> {
         return fail(classify_failure_text("Mod 事务作用域不符"));
       },
       classify_failure_text("Mod 事务作用域不符").display()},
  };
  for (const auto& c : refused) {
    // Cleared per case so that the count of exactly 1 below belongs to this attempt. Reports from
    // earlier cases would otherwise add up.
    reports_.clear();
    services_.settle_mod_transaction = c.settle;
    auto restored = restore_game_runtime(services_, "lostark", root());
    ASSERT_FALSE(restored) << c.name;
    EXPECT_EQ(restored.error(), c.text) << c.name;
    EXPECT_EQ(snapshot_tree(root_), placed) << c.name;
    ASSERT_EQ(reports_.size(), 1u) << c.name;
    EXPECT_EQ(reports_[0].op, "runtime.restore") << c.name;
  }

  // Settled (here: the folder goes, as a finished transaction's does): the
  // runtime leaves the root, the mods' records stay for their next operation.
  std::vector<std::string> settled;
  services_.settle_mod_transaction = [&](std::string_view game, std::string_view r) -> Result<bool, RuntimeStatus> {
    settled.push_back(std::string(game) + " " + std::string(r));
    // Removing the folder before answering false mirrors a real settlement. The mods' state file
    // lies outside this folder, so it can still be checked at the end.
    stdfs::remove_all(transaction);
    return false;
  };
  auto restored = restore_game_runtime(services_, "lostark", root());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(settled, std::vector<std::string>{"lostark " + root()});
  EXPECT_EQ(snapshot_tree(root_), before);
  EXPECT_TRUE(stdfs::exists(local_ / "mods" / "state.json"));
}

// Before the restore of one root, every other root of the game that left
// an unfinished community-mod transaction has it settled (a transaction of
// another game does not count); while that cannot be done the restore is
// refused, reported, and the root keeps its runtime.
TEST_F(Ensure, TheRestoreSettlesTheTransactionsOtherRootsOfTheGameLeftFirst) {
  const auto before = snapshot_tree(root_);
  ASSERT_EQ(ensure_runtime_and_report(services_, "lostark", root(), "page")->state, RuntimeState::placed);
  const auto placed = snapshot_tree(root_);
  // Only the path text is needed: its hash goes into the folder name, and the test creates no game
  // folder there.
  const auto other_root = (home_ / "other library" / "LOST ARK").string();
  const auto other = local_ / "mods" / "transactions" / ("lostark-" + text::hash_normalized_root_path(other_root));
  write_bytes(other / "active.json", "{}");
  // Same root hash, different game prefix. This folder is left in place through the whole test, so
  // the last restore, which must ask for nothing, runs with it still on disk.
  write_bytes(local_ / "mods" / "transactions" / ("gta6-" + text::hash_normalized_root_path(other_root)) / "active.json",
              "{}");
  // This hook settles a single root, and the restored root has no transaction folder. Being called
  // at all is therefore the failure, which a plain stub returning false would hide.
  services_.settle_mod_transaction = [](std::string_view, std::string_view) -> Result<bool, RuntimeStatus> {
    ADD_FAILURE() << "the restored root left no transaction of its own";
    return false;
  };

  using Settle = std::function<Result<bool, RuntimeStatus>(std::string_view)>;
  struct Case {
    const char* name;
    Settle settle;
    std::string text;
  };
  const std::vector<Case> refused{
      {"no way to settle them", nullptr, std::string(community_mods_unavailable_text)},
      {"the slot is taken", [](std::string_view) -> Result<bool, RuntimeStatus> { return true; },
       std::string(runtime_busy_text)},
      {"a root's recovery fails",
       [](std::string_view) -> Result<bool, RuntimeStatus> { return fail(classify_failure_text("Mod 事务作用域不符")); },
       classify_failure_text("Mod 事务作用域不符").display()},
  };
  for (const auto& c : refused) {
    reports_.clear();
    services_.settle_mod_transactions_at_each_root = c.settle;
    auto restored = restore_game_runtime(services_, "lostark", root());
    ASSERT_FALSE(restored) << c.name;
    EXPECT_EQ(restored.error(), c.text) << c.name;
    EXPECT_EQ(snapshot_tree(root_), placed) << c.name;
    ASSERT_EQ(reports_.size(), 1u) << c.name;
    EXPECT_EQ(reports_[0].op, "runtime.restore") << c.name;
  }

  std::vector<std::string> settled;
  services_.settle_mod_transactions_at_each_root = [&](std::string_view game) -> Result<bool, RuntimeStatus> {
    settled.emplace_back(game);
    // Only the other root's folder is removed. Without this, the restore at the end of the test
    // would still find it and call the hook again.
    stdfs::remove_all(other);
    return false;
  };
  auto restored = restore_game_runtime(services_, "lostark", root());
  ASSERT_TRUE(restored) << restored.error();
  // One call for the game, however the roots are spread, and no root is passed along.
  EXPECT_EQ(settled, std::vector<std::string>{"lostark"});
  EXPECT_EQ(snapshot_tree(root_), before);

  // Nothing of the game is left unfinished: the restore asks for nothing.
  ASSERT_EQ(ensure_runtime_and_report(services_, "lostark", root(), "page")->state, RuntimeState::placed);
  settled.clear();
  ASSERT_TRUE(restore_game_runtime(services_, "lostark", root()));
  EXPECT_TRUE(settled.empty());
  EXPECT_EQ(snapshot_tree(root_), before);
}

TEST_F(Ensure, TheToolsGameModFactFollowsTheRuntime) {
  const auto& mod = *tool_.install.game_mod;
  // Joins state and reason into one text, with "-" for a missing reason and "none" when there is
  // no fact at all, so one comparison covers both fields.
  auto fact = [&] {
    auto state = game_mod_state_at(services_, mod, root());
    return state ? state->state + "/" + state->reason.value_or("-") : std::string("none");
  };
  EXPECT_EQ(fact(), "pending/preparing");
  ASSERT_EQ(ensure_runtime_and_report(services_, "lostark", root(), "page")->state, RuntimeState::placed);
  EXPECT_EQ(fact(), "active/-");
  RuntimeStatus blocked;
  blocked.state = RuntimeState::blocked;
  blocked.detail.reason = RuntimeBlockReason::foreign_dwmapi;
  // The files on disk are still those of a placed runtime, so the new fact must come from the
  // state just published. A published block outweighs what the folder alone would say.
  emit_game_runtime_state(services_, "lostark", root(), blocked);
  EXPECT_EQ(fact(), "blocked/foreignDwmapi");
  RuntimeStatus adapting;
  adapting.state = RuntimeState::adapting;
  adapting.detail.reason = RuntimeBlockReason::build_not_listed;
  emit_game_runtime_state(services_, "lostark", root(), adapting);
  // The runtime's adapting state has another name in the tool's fact, unsupportedBuild, while the
  // reason is passed on unchanged.
  EXPECT_EQ(fact(), "unsupportedBuild/buildNotListed");
  // A copy is changed because mod refers to the scene's own tool. An unknown runtime id gives no
  // fact, not a pending or failed one.
  auto unknown = mod;
  unknown.runtime = "no-such-runtime";
  EXPECT_EQ(game_mod_state_at(services_, unknown, root()).has_value(), false);
}

TEST_F(Ensure, MarkerLookups) {
  // The marker is found at any place in the list and at any depth of folders, and the path comes
  // back as it was given. The spelling with forward slashes and upper-case UE4SS is not
  // recognised.
  EXPECT_EQ(find_runtime_marker_path({"D:\\G\\a.txt", "D:\\G\\Bin\\ue4ss\\ridod-runtime.json"}),
            std::optional<std::string>("D:\\G\\Bin\\ue4ss\\ridod-runtime.json"));
  EXPECT_EQ(find_runtime_marker_path({"D:/G/Bin/UE4SS/ridod-runtime.json"}), std::nullopt);
  runtime_engine::Marker marker;
  marker.mods = {{"T", "FOO", {}}, {"T-mod", "Other", {}}};
  // With no name given, the "T-mod" entry is chosen even though an entry equal to the tool's id
  // "T" stands before it.
  EXPECT_EQ(find_tool_mod_in_marker(marker, "T", std::nullopt), std::optional<std::string>("T-mod"));
  marker.mods = {{"T", "FOO", {}}};
  // A given name is compared with the entry's second field without regard to case, so "Foo" finds
  // "FOO", and the entry's first field is returned. The whole name must match: "Fo" finds nothing.
  EXPECT_EQ(find_tool_mod_in_marker(marker, "T", std::string("Foo")), std::optional<std::string>("T"));
  EXPECT_EQ(find_tool_mod_in_marker(marker, "T", std::string("Fo")), std::nullopt);
}

// An ensure killed at each point of the placement's writes: the same
// ensure afterwards leaves the root exactly as an uninterrupted one.
class EnsureKilled : public RuntimeScene, public ::testing::TestWithParam<std::string_view> {};

TEST_P(EnsureKilled, TheSameEnsureAgainLeavesTheRootAsPlaced) {
  // A second scene with its own root gets the uninterrupted placement, which serves as the measure
  // for the root whose ensure is killed.
  RuntimeScene reference;
  ASSERT_EQ(ensure_runtime_and_report(reference.services_, "lostark", reference.root(), "page")->state,
            RuntimeState::placed);

  // The crash has to happen in a child process, because it ends the process that hits it. The
  // child works on this fixture's folder, so the half-written files stay for the parent, and the
  // variable names the point to die at.
  const auto child = testing::run_in_child(
      [&] { return ensure_runtime_and_report(services_, "lostark", root(), "page") ? 0 : 1; },
      {{"RIDOD_CRASH_AT", std::string(GetParam())}});
  // The special exit code proves that the crash point was reached. A point that the placement no
  // longer passes would let the child end with 0, and the test would otherwise check an ordinary
  // second ensure.
  ASSERT_EQ(child.code, platform::crash_exit_code) << GetParam();
  // Drops the states remembered in this process, so that the repeated ensure does not start from
  // an earlier one.
  clear_runtime_state_cache();
  auto status = ensure_runtime_and_report(services_, "lostark", root(), "page");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, RuntimeState::placed) << status->display();
  auto placed = snapshot_tree(root_);
  auto expected = snapshot_tree(reference.root_);
  // The marker is left out on both sides, so its content may differ between the two roots. All
  // other files must be equal, including any leftovers of the killed run, which would appear as
  // extra entries.
  placed.erase("Bin/ue4ss/ridod-runtime.json");
  expected.erase("Bin/ue4ss/ridod-runtime.json");
  EXPECT_EQ(placed, expected);
}

// The points come from the engine's own list, so one added there is tested here without a change
// to this test.
INSTANTIATE_TEST_SUITE_P(CrashPoints, EnsureKilled, ::testing::ValuesIn(runtime_engine::placement_crash_points));

}  // namespace
}  // namespace ridod::runtime_api::test

// The first game's language commands through their bodies on a fixture
// client with a real install ledger: the second game's prepare reached, the
// arguments, the road status → prepare → apply → status → reset back to the client's own
// bytes with its progress events, the refusals before anything is written,
// the rollback without an installation, the "traditional" reset of the
// engine's own change, and the tools' facts files.
#include "commands/ledger/file_checks.hpp"
#include "commands/poe_engine/engine_commands.hpp"
#include "commands/poe_language/language_bodies.hpp"
#include "commands/poe_language/language_home.hpp"
#include "commands/poe_localization/localization_status.hpp"
#include "support/log_capture.hpp"

namespace ridod::poe_language::test {
namespace {

// Adds nothing to the shared fixture and gives these tests a suite name of their own.
// Poe1EngineReset below derives from the same fixture, but overrides configure to plug in the
// engine's undo.
class Poe1Commands : public LanguageHome {};

// Turns a member into text that EXPECT_EQ can compare: a string comes back without its quotes,
// anything else as its JSON text, so true reads "true" and the number 0 reads "0". A null pointer
// becomes "<absent>", so a missing key shows up as a readable mismatch instead of a crash.
std::string text_of(const json::Value* value) {
  return value && value->is_string() ? value->as_string() : (value ? json::to_text(*value) : "<absent>");
}

TEST_F(Poe1Commands, TheSecondGamesPrepareReachesItsBody) {
  // Which commands the program registers these bodies under is the
  // program's registration (tests/program/localization).
  auto prepare = call("poe2_prepare_language_patch", install_args(R"("serverRegionId":2)"));
  // The refusal is about the client, not about an argument, which shows that the payload was read
  // and the call got as far as looking at the installation.
  EXPECT_FALSE(prepare.ok);
  EXPECT_EQ(prepare.text(), "官方客户端安装需要确认: unrecognizedClient");
}

TEST_F(Poe1Commands, ArgumentsAreReadInOrderAndRefusedByKey) {
  struct Case {
    std::string command;
    std::string payload;
    std::string key;  // the key the refusal names
  };
  // A bare key and value without braces, so each row can put further keys after it. The path goes
  // in unescaped, so it must hold no quote or backslash.
  const std::string path = "\"installPath\":\"" + install() + "\"";
  // Each row has one key that must be named. 4294967296 is 2^32, one more than an unsigned 32-bit
  // number can hold, and 5.0 is refused although its value is whole. "zh-cn" fails on case alone,
  // since "zh-CN" gets past this check in a later test. The reset row with method "zip" has no
  // path either, and the path is the key reported.
  const std::vector<Case> cases = {
      {"poe_get_localization_status", "{}", "installPath"},
      {"poe_get_localization_status", "{" + path + ",\"serverRegionId\":4294967296}", "serverRegionId"},
      {"poe_get_localization_status", "{" + path + ",\"serverRegionId\":-1}", "serverRegionId"},
      {"poe_get_localization_status", "{" + path + ",\"serverRegionId\":\"5\"}", "serverRegionId"},
      {"poe_get_localization_status", "{" + path + ",\"serverRegionId\":5.0}", "serverRegionId"},
      {"poe_get_localization_status", "{" + path + ",\"latestVersion\":3}", "latestVersion"},
      {"poe_prepare_language_patch", "{" + path + ",\"language\":\"zh-cn\"}", "language"},
      {"poe_prepare_language_patch", "{" + path + "}", "language"},
      {"poe_prepare_language_patch", "{" + path + ",\"language\":1}", "language"},
      {"poe_apply_language_patch", "{" + path + "}", "planId"},
      {"poe_apply_language_patch", "{" + path + ",\"planId\":\"x\",\"confirmIrreversible\":1}", "confirmIrreversible"},
      {"poe_apply_language_patch", "{" + path + ",\"planId\":\"x\",\"confirmIrreversible\":\"true\"}",
       "confirmIrreversible"},
      {"poe_rollback_language_patch", "{" + path + ",\"confirmIrreversible\":true}", "version"},
      {"poe_reset_localization", "{\"method\":\"zip\"}", "installPath"},
      {"poe2_get_localization_status", "{" + path + ",\"serverRegionId\":[2]}", "serverRegionId"},
      {"poe2_reset_localization", "{\"installPath\":7}", "installPath"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the trace names the
  // row that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.payload);
    auto answer = call(c.command, args(c.payload));
    EXPECT_FALSE(answer.ok);
    // The backticks are part of the search, so a message naming `latestVersion` does not pass for
    // `version`.
    EXPECT_NE(answer.text().find("`" + c.key + "`"), std::string::npos) << answer.text();
    EXPECT_NE(answer.text().find(c.command), std::string::npos) << answer.text();
  }
  // Checked once after the loop: no row may have sent an event, so a call refused for its
  // arguments stays silent.
  EXPECT_TRUE(events().empty());
}

TEST_F(Poe1Commands, ATraditionalPatchIsPreparedAppliedAndResetToTheClientsOwnBytes) {
  // The reference for the whole test: the tree must equal it after prepare, differ from it after
  // apply and equal it again after reset.
  const auto before = poe_localization::test::snapshot_tree(client());

  // A null region is accepted like a missing one. The ASSERT matters because the lines below
  // dereference members of the answer.
  auto status = call("poe_get_localization_status", install_args(R"("serverRegionId":null)"));
  ASSERT_TRUE(status.ok) << status.text();
  EXPECT_EQ(text_of(member(status.value, "mechanism")), "bundles2");
  EXPECT_EQ(text_of(member(*member(status.value, "tw"), "available")), "true");
  EXPECT_EQ(json::to_text(*member(status.value, "skippedFiles")), "[]");
  // Two kinds of nothing are told apart here: compatibilityConfirmation is present with the value
  // null, while confirmationReasons on the next line must not be there at all, for which member
  // gives a null pointer.
  EXPECT_TRUE(member(status.value, "compatibilityConfirmation")->is_null());
  EXPECT_EQ(member(*member(status.value, "tw"), "confirmationReasons"), nullptr);

  auto plan = call("poe_prepare_language_patch", install_args(R"("language":"zh-TW")"));
  ASSERT_TRUE(plan.ok) << plan.text();
  // The id is the link between the two commands: apply gets no language, just this id, and finds
  // the prepared work by it.
  const std::string plan_id = text_of(member(plan.value, "planId"));
  EXPECT_EQ(plan_id.size(), 64u);
  EXPECT_EQ(text_of(member(plan.value, "language")), "zh-TW");
  EXPECT_EQ(poe_localization::test::snapshot_tree(client()), before) << "prepare changed the game folder";

  // A plan that needs no confirmation applies without one (null is false).
  auto applied = call("poe_apply_language_patch",
                      install_args(R"("planId":")" + plan_id + R"(","confirmIrreversible":null)"));
  ASSERT_TRUE(applied.ok) << applied.text();
  const auto* facts = member(applied.value, "localization");
  ASSERT_NE(facts, nullptr);
  EXPECT_EQ(text_of(member(*member(*facts, "installedLanguage"), "value")), "zh-TW");
  EXPECT_NE(poe_localization::test::snapshot_tree(client()), before);

  // The plan is used up.
  auto again = call("poe_apply_language_patch", install_args(R"("planId":")" + plan_id + R"(")"));
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.text(), "汉化计划已过期: unknown plan");

  // Progress of both runs on the first game's event, with the path as sent.
  std::vector<std::string> seen;
  // The events are read before the reset below, so that anything it sends cannot become the last
  // entry. Events with other names are skipped, and each one kept is folded into
  // "operation:phase".
  for (const auto& e : events()) {
    if (e.name != "poe://localization-progress") continue;
    EXPECT_EQ(text_of(member(e.payload, "installPath")), install());
    seen.push_back(text_of(member(e.payload, "operation")) + ":" + text_of(member(e.payload, "phase")));
  }
  // front and back on an empty vector are undefined behaviour, so the size is asserted first. The
  // first and last entries are fixed and "prepare:ready" must occur somewhere; other phases in
  // between are left open.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), "prepare:preparing");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "prepare:ready"), seen.end());
  // The refused second apply ran before the events were read, so this also shows that it added no
  // progress after the successful one.
  EXPECT_EQ(seen.back(), "apply:complete");

  auto reset = call("poe_reset_localization", install_args(R"("method":null)"));
  ASSERT_TRUE(reset.ok) << reset.text();
  EXPECT_EQ(text_of(member(reset.value, "needsRepair")), "0");
  EXPECT_EQ(poe_localization::test::snapshot_tree(client()), before);
}

// Our engine beside the program makes and undoes its own
// traditional-Chinese change; the reset hands it that undo.
class Poe1EngineReset : public LanguageHome {
protected:
  // Hands the reset command a way to undo the engine's change. The engine's result value is
  // dropped: the caller learns success or the error text. The lambda keeps a pointer to the
  // fixture, so the services must not be used after the fixture is gone.
  void configure(LanguageServices& services) override {
    services.restore_engine_change = [this](const stdfs::path& install) -> Result<void, std::string> {
      auto restored = poe_engine::run_reserved_engine_road(engine(), poe_engine::EngineRoad::restore, install);
      if (!restored) return fail(std::move(restored).error());
      return ok;
    };
  }

  // Builds a fresh set of services for each call, used both by the undo hook above and by the test
  // when it applies the change itself. The engine's working folder lies under the fixture's home,
  // and the resources folder is two levels above the engine's path: for a/bin/tool that gives a.
  poe_engine::EngineServices engine() const {
    poe_engine::EngineServices engine;
    engine.engine_root = [this]() -> Result<stdfs::path, std::string> { return home_ / "engine-root"; };
    engine.resources = []() -> Result<stdfs::path, std::string> {
      return stdfs::path(RIDOD_TOLLMERE_ENGINE).parent_path().parent_path();
    };
    // The engine's own check lets everything through, so the running-game refusal in the test
    // below has to come from the command and not from the engine.
    engine.check_game_not_running = [](const stdfs::path&) -> Result<void, std::string> { return ok; };
    return engine;
  }
};

TEST_F(Poe1EngineReset, TheTraditionalResetUndoesTheEnginesChangeWithTheEngine) {
  // The JSON of a default restore result. The reset gives this same answer whether there was
  // nothing to undo or the engine undid its change, so the answer alone proves little and the test
  // looks at the client as well.
  const std::string empty = json::to_text(ledger::write_restore_result({}));
  const auto game_index = ridod::testing::read_bytes(index_file());
  const auto before = poe_localization::test::snapshot_tree(client());

  // A client without the change is answered at once and left alone.
  auto untouched = call("poe_reset_localization", install_args(R"("method":"traditional")"));
  ASSERT_TRUE(untouched.ok) << untouched.text();
  EXPECT_EQ(json::to_text(untouched.value), empty);
  EXPECT_EQ(poe_localization::test::snapshot_tree(client()), before);

  // The test calls the engine directly, not through a command, so the change is made without the
  // language commands taking part.
  auto changed = poe_engine::run_engine_road(engine(), poe_engine::EngineRoad::apply_traditional_chinese, client());
  ASSERT_TRUE(changed) << changed.error();
  // Two questions in one value: whether the look at the client succeeded, and what it found. The
  // message below keeps the two apart, giving the error text if the look itself failed.
  const auto patched = poe_localization::client_language_patched(client());
  ASSERT_TRUE(patched && *patched) << (patched ? "the change is not seen" : patched.error());

  // Set while the change is in place, so there is something to undo when the refusal comes. It
  // must be cleared again before the real reset below.
  set_game_running(true);
  auto running = call("poe_reset_localization", install_args(R"("method":"traditional")"));
  EXPECT_FALSE(running.ok);
  EXPECT_EQ(running.text(), std::string(game_running_text));
  set_game_running(false);

  // The ledger holds nothing of the engine's change: the engine undoes it.
  auto reset = call("poe_reset_localization", install_args(R"("method":"traditional")"));
  ASSERT_TRUE(reset.ok) << reset.text();
  EXPECT_EQ(json::to_text(reset.value), empty);
  const auto after = poe_localization::client_language_patched(client());
  ASSERT_TRUE(after) << after.error();
  EXPECT_FALSE(*after);
  // The index must come back byte for byte, which is stricter than the client merely no longer
  // being seen as patched.
  EXPECT_EQ(ridod::testing::read_bytes(index_file()), game_index);
  EXPECT_TRUE(events().empty()) << "the engine road sends no progress";
}

// A running game is the first refusal of a prepare, also on a path that
// holds a link (which would be refused next).
TEST_F(Poe1Commands, ARunningGameIsToldBeforeALinkInThePath) {
  // The link is placed beside the client folder and not in it, so it points at a valid client and
  // differs from the accepted path just by being a link.
  const auto linked = client().parent_path() / "linked-client";
  stdfs::create_directory_symlink(client(), linked);
  // Built without a path first, because the path to send is the link and not the fixture's usual
  // install path.
  auto payload = args(R"({"language":"zh-TW"})");
  payload.as_object().insert_or_assign("installPath", linked.string());
  set_game_running(true);
  auto running = call("poe_prepare_language_patch", payload);
  EXPECT_FALSE(running.ok);
  EXPECT_EQ(running.text(), std::string(game_running_text));
  set_game_running(false);
  // The same payload again with the game closed. It must still be refused, but with another text,
  // which proves that the first answer hid a second reason; the wording of that reason is left
  // open.
  auto linked_answer = call("poe_prepare_language_patch", payload);
  EXPECT_FALSE(linked_answer.ok);
  EXPECT_NE(linked_answer.text(), std::string(game_running_text));
}

TEST_F(Poe1Commands, RefusalsComeBeforeAnythingIsWritten) {
  const auto before = poe_localization::test::snapshot_tree(client());
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string command;
    std::string payload;
    std::string text;
  };
  // The rows share one client and depend on their order, because what arrange does carries over.
  // "game running" sets the flag and "single archive" clears it; "single archive" creates
  // Content.ggpk and "unknown plan" removes it. Region 3 is a well-formed number, so it passes the
  // argument reading and is refused by the body, while region 5 gets as far as the missing
  // package.
  const std::vector<Case> cases = {
      {"region 3", [] {}, "poe_get_localization_status", R"("serverRegionId":3)",
       "新版简中包未到: invalid server region"},
      {"simplified without region", [] {}, "poe_prepare_language_patch", R"("language":"zh-CN")",
       "新版简中包未到: server region required"},
      {"simplified without package", [] {}, "poe_prepare_language_patch", R"("language":"zh-CN","serverRegionId":5)",
       "新版简中包未到: no native package"},
      {"game running", [this] { set_game_running(true); }, "poe_prepare_language_patch", R"("language":"zh-TW")",
       std::string(game_running_text)},
      {"single archive", [this] { set_game_running(false); testing::write_bytes(client() / "Content.ggpk", ""); },
       "poe_prepare_language_patch", R"("language":"zh-TW")", "官方客户端安装需要确认: GGPK temporarily unsupported"},
      {"unknown plan", [this] { stdfs::remove(client() / "Content.ggpk"); }, "poe_apply_language_patch",
       R"("planId":"00")", "汉化计划已过期: unknown plan"},
      {"rollback without installation", [] {}, "poe_rollback_language_patch", R"("version":"1.0")",
       "没有兼容的上一版汉化: no installed language"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto answer = call(c.command, install_args(c.payload));
    EXPECT_FALSE(answer.ok);
    // The whole text is compared, so a row that is refused for another reason than its own fails.
    EXPECT_EQ(answer.text(), c.text);
  }
  // Removing a file that is already gone is not an error, so this holds whether or not an earlier
  // row removed it. The tree comparison below needs it gone.
  stdfs::remove(client() / "Content.ggpk");
  EXPECT_EQ(poe_localization::test::snapshot_tree(client()), before);
}

TEST_F(Poe1Commands, AStatusWithARegionAndNoPackageSaysThePackageIsNotDownloaded) {
  // A missing package is no failure for status: the call succeeds and carries the reason, whereas
  // prepare with the same region is refused in the test above.
  auto with_region = call("poe_get_localization_status", install_args(R"("serverRegionId":5,"latestVersion":"1.2.0")"));
  ASSERT_TRUE(with_region.ok) << with_region.text();
  // Compared as complete text, so an additional key in the object would fail too.
  EXPECT_EQ(json::to_text(*member(with_region.value, "cn")), R"({"available":false,"reason":"packageNotDownloaded"})");
  auto without = call("poe_get_localization_status", install_args());
  ASSERT_TRUE(without.ok) << without.text();
  EXPECT_EQ(text_of(member(*member(without.value, "cn"), "reason")), "missingCompatiblePackage");
}

TEST_F(Poe1Commands, TheToolsFactsFollowTheApplyAndAreNotRewrittenWhenUnchanged) {
  const auto facts_file = local() / "tools" / "helper" / "facts.json";
  const auto other_game = local() / "tools" / "other" / "facts.json";
  // The trailing slash makes the text differ from the path sent with the commands, so a plain
  // string comparison would not find this install.
  const std::string dir = install() + "/";  // another spelling of the same folder
  // Facts as a tool might hold them, with an old time and no localization member, so a language
  // found there later must have been written by the apply. The same function gives the expected
  // bytes for the files that must stay untouched.
  const auto facts_text = [&](std::string_view game) {
    return std::string(R"({"contract":1,"writtenAt":"2020-01-01T00:00:00Z","game":")") + std::string(game) +
           R"(","installs":[{"installId":"0000000000000000","current":true,"region":{"state":"unknown"},)"
           R"("gameDir":{"value":")" + dir + R"(","state":"ok"},"channel":{"state":"unknown"},)"
           R"("clientBuild":{"state":"unknown"}}]})";
  };
  testing::write_bytes(facts_file, facts_text("poe1"));
  testing::write_bytes(other_game, facts_text("poe2"));
  // A tool folder that is a link leads out of the tools' folder: the file
  // behind it is left alone.
  const auto elsewhere = local().parent_path() / "elsewhere";
  // This file names the right game and the right folder, so it would qualify for a rewrite if the
  // link were followed. Only then does its being unchanged mean something.
  testing::write_bytes(elsewhere / "facts.json", facts_text("poe1"));
  std::filesystem::create_directory_symlink(elsewhere, local() / "tools" / "linked");
  // A file past the cap is refused by the capped reader, not read whole.
  testing::write_bytes(local() / "tools" / "big" / "facts.json", std::string(1'048'577, ' '));
  // Taken before the commands run, so that the refusal of the file one byte past the cap of
  // 1048576 can be found in it afterwards.
  auto& log = ridod::testing::fresh_log();
  // Facts verified again in a later second are new facts; one second here.
  freeze_clock();

  auto plan = call("poe_prepare_language_patch", install_args(R"("language":"zh-TW")"));
  ASSERT_TRUE(plan.ok) << plan.text();
  auto applied = call("poe_apply_language_patch", install_args(R"("planId":")" + text_of(member(plan.value, "planId")) +
                                                               R"(")"));
  ASSERT_TRUE(applied.ok) << applied.text();

  auto written = json::from_text<json::Value>(testing::read_bytes(facts_file));
  ASSERT_TRUE(written);
  // A reference into the parsed value, so written must live as long as it is used. at throws on an
  // empty list instead of reading past its end.
  const auto& install0 = member(*written, "installs")->as_array().at(0);
  EXPECT_EQ(text_of(member(*member(*member(install0, "localization"), "installedLanguage"), "value")), "zh-TW");
  EXPECT_NE(text_of(member(*written, "writtenAt")), "2020-01-01T00:00:00Z");
  EXPECT_EQ(testing::read_bytes(other_game), facts_text("poe2"));
  EXPECT_EQ(testing::read_bytes(elsewhere / "facts.json"), facts_text("poe1")) << "rewritten through a linked folder";
  EXPECT_NE(log.tail().find("[POE localization facts] JSON exceeds 1048576 bytes"), std::string::npos) << log.tail();

  // Unchanged facts leave the file as it is.
  const auto bytes = testing::read_bytes(facts_file);
  // A refused apply changes nothing that is installed, and with the clock stopped the time cannot
  // differ either, so the file must keep its exact bytes.
  auto failed = call("poe_apply_language_patch", install_args(R"("planId":"00")"));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(testing::read_bytes(facts_file), bytes);
}

TEST_F(Poe1Commands, TheToolsFactsWriterAsksForTheInstallsLocalization) {
  auto plan = call("poe_prepare_language_patch", install_args(R"("language":"zh-TW")"));
  ASSERT_TRUE(plan.ok) << plan.text();
  ASSERT_TRUE(call("poe_apply_language_patch",
                   install_args(R"("planId":")" + text_of(member(plan.value, "planId")) + R"(")")).ok);
  // Called directly instead of through a command, after a real apply so that there is an installed
  // language to report.
  auto facts = install_localization_facts(*services_, "poe1", install());
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->installed_language.value, "zh-TW");
  EXPECT_EQ(facts->installed_language.state, ext_tools::FactState::ok);
  // An unknown game and a folder that does not exist both give an empty result, not facts with
  // blank fields.
  EXPECT_FALSE(install_localization_facts(*services_, "gta6", install()));
  EXPECT_FALSE(install_localization_facts(*services_, "poe1", (home_ / "missing").string()));
}

TEST_F(Poe1Commands, ASecondOperationOnTheSameInstallFailsAtOnce) {
  // The guard has to stay in scope until both calls are done. Since it is released at the end of
  // the test, a command that waited for it would hang here instead of answering.
  auto guard = registry_.begin_localization_operation(client());
  ASSERT_TRUE(guard);
  // Even status, which asks for no change, is refused while another operation holds the install.
  auto status = call("poe_get_localization_status", install_args());
  EXPECT_FALSE(status.ok);
  EXPECT_EQ(status.text(), "汉化操作进行中: installation");
  auto reset = call("poe_reset_localization", install_args());
  EXPECT_FALSE(reset.ok);
  EXPECT_EQ(reset.text(), "汉化操作进行中: installation");
}

}  // namespace
}  // namespace ridod::poe_language::test

// The second game's prepare and apply commands through the dispatcher on a
// Steam fixture client with a stored package and a real ledger: the
// arguments, a plan prepared from the store, confirmed and applied with its
// progress, and the reset that gives the game's bytes back; the refusals
// that end before anything is written.
#include "commands/poe_language/poe2_home.hpp"

namespace ridod::poe_language::test {
namespace {

// Sends command names with JSON arguments through call and reads back either a value or an error
// text. A prepare needs store_package to have run first and yields a plan id. The apply spends
// that id, and the reset then undoes what the apply wrote. Snapshots of the client folder around
// these calls tell whether game files changed.
class Poe2ApplyCommands : public Poe2Home {};

TEST_F(Poe2ApplyCommands, ArgumentsAndRefusalsBeforeAnyWrite) {
  const auto before = poe_localization::test::snapshot_tree(client());
  struct Case {
    std::string name;
    std::string command;
    std::string extra;
    // When true, the loop checks only that the call fails; text stays empty because the wording of
    // an argument error is not compared.
    bool argument_error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no region", "poe2_prepare_language_patch", "", true, ""},
      {"null region", "poe2_prepare_language_patch", R"("serverRegionId":null)", true, ""},
      {"lower-case language", "poe2_prepare_language_patch", R"("serverRegionId":7,"language":"zh-cn")", true, ""},
      {"traditional", "poe2_prepare_language_patch", R"("serverRegionId":7,"language":"zh-TW")", false,
       "汉化包与当前版本不兼容: PoE2 only accepts zh-CN"},
      {"nothing stored", "poe2_prepare_language_patch", R"("serverRegionId":7,"language":null)", false,
       "新版简中包未到: no Steam native package"},
      {"apply without plan id", "poe2_apply_language_patch", "", true, ""},
      {"unknown plan", "poe2_apply_language_patch", R"("planId":"00","confirmIrreversible":null)", false,
       "汉化计划已过期: unknown plan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call(c.command, install_args(c.extra));
    ASSERT_FALSE(answer.ok);
    if (!c.argument_error) {
      EXPECT_EQ(answer.text(), c.text);
    }
  }
  // One byte under the 2362232013 a prepare asks for. The store is still empty, yet the answer
  // speaks of memory, so the memory check comes before the package lookup.
  set_memory(std::uint64_t{2'362'232'012});
  auto short_memory = call("poe2_prepare_language_patch", install_args(R"("serverRegionId":7)"));
  ASSERT_FALSE(short_memory.ok);
  EXPECT_EQ(short_memory.text(), "可用内存不足: PoE2 预计需要 2362232013 字节，可用 2362232012 字节");
  set_memory(std::uint64_t{8} << 30);
  // Plan 00 is as unknown as in the table above, but the answer names the Steam update: the state
  // of the install is checked before the plan is looked up.
  set_steam_manifest(poe2_manifest_text("1026"));
  auto updating = call("poe2_apply_language_patch", install_args(R"("planId":"00")"));
  ASSERT_FALSE(updating.ok);
  EXPECT_EQ(updating.text(), "汉化操作进行中: 请先结束 Steam 更新或文件校验");
  EXPECT_EQ(poe_localization::test::snapshot_tree(client()), before);
}

TEST_F(Poe2ApplyCommands, APlanFromTheStoreIsConfirmedAppliedAndResetToTheGamesBytes) {
  const auto before = poe_localization::test::snapshot_tree(client());
  // Must run while the client is unpatched, because it hashes the index file as it finds it and
  // records that hash as the package's source.
  store_package(7);
  // Another region's pointer lists nothing.
  auto other_region = call("poe2_prepare_language_patch", install_args(R"("serverRegionId":8)"));
  ASSERT_FALSE(other_region.ok);
  EXPECT_EQ(other_region.text(), "新版简中包未到: no Steam native package");

  // No language is given here; the plan answers zh-CN, so a missing language falls back to it.
  auto plan = call("poe2_prepare_language_patch", install_args(R"("serverRegionId":7)"));
  ASSERT_TRUE(plan.ok) << plan.text();
  EXPECT_EQ(json::to_text(*member(plan.value, "language")), R"("zh-CN")");
  EXPECT_EQ(json::to_text(*member(plan.value, "requiresIrreversibleConfirmation")), "true");
  EXPECT_EQ(json::to_text(*member(plan.value, "confirmationReasons")), R"(["languageSlotSkipped"])");
  EXPECT_EQ(json::to_text(*member(plan.value, "clientBuild")), R"("123")");
  EXPECT_EQ(json::to_text(*member(plan.value, "estimatedPeakMemoryBytes")), "2362232013");
  EXPECT_EQ(json::to_text(*member(plan.value, "languageSlotEnabled")), "false");
  EXPECT_EQ(poe_localization::test::snapshot_tree(client()), before);
  const auto plan_id = member(plan.value, "planId")->as_string();

  auto applied = call("poe2_apply_language_patch",
                      install_args(R"("planId":")" + plan_id + R"(","confirmIrreversible":true)"));
  ASSERT_TRUE(applied.ok) << applied.text();
  EXPECT_EQ(json::to_text(*member(applied.value, "region")), R"("steam")");
  EXPECT_EQ(json::to_text(*member(applied.value, "canRestore")), "true");
  // Without this check an apply that wrote nothing would also pass the last comparison of the
  // test, where the reset must give the first snapshot back.
  EXPECT_NE(poe_localization::test::snapshot_tree(client()), before);
  // A set for the operations, since the number of events in each is not fixed; a list for the
  // apply's phases, since the last one must be complete. Both are gathered before the reset, so
  // its events do not appear.
  std::set<std::string> operations;
  std::vector<std::string> apply_phases;
  for (const auto& e : events()) {
    EXPECT_EQ(e.name, "poe2://localization-progress");
    EXPECT_EQ(member(e.payload, "installPath")->as_string(), install());
    const auto operation = member(e.payload, "operation")->as_string();
    operations.insert(operation);
    if (operation == "apply") apply_phases.push_back(member(e.payload, "phase")->as_string());
  }
  EXPECT_EQ(operations, (std::set<std::string>{"prepare", "apply"}));
  ASSERT_FALSE(apply_phases.empty());
  EXPECT_EQ(apply_phases.back(), "complete");

  // The plan is used up.
  auto twice = call("poe2_apply_language_patch",
                    install_args(R"("planId":")" + plan_id + R"(","confirmIrreversible":true)"));
  ASSERT_FALSE(twice.ok);
  EXPECT_EQ(twice.text(), "汉化计划已过期: unknown plan");

  auto reset = call("poe2_reset_localization", install_args());
  ASSERT_TRUE(reset.ok) << reset.text();
  EXPECT_EQ(json::to_text(*member(reset.value, "needsRepair")), "0");
  EXPECT_EQ(poe_localization::test::snapshot_tree(client()), before);
}

TEST_F(Poe2ApplyCommands, StoredArchivesAreCheckedBeforeAPrepare) {
  const auto folder = packages("poe2-localization");
  store_package(7);
  // The archive is named after its own digest, which store_package does not return, so it is found
  // by extension; the pointer beside it is a .json file. An empty path means none was found, and
  // the next assertion stops the test.
  const auto archive = [&] {
    for (const auto& e : stdfs::directory_iterator(folder)) {
      if (e.path().extension() == ".zip") return e.path();
    }
    return stdfs::path();
  }();
  ASSERT_FALSE(archive.empty());
  const auto bytes = testing::read_bytes(archive);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string text;
  };
  // The cases run in order on one path, each starting from what the last one left. The folder case
  // must remove the file before it can create a directory there, and the case after it needs
  // remove_all to clear that directory.
  const std::vector<Case> cases = {
      {"21 bytes", [&] { testing::write_bytes(archive, std::string(21, 'x')); },
       "汉化包与当前版本不兼容: invalid PoE2 archive"},
      {"a folder", [&] { stdfs::remove(archive); stdfs::create_directories(archive); },
       "汉化包与当前版本不兼容: invalid PoE2 archive"},
      {"missing, so left out", [&] { stdfs::remove_all(archive); }, "新版简中包未到: no Steam native package"},
      {"other bytes", [&] { testing::write_bytes(archive, bytes + "tail"); },
       "汉化包与当前版本不兼容: PoE2 package cache differs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto answer = call("poe2_prepare_language_patch", install_args(R"("serverRegionId":7)"));
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.text(), c.text);
  }
  stdfs::remove_all(archive);
  // With the original bytes back and the pointer never touched, the prepare works again, so the
  // refusals above left nothing behind that blocks a later one.
  testing::write_bytes(archive, bytes);
  auto plan = call("poe2_prepare_language_patch", install_args(R"("serverRegionId":7)"));
  EXPECT_TRUE(plan.ok) << plan.text();
}

TEST_F(Poe2ApplyCommands, AnUnconfirmedPlanIsRefusedAndDropped) {
  store_package(7);
  auto plan = call("poe2_prepare_language_patch", install_args(R"("serverRegionId":7)"));
  ASSERT_TRUE(plan.ok) << plan.text();
  const auto plan_id = member(plan.value, "planId")->as_string();
  auto refused = call("poe2_apply_language_patch", install_args(R"("planId":")" + plan_id + R"(")"));
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.text(), "本次汉化安装需要确认: this plan");
  // The refusal also deletes the plan's folder, so confirming afterwards needs a new prepare and a
  // new plan id.
  EXPECT_FALSE(stdfs::exists(local() / "poe2-localization" / "plans" / plan_id));
}

}  // namespace
}  // namespace ridod::poe_language::test

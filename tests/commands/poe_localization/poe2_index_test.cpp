// The second game's index protocol (intent, backup, verify) killed at each
// point, and its restore: an unfinished intent no longer blocks the client
// while the index is still the game's own.
#include <gtest/gtest.h>

#include <functional>

#include "commands/ledger/restore.hpp"
#include "commands/poe_localization/localization_fixture.hpp"
#include "commands/poe_localization/poe2_restore.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"

namespace ridod::poe_localization::test {
namespace {

// The helpers pass state through the ledger file and the client folder, not through a shared
// store: each one loads its own ledger, so a step sees only what an earlier step has persisted.
// The usual path is a plan, an apply with a newly loaded ledger, then a restore with another.
class Poe2Index : public LocalizationHome {
protected:
  // EXPECT is used because ASSERT returns void and does not compile in a function that returns a
  // value.
  InstallLedgerStore load_poe2_ledger() const {
    stdfs::create_directories(ledger_path().parent_path());
    auto store = InstallLedgerStore::load(ledger_path(), ledger::PoeGame::poe2);
    EXPECT_TRUE(store);
    return std::move(*store);
  }
  // A plan prepared against the client (no ledger yet).
  LocalizationPlan plan_for(std::string id) {
    // This store ends with the function. The caller applies the plan with a ledger it loads
    // itself.
    auto ledger = load_poe2_ledger();
    auto plan = prepare(ledger, Language::zh_tw, {}, std::move(id));
    EXPECT_TRUE(plan) << plan.error();
    return std::move(*plan);
  }
  // The ledger is saved only when the restore gives a result, so after a refusal this helper
  // leaves the file as it was. A result that asks for repair is still a result and is saved too.
  LocResult<ledger::RestoreResultView> restore_and_save() {
    auto store = load_poe2_ledger();
    auto result = restore_poe2_from_ledger(store, canonical_client());
    if (result) {
      EXPECT_TRUE(store.persist_ledger());
    }
    return result;
  }
};

TEST_F(Poe2Index, AppliedAndRestoredThroughTheProtocol) {
  // Taken before the plan and compared as a whole tree at the end, so a leftover backup copy or
  // bundle fails the test just as a wrong index does.
  const auto original = snapshot_tree(client());
  auto plan = plan_for(std::string(64, 'a'));
  auto ledger = load_poe2_ledger();
  ASSERT_TRUE(apply_prepared_plan(plan, ledger, no_check, "t", {}));
  EXPECT_EQ(read_text(client() / "Bundles2" / "_.index.bin.ridod-orig"), original.at("Bundles2/_.index.bin"));
  // Two layers are checked: the outer one says the ledger could be read, the inner one that it
  // really holds a backup of the index.
  auto original_copy = ledger.read_original_index_backup(canonical_client());
  ASSERT_TRUE(original_copy);
  ASSERT_TRUE(*original_copy);
  auto restored = restore_and_save();
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->needs_repair, 0u);
  EXPECT_EQ(snapshot_tree(client()), original);
}

// A backup copy of the index that no longer holds the receipt's source
// digest cannot give the game its index back: the restore leaves the
// index and the copy as they are and asks for a repair.
TEST_F(Poe2Index, ACopyWithoutTheSourceDigestLeavesTheIndexAndNeedsRepair) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> change;
  };
  // The first change keeps the length, so comparing sizes would not notice it. The other two miss
  // the right length by one byte in each direction.
  const std::vector<Case> cases = {
      {"one byte changed", [](std::string copy) { copy[copy.size() / 2] ^= 0x01; return copy; }},
      {"cut short", [](const std::string& copy) { return copy.substr(0, copy.size() - 1); }},
      {"a byte more", [](const std::string& copy) { return copy + "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(client());
    fixture::write_client(client(), client_description());
    forget_plans();
    const auto original = snapshot_tree(client());
    auto plan = plan_for(std::string(64, 'c'));
    {
      auto ledger = load_poe2_ledger();
      ASSERT_TRUE(apply_prepared_plan(plan, ledger, no_check, "t", {}));
    }
    const auto index = client() / "Bundles2" / "_.index.bin";
    const auto copy = client() / "Bundles2" / "_.index.bin.ridod-orig";
    ASSERT_EQ(read_text(copy), original.at("Bundles2/_.index.bin"));
    const std::string changed = c.change(read_text(copy));
    // Makes sure the case really altered the copy; an unchanged copy would be restored normally
    // and prove nothing.
    ASSERT_NE(changed, read_text(copy));
    testing::write_bytes(copy, changed);
    const std::string applied_index = read_text(index);
    // The applied index has to differ from the original, or the check below could not tell an
    // index left alone from one that was restored.
    ASSERT_NE(applied_index, original.at("Bundles2/_.index.bin"));

    auto restored = restore_and_save();
    ASSERT_TRUE(restored) << restored.error();
    // A copy that cannot be used is not an error of the restore: the call succeeds and names the
    // index as the one file to repair.
    EXPECT_EQ(restored->needs_repair, 1u);
    EXPECT_EQ(restored->needs_repair_files, std::vector<std::string>{"Bundles2/_.index.bin"});
    EXPECT_EQ(read_text(index), applied_index);
    EXPECT_EQ(read_text(copy), changed);
  }
}

TEST_F(Poe2Index, EveryProtocolPointLeavesARestorableClient) {
  // Each point starts from a newly written client, so what one kill leaves behind cannot help or
  // hinder the next.
  for (auto point : {poe2_index_crash::intent, poe2_index_crash::backup, poe2_index_crash::verify}) {
    stdfs::remove_all(client());
    fixture::write_client(client(), client_description());
    forget_plans();
    const auto original = snapshot_tree(client());
    auto plan = plan_for(std::string(64, 'b'));
    // The apply runs in a child because reaching the crash point ends the process. The plan is
    // prepared before that, in the parent, so the kill falls inside the apply. Exit codes 0 and 1
    // mean that the apply returned; the crash code is required below, so a point that is never
    // reached fails the test.
    auto exit = testing::run_in_child(
        [&] {
          auto ledger = load_poe2_ledger();
          return apply_prepared_plan(plan, ledger, no_check, "t", {}) ? 0 : 1;
        },
        {{"RIDOD_CRASH_AT", std::string(point)}});
    ASSERT_TRUE(exit.exited) << point;
    ASSERT_EQ(exit.code, platform::crash_exit_code) << point;
    {
      // The plain engine refuses the pending intent for ever.
      auto ledger = load_poe2_ledger();
      auto engine = ledger::restore_install_from_ledger(ledger.ledger(), "poe2", ledger::path_text(canonical_client()));
      ASSERT_FALSE(engine) << point;
      EXPECT_EQ(engine.error(), "PoE2 备份未完成，需要使用 PoE2 还原");
      // This holds at all three points, also after the copy step: until the protocol has finished,
      // the ledger offers no backup of the index.
      EXPECT_FALSE(*ledger.read_original_index_backup(canonical_client())) << point;
    }
    auto restored = restore_and_save();
    ASSERT_TRUE(restored) << point << ": " << restored.error();
    EXPECT_EQ(restored->needs_repair, 0u) << point;
    // The whole tree is compared, so a backup copy made before the kill must be gone as well.
    EXPECT_EQ(snapshot_tree(client()), original) << point;
    // And a fresh plan applies to the end.
    auto fresh = plan_for(std::string(64, 'c'));
    // Loaded again after the restore has saved, so this apply meets the ledger as it stands on
    // disk. An intent still blocking the client there would show up here.
    auto ledger = load_poe2_ledger();
    auto applied = apply_prepared_plan(fresh, ledger, no_check, "t", {});
    ASSERT_TRUE(applied) << point << ": " << applied.error();
  }
}

// The counterpart of the test above: the kill is the same, but the index is no longer the one the
// intent was recorded for. The restore cannot treat it as untouched, so it leaves the file alone
// and reports it.
TEST_F(Poe2Index, AnUnfinishedIntentOverAChangedIndexNeedsRepair) {
  auto plan = plan_for(std::string(64, 'd'));
  auto exit = testing::run_in_child(
      [&] {
        auto ledger = load_poe2_ledger();
        return apply_prepared_plan(plan, ledger, no_check, "t", {}) ? 0 : 1;
      },
      {{"RIDOD_CRASH_AT", std::string(poe2_index_crash::backup)}});
  ASSERT_EQ(exit.code, platform::crash_exit_code);
  // A game update rewrites the index.
  stdfs::remove(index_file());
  auto description = client_description();
  // One more file in the first bundle is enough to change the index, since the index lists the
  // files of the bundles.
  description.bundles[0].files.push_back({"Data/Update.dat", "update"});
  // Only the index and this folder are cleared, not the whole client, so whatever the killed apply
  // left elsewhere is still there when the restore runs.
  stdfs::remove_all(client() / "Bundles2" / "Data");
  fixture::write_client(client(), description);
  const auto updated = read_text(index_file());
  auto restored = restore_and_save();
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->needs_repair, 1u);
  EXPECT_EQ(restored->needs_repair_files, std::vector<std::string>{"Bundles2/_.index.bin"});
  EXPECT_EQ(read_text(index_file()), updated);
}

TEST_F(Poe2Index, ProtocolRefusals) {
  {
    auto plan = plan_for(std::string(64, 'e'));
    // Written after the plan was prepared, so preparing saw a client without it and the refusal
    // has to come from the apply.
    testing::write_bytes(client() / "Bundles2" / "_.index.bin.bak", "legacy");
    auto ledger = load_poe2_ledger();
    auto applied = apply_prepared_plan(plan, ledger, no_check, "t", {});
    ASSERT_FALSE(applied);
    // The apply had started: its failure is a write failure.
    EXPECT_EQ(applied.error(), "汉化写入校验失败: 旧汉化需要先还原: steamVerifyRequired");
    stdfs::remove(client() / "Bundles2" / "_.index.bin.bak");
  }
  {
    auto ledger = load_poe2_ledger();
    auto refused = ledger.register_planned_write(canonical_client(), canonical_client() / "Data" / "x.dat", Bytes{1});
    ASSERT_TRUE(refused);  // a new file is fine
    testing::write_bytes(client() / "Data" / "y.dat", "game's own");
    // The same call as for x.dat, but here a file already stands at the target that the ledger
    // knows nothing about. Taking it for a new file would lose the game's own bytes.
    auto existing = ledger.register_planned_write(canonical_client(), canonical_client() / "Data" / "y.dat", Bytes{1});
    ASSERT_FALSE(existing);
    EXPECT_EQ(existing.error(), "汉化计划已过期: PoE2 装前原件已改变");
    fixture::write_client(home_ / "other", client_description());
    const auto other = stdfs::canonical(home_ / "other");
    // The second client is complete but was never applied to, so the ledger has no receipt for it,
    // and a write to its index is refused for that reason.
    auto without_receipt = ledger.register_planned_write(other, other / "Bundles2" / "_.index.bin", Bytes{1});
    ASSERT_FALSE(without_receipt);
    EXPECT_EQ(without_receipt.error(), "PoE2 写入缺少安装回执");
  }
}

TEST_F(Poe2Index, RestoreWithoutRecordsIsEmptyAndGgpkIsRefused) {
  auto empty = restore_and_save();
  ASSERT_TRUE(empty) << empty.error();
  // An install without records gives an empty view and not an error, so a caller can restore
  // without asking first whether anything was applied.
  EXPECT_EQ(*empty, ledger::RestoreResultView{});
  // An empty file is enough. The refusal comes although the ledger has no records, so this check
  // does not depend on there being something to restore.
  testing::write_bytes(client() / "Content.ggpk", "");
  auto refused = restore_and_save();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "官方客户端安装需要确认: ggpkUnsupported");
}

TEST_F(Poe2Index, AGameUpdateAfterTheApplyKeepsItsIndexAndDropsOurBundles) {
  auto plan = plan_for(std::string(64, 'f'));
  {
    auto ledger = load_poe2_ledger();
    auto applied = apply_prepared_plan(plan, ledger, no_check, "t", {});
    ASSERT_TRUE(applied) << applied.error();
  }
  ASSERT_TRUE(stdfs::exists(client() / "Bundles2" / "LibGGPK3" / "0.bundle.bin"));
  // The update rewrites the game's bundle and index; it knows nothing of ours.
  auto updated = client_description();
  updated.bundles[0].files.push_back({"Data/Update.dat", "update"});
  // Written over the applied client without clearing it, so LibGGPK3/0.bundle.bin still lies there
  // although the new index does not name it.
  fixture::write_client(client(), updated);
  // A twin written from the same description into an empty folder is the expected state. Equality
  // with it shows that the update's index was kept and that our bundles and the backup copy are
  // gone.
  fixture::write_client(home_ / "updated", updated);

  auto restored = restore_and_save();
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->needs_repair, 0u);
  EXPECT_EQ(snapshot_tree(client()), snapshot_tree(home_ / "updated"));
  auto ledger = load_poe2_ledger();
  // With nothing left to undo, the install leaves the saved ledger too; the next test shows the
  // case where it stays.
  EXPECT_FALSE(ledger.ledger_has_install(canonical_client()));
}

TEST_F(Poe2Index, AnIndexPointingAtBundlesNamedLikeOursThatWeDidNotWriteNeedsRepair) {
  auto plan = plan_for(std::string(64, '1'));
  {
    auto ledger = load_poe2_ledger();
    auto applied = apply_prepared_plan(plan, ledger, no_check, "t", {});
    ASSERT_TRUE(applied) << applied.error();
  }
  // Another tool patched the client again with a bundle of its own.
  auto foreign = client_description();
  // The apply writes its bundle as LibGGPK3/0, so number 9 lies in the same folder but is not in
  // our records. The new index points at it, and deleting the folder would break that index.
  foreign.bundles.push_back({"LibGGPK3/9", {{"Data/Other.dat", "other tool"}}, 4096});
  fixture::write_client(client(), foreign);
  const auto before = snapshot_tree(client());

  auto restored = restore_and_save();
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->needs_repair, 1u);
  // The report names the bundle that is not ours, not the index that points at it.
  EXPECT_EQ(restored->needs_repair_files, std::vector<std::string>{"Bundles2/LibGGPK3/9.bundle.bin"});
  // Nothing is restored over a client that needs the game's repair.
  EXPECT_EQ(snapshot_tree(client()), before);
  auto ledger = load_poe2_ledger();
  // The record has to outlive a restore that changed nothing, or our own files could no longer be
  // told from the others.
  EXPECT_TRUE(ledger.ledger_has_install(canonical_client()));
}

TEST_F(Poe2Index, AnUnknownInstallWithTracesOfAnEarlierLocalizationNeedsSteamsCheck) {
  // The ledger has no install here, so the traces on disk are all there is to go by. Both files
  // are empty: their presence decides, not their content.
  for (const auto& trace : {std::string(".ridod-poe2-l10n.lock"), std::string("Bundles2/_.index.bin.ridod-orig")}) {
    SCOPED_TRACE(trace);
    testing::write_bytes(client() / trace, "");
    auto refused = restore_and_save();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "旧汉化需要先还原: steamVerifyRequired");
    stdfs::remove(client() / trace);
  }
  // The folder alone is refused, with no bundle in it.
  stdfs::create_directories(client() / "Bundles2" / "LibGGPK3");
  auto folder = restore_and_save();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "旧汉化需要先还原: steamVerifyRequired");
  stdfs::remove(client() / "Bundles2" / "LibGGPK3");
  // With the last trace removed the same call succeeds again, so the refusals above left nothing
  // behind that blocks the client.
  auto clean = restore_and_save();
  ASSERT_TRUE(clean) << clean.error();
  EXPECT_EQ(*clean, ledger::RestoreResultView{});
}

}  // namespace
}  // namespace ridod::poe_localization::test

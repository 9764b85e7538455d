// The plan registry: one operation per installation, eight plans of 600
// seconds, plans bound to their installation and consumed once, and the
// staging folders that never pile up.
#include <gtest/gtest.h>

#include <thread>

#include "commands/poe_localization/plan_registry.hpp"
#include "commands/poe_localization/localization_fixture.hpp"

namespace ridod::poe_localization::test {
namespace {

// The tests here build a registry of their own, so plans and used nonces do not carry over from
// one test to the next. The helpers take the nonce and the time from the test, which makes plan
// ids predictable and lets minutes pass without waiting.
class Registry : public LocalizationHome {
protected:
  // Fills the whole nonce with one byte, so a test can work out the plan id beforehand with
  // plan_id_of. The time is in seconds.
  PrepareCall call(std::uint8_t nonce_byte, std::uint64_t now, Language language = Language::zh_tw) const {
    PrepareCall c;
    c.root = client();
    c.language = language;
    c.nonce.fill(nonce_byte);
    c.now = now;
    c.plans_dir = plans();
    return c;
  }
  // Uses the helper's call with a pre-check that is not under test and no progress handler. The
  // default empty package list is enough for a zh_tw plan; the zh_cn tests pass a package.
  LocResult<LocalizationPlanView> prepare_in(LocalizationRegistry& registry, const LocalizationLedger& ledger,
                                             std::uint8_t nonce_byte, std::uint64_t now,
                                             const std::vector<CachedPackage>& packages = {},
                                             Language language = Language::zh_tw) {
    return registry.prepare_and_register_plan(call(nonce_byte, now, language), ledger, packages, no_check, codec_, {});
  }
};

TEST_F(Registry, InstallationKeyIgnoresCaseSeparatorsAndTrailingSeparators) {
  // Forward slashes become backslashes, letters become lower case and the trailing slash goes, so
  // two spellings of one folder share one key.
  EXPECT_EQ(installation_key("/Games/PoE/"), "\\games\\poe");
  EXPECT_EQ(installation_key("/games/poe"), installation_key("/GAMES/Poe//"));
}

TEST_F(Registry, PlanLifetimeIsSixHundredSeconds) {
  auto ledger = load_ledger();
  // The limit itself is already too late: a plan made at 1000 is accepted at 1599 and refused at
  // 1600.
  for (const auto& [elapsed, accepted] : std::vector<std::pair<std::uint64_t, bool>>{{599, true}, {600, false}}) {
    // A new registry for each case, because both cases use nonce byte 1 and a registry refuses a
    // nonce it has already seen.
    LocalizationRegistry registry;
    auto view = prepare_in(registry, ledger, 1, 1000);
    ASSERT_TRUE(view) << view.error();
    auto plan = registry.take_prepared_localization_plan(canonical_client(), view->plan_id, false, 1000 + elapsed,
                                                         PlanEdition::poe1);
    EXPECT_EQ(plan.has_value(), accepted) << elapsed;
    if (!accepted) {
      EXPECT_EQ(plan.error(), "汉化计划已过期: expired");
      // Refusing an expired plan also deletes its staging folder.
      EXPECT_FALSE(stdfs::exists(plans() / view->plan_id));
    }
  }
}

TEST_F(Registry, NinthPlanIsRefusedUntilTheFirstExpires) {
  auto ledger = load_ledger();
  LocalizationRegistry registry;
  // The plans are made at 1001 to 1008, so they run out one by one from 1601 to 1608, and none has
  // expired at 1100 when the ninth is asked for.
  for (std::uint8_t i = 1; i <= 8; ++i) ASSERT_TRUE(prepare_in(registry, ledger, i, 1000 + i));
  auto ninth = prepare_in(registry, ledger, 9, 1100);
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), "汉化操作进行中: too many prepared plans");
  // At 1601 the first plan is exactly 600 seconds old and makes room, while the second is 599
  // seconds old and stays. Nonce byte 9 works here, so the refusal at 1100 did not use it up.
  auto later = prepare_in(registry, ledger, 9, 1601);
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(registry.plan_count(), 8u);
  // These thirty-two bytes of 1 are the nonce of the first plan, whose folder must go when the
  // plan expires.
  EXPECT_FALSE(stdfs::exists(plans() / plan_id_of(PlanNonce{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                               1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1})));
  // At 1602 the second plan has expired too, which leaves seven, so the limit of eight cannot be
  // the cause of this refusal. The nonce belongs to the plan made one second earlier.
  auto reused = prepare_in(registry, ledger, 9, 1602);
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error(), "汉化操作进行中: plan nonce reused");
}

// The three refusals come before the successful apply on purpose: they must leave the plan in
// place, and the apply at the end shows that they did.
TEST_F(Registry, PlansAreBoundToTheirInstallationAndEdition) {
  auto ledger = load_ledger();
  LocalizationRegistry registry;
  auto view = prepare_in(registry, ledger, 3, 1000);
  ASSERT_TRUE(view);
  // Written from a client description too, in a folder beside the first, so the take below names
  // an existing installation that is simply not the one the plan was made for.
  fixture::write_client(home_ / "other", client_description());
  auto wrong = registry.take_prepared_localization_plan(stdfs::canonical(home_ / "other"), view->plan_id, true, 1001,
                                                        PlanEdition::poe1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "汉化计划已过期: installation changed");
  // The right folder with the wrong edition gets the same text as the wrong folder.
  auto edition = registry.take_prepared_localization_plan(canonical_client(), view->plan_id, true, 1001,
                                                          PlanEdition::poe2);
  ASSERT_FALSE(edition);
  EXPECT_EQ(edition.error(), "汉化计划已过期: installation changed");
  auto unknown = registry.take_prepared_localization_plan(canonical_client(), std::string(64, '0'), true, 1001,
                                                          PlanEdition::poe1);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "汉化计划已过期: unknown plan");
  // The same folder written another way finds the plan.
  auto right = registry.apply_prepared_localization_plan(
      ApplyCall{client().string() + "/", view->plan_id, false, 1001, "t"}, ledger, {}, no_check, {});
  ASSERT_TRUE(right) << right.error();
  EXPECT_EQ(right->localization.installed_language.value, "zh-TW");
  // A successful apply removes the staging folder as well as the plan.
  EXPECT_FALSE(stdfs::exists(plans() / view->plan_id));
}

TEST_F(Registry, ConfirmationIsUsedUpByAnUnconfirmedApply) {
  auto ledger = load_ledger();
  LocalizationRegistry registry;
  // The package names an index digest of 64 fives, which is not the client's, so the plan needs a
  // confirmation.
  auto package = make_package(std::string(64, '5'), "2.0", {{"Data/Words.dat", "简"}});
  // The same metadata is handed to both applies, so neither can be refused for a changed
  // catalogue.
  std::vector<PackageMetadata> listed{package.metadata};
  auto view = prepare_in(registry, ledger, 4, 1000, {package}, Language::zh_cn);
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(view->requires_irreversible_confirmation);
  // Compared at the end, to show that neither refused apply touched a file of the client.
  const auto before = snapshot_tree(client());
  auto unconfirmed = registry.apply_prepared_localization_plan(ApplyCall{client(), view->plan_id, false, 1001, "t"},
                                                               ledger, listed, no_check, {});
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error(), "本次汉化安装需要确认: this plan");
  // Confirming afterwards is too late. Unlike a wrong folder or edition, a missing confirmation
  // consumes the plan, so the caller has to prepare again.
  auto confirmed = registry.apply_prepared_localization_plan(ApplyCall{client(), view->plan_id, true, 1002, "t"},
                                                             ledger, listed, no_check, {});
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error(), "汉化计划已过期: unknown plan");
  EXPECT_EQ(snapshot_tree(client()), before);
}

// Runs the same package through two plans: one applied against a package list that no longer holds
// it, the other against an unchanged list.
TEST_F(Registry, ConfirmedMismatchIsRecordedAndACatalogueChangeRefused) {
  auto ledger = load_ledger();
  LocalizationRegistry registry;
  auto package = make_package(std::string(64, '5'), "2.0", {{"Data/Words.dat", "简"}});
  auto view = prepare_in(registry, ledger, 5, 1000, {package}, Language::zh_cn);
  ASSERT_TRUE(view);
  // The package was listed at prepare time but the list is empty now. Confirmation does not help
  // here, because it covers the plan's warnings and not a package that has since gone.
  auto changed = registry.apply_prepared_localization_plan(ApplyCall{client(), view->plan_id, true, 1001, "t"},
                                                           ledger, {}, no_check, {});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "汉化包与当前版本不兼容: native catalog changed");
  // Prepares afresh with a new nonce instead of trying the refused plan again.
  view = prepare_in(registry, ledger, 6, 1002, {package}, Language::zh_cn);
  ASSERT_TRUE(view);
  auto status = registry.apply_prepared_localization_plan(ApplyCall{client(), view->plan_id, true, 1003, "t"},
                                                          ledger, {package.metadata}, no_check, {});
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(status->compatibility_confirmation);
  // The status keeps the index digest the package was built for, not the digest of the client it
  // went into.
  EXPECT_EQ(status->compatibility_confirmation->package_source_index_sha256, std::string(64, '5'));
  // Two reasons are recorded: the package was built for another index, and it was made without
  // digests of its source files.
  EXPECT_EQ(status->compatibility_confirmation->reasons,
            (std::vector<LocalizationWarning>{LocalizationWarning::version_mismatch,
                                              LocalizationWarning::legacy_package_unverified_sources}));
}

TEST_F(Registry, ASecondOperationOnTheInstallationFailsAtOnce) {
  LocalizationRegistry registry;
  // The result is kept in a local for the whole test, which keeps the installation taken. If it
  // were dropped, the calls below could succeed.
  auto first = registry.begin_localization_operation(client());
  ASSERT_TRUE(first);
  // The trailing slash gives the same installation key, so another spelling does not get past the
  // lock.
  auto second = registry.begin_localization_operation(client().string() + "/");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "汉化操作进行中: installation");
  // A prepare held up on the plan map by another prepare still fails at
  // once on the same installation.
  auto ledger = load_ledger();
  auto refused = prepare_in(registry, ledger, 7, 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "汉化操作进行中: installation");
}

// Stops one prepare half way, inside its pre-check, and starts another on the same folder
// meanwhile. The second has to come back with an error while the first is still stuck; if it
// waited instead, the test would hang.
TEST_F(Registry, ConcurrentPreparesOnOneInstallation) {
  auto ledger = load_ledger();
  LocalizationRegistry registry;
  // Tells the main thread that the worker has reached the pre-check and so already holds the
  // installation.
  std::atomic<int> started{0};
  std::mutex gate;
  // Locked before the worker starts, so the pre-check cannot slip through early.
  gate.lock();
  PreCheck slow = [&](const stdfs::path&) -> LocResult<void> {
    ++started;
    std::lock_guard wait(gate);
    return ok;
  };
  // Starts as an error, so the final check passes only if the worker really stored a result.
  LocResult<LocalizationPlanView> first = fail(std::string("not run"));
  std::thread worker([&] { first = registry.prepare_and_register_plan(call(8, 1000), ledger, {}, slow, codec_, {}); });
  while (started.load() == 0) std::this_thread::yield();
  // The result is only stored here. A failing ASSERT would return from the test with the worker
  // still joinable, and destroying such a thread ends the process.
  auto second = prepare_in(registry, ledger, 9, 1000);
  // Must come before the join, since the worker is waiting for this mutex. The join then makes it
  // right to read the result the worker wrote.
  gate.unlock();
  worker.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "汉化操作进行中: installation");
  ASSERT_TRUE(first) << first.error();
}

TEST_F(Registry, FailedPrepareLeavesNoStagingFolder) {
  auto ledger = load_ledger();
  LocalizationRegistry registry;
  // A file where the staged bundle would go: staging fails part way.
  const auto id = plan_id_of(PlanNonce{});
  // The plan id comes from the same nonce bytes as the call, so the progress handler can reach
  // into the staging folder while prepare is still running.
  auto view = registry.prepare_and_register_plan(call(0, 1000), ledger, {}, no_check, codec_,
                                                 [&](const LocalizationProgress& p) {
                                                   // Picks the moment when staging has been announced
                                                   // but nothing is completed yet.
                                                   if (p.phase == LocalizationPhase::staging && p.completed == 0) {
                                                     // Puts a plain file where staging needs a folder of
                                                     // that name, so writing the bundle below it cannot
                                                     // work.
                                                     testing::write_bytes(plans() / id / "Bundles2" / "LibGGPK3", "");
                                                   }
                                                 });
  ASSERT_FALSE(view);
  // Only the prefix is compared; the rest of the text is left open.
  EXPECT_TRUE(view.error().starts_with("汉化写入校验失败: ")) << view.error();
  // The whole folder has to go, with the planted file in it.
  EXPECT_FALSE(stdfs::exists(plans() / id));
}

TEST_F(Registry, FirstUseEmptiesThePlansFolderOfAnEarlierRun) {
  // As long as a plan id, so the folder looks like one an earlier run left behind.
  const std::string left(64, 'c');
  testing::write_bytes(plans() / left / "Bundles2" / "_.index.bin", "old plan");
  testing::write_bytes(plans() / "notes.txt", "not ours");
  auto ledger = load_ledger();
  LocalizationRegistry registry;
  // The first prepare triggers the clean-up. It removes the folder named like a plan and leaves
  // the unrelated text file alone.
  ASSERT_TRUE(prepare_in(registry, ledger, 1, 1000));
  EXPECT_FALSE(stdfs::exists(plans() / left));
  EXPECT_TRUE(stdfs::exists(plans() / "notes.txt"));
  // Later prepares in the same run keep each other's folders.
  testing::write_bytes(plans() / left / "x", "");
  // The clean-up must not run again here: by now a folder in this place may belong to a plan that
  // is still waiting to be applied.
  ASSERT_TRUE(prepare_in(registry, ledger, 2, 1000));
  EXPECT_TRUE(stdfs::exists(plans() / left));
}

}  // namespace
}  // namespace ridod::poe_localization::test

namespace ridod::poe_localization::test {
namespace {

class ApplyEntry : public LocalizationHome {};

// Goes through the outer entry point, which is given a ledger path and no time, so it loads the
// ledger and reads the clock by itself.
TEST_F(ApplyEntry, RunsUnderTheLockWithTheLedgerFileAndTheClock) {
  LocalizationRegistry registry;
  PrepareCall call;
  call.root = client();
  call.language = Language::zh_tw;
  call.nonce.fill(7);
  // The plan has to be stamped with the real time. With a small number such as 1000 it would count
  // as expired when the entry point compares it with the system clock.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  call.now = static_cast<std::uint64_t>(now);
  call.plans_dir = plans();
  {
    // This ledger lives only in the inner block and is gone before the entry point opens the same
    // path.
    auto ledger = load_ledger();
    auto view = registry.prepare_and_register_plan(call, ledger, {}, no_check, codec_, {});
    ASSERT_TRUE(view) << view.error();
  }
  std::vector<LocalizationPhase> phases;
  // The package list is supplied by a function, and an empty list is enough for a zh_tw plan.
  ApplyEnvironment environment{ledger_path(), [] { return LocResult<std::vector<PackageMetadata>>(std::vector<PackageMetadata>{}); },
                               no_check, [&](const LocalizationProgress& p) { phases.push_back(p.phase); }};
  auto status = run_poe_localization_apply(registry, environment, client(), plan_id_of(call.nonce), false);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->localization.installed_language.value, "zh-TW");
  ASSERT_TRUE(status->localization.installed_language.verified_at);
  // The exact time is unknown to the test, so only its UTC ending is checked.
  EXPECT_TRUE(status->localization.installed_language.verified_at->ends_with("Z"));
  EXPECT_EQ(phases.back(), LocalizationPhase::complete);
  // Read again from disk, to show that the receipt was saved and not just held in memory.
  auto receipt = load_ledger().find_poe_ledger_entry(canonical_client());
  ASSERT_TRUE(receipt);
  EXPECT_TRUE(receipt->committed);
  auto again = run_poe_localization_apply(registry, environment, client(), plan_id_of(call.nonce), false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "汉化计划已过期: unknown plan");
}

TEST_F(ApplyEntry, ResetRestoresAndRecordsTheBaseline) {
  ResetEnvironment reset{ledger_path(), no_check, {}};
  int facts = 0;
  // Counts the calls. The count is still 1 after a refused reset and a successful one, so the
  // refused one did not record facts.
  reset.record_facts = [&](const stdfs::path&) { ++facts; };
  // A client the program never changed has nothing to restore.
  auto nothing = reset_poe_localization_blocking(reset, client());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "未找到备份文件，无法还原");

  const auto original = snapshot_tree(client());
  {
    auto ledger = load_ledger();
    install_traditional(ledger);
  }
  auto result = reset_poe_localization_blocking(reset, client());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(facts, 1);
  EXPECT_EQ(snapshot_tree(client()), original);
  auto receipt = load_ledger().find_poe_ledger_entry(canonical_client());
  ASSERT_TRUE(receipt);
  // The receipt is kept after a reset, not erased. Source and applied digest are both that of the
  // restored index, and there is no language.
  EXPECT_EQ(receipt->source_index_sha256, index_digest());
  EXPECT_EQ(receipt->applied_index_sha256, index_digest());
  EXPECT_TRUE(receipt->committed);
  EXPECT_FALSE(receipt->language);
  auto ledger = load_ledger();
  auto status = client_localization_status(client(), ledger, {}, "now");
  ASSERT_TRUE(status) << status.error();
  // Because of that receipt the language is known to be none; a client without a receipt reports
  // it as unknown.
  EXPECT_EQ(status->localization.installed_language.value, "none");
  EXPECT_TRUE(status->tw.available);

  // This file turns the client into the single archive layout, which a reset refuses with a text
  // of its own, whatever the ledger holds.
  testing::write_bytes(client() / "Content.ggpk", "");
  auto refused = reset_poe_localization_blocking(reset, client());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "官方客户端无法一键还原，出问题请用官方启动器修复");
}

}  // namespace
}  // namespace ridod::poe_localization::test

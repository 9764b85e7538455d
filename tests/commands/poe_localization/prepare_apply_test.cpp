// Prepare and apply on fixture clients with a real install ledger: what a
// plan stages, what apply writes and records, every refusal before the
// game folder changes, the tracked re-install and the build checks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/restore.hpp"
#include "commands/poe_localization/localization_status.hpp"
#include "commands/poe_localization/staged_client.hpp"
#include "commands/poe_localization/localization_fixture.hpp"
#include "games/poe_bundle/languages_table.hpp"

namespace ridod::poe_localization::test {
namespace {

// Adds nothing to LocalizationHome. It gives the tests a suite name of their own, while the
// client, the ledger path, the plan folder and the codec come from the base.
class PrepareApply : public LocalizationHome {};

// Reads one of the game's virtual files the way an installed client would be read: the index is
// loaded from disk, then the path is looked up through it. An index that does not load records a
// failure and yields an empty string, so the caller's comparison with real text fails as well.
std::string virtual_text(const stdfs::path& root, std::string_view path) {
  auto bytes = testing::read_bytes(root / "Bundles2" / "_.index.bin");
  auto index = load_index_from_bytes(root, Bytes(bytes.begin(), bytes.end()), poe_bundle::poe1_read_limits);
  EXPECT_TRUE(index) << (index ? "" : index.error());
  if (!index) return {};
  auto file = poe_bundle::read_virtual_file(*index, path);
  // There are two ways to have no content, a failed read and a successful read that found no such
  // file. Both become the same marker, so a comparison prints something readable and no empty
  // result is dereferenced.
  if (!file || !*file) return "<missing>";
  return std::string((*file)->begin(), (*file)->end());
}

TEST_F(PrepareApply, TraditionalPlanIsStagedOutsideAndTheClientIsUntouched) {
  auto ledger = load_ledger();
  // The whole tree and the index digest are taken before preparing. The first shows that planning
  // wrote nothing into the client, the second is what the plan has to name as its starting point.
  const auto before = snapshot_tree(client());
  const auto digest = index_digest();
  auto plan = prepare(ledger, Language::zh_tw);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(snapshot_tree(client()), before);
  EXPECT_FALSE(stdfs::exists(ledger_path()));
  EXPECT_EQ(plan->version, "poe-french-slot-v1");
  // Both digests are equal here because the client still has its own index. Over an existing patch
  // the baseline is the original index instead, as the tracked re-install below checks.
  EXPECT_EQ(plan->baseline_digest, digest);
  EXPECT_EQ(plan->source_index_digest, digest);
  EXPECT_FALSE(plan->tracked);
  EXPECT_FALSE(plan->needs_confirmation);
  EXPECT_EQ(plan->expires_at, 1600u);
  ASSERT_EQ(plan->targets.size(), 1u);
  EXPECT_EQ(plan->targets[0].path, "Data/Languages.dat");
  // The plan holds a canonical path, so the expected one is made canonical too; a temporary folder
  // reached through a symbolic link would otherwise compare unequal. The last component is the
  // plan id, which is 64 times 'a' unless a test passes its own.
  EXPECT_EQ(plan->staging_dir, stdfs::canonical(plans()) / std::string(64, 'a'));
  const auto staged = snapshot_tree(plan->staging_dir);
  // The exact count matters as much as the two names: a stray file in staging would pass both
  // lookups below but fail here.
  ASSERT_EQ(staged.size(), 2u);
  EXPECT_TRUE(staged.contains("Bundles2/_.index.bin"));
  EXPECT_TRUE(staged.contains("Bundles2/LibGGPK3/0.bundle.bin"));
  // The receipt already names the digest of the index that apply is going to publish. The apply
  // tests compare the client's index with this same value afterwards.
  EXPECT_EQ(plan->receipt.applied_index_sha256, hex_sha256(staged.at("Bundles2/_.index.bin")));
  EXPECT_FALSE(plan->receipt.committed);
}

TEST_F(PrepareApply, ApplyWritesEverythingRecordsItAndReadsItBack) {
  auto ledger = load_ledger();
  // Taken before the apply, which replaces this file. The same text is used twice below: for the
  // ".bak" sibling and for the index after the restore.
  const auto original_index = read_text(index_file());
  auto plan = prepare(ledger, Language::zh_tw);
  ASSERT_TRUE(plan) << plan.error();
  std::vector<LocalizationProgress> seen;
  auto applied = apply_prepared_plan(*plan, ledger, no_check, "2026-01-01T00:00:00Z",
                                     [&](const LocalizationProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(index_digest(), plan->receipt.applied_index_sha256);
  EXPECT_EQ(read_text(client() / "Bundles2" / "_.index.bin.bak"), original_index);
  // The new index goes through a temporary name that carries the plan id. After a successful apply
  // that name must be gone, since a leftover one makes an apply of the same plan refuse.
  EXPECT_FALSE(stdfs::exists(client() / ("Bundles2/_.index.bin.ridod-" + std::string(64, 'a') + ".tmp")));
  auto patched = client_language_patched(client());
  ASSERT_TRUE(patched);
  EXPECT_TRUE(*patched);
  // The file on disk holds the committed receipt.
  auto reloaded = load_ledger();
  // Looked up in a ledger loaded again from disk, not in the one passed to the apply, so a receipt
  // that was changed in memory and not saved would be noticed.
  auto receipt = reloaded.find_poe_ledger_entry(canonical_client());
  ASSERT_TRUE(receipt);
  EXPECT_TRUE(receipt->committed);
  EXPECT_EQ(receipt->verified_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(receipt->language, Language::zh_tw);
  {
    // The index is parsed again from the client's file, so the verification judges what was
    // published and not an object left over from planning.
    auto bytes = read_text(index_file());
    auto index = load_index_from_bytes(client(), Bytes(bytes.begin(), bytes.end()), poe_bundle::poe1_read_limits);
    ASSERT_TRUE(index);
    EXPECT_TRUE(verify_installed_localization(canonical_client(), reloaded, *receipt, *index));
  }
  // Phases in order: preparing, writing bundle, writing index, verifying.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().phase, LocalizationPhase::preparing);
  EXPECT_EQ(seen.back().phase, LocalizationPhase::verifying);
  EXPECT_EQ(seen.back().completed, 1u);
  // The ledger's restore gives the client's own bytes back.
  auto restored = ledger::restore_originals_from_ledger(ledger_path(), "poe1", ledger::path_text(canonical_client()),
                                                        index_file());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(read_text(index_file()), original_index);
  // The restore has to undo additions as well as replacements: the new bundle is removed together
  // with the folder that was created for it.
  EXPECT_FALSE(stdfs::exists(client() / "Bundles2" / "LibGGPK3"));
}

TEST_F(PrepareApply, SimplifiedPackageReplacesFilesAndSkipsWhatDoesNotFit) {
  auto ledger = load_ledger();
  // The package is tied to this digest, so it has to be taken from the client as it is now, before
  // anything is applied.
  const auto digest = index_digest();
  // The last list runs parallel to the files and holds the digest each source is expected to have.
  // Words matches the game's text. Quests is given the digest of "other" while the game holds
  // "quests of the game", so its source counts as changed. New.dat has no counterpart in the
  // client, so its digest does not matter.
  auto package = make_package(digest, "3.25.1",
                              {{"Data/Words.dat", "简体的词"}, {"Data/Quests.dat", "任务"}, {"Data/New.dat", "新"}},
                              {hex_sha256(std::string_view("words of the game")), hex_sha256(std::string_view("other")),
                               hex_sha256(std::string_view("x"))});
  auto plan = prepare(ledger, Language::zh_cn, {package});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->version, "3.25.1");
  // A file that does not fit is skipped with its reason and does not fail the plan. The skipped
  // ones keep the order of the package.
  ASSERT_EQ(plan->skipped.size(), 2u);
  EXPECT_EQ(plan->skipped[0].path, "Data/Quests.dat");
  EXPECT_EQ(plan->skipped[0].reason, LocalizationPlanProblem::source_changed);
  EXPECT_EQ(plan->skipped[1].path, "Data/New.dat");
  EXPECT_EQ(plan->skipped[1].reason, LocalizationPlanProblem::target_missing);
  // Two targets from a package of three files: Words is the one that fits, and Languages.dat is
  // added by the planner itself and comes first.
  ASSERT_EQ(plan->targets.size(), 2u);
  EXPECT_EQ(plan->targets[0].path, "Data/Languages.dat");
  EXPECT_EQ(plan->targets[1].path, "Data/Words.dat");
  ASSERT_TRUE(apply_prepared_plan(*plan, ledger, no_check, "t", {}));
  EXPECT_EQ(virtual_text(client(), "Data/Words.dat"), "简体的词");
  // The skipped file must still be readable through the new index with the game's own text, so the
  // rewritten index has to keep the records it does not replace.
  EXPECT_EQ(virtual_text(client(), "Data/Quests.dat"), "quests of the game");
}

TEST_F(PrepareApply, PackageRefusals) {
  auto ledger = load_ledger();
  const auto digest = index_digest();
  struct Case {
    std::string name;
    std::vector<CachedPackage> packages;
    Language language;
    // When set, the request is a rollback to that version. It changes the wording of the refusal:
    // the first two cases both lack a package and differ just in this field.
    std::optional<std::string> previous;
    std::string expected;
  };
  // Each expected text is a message for the user, a colon and a technical detail, compared as a
  // whole. The capitals case shows that the reserved Languages path is recognised whatever its
  // case, and "ABC" is too short to be a SHA-256 digest in hex.
  const std::vector<Case> cases = {
      {"no package", {}, Language::zh_cn, std::nullopt, "新版简中包未到: no native package"},
      {"no package for the rollback", {}, Language::zh_cn, "1.0", "没有兼容的上一版汉化: no native package"},
      {"Languages in capitals", {make_package(digest, "1", {{"DATA/LANGUAGES.DAT", "x"}})}, Language::zh_cn,
       std::nullopt, "汉化包与当前版本不兼容: Languages must be generated by the core"},
      {"bad digest", {make_package("ABC", "1", {{"Data/Words.dat", "x"}})}, Language::zh_cn, std::nullopt,
       "汉化包与当前版本不兼容: invalid package description"},
      {"rollback without history", {}, Language::zh_tw, "poe-french-slot-v1", "没有兼容的上一版汉化: no verified history"},
  };
  for (const auto& c : cases) {
    // Called directly because the request needs a previous version, which the other tests' shorter
    // helper is not given. The empty last argument means that no progress callback is passed.
    auto plan = prepare_localization_plan(
        PrepareRequest{client(), c.language, c.previous, plans(), std::string(64, 'b'), 1}, ledger, c.packages, codec_, {});
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error(), c.expected) << c.name;
  }
  // The same client is first planned successfully, so the refusal that follows can come from
  // nothing but the added file. An empty Content.ggpk is enough: its presence decides, not its
  // content.
  auto ggpk = prepare(ledger, Language::zh_tw);
  ASSERT_TRUE(ggpk);
  testing::write_bytes(client() / "Content.ggpk", "");
  auto refused = prepare(ledger, Language::zh_tw, {}, std::string(64, 'c'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "官方客户端安装需要确认: GGPK temporarily unsupported");
}

TEST_F(PrepareApply, PatchedTableWithoutOurReceiptIsRefused) {
  // Builds a client that already carries the patched table while the ledger knows nothing of it.
  // The client is written from scratch, so no backup or receipt exists that could lead back to an
  // original.
  auto patched = poe_bundle::patch_languages_french_slot(standard_languages_bytes());
  ASSERT_TRUE(patched);
  stdfs::remove_all(client());
  fixture::write_client(client(), client_description(patched->bytes));
  auto ledger = load_ledger();
  auto plan = prepare(ledger, Language::zh_tw);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "旧汉化需要先还原: untracked or partial language patch");
}

TEST_F(PrepareApply, PreparingOverOurOwnPatchStartsFromTheOriginalIndex) {
  auto ledger = load_ledger();
  const auto original = index_digest();
  install_traditional(ledger);
  // A second plan over an installed patch needs an id of its own, since the staging folder is
  // named after the id and the first plan used the default one.
  auto again = prepare(ledger, Language::zh_tw, {}, std::string(64, 'b'));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->tracked);
  // The index on disk is the patched one at this point, yet the baseline is the digest taken
  // before the first install. Building on the patched index instead would stack one patch on
  // another and lose the way back.
  EXPECT_EQ(again->baseline_digest, original);
  // The left-over bundle of our first install is reserved: the new one
  // takes the next number.
  EXPECT_TRUE(stdfs::exists(again->staging_dir / "Bundles2" / "LibGGPK3" / "1.bundle.bin"));
  ASSERT_TRUE(apply_prepared_plan(*again, ledger, no_check, "t2", {}));
  EXPECT_EQ(index_digest(), again->receipt.applied_index_sha256);
  // Bundle 0 was still in place while the second plan was prepared, which is why that plan took
  // number 1. Once the new index is published, the old bundle belongs to nothing and has to be
  // gone.
  EXPECT_FALSE(stdfs::exists(client() / "Bundles2" / "LibGGPK3" / "0.bundle.bin"));
  auto status = client_localization_status(client(), ledger, {}, "now");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->localization.installed_language.value, "zh-TW");
  EXPECT_EQ(status->localization.installed_language.state, FactState::ok);

  // A backup that no longer is the recorded original is refused.
  testing::write_bytes(client() / "Bundles2" / "_.index.bin.bak", "changed");
  auto refused = prepare(ledger, Language::zh_tw, {}, std::string(64, 'c'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "旧汉化需要先还原: original index differs");
}

TEST_F(PrepareApply, RefusalsBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    // Runs between prepare and apply, to change the client or the staged files behind the plan's
    // back.
    std::function<void(const LocalizationPlan&)> spoil;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"game updated its index",
       [&](const LocalizationPlan&) {
         stdfs::remove_all(client());
         auto description = client_description();
         // One more file in the first bundle gives the client a different index, so its digest is
         // no longer the source digest the plan recorded.
         description.bundles[0].files.push_back({"Data/Update.dat", "update"});
         fixture::write_client(client(), description);
       },
       "汉化计划已过期: source index changed"},
      {"staged bundle edited",
       [&](const LocalizationPlan& plan) {
         const auto bundle = plan.staging_dir / "Bundles2" / "LibGGPK3" / "0.bundle.bin";
         flip_last_byte(bundle);
       },
       "汉化写入校验失败: Bundles2/LibGGPK3/0.bundle.bin"},
      {"leftover temporary index",
       [&](const LocalizationPlan& plan) {
         // The name has to be built from this plan's id, because the apply looks for its own
         // temporary file. The content does not matter.
         testing::write_bytes(client() / ("Bundles2/_.index.bin.ridod-" + plan.plan_id + ".tmp"), "old");
       },
       "汉化计划已过期: temporary destination exists"},
      {"bundle destination appeared",
       [&](const LocalizationPlan&) { testing::write_bytes(client() / "Bundles2/LibGGPK3/0.bundle.bin", "x"); },
       "汉化计划已过期: new bundle destination exists"},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(client());
    fixture::write_client(client(), client_description());
    stdfs::remove(ledger_path());
    auto ledger = load_ledger();
    // The position of the case in the vector becomes the last character of the id, for example 63
    // times 'd' and then "2" for the third case. That keeps the id at 64 characters for up to ten
    // cases; an eleventh would make it one longer.
    auto plan = prepare(ledger, Language::zh_tw, {}, std::string(63, 'd') + std::to_string(&c - cases.data()));
    ASSERT_TRUE(plan) << c.name << ": " << plan.error();
    c.spoil(*plan);
    // Taken after the spoiling, which may itself have changed the client. What is compared is the
    // effect of the refused apply alone.
    const auto before = snapshot_tree(client());
    auto applied = apply_prepared_plan(*plan, ledger, no_check, "t", {});
    ASSERT_FALSE(applied) << c.name;
    EXPECT_EQ(applied.error(), c.expected) << c.name;
    EXPECT_EQ(snapshot_tree(client()), before) << c.name;
    // A refusal at this stage must not leave a receipt in the ledger either, or the client would
    // later count as patched by us.
    EXPECT_FALSE(ledger.find_poe_ledger_entry(canonical_client())) << c.name;
  }
}

// The running-game check failing at each of its calls: whatever was
// written is known to the ledger, whose restore gives the client back.
TEST_F(PrepareApply, PreCheckFailingMidWriteLeavesARestorableClient) {
  for (int failing_call = 1; failing_call <= 6; ++failing_call) {  // the six checks of a one-bundle apply
    // Every round starts from a fresh client and no ledger, so a record or backup left by the
    // previous failing call cannot help this round's restore.
    stdfs::remove_all(client());
    fixture::write_client(client(), client_description());
    stdfs::remove(ledger_path());
    const auto original = snapshot_tree(client());
    auto ledger = load_ledger();
    auto plan = prepare(ledger, Language::zh_tw, {}, std::string(63, 'e') + std::to_string(failing_call));
    ASSERT_TRUE(plan) << plan.error();
    int calls = 0;
    // Counts its calls and refuses at exactly one of them. With failing_call 3, for instance, the
    // first two checks pass and the third stops the apply with whatever has been written by then.
    PreCheck check = [&](const stdfs::path&) -> LocResult<void> {
      if (++calls == failing_call) return fail(std::string("游戏正在运行，请先关闭游戏再安装或还原汉化"));
      return ok;
    };
    auto applied = apply_prepared_plan(*plan, ledger, check, "t", {});
    ASSERT_FALSE(applied) << failing_call;
    // Just the end of the message is compared, because the apply may put text of its own in front
    // of the check's message, depending on the step.
    EXPECT_TRUE(applied.error().ends_with("游戏正在运行，请先关闭游戏再安装或还原汉化")) << applied.error();
    auto restored = ledger::restore_originals_from_ledger(ledger_path(), "poe1",
                                                          ledger::path_text(canonical_client()), index_file());
    // An apply stopped early may not have made a backup yet, and then the restore has nothing to
    // work with and says so. That one error is accepted; the tree comparison below holds in either
    // case.
    if (!restored) {
      EXPECT_EQ(restored.error(), "未找到备份文件，无法还原") << failing_call;
    }
    EXPECT_EQ(snapshot_tree(client()), original) << failing_call;
  }
}

// A new bundle whose bytes change after it was written and read back (the
// fifth check runs once the bundle phase is over, the sixth once the
// temporary index is written) is still refused: the published files are
// read back through the new index before anything is committed.
TEST_F(PrepareApply, ABundleChangedAfterItsReadBackIsRefusedBeforeTheCommit) {
  for (int changing_call : {5, 6}) {
    stdfs::remove_all(client());
    fixture::write_client(client(), client_description());
    stdfs::remove(ledger_path());
    auto ledger = load_ledger();
    auto package = make_package(index_digest(), "1.0", {{"Data/Words.dat", "简体的词"}},
                                {hex_sha256(std::string_view("words of the game"))});
    auto plan = prepare(ledger, Language::zh_cn, {package}, std::string(63, 'c') + std::to_string(changing_call));
    ASSERT_TRUE(plan) << plan.error();
    stdfs::path bundle;
    // The plan's physical records are the index and the new bundle. The one that is not the index
    // gives the bundle's place in the client, known before the apply has written it.
    for (const auto& record : plan->physical) {
      if (record.path != poe_bundle::index_path) bundle = client() / record.path;
    }
    ASSERT_FALSE(bundle.empty());
    int calls = 0;
    // This check lets the game pass every time. It serves as a hook at a known moment: at the
    // chosen call the bundle is already on disk, and one flipped byte keeps its length.
    PreCheck check = [&](const stdfs::path&) -> LocResult<void> {
      if (++calls == changing_call) flip_last_byte(bundle);
      return ok;
    };
    auto applied = apply_prepared_plan(*plan, ledger, check, "t", {});
    ASSERT_FALSE(applied) << changing_call;
    EXPECT_TRUE(applied.error().starts_with("汉化写入校验失败:")) << applied.error();
    // The receipt is on disk although the apply failed, because it is saved before the work is
    // finished. Its uncommitted state tells an interrupted install from a completed one.
    auto receipt = load_ledger().find_poe_ledger_entry(canonical_client());
    ASSERT_TRUE(receipt) << changing_call;
    EXPECT_FALSE(receipt->committed) << changing_call;
  }
}

// A written bundle's read-back stands only with its record's size and
// digest both: other bytes at the right length are refused as surely as a
// file of another length, whatever its digest.
TEST(BundleReadBack, StandsOnlyWithTheRecordsSizeAndDigestBoth) {
  // The record describes the three bytes "new". Each case below changes the size, the digest or
  // both against it.
  const Payload record{"Bundles2/LibGGPK3/0.bundle.bin", 3, hex_sha256(std::string_view("new")), std::nullopt};
  struct Case {
    std::string name;
    FileDigest back;
    bool stands;
  };
  // The third case pairs the correct digest with size 4, which no real file could give. It shows
  // that the size is compared on its own and not taken as implied by the digest. The last case is
  // a consistent description of two bytes, so both halves differ.
  const std::vector<Case> cases = {
      {"the record's bytes", {3, hex_sha256(std::string_view("new"))}, true},
      {"other bytes at the right size", {3, hex_sha256(std::string_view("old"))}, false},
      {"the right digest at another size", {4, hex_sha256(std::string_view("new"))}, false},
      {"a file cut short", {2, hex_sha256(std::string_view("ne"))}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = verify_read_back(c.back, record);
    if (c.stands) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), "汉化写入校验失败: Bundles2/LibGGPK3/0.bundle.bin");
    }
  }
}

// A new bundle that does not read back as its record says is refused by
// its own read-back, before the index is touched; the ledger's restore then
// gives the client's own bytes back, byte for byte. Both halves of the
// record count: other bytes at the same length (the disk gave back
// something else), and the file's own digest at a length the record does
// not name. No file of another length has the same digest, so that row
// holds the apply at its read-back and has the record the read-back is
// checked against name one byte more than was written, its digest kept.
TEST_F(PrepareApply, ABundleThatReadsBackWithOtherBytesIsRefusedAndTheClientRestored) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the changes capture nothing; what they need is
    // passed in. One changes the file on disk, the other the record in memory.
    void (*change)(const stdfs::path& bundle, Payload& record);
  };
  const Case cases[] = {
      {"other bytes at the right size", [](const stdfs::path& bundle, Payload&) { flip_last_byte(bundle); }},
      {"the right digest at another size", [](const stdfs::path&, Payload& record) { record.size += 1; }},
  };
  // Taken once for both rounds. Each round ends by comparing the restored client with it, so the
  // second one starts from the same state as the first.
  const auto original = snapshot_tree(client());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rounds prepare under the same default plan id, so what the earlier one left has to be
    // cleared first.
    forget_plans();
    auto ledger = load_ledger();
    auto plan = prepare(ledger, Language::zh_tw);
    ASSERT_TRUE(plan) << plan.error();
    // Points into the plan's own receipt, so a change made through it during the apply is seen by
    // the read-back check. The pointer stays valid as long as that vector is not resized.
    Payload* record = nullptr;
    for (auto& p : plan->receipt.physical) {
      if (p.path != poe_bundle::index_path) record = &p;
    }
    ASSERT_NE(record, nullptr);
    // Path and size are copied before the changer thread starts, because the second case raises
    // record->size by one. The length check after the apply needs the size that was really
    // written.
    const std::string bundle = record->path;
    const auto written_size = record->size;
    // The read-back held until the bundle or its record is changed.
    const auto hold = home_ / "hold";
    // The hold file pauses the apply at the named point for as long as it exists, and a ".reached"
    // file beside it tells that the point has been reached. A marker left from the previous round
    // is removed, or the changer would act too early.
    testing::write_bytes(hold, "hold");
    stdfs::remove(hold.string() + ".reached");
    ::setenv("RIDOD_HOLD_AT", std::string(apply_crash::bundle_read_back).c_str(), 1);
    ::setenv("RIDOD_HOLD_FILE", hold.c_str(), 1);
    bool reached = false;
    std::thread changer([&] {
      // Waits at most 60 seconds, looking every 5 milliseconds. An apply that ends before it gets
      // to the hold makes the changer wait out the whole time, but the test then fails instead of
      // hanging.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!stdfs::exists(hold.string() + ".reached") && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Looked at again because the loop also ends at the deadline. Without the marker nothing is
      // changed, as the apply could be at any step and the record must not be edited while it is
      // being read.
      reached = stdfs::exists(hold.string() + ".reached");
      if (reached) c.change(client() / bundle, *record);
      // Removed whether or not the point was reached: a held apply goes on when this file
      // disappears.
      stdfs::remove(hold);
    });
    auto applied = apply_prepared_plan(*plan, ledger, no_check, "t", {});
    // The join comes before any assertion, since a failed ASSERT leaves the function and
    // destroying a joinable thread ends the process. It also makes the plain bool safe to read
    // here. The variables are cleared right after it, so they do not reach later tests.
    changer.join();
    ::unsetenv("RIDOD_HOLD_AT");
    ::unsetenv("RIDOD_HOLD_FILE");
    ASSERT_TRUE(reached);
    EXPECT_EQ(stdfs::file_size(client() / bundle), written_size) << "the bundle keeps the length it was written at";
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "汉化写入校验失败: " + bundle);
    // The bundle is refused at its own read-back, so the index must still be the original one: the
    // client has not been pointed at the bad bundle.
    EXPECT_EQ(read_text(index_file()), original.at("Bundles2/_.index.bin"));
    auto receipt = load_ledger().find_poe_ledger_entry(canonical_client());
    ASSERT_TRUE(receipt);
    EXPECT_FALSE(receipt->committed);

    auto restored = ledger::restore_originals_from_ledger(ledger_path(), "poe1", ledger::path_text(canonical_client()),
                                                          index_file());
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(snapshot_tree(client()), original);
  }
}

// The ledger records, for every file the apply wrote, the fingerprint of
// the bytes on disk (the read-back's proof stands in for a second hash),
// so nothing counts as drifted right after an install.
TEST_F(PrepareApply, TheLedgerRecordsTheFingerprintOfEveryFileAsItIsOnDisk) {
  auto ledger = load_ledger();
  // Both expected digests match the game's texts this time, so both files are replaced and nothing
  // is skipped.
  auto package = make_package(index_digest(), "1.0", {{"Data/Words.dat", "简体的词"}, {"Data/Quests.dat", "任务"}},
                              {hex_sha256(std::string_view("words of the game")),
                               hex_sha256(std::string_view("quests of the game"))});
  auto plan = prepare(ledger, Language::zh_cn, {package});
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_TRUE(apply_prepared_plan(*plan, ledger, no_check, "t", {}));
  const auto saved = load_ledger();
  const auto root = ledger::path_text(canonical_client());
  for (const auto& record : plan->physical) {
    const auto file = canonical_client() / record.path;
    const auto text = ledger::path_text(file);
    const ledger::Entry* entry = nullptr;
    // Entries are found by the text form of their path, so the path searched for has to be built
    // from the canonical client and converted in the same way as the ledger does it.
    for (const auto& e : saved.ledger().entries) {
      if (e.path == text) entry = &e;
    }
    ASSERT_NE(entry, nullptr) << record.path;
    ASSERT_TRUE(entry->written) << record.path;
    // The expected fingerprint is computed from the file on disk at this point, which makes it
    // independent of what the apply passed to the ledger.
    EXPECT_EQ(*entry->written, *ledger::fingerprint_file(file)) << record.path;
    EXPECT_TRUE(entry->committed) << record.path;
  }
  EXPECT_EQ(ledger::detect_install_drift(saved.ledger(), "poe1", root), 0u);
}

// A read-back fingerprint is taken only when its size is the file's: any
// other is no proof of what the file holds, and the file is hashed.
TEST_F(PrepareApply, AReadBackFingerprintIsTakenOnlyWhenItsSizeIsTheFiles) {
  auto ledger = load_ledger();
  const auto root = canonical_client();
  const auto file = root / "Bundles2" / "LibGGPK3" / "read-back.bin";
  const Bytes content{'n', 'e', 'w'};
  // Registered before the file is written, as in an apply: the ledger has to see what the
  // destination holds before that is replaced.
  ASSERT_TRUE(ledger.register_planned_write(root, file, content));
  ASSERT_TRUE(write_file_no_reparse_synced(file, content));
  const auto on_disk = *ledger::fingerprint_file(file);
  // Each pair is the fingerprint handed in and the one that must end up recorded. The file has
  // three bytes: size 3 fits, while sizes 4 and 0 do not and come with a sum that is not the
  // file's, so taking either of them over would show in the comparison.
  const std::vector<std::pair<ledger::Fp, ledger::Fp>> cases = {
      {ledger::Fp{content.size(), on_disk.sum}, on_disk},
      {ledger::Fp{content.size() + 1, "0000000000000000"}, on_disk},
      {ledger::Fp{0, "0000000000000000"}, on_disk},
  };
  for (const auto& [given, recorded] : cases) {
    ledger.note_read_back_file(root, file, given);
    const ledger::Entry* entry = nullptr;
    for (const auto& e : ledger.ledger().entries) {
      if (e.path == ledger::path_text(file)) entry = &e;
    }
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->written);
    EXPECT_EQ(*entry->written, recorded) << given.size;
  }
}

// Registering a destination keeps its original and never takes this
// program's own content for one, whether the new content is known to the
// file or to its ".bak" sibling; a new file with neither gets a record
// without backup and nothing is copied.
TEST_F(PrepareApply, RegisteringADestinationKeepsOriginalsAndSkipsOurOwnContent) {
  const Bytes content{'o', 'u', 'r', 's'};
  const std::string ours(content.begin(), content.end());
  struct Case {
    std::string name;
    std::optional<std::string> file;  // what the destination holds, if it exists
    std::optional<std::string> bak;   // what its ".bak" sibling holds, if it exists
    bool backup_recorded;
    std::optional<std::string> bak_after;
  };
  // The middle case records a backup although no ".bak" file is made, because our own content is
  // not copied as an original. In the fourth case the sibling holds our content and is removed,
  // with no backup recorded. In the last one the older sibling wins: it is kept as it is and not
  // overwritten with what the file holds now.
  const std::vector<Case> cases = {
      {"new file", std::nullopt, std::nullopt, false, std::nullopt},
      {"original file", "original", std::nullopt, true, "original"},
      {"our content, no sibling", ours, std::nullopt, true, std::nullopt},
      {"sibling holding our content", std::nullopt, ours, false, std::nullopt},
      {"sibling holding an original", "original", "older original", true, "older original"},
  };
  for (const auto& c : cases) {
    // An entry from the previous case would be found for the same path, so each case starts with
    // an empty ledger and with neither the file nor its sibling.
    stdfs::remove(ledger_path());
    auto ledger = load_ledger();
    const auto root = canonical_client();
    const auto file = root / "Data" / "register.bin";
    const auto bak = ledger::bak_sibling_path(file);
    stdfs::remove(file);
    stdfs::remove(bak);
    if (c.file) testing::write_bytes(file, *c.file);
    if (c.bak) testing::write_bytes(bak, *c.bak);
    ASSERT_TRUE(ledger.register_planned_write(root, file, content)) << c.name;
    const ledger::Entry* entry = nullptr;
    for (const auto& e : ledger.ledger().entries) {
      if (e.path == ledger::path_text(file)) entry = &e;
    }
    ASSERT_NE(entry, nullptr) << c.name;
    // Whether a backup is recorded and whether the sibling exists are checked apart, because the
    // two answers differ for a file that already holds our content.
    EXPECT_EQ(entry->backup.has_value(), c.backup_recorded) << c.name;
    EXPECT_EQ(stdfs::exists(bak), c.bak_after.has_value()) << c.name;
    if (c.bak_after && stdfs::exists(bak)) {
      EXPECT_EQ(read_text(bak), *c.bak_after) << c.name;
    }
  }
}

TEST_F(PrepareApply, StagingInsideTheInstallationIsRefused) {
  auto ledger = load_ledger();
  // The folder is created first, so the refusal is about where it lies and not about a missing
  // directory. Staging there would change the game folder before any apply.
  stdfs::create_directories(client() / "plans");
  auto plan = prepare_localization_plan(
      PrepareRequest{client(), Language::zh_tw, std::nullopt, client() / "plans", std::string(64, 'f'), 1}, ledger, {},
      codec_, {});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "汉化包与当前版本不兼容: staging must be outside game installation");
}

TEST_F(PrepareApply, LeftOverLibGgpkBundlesReserveTheirNames) {
  // The ledger has no record of this bundle, but its number is taken all the same, so a file of
  // unknown origin is not overwritten. The text file beside it does not have the form of a bundle
  // name and reserves nothing.
  testing::write_bytes(client() / "Bundles2" / "LibGGPK3" / "0.bundle.bin", "foreign");
  testing::write_bytes(client() / "Bundles2" / "LibGGPK3" / "notes.txt", "ignored");
  auto ledger = load_ledger();
  auto plan = prepare(ledger, Language::zh_tw);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_TRUE(stdfs::exists(plan->staging_dir / "Bundles2" / "LibGGPK3" / "1.bundle.bin"));
  EXPECT_FALSE(stdfs::exists(plan->staging_dir / "Bundles2" / "LibGGPK3" / "0.bundle.bin"));
}

TEST_F(PrepareApply, NoReplacementsPredictNoBundle) {
  auto ledger = load_ledger();
  // Calls the build step directly with hand-made inputs, which allows a plan without any
  // replacement. A prepared plan has at least the Languages table.
  PlanInputs inputs;
  inputs.root = canonical_client();
  auto bytes = read_text(index_file());
  inputs.baseline_index = Bytes(bytes.begin(), bytes.end());
  inputs.baseline_digest = hex_sha256(bytes);
  auto plan = build_localization_patch(std::move(inputs), ledger, plans(), std::string(64, '1'), 5, codec_, {});
  ASSERT_TRUE(plan) << plan.error();
  // The single physical record is the index; no empty bundle is planned when there is nothing to
  // put into it.
  EXPECT_EQ(plan->physical.size(), 1u);
  EXPECT_TRUE(plan->targets.empty());
}

TEST_F(PrepareApply, TwoTargetsOfOneNameInAnyCaseCollide) {
  auto ledger = load_ledger();
  PlanInputs inputs;
  inputs.root = canonical_client();
  auto bytes = read_text(index_file());
  inputs.baseline_index = Bytes(bytes.begin(), bytes.end());
  // The two paths differ in case alone and name the same virtual file. With different contents,
  // accepting both would leave it to their order which one the game reads.
  inputs.replacements = {{"Data/Words.dat", Bytes{1}}, {"data/words.dat", Bytes{2}}};
  auto plan = build_localization_patch(std::move(inputs), ledger, plans(), std::string(64, '2'), 5, codec_, {});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "汉化包与当前版本不兼容: duplicate virtual target");
}

}  // namespace
}  // namespace ridod::poe_localization::test

namespace ridod::poe_localization::test {
namespace {

// A second suite on the same base, for the checks made while a plan is built.
class BuildProof : public LocalizationHome {};

// The written index is compared with the baseline it claims to start
// from: any record changed outside the replacements, and any count that
// moved, stops the plan.
TEST_F(BuildProof, ChangesOutsideTheTargetsAreRefused) {
  auto ledger = load_ledger();
  auto bytes = read_text(index_file());
  struct Case {
    std::string name;
    std::function<void(fixture::ClientDescription&)> other;
    std::string detail;
  };
  // Each change breaks a different rule. One "!" makes the first bundle a byte longer with the
  // same number of files. The swap keeps the bundle's content size and moves records to other
  // offsets. The added file makes the bundle longer as well, yet the count is what gets reported,
  // so counts are compared before bundle records.
  const std::vector<Case> cases = {
      {"a bundle of another size",
       [](fixture::ClientDescription& d) { d.bundles[0].files[1].content += "!"; },
       "汉化写入校验失败: original bundle record changed"},
      {"records at other places",
       [](fixture::ClientDescription& d) { std::swap(d.bundles[0].files[2], d.bundles[0].files[3]); },
       "汉化写入校验失败: full index diff outside complete target list"},
      {"one file more",
       [](fixture::ClientDescription& d) { d.bundles[0].files.push_back({"Data/More.dat", "more"}); },
       "汉化写入校验失败: index cardinality changed"},
  };
  for (const auto& c : cases) {
    auto description = client_description();
    c.other(description);
    const auto other = home_ / ("other-" + std::to_string(&c - cases.data()));
    fixture::write_client(other, description);
    auto other_bytes = read_text(other / "Bundles2" / "_.index.bin");
    auto claimed = load_index_from_bytes(other, Bytes(other_bytes.begin(), other_bytes.end()), poe_bundle::poe1_read_limits);
    ASSERT_TRUE(claimed) << claimed.error();
    PlanInputs inputs;
    inputs.root = canonical_client();
    // The bytes to patch come from the real client while the parsed baseline set below comes from
    // the altered one. This mismatch is what the build has to notice, since the replacement itself
    // is a proper one.
    inputs.baseline_index = Bytes(bytes.begin(), bytes.end());
    inputs.replacements = {{"Data/Words.dat", Bytes{'n', 'e', 'w'}}};
    inputs.baseline = std::move(*claimed);
    auto plan = build_localization_patch(std::move(inputs), ledger, plans(),
                                         std::string(63, '4') + std::to_string(&c - cases.data()), 5, codec_, {});
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error(), c.detail) << c.name;
  }
}

TEST_F(BuildProof, ProgressOfAPlanInOrder) {
  auto ledger = load_ledger();
  std::vector<LocalizationProgress> seen;
  auto plan = prepare_localization_plan(request(Language::zh_tw), ledger, {}, codec_,
                                        [&](const LocalizationProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(plan) << plan.error();
  std::vector<LocalizationPhase> phases;
  for (const auto& p : seen) {
    // A phase may report many times, so repeats in a row are reduced to one. A phase that came
    // back after another would still appear twice and break the expected order.
    if (phases.empty() || phases.back() != p.phase) phases.push_back(p.phase);
  }
  EXPECT_EQ(phases, (std::vector<LocalizationPhase>{LocalizationPhase::compressing_bundle,
                                                    LocalizationPhase::compressing_index, LocalizationPhase::verifying,
                                                    LocalizationPhase::staging}));
  // Staging ends at two of two, the files such a plan stages: the index and one bundle.
  EXPECT_EQ(seen.back(), (LocalizationProgress{2, std::nullopt, std::nullopt, std::nullopt, 2, LocalizationPhase::staging}));
  // The first report is from compressing the bundle. The current item is counted from one, so a
  // single item reads as 1 of 1.
  const auto& bundle = seen.front();
  EXPECT_EQ(bundle.total, 1u);
  EXPECT_EQ(bundle.current, 1u);
}

}  // namespace
}  // namespace ridod::poe_localization::test

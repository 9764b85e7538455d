// The apply over a client the ledger already knows, and its checks of the
// game's own table: our earlier patch is restored first; a restore that
// does not give the plan's starting index back stops the apply; a failure
// after the restore but before any write leaves a committed record of the
// clean client; a Languages table changed since the prepare (same
// length, so the index is the same) is refused before anything is written;
// and each install over the last keeps the last eight in its history.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>

#include "commands/poe_localization/localization_fixture.hpp"
#include "commands/poe_localization/localization_status.hpp"
#include "commands/poe_localization/staged_client.hpp"
#include "games/poe_bundle/languages_table.hpp"

namespace ridod::poe_localization::test {
namespace {

class TrackedApply : public LocalizationHome {};

constexpr std::string_view game_running = "游戏正在运行，请先关闭游戏再安装或还原汉化";

TEST_F(TrackedApply, AnotherTableOfTheSameLengthIsRefusedBeforeAnyWrite) {
  auto ledger = load_ledger();
  auto plan = prepare(ledger, Language::zh_tw);
  ASSERT_TRUE(plan) << plan.error();
  const auto index_before = index_digest();

  auto rows = fixture::standard_languages();
  ASSERT_FALSE(rows.empty());
  ASSERT_FALSE(rows.back().native_name.empty());
  rows.back().native_name.back() = rows.back().native_name.back() == u'x' ? u'y' : u'x';
  stdfs::remove_all(client());
  fixture::write_client(client(), client_description(fixture::serialize_languages(rows, false)));
  ASSERT_EQ(index_digest(), index_before);
  const auto before = snapshot_tree(client());

  auto applied = apply_prepared_plan(*plan, ledger, no_check, "t", {});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "汉化计划已过期: source Languages changed");
  EXPECT_EQ(snapshot_tree(client()), before);
  EXPECT_FALSE(ledger.find_poe_ledger_entry(canonical_client()));
}

TEST_F(TrackedApply, OurEarlierPatchIsRestoredFirstAndMustGiveTheStartingIndexBack) {
  auto ledger = load_ledger();
  install_traditional(ledger);
  auto plan = prepare(ledger, Language::zh_tw, {}, std::string(64, 'b'));
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_TRUE(plan->tracked);
  // The ledger's copy of the game's index is changed by hand after the
  // prepare checked it.
  const auto copy = client() / "Bundles2" / "_.index.bin.bak";
  ASSERT_TRUE(stdfs::exists(copy));
  flip_last_byte(copy);

  std::vector<LocalizationPhase> phases;
  auto applied = apply_prepared_plan(*plan, ledger, no_check, "t2",
                                     [&](const LocalizationProgress& p) { phases.push_back(p.phase); });
  ASSERT_FALSE(applied);
  EXPECT_TRUE(std::find(phases.begin(), phases.end(), LocalizationPhase::restoring) != phases.end());
  // Tracked: the refusal is a write failure, prefixed once.
  EXPECT_EQ(applied.error(), "汉化写入校验失败: restored baseline differs");
  EXPECT_FALSE(stdfs::exists(client() / "Bundles2" / "LibGGPK3" / "1.bundle.bin"));
}

// Memory the system refuses once a bundle is written is a failure of the
// write: told with the write failure's prefix, the ledger saved with what
// was written, so the client's own files come back.
TEST_F(TrackedApply, AMemoryRefusalAfterABundleWasWrittenIsAWriteFailure) {
  auto ledger = load_ledger();
  const auto original = snapshot_tree(client());
  auto plan = prepare(ledger, Language::zh_tw);
  ASSERT_TRUE(plan) << plan.error();
  bool wrote_bundle = false;
  PreCheck check = [&](const stdfs::path&) -> LocResult<void> {
    if (wrote_bundle) throw std::bad_alloc();
    return ok;
  };
  auto applied = apply_prepared_plan(*plan, ledger, check, "t", [&](const LocalizationProgress& p) {
    if (p.phase == LocalizationPhase::writing_bundle && p.completed > 0) wrote_bundle = true;
  });
  ASSERT_TRUE(wrote_bundle);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), std::string("汉化写入校验失败: 可用内存不足: ") + std::bad_alloc().what());
  EXPECT_NE(snapshot_tree(client()), original);

  auto reloaded = load_ledger();
  const auto receipt = reloaded.find_poe_ledger_entry(canonical_client());
  ASSERT_TRUE(receipt);
  EXPECT_FALSE(receipt->committed);
  ASSERT_TRUE(reloaded.restore_install_from_ledger(canonical_client()));
  EXPECT_EQ(snapshot_tree(client()), original);
}

// The real ledger, where the system refuses memory once: in the record of
// a bundle's read-back, or in the save of the ledger after it.
enum class RefusedStep : std::uint8_t { read_back_record, ledger_save_after_read_back };

class LedgerRefusingMemory final : public ForwardingLedger {
public:
  LedgerRefusingMemory(InstallLedgerStore& inner, RefusedStep step) : ForwardingLedger(inner), step_(step) {}

  void note_read_back_file(const stdfs::path& root, const stdfs::path& file, const ledger::Fp& read_back) override {
    read_back_seen_ = true;
    if (step_ == RefusedStep::read_back_record) refuse_once();
    ForwardingLedger::note_read_back_file(root, file, read_back);
  }
  LocResult<void> persist_ledger() override {
    if (step_ == RefusedStep::ledger_save_after_read_back && read_back_seen_) refuse_once();
    return ForwardingLedger::persist_ledger();
  }
  bool refused() const { return refused_; }

private:
  void refuse_once() {
    if (refused_) return;
    refused_ = true;
    throw std::bad_alloc();
  }
  RefusedStep step_;
  bool read_back_seen_ = false;
  bool refused_ = false;
};

// Refused memory in the bundle's read-back or in the ledger's save right
// after it takes the same road as a refusal in a check: a write failure,
// the ledger saved with what was written, the client's files recoverable.
TEST_F(TrackedApply, AMemoryRefusalInTheReadBackOrTheLedgersSaveIsAWriteFailure) {
  const struct {
    const char* what;
    RefusedStep step;
  } cases[] = {
      {"the read-back's record", RefusedStep::read_back_record},
      {"the ledger's save after the read-back", RefusedStep::ledger_save_after_read_back},
  };
  const auto original = snapshot_tree(client());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = load_ledger();
    auto plan = prepare(store, Language::zh_tw);
    ASSERT_TRUE(plan) << plan.error();
    LedgerRefusingMemory ledger(store, c.step);
    auto applied = apply_prepared_plan(*plan, ledger, no_check, "t", {});
    ASSERT_TRUE(ledger.refused());
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), std::string("汉化写入校验失败: 可用内存不足: ") + std::bad_alloc().what());
    EXPECT_NE(snapshot_tree(client()), original);

    auto reloaded = load_ledger();
    const auto receipt = reloaded.find_poe_ledger_entry(canonical_client());
    ASSERT_TRUE(receipt);
    EXPECT_FALSE(receipt->committed);
    ASSERT_TRUE(reloaded.restore_install_from_ledger(canonical_client()));
    EXPECT_EQ(snapshot_tree(client()), original);
    forget_plans();
  }
}

TEST_F(TrackedApply, AFailureAfterTheRestoreBeforeAnyWriteRecordsTheCleanClient) {
  auto ledger = load_ledger();
  const auto original = snapshot_tree(client());
  const auto original_digest = index_digest();
  install_traditional(ledger);
  auto plan = prepare(ledger, Language::zh_tw, {}, std::string(64, 'c'));
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_TRUE(plan->tracked);

  // The game starts between the restore and the first write (the third
  // check of the apply).
  int calls = 0;
  PreCheck check = [&](const stdfs::path&) -> LocResult<void> {
    if (++calls == 3) return fail(std::string(game_running));
    return ok;
  };
  auto applied = apply_prepared_plan(*plan, ledger, check, "2026-12-19T12:00:00Z", {});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "汉化写入校验失败: " + std::string(game_running));
  EXPECT_EQ(snapshot_tree(client()), original);

  auto reloaded = load_ledger();
  const auto receipt = reloaded.find_poe_ledger_entry(canonical_client());
  ASSERT_TRUE(receipt);
  EXPECT_TRUE(receipt->committed);
  EXPECT_FALSE(receipt->language);
  EXPECT_FALSE(receipt->version);
  EXPECT_EQ(receipt->applied_index_sha256, original_digest);
  EXPECT_EQ(receipt->source_index_sha256, original_digest);
  EXPECT_TRUE(receipt->files.empty());
  EXPECT_TRUE(receipt->physical.empty());
  EXPECT_EQ(receipt->verified_at, "2026-12-19T12:00:00Z");
  ASSERT_TRUE(receipt->clean_restore);
  EXPECT_EQ(*receipt->clean_restore,
            (std::vector<std::string>{"Bundles2/LibGGPK3/1.bundle.bin", "Bundles2/_.index.bin",
                                      "Bundles2/_.index.bin.ridod-" + plan->plan_id + ".tmp"}));
  // The clean record reads as a client without our patch.
  auto status = client_localization_status(client(), reloaded, {}, "now");
  ASSERT_TRUE(status) << status.error();
  EXPECT_NE(status->localization.installed_language.value, "zh-TW");
}

TEST_F(TrackedApply, TheHistoryKeepsTheLastEightInstalls) {
  auto ledger = load_ledger();
  const auto original = index_digest();
  for (int k = 1; k <= 10; ++k) {
    SCOPED_TRACE(k);
    auto package = make_package(original, std::to_string(k), {{"Data/Words.dat", "简体 " + std::to_string(k)}},
                                {hex_sha256(std::string_view("words of the game"))});
    auto plan = prepare(ledger, Language::zh_cn, {package}, std::string(63, 'a') + std::to_string(k % 10));
    ASSERT_TRUE(plan) << plan.error();
    auto applied = apply_prepared_plan(*plan, ledger, no_check, "t", {});
    ASSERT_TRUE(applied) << applied.error();
  }
  const auto receipt = load_ledger().find_poe_ledger_entry(canonical_client());
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->version, "10");
  std::vector<std::string> versions;
  for (const auto& v : receipt->history) {
    EXPECT_EQ(v.language, Language::zh_cn);
    EXPECT_EQ(v.source_index_sha256, original);
    versions.push_back(v.version);
  }
  EXPECT_EQ(versions, (std::vector<std::string>{"2", "3", "4", "5", "6", "7", "8", "9"}));
}

}  // namespace
}  // namespace ridod::poe_localization::test

// The apply killed at each of its points, as a power cut would end it: the
// ledger's restore then gives the client's own bytes back, and a fresh
// plan applies to the end. A killed prepare leaves the game folder as it
// was.
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/ledger/restore.hpp"
#include "commands/poe_localization/localization_fixture.hpp"
#include "commands/poe_localization/localization_status.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"

namespace ridod::poe_localization::test {
namespace {

// Ends a child process in the middle of its work and lets the parent go on from what is left on
// disk. For the apply, an environment variable names the point of the crash, and the parent then
// resets the client, checks its bytes and installs again. For the prepare, the progress callback
// ends the child at a chosen phase.
class ApplyCrash : public LocalizationHome {};

TEST_F(ApplyCrash, EveryPointLeavesARestorableClient) {
  const auto points = one_bundle_apply_points();
  for (const auto& point : points) {
    // Each round needs an unpatched client, because the round before ended with a full install.
    stdfs::remove_all(client());
    fixture::write_client(client(), client_description());
    forget_plans();
    const auto original = snapshot_tree(client());
    const auto digest = index_digest();
    auto package = make_package(digest, "1.0", {{"Data/Words.dat", "简体"}},
                                {hex_sha256(std::string_view("words of the game"))});
    {
      auto ledger = load_ledger();
      auto plan = prepare(ledger, Language::zh_cn, {package});
      ASSERT_TRUE(plan) << plan.error();
      auto exit = testing::run_in_child(
          [&] {
            auto applied = apply_prepared_plan(*plan, ledger, no_check, "t", {});
            // A child that gets to its end returns 0 or 1, so a run that misses the crash point
            // does not pass for a crash.
            return applied ? 0 : 1;
          },
          {{"RIDOD_CRASH_AT", point}});
      ASSERT_TRUE(exit.exited) << point;
      ASSERT_EQ(exit.code, platform::crash_exit_code) << point;
    }
    ResetEnvironment reset{ledger_path(), no_check, {}};
    auto restored = reset_poe_localization_blocking(reset, client());
    ASSERT_TRUE(restored) << point << ": " << restored.error();
    // The entry outlives the reset as a committed record without a language, which is how a clean
    // client is noted.
    auto baseline = load_ledger().find_poe_ledger_entry(canonical_client());
    ASSERT_TRUE(baseline) << point;
    EXPECT_TRUE(baseline->committed) << point;
    EXPECT_FALSE(baseline->language) << point;
    EXPECT_EQ(snapshot_tree(client()), original) << point;
    EXPECT_EQ(index_digest(), digest) << point;

    // Loaded again because the reset changed the file on disk. The fresh plan gets an id of its
    // own.
    auto ledger = load_ledger();
    auto fresh = prepare(ledger, Language::zh_cn, {package}, std::string(64, 'f'));
    ASSERT_TRUE(fresh) << point << ": " << fresh.error();
    auto applied = apply_prepared_plan(*fresh, ledger, no_check, "t", {});
    ASSERT_TRUE(applied) << point << ": " << applied.error();
    EXPECT_EQ(index_digest(), fresh->receipt.applied_index_sha256) << point;
  }
}

TEST_F(ApplyCrash, AKilledPrepareLeavesTheGameFolderAlone) {
  const auto original = snapshot_tree(client());
  for (auto phase : {LocalizationPhase::compressing_bundle, LocalizationPhase::verifying, LocalizationPhase::staging}) {
    auto exit = testing::run_in_child([&] {
      auto ledger = load_ledger();
      auto plan = prepare_localization_plan(request(Language::zh_tw, std::string(64, '3')), ledger, {}, codec_,
                                            [&](const LocalizationProgress& p) {
                                              // _Exit runs no destructors or exit handlers, so the
                                              // child cannot tidy up after itself.
                                              if (p.phase == phase) std::_Exit(platform::crash_exit_code);
                                            });
      return plan ? 0 : 1;
    });
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, platform::crash_exit_code);
    EXPECT_EQ(snapshot_tree(client()), original);
    // A prepare must not save a ledger, even when it is cut short.
    EXPECT_FALSE(stdfs::exists(ledger_path()));
    // The next phase uses the same plan id, so the folder this round left is removed first.
    stdfs::remove_all(plans() / std::string(64, '3'));
  }
}

}  // namespace
}  // namespace ridod::poe_localization::test

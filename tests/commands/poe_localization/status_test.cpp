// The status of a client: layout, facts and availabilities for every kind
// of client the front end can meet.
#include <gtest/gtest.h>

#include "commands/poe_localization/localization_status.hpp"
#include "commands/poe_localization/localization_fixture.hpp"
#include "games/poe_bundle/languages_table.hpp"

namespace ridod::poe_localization::test {
namespace {

using R = AvailabilityReason;

class Status : public LocalizationHome {};

// Builds a package for one file and keeps only its metadata. With sources, it also carries the
// digest of the file's original text; without them, the package counts as one with unverified
// sources.
PackageMetadata metadata_for(std::string digest, std::string version, bool with_sources = true) {
  auto p = make_package(std::move(digest), std::move(version), {{"Data/Words.dat", "w"}},
                        {with_sources ? std::optional(hex_sha256(std::string_view("words of the game"))) : std::nullopt});
  return p.metadata;
}

TEST_F(Status, SingleArchiveLayoutIsAnsweredWithoutReadingBundles) {
  testing::write_bytes(client() / "Content.ggpk", "");
  // With the index gone, a successful status shows that the archive file was enough to decide. The
  // next test removes the index without adding the archive and gets an error.
  stdfs::remove(index_file());
  auto ledger = load_ledger();
  auto status = client_localization_status(client(), ledger, {}, "now");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->mechanism, "ggpk");
  EXPECT_TRUE(status->official_repair_required);
  EXPECT_EQ(status->tw.reason, R::ggpk_unsupported);
  EXPECT_EQ(status->cn.reason, R::ggpk_unsupported);
  EXPECT_FALSE(status->tw.available);
  auto patched = client_language_patched(client());
  ASSERT_TRUE(patched);
  // This layout is reported as patched although nothing was installed.
  EXPECT_TRUE(*patched);
}

TEST_F(Status, MissingIndexIsTheSystemsText) {
  stdfs::remove(index_file());
  auto ledger = load_ledger();
  auto status = client_localization_status(client(), ledger, {}, "now");
  ASSERT_FALSE(status);
  // The system's message reaches the caller as it is, with no prefix of the module's own.
  EXPECT_EQ(status.error(), "No such file or directory (os error 2)");
}

TEST_F(Status, CleanClientAgainstTheCachedPackages) {
  auto ledger = load_ledger();
  const auto digest = index_digest();
  const std::string other(64, '9');
  // A reason does not always mean unavailable: with a version mismatch the package can still be
  // installed, and the confirmation reasons say what the user has to accept.
  struct Case {
    std::string name;
    std::vector<PackageMetadata> packages;
    bool cn_available;
    std::optional<R> cn_reason;
    std::vector<LocalizationWarning> reasons;
  };
  const std::vector<Case> cases = {
      {"no package", {}, false, R::missing_compatible_package, {}},
      {"built for this index", {metadata_for(digest, "1")}, true, std::nullopt, {}},
      {"built for another index", {metadata_for(other, "1")}, true, R::version_mismatch,
       {LocalizationWarning::version_mismatch}},
      {"another index, unverified sources", {metadata_for(other, "1", false)}, true, R::version_mismatch,
       {LocalizationWarning::version_mismatch, LocalizationWarning::legacy_package_unverified_sources}},
  };
  for (const auto& c : cases) {
    auto status = client_localization_status(client(), ledger, c.packages, "now");
    ASSERT_TRUE(status) << c.name << ": " << status.error();
    EXPECT_EQ(status->mechanism, "bundles2");
    // The traditional install does not depend on the cached packages, so it is available in each
    // case, even with no package.
    EXPECT_TRUE(status->tw.available) << c.name;
    EXPECT_EQ(status->cn.available, c.cn_available) << c.name;
    EXPECT_EQ(status->cn.reason, c.cn_reason) << c.name;
    EXPECT_EQ(status->cn.confirmation_reasons, c.reasons) << c.name;
    // There is no receipt for this client, so the language is unknown, not none.
    EXPECT_EQ(status->localization.installed_language.state, FactState::unknown);
  }
}

TEST_F(Status, ExchangedTableWithoutReceiptNeedsARestore) {
  // Swaps the French slot of the languages table, then writes the client anew with that table. The
  // files look patched, but the ledger knows nothing about it.
  auto patched = poe_bundle::patch_languages_french_slot(standard_languages_bytes());
  ASSERT_TRUE(patched);
  stdfs::remove_all(client());
  fixture::write_client(client(), client_description(patched->bytes));
  auto ledger = load_ledger();
  // The package matches the current index, so a missing or mismatched package cannot be the cause
  // of the refusal.
  auto status = client_localization_status(client(), ledger, {metadata_for(index_digest(), "1")}, "now");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->tw.reason, R::restore_required);
  EXPECT_EQ(status->cn.reason, R::restore_required);
  EXPECT_FALSE(status->cn.available);
}

TEST_F(Status, VerifiedSimplifiedInstallListsEarlierVersionsOnce) {
  auto ledger = load_ledger();
  const auto original = index_digest();
  auto package = make_package(original, "1.2", {{"Data/Words.dat", "简"}},
                              {hex_sha256(std::string_view("words of the game"))});
  auto plan = prepare(ledger, Language::zh_cn, {package});
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_TRUE(apply_prepared_plan(*plan, ledger, no_check, "2026-02-02T00:00:00Z", {}));
  auto receipt = *ledger.find_poe_ledger_entry(canonical_client());
  // Only 1.1 and 1.0 may be offered from these six entries. The second 1.1 is a duplicate, 1.2 is
  // the installed version, 0.9 is another language and 0.8 was made from another source index.
  receipt.history = {{Language::zh_cn, "1.1", original},
                     {Language::zh_cn, "1.0", original},
                     {Language::zh_cn, "1.1", original},
                     {Language::zh_cn, "1.2", original},
                     {Language::zh_tw, "0.9", original},
                     {Language::zh_cn, "0.8", std::string(64, '7')}};
  ledger.put_poe_ledger_entry(canonical_client(), receipt);
  // All five versions are cached for the right index, so 0.8 and 0.9 can be left out only because
  // of what the history says about them.
  std::vector<PackageMetadata> cached = {metadata_for(original, "1.0"), metadata_for(original, "1.1"),
                                         metadata_for(original, "1.2"), metadata_for(original, "0.8"),
                                         metadata_for(original, "0.9")};
  auto status = client_localization_status(client(), ledger, cached, "now");
  ASSERT_TRUE(status) << status.error();
  // The files were checked and match the receipt, so the fact carries the time of this status call
  // and not that of the install.
  EXPECT_EQ(status->localization.installed_language, (Fact{"zh-CN", "ledger", "now", FactState::ok}));
  ASSERT_TRUE(status->localization.patch_version);
  EXPECT_EQ(status->localization.patch_version->value, "1.2");
  EXPECT_EQ(status->rollback_versions, (std::vector<std::string>{"1.1", "1.0"}));
  EXPECT_TRUE(status->tw.available);
  EXPECT_TRUE(status->cn.available);
}

TEST_F(Status, HandChangedFilesMakeTheFactsStale) {
  auto ledger = load_ledger();
  auto package = make_package(index_digest(), "1.2", {{"Data/Words.dat", "简"}},
                              {hex_sha256(std::string_view("words of the game"))});
  auto plan = prepare(ledger, Language::zh_cn, {package});
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_TRUE(apply_prepared_plan(*plan, ledger, no_check, "2026-01-01T00:00:00Z", {}));
  // The bundle's last bytes are the simplified words.
  const auto bundle = client() / "Bundles2" / "LibGGPK3" / "0.bundle.bin";
  // The index and the length of the bundle stay the same, so the change shows only when the
  // content itself is checked.
  flip_last_byte(bundle);
  auto status = client_localization_status(client(), ledger, {}, "now");
  ASSERT_TRUE(status) << status.error();
  // A stale fact keeps its value and source, but also the time of the install, as this check could
  // not confirm it again.
  EXPECT_EQ(status->localization.installed_language,
            (Fact{"zh-CN", "ledger", "2026-01-01T00:00:00Z", FactState::stale}));
  ASSERT_TRUE(status->localization.patch_version);
  EXPECT_EQ(status->localization.patch_version->state, FactState::stale);
  EXPECT_EQ(status->tw.reason, R::restore_required);
  // The package list is empty here, yet the reason is the needed restore and not the missing
  // package: restoring comes first.
  EXPECT_EQ(status->cn.reason, R::restore_required);
}

}  // namespace
}  // namespace ridod::poe_localization::test

// The second game's status on fixture clients with a real ledger: the
// availability words as a table over packages, Languages tables, residue
// and bundles named like the program's own, and the facts of verified and
// changed installations.
#include <gtest/gtest.h>

#include "commands/poe_localization/poe2_status.hpp"
#include "commands/poe_localization/localization_fixture.hpp"
#include "commands/poe_localization/poe2_slot_fixture.hpp"
#include "games/poe_bundle/languages_table.hpp"

namespace ridod::poe_localization::test {
namespace {

using Reason = AvailabilityReason;
using W = LocalizationWarning;

// Fills the three fields the status tests vary: the index the package was made from, the client
// build and the package version. The rest keep their defaults.
Poe2PackageMetadata poe2_status_package(std::string source, std::string build, std::string version) {
  Poe2PackageMetadata m;
  m.source_index_sha256 = std::move(source);
  m.client_build.value = std::move(build);
  m.package_version = std::move(version);
  return m;
}

// Status is asked of a real folder and a real ledger file. The helpers write the client, load the
// ledger and build the request; index_digest() has to be read after the client is written, because
// packages and receipts are matched against it.
class Poe2Status : public LocalizationHome {
protected:
  // Without a table the client gets the one the recipe knows. An extra bundle name adds a one-file
  // bundle, which serves two ends: a name such as LibGGPK3/0 tests the name itself, while a plain
  // name such as Data/Second just yields a different index.
  static fixture::ClientDescription poe2_description(std::optional<Bytes> languages, const std::string& extra_bundle) {
    const auto table = languages ? *languages : poe2_recipe_languages();
    fixture::FixtureBundle base{"Data/Base",
                                {{"Data/Balance/Languages.dat", std::string(table.begin(), table.end())},
                                 {"Data/Balance/Words.datc64", "words of the game"}},
                                4096};
    fixture::ClientDescription description{{base}, fixture::ChunkForm::stored, 4096, 4096};
    if (!extra_bundle.empty()) description.bundles.push_back({extra_bundle, {{"Data/Extra.dat", "x"}}, 4096});
    return description;
  }

  void write_poe2_client(std::optional<Bytes> languages = std::nullopt, const std::string& extra_bundle = "") {
    // Clears leftovers of the case before, such as the index copy that one table row drops beside
    // the index.
    stdfs::remove_all(client());
    fixture::write_client(client(), poe2_description(std::move(languages), extra_bundle));
  }

  InstallLedgerStore load_poe2_ledger() const {
    stdfs::create_directories(ledger_path().parent_path());
    auto store = InstallLedgerStore::load(ledger_path(), ledger::PoeGame::poe2);
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return std::move(*store);
  }

  Poe2StatusRequest status_request(std::string languages_digest) const {
    // The build "1000" is what the exact packages carry, and the timestamp is the one that comes
    // back in facts confirmed by this request.
    return Poe2StatusRequest{canonical_client(), "1000", "2026-12-18T06:00:00Z", std::move(languages_digest)};
  }

  std::string recipe_digest() const { return hex_sha256(poe2_recipe_languages()); }
};

TEST_F(Poe2Status, AvailabilityTable) {
  struct Case {
    std::string name;
    // The client is written when the row runs, not when the table is built, since the rows share
    // one folder.
    std::function<void()> setup;
    // Takes the index digest as an argument because it is not known until the row's setup has
    // written the client.
    std::function<std::vector<Poe2PackageMetadata>(const std::string& index)> packages;
    bool digest_known;
    bool available;
    // A reason can be set while the package is still available: it then names what has to be
    // confirmed. With available false it names what blocks the installation.
    std::optional<Reason> reason;
    std::vector<W> reasons;
    bool repair;
  };
  const auto exact = [](const std::string& d) { return std::vector{poe2_status_package(d, "1000", "1.0")}; };
  const auto older = [](const std::string&) {
    return std::vector{poe2_status_package(std::string(64, 'e'), "999", "0.9")};
  };
  const auto none = [](const std::string&) { return std::vector<Poe2PackageMetadata>{}; };
  const auto plain = [this]() { write_poe2_client(); };
  // Where two warnings meet, as with an unknown table and an older package, both are listed but
  // the single reason is the language slot. A package from the same index still counts as a
  // mismatch when its build is 999 and not 1000. The two repair rows offer a fitting package, so
  // it is the residue alone that makes them unavailable.
  const std::vector<Case> cases = {
      {"package for this client", plain, exact, true, true, std::nullopt, {}, false},
      {"only an older package", plain, older, true, true, Reason::version_mismatch, {W::version_mismatch}, false},
      {"same index, other build", plain,
       [](const std::string& d) { return std::vector{poe2_status_package(d, "999", "1.0")}; }, true, true,
       Reason::version_mismatch, {W::version_mismatch}, false},
      {"build without a Languages digest", plain, exact, false, true, Reason::language_slot_skipped,
       {W::language_slot_skipped}, false},
      {"unknown Languages table", [this]() { write_poe2_client(standard_languages_bytes()); }, exact,
       true, true, Reason::language_slot_skipped, {W::language_slot_skipped}, false},
      {"unknown table and older package", [this]() { write_poe2_client(standard_languages_bytes()); },
       older, true, true, Reason::language_slot_skipped, {W::version_mismatch, W::language_slot_skipped}, false},
      {"no package", plain, none, true, false, Reason::missing_compatible_package, {}, false},
      {"LibGGPK3 bundles", [this]() { write_poe2_client(std::nullopt, "LibGGPK3/0"); }, exact, true,
       false, Reason::steam_verify_required, {}, true},
      {"leftover index copy",
       [this]() {
         write_poe2_client();
         testing::write_bytes(client() / "Bundles2" / "_.index.bin.bak", "old");
       },
       exact, true, false, Reason::steam_verify_required, {}, true},
  };
  for (const auto& c : cases) {
    // Must come first: both the ledger load and the index digest below refer to the client this
    // writes.
    c.setup();
    auto ledger = load_poe2_ledger();
    auto status = poe2_client_status(status_request(c.digest_known ? recipe_digest() : ""), ledger,
                                     c.packages(index_digest()));
    ASSERT_TRUE(status) << c.name << ": " << status.error();
    EXPECT_EQ(status->mechanism, "bundles2") << c.name;
    EXPECT_EQ(status->cn.available, c.available) << c.name;
    EXPECT_EQ(status->cn.reason, c.reason) << c.name;
    EXPECT_EQ(status->cn.confirmation_reasons, c.reasons) << c.name;
    EXPECT_EQ(status->official_repair_required, c.repair) << c.name;
    // These hold for each row whatever its setup: the other language is unsupported, and without a
    // receipt in the ledger neither the installed language nor the slot is known.
    EXPECT_FALSE(status->tw.available) << c.name;
    EXPECT_EQ(status->tw.reason, Reason::unsupported_language) << c.name;
    EXPECT_EQ(status->localization.installed_language.state, FactState::unknown) << c.name;
    EXPECT_EQ(status->language_slot, LanguageSlot::unknown) << c.name;
  }
}

// Uses the same leftover file that demands a repair in the availability table. Here the ledger has
// an entry and a registered write for this client, and the repair demand goes away.
TEST_F(Poe2Status, ResidueKnownToTheLedgerIsIgnored) {
  write_poe2_client();
  testing::write_bytes(client() / "Bundles2" / "_.index.bin.bak", "old");
  auto ledger = load_poe2_ledger();
  const auto words = client() / "Bundles2" / "Data" / "Base.bundle.bin";
  Receipt receipt;
  receipt.source_index_sha256 = index_digest();
  // The entry is put before the planned write is registered for the same client.
  ledger.put_poe_ledger_entry(canonical_client(), receipt);
  // canonical needs an existing path, so the bundle that is there gets resolved and the name of
  // the file not yet written is joined to its folder.
  auto registered = ledger.register_planned_write(canonical_client(), stdfs::canonical(words).parent_path() / "New.bundle.bin", Bytes{});
  ASSERT_TRUE(registered) << registered.error();
  auto status = poe2_client_status(status_request(recipe_digest()), ledger, {});
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->official_repair_required);
  // With no packages passed in, this reason shows that the status got past the residue and on to
  // choosing a package.
  EXPECT_EQ(status->cn.reason, Reason::missing_compatible_package);
}

TEST_F(Poe2Status, RefusedAndFailingClients) {
  write_poe2_client();
  auto ledger = load_poe2_ledger();
  // An empty file is enough: its presence decides, while the index beside it is still readable.
  testing::write_bytes(client() / "Content.ggpk", "");
  auto status = poe2_client_status(status_request(recipe_digest()), ledger, {});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), kind_message_text(LocalizationErrorKind::official_client_confirmation,
                                              "PoE2 GGPK is read-only"));
  // Removed again so that the second failure comes from the absent index.
  stdfs::remove(client() / "Content.ggpk");
  stdfs::remove(index_file());
  status = poe2_client_status(status_request(recipe_digest()), ledger, {});
  EXPECT_FALSE(status) << "a folder without an index fails with the read error";
}

TEST_F(Poe2Status, VerifiedInstallationAndItsHistory) {
  // The game's index is kept by the ledger before the installation
  // changes it; the installed index then carries one more bundle.
  write_poe2_client();
  const auto root = canonical_client();
  const auto d = index_digest();
  auto ledger = load_poe2_ledger();
  Receipt receipt;
  receipt.language = ledger::Language::zh_cn;
  receipt.source_index_sha256 = d;
  // This digest does not match the index on disk; the receipt is put so that the client has an
  // entry for the write registered next.
  receipt.applied_index_sha256 = std::string(64, 'f');
  ledger.put_poe_ledger_entry(root, receipt);
  auto registered = ledger.register_planned_write(root, root / "Bundles2" / "_.index.bin", Bytes{});
  ASSERT_TRUE(registered) << registered.error();
  // Writes over the existing folder without clearing it, unlike write_poe2_client, as an
  // installation would change a client in place.
  fixture::write_client(client(), poe2_description(std::nullopt, "Data/Second"));
  const auto installed = read_text(index_file());
  const auto table = poe2_recipe_languages();
  receipt.version = "1.2";
  // Read after the new index is written. This match between receipt and disk is what makes the
  // installation count as verified below.
  receipt.applied_index_sha256 = index_digest();
  // The receipt lists the Languages table with its size and digest, and the status reports the
  // slot as present.
  receipt.files = {{"data/balance/languages.dat", table.size(), hex_sha256(table), std::nullopt}};
  receipt.committed = true;
  receipt.verified_at = "2026-12-01T00:00:00Z";
  // Expected rollback versions are 1.0 and 1.1. The repeated 1.0 is listed once, 0.9 was installed
  // over another game index although a package of that version is offered, and 1.2 is the
  // installed version and has no package here.
  receipt.history = {{ledger::Language::zh_cn, "1.0", d},
                     {ledger::Language::zh_cn, "1.1", d},
                     {ledger::Language::zh_cn, "1.0", d},
                     {ledger::Language::zh_cn, "0.9", std::string(64, 'e')},
                     {ledger::Language::zh_cn, "1.2", d}};
  receipt.skipped_files = {{"data/balance/gone.datc64", LocalizationPlanProblem::target_missing}};
  ledger.put_poe_ledger_entry(root, receipt);
  const std::vector<Poe2PackageMetadata> packages = {poe2_status_package(d, "1000", "1.0"),
                                                     poe2_status_package(d, "1000", "1.1"),
                                                     poe2_status_package(d, "1000", "0.9")};

  auto status = poe2_client_status(status_request(recipe_digest()), ledger, packages);
  ASSERT_TRUE(status) << status.error();
  // A confirmed fact carries the time of the request, not the receipt's verified_at.
  EXPECT_EQ(status->localization.installed_language, (Fact{"zh-CN", "ledger", "2026-12-18T06:00:00Z", FactState::ok}));
  ASSERT_TRUE(status->localization.patch_version);
  EXPECT_EQ(*status->localization.patch_version, (Fact{"1.2", "ledger", "2026-12-18T06:00:00Z", FactState::ok}));
  EXPECT_EQ(status->language_slot, LanguageSlot::yes);
  EXPECT_EQ(status->rollback_versions, (std::vector<std::string>{"1.0", "1.1"}));
  EXPECT_EQ(status->skipped_files.size(), 1u);
  EXPECT_TRUE(status->cn.available);
  EXPECT_EQ(status->cn.reason, std::nullopt);

  // The same receipt on an index changed by hand: stale, nothing copied.
  fixture::write_client(client(), poe2_description(std::nullopt, "Data/Third"));
  // Makes sure the index really differs from the installed one; otherwise the stale result would
  // not be tested.
  ASSERT_NE(read_text(index_file()), installed);
  status = poe2_client_status(status_request(recipe_digest()), ledger, packages);
  ASSERT_TRUE(status) << status.error();
  // A stale fact keeps the language but falls back to the receipt's own verification time, 1
  // December, because this request could not confirm it.
  EXPECT_EQ(status->localization.installed_language,
            (Fact{"zh-CN", "ledger", "2026-12-01T00:00:00Z", FactState::stale}));
  EXPECT_EQ(status->language_slot, LanguageSlot::unknown);
  EXPECT_TRUE(status->rollback_versions.empty());
  EXPECT_TRUE(status->skipped_files.empty());
  EXPECT_FALSE(status->compatibility_confirmation);
}

}  // namespace
}  // namespace ridod::poe_localization::test

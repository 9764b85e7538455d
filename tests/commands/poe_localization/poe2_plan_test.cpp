// The second game's prepare and apply on Steam-like fixture clients with a
// real ledger: a plan prepared, confirmed, applied and restored to the
// client's own bytes; the prepare's refusals and skipped payloads as a
// table; and the apply's refusals, which consume the plan or (for the
// official client guard) keep it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "commands/poe_localization/localization_fixture.hpp"
#include "commands/poe_localization/poe2_plan.hpp"
#include "commands/poe_localization/poe2_restore.hpp"
#include "commands/poe_localization/staged_client.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"

namespace ridod::poe_localization::test {
namespace {

// The lower-case form of the path the fixture writes as Data/Balance/Words.datc64. The tests find
// the file, its plan target and the error texts under this form, so the package has to name it the
// same way.
constexpr std::string_view words_path = "data/balance/words.datc64";
// 17 bytes. The length matters as much as the text: tests that need a new index append to it, and
// the one that needs the old index kept swaps a single letter.
const std::string game_words = "words of the game";
// Six characters of three UTF-8 bytes each, so 18 bytes against the game's 17. The package records
// this byte count, not the number of characters.
const std::string chinese_words = "简体中文的词";

class Poe2Plan : public LocalizationHome {
protected:
  void SetUp() override {
    LocalizationHome::SetUp();
    write_game_client();
  }

  // Starts from an empty folder, so a table test can call it at the top of each case to drop the
  // patch, residue or foreign bundle the case before left in the client. It clears only the
  // client; the plans folder has to be emptied separately.
  void write_game_client() {
    stdfs::remove_all(client());
    const auto table = standard_languages_bytes();
    fixture::FixtureBundle base{"Data/Base",
                                {{"Data/Balance/Languages.dat", std::string(table.begin(), table.end())},
                                 {"Data/Balance/Words.datc64", game_words}},
                                4096};
    fixture::write_client(client(), fixture::ClientDescription{{base}, fixture::ChunkForm::stored, 4096, 4096});
  }

  // Reads the index from disk at each call, so the value follows every change to the client. A
  // digest needed for later comparison must be taken before that change.
  std::string index_digest() const { return hex_sha256(testing::read_bytes(index_file())); }

  // Describes a package made for the client as it is at this moment, since the index digest is
  // read here. Call it before patching the client. The two arguments each break one match: other
  // source words make the single payload unusable, which refuses the plan, while another build
  // only adds a warning.
  Poe2PackageMetadata package(std::string source_words = game_words, std::string build = "123") const {
    Poe2PackageMetadata m;
    m.schema_version = 3;
    m.game = "poe2";
    m.client = "bundles2";
    m.package_version = "0.5.5";
    m.client_build.value = std::move(build);
    m.source_index_sha256 = index_digest();
    m.schema_revision = "r1";
    m.glossary_version = "g1";
    m.recipe_id = "poe2-0.5.5-zh-cn-slot-v1";
    m.sources_sha256 = std::string(64, 'b');
    // The one payload replaces the words table. It carries the size and digest of the new bytes
    // and, separately, the digest the game's present bytes must have; that last one is what the
    // source checks compare.
    m.files = {{std::string(words_path), chinese_words.size(), hex_sha256(chinese_words), PackageEntryOp::replace,
                hex_sha256(source_words), std::nullopt}};
    return m;
  }

  // The lambda keeps its own copy of the metadata, so the loader outlives the argument it was made
  // from. It also checks that it is asked for exactly this package, and hands back one payload to
  // match the one entry in the file list.
  static Poe2PackageLoader loader_of(const Poe2PackageMetadata& m) {
    return [m](const Poe2PackageMetadata& asked) -> LocResult<LoadedPoe2Package> {
      EXPECT_EQ(asked, m);
      return LoadedPoe2Package{m, {fixture::bytes_of(chinese_words)}};
    };
  }

  // Each call loads a separate store from disk. A change made through one store is therefore seen
  // by a later one only if it was persisted, which lets the tests check what really reached the
  // file.
  InstallLedgerStore poe2_ledger() const {
    stdfs::create_directories(ledger_path().parent_path());
    auto store = InstallLedgerStore::load(ledger_path(), ledger::PoeGame::poe2);
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return std::move(*store);
  }

  // Prepares directly, without a registry, so the resulting plan can be handed to
  // apply_prepared_plan with a check or ledger of the test's choosing. The plan id is the same at
  // every call, so repeated calls in one test share a plan folder name unless the folder is
  // cleared between them.
  LocResult<LocalizationPlan> prepare_with(const std::vector<Poe2PackageMetadata>& packages,
                                           std::optional<std::string> previous = std::nullopt,
                                           std::string build = "123") {
    auto ledger = poe2_ledger();
    Poe2PrepareRequest request;
    request.root = client();
    request.client_build = std::move(build);
    request.previous_version = std::move(previous);
    request.plans_dir = plans();
    request.plan_id = std::string(64, 'c');
    request.now = 10;
    // With no package there is nothing to load and the loader stays empty. Otherwise it serves the
    // first package only, and fails the test if asked for another.
    const Poe2PackageLoader loader = packages.empty() ? Poe2PackageLoader{} : loader_of(packages.front());
    return prepare_poe2_localization_plan(request, ledger, packages, loader, codec_, {});
  }

  // Prepares through the registry, which supplies the plan id the prepare must use. The nonce
  // tells apart two plans registered in one test.
  LocResult<LocalizationPlanView> register_plan(LocalizationRegistry& registry, const Poe2PackageMetadata& m,
                                                std::uint8_t nonce) {
    auto ledger = poe2_ledger();
    PrepareCall call;
    call.root = client();
    call.language = Language::zh_cn;
    call.nonce.fill(nonce);
    call.now = 10;
    call.plans_dir = plans();
    const auto loader = loader_of(m);
    // The callback holds the local ledger, loader and metadata by reference, so it is usable only
    // while this function is running.
    return registry.register_poe2_plan(
        call, no_check,
        [&](const std::string& plan_id) {
          Poe2PrepareRequest request;
          request.root = client();
          request.client_build = "123";
          request.plans_dir = plans();
          request.plan_id = plan_id;
          request.now = 10;
          return prepare_poe2_localization_plan(request, ledger, {m}, loader, codec_, {});
        },
        {});
  }

  // Takes the plan from the registry by its id and applies it with a ledger loaded for this call
  // alone. That store is gone on return, so whatever the tests later find in the ledger was
  // persisted by the apply itself.
  LocResult<LocalizationStatusView> apply_with(LocalizationRegistry& registry, const std::string& plan_id,
                                               bool confirmed, const std::vector<Poe2PackageMetadata>& packages,
                                               std::string build = "123") {
    auto ledger = poe2_ledger();
    Poe2ApplyCall call{client(), std::move(build), plan_id, confirmed, 20, "2026-12-19T10:00:00Z", ""};
    auto status = apply_poe2_localization_plan(registry, call, ledger, packages, no_check, {});
    return status;
  }

  // Reads the words the way a game client would reach them, through the index on disk to the
  // bundle it points at. A new bundle that the index did not refer to would not satisfy this.
  std::optional<Bytes> installed_words() const {
    auto index = load_index_from_bytes(canonical_client(), fixture::bytes_of(testing::read_bytes(index_file())),
                                       poe_bundle::poe2_read_limits);
    EXPECT_TRUE(index) << (index ? "" : index.error());
    auto bytes = poe_bundle::read_virtual_file(*index, words_path);
    EXPECT_TRUE(bytes);
    return *bytes;
  }
};

// Follows one package through the whole road: register, a refused unconfirmed apply, a second
// registration, a confirmed apply and the restore. The tree taken at the start is compared after
// each step that must leave the client alone and again at the end.
TEST_F(Poe2Plan, APreparedPlanIsConfirmedAppliedAndRestoredToTheGamesBytes) {
  const auto before = snapshot_tree(client());
  const auto m = package();
  LocalizationRegistry registry;

  auto view = register_plan(registry, m, 1);
  ASSERT_TRUE(view) << view.error();
  // Without the Languages digest of the build the slot stays off.
  EXPECT_EQ(view->confirmation_reasons, std::vector<LocalizationWarning>{LocalizationWarning::language_slot_skipped});
  // The package lists only the words, yet the Languages table appears here: the skipped slot is
  // reported as a file of its own, with the reason, next to the general warning above.
  ASSERT_EQ(view->skipped_files.size(), 1u);
  EXPECT_EQ(view->skipped_files[0].path, "data/balance/languages.dat");
  EXPECT_EQ(view->skipped_files[0].reason, LocalizationPlanProblem::source_changed);
  ASSERT_TRUE(view->poe2_summary);
  EXPECT_EQ(view->poe2_summary->client_build, "123");
  EXPECT_EQ(view->poe2_summary->estimated_peak_memory_bytes, 2'362'232'013u);
  EXPECT_FALSE(view->poe2_summary->language_slot_enabled);
  // Preparing has written its plan outside the client, so the game folder must still be exactly as
  // it was.
  EXPECT_EQ(snapshot_tree(client()), before);

  // Unconfirmed, the take refuses and consumes the plan.
  auto unconfirmed = apply_with(registry, view->plan_id, false, {m});
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error(), "本次汉化安装需要确认: this plan");
  // The refusal has used up the plan, so confirming the same id afterwards cannot work. That is
  // why a second plan is registered below.
  EXPECT_EQ(registry.plan_count(), 0u);
  EXPECT_EQ(snapshot_tree(client()), before);

  auto again = register_plan(registry, m, 2);
  ASSERT_TRUE(again) << again.error();
  auto applied = apply_with(registry, again->plan_id, true, {m});
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(installed_words(), fixture::bytes_of(chinese_words));
  {
    // Loaded afresh, so the receipt checked here is the one on disk and not something left in the
    // memory of the apply.
    auto ledger = poe2_ledger();
    const auto receipt = ledger.find_poe_ledger_entry(canonical_client());
    ASSERT_TRUE(receipt);
    EXPECT_TRUE(receipt->committed);
    ASSERT_TRUE(receipt->compatibility_confirmation);
    // The receipt keeps the same reasons the view had asked the user to confirm, together with the
    // index digest of the package they were confirmed for.
    EXPECT_EQ(receipt->compatibility_confirmation->reasons,
              std::vector<LocalizationWarning>{LocalizationWarning::language_slot_skipped});
    EXPECT_EQ(receipt->compatibility_confirmation->package_source_index_sha256, m.source_index_sha256);
  }
  // A successful apply also clears away the plan's own folder.
  EXPECT_FALSE(stdfs::exists(plans() / again->plan_id));

  auto store = poe2_ledger();
  auto restored = restore_poe2_from_ledger(store, canonical_client());
  ASSERT_TRUE(restored) << restored.error();
  // Unlike the apply, the tests persist the ledger themselves after this restore; without it the
  // file would still hold the state from before.
  ASSERT_TRUE(store.persist_ledger());
  EXPECT_EQ(snapshot_tree(client()), before);
}

TEST_F(Poe2Plan, PreparingOverOurOwnPatchStartsFromTheLedgersCopy) {
  const auto before = snapshot_tree(client());
  // Made while the client is still the game's own, so its index digest is that of the original
  // index. After the apply the index on disk is a different one, and the comparison with the
  // baseline below relies on this older value.
  const auto m = package();
  LocalizationRegistry registry;
  auto first = register_plan(registry, m, 6);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(apply_with(registry, first->plan_id, true, {m}));
  const auto applied = snapshot_tree(client());

  auto again = prepare_with({m});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->tracked);
  // The index on disk is now ours, but the baseline is still the original one, which can only come
  // from the copy the ledger keeps.
  EXPECT_EQ(again->baseline_digest, m.source_index_sha256);
  EXPECT_EQ(snapshot_tree(client()), applied);

  // A second apply restores ours first, then writes the plan again.
  auto second = register_plan(registry, m, 7);
  ASSERT_TRUE(second) << second.error();
  auto reapplied = apply_with(registry, second->plan_id, true, {m});
  ASSERT_TRUE(reapplied) << reapplied.error();
  EXPECT_EQ(installed_words(), fixture::bytes_of(chinese_words));

  // One restore after two applies gives back the game's bytes. Had the second apply taken the
  // patched index for the original, this would return to the first patch instead.
  auto store = poe2_ledger();
  auto restored = restore_poe2_from_ledger(store, canonical_client());
  ASSERT_TRUE(restored) << restored.error();
  ASSERT_TRUE(store.persist_ledger());
  EXPECT_EQ(snapshot_tree(client()), before);
}

// Every case runs on a freshly written client, and the client must be unchanged afterwards whether
// the prepare succeeds or refuses.
TEST_F(Poe2Plan, PrepareRefusalsAndSkippedPayloads) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    // A function rather than a ready list, because package() hashes the index when called. It runs
    // after the setup, so the digest belongs to the client as the case has arranged it.
    std::function<std::vector<Poe2PackageMetadata>()> packages;
    std::optional<std::string> previous;
    std::string error;  // empty: prepares
    std::vector<LocalizationWarning> warnings;
  };
  const auto fitting = [this] { return std::vector{package()}; };
  const std::vector<Case> cases = {
      {"official client", [this] { testing::write_bytes(client() / "Content.ggpk", ""); }, fitting, std::nullopt,
       "官方客户端安装需要确认: PoE2 GGPK is read-only", {}},
      {"no package", [] {}, [] { return std::vector<Poe2PackageMetadata>{}; }, std::nullopt,
       "新版简中包未到: no Steam native package", {}},
      {"no package for a rollback", [] {}, [] { return std::vector<Poe2PackageMetadata>{}; }, "0.5.4",
       "没有兼容的上一版汉化: no Steam native package", {}},
      {"rollback without history", [] {}, [this] { return std::vector{package()}; }, "0.5.5",
       "没有兼容的上一版汉化: no verified previous package for this source", {}},
      {"residue of an older localization", [this] { testing::write_bytes(client() / ".ridod-poe2-l10n.lock", ""); },
       fitting, std::nullopt, "旧汉化需要先还原: steamVerifyRequired", {}},
      {"an empty bak copy is residue", [this] { testing::write_bytes(client() / "Bundles2" / "_.index.bin.bak", ""); },
       fitting, std::nullopt, "旧汉化需要先还原: steamVerifyRequired", {}},
      {"an empty LibGGPK3 folder is not", [this] { stdfs::create_directories(client() / "Bundles2" / "LibGGPK3"); },
       fitting, std::nullopt, "", {LocalizationWarning::language_slot_skipped}},
      {"a foreign LibGGPK3 bundle",
       [this] {
         // The client is written anew with a second bundle under libggpk3, while the case before
         // this one adds only an empty folder. The bundle counts as residue, the folder alone does
         // not.
         stdfs::remove_all(client());
         fixture::write_client(client(), fixture::ClientDescription{{{"Data/Base", {{"Data/Balance/Words.datc64", game_words}}, 4096},
                                                                      {"libggpk3/7", {{"Data/X.dat", "x"}}, 4096}},
                                                                     fixture::ChunkForm::stored, 4096, 4096});
       },
       fitting, std::nullopt, "旧汉化需要先还原: steamVerifyRequired", {}},
      {"the only payload's source changed", [] {}, [this] { return std::vector{package("other words")}; },
       std::nullopt, "汉化包与当前版本不兼容: no verified PoE2 targets after source checks", {}},
      {"another Steam build", [] {}, [this] { return std::vector{package(game_words, "999")}; }, std::nullopt, "",
       {LocalizationWarning::version_mismatch, LocalizationWarning::language_slot_skipped}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_game_client();
    c.setup();
    // Taken after the setup, so the files a case plants belong to the expected state.
    const auto before = snapshot_tree(client());
    auto plan = prepare_with(c.packages(), c.previous);
    EXPECT_EQ(snapshot_tree(client()), before);
    if (c.error.empty()) {
      ASSERT_TRUE(plan) << plan.error();
      EXPECT_EQ(plan->warnings, c.warnings);
      ASSERT_TRUE(plan->poe2);
      // The skipped language slot adds no target: the words remain the only file to be written.
      EXPECT_EQ(plan->targets.size(), 1u);
      EXPECT_EQ(plan->targets.front().path, words_path);
    } else {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), c.error);
    }
    // All cases prepare under the same plan id, so the folder is emptied to keep one case's plan
    // from meeting the next.
    stdfs::remove_all(plans());
    stdfs::create_directories(plans());
  }
}

// Each block has a registry of its own, so the plan counts and unknown ids in one do not depend on
// the others. All three use the same package metadata, made before any change to the client.
TEST_F(Poe2Plan, ApplyRefusals) {
  const auto m = package();
  const auto before = snapshot_tree(client());
  {
    LocalizationRegistry registry;
    auto view = register_plan(registry, m, 3);
    ASSERT_TRUE(view) << view.error();
    // The plan was prepared for build 123 and is applied as 124. The second try gives the right
    // build and still fails with an unknown plan, which shows that the first refusal consumed it.
    auto built = apply_with(registry, view->plan_id, true, {m}, "124");
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "汉化计划已过期: Steam build changed");
    auto gone = apply_with(registry, view->plan_id, true, {m});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "汉化计划已过期: unknown plan");
  }
  {
    LocalizationRegistry registry;
    auto view = register_plan(registry, m, 4);
    ASSERT_TRUE(view) << view.error();
    // Only the package version differs from what the plan was prepared with. That is enough to
    // make the catalogue count as changed, even though the payload is the same.
    auto other = m;
    other.package_version = "0.5.6";
    auto catalog = apply_with(registry, view->plan_id, true, {other});
    ASSERT_FALSE(catalog);
    EXPECT_EQ(catalog.error(), "汉化包与当前版本不兼容: native catalog changed");
  }
  {
    LocalizationRegistry registry;
    auto view = register_plan(registry, m, 5);
    ASSERT_TRUE(view) << view.error();
    // An empty file of this name is enough to make the folder count as the official client. This
    // refusal comes without consuming the plan, so the same id can be tried again below.
    testing::write_bytes(client() / "Content.ggpk", "");
    auto official = apply_with(registry, view->plan_id, true, {m});
    ASSERT_FALSE(official);
    EXPECT_EQ(official.error(), "官方客户端安装需要确认: PoE2 GGPK is read-only");
    EXPECT_EQ(registry.plan_count(), 1u);
    stdfs::remove(client() / "Content.ggpk");
    // The game's table changed between prepare and apply.
    stdfs::remove_all(client());
    // The new words are 18 bytes against the 17 the plan was prepared on, and the Languages table
    // is the same as before. The plan kept by the official client refusal is now taken, and fails
    // as expired.
    fixture::write_client(client(), fixture::ClientDescription{
                                        {{"Data/Base",
                                          {{"Data/Balance/Languages.dat",
                                            [] {
                                              const auto t = standard_languages_bytes();
                                              return std::string(t.begin(), t.end());
                                            }()},
                                           {"Data/Balance/Words.datc64", "hand-changed words"}},
                                          4096}},
                                        fixture::ChunkForm::stored, 4096, 4096});
    auto changed = apply_with(registry, view->plan_id, true, {m});
    ASSERT_FALSE(changed);
    EXPECT_TRUE(changed.error().starts_with("汉化计划已过期:")) << changed.error();
  }
  (void)before;
}

// Calls the table check directly with a made-up slot, so that the count, the counterparts, the
// replacements and the skipped files can be varied without a whole package.
TEST_F(Poe2Plan, TheLanguageSlotNeedsEveryTraditionalTableInSimplifiedChinese) {
  using P = LocalizationPlanProblem;
  struct Case {
    std::string name;
    std::size_t traditional;
    std::size_t simplified;  // the first ones are in the game
    std::vector<Replacement> replacements;
    std::vector<SkippedFile> skipped;
    std::optional<P> problem;
  };
  const auto table = [](std::size_t i) { return "T" + std::to_string(i) + ".datc64"; };
  // The count must be exactly 219: with 218 or 220 the check refuses although every table has its
  // counterpart. With 219 and 218, T218 is the one lacking; a replacement whose path differs only
  // in case fills that gap. A table present in the game but listed as skipped counts as missing.
  const std::vector<Case> cases = {
      {"all 219 in the game", 219, 219, {}, {}, std::nullopt},
      {"218 tables", 218, 218, {}, {}, P::required_tables_missing},
      {"220 tables", 220, 220, {}, {}, P::required_tables_missing},
      {"one missing", 219, 218, {}, {}, P::required_tables_missing},
      {"the missing one from the package, any case", 219, 218,
       {{"DATA/BALANCE/SIMPLIFIED CHINESE/t218.DATC64", {}}}, {}, std::nullopt},
      {"one present but skipped", 219, 219, {}, {{"data/balance/simplified chinese/t3.datc64", P::source_changed}},
       P::required_tables_missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fixture::FixtureFile> files;
    for (std::size_t i = 0; i < c.traditional; ++i) {
      files.push_back({"Data/Balance/Traditional Chinese/" + table(i), "t"});
    }
    // Fills from T0 upward, so 218 simplified tables are T0 to T217 and T218 is left out.
    for (std::size_t i = 0; i < c.simplified; ++i) files.push_back({"Data/Balance/Simplified Chinese/" + table(i), "s"});
    // Has no simplified counterpart and is present in every case. The accepted cases show that it
    // neither counts towards the 219 nor is asked for.
    files.push_back({"Data/Balance/Traditional Chinese/Notes.txt", "n"});
    stdfs::remove_all(client());
    fixture::write_client(client(), fixture::ClientDescription{{{"Data/Tables", files, 65536}}, fixture::ChunkForm::stored, 65536, 65536});
    auto index = load_index_from_bytes(canonical_client(), fixture::bytes_of(testing::read_bytes(index_file())),
                                       poe_bundle::poe2_read_limits);
    ASSERT_TRUE(index) << index.error();
    // The check does not look inside the slot's bytes; when it accepts, it returns them as they
    // were given.
    const Bytes slot = fixture::bytes_of("slot");
    auto result = check_poe2_required_tables(slot, *index, c.skipped, c.replacements);
    if (c.problem) {
      ASSERT_TRUE(std::holds_alternative<P>(result));
      EXPECT_EQ(std::get<P>(result), *c.problem);
    } else {
      ASSERT_TRUE(std::holds_alternative<Bytes>(result));
      EXPECT_EQ(std::get<Bytes>(result), slot);
    }
    // Without slot bytes the answer is source_changed in every case, even where tables are missing
    // too, so the absent slot takes precedence over the table problems.
    auto none = check_poe2_required_tables(std::nullopt, *index, c.skipped, c.replacements);
    ASSERT_TRUE(std::holds_alternative<P>(none));
    EXPECT_EQ(std::get<P>(none), P::source_changed);
  }
}

TEST_F(Poe2Plan, RevalidationNamesThePathAndTheProblem) {
  auto plan = prepare_with({package()});
  ASSERT_TRUE(plan) << plan.error();
  // Writes the same content again. The plan still fits, because the check goes by the bytes of the
  // files and not by when they were written.
  write_game_client();
  auto index = load_index_from_bytes(canonical_client(), fixture::bytes_of(testing::read_bytes(index_file())),
                                     poe_bundle::poe2_read_limits);
  ASSERT_TRUE(index) << index.error();
  EXPECT_TRUE(revalidate_poe2_payloads(*plan->poe2, plan->targets, *index));
  // A copy of the plan's part is altered, leaving the plan itself intact. With a source digest the
  // game's words do not have, the check must name the file and then the problem.
  auto changed = *plan->poe2;
  changed.package.files[0].source_sha256 = std::string(64, 'e');
  auto stale = revalidate_poe2_payloads(changed, plan->targets, *index);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "汉化计划已过期: data/balance/words.datc64: SourceChanged");
  // Files the plan does not write are not looked at.
  EXPECT_TRUE(revalidate_poe2_payloads(changed, {}, *index));
}

// A way of spoiling the ledger's copy of the game's own index, and the
// failure it must give.
struct SpoiledCopy {
  std::string name;
  // Gets both the path of the copy and the ledger, since a case spoils either the file or the
  // record of it. Changes to the ledger stay in memory unless the caller persists them.
  std::function<void(const stdfs::path& copy, InstallLedgerStore& ledger)> spoil;
  std::string error;
};

// The ledger no longer records a copy of the index.
void forget_index_copy(const stdfs::path&, InstallLedgerStore& ledger) {
  for (auto& e : ledger.ledger().entries) {
    // Matches the index entry itself. The copy's name goes on after these letters and would not
    // match.
    if (e.path.ends_with("_.index.bin")) e.backup.reset();
  }
}

// A tracked apply over our own patch that fails after the restore and
// before any write: the client is the game's again, and the ledger keeps
// no record of a clean client (that record is Path of Exile 1's).
TEST_F(Poe2Plan, AFailureAfterTheRestoreBeforeAnyWriteRecordsNoCleanClient) {
  const auto before = snapshot_tree(client());
  const auto m = package();
  LocalizationRegistry registry;
  auto first = register_plan(registry, m, 9);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(apply_with(registry, first->plan_id, true, {m}));
  // Prepared while our patch is installed, so the apply has something to restore before it writes.
  // The tracked flag asserted below is what puts the apply on that road.
  auto again = prepare_with({m});
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(again->tracked);

  // The game starts once the restore is done (from the third check on).
  int calls = 0;
  PreCheck check = [&](const stdfs::path&) -> LocResult<void> {
    // The first two calls pass and the third and all later ones refuse, so the apply gets through
    // its restore and is then stopped.
    if (++calls >= 3) return fail(std::string("游戏正在运行，请先关闭游戏再安装或还原汉化"));
    return ok;
  };
  auto ledger = poe2_ledger();
  auto applied = apply_prepared_plan(*again, ledger, check, "2026-12-19T12:00:00Z", {});
  ASSERT_FALSE(applied);
  EXPECT_EQ(snapshot_tree(client()), before);
  auto reloaded = poe2_ledger();
  const auto receipt = reloaded.find_poe_ledger_entry(canonical_client());
  // The ledger may have dropped the install or kept an entry for it; both are accepted, as long as
  // no clean-client record is attached.
  if (receipt) {
    EXPECT_FALSE(receipt->clean_restore) << "a clean-client record for a Path of Exile 2 install";
  }
  // The restore still finds nothing of ours to undo and leaves the game's bytes.
  auto restored = restore_poe2_from_ledger(reloaded, canonical_client());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(snapshot_tree(client()), before);
}

// The game starts, and updates its index, once the apply has recorded the
// index it is about to replace but before a byte of it is written. The
// failure road records no written digest for that index: the game's new
// index is then no file of ours, and the restore that a later apply runs
// first leaves it as the game wrote it instead of undoing it.
TEST_F(Poe2Plan, AnIndexTheGameUpdatedBeforeAnyWriteIsLeftToTheGame) {
  const auto m = package();
  auto plan = prepare_with({m});
  ASSERT_TRUE(plan) << plan.error();
  // Nothing of ours is installed yet, so the ledger has no record of the index until the apply
  // makes one. The check below waits for exactly that.
  ASSERT_FALSE(plan->tracked);
  auto ledger = poe2_ledger();
  std::string updated_index;
  PreCheck check = [&](const stdfs::path& root) -> LocResult<void> {
    // The check shares the ledger with the running apply, so it sees the record as soon as it is
    // made. Until then it lets the apply go on.
    if (!ledger.ledger_records_file(root, stdfs::canonical(index_file()))) return ok;
    // The update happens once; any later check only refuses. The words grow from 17 to 20 bytes,
    // which gives the game a different index.
    if (updated_index.empty()) {
      const auto table = standard_languages_bytes();
      stdfs::remove_all(client());
      fixture::write_client(client(), fixture::ClientDescription{{{"Data/Base",
                                                                   {{"Data/Balance/Languages.dat",
                                                                     std::string(table.begin(), table.end())},
                                                                    {"Data/Balance/Words.datc64", game_words + " v2"}},
                                                                   4096}},
                                                                 fixture::ChunkForm::stored, 4096, 4096});
      updated_index = testing::read_bytes(index_file());
    }
    return fail(std::string("游戏正在运行，请先关闭游戏再安装或还原汉化"));
  };
  auto applied = apply_prepared_plan(*plan, ledger, check, "2026-12-19T12:00:00Z", {});
  ASSERT_FALSE(applied);
  // Guards the premise: if the record never appeared, the client was never updated and the
  // comparisons after this would prove nothing.
  ASSERT_FALSE(updated_index.empty()) << "the apply never recorded the index";
  ASSERT_EQ(testing::read_bytes(index_file()), updated_index);
  auto reloaded = poe2_ledger();
  // The restore a later apply of this folder runs first.
  auto restored = reloaded.restore_install_from_ledger(canonical_client());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(testing::read_bytes(index_file()), updated_index) << "the restore put an older index over the game's";
}

// The real ledger, with a hook that runs once its restore is done (the
// game or Steam touching the folder at that moment).
class LedgerWithAfterRestore final : public ForwardingLedger {
public:
  // Keeps the store by reference through its base, so the store must outlive this object.
  LedgerWithAfterRestore(InstallLedgerStore& inner, std::function<void()> after_restore)
      : ForwardingLedger(inner), after_restore_(std::move(after_restore)) {}

  LocResult<ledger::RestoreResultView> restore_install_from_ledger(const stdfs::path& root) override {
    auto restored = ForwardingLedger::restore_install_from_ledger(root);
    // Runs before the result goes back to the apply and whatever that result is. The apply thus
    // hears of a restore that was true when it finished, while the folder has already changed.
    after_restore_();
    return restored;
  }

private:
  std::function<void()> after_restore_;
};

// The restored index is proven to be the plan's baseline before the
// payloads are checked against it: an index the game changed right after
// the restore is told as a restore that did not give the baseline back,
// not as a payload of the plan gone stale.
TEST_F(Poe2Plan, AnIndexChangedRightAfterTheRestoreIsNotTheRestoredBaseline) {
  const auto m = package();
  LocalizationRegistry registry;
  auto first = register_plan(registry, m, 11);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(apply_with(registry, first->plan_id, true, {m}));
  auto again = prepare_with({m});
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(again->tracked);

  // Declared ahead of the wrapper, which refers to it. The hook replaces the whole client, and its
  // words are 23 bytes instead of 17.
  auto store = poe2_ledger();
  LedgerWithAfterRestore ledger(store, [&] {
    // Another length of words: another bundle, so another index.
    stdfs::remove_all(client());
    const auto table = standard_languages_bytes();
    fixture::write_client(client(), fixture::ClientDescription{{{"Data/Base",
                                                                 {{"Data/Balance/Languages.dat",
                                                                   std::string(table.begin(), table.end())},
                                                                  {"Data/Balance/Words.datc64", game_words + " again"}},
                                                                 4096}},
                                                               fixture::ChunkForm::stored, 4096, 4096});
  });
  auto applied = apply_prepared_plan(*again, ledger, no_check, "2026-12-19T12:00:00Z", {});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "汉化写入校验失败: restored baseline differs");
}

// The index is read once more for the payloads' check: one the game
// changed between the baseline's proof and that read is told as such, and
// nothing is written over it.
TEST_F(Poe2Plan, AnIndexChangedAfterTheBaselineWasProvenIsNotCheckedAgainst) {
  const auto m = package();
  LocalizationRegistry registry;
  auto first = register_plan(registry, m, 12);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(apply_with(registry, first->plan_id, true, {m}));
  auto again = prepare_with({m});
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(again->tracked);

  // Lies outside the client folder, so replacing the client does not remove it. The apply stops at
  // the named point, a second file ending in .reached shows that it is there, and removing this
  // one lets it continue.
  const auto hold = home_ / "hold";
  testing::write_bytes(hold, "hold");
  ::setenv("RIDOD_HOLD_AT", std::string(apply_crash::index_read_again).c_str(), 1);
  ::setenv("RIDOD_HOLD_FILE", hold.c_str(), 1);
  std::string changed_index;
  bool reached = false;
  // Plays the game while the apply is held. The environment is set before this thread starts and
  // cleared only after it has been joined, so it does not change while both are running.
  std::thread game([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stdfs::exists(hold.string() + ".reached") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The loop ends either on the signal or after 60 seconds, so the file is looked at again to
    // tell which it was.
    reached = stdfs::exists(hold.string() + ".reached");
    if (reached) {
      // Another length of words: another bundle, so another index.
      stdfs::remove_all(client());
      const auto table = standard_languages_bytes();
      fixture::write_client(client(), fixture::ClientDescription{{{"Data/Base",
                                                                   {{"Data/Balance/Languages.dat",
                                                                     std::string(table.begin(), table.end())},
                                                                    {"Data/Balance/Words.datc64", game_words + " again"}},
                                                                   4096}},
                                                                 fixture::ChunkForm::stored, 4096, 4096});
      changed_index = testing::read_bytes(index_file());
    }
    // Also done when the signal never came, so that an apply held late is not left waiting.
    stdfs::remove(hold);
  });
  auto store = poe2_ledger();
  auto applied = apply_prepared_plan(*again, store, no_check, "2026-12-19T12:00:00Z", {});
  // Must come before the variables the thread writes are read, and before any assertion that can
  // leave the test: destroying a thread that was not joined ends the process.
  game.join();
  ::unsetenv("RIDOD_HOLD_AT");
  ::unsetenv("RIDOD_HOLD_FILE");
  ASSERT_TRUE(reached);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "汉化写入校验失败: restored index changed");
  // The index the game wrote during the hold is still there, byte for byte.
  EXPECT_EQ(testing::read_bytes(index_file()), changed_index);
}

// Each case applies a patch, prepares over it and only then spoils the copy, so the fault arises
// between the prepare and the apply.
TEST_F(Poe2Plan, AnApplyFromTheLedgersCopyNeedsThatCopyUnchanged) {
  const auto m = package();
  const std::vector<SpoiledCopy> cases = {
      {"no copy recorded",
       forget_index_copy,
       "汉化计划已过期: original index missing"},
      {"the recorded copy gone", [](const stdfs::path& copy, InstallLedgerStore&) { stdfs::remove(copy); },
       "No such file or directory (os error 2)"},
      {"the recorded copy changed",
       [](const stdfs::path& copy, InstallLedgerStore&) {
         flip_last_byte(copy);
       },
       "汉化计划已过期: original index changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_game_client();
    forget_plans();
    LocalizationRegistry registry;
    auto first = register_plan(registry, m, 8);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(apply_with(registry, first->plan_id, true, {m}));
    // Prepared over our own patch: the plan starts from the ledger's copy.
    auto again = prepare_with({m});
    ASSERT_TRUE(again) << again.error();
    // Checks the premise: the plan's two index digests differ, so the index it met is not the one
    // named in its receipt and the apply depends on the copy.
    ASSERT_NE(again->source_index_digest, again->receipt.source_index_sha256);

    const auto copy = client() / "Bundles2" / "_.index.bin.ridod-orig";
    ASSERT_TRUE(stdfs::exists(copy));
    auto ledger = poe2_ledger();
    // The altered ledger object is the one given to the apply, so a record dropped in memory is
    // enough here and nothing is persisted.
    c.spoil(copy, ledger);
    // Taken with the patch installed and the copy already spoiled. Equality afterwards means the
    // apply stopped before its restore had touched anything.
    const auto before = snapshot_tree(client());
    auto applied = apply_prepared_plan(*again, ledger, no_check, "t", {});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), c.error);
    EXPECT_EQ(snapshot_tree(client()), before);
  }
}

TEST_F(Poe2Plan, AnUnreadableTargetAtApplyIsAnExpiredPlanWithTheReadersText) {
  // The words in a bundle of their own, so the Languages table stays readable.
  stdfs::remove_all(client());
  const auto table = standard_languages_bytes();
  fixture::FixtureBundle base{"Data/Base", {{"Data/Balance/Languages.dat", std::string(table.begin(), table.end())}},
                              4096};
  fixture::FixtureBundle words{"Data/Words", {{"Data/Balance/Words.datc64", game_words}}, 4096};
  fixture::write_client(client(), fixture::ClientDescription{{base, words}, fixture::ChunkForm::stored, 4096, 4096});
  auto plan = prepare_with({package()});
  ASSERT_TRUE(plan) << plan.error();
  // The words' one chunk ends the bundle file; its block header is broken.
  const auto bundle = client() / "Bundles2" / "Data" / "Words.bundle.bin";
  auto bytes = testing::read_bytes(bundle);
  // The file ends with the 17 stored bytes of the words, preceded by two bytes of block header, so
  // size minus 19 is the first of those two. The index is left alone, so the trouble shows only
  // when the words themselves are read.
  bytes[bytes.size() - game_words.size() - 2] ^= 0x7F;
  stdfs::remove(bundle);
  testing::write_bytes(bundle, bytes);
  const auto before = snapshot_tree(client());

  auto ledger = poe2_ledger();
  auto applied = apply_prepared_plan(*plan, ledger, no_check, "t", {});
  ASSERT_FALSE(applied);
  // Only the start is compared: the expired plan first, then the reader's own text. What follows
  // depends on the detail the reader gives.
  EXPECT_TRUE(applied.error().starts_with("汉化计划已过期: 游戏压缩格式不支持: ")) << applied.error();
  EXPECT_EQ(snapshot_tree(client()), before);
}

TEST_F(Poe2Plan, PreparingOverOurOwnPatchNeedsTheLedgersCopy) {
  const auto m = package();
  const std::vector<SpoiledCopy> cases = {
      {"no copy recorded",
       forget_index_copy,
       "旧汉化需要先还原: original index missing"},
      {"the copy changed",
       [](const stdfs::path& copy, InstallLedgerStore&) {
         flip_last_byte(copy);
       },
       "旧汉化需要先还原: original index differs"},
  };
  // The same faults as for the apply, but met by the prepare. The message therefore asks for the
  // old localization to be restored first instead of calling a plan expired.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_game_client();
    forget_plans();
    LocalizationRegistry registry;
    auto first = register_plan(registry, m, 9);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(apply_with(registry, first->plan_id, true, {m}));
    {
      auto ledger = poe2_ledger();
      c.spoil(client() / "Bundles2" / "_.index.bin.ridod-orig", ledger);
      // prepare_with loads a ledger of its own, so a record dropped only in memory would go
      // unnoticed. It has to be on disk before the prepare.
      ASSERT_TRUE(ledger.persist_ledger());
    }
    const auto before = snapshot_tree(client());
    auto again = prepare_with({m});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), c.error);
    EXPECT_EQ(snapshot_tree(client()), before);
  }
}

TEST_F(Poe2Plan, ATargetTheGameChangedAfterThePrepareStopsTheApplyWithItsPath) {
  const auto m = package();
  LocalizationRegistry registry;
  auto view = register_plan(registry, m, 10);
  ASSERT_TRUE(view) << view.error();
  const auto index_before = index_digest();
  // Same length: the index the plan was prepared on stays as it was.
  std::string changed = game_words;
  // Changes the last letter only, so the text stays at 17 bytes and the table keeps its size.
  changed.back() = 'E';
  const auto table = standard_languages_bytes();
  stdfs::remove_all(client());
  fixture::write_client(client(), fixture::ClientDescription{{{"Data/Base",
                                                               {{"Data/Balance/Languages.dat",
                                                                 std::string(table.begin(), table.end())},
                                                                {"Data/Balance/Words.datc64", changed}},
                                                               4096}},
                                                             fixture::ChunkForm::stored, 4096, 4096});
  // Guards the premise: the index digest does not reveal the change, so only the check of the
  // target's own bytes can stop this apply.
  ASSERT_EQ(index_digest(), index_before);
  const auto before = snapshot_tree(client());
  auto applied = apply_with(registry, view->plan_id, true, {m});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "汉化计划已过期: data/balance/words.datc64: SourceChanged");
  EXPECT_EQ(snapshot_tree(client()), before);
  // The plan is used up and its folder removed although the apply failed, so the user has to
  // prepare again.
  EXPECT_EQ(registry.plan_count(), 0u);
  EXPECT_FALSE(stdfs::exists(plans() / view->plan_id));
}

TEST_F(Poe2Plan, AnApplyKilledAtEachPointIsRestoredToTheGamesBytes) {
  // One case for each point at which the apply can be made to stop. Every case starts from a
  // freshly written client and a newly prepared plan.
  const auto points = one_bundle_apply_points();
  for (const auto& point : points) {
    SCOPED_TRACE(point);
    write_game_client();
    forget_plans();
    const auto original = snapshot_tree(client());
    auto plan = prepare_with({package()});
    ASSERT_TRUE(plan) << plan.error();
    {
      auto ledger = poe2_ledger();
      // The apply runs in a process of its own because the crash ends that process. What it
      // changed in memory is lost with it, so the restore below has only the ledger file and the
      // client folder to work from.
      auto exit = testing::run_in_child(
          [&] {
            auto applied = apply_prepared_plan(*plan, ledger, no_check, "t", {});
            return applied ? 0 : 1;
          },
          {{"RIDOD_CRASH_AT", point}});
      ASSERT_TRUE(exit.exited);
      // A finished apply would return 0 and a failed one 1. Asking for the crash code keeps a
      // point that was never reached from passing as a recovered crash.
      ASSERT_EQ(exit.code, platform::crash_exit_code);
    }
    auto store = poe2_ledger();
    auto restored = restore_poe2_from_ledger(store, canonical_client());
    ASSERT_TRUE(restored) << restored.error();
    ASSERT_TRUE(store.persist_ledger());
    // The restore must settle every file by itself. The comparison after it then covers the whole
    // tree, including anything the interrupted apply had left in it.
    EXPECT_EQ(restored->needs_repair, 0u);
    EXPECT_EQ(snapshot_tree(client()), original);
  }
}

}  // namespace
}  // namespace ridod::poe_localization::test

// The second game's plan with its Chinese language slot switched on: a
// fixture client with the Languages table the recipe knows, all 219
// Traditional Chinese tables with their Simplified Chinese counterparts, the
// stock UI settings file and its fonts. The plan adds the UI settings file
// and is applied and restored; the apply's check that the UI settings can
// still be rebuilt the same way refuses a game whose fonts or destination
// changed after the prepare.
#include <gtest/gtest.h>

#include "commands/poe_localization/localization_fixture.hpp"
#include "commands/poe_localization/poe2_plan.hpp"
#include "commands/poe_localization/poe2_restore.hpp"
#include "commands/poe_localization/poe2_slot_fixture.hpp"
#include "commands/poe_localization/staged_client.hpp"

namespace ridod::poe_localization::test {
namespace {

// Lower-case spelling of the file that write_slot_client stores as Data/Balance/Words.datc64. The
// package entry and the plan's targets use this spelling, so it is what the tests compare.
constexpr std::string_view slot_words_path = "data/balance/words.datc64";
// Stored in the client and also hashed in slot_package as the content the entry replaces. Both
// uses must keep the same bytes, or the package describes a file this client does not have.
const std::string slot_game_words = "words of the game";
const std::string slot_chinese_words = "简体中文的词";

// The tests share one path: write_slot_client puts a client on disk, prepare_slot_plan builds a
// plan from what lies there, and index_on_disk reads the state back. The digests are taken from
// disk at the moment of the call, so a test that rewrites the client has to do so before it
// prepares or after it holds its plan, depending on which state the plan should describe.
class Poe2SlotPlan : public LocalizationHome {
protected:
  void SetUp() override {
    LocalizationHome::SetUp();
    // An empty initializer is the default UiClient: the stock source file, four accepted fonts and
    // no destination file.
    write_slot_client({});
  }

  // The slot's inputs in three bundles; `ui` varies the UI settings inputs.
  void write_slot_client(const UiClient& ui) {
    // Tests call this again in mid-test, so the old folder goes first. Otherwise bundles added by
    // an earlier state would stay in the tree and show up in the snapshots.
    stdfs::remove_all(client());
    const auto table = poe2_recipe_languages();
    fixture::FixtureBundle base{"Data/Base",
                                {{"Data/Balance/Languages.dat", std::string(table.begin(), table.end())},
                                 {"Data/Balance/Words.datc64", slot_game_words}},
                                4096};
    fixture::FixtureBundle tables{"Data/Tables", {}, 65536};
    // The same file name goes into both folders, which is what makes the Simplified table the
    // counterpart of the Traditional one. 219 required tables give 438 files.
    for (std::size_t i = 0; i < poe2_required_table_count; ++i) {
      const auto name = "Table" + std::to_string(i) + ".datc64";
      tables.files.push_back({"Data/Balance/Traditional Chinese/" + name, "traditional " + name});
      tables.files.push_back({"Data/Balance/Simplified Chinese/" + name, "simplified " + name});
    }
    fixture::FixtureBundle art{"Art/UI", {}, 4096};
    // An unset optional leaves the file out of the bundle altogether, which is a different case
    // from a file with no bytes.
    if (ui.source) art.files.push_back({std::string(poe2_ui_settings_source_path), *ui.source});
    for (const auto& [path, bytes] : ui.fonts) art.files.push_back({path, bytes});
    if (ui.destination) art.files.push_back({std::string(poe2_ui_settings_destination_path), *ui.destination});
    fixture::write_client(client(), fixture::ClientDescription{{base, tables, art}, fixture::ChunkForm::stored, 65536, 65536});
  }

  // Hashes the encoded file with its two-byte mark, not the bare UTF-16 text, because the digest
  // is compared with the file as the client stores it.
  static std::string stock_ui_digest() { return hex_sha256(utf16le_file(stock_ui_text)); }

  // Uses the real rewrite to get the expected file; the exact text is pinned by the UI settings
  // tests. A refused rewrite is reported by the EXPECT, and value_or then keeps the empty optional
  // from being dereferenced. ASSERT cannot be used here because the function returns a value.
  static std::string rebuilt_ui_file() {
    const auto rewritten = rewrite_poe2_ui_settings_text(stock_ui_text);
    EXPECT_TRUE(rewritten);
    return utf16le_file(rewritten.value_or(u""));
  }

  Poe2PackageMetadata slot_package() const {
    Poe2PackageMetadata m;
    m.schema_version = 3;
    m.game = "poe2";
    m.client = "bundles2";
    m.package_version = "0.5.5";
    m.client_build.value = "123";
    // Ties the package to the index on disk now, so the client has to be written before this is
    // called.
    m.source_index_sha256 = index_digest();
    m.schema_revision = "r1";
    m.glossary_version = "g1";
    m.recipe_id = std::string(poe_bundle::poe2_languages_recipe);
    m.sources_sha256 = std::string(64, 'b');
    // One entry, matching the one payload the loader returns. The size counts bytes: the six
    // Chinese characters take 18 in UTF-8. The second digest is that of the words file being
    // replaced.
    m.files = {{std::string(slot_words_path), slot_chinese_words.size(), hex_sha256(slot_chinese_words),
                PackageEntryOp::replace, hex_sha256(slot_game_words), std::nullopt}};
    return m;
  }

  // Loads from disk on each call, so a fresh store shows what was persisted and not what another
  // store object holds in memory.
  InstallLedgerStore slot_ledger() const {
    stdfs::create_directories(ledger_path().parent_path());
    auto store = InstallLedgerStore::load(ledger_path(), ledger::PoeGame::poe2);
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return std::move(*store);
  }

  LocResult<LocalizationPlan> prepare_slot_plan(std::string plan_id = std::string(64, 'd')) {
    auto ledger = slot_ledger();
    const auto m = slot_package();
    Poe2PrepareRequest request;
    request.root = client();
    request.client_build = "123";
    request.plans_dir = plans();
    request.plan_id = std::move(plan_id);
    request.now = 10;
    // Both digests are computed from the fixture bytes and handed in through the request, which
    // lets the fixture's Languages table and UI file count as the known ones.
    request.languages_digest = hex_sha256(poe2_recipe_languages());
    request.ui_settings_digest = stock_ui_digest();
    // Ignores its argument and serves the captured copy of the metadata with the payload from
    // memory, so no package has to exist on disk.
    const Poe2PackageLoader loader = [m](const Poe2PackageMetadata&) -> LocResult<LoadedPoe2Package> {
      return LoadedPoe2Package{m, {fixture::bytes_of(slot_chinese_words)}};
    };
    return prepare_poe2_localization_plan(request, ledger, {m}, loader, codec_, {});
  }

  BundleIndex index_on_disk() const {
    auto index = load_index_from_bytes(canonical_client(), fixture::bytes_of(read_text(index_file())),
                                       poe_bundle::poe2_read_limits);
    EXPECT_TRUE(index) << (index ? "" : index.error());
    return std::move(*index);
  }
};

TEST_F(Poe2SlotPlan, TheSlotPlanAddsTheUiSettingsAndIsRestoredToTheGamesBytes) {
  const auto before = snapshot_tree(client());
  auto plan = prepare_slot_plan();
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_TRUE(plan->poe2);
  EXPECT_TRUE(plan->poe2->language_slot_enabled);
  EXPECT_TRUE(plan->poe2->ui_settings_added);
  EXPECT_TRUE(plan->warnings.empty());
  EXPECT_TRUE(plan->skipped.empty());
  std::set<std::string> targets;
  for (const auto& t : plan->targets) targets.insert(t.path);
  // The words come from the package, the Languages table from the slot recipe, and the UI settings
  // file is the new one. The table pairs and the stock UI file are read but not targeted.
  EXPECT_EQ(targets, (std::set<std::string>{std::string(slot_words_path), std::string(poe2_languages_path),
                                            std::string(poe2_ui_settings_destination_path)}));
  // Preparing must leave the client's tree untouched.
  EXPECT_EQ(snapshot_tree(client()), before);

  auto ledger = slot_ledger();
  auto applied = apply_prepared_plan(*plan, ledger, no_check, "2026-12-19T10:00:00Z", {});
  ASSERT_TRUE(applied) << applied.error();
  const auto installed = index_on_disk();
  // There are two layers here: the read itself can fail, and its value is again optional. A failed
  // read is reported with its path and becomes an empty optional, which then also fails the
  // comparison with the expected bytes.
  const auto read_installed = [&](std::string_view path) -> std::optional<Bytes> {
    auto bytes = poe_bundle::read_virtual_file(installed, path);
    EXPECT_TRUE(bytes) << path;
    return bytes ? *bytes : std::nullopt;
  };
  EXPECT_EQ(read_installed(poe2_ui_settings_destination_path), fixture::bytes_of(rebuilt_ui_file()));
  EXPECT_EQ(read_installed(slot_words_path), fixture::bytes_of(slot_chinese_words));
  const auto languages = read_languages_bytes(installed, poe2_languages_path);
  ASSERT_TRUE(languages);
  // Checks that the recipe changed the table, without pinning the resulting bytes.
  EXPECT_NE(*languages, poe2_recipe_languages());

  // Restores through the same store the apply worked with. The final snapshot covers the whole
  // tree, so files added by the apply have to be gone too.
  auto restored = restore_poe2_from_ledger(ledger, canonical_client());
  ASSERT_TRUE(restored) << restored.error();
  ASSERT_TRUE(ledger.persist_ledger());
  EXPECT_EQ(snapshot_tree(client()), before);
}

TEST_F(Poe2SlotPlan, AFontChangedAfterThePrepareStopsTheApplyBeforeAnyWrite) {
  const auto index_before = index_digest();
  auto plan = prepare_slot_plan();
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_TRUE(plan->poe2 && plan->poe2->language_slot_enabled);

  // A font of the same length without a font signature: the bundle changes,
  // the index the plan was prepared on does not.
  UiClient ui;
  // Both versions are ten bytes, four of signature and six of text. Moving the signature to the
  // end keeps the length but makes the file start with "glyp".
  ui.fonts[0].second = std::string("glyphs") + std::string("\0\1\0\0", 4);
  write_slot_client(ui);
  // Guards the premise: with a different index, the refusal below could have another cause than
  // the font.
  ASSERT_EQ(index_digest(), index_before);
  const auto before = snapshot_tree(client());

  auto ledger = slot_ledger();
  auto applied = apply_prepared_plan(*plan, ledger, no_check, "2026-12-19T10:00:00Z", {});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "汉化计划已过期: PoE2 font inputs changed");
  EXPECT_EQ(snapshot_tree(client()), before);
  // Reads the ledger from disk again to show that the refused apply persisted no entry for this
  // client.
  EXPECT_FALSE(slot_ledger().find_poe_ledger_entry(canonical_client()));
}

TEST_F(Poe2SlotPlan, TheUiSettingsDestinationMustStayAsThePrepareSawIt) {
  struct Case {
    std::string name;
    bool prepared_with_destination;
    bool checked_with_destination;
    std::string error;  // empty: the payloads still fit
  };
  const std::vector<Case> cases = {
      {"added then, still absent", false, false, ""},
      {"added then, shipped by the game now", false, true, "汉化计划已过期: PoE2 UISettings add destination changed"},
      {"shipped then, still there", true, true, ""},
      {"shipped then, gone now", true, false, "汉化计划已过期: PoE2 UISettings add destination changed"},
  };
  UiClient with_destination;
  // The shipped file equals the rebuilt one byte for byte, so the slot can be enabled with nothing
  // to add.
  with_destination.destination = rebuilt_ui_file();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass prepares under the same default plan id, so earlier plans are dropped first.
    forget_plans();
    write_slot_client(c.prepared_with_destination ? with_destination : UiClient{});
    auto plan = prepare_slot_plan();
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_TRUE(plan->poe2);
    EXPECT_TRUE(plan->poe2->language_slot_enabled);
    EXPECT_EQ(plan->poe2->ui_settings_added, !c.prepared_with_destination);

    write_slot_client(c.checked_with_destination ? with_destination : UiClient{});
    const auto index = index_on_disk();
    // Calls the check directly with the index of the rewritten client, so the result comes from
    // this check and not from another step of the apply.
    auto checked = revalidate_poe2_payloads(*plan->poe2, plan->targets, index);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace ridod::poe_localization::test

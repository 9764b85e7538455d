// The VevidovORO mod list over a fixture game folder: managed items the
// engine wrote, packages the player dropped in, disabled items, and the
// revision the page sends back with a toggle.
#include "blocks/managed/frame/mod_list.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../managed/managed_fixture.hpp"
#include "blocks/managed/engine/managed_records.hpp"
#include "core/crypto/sha256.hpp"

namespace ridod::managed {
namespace {

using ridod::testing::write_bytes;
using testing::FixtureInstall;

const ModListItem* row_of(const ManagedModListView& view, std::string_view display_name) {
  for (const auto& item : view.items) {
    if (item.display_name == display_name) return &item;
  }
  return nullptr;
}

struct ListFixture {
  FixtureInstall game;
  ManagedPlannedItem alpha = game.write_item("alpha", "1.0", {{"alpha.pak", "alpha"}, {"alpha.utoc", "t"}});
  ManagedPlannedItem beta = game.write_item("beta", "2.0", {{"beta.pak", "beta"}});

  void install() {
    const std::vector items{alpha, beta};
    ASSERT_TRUE(game.apply(items, FixtureInstall::select(items), "op-1"));
  }
  void drop(const std::string& relative, const std::string& bytes = "player") {
    const auto path = game.game_file(game.mod_path(relative));
    std::filesystem::create_directories(path.parent_path());
    write_bytes(path, bytes);
  }
  ManagedModListView list() const {
    auto view = list_pbz_managed_mods(game.context());
    EXPECT_TRUE(view);
    return view ? *view : ManagedModListView{};
  }
};

TEST(ManagedModList, AnUntouchedGameHasAnEmptyListOverTheEmptyLedger) {
  ListFixture f;
  const auto view = f.list();
  EXPECT_TRUE(view.items.empty());
  EXPECT_EQ(view.install_id, "install-1");
  const auto empty = checksum_snapshot(fresh_snapshot(f.game.context().scope));
  ASSERT_TRUE(empty);
  const std::string input = "[\"install-1\"," + json::to_canonical_text(json::Value(f.game.context().layout.root)) +
                            ",\"" + *empty + "\",[]]";
  EXPECT_EQ(view.revision, crypto::sha256_hex(input));
}

TEST(ManagedModList, RowsTellManagedUserAndChangedItemsApart) {
  ListFixture f;
  f.install();
  f.drop("sub/name.PAK");
  f.drop("sub/readme.txt");
  f.drop("ALPHA.PAK.utoc");  // a package of its own
  const auto view = f.list();
  ASSERT_EQ(view.items.size(), 4u);
  EXPECT_TRUE(std::is_sorted(view.items.begin(), view.items.end(),
                             [](const ModListItem& a, const ModListItem& b) { return a.id < b.id; }));
  const auto* alpha = row_of(view, "alpha");
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->id, crypto::sha256_hex(std::string("pbz-managed") + '\0' + "alpha"));
  EXPECT_EQ(alpha->source, "managed");
  EXPECT_EQ(alpha->state, ModState::enabled);
  EXPECT_TRUE(alpha->toggleable);
  EXPECT_EQ(alpha->item_id, "alpha");
  EXPECT_EQ(alpha->version, "1.0");
  EXPECT_EQ(json::to_text(alpha->location), R"({"root":"pbz-mods"})");
  const auto* user = row_of(view, "name.PAK");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->source, "user");
  EXPECT_EQ(user->state, ModState::enabled);
  EXPECT_FALSE(user->toggleable);
  EXPECT_EQ(user->id, crypto::sha256_hex(std::string("pbz-user") + '\0' + "sub/name.PAK"));
  EXPECT_EQ(json::to_text(user->location), R"({"relativePath":"sub/name.PAK","root":"pbz-mods"})");
  EXPECT_FALSE(user->item_id);
  EXPECT_NE(row_of(view, "ALPHA.PAK.utoc"), nullptr);
  EXPECT_EQ(row_of(view, "readme.txt"), nullptr);

  // A package named as a ledger file without letter case is the ledger's.
  std::filesystem::remove(f.game.game_file(f.game.mod_path("beta.pak")));
  f.drop("BETA.PAK", "beta");
  const auto cased = f.list();
  EXPECT_EQ(row_of(cased, "BETA.PAK"), nullptr);

  // A managed file changed on disk: unknown, not toggleable.
  f.drop("alpha.pak", "edited by the player");
  const auto changed = f.list();
  const auto* edited = row_of(changed, "alpha");
  ASSERT_NE(edited, nullptr);
  EXPECT_EQ(edited->state, ModState::unknown);
  EXPECT_FALSE(edited->toggleable);
}

TEST(ManagedModList, FilesDisagreeingOnTheArtifactOrReplacingGameFilesLimitTheRow) {
  ListFixture f;
  f.drop("beta.pak", "the game's own");  // beta replaces it: the file had an original
  auto alpha = f.alpha;
  // The engine records the original only where the item may take a file over.
  const std::vector items{alpha};
  ASSERT_TRUE(f.game.apply(items, FixtureInstall::select(items), "op-1"));
  // Rewrite the ledger: alpha's second file from another artifact, beta
  // selected with a file that replaced a game file.
  auto state = load_managed_install_state(f.game.context());
  ASSERT_TRUE(state);
  auto& second = state->files.at(path_key(f.game.mod_path("alpha.utoc")));
  second.artifact.sha256 = std::string(64, '0');
  FileReceipt beta;
  beta.path = f.game.mod_path("beta.pak");
  beta.owner = "beta";
  beta.version = "2.0";
  beta.artifact = Artifact{"beta", "2.0", std::string(64, 'b')};
  beta.original = testing::stamp_of_text("the game's own");
  beta.written = testing::stamp_of_text("the game's own");
  state->files.insert_or_assign(path_key(beta.path), beta);
  state->selections.insert_or_assign("beta", Selection{"Beta", "2.0", true, {}});
  ASSERT_TRUE(write_managed_snapshot(f.game.context().install_dir / "ledger.json", *state));
  const auto view = f.list();
  const auto* a = row_of(view, "alpha");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->state, ModState::unknown);
  const auto* b = row_of(view, "Beta");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->state, ModState::enabled);
  EXPECT_FALSE(b->toggleable);
}

TEST(ManagedModList, ADisabledItemIsDisabledUntilOneOfItsFilesIsBack) {
  ListFixture f;
  f.install();
  auto state = load_managed_install_state(f.game.context());
  ASSERT_TRUE(state);
  DisabledMod mod{Selection{"Gamma", "3.0", true, {}}, Artifact{"gamma", "3.0", std::string(64, 'c')},
                  {f.game.mod_path("gamma.pak")}};
  state->disabled_mods.insert_or_assign("gamma", mod);
  ASSERT_TRUE(write_managed_snapshot(f.game.context().install_dir / "ledger.json", *state));
  auto view = f.list();
  const auto* gamma = row_of(view, "Gamma");
  ASSERT_NE(gamma, nullptr);
  EXPECT_EQ(gamma->state, ModState::disabled);
  EXPECT_TRUE(gamma->toggleable);
  EXPECT_EQ(gamma->id, pbz_managed_item_id("gamma"));
  f.drop("gamma.pak");
  view = f.list();
  gamma = row_of(view, "Gamma");
  ASSERT_NE(gamma, nullptr);
  EXPECT_EQ(gamma->state, ModState::unknown);
  EXPECT_FALSE(gamma->toggleable);
  // No selection claims the file back in place: it also shows as a package.
  EXPECT_NE(row_of(view, "gamma.pak"), nullptr);
}

TEST(ManagedModList, TheRevisionIsStableAndMovesWithOnePackage) {
  ListFixture f;
  f.install();
  const auto first = f.list();
  EXPECT_EQ(f.list().revision, first.revision);
  f.drop("extra.pak");
  const auto added = f.list();
  EXPECT_NE(added.revision, first.revision);
  std::filesystem::remove(f.game.game_file(f.game.mod_path("extra.pak")));
  EXPECT_EQ(f.list().revision, first.revision);
  // A link in the mods folder is never followed.
  const auto outside = f.game.home() / "outside";
  std::filesystem::create_directories(outside);
  write_bytes(outside / "linked.pak", "x");
  std::filesystem::create_directory_symlink(outside, f.game.game_file(f.game.mod_path("link")));
  EXPECT_EQ(row_of(f.list(), "linked.pak"), nullptr);
}

// A GTA6 managed row names the folder its files lie in, so the page can
// show where a mod is: a proxy DLL anywhere in the item decides, else the
// first file below one of the slot's mod or loader folders.
TEST(ManagedModList, AGta6ItemLiesWhereItsFilesDo) {
  struct Case {
    std::vector<std::string> paths;
    std::optional<std::string> location;
  };
  const std::vector<Case> cases = {
      {{"Vantle/mods/skin.asi"}, R"({"relativePath":"skin.asi","root":"vantle-mods"})"},
      {{"Vantle/mods/Pack/a.asi", "Vantle/mods/Pack/b.ini"}, R"({"relativePath":"Pack/a.asi","root":"vantle-mods"})"},
      {{"Vantle/bin/mods/x.asi"}, R"({"relativePath":"x.asi","root":"vantle-bin-mods"})"},
      {{"Vantle/bin/plugins/p.dll"}, R"({"relativePath":"p.dll","root":"vantle-bin-plugins"})"},
      {{"Vantle/bin/plimsoll.ini", "Vantle/bin/plugins/dll-bridge.asi", "Vantle/bin/xinput1_4.dll"},
       R"({"relativePath":"xinput1_4.dll","root":"vantle-bin-proxy"})"},
      {{"Vantle/bin/plimsoll_core.dll", "Vantle/mods/a.asi"},
       R"({"relativePath":"plimsoll_core.dll","root":"vantle-bin-proxy"})"},
      // Proxy names count only as written; another spelling is a file of "bin".
      {{"Vantle/mods/a.asi", "Vantle/bin/XINPUT1_4.DLL"}, R"({"relativePath":"a.asi","root":"vantle-mods"})"},
      {{"Vantle/bin/D3D12/D3D12Core.dll"}, R"({"relativePath":"D3D12/D3D12Core.dll","root":"vantle-bin-proxy"})"},
      {{"Vantle/options.ini"}, std::nullopt},
      {{"Vantle", "VantleX/mods/a.asi", "Other/mods/a.asi"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto located = locate_vantle_item("Vantle", c.paths);
    ASSERT_EQ(located.has_value(), c.location.has_value()) << (c.paths.empty() ? "" : c.paths.front());
    if (located) {
      EXPECT_EQ(json::to_text(*located), *c.location);
    }
  }
}

TEST(ManagedModList, ADamagedLedgerFailsTheRead) {
  ListFixture f;
  f.install();
  write_bytes(f.game.context().install_dir / "ledger.json", "{}");
  auto view = list_pbz_managed_mods(f.game.context());
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().code, payload::TaskError::failed);
}

}  // namespace
}  // namespace ridod::managed

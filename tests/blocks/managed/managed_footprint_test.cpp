/*
 * Installs a small runtime into a temporary GTA6 game through the real transaction, then checks
 * what the footprint code reports from the recorded state and the files on disk. The footprint
 * tests alter single files or plant a journal after that install, so each starts from a complete,
 * intact one. The track lookup is also run on ledgers written by hand, which can hold combinations
 * of full installs that one transaction would not leave behind. Throughout, a failed result and a
 * successful but empty one mean different things and are asserted separately.
 */
#include "blocks/managed/engine/footprint.hpp"

#include <gtest/gtest.h>

#include "managed_fixture.hpp"

namespace ridod::managed {
namespace {

using ridod::testing::write_bytes;
using testing::FixtureInstall;

// A full vantle runtime install whose files are planned in mixed case, as
// the runtime package names them; the state keeps them upper-cased.
struct RuntimeInstall {
  // Must stay declared before `item`: members are initialized in declaration order, and the
  // initializer of `item` writes its archive through `game`.
  FixtureInstall game{FixtureInstall::Game::gta6};
  ManagedPlannedItem item = [this] {
    auto made = game.write_item("vantle-runtime", "3.1",
                                {{"bin/vantle.exe", "exe"},
                                 {"bin/D3D12/D3D12Core.dll", "d3d12"},
                                 {"bin/dlss/nvngx_dlss.dll", "dlss"},
                                 {"bin/dlss/nvngx_dlssg.dll", "dlssg"}});
    // Full mode is what makes the transaction record this item as a track's full install, which
    // the last test looks up again.
    made.mode = ManagedItemMode::full;
    made.takeover = true;
    return made;
  }();
  // EXPECT and not ASSERT, because a fatal assertion returns from the function and a constructor
  // cannot do that. A failed install is therefore reported here while the test body still runs.
  RuntimeInstall() { EXPECT_TRUE(game.apply({item}, FixtureInstall::select({item}), "op-1")); }
};

TEST(ManagedFootprint, TheRuntimeFootprintFindsItsRecordsByTheirUpperCasedKeys) {
  RuntimeInstall install;
  auto footprint = collect_managed_install_footprint(install.game.context());
  ASSERT_TRUE(footprint) << describe(footprint.error());
  ASSERT_TRUE(*footprint);
  EXPECT_EQ((*footprint)->track, "gta6");
  EXPECT_EQ((*footprint)->version, "3.1");
  // The hash expected is that of the member's content, the three bytes "exe", not of the archive
  // it came from.
  EXPECT_EQ((*footprint)->exe_sha256, testing::stamp_of_text("exe").sha256);
  EXPECT_TRUE((*footprint)->d3d12_intact);
  EXPECT_TRUE((*footprint)->dlss_intact);
  EXPECT_EQ((*footprint)->runtime_root, install.game.root() / "Vantle");
}

// One differing file is enough to clear a library's flag: nvngx_dlssg.dll stays untouched, yet
// dlss_intact is false. A deleted file likewise gives false and not an error, so the footprint
// itself still succeeds.
TEST(ManagedFootprint, ChangedOrMissingLibrariesAreNotIntact) {
  RuntimeInstall install;
  write_bytes(install.game.game_file("Vantle/bin/dlss/nvngx_dlss.dll"), "changed");
  std::filesystem::remove(install.game.game_file("Vantle/bin/D3D12/D3D12Core.dll"));
  auto footprint = collect_managed_install_footprint(install.game.context());
  ASSERT_TRUE(footprint && *footprint);
  EXPECT_FALSE((*footprint)->d3d12_intact);
  EXPECT_FALSE((*footprint)->dlss_intact);
}

TEST(ManagedFootprint, AnOpenJournalIsBusyAndAPbzInstallHasNone) {
  RuntimeInstall install;
  // An empty JSON object is enough, as the journal's presence alone has to block the reading.
  write_bytes(install.game.context().install_dir / "active.json", "{}");
  auto busy = collect_managed_install_footprint(install.game.context());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, ManagedInstallError::Kind::busy);
  FixtureInstall pbz;
  auto none = collect_managed_install_footprint(pbz.context());
  ASSERT_TRUE(none);
  // The outer result succeeded and the inner optional is empty: having no footprint is a normal
  // answer for this layout.
  EXPECT_FALSE(*none);
}

TEST(ManagedFootprint, AnyLetterCaseFindsTheRecord) {
  RuntimeInstall install;
  auto state = load_managed_install_state(install.game.context());
  ASSERT_TRUE(state);
  for (std::string_view spelled : {"Vantle/bin/D3D12/D3D12Core.dll", "vantle/BIN/d3d12/d3d12core.DLL"}) {
    // The result wraps a bool, so the first check says the file could be examined and the second
    // that it matches its record.
    auto intact = is_recorded_file_intact(install.game.context().layout, state->files, spelled);
    ASSERT_TRUE(intact) << spelled;
    EXPECT_TRUE(*intact) << spelled;
  }
}

// The full install of the slot's track is found by the track first, else
// as the only one the state records; the installed runtime is found too.
TEST(ManagedFootprint, TheTracksFullInstallIsItsOwnEntryOrTheOnlyOne) {
  const Artifact own{"runtime", "3.1", std::string(64, 'a')};
  const Artifact other{"runtime-next", "4.0", std::string(64, 'b')};
  struct Case {
    std::string name;
    FixtureInstall::Game game;
    // An empty map leaves the ledger unwritten, so the first case covers an installation without
    // any state, which must answer none and not fail.
    std::map<std::string, Artifact> full;  // track -> artifact; empty: no ledger
    std::optional<Artifact> found;
  };
  const std::vector<Case> cases = {
      {"a fresh installation", FixtureInstall::Game::gta6, {}, std::nullopt},
      {"the track's own", FixtureInstall::Game::gta6, {{"gta6", own}, {"gta6-next", other}}, own},
      {"the only one, of another track", FixtureInstall::Game::gta6, {{"gta6-next", other}}, other},
      {"two, neither the track's", FixtureInstall::Game::gta6, {{"gta6-a", own}, {"gta6-b", other}}, std::nullopt},
      {"a pbz installation with one", FixtureInstall::Game::pbz, {{"pbz", own}}, own},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureInstall game(c.game);
    if (!c.full.empty()) {
      Snapshot state = fresh_snapshot(game.context().scope);
      for (const auto& [track, artifact] : c.full) {
        state.selections[artifact.artifact_id] = Selection{"", artifact.version, true, {}};
        state.full_by_track[track] = FullReceipt{artifact.artifact_id, artifact};
      }
      std::filesystem::create_directories(game.context().install_dir);
      ASSERT_TRUE(write_managed_snapshot(game.context().install_dir / "ledger.json", state));
    }
    auto found = find_track_full_install(game.context());
    ASSERT_TRUE(found) << describe(found.error());
    EXPECT_EQ(*found, c.found);
  }
  RuntimeInstall install;
  auto runtime = find_track_full_install(install.game.context());
  ASSERT_TRUE(runtime) << describe(runtime.error());
  // Here the ledger comes from the transaction, so the artifact must match the id, version and
  // archive hash that write_item computed.
  EXPECT_EQ(*runtime, install.item.artifact);
  // A state that cannot be read is the error, not none.
  write_bytes(install.game.context().install_dir / "ledger.json", "{}");
  // The same installation answered correctly just before, so this also shows that the ledger is
  // read afresh on each call.
  auto damaged = find_track_full_install(install.game.context());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, ManagedInstallError::Kind::inconsistent_state);
}

}  // namespace
}  // namespace ridod::managed

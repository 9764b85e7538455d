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
  FixtureInstall game{FixtureInstall::Game::gta6};
  ManagedPlannedItem item = [this] {
    auto made = game.write_item("vantle-runtime", "3.1",
                                {{"bin/vantle.exe", "exe"},
                                 {"bin/D3D12/D3D12Core.dll", "d3d12"},
                                 {"bin/dlss/nvngx_dlss.dll", "dlss"},
                                 {"bin/dlss/nvngx_dlssg.dll", "dlssg"}});
    made.mode = ManagedItemMode::full;
    made.takeover = true;
    return made;
  }();
  RuntimeInstall() { EXPECT_TRUE(game.apply({item}, FixtureInstall::select({item}), "op-1")); }
};

TEST(ManagedFootprint, TheRuntimeFootprintFindsItsRecordsByTheirUpperCasedKeys) {
  RuntimeInstall install;
  auto footprint = collect_managed_install_footprint(install.game.context());
  ASSERT_TRUE(footprint) << describe(footprint.error());
  ASSERT_TRUE(*footprint);
  EXPECT_EQ((*footprint)->track, "gta6");
  EXPECT_EQ((*footprint)->version, "3.1");
  EXPECT_EQ((*footprint)->exe_sha256, testing::stamp_of_text("exe").sha256);
  EXPECT_TRUE((*footprint)->d3d12_intact);
  EXPECT_TRUE((*footprint)->dlss_intact);
  EXPECT_EQ((*footprint)->runtime_root, install.game.root() / "Vantle");
}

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
  write_bytes(install.game.context().install_dir / "active.json", "{}");
  auto busy = collect_managed_install_footprint(install.game.context());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, ManagedInstallError::Kind::busy);
  FixtureInstall pbz;
  auto none = collect_managed_install_footprint(pbz.context());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(ManagedFootprint, AnyLetterCaseFindsTheRecord) {
  RuntimeInstall install;
  auto state = load_managed_install_state(install.game.context());
  ASSERT_TRUE(state);
  for (std::string_view spelled : {"Vantle/bin/D3D12/D3D12Core.dll", "vantle/BIN/d3d12/d3d12core.DLL"}) {
    auto intact = is_recorded_file_intact(install.game.context().layout, state->files, spelled);
    ASSERT_TRUE(intact) << spelled;
    EXPECT_TRUE(*intact) << spelled;
  }
}

}  // namespace
}  // namespace ridod::managed

// A GTA6 plug-in's other copies: a change's own write of a plug-in is
// refused while the runtime would load a second copy of its mod (its
// disabled form, the slot's other mod folder, the game's per-user
// "vantle/mods"), while a rollback that puts the file's own earlier bytes
// back adds no copy and settles beside any of them.
#include <gtest/gtest.h>

#include "blocks/managed/engine/transaction.hpp"
#include "managed_fixture.hpp"

namespace ridod::managed {
// Named apart: the unity build joins this file with others whose own
// helpers bear the same names.
namespace mod_copies_test {
namespace {

using ridod::testing::read_bytes;
using ridod::testing::write_bytes;
using testing::FixtureInstall;
using Kind = RecoveryOutcome::Kind;

constexpr std::string_view plugin = FixtureInstall::plugin_path;

// Where the other copy lies: in the game folder, or in the game's own
// LocalAppData.
struct Copy {
  std::string name;
  std::string game_path;   // below the game root; empty: the per-user folder
};

enum class Change : std::uint8_t { update, removal };

TEST(ManagedModCopies, ARollbackPutsThePlugInBackBesideAnyCopyWhileAWriteIsRefused) {
  const std::vector<Copy> copies = {
      {"its disabled form", "Vantle/mods/Foo.disabled/foo.dll"},
      {"the slot's other mod folder", "Vantle/bin/mods/Foo/foo.dll"},
      {"the per-user vantle/mods", ""},
  };
  for (const auto& copy : copies) {
    for (const auto change : {Change::update, Change::removal}) {
      SCOPED_TRACE(copy.name + (change == Change::update ? ", update" : ", removal"));
      FixtureInstall game(FixtureInstall::Game::gta6);
      const auto local = game.home() / "LocalAppData";
      std::filesystem::create_directories(local);
      auto first = game.write_plugin_item("1.0", "one");
      ASSERT_TRUE(game.apply({first}, FixtureInstall::select({first}), "op-0"));
      const auto next = game.write_plugin_item("2.0", "two");
      const auto file = game.game_file(plugin);

      // The game starts once the plug-in's file changed: the write stops
      // and its rollback waits for the game, so the journal stays.
      WriteGuards started;
      started.game_idle = [file] { return std::filesystem::exists(file) && read_bytes(file) == "one"; };
      auto cut = change == Change::update ? game.apply({next}, FixtureInstall::select({next}), "op-1", started)
                                          : game.apply({}, {}, "op-1", started);
      ASSERT_FALSE(cut);
      ASSERT_EQ(cut.error().recovery.kind, Kind::recovery_failed);
      ASSERT_TRUE(std::filesystem::exists(game.context().install_dir / "active.json"));

      // The player's copy appears; the recovery is handed the game's
      // LocalAppData, as the managed service hands every context.
      const auto copy_path =
          copy.game_path.empty() ? local / "vantle" / "mods" / "Foo" / "foo.dll" : game.game_file(copy.game_path);
      write_bytes(copy_path, "the player's copy");
      game.set_game_local_app_data(local);
      auto recovered = recover_managed_install_transaction(game.context(), "op-1", RecoveryMode::standalone, {});
      ASSERT_TRUE(recovered) << describe(recovered.error());
      EXPECT_EQ(recovered->kind, Kind::rolled_back);
      EXPECT_EQ(read_bytes(file), "one");
      EXPECT_EQ(read_bytes(copy_path), "the player's copy");
      EXPECT_FALSE(std::filesystem::exists(game.context().install_dir / "active.json"));

      // A write of the plug-in beside that copy is still refused.
      auto again = game.plan({next}, FixtureInstall::select({next}));
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind, ManagedInstallError::Kind::conflict);
      EXPECT_EQ(again.error().conflict, ManagedConflictKind::external_change);
    }
  }
}

}  // namespace
}  // namespace mod_copies_test
}  // namespace ridod::managed

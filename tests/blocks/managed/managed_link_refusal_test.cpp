// A link planted on a file's way after the preview, in each place a managed
// install writes through: a folder of the game, of the GTA6 slot, the
// installation's staging folder and its blob store. The install must refuse
// it before it writes a byte through the link, and leave the game as it
// found it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "blocks/managed/engine/file_swap.hpp"
#include "blocks/managed/engine/managed_paths.hpp"
#include "blocks/managed/engine/transaction.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/path_safety.hpp"
#include "managed_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ridod::managed {
namespace {

using testing::FixtureInstall;
namespace stdfs = std::filesystem;

// Every regular file below `root`, as paths relative to it.
std::vector<std::string> files_below(const stdfs::path& root) {
  std::vector<std::string> out;
  if (!stdfs::exists(root)) return out;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out.push_back(stdfs::relative(entry.path(), root).generic_string());
  }
  return out;
}

// What the engine answers where a link lies on a file's way.
auto link_refused_error() { return ManagedInstallError::io_text(std::string(fs::link_refused_text)); }

// One item writing its one file, "Sub/a.pak", into `game`, and its plan.
struct OneFilePlan {
  std::vector<ManagedPlannedItem> items;
  ManagedResult<ManagedChangeSummary> summary;
};
OneFilePlan plan_one_alpha_file(FixtureInstall& game) {
  auto items = std::vector{game.write_item("a", "1.0", {{"Sub/a.pak", "alpha"}})};
  auto summary = game.plan(items, FixtureInstall::select(items));
  return {std::move(items), std::move(summary)};
}

// Where the folder a case replaces by a link to an empty folder elsewhere
// lies: below the game root, or below the managed-install folder.
enum class Below : std::uint8_t { game, install };

TEST(ManagedLinkRefusal, ALinkPlantedOnAFilesWayIsRefusedBeforeAnythingIsWrittenThroughIt) {
  const auto outside = ManagedInstallError::conflict_of(ManagedConflictKind::protected_path);
  const auto link = link_refused_error();
  const struct {
    const char* what;
    FixtureInstall::Game game;
    Below below;
    const char* folder;
    // The refusal: a game path through a link lies outside the area the
    // installation may change; a link on the installation's own folders is
    // the link refusal itself.
    ManagedInstallError refusal;
  } cases[] = {
      {"a folder of the game's mods", FixtureInstall::Game::pbz, Below::game,
       "VevidovORO/Content/Paks/~mods/Sub", outside},
      {"a folder of the game above its mods", FixtureInstall::Game::pbz, Below::game,
       "VevidovORO/Content", outside},
      {"a folder of the slot", FixtureInstall::Game::gta6, Below::game, "Vantle/mods/Foo", outside},
      {"the slot itself", FixtureInstall::Game::gta6, Below::game, "Vantle", outside},
      {"the staging folder", FixtureInstall::Game::pbz, Below::install, "staging", link},
      {"the blob store", FixtureInstall::Game::pbz, Below::install, "blobs", link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FixtureInstall game(c.game);
    // The game folders exist before the install (the link replaces one of
    // them), and so do the installation's staging folder and blob store.
    const auto item = c.game == FixtureInstall::Game::gta6
                          ? game.write_plugin_item("1.0", "plugin")
                          : game.write_item("a", "1.0", {{"Sub/a.pak", "alpha"}, {"Sub/b.pak", "beta"}});
    const auto items = std::vector{item};
    auto summary = game.plan(items, FixtureInstall::select(items));
    ASSERT_TRUE(summary) << describe(summary.error());
    for (const auto& write : summary->writes) {
      stdfs::create_directories(game.root() / stdfs::path(write.path).parent_path());
    }
    stdfs::create_directories(game.context().install_dir / "staging");
    stdfs::create_directories(game.context().install_dir / "blobs");

    const auto base = c.below == Below::game ? game.root() : game.context().install_dir;
    const auto planted = base / c.folder;
    const auto elsewhere = game.home() / "elsewhere";
    stdfs::create_directories(elsewhere);
    stdfs::rename(planted, game.home() / "moved-away");
    stdfs::create_directory_symlink(elsewhere, planted);
    // A name made there and removed again (a write the clean-up took
    // back) still leaves the folder's time changed.
    const auto long_ago = stdfs::last_write_time(elsewhere) - std::chrono::hours(24 * 365);
    stdfs::last_write_time(elsewhere, long_ago);
    const auto game_before = files_below(game.root());

    auto done = run_managed_install_transaction(game.context(), "op-link", *summary, items, {}, {});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().error, c.refusal) << describe(done.error().error);
    EXPECT_TRUE(files_below(elsewhere).empty());
    EXPECT_EQ(stdfs::last_write_time(elsewhere), long_ago) << "something was written through the link";
    EXPECT_EQ(files_below(game.root()), game_before);
    EXPECT_TRUE(stdfs::is_symlink(planted));
    EXPECT_FALSE(stdfs::exists(game.context().install_dir / "active.json"));
  }
}

// The temporary copy is made by its name in the target's folder, and its
// name is known ahead (it follows from the operation and the path). A link
// planted at that name is refused as a link, and nothing is written where
// it leads.
TEST(ManagedLinkRefusal, ALinkAtATemporaryFilesNameIsRefusedAsALink) {
  const auto link = link_refused_error();
  enum class Leads : std::uint8_t { to_a_file, nowhere };
  const struct {
    const char* what;
    Leads leads;
  } cases[] = {
      {"a link to a file elsewhere", Leads::to_a_file},
      {"a link to a name that does not exist", Leads::nowhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FixtureInstall game(FixtureInstall::Game::pbz);
    auto [items, summary] = plan_one_alpha_file(game);
    ASSERT_TRUE(summary) << describe(summary.error());
    ASSERT_EQ(summary->writes.size(), 1u);
    const auto target = game.root() / stdfs::path(summary->writes.front().path);
    stdfs::create_directories(target.parent_path());
    const auto elsewhere = game.home() / "elsewhere.pak";
    if (c.leads == Leads::to_a_file) ridod::testing::write_bytes(elsewhere, "kept");
    const auto planted = make_hashed_temp_path(target, "op-link", summary->writes.front().path);
    stdfs::create_symlink(elsewhere, planted);

    auto done = run_managed_install_transaction(game.context(), "op-link", *summary, items, {}, {});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().error, link) << describe(done.error().error);
    EXPECT_TRUE(stdfs::is_symlink(planted));
    EXPECT_FALSE(stdfs::exists(target));
    if (c.leads == Leads::to_a_file) {
      EXPECT_EQ(ridod::testing::read_bytes(elsewhere), "kept");
    } else {
      EXPECT_FALSE(stdfs::exists(elsewhere)) << "a file was made through the link";
    }
  }
}

// The staged files go into the blob store by name, from their held staging
// folder into the held store. A link at a staged file's name, in place of
// the item's staging folder or of the store is refused as a link, even one
// that leads to the very bytes expected: nothing is moved into the store or
// through the link, and the link stays.
TEST(ManagedLinkRefusal, AStagedFileIsMovedIntoTheStoreOnlyFromAndToPlainFolders) {
  const auto link = link_refused_error();
  enum class Planted : std::uint8_t { staged_name, staging_folder, blob_store };
  const struct {
    const char* what;
    Planted planted;
  } cases[] = {
      {"a link at the staged file's name", Planted::staged_name},
      {"a link in place of the item's staging folder", Planted::staging_folder},
      {"a link in place of the blob store", Planted::blob_store},
  };
  const std::string bytes = "staged bytes";
  const FileStamp expected{bytes.size(), crypto::sha256_hex(bytes)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FixtureInstall game(FixtureInstall::Game::pbz);
    const auto& install_dir = game.context().install_dir;
    auto staging = write_staging_file(install_dir, "op-link", 0);
    ASSERT_TRUE(staging) << describe(staging.error());
    const auto staged = *staging / "0";
    const auto store = blob_path(install_dir, expected.sha256).parent_path();
    stdfs::create_directories(store);
    const auto elsewhere = game.home() / "elsewhere";
    stdfs::create_directories(elsewhere);
    ridod::testing::write_bytes(elsewhere / "0", bytes);
    stdfs::path planted;
    switch (c.planted) {
      case Planted::staged_name:
        planted = staged;
        stdfs::create_symlink(elsewhere / "0", planted);
        break;
      case Planted::staging_folder:
        planted = *staging;
        stdfs::remove_all(planted);
        stdfs::create_directory_symlink(elsewhere, planted);
        break;
      case Planted::blob_store:
        ridod::testing::write_bytes(staged, bytes);
        planted = store;
        stdfs::remove_all(planted);
        stdfs::create_directory_symlink(elsewhere, planted);
        break;
    }

    auto moved = move_staged_files_into_blob_store(install_dir, {StagedFile{staged, expected}});
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), link) << describe(moved.error());
    EXPECT_TRUE(stdfs::is_symlink(planted));
    EXPECT_EQ(ridod::testing::read_bytes(elsewhere / "0"), bytes);
    EXPECT_FALSE(stdfs::exists(elsewhere / expected.sha256)) << "a blob was moved through the link";
    if (c.planted != Planted::blob_store) {
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(blob_path(install_dir, expected.sha256))));
    }
  }
}

// A swap reads its new content by the blob's own name: below the store the
// transaction holds, or by its path with its way refused. Either way a link
// at the blob's name is refused as a link, even one leading to the bytes
// expected, before a temporary file is made beside the target.
TEST(ManagedLinkRefusal, ASwapReadsABlobOnlyByItsOwnNameInTheStore) {
  const auto link = link_refused_error();
  enum class Store : std::uint8_t { held, by_path };
  const struct {
    const char* what;
    Store store;
  } cases[] = {
      {"the store held by the transaction", Store::held},
      {"the store reached by its path", Store::by_path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FixtureInstall game(FixtureInstall::Game::pbz);
    auto [items, summary] = plan_one_alpha_file(game);
    ASSERT_TRUE(summary) << describe(summary.error());
    ASSERT_EQ(summary->writes.size(), 1u);
    const auto& change = summary->writes.front();
    ASSERT_TRUE(change.after);
    const auto& install_dir = game.context().install_dir;
    const auto source = game.home() / "alpha.pak";
    ridod::testing::write_bytes(source, "alpha");
    ASSERT_TRUE(store_blob(install_dir, source, *change.after));
    const auto blob = blob_path(install_dir, change.after->sha256);
    stdfs::remove(blob);
    stdfs::create_symlink(source, blob);

    const WriteGuards guards;
    SwapContext swap{game.context().layout, install_dir, "op-link", guards, std::nullopt};
    std::optional<platform::Dir> held;
    if (c.store == Store::held) {
      auto store = hold_blob_store(install_dir);
      ASSERT_TRUE(store) << describe(store.error());
      held = std::move(*store);
      swap.blob_store = &*held;
    }
    auto prepared = prepare_swap(swap, change, change.before, change.after);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), link) << describe(prepared.error());
    EXPECT_TRUE(stdfs::is_symlink(blob));
    EXPECT_TRUE(files_below(game.root()).empty());
  }
}

}  // namespace
}  // namespace ridod::managed

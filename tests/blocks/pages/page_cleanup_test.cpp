// The clean-up of a disabled game's prepared pages over real folders: the
// release store's names go from the game's release folder and its "pages"
// folder, every other name stays, and nothing goes unless the list in
// force disables the game at the very sequence number the task carries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "blocks/pages/page_cleanup.hpp"
#include "commands/block_manifest/release_store.hpp"
#include "core/async/rw_lock.hpp"
#include "core/async/spawn.hpp"
#include "page_world.hpp"

namespace ridod::blocks {
namespace {

namespace stdfs = std::filesystem;
namespace bm = block_manifest;
using testing_pages::PagesWorld;

// Names the release store makes, and names it does not.
const std::vector<std::string> cleanup_store_names{
    std::string(64, 'a'),
    "incoming-" + std::string(32, 'b'),
    "retired-" + std::string(32, 'c'),
};
// Each name misses the store's pattern by one detail: a plain word, 63 characters in place of 64,
// 31 digits after "incoming-" in place of 32, and the right length with a letter that is no hex
// digit. A clean-up that checked just the prefix, or just the length, would delete one of them and
// fail the test.
const std::vector<std::string> cleanup_foreign_names{
    "notes",
    std::string(63, 'a'),
    "incoming-" + std::string(31, 'b'),
    "incoming-" + std::string(32, 'G'),
};

stdfs::path cleanup_game_folder(const PagesWorld& w) {
  return bm::block_release_dir_for(bm::block_releases_dir(w.dir.path()), bm::ReleaseChannel::production, "gta6");
}

// Each name as a folder holding one file, in `folder` and in its "pages".
void plant_cleanup_folders(const stdfs::path& folder) {
  // Both places get the same names, so a test can tell whether a rule holds in the game folder and
  // in "pages" alike. create_directories also makes the missing parents, so neither base has to
  // exist before.
  for (const auto& base : {folder, folder / "pages"}) {
    for (const auto* names : {&cleanup_store_names, &cleanup_foreign_names}) {
      for (const auto& name : *names) {
        stdfs::create_directories(base / name);
        std::ofstream(base / name / "page.zip") << "bytes";
      }
    }
  }
  // A plain file directly in "pages", beside the folders. The stream does not create folders, so
  // this has to come after the loop that made "pages".
  std::ofstream(folder / "pages" / "loose-file") << "kept";
}

// Every 64-digit folder of the game folder (the installed releases).
std::vector<std::string> release_folders_in(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    // Length alone decides here: a planted folder of 64 letters counts as well as a really
    // installed release, while the 63-letter one does not. The iterator throws when the folder is
    // missing, so callers need it on disk.
    if (name.size() == 64 && entry.is_directory()) names.push_back(name);
  }
  return names;
}

TEST(PageCleanup, CurrentFindingTheGameDisabledRemovesItsPreparedPages) {
  PagesWorld w;
  // The mount puts a real release on disk, so the clean-up later meets an installed folder as well
  // as the planted ones.
  ASSERT_EQ(w.permit_kind("gta6", 5, "mount"), "allowed");
  const auto folder = cleanup_game_folder(w);
  ASSERT_FALSE(release_folders_in(folder).empty()) << "the mount installed its release";
  plant_cleanup_folders(folder);

  w.use_list(w.list_text(4, w.files.release, false));
  ASSERT_EQ(w.permit_kind("gta6", 5, "current"), "disabled");

  // The task runs in the background after the reply.
  EXPECT_TRUE(ridod::testing::eventually([&] {
    // Polls the game folder and "pages" together, since the "disabled" reply says nothing about
    // how far the background task has come.
    return release_folders_in(folder).empty() && !stdfs::exists(folder / "pages" / cleanup_store_names[0]);
  }));
  for (const auto& base : {folder, folder / "pages"}) {
    for (const auto& name : cleanup_store_names) EXPECT_FALSE(stdfs::exists(base / name)) << base / name;
    // Looks for the file inside, so a foreign folder that was emptied but left standing would fail
    // too.
    for (const auto& name : cleanup_foreign_names) EXPECT_TRUE(stdfs::exists(base / name / "page.zip")) << base / name;
  }
  EXPECT_TRUE(stdfs::exists(folder / "pages" / "loose-file"));
}

TEST(PageCleanup, OnlyTheListThatDisablesTheGameAtTheCarriedNumberLetsItRun) {
  struct Case {
    const char* name;
    std::uint64_t list_seq;
    bool enabled;
    std::uint64_t task_seq;
    PageCleanupOutcome outcome;
  };
  // Sequence and state must both match. With the task at 6, a disabling list at 7 is refused
  // although the game is still disabled, and a list at 6 that enables the game is refused although
  // the number fits.
  const Case cases[] = {
      {"disabled at the carried number", 6, false, 6, PageCleanupOutcome::cleaned},
      {"disabled at a later number", 7, false, 6, PageCleanupOutcome::not_disabled_at_seq},
      {"enabled again", 6, true, 6, PageCleanupOutcome::not_disabled_at_seq},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each row, so no list or deleted folder carries over from the row before.
    PagesWorld w;
    const auto folder = cleanup_game_folder(w);
    plant_cleanup_folders(folder);
    w.use_list(w.list_text(c.list_seq, w.files.release, c.enabled));
    const auto outcome = async::block_on(w.runtime, clean_disabled_pages(w.context(), "gta6", c.task_seq));
    ASSERT_TRUE(outcome.has_value());
    // Comparing the words instead of the enum values makes a failure readable in the test output.
    EXPECT_EQ(page_cleanup_outcome_word(*outcome), page_cleanup_outcome_word(c.outcome));
    const bool removed = c.outcome == PageCleanupOutcome::cleaned;
    for (const auto& base : {folder, folder / "pages"})
      for (const auto& name : cleanup_store_names) EXPECT_EQ(stdfs::exists(base / name), !removed) << base / name;
  }
}

TEST(PageCleanup, ALinkedReleaseFolderIsLeftAlone) {
  PagesWorld w;
  const auto folder = cleanup_game_folder(w);
  const auto elsewhere = w.dir.path() / "elsewhere";
  plant_cleanup_folders(elsewhere);
  // Just the parent is made: the game folder's own path has to stay free, because the link is
  // created under that name.
  stdfs::create_directories(folder.parent_path());
  stdfs::create_directory_symlink(elsewhere, folder);
  w.use_list(w.list_text(3, w.files.release, false));
  const auto outcome = async::block_on(w.runtime, clean_disabled_pages(w.context(), "gta6", 3));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(page_cleanup_outcome_word(*outcome), page_cleanup_outcome_word(PageCleanupOutcome::link_refused));
  // Looks through the real path, not through the link, so it proves that the link's target kept
  // its folders.
  for (const auto& name : cleanup_store_names) EXPECT_TRUE(stdfs::exists(elsewhere / name)) << name;
}

TEST(PageCleanup, ItWaitsForARunningPreparation) {
  PagesWorld w;
  const auto folder = cleanup_game_folder(w);
  plant_cleanup_folders(folder);
  w.use_list(w.list_text(3, w.files.release, false));
  // The lock is taken from the same context that the task is given, so that both meet at one lock.
  auto context = w.context();
  // A preparation holds the lock: the clean-up waits for it.
  auto held = context.release_app.install_lock->try_lock_exclusive();
  ASSERT_TRUE(held);
  auto task = async::spawn(w.runtime, clean_disabled_pages(context, "gta6", 3));
  // Gives the task time to reach the lock. One that ignored it would very likely have deleted the
  // folder by the check below.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(stdfs::exists(folder / cleanup_store_names[0]));
  // Must come before the join: the task cannot finish while the lock is held, so joining first
  // would block the test for good.
  held.reset();
  auto outcome = task.join_blocking();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(page_cleanup_outcome_word(*outcome), page_cleanup_outcome_word(PageCleanupOutcome::cleaned));
  EXPECT_FALSE(stdfs::exists(folder / cleanup_store_names[0]));
}

}  // namespace
}  // namespace ridod::blocks

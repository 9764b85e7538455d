#include "core/fs/owner_only_tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs_test_support.hpp"
#include "support/temp_dir.hpp"

namespace ridod::fs {
namespace {

using ridod::testing::mode_bits_of;

using platform::EntryAccess;
using platform::EntryOwner;
using platform::FileType;
using ridod::fs::testing::make_link;
using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;
namespace stdfs = std::filesystem;

void set_mode(const stdfs::path& path, unsigned mode) { stdfs::permissions(path, stdfs::perms(mode)); }

TEST(OwnerOnlyTree, EachEntryIsClosedEnteredLeftOrSetAside) {
  struct Case {
    const char* name;
    platform::OwnedEntry entry;
    EntryStep step;
  };
  const Case cases[] = {
      {"open file", {FileType::regular, EntryOwner::current_user, EntryAccess::open_to_others, 1}, EntryStep::close},
      {"private file", {FileType::regular, EntryOwner::current_user, EntryAccess::owner_only, 1}, EntryStep::leave},
      {"open file of two names", {FileType::regular, EntryOwner::current_user, EntryAccess::open_to_others, 2},
       EntryStep::leave},
      {"open folder", {FileType::directory, EntryOwner::current_user, EntryAccess::open_to_others, 2},
       EntryStep::close_and_enter},
      {"private folder", {FileType::directory, EntryOwner::current_user, EntryAccess::owner_only, 3},
       EntryStep::enter},
      {"link", {FileType::symlink, EntryOwner::current_user, EntryAccess::open_to_others, 1}, EntryStep::leave},
      {"another user's link", {FileType::symlink, EntryOwner::another_user, EntryAccess::open_to_others, 1},
       EntryStep::leave},
      {"another user's file", {FileType::regular, EntryOwner::another_user, EntryAccess::owner_only, 1},
       EntryStep::set_aside},
      {"another user's folder", {FileType::directory, EntryOwner::another_user, EntryAccess::open_to_others, 2},
       EntryStep::set_aside},
      {"open socket", {FileType::other, EntryOwner::current_user, EntryAccess::open_to_others, 1}, EntryStep::close},
  };
  for (const auto& c : cases) EXPECT_EQ(step_for_entry(c.entry), c.step) << c.name;
}

// A home as an earlier release left it under the usual umask.
struct EarlierHome {
  TempDir dir;
  stdfs::path root = dir / "com.ridod.tidewell";
  stdfs::path outside = dir / "outside.txt";
  stdfs::path game_file = dir / "game" / "data.pak";

  EarlierHome() {
    write_bytes(root / "session.json", R"({"epoch":9})");
    write_bytes(root / "local-saves/snapshots/s1/save.bin", "SAVE-BYTES\n");
    write_bytes(root / "tools/run me.sh", "#!/bin/sh\n");
    write_bytes(root / "日志/a.log", "line\n");
    write_bytes(outside, "OUTSIDE");
    write_bytes(game_file, "PAK");
    for (const auto& folder : {root, root / "local-saves", root / "local-saves/snapshots",
                               root / "local-saves/snapshots/s1", root / "tools", root / "日志"}) {
      set_mode(folder, 0755);
    }
    for (const auto& file : {root / "session.json", root / "local-saves/snapshots/s1/save.bin", root / "日志/a.log",
                             outside, game_file}) {
      set_mode(file, 0644);
    }
    set_mode(root / "tools/run me.sh", 0755);
    make_link(root / "outside-link", outside);
    stdfs::create_hard_link(game_file, root / "tools/data.pak");
  }
};

TEST(OwnerOnlyTree, EveryFolderAndFileOfTheUserIsClosedAndNothingOutsideIsTouched) {
  EarlierHome home;
  auto closed = close_tree_to_others(home.root);
  ASSERT_TRUE(closed) << closed.error().display();
  EXPECT_EQ(mode_bits_of(home.root), 0700u);
  for (const char* folder : {"local-saves", "local-saves/snapshots", "local-saves/snapshots/s1", "tools", "日志"}) {
    EXPECT_EQ(mode_bits_of(home.root / folder), 0700u) << folder;
  }
  for (const char* file : {"session.json", "local-saves/snapshots/s1/save.bin", "日志/a.log"}) {
    EXPECT_EQ(mode_bits_of(home.root / file), 0600u) << file;
  }
  EXPECT_EQ(mode_bits_of(home.root / "tools/run me.sh"), 0700u) << "the owner may still run it";
  EXPECT_EQ(mode_bits_of(home.outside), 0644u) << "a link is not followed";
  EXPECT_EQ(mode_bits_of(home.game_file), 0644u) << "a file with a name in a game folder keeps its mode";
  EXPECT_EQ(closed->closed, 9u);
  EXPECT_TRUE(closed->set_aside.empty());
  EXPECT_EQ(read_bytes(home.root / "local-saves/snapshots/s1/save.bin"), "SAVE-BYTES\n");
}

TEST(OwnerOnlyTree, AnEntryAnotherUserOwnsIsSetAsideWholeUnreadAndUnchanged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make entries of another user";
  EarlierHome home;
  // Planted while the earlier release left the folders open to everyone.
  write_bytes(home.root / "local-saves/snapshots/theirs/planted.bin", "PLANTED");
  set_mode(home.root / "local-saves/snapshots/theirs", 0777);
  set_mode(home.root / "local-saves/snapshots/theirs/planted.bin", 0666);
  ASSERT_EQ(::chown((home.root / "local-saves/snapshots/theirs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((home.root / "local-saves/snapshots/theirs/planted.bin").c_str(), 65534, 65534), 0);
  write_bytes(home.root / "left-aside-session.json", "x");
  stdfs::remove(home.root / "session.json");
  write_bytes(home.root / "session.json", R"({"epoch":9,"planted":true})");
  set_mode(home.root / "session.json", 0666);
  ASSERT_EQ(::chown((home.root / "session.json").c_str(), 65534, 65534), 0);

  auto closed = close_tree_to_others(home.root);
  ASSERT_TRUE(closed) << closed.error().display();
  ASSERT_EQ(closed->set_aside.size(), 2u);
  EXPECT_FALSE(stdfs::exists(home.root / "session.json")) << "no feature finds it at its own record's name";
  EXPECT_FALSE(stdfs::exists(home.root / "local-saves/snapshots/theirs"));
  const stdfs::path aside = home.root / std::string(left_aside_folder);
  EXPECT_EQ(mode_bits_of(aside), 0700u);
  for (const auto& moved : closed->set_aside) {
    EXPECT_EQ(moved.to.parent_path(), aside) << moved.from;
    struct stat st {};
    ASSERT_EQ(::lstat(moved.to.c_str(), &st), 0) << moved.to;
    EXPECT_EQ(st.st_uid, 65534u) << "left to its owner";
    EXPECT_EQ(st.st_mode & 0777, 0777u & (stdfs::is_directory(moved.to) ? 0777u : 0666u)) << "its mode untouched";
  }
  const auto session = std::find_if(closed->set_aside.begin(), closed->set_aside.end(),
                                    [&](const SetAside& s) { return s.from == home.root / "session.json"; });
  ASSERT_NE(session, closed->set_aside.end());
  EXPECT_EQ(read_bytes(session->to), R"({"epoch":9,"planted":true})");
  const auto folder = std::find_if(closed->set_aside.begin(), closed->set_aside.end(), [&](const SetAside& s) {
    return s.from == home.root / "local-saves/snapshots/theirs";
  });
  ASSERT_NE(folder, closed->set_aside.end());
  EXPECT_EQ(mode_bits_of(folder->to / "planted.bin"), 0666u) << "nothing below it is entered";
  // The player's own entries beside them are closed all the same.
  EXPECT_EQ(mode_bits_of(home.root / "local-saves/snapshots/s1/save.bin"), 0600u);
  EXPECT_EQ(mode_bits_of(home.root / "left-aside-session.json"), 0600u);
}

TEST(OwnerOnlyTree, TheTreesAreClosedOnceAndTheRecordSaysSo) {
  EarlierHome home;
  TempDir slot_parent;
  const stdfs::path slot = slot_parent / "Page Game-RIDOD";
  write_bytes(slot / "Vantle/data/7952987A/saves/slot.sav", "LIVE");
  set_mode(slot, 0755);
  set_mode(slot / "Vantle/data/7952987A/saves/slot.sav", 0644);
  const stdfs::path record = home.root / std::string(trees_closed_record);
  const std::vector<stdfs::path> trees{home.root, slot, slot_parent / "not there"};

  const OnceClosing first = close_trees_once(record, trees);
  EXPECT_EQ(first.state, OnceState::done_now);
  EXPECT_TRUE(first.failures.empty());
  EXPECT_EQ(read_bytes(record), "1\n");
  EXPECT_EQ(mode_bits_of(record), 0600u);
  EXPECT_EQ(mode_bits_of(slot), 0700u);
  EXPECT_EQ(mode_bits_of(slot / "Vantle/data/7952987A/saves/slot.sav"), 0600u);
  EXPECT_FALSE(stdfs::exists(slot_parent / "not there")) << "a tree that is not there is not made";

  // Once done, the walk is not made again.
  set_mode(home.root / "session.json", 0644);
  const OnceClosing second = close_trees_once(record, trees);
  EXPECT_EQ(second.state, OnceState::done_before);
  EXPECT_EQ(mode_bits_of(home.root / "session.json"), 0644u);
}

TEST(OwnerOnlyTree, AWalkThatFailsLeavesNoRecordAndIsMadeAgainNextTime) {
  EarlierHome home;
  TempDir other;
  write_bytes(other / "plain-file", "x");
  const stdfs::path record = home.root / std::string(trees_closed_record);
  // A tree that is a file where a folder belongs cannot be walked.
  const OnceClosing failed = close_trees_once(record, {other / "plain-file", home.root});
  EXPECT_EQ(failed.state, OnceState::unfinished);
  ASSERT_EQ(failed.failures.size(), 1u);
  EXPECT_EQ(failed.failures[0].tree, other / "plain-file");
  EXPECT_FALSE(stdfs::exists(record));
  EXPECT_EQ(mode_bits_of(home.root / "session.json"), 0600u) << "the other trees are closed all the same";
  // Once the tree can be walked the record is written.
  EXPECT_EQ(close_trees_once(record, {home.root}).state, OnceState::done_now);
}

}  // namespace
}  // namespace ridod::fs

/*
 * Tests closing a folder tree to other users on a POSIX system: the user's own files and folders
 * lose their group and other permission bits, and what another user owns is moved aside with its
 * mode untouched. One test covers the decision for a single entry, others the walk over one tree,
 * and others close_trees_once, which walks a list of trees and writes a record so that later
 * starts skip the work. Planting entries of another user takes root rights, so the tests that do
 * it are skipped otherwise. Expected modes are exact, hence the fixtures set them explicitly.
 */
#include "core/fs/owner_only_tree.hpp"

#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "fs_test_support.hpp"
#include "platform/fault_injection.hpp"
#include "support/another_user.hpp"
#include "support/temp_dir.hpp"

namespace ridod::fs {
namespace {

using ridod::testing::another_uid;
using ridod::testing::can_act_as_other_users;
using ridod::testing::hand_to;
using ridod::testing::hand_tree_to;
using ridod::testing::mode_bits_of;
using ridod::testing::player_uid;
using ridod::testing::run_as;

using platform::EntryAccess;
using platform::EntryOwner;
using platform::FileType;
using ridod::fs::testing::make_link;
using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;
namespace stdfs = std::filesystem;

// Sets exactly these bits, whatever the umask was when the entry was made; throws if the path
// cannot be changed.
void set_mode(const stdfs::path& path, unsigned mode) { stdfs::permissions(path, stdfs::perms(mode)); }

TEST(OwnerOnlyTree, EachEntryIsClosedEnteredLeftOrSetAside) {
  struct Case {
    const char* name;
    platform::OwnedEntry entry;
    EntryStep step;
  };
  // The last field is the number of names the entry has. For a file, 2 means another name that
  // shares the mode, so it is left; for a folder, counts of 2 or 3 are normal and change nothing.
  // Ownership outranks the rest: another user's file is set aside although it is already private.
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
       EntryStep::set_aside},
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
    // Two ways out of the tree: a symbolic link whose target must stay 0644, and a hard link that
    // gives data.pak a second name, so a change of mode inside would show on the game's file.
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
    // Closing drops the group and other bits and keeps the owner's: 0644 becomes 0600 here, 0755
    // becomes 0700 for the script below.
    EXPECT_EQ(mode_bits_of(home.root / file), 0600u) << file;
  }
  EXPECT_EQ(mode_bits_of(home.root / "tools/run me.sh"), 0700u) << "the owner may still run it";
  EXPECT_EQ(mode_bits_of(home.outside), 0644u) << "a link is not followed";
  EXPECT_EQ(mode_bits_of(home.game_file), 0644u) << "a file with a name in a game folder keeps its mode";
  // Nine are the five folders below the root and the four files; the root is closed too but is not
  // in the count. The links are not counted either.
  EXPECT_EQ(closed->closed, 9u);
  EXPECT_TRUE(closed->set_aside.empty());
  EXPECT_EQ(read_bytes(home.root / "local-saves/snapshots/s1/save.bin"), "SAVE-BYTES\n");
}

TEST(OwnerOnlyTree, AnEntryAnotherUserOwnsIsSetAsideWholeUnreadAndUnchanged) {
  // The test runs as root, so root is the current user here and the files of the fixture count as
  // its own.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make entries of another user";
  EarlierHome home;
  // Planted while the earlier release left the folders open to everyone.
  write_bytes(home.root / "local-saves/snapshots/theirs/planted.bin", "PLANTED");
  set_mode(home.root / "local-saves/snapshots/theirs", 0777);
  set_mode(home.root / "local-saves/snapshots/theirs/planted.bin", 0666);
  hand_tree_to(home.root / "local-saves/snapshots/theirs", another_uid);
  // The user's own file, with a name that resembles the aside folder's; it must be closed like its
  // neighbours and not skipped.
  write_bytes(home.root / "left-aside-session.json", "x");
  stdfs::remove(home.root / "session.json");
  write_bytes(home.root / "session.json", R"({"epoch":9,"planted":true})");
  hand_to(home.root / "session.json", another_uid, 0666);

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
    EXPECT_EQ(st.st_uid, another_uid) << "left to its owner";
    // Two entries are expected: the folder keeps 0777 and session.json keeps 0666, so the mask
    // picks the value by type.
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

// Owner of the entry itself, not of a link's target. On failure it gives the id -1, which no user
// has, so a comparison with a real owner fails.
uid_t owner_of(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return static_cast<uid_t>(-1);
  return st.st_uid;
}

// The entries of `folder` whose names begin with `name` and are set aside
// in place.
std::vector<stdfs::path> set_aside_in_place_as(const stdfs::path& folder, const std::string& name) {
  std::vector<stdfs::path> found;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    const std::string text = entry.path().filename().string();
    // The prefix ties the entry to `name`; the second test drops names such as logs.left-aside-1x,
    // whose tail is not a number.
    if (text.starts_with(name + std::string(set_aside_in_place_mark)) && is_set_aside_in_place(text)) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// An earlier release's open home (0777 folders, 0666 files) where another
// user planted what the player cannot move across folders, as the player
// meets it: a folder of theirs at the usual 0755, links of theirs at the
// names the features use, an aside folder and a once-record of theirs.
TEST(OwnerOnlyTree, WhatAnotherUserPlantedInAnOpenHomeIsSetAsideAndTheRestClosedAsThePlayer) {
  if (!can_act_as_other_users()) GTEST_SKIP() << "needs root to plant entries of another user and become the player";
  TempDir dir;
  const stdfs::path local = dir / "share/com.ridod.tidewell";
  const stdfs::path roaming = dir / "config/com.ridod.tidewell";
  write_bytes(local / "session.json", R"({"epoch":9})");
  write_bytes(local / "local-saves/snapshots/s1/save.bin", "SAVE");
  write_bytes(local / "mods/z-after.txt", "late in the listing");
  write_bytes(roaming / "settings.json", "{}");
  write_bytes(dir / "theirs/elsewhere/a.log", "THEIRS");
  // Has to come before the other user's entries are handed over: it gives the whole temporary
  // folder to the player, and a later call would take those entries along.
  hand_tree_to(dir.path(), player_uid, 0777);
  for (const auto& file : {local / "session.json", local / "local-saves/snapshots/s1/save.bin",
                           local / "mods/z-after.txt", roaming / "settings.json"}) {
    hand_to(file, player_uid, 0666);
  }
  // What the other user made, under its own umask 022.
  write_bytes(local / "local-saves/snapshots/planted/snapshot.json", "{}");
  // At 0755 the player may not write to this folder. Moving a folder to another parent rewrites
  // its `..` entry and needs that right, while a rename within the same parent does not.
  hand_tree_to(local / "local-saves/snapshots/planted", another_uid, 0755);
  // Present at the record's path but not the player's: taking it at its word would leave every
  // tree open.
  write_bytes(local / std::string(trees_closed_record), "1\n");
  hand_to(local / std::string(trees_closed_record), another_uid, 0644);
  // Takes the name the walk needs for its own aside folder, and the player cannot write into it,
  // so it must be out of the way before anything can be moved in.
  write_bytes(roaming / "left-aside/kept.txt", "x");
  hand_tree_to(roaming / "left-aside", another_uid, 0755);
  hand_tree_to(dir / "theirs", another_uid, 0755);
  make_link(roaming / "logs", dir / "theirs/elsewhere");
  make_link(roaming / "reports", dir / "theirs/elsewhere");
  // make_link leaves the links with the running user. Handing them over is what decides their
  // fate: a link of the player's own would be left in place.
  hand_to(roaming / "logs", another_uid);
  hand_to(roaming / "reports", another_uid);
  // A second local tree whose "local-saves" is their link.
  const stdfs::path slot = dir / "slot/Page Game-RIDOD";
  std::filesystem::create_directories(slot);
  hand_tree_to(dir / "slot", player_uid, 0777);
  make_link(slot / "local-saves", dir / "theirs/elsewhere");
  hand_to(slot / "local-saves", another_uid);
  const stdfs::path record = local / std::string(trees_closed_record);

  run_as(player_uid, [&] {
    // Six entries are to be set aside: the once-record, the planted folder, the roaming aside
    // folder, logs, reports and the slot's local-saves. The record's name is free again once
    // theirs is moved, so the player's can be written.
    const OnceClosing once = close_trees_once(record, {local, roaming, slot});
    EXPECT_EQ(once.state, OnceState::done_now) << "their record does not count, and nothing is left open";
    EXPECT_TRUE(once.failures.empty()) << once.failures.front().tree << ": " << once.failures.front().error;
    EXPECT_TRUE(once.unhandled.empty()) << once.unhandled.front().entry << ": " << once.unhandled.front().error;
    EXPECT_EQ(owner_of(record), player_uid) << "the record is the player's own";
    // Their 0755 folder cannot leave its folder; it is renamed within it.
    EXPECT_FALSE(stdfs::exists(local / "local-saves/snapshots/planted"));
    const auto planted = set_aside_in_place_as(local / "local-saves/snapshots", "planted");
    ASSERT_EQ(planted.size(), 1u);
    EXPECT_EQ(owner_of(planted[0]), another_uid);
    EXPECT_EQ(mode_bits_of(planted[0]), 0755u) << "left as its owner made it";
    EXPECT_EQ(mode_bits_of(planted[0] / "snapshot.json"), 0644u) << "nothing below it is entered";
    // Their links are out of the features' way, their targets untouched.
    for (const auto& link : {roaming / "logs", roaming / "reports", slot / "local-saves"}) {
      // symlink_status does not follow the link, so a link that is still there is found even if
      // its target could not be reached.
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(link))) << link;
    }
    EXPECT_EQ(read_bytes(dir / "theirs/elsewhere/a.log"), "THEIRS");
    // Their aside folder went aside itself; the walk made its own.
    EXPECT_EQ(set_aside_in_place_as(roaming, "left-aside").size(), 1u);
    EXPECT_EQ(owner_of(roaming / "left-aside"), player_uid);
    EXPECT_EQ(mode_bits_of(roaming / "left-aside"), 0700u);
    // The player's own entries, before and after theirs, are closed.
    for (const auto& file : {local / "session.json", local / "local-saves/snapshots/s1/save.bin",
                             local / "mods/z-after.txt", roaming / "settings.json"}) {
      EXPECT_EQ(mode_bits_of(file), 0600u) << file;
    }
    for (const auto& folder : {local, local / "local-saves", local / "local-saves/snapshots", local / "mods", roaming,
                               slot}) {
      EXPECT_EQ(mode_bits_of(folder), 0700u) << folder;
    }
    // Every entry set aside is named once, for the log.
    EXPECT_EQ(once.set_aside.size(), 6u);
    // A later start leaves what was set aside where it is.
    const OnceClosing again = close_trees_once(record, {local, roaming, slot});
    // This time the record is the player's own, so it counts and no tree is walked.
    EXPECT_EQ(again.state, OnceState::done_before);
  });
}

// An entry that can be neither moved nor renamed (the drive refuses) is
// named, and the walk goes on past it: the player's entries after it are
// closed, and the record waits for a start that deals with it.
TEST(OwnerOnlyTree, AnEntryThatCannotBeSetAsideIsNamedAndTheWalkGoesOnPastIt) {
  if (!can_act_as_other_users()) GTEST_SKIP() << "needs root to plant entries of another user";
  TempDir dir;
  const stdfs::path root = dir / "com.ridod.tidewell";
  write_bytes(root / "a/theirs.txt", "THEIRS");
  // The z- names come after the refused entry in name order, in its folder and beside it, so an
  // early stop there would leave them at 0666.
  write_bytes(root / "a/z-mine.txt", "MINE");
  write_bytes(root / "z-later/mine.txt", "MINE");
  set_mode(root / "a/z-mine.txt", 0666);
  set_mode(root / "z-later/mine.txt", 0666);
  hand_to(root / "a/theirs.txt", another_uid, 0644);
  const stdfs::path record = root / std::string(trees_closed_record);
  platform::ScopedFaults faults;
  // Both the move into the aside folder and the rename in place.
  platform::arm_fault(platform::FsOp::rename, root / "a/theirs.txt", 5, 2);
  const OnceClosing once = close_trees_once(record, {root});
  EXPECT_EQ(once.state, OnceState::unfinished);
  // An entry left where it is goes into `unhandled`, unlike a tree that cannot be walked, which
  // goes into `failures`. Either keeps the record from being written.
  ASSERT_EQ(once.unhandled.size(), 1u);
  EXPECT_EQ(once.unhandled[0].entry, root / "a/theirs.txt");
  EXPECT_FALSE(stdfs::exists(record)) << "tried again at the next start";
  EXPECT_EQ(read_bytes(root / "a/theirs.txt"), "THEIRS");
  EXPECT_EQ(mode_bits_of(root / "a/z-mine.txt"), 0600u) << "its neighbour is closed";
  EXPECT_EQ(mode_bits_of(root / "z-later/mine.txt"), 0600u) << "and so is what comes after";
}

// Same-named entries of another user across many folders each take one
// name: the walk no longer tries every lower number first (which stopped
// past 10 000 of them, and took minutes on the way).
TEST(OwnerOnlyTree, ManySameNamedEntriesAreEachSetAsideUnderANameOfTheirOwn) {
  if (!can_act_as_other_users()) GTEST_SKIP() << "needs root to plant entries of another user";
  TempDir dir;
  const stdfs::path root = dir / "com.ridod.tidewell";
  constexpr int count = 10'050;
  for (int i = 0; i < count; ++i) {
    // A folder for each file, so all 10 050 can be called x and then compete for one name in the
    // single aside folder.
    const stdfs::path file = root / "f" / std::to_string(i) / "x";
    write_bytes(file, "");
    hand_to(file, another_uid);
  }
  // An earlier start's entry in the aside folder.
  write_bytes(root / "left-aside/7-x", "earlier");
  // 7-x has the form of a name given to an entry set aside, so the walk could arrive at it and
  // must pass over it without replacing it.
  auto closed = close_tree_to_others(root);
  ASSERT_TRUE(closed) << closed.error().display();
  EXPECT_TRUE(closed->unhandled.empty()) << closed->unhandled.front().entry << ": " << closed->unhandled.front().error;
  ASSERT_EQ(closed->set_aside.size(), static_cast<std::size_t>(count));
  // A set drops repeats, so two entries sent to one name would leave it smaller than 10 050.
  std::set<stdfs::path> names;
  for (const auto& moved : closed->set_aside) {
    EXPECT_EQ(moved.to.parent_path(), root / std::string(left_aside_folder));
    names.insert(moved.to);
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(count));
  EXPECT_EQ(read_bytes(root / "left-aside/7-x"), "earlier") << "an earlier entry keeps its name";
  EXPECT_FALSE(names.contains(root / "left-aside/7-x"));
}

// A name as long as a name may be keeps its set-aside number: the name is
// cut, not the mark.
TEST(OwnerOnlyTree, AnEntryOfTheLongestNameIsSetAsideInPlaceAsWell) {
  TempDir dir;
  // 255 bytes is the usual limit for a name on Linux, so nothing can be added without cutting.
  // With an ending such as .left-aside-1, 13 bytes long, 242 of the letters remain.
  const std::string longest(255, 'n');
  write_bytes(dir / longest, "x");
  auto parent = platform::Dir::open(dir.path());
  ASSERT_TRUE(parent);
  auto to = set_entry_aside_in_place(*parent, longest);
  ASSERT_TRUE(to) << to.error().display();
  EXPECT_TRUE(is_set_aside_in_place(to->filename().string()));
  EXPECT_EQ(to->filename().string().size(), 255u);
  EXPECT_EQ(read_bytes(*to), "x");
}

TEST(OwnerOnlyTree, OnlyANameEndingInTheMarkAndANumberCountsAsSetAside) {
  struct Case {
    const char* name;
    bool set_aside;
  };
  // The mark and at least one digit must end the name. Nothing has to stand before the mark, so
  // .left-aside-3 counts, while the aside folder's own name and a name with .json after the number
  // do not.
  const Case cases[] = {
      {"logs.left-aside-1", true},     {"会话.json.left-aside-20", true}, {"logs.left-aside-", false},
      {"logs.left-aside-1x", false},   {"logs", false},                   {"left-aside", false},
      {".left-aside-3", true},         {"a.left-aside-1.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_set_aside_in_place(c.name), c.set_aside) << c.name;
}

TEST(OwnerOnlyTree, TheTreesAreClosedOnceAndTheRecordSaysSo) {
  EarlierHome home;
  TempDir slot_parent;
  const stdfs::path slot = slot_parent / "Page Game-RIDOD";
  write_bytes(slot / "Vantle/data/7952987A/saves/slot.sav", "LIVE");
  set_mode(slot, 0755);
  set_mode(slot / "Vantle/data/7952987A/saves/slot.sav", 0644);
  const stdfs::path record = home.root / std::string(trees_closed_record);
  // The third tree does not exist. That is no failure, so the record is written all the same.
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
  // The file was opened up again just above; a second walk would have brought it back to 0600, so
  // 0644 proves there was none.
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
  // The tree that fails is listed first, so the closed home shows that the loop went on after it.
  EXPECT_EQ(failed.state, OnceState::unfinished);
  ASSERT_EQ(failed.failures.size(), 1u);
  EXPECT_EQ(failed.failures[0].tree, other / "plain-file");
  // Without the record the next call walks again instead of returning done_before, which the last
  // line relies on.
  EXPECT_FALSE(stdfs::exists(record));
  EXPECT_EQ(mode_bits_of(home.root / "session.json"), 0600u) << "the other trees are closed all the same";
  // Once the tree can be walked the record is written.
  EXPECT_EQ(close_trees_once(record, {home.root}).state, OnceState::done_now);
}

}  // namespace
}  // namespace ridod::fs

// The replacement of save folders on real folders: guarded moves under
// injected failures, every row of the rollback's decision table, the
// outcomes of the transaction, and a child process killed at each named
// step with the settlement that follows.
#include "saves/store/save_replacement.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/fault_injection.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/held_step.hpp"
#include "support/temp_dir.hpp"

namespace ridod::saves {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using platform::FsOp;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

const std::string replace_op = "00112233445566778899aabbccddeeff";

std::optional<Tree> measured(const stdfs::path& folder) {
  auto tree = collect_save_tree_entries(folder, SaveWalkMode::all);
  EXPECT_TRUE(tree);
  return tree ? *tree : std::nullopt;
}

// The contents of every file below a folder, "" when it does not exist.
std::string contents(const stdfs::path& folder) {
  if (!stdfs::exists(folder)) return "";
  std::string out;
  std::vector<stdfs::path> files;
  for (const auto& e : stdfs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) out += f.lexically_relative(folder).string() + "=" + read_bytes(f) + ";";
  return out;
}

TEST(GuardedMove, DestinationPresentAndParentReplacedAreChanged) {
  TempDir dir;
  write_bytes(dir / "live" / "saves" / "a", "1");
  write_bytes(dir / "aside" / "saves" / "b", "2");
  const auto expected = measured(dir / "live" / "saves");
  auto present = move_save_folder_guarded(dir / "live" / "saves", dir / "aside" / "saves", SaveWalkMode::all, expected, {});
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().kind, SaveErrorKind::tree);
  EXPECT_EQ(contents(dir / "aside" / "saves"), "b=2;");

  // The source's parent is swapped for another folder of the same name
  // while the first attempt waits out a sharing violation.
  platform::ScopedFaults faults;
  platform::arm_fault(FsOp::rename, dir / "live" / "saves", win_error::sharing_violation, 1);
  int calls = 0;
  auto swapped = move_save_folder_guarded(dir / "live" / "saves", dir / "aside" / "other", SaveWalkMode::all, expected,
                                          [&]() -> SaveResult<void> {
                                            if (++calls == 1) {
                                              stdfs::rename(dir / "live", dir / "live-old");
                                              write_bytes(dir / "live" / "saves" / "a", "1");
                                            }
                                            return ok;
                                          });
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().kind, SaveErrorKind::tree);
  EXPECT_FALSE(stdfs::exists(dir / "aside" / "other"));

  // A source that no longer measures as expected.
  write_bytes(dir / "live" / "saves" / "a", "changed");
  auto changed = move_save_folder_guarded(dir / "live" / "saves", dir / "aside" / "x", SaveWalkMode::all, expected, {});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, SaveErrorKind::tree);
}

TEST(GuardedMove, RetryTable) {
  struct Row {
    const char* what;
    std::int32_t rename_code;
    int rename_count;
    bool file_in_use;  // the probe meets a file held without delete sharing
    bool moved;
    std::optional<std::int32_t> code;
    std::chrono::milliseconds at_least;
  };
  const Row rows[] = {
      {"32 once", win_error::sharing_violation, 1, false, true, std::nullopt, 25ms},
      {"33 three times", win_error::lock_violation, 3, false, true, std::nullopt, 175ms},
      {"32 four times", win_error::sharing_violation, 4, false, false, win_error::sharing_violation, 175ms},
      {"5 with a file in use", win_error::access_denied, 4, true, false, win_error::sharing_violation, 175ms},
      {"5 alone", win_error::access_denied, 1, false, false, win_error::access_denied, 0ms},
      {"other volume", win_error::not_same_device, 1, false, false, win_error::not_same_device, 0ms},
  };
  for (const auto& row : rows) {
    TempDir dir;
    write_bytes(dir / "live" / "saves" / "a", "1");
    stdfs::create_directories(dir / "aside");
    const auto expected = measured(dir / "live" / "saves");
    platform::ScopedFaults faults;
    platform::arm_fault(FsOp::rename, dir / "live" / "saves", row.rename_code, row.rename_count);
    if (row.file_in_use) platform::arm_fault(FsOp::remove, dir / "live" / "saves" / "a", win_error::sharing_violation, 8);
    const auto start = std::chrono::steady_clock::now();
    auto moved = move_save_folder_guarded(dir / "live" / "saves", dir / "aside" / "saves", SaveWalkMode::all, expected, {});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(static_cast<bool>(moved), row.moved) << row.what;
    EXPECT_GE(took, row.at_least) << row.what;
    if (!moved) {
      ASSERT_TRUE(moved.error().io) << row.what;
      EXPECT_EQ(moved.error().io->os_code(), row.code) << row.what;
      EXPECT_EQ(contents(dir / "live" / "saves"), "a=1;") << row.what;
    } else {
      EXPECT_EQ(contents(dir / "aside" / "saves"), "a=1;") << row.what;
    }
  }
}

// A link that turns up in the folder being moved (here after the tree was
// measured, while the system would deny the rename) stops the move before
// the rename is tried: told as the link, not as the denied access, and the
// folder, the link and what it points at stay where they were.
TEST(GuardedMove, ALinkInTheMovedTreeStopsTheMoveAsALink) {
  TempDir dir;
  write_bytes(dir / "live" / "saves" / "sub" / "a", "1");
  write_bytes(dir / "elsewhere" / "secret", "s");
  stdfs::create_directories(dir / "aside");
  const auto expected = measured(dir / "live" / "saves");
  stdfs::create_symlink(dir / "elsewhere" / "secret", dir / "live" / "saves" / "sub" / "link");

  platform::ScopedFaults faults;
  platform::arm_fault(FsOp::rename, dir / "live" / "saves", win_error::access_denied, 1);
  auto moved = move_save_folder_guarded(dir / "live" / "saves", dir / "aside" / "saves", SaveWalkMode::all, expected, {});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, SaveErrorKind::tree) << debug_text(moved.error());
  EXPECT_NE(moved.error().detail.find("link at sub/link"), std::string::npos) << moved.error().detail;
  EXPECT_FALSE(moved.error().io) << debug_text(moved.error());
  EXPECT_FALSE(stdfs::exists(dir / "aside" / "saves"));
  EXPECT_EQ(contents(dir / "live" / "saves"), "sub/a=1;sub/link=s;");
  EXPECT_TRUE(stdfs::is_symlink(dir / "live" / "saves" / "sub" / "link"));
  EXPECT_EQ(read_bytes(dir / "elsewhere" / "secret"), "s");
}

// Once a guarded move holds its two parent folders (the move held there,
// in a test build), a folder on the way of one side is swapped for a link
// to a folder laid out alike: the saves still move from the folder that
// was checked into the folder that was checked, and nothing moves out of
// or into the folder the link names.
TEST(GuardedMove, AFolderOnEitherWaySwappedForALinkRedirectsNothing) {
  struct Case {
    const char* name;
    const char* swapped;   // the folder of the way swapped for the link
    const char* moved_to;  // where the moved save then is, below the test's folder
  };
  const Case cases[] = {
      {"the destination's way", "game", "game.checked/Saved/one/s1"},
      {"the source's way", "work", "game/Saved/one/s1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_bytes(dir / "work" / "replacement" / "one" / "s1", "restored");
    stdfs::create_directories(dir / "game" / "Saved");
    // What the link names: a planted save beside an empty save folder.
    write_bytes(dir / "elsewhere" / "replacement" / "one" / "s1", "planted");
    stdfs::create_directories(dir / "elsewhere" / "Saved");
    const auto expected = measured(dir / "work" / "replacement" / "one");
    std::optional<SaveResult<void>> moved;
    const bool reached = testing::run_held_at(
        crash_guarded_move_held, dir / "hold",
        [&] {
          moved = move_save_folder_guarded(dir / "work" / "replacement" / "one", dir / "game" / "Saved" / "one",
                                           SaveWalkMode::all, expected, {});
        },
        [&] {
          stdfs::rename(dir / c.swapped, dir / (std::string(c.swapped) + ".checked"));
          stdfs::create_directory_symlink(dir / "elsewhere", dir / c.swapped);
        });
    ASSERT_TRUE(reached);
    ASSERT_TRUE(moved);
    EXPECT_TRUE(*moved) << (*moved ? "" : moved->error().detail);
    EXPECT_EQ(read_bytes(dir / c.moved_to), "restored");
    EXPECT_FALSE(stdfs::exists(dir / "elsewhere" / "Saved" / "one")) << "moved into the link's folder";
    EXPECT_EQ(read_bytes(dir / "elsewhere" / "replacement" / "one" / "s1"), "planted");
  }
}

TEST(InUseProbe, ReportsOnlyFromACompleteWalk) {
  TempDir dir;
  write_bytes(dir / "root" / "d" / "f", "x");
  EXPECT_FALSE(find_in_use_entry_in_trees(dir / "root", std::nullopt));
  platform::ScopedFaults faults;
  platform::arm_fault(FsOp::remove, dir / "root" / "d" / "f", win_error::lock_violation, 1);
  auto found = find_in_use_entry_in_trees(dir / "root", dir / "missing");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->os_code(), win_error::lock_violation);
  // Another failure on the way ends the probe with nothing.
  platform::arm_fault(FsOp::remove, dir / "root" / "d" / "f", win_error::sharing_violation, 1);
  platform::arm_fault(FsOp::remove, dir / "root" / "d", win_error::access_denied, 1);
  EXPECT_FALSE(find_in_use_entry_in_trees(dir / "root", std::nullopt));
}

TEST(WalkModes, OfTargets) {
  EXPECT_EQ(walk_mode_of_target("gta6", "/p/saves"), SaveWalkMode::gta6_slots);
  EXPECT_EQ(walk_mode_of_target("gta6", "/p/Saves"), SaveWalkMode::transient_skipped);
  EXPECT_EQ(walk_mode_of_target("gta6", "/p/storage"), SaveWalkMode::transient_skipped);
  EXPECT_EQ(walk_mode_of_target("pbz", "/p/saves"), SaveWalkMode::all);
}

// A save set of two targets beside a journal folder, with "old" content
// live and "new" content to put in place.
struct Fixture {
  TempDir dir;
  stdfs::path game = dir / "game";
  stdfs::path journal = dir / "journal" / "restore.json";
  stdfs::path work = game / (".ridod-save-" + replace_op);
  SaveSet set{"pbz", {{"one", game / "one"}, {"two", game / "two"}}, false};

  Fixture() {
    write_bytes(game / "one" / "s1", "old 1");
    write_bytes(game / "two" / "sub" / "s2", "old 2");
    write_bytes(dir / "new" / "one" / "s1", "new 1");
    write_bytes(dir / "new" / "two" / "n2", "new 2");
    stdfs::create_directories(journal.parent_path());
  }
  RootTreeMap old_trees() { return {{"one", measured(game / "one")}, {"two", measured(game / "two")}}; }
  RootTreeMap new_trees() { return {{"one", measured(dir / "new" / "one")}, {"two", measured(dir / "new" / "two")}}; }
  ReplacementRequest request() {
    ReplacementRequest r;
    r.operation_id = replace_op;
    r.expected_now = old_trees();
    r.after = new_trees();
    r.fill = [this](const stdfs::path& replacement) -> SaveResult<void> {
      for (const char* key : {"one", "two"}) stdfs::copy(dir / "new" / key, replacement / key, stdfs::copy_options::recursive);
      return ok;
    };
    return r;
  }
  bool holds_old() { return contents(game / "one") == "s1=old 1;" && contents(game / "two") == "sub/s2=old 2;"; }
  bool holds_new() { return contents(game / "one") == "s1=new 1;" && contents(game / "two") == "n2=new 2;"; }
};

TEST(ReplaceSaveSet, OutcomesTable) {
  struct Row {
    const char* what;
    std::function<void(Fixture&)> arm;
    SaveOutcome outcome;
    bool ends_new;
  };
  const Row rows[] = {
      {"committed", [](Fixture&) {}, SaveOutcome::committed, true},
      {"refused move, rolled back",
       [](Fixture& f) { platform::arm_fault(FsOp::rename, f.game / "two", win_error::access_denied, 1); },
       SaveOutcome::rolled_back, false},
      {"in use, rolled back",
       [](Fixture& f) { platform::arm_fault(FsOp::rename, f.game / "two", win_error::sharing_violation, 4); },
       SaveOutcome::rolled_back_in_use, false},
      {"refused move, rollback fails",
       [](Fixture& f) {
         platform::arm_fault(FsOp::rename, f.game / "two", win_error::access_denied, 1);
         platform::arm_fault(FsOp::rename, f.work / "unused" / "one", win_error::access_denied, 1);
       },
       SaveOutcome::pending, false},
      {"in use, rollback fails",
       [](Fixture& f) {
         platform::arm_fault(FsOp::rename, f.game / "two", win_error::sharing_violation, 4);
         platform::arm_fault(FsOp::rename, f.work / "unused" / "one", win_error::access_denied, 1);
       },
       SaveOutcome::pending_in_use, false},
  };
  for (const auto& row : rows) {
    Fixture f;
    platform::ScopedFaults faults;
    row.arm(f);
    auto outcome = replace_save_set(f.set, f.journal, f.request());
    ASSERT_TRUE(outcome) << row.what << ": " << outcome.error().detail;
    EXPECT_EQ(*outcome, row.outcome) << row.what;
    auto journal = read_save_journal(f.journal);
    ASSERT_TRUE(journal && *journal) << row.what;
    if (row.outcome == SaveOutcome::pending || row.outcome == SaveOutcome::pending_in_use) {
      // Left pending for the next start, which settles it.
      EXPECT_FALSE((*journal)->committed || (*journal)->rolled_back) << row.what;
      auto settled = roll_back_pending_save_journal(f.set, f.journal, {});
      ASSERT_TRUE(settled);
      EXPECT_EQ(*settled, SettleOutcome::rolled_back) << row.what;
      EXPECT_TRUE(f.holds_old()) << row.what;
      continue;
    }
    EXPECT_EQ(row.ends_new ? f.holds_new() : f.holds_old(), true) << row.what;
    EXPECT_EQ((*journal)->committed, row.ends_new) << row.what;
    EXPECT_EQ((*journal)->rolled_back, !row.ends_new) << row.what;
    ASSERT_TRUE(finish_save_journal(f.set.targets, f.journal, replace_op));
    EXPECT_FALSE(stdfs::exists(f.work));
  }
}

// The committing journal write fails (the disk refuses its one rename
// over the journal): the restore answers rolled back, never committed, and
// the saves are the old ones then and after the next start, which settles
// nothing more behind the player's back.
TEST(ReplaceSaveSet, ACommitThatCouldNotBeWrittenIsNeverAnsweredAsDone) {
  Fixture f;
  platform::ScopedFaults faults;
  // Held once the pending journal is written, the only write of the
  // journal still ahead is the committing one: that one write fails.
  std::optional<SaveResult<SaveOutcome>> outcome;
  const bool reached = testing::run_held_at(
      crash_replace_journal, f.dir / "hold", [&] { outcome.emplace(replace_save_set(f.set, f.journal, f.request())); },
      [&] { platform::arm_fault(FsOp::rename, f.journal, win_error::disk_full, 1); });
  ASSERT_TRUE(reached);
  ASSERT_TRUE(outcome && *outcome) << (outcome ? (*outcome).error().detail : "no answer");
  EXPECT_EQ(**outcome, SaveOutcome::rolled_back);
  EXPECT_TRUE(f.holds_old());

  auto settled = roll_back_pending_save_journal(f.set, f.journal, {});
  ASSERT_TRUE(settled);
  EXPECT_EQ(*settled, SettleOutcome::rolled_back);
  EXPECT_TRUE(f.holds_old());
  ASSERT_TRUE(finish_save_journal(f.set.targets, f.journal, replace_op));
  EXPECT_TRUE(f.holds_old());
}

TEST(ReplaceSaveSet, RefusalsBeforeAnythingMoves) {
  {
    Fixture f;
    Journal pending;
    pending.operation_id = replace_op;
    ASSERT_TRUE(write_save_journal(f.journal, pending));
    auto outcome = replace_save_set(f.set, f.journal, f.request());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, SaveOutcome::pending);
    EXPECT_TRUE(f.holds_old());
  }
  {
    Fixture f;
    auto r = f.request();
    r.after = {{"one", std::nullopt}, {"two", std::nullopt}};
    auto none = replace_save_set(f.set, f.journal, r);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, SaveErrorKind::not_created);
    f.set.pair = true;
    r.after = {{"one", measured(f.dir / "new" / "one")}, {"two", std::nullopt}};
    auto half = replace_save_set(f.set, f.journal, r);
    ASSERT_FALSE(half);
    EXPECT_EQ(half.error().kind, SaveErrorKind::missing_pair);
  }
  {
    // The saves changed after the request measured them: refused before
    // any folder is made (a failing creation of the work folder would
    // answer io) and before the replacement is filled.
    Fixture f;
    auto r = f.request();
    bool filled = false;
    r.fill = [&filled](const stdfs::path&) -> SaveResult<void> {
      filled = true;
      return ok;
    };
    write_bytes(f.game / "one" / "s1", "played meanwhile");
    platform::ScopedFaults faults;
    platform::arm_fault(platform::FsOp::create_dir, f.work, win_error::access_denied, 1);
    auto changed = replace_save_set(f.set, f.journal, r);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind, SaveErrorKind::tree) << changed.error().detail;
    EXPECT_FALSE(filled) << "the replacement was filled over changed saves";
    EXPECT_FALSE(stdfs::exists(f.work));
  }
  {
    // A work folder left with the same id: refused before any journal, and kept.
    Fixture f;
    write_bytes(f.work / "left", "x");
    auto left = replace_save_set(f.set, f.journal, f.request());
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error().kind, SaveErrorKind::io);
    EXPECT_TRUE(stdfs::exists(f.work / "left"));
    EXPECT_FALSE(stdfs::exists(f.journal));
  }
  {
    // The fill fails: no journal yet, so the new work folder goes.
    Fixture f;
    auto r = f.request();
    r.fill = [](const stdfs::path&) -> SaveResult<void> { return fail(SaveError::of(SaveErrorKind::unavailable)); };
    auto filled = replace_save_set(f.set, f.journal, r);
    ASSERT_FALSE(filled);
    EXPECT_EQ(filled.error().kind, SaveErrorKind::unavailable);
    EXPECT_FALSE(stdfs::exists(f.work));
    EXPECT_TRUE(f.holds_old());
  }
}

// Every row of the rollback's table, as the forward step (or another
// program) can leave one target.
TEST(RollBack, DecisionTable) {
  enum class S { old_content, new_content, absent, other };
  struct Row {
    const char* what;
    bool before_tree;  // false: the target did not exist before
    S target;
    S original;        // only absent, old_content or other
    bool ok;
    const char* final_target;  // contents after the rollback
  };
  const Row rows[] = {
      {"untouched", true, S::old_content, S::absent, true, "f=old;"},
      {"moved away", true, S::absent, S::old_content, true, "f=old;"},
      {"replaced", true, S::new_content, S::old_content, true, "f=old;"},
      {"created", false, S::new_content, S::absent, true, ""},
      {"not yet created", false, S::absent, S::absent, true, ""},
      {"old gone, nothing kept", true, S::absent, S::absent, false, ""},
      {"changed, nothing kept", true, S::other, S::absent, false, "f=other;"},
      {"created then changed", false, S::other, S::absent, false, "f=other;"},
      {"kept copy differs", true, S::new_content, S::other, false, "f=new;"},
      {"replaced then changed", true, S::other, S::old_content, false, "f=other;"},
  };
  for (const auto& row : rows) {
    TempDir dir;
    const stdfs::path target = dir / "game" / "k";
    const stdfs::path work = dir / "game" / (".ridod-save-" + replace_op);
    stdfs::create_directories(dir / "game");
    for (const char* sub : {"replacement", "original", "unused"}) stdfs::create_directories(work / sub);
    write_bytes(dir / "model" / "old" / "f", "old");
    write_bytes(dir / "model" / "new" / "f", "new");
    Journal journal;
    journal.operation_id = replace_op;
    journal.targets = {target.string()};
    journal.before["k"] = row.before_tree ? measured(dir / "model" / "old") : std::nullopt;
    journal.after["k"] = measured(dir / "model" / "new");
    const auto plant = [&](S state, const stdfs::path& at) {
      if (state == S::absent) return;
      write_bytes(at / "f", state == S::old_content ? "old" : state == S::new_content ? "new" : "other");
    };
    plant(row.target, target);
    plant(row.original, work / "original" / "k");
    const SaveSet set{"pbz", {{"k", target}}, false};
    auto rolled = roll_back_save_replacement(set, work, journal, {});
    EXPECT_EQ(static_cast<bool>(rolled), row.ok) << row.what;
    if (!rolled) {
      EXPECT_EQ(rolled.error().kind, SaveErrorKind::tree) << row.what;
    }
    EXPECT_EQ(contents(target), row.final_target) << row.what;
    // Run again after a success: nothing to plan, verified again.
    if (row.ok) {
      EXPECT_TRUE(roll_back_save_replacement(set, work, journal, {})) << row.what;
    }
  }
}

TEST(RollBack, RefusalMovesNoTargetAndAPresentUnusedStopsTheMove) {
  Fixture f;
  platform::ScopedFaults faults;
  platform::arm_fault(FsOp::rename, f.game / "two", win_error::access_denied, 1);
  platform::arm_fault(FsOp::rename, f.work / "unused" / "one", win_error::access_denied, 1);
  auto outcome = replace_save_set(f.set, f.journal, f.request());
  ASSERT_TRUE(outcome);
  ASSERT_EQ(*outcome, SaveOutcome::pending);
  // The kept copy of the first target is changed: nothing moves at all.
  write_bytes(f.work / "original" / "one" / "s1", "tampered");
  auto refused = roll_back_pending_save_journal(f.set, f.journal, {});
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, SettleOutcome::pending);
  EXPECT_EQ(contents(f.game / "one"), "s1=new 1;");
  EXPECT_EQ(contents(f.game / "two"), "sub/s2=old 2;");
  write_bytes(f.work / "original" / "one" / "s1", "old 1");
  // Something already stands at "unused"/one.
  write_bytes(f.work / "unused" / "one" / "x", "x");
  EXPECT_EQ(*roll_back_pending_save_journal(f.set, f.journal, {}), SettleOutcome::pending);
  EXPECT_EQ(contents(f.game / "one"), "s1=new 1;");
  stdfs::remove_all(f.work / "unused" / "one");
  EXPECT_EQ(*roll_back_pending_save_journal(f.set, f.journal, {}), SettleOutcome::rolled_back);
  EXPECT_TRUE(f.holds_old());
  EXPECT_EQ(*roll_back_pending_save_journal(f.set, f.journal, {}), SettleOutcome::rolled_back);
  // Targets in another order are another operation's.
  SaveSet swapped = f.set;
  std::swap(swapped.targets[0], swapped.targets[1]);
  EXPECT_EQ(*roll_back_pending_save_journal(swapped, f.journal, {}), SettleOutcome::pending);
}

// A child is killed at each named step; the next start settles: the
// journal committed stays new, any other ends old; the kept copies stay
// until the journal is finished and no journal is ever half written.
TEST(ReplaceSaveSetCrash, KilledAtEachPointSettlesWhollyOldOrNew) {
  for (const auto point : save_replace_crash_points) {
    Fixture f;
    const bool rollback_point = point == crash_rollback_moved || point == crash_rollback_rolled_back;
    const auto child = testing::run_in_child(
        [&] {
          platform::ScopedFaults faults;
          // The rollback's points are reached through a refused move.
          if (rollback_point) platform::arm_fault(FsOp::rename, f.game / "two", win_error::access_denied, 1);
          auto outcome = replace_save_set(f.set, f.journal, f.request());
          return outcome ? 0 : 1;
        },
        {{"RIDOD_CRASH_AT", std::string(point)}});
    EXPECT_TRUE(child.exited && child.code == platform::crash_exit_code) << point;
    // Each target is wholly old or wholly new at any moment of a crash.
    for (const auto& [key, old_text, new_text] :
         {std::tuple{"one", "s1=old 1;", "s1=new 1;"}, std::tuple{"two", "sub/s2=old 2;", "n2=new 2;"}}) {
      const std::string now = contents(f.game / key);
      const std::string kept = contents(f.work / "original" / key);
      EXPECT_TRUE(now == old_text || now == new_text || (now.empty() && kept == old_text)) << point << " " << key;
    }
    auto journal = read_save_journal(f.journal);
    ASSERT_TRUE(journal) << point << ": a half-written journal";
    auto settled = roll_back_pending_save_journal(f.set, f.journal, {});
    ASSERT_TRUE(settled) << point;
    if (*journal && (*journal)->committed) {
      EXPECT_EQ(*settled, SettleOutcome::committed) << point;
      EXPECT_TRUE(f.holds_new()) << point;
    } else {
      EXPECT_TRUE(f.holds_old()) << point;
      EXPECT_TRUE(*settled == SettleOutcome::none || *settled == SettleOutcome::rolled_back) << point;
    }
    if (*journal) {
      EXPECT_TRUE(finish_save_journal(f.set.targets, f.journal, replace_op)) << point;
      EXPECT_FALSE(stdfs::exists(f.journal)) << point;
    }
  }
}

// A finish killed between removing the journal and removing the work
// folder: the targets stay new, no journal is left, and finishing again
// removes the work folder (a copy of the old saves) left beside them.
TEST(FinishSaveJournalCrash, KilledAfterTheJournalWentLeavesNewAndFinishesAgain) {
  Fixture f;
  ASSERT_TRUE(replace_save_set(f.set, f.journal, f.request()));
  ASSERT_TRUE(stdfs::exists(f.work / "original"));
  const auto child = testing::run_in_child(
      [&] { return finish_save_journal(f.set.targets, f.journal, replace_op) ? 0 : 1; },
      {{"RIDOD_CRASH_AT", std::string(crash_journal_removed)}});
  EXPECT_TRUE(child.exited && child.code == platform::crash_exit_code);
  EXPECT_FALSE(stdfs::exists(f.journal));
  EXPECT_TRUE(f.holds_new());
  EXPECT_TRUE(stdfs::exists(f.work));
  ASSERT_TRUE(finish_save_journal(f.set.targets, f.journal, replace_op));
  EXPECT_FALSE(stdfs::exists(f.work));
  EXPECT_TRUE(f.holds_new());
  // Another operation's id removes nothing of this one.
  stdfs::create_directories(f.work / "original");
  ASSERT_TRUE(finish_save_journal(f.set.targets, f.journal, std::string(32, 'e')));
  EXPECT_TRUE(stdfs::exists(f.work / "original"));
}

}  // namespace
}  // namespace ridod::saves

// GTA6 restores cut off half-way, finished at start-up: a real slot
// binding in the local data folder, real save folders moved as a restore
// moves them, the journal on disk, and the program's lock table.
#include "blocks/saves/local/restore_resume.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "blocks/saves/local/gta6_profiles.hpp"
#include "blocks/saves/local/gta6_save_library.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "local_saves_fixture.hpp"
#include "saves/store/save_journal.hpp"
#include "saves/store/save_locks.hpp"
#include "saves/store/save_replacement.hpp"
#include "support/running_stub_game.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::saves_local {
namespace {

namespace stdfs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// The tests lay out on disk the state a half-done restore leaves behind, run the start-up pass
// over it, and compare the save folders and the journal bytes with what they were. CutRestore
// builds that state in its constructor. A test then writes a binding with bind, calls
// resume_gta6_local_restores with a lock table, and ends in expect_old_saves or expect_untouched.
// The pass takes the data folder and finds the binding by this install id, so the binding's file
// name, the save root and the expected result all use this one constant. The later tests check the
// two lookups apart: from a journal to its root, and from a journal's record to its save set.
constexpr std::string_view resumed_install = "0123456789abcdef";

// Where the cut restore replaced the saves: the runtime folder, or the
// folder of a save profile that is active.
enum class RestoredInto : std::uint8_t { runtime_folder, active_profile };

// A managed install whose restore stopped after the snapshot's saves were
// moved in: the old "saves" lie in the work folder's "original", the live
// folder holds the snapshot's.
struct CutRestore {
  // Members initialise in the order they are declared, and the later ones read the earlier: place
  // needs runtime, folder needs place and profile, root needs folder. Moving one of them up would
  // read a member not yet built.
  TempDir dir;
  stdfs::path local = dir / "local";
  stdfs::path slot = dir / "Game-RIDOD";
  stdfs::path runtime = slot / "Vantle";
  // The place is keyed by the runtime folder in both modes, so the profile's folder and the ledger
  // written by activate belong to the same runtime that bind names through its slot.
  Gta6ProfilePlace place = *derive_gta6_profile_place(local, gta6_store_key(runtime));
  std::string profile = std::string(32, 'b');
  stdfs::path folder;
  SaveRoot root;
  std::string journal_text;

  // The steps follow the order of a real restore: measure the old saves, move them to the work
  // folder, put the new ones in, measure again, write the journal. Checks here are EXPECT because
  // a fatal ASSERT cannot be used in a constructor.
  explicit CutRestore(RestoredInto into = RestoredInto::runtime_folder)
      : folder(into == RestoredInto::active_profile ? *gta6_profile_folder(place, profile) : runtime),
        root(gta6_save_root(local, std::string(resumed_install), folder)) {
    if (into == RestoredInto::active_profile) activate(profile);
    write_bytes(saves() / "slot.sav", "first");
    write_bytes(storage() / "profile.bin", "profile");
    // Taken while "first" is still live. Measured after the move below, the journal's before
    // record would describe the snapshot's saves and not the old ones.
    auto before = saves::measure_save_set_trees(root.set);
    EXPECT_TRUE(before);
    saves::Journal journal;
    journal.operation_id = std::string(32, '7');
    for (const auto& target : root.set.targets) journal.targets.push_back(target.folder.string());
    // The operation id goes into the work folder's path, so the journal and the moved saves are
    // tied together by the same 32 characters.
    auto work = saves::resolve_save_work_folder(root.set.targets, root.journal_path, journal.operation_id);
    EXPECT_TRUE(work);
    // The rename below needs "original" to exist already. The other two stay empty, as the new
    // saves are written straight into the live folder.
    for (const char* sub : {"replacement", "original", "unused"}) stdfs::create_directories(*work / sub);
    // The whole folder moves, so the live "saves" is gone until the next write makes it again.
    // "storage" is not moved and keeps the same bytes before and after.
    stdfs::rename(saves(), *work / "original" / "saves");
    write_bytes(saves() / "slot.sav", "second");
    // A file the old saves never had. Putting only slot.sav back would leave it behind, so its
    // absence later shows that the folder was swapped as a whole.
    write_bytes(saves() / "new.sav", "new");
    auto after = saves::measure_save_set_trees(root.set);
    EXPECT_TRUE(after);
    journal.before = *before;
    journal.after = *after;
    stdfs::create_directories(root.journal_path.parent_path());
    EXPECT_TRUE(saves::write_save_journal(root.journal_path, journal));
    // Kept as raw bytes, so that even a journal rewritten with a single flag changed counts as
    // touched.
    journal_text = read_bytes(root.journal_path);
  }
  stdfs::path saves() const { return folder / "data" / "7952987A" / "saves"; }
  stdfs::path storage() const { return folder / "data" / "7952987A" / "storage"; }
  // The install's save profiles with `active` active, stored as a profile
  // job stores them.
  void activate(const std::string& active) const {
    // The ledger is built from the default each time, so a second call does not list the profile
    // twice. Only the active id differs: the profile's own, or the default scope.
    saves::ProfilesLedger next = saves::default_profiles_ledger(place.default_scope);
    next.profiles.push_back({profile, "第二个", payload::ProfileKind::local});
    next.active = active;
    saves::SaveProfileState state(place.state_folder, place.default_scope);
    auto current = state.load();
    ASSERT_TRUE(current);
    // The write is told which ledger it replaces. A loaded revision of 0 is taken as nothing
    // stored, and expected stays empty; otherwise the current ledger is passed and the new one
    // carries its revision.
    std::optional<saves::ProfilesLedger> expected;
    if (current->revision != 0) {
      expected = *current;
      next.revision = current->revision;
    }
    stdfs::create_directories(place.state_folder);
    auto written = saves::write_save_profiles_ledger(state, expected, next, std::string(32, 'c'));
    // A failed ASSERT leaves only this function, so a test that depends on the switch wraps the
    // call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(written) << written.error().detail;
    ASSERT_EQ(*written, saves::ProfilesWrite::written);
  }
  void bind(const stdfs::path& slot_directory) const {
    // The game root is the "game" folder in the temp dir, the same folder in which the
    // running-game test starts gta6.exe.
    write_bytes(local / "managed-slot-bindings" / (std::string(resumed_install) + ".json"),
                R"({"location":"adjacent","gameRoot":")" + (dir / "game").string() + R"(","slotDirectory":")" +
                    slot_directory.string() + R"("})");
  }
  bool rolled_back() const {
    // The outer result says whether reading worked, the inner one whether a journal is there. A
    // rollback marks the journal and leaves it on disk, so a missing journal counts as not rolled
    // back.
    auto journal = saves::read_save_journal(root.journal_path);
    return journal && *journal && (*journal)->rolled_back && !(*journal)->committed;
  }
  // Compares with journal_text, so a test that rewrites the journal on purpose must refresh that
  // field first.
  void expect_untouched() const {
    EXPECT_EQ(read_bytes(root.journal_path), journal_text);
    EXPECT_EQ(read_bytes(saves() / "slot.sav"), "second");
    EXPECT_TRUE(stdfs::exists(saves() / "new.sav"));
  }
  void expect_old_saves() const {
    EXPECT_EQ(read_bytes(saves() / "slot.sav"), "first");
    EXPECT_FALSE(stdfs::exists(saves() / "new.sav"));
    EXPECT_EQ(read_bytes(storage() / "profile.bin"), "profile");
  }
};

TEST(ResumeLocalRestores, OnlyARestoreOfTheFolderItsBindingNamesIsRolledBack) {
  enum class Held : std::uint8_t { nothing, scope_lock, save_files_lock };
  struct Case {
    const char* what;
    bool bound;
    // Read only when bound is true; it picks "Other-RIDOD" in place of the slot folder that holds
    // the runtime.
    bool bound_elsewhere;
    Held held;
    bool resumed;
  };
  const std::vector<Case> cases = {
      {"bound to its folder", true, false, Held::nothing, true},
      {"no binding", false, false, Held::nothing, false},
      {"the binding names another slot folder", true, true, Held::nothing, false},
      {"the install's lock is held", true, false, Held::scope_lock, false},
      {"the save files' lock is held", true, false, Held::save_files_lock, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh home and lock table, since a rollback changes the disk for good.
    CutRestore home;
    if (c.bound) home.bind(c.bound_elsewhere ? home.dir / "Other-RIDOD" : home.slot);
    async::NamedLockTable locks;
    {
      // Declared outside the branches so that the guard outlives them and is still held during the
      // pass. The closing brace of the block frees it before the second pass.
      std::optional<async::NamedExclusiveGuard> held;
      if (c.held == Held::scope_lock) {
        // The same lock table goes to the pass, and this thread is the holder. Waiting for the
        // lock would hang the test, so the pass has to give up and return an empty list.
        auto guard = async::try_lock_named_exclusive(locks, saves::gta6_scope_lock, resumed_install);
        ASSERT_TRUE(guard);
        held.emplace(std::move(*guard));
      } else if (c.held == Held::save_files_lock) {
        // This lock goes by the data folder, not by the install id, so it is a separate reason to
        // hold back.
        auto guard = saves::try_lock_gta6_save_files(&locks, home.root.data_folder);
        ASSERT_TRUE(guard);
        held.emplace(std::move(*guard));
      }
      const auto resumed = resume_gta6_local_restores(home.local, &locks);
      if (c.resumed) {
        // The list holds the ids of the installs rolled back by this call.
        EXPECT_EQ(resumed, std::vector<std::string>{std::string(resumed_install)});
        EXPECT_TRUE(home.rolled_back());
        home.expect_old_saves();
      } else {
        EXPECT_TRUE(resumed.empty());
        home.expect_untouched();
      }
    }
    // A held lock only puts it off to the next start.
    if (c.held != Held::nothing) {
      EXPECT_EQ(resume_gta6_local_restores(home.local, &locks).size(), 1u);
      home.expect_old_saves();
    }
  }
}

// A restore into the save profile that is active keeps its journal under
// that profile's folder: the start-up pass finds the folder from the
// journal and rolls it back while the profile is still the install's
// active one; once another profile is active the journal stays.
TEST(ResumeLocalRestores, ARestoreIntoTheActiveSaveProfileIsRolledBackWhileItIsActive) {
  for (const bool still_active : {true, false}) {
    SCOPED_TRACE(still_active ? "still active" : "another profile active");
    CutRestore home(RestoredInto::active_profile);
    home.bind(home.slot);
    // Guards the test itself: if both journals had the same path, the pass could find this one
    // through the runtime folder alone and the profile lookup would go unproven.
    ASSERT_NE(home.root.journal_path, gta6_save_root(home.local, std::string(resumed_install), home.runtime).journal_path);
    auto found = find_gta6_profile_of_save_journal(home.root.journal_path);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(**found, home.folder);
    if (!still_active) {
      // Switching to the default scope leaves the profile's folder and journal where they are;
      // only the ledger's active id changes.
      ASSERT_NO_FATAL_FAILURE(home.activate(home.place.default_scope));
    }
    async::NamedLockTable locks;
    const auto resumed = resume_gta6_local_restores(home.local, &locks);
    if (still_active) {
      EXPECT_EQ(resumed, std::vector<std::string>{std::string(resumed_install)});
      EXPECT_TRUE(home.rolled_back());
      home.expect_old_saves();
    } else {
      EXPECT_TRUE(resumed.empty());
      home.expect_untouched();
    }
  }
}

// The root a journal names, or nothing, or integrity.
TEST(FindGta6ProfileOfSaveJournal, TheJournalsRootOrNothingOrIntegrity) {
  CutRestore home;
  auto found = find_gta6_profile_of_save_journal(home.root.journal_path);
  ASSERT_TRUE(found && *found);
  // The target "Vantle/data/7952987A/saves" with its last three parts taken off gives "Vantle",
  // the runtime folder.
  EXPECT_EQ(**found, home.runtime);
  // No folder, no journal: nothing.
  auto none = find_gta6_profile_of_save_journal(home.dir / "nowhere" / "restore.json");
  // A missing folder and, below, a missing file in a real folder both count as success with an
  // empty value, not as an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  none = find_gta6_profile_of_save_journal(home.root.journal_path.parent_path() / "other.json");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  struct Case {
    const char* what;
    std::function<void(saves::Journal&)> change;
  };
  // "/saves" has too few folders above it to take three parts off. The "/elsewhere" target has the
  // right shape, but the target left unchanged still lies under the real runtime, so the two do
  // not agree on one root.
  const Case cases[] = {
      {"no target", [](saves::Journal& j) { j.targets.clear(); }},
      {"a target too near the top", [](saves::Journal& j) { j.targets.front() = "/saves"; }},
      {"targets of no runtime root", [](saves::Journal& j) { j.targets.front() = "/elsewhere/data/7952987A/saves"; }},
      {"a third key", [](saves::Journal& j) { j.before["extra"] = std::nullopt; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Read again for each case, so one case's change does not carry over into the next.
    auto journal = saves::read_save_journal(home.root.journal_path);
    ASSERT_TRUE(journal && *journal);
    saves::Journal changed = **journal;
    c.change(changed);
    const stdfs::path path = home.dir / "changed" / "restore.json";
    stdfs::create_directories(path.parent_path());
    ASSERT_TRUE(saves::write_save_journal(path, changed));
    auto refused = find_gta6_profile_of_save_journal(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, saves::SaveErrorKind::integrity);
  }
  write_bytes(home.dir / "damaged" / "restore.json", "{");
  EXPECT_FALSE(find_gta6_profile_of_save_journal(home.dir / "damaged" / "restore.json"));
  // The link leads to the very journal accepted at the start of this test, so the refusal comes
  // from the linked folder in the path and not from the content.
  stdfs::create_directory_symlink(home.root.journal_path.parent_path(), home.dir / "linked");
  auto linked = find_gta6_profile_of_save_journal(home.dir / "linked" / "restore.json");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, saves::SaveErrorKind::integrity);
}

// GTA6 started from Steam before the program: the start-up pass leaves
// the journal and the folders as they are while the game of the binding's
// folder or the runtime's "bin/vantle.exe" runs, and rolls back at the
// next start once it has ended.
TEST(ResumeLocalRestores, ARunningGameLeavesTheJournalForTheNextStart) {
  for (const char* exe : {"game/gta6.exe", "Game-RIDOD/Vantle/bin/vantle.exe"}) {
    SCOPED_TRACE(exe);
    CutRestore home;
    home.bind(home.slot);
    async::NamedLockTable locks;
    {
      // The stub game runs for as long as this block. The second pass stands after the brace
      // because it needs the game to have ended.
      testing::RunningStubGame running(LAUNCH_STUB_GAME, home.dir / exe);
      EXPECT_TRUE(resume_gta6_local_restores(home.local, &locks).empty());
      home.expect_untouched();
    }
    // Uses the same lock table as the first pass, so it also shows that the pass that held back
    // left no lock taken.
    EXPECT_EQ(resume_gta6_local_restores(home.local, &locks).size(), 1u);
    EXPECT_TRUE(home.rolled_back());
    home.expect_old_saves();
  }
}

TEST(ResumeLocalRestores, TheNextReadSettlesTheRolledBackJournalAndAgainChangesNothing) {
  CutRestore home;
  home.bind(home.slot);
  auto permit = std::make_shared<PagePermit>();
  auto service = open_page_save_service(home.local, "gta6", permit);
  ASSERT_TRUE(service);
  // The pass uses the page service's own lock table, as the read further down does; a lock left
  // behind here could get in the way of that read.
  ASSERT_EQ(resume_gta6_local_restores(home.local, service->named_locks.get()).size(), 1u);
  // Started again before any read: the journal already rolled back stays.
  const std::string rolled_back = read_bytes(home.root.journal_path);
  // A journal already marked as rolled back is not counted again, and the byte comparison below
  // shows that it is not rewritten either.
  EXPECT_TRUE(resume_gta6_local_restores(home.local, service->named_locks.get()).empty());
  EXPECT_EQ(read_bytes(home.root.journal_path), rolled_back);
  const SaveRoot root = home.root;
  // Every scope resolves to the fixture's root, so the page call reads the temp folder. The root
  // is captured by value and does not depend on home.
  service->neighbours.resolve_root = [root](const payload::Scope&) -> Result<SaveRoot, TaskError> { return root; };
  SavePageCall page{CallerView{"main", std::string(app_origin)}, 1, std::string(64, 'a'), std::string(resumed_install)};
  auto read = handle_local_save_call(
      service, page, *json::from_text<json::Value>(R"({"name":"save.read","args":{"installId":")" +
                                                    std::string(resumed_install) + R"("}})"));
  ASSERT_TRUE(read) << payload::task_error_word(read.error());
  EXPECT_NE(read->as_object().find("presence")->as_string(), "recovery_pending");
  // The journal outlives the start-up pass and goes only with this read, which finishes the
  // rollback's bookkeeping.
  EXPECT_FALSE(stdfs::exists(home.root.journal_path));
  home.expect_old_saves();
}

TEST(ResumeLocalRestores, AJournalWhoseRecordDoesNotClassifyIsLeftAlone) {
  CutRestore home;
  home.bind(home.slot);
  // A third key the GTA6 save set does not have.
  auto journal = saves::read_save_journal(home.root.journal_path);
  ASSERT_TRUE(journal && *journal);
  (*journal)->before["extra"] = std::nullopt;
  (*journal)->after["extra"] = std::nullopt;
  ASSERT_TRUE(saves::write_save_journal(home.root.journal_path, **journal));
  // Shows the cause directly: the record gives no save set, so the pass below has nothing it could
  // roll back to.
  EXPECT_FALSE(classify_abandoned_restore_path(home.runtime, **journal));
  // The journal was rewritten above, so the fixture's earlier text would no longer match an
  // untouched file.
  home.journal_text = read_bytes(home.root.journal_path);
  async::NamedLockTable locks;
  EXPECT_TRUE(resume_gta6_local_restores(home.local, &locks).empty());
  home.expect_untouched();
  // Without a lock table the pass must also return an empty list.
  EXPECT_TRUE(resume_gta6_local_restores(home.local, nullptr).empty());
}

TEST(ClassifyAbandonedRestore, TheRecordedFoldersAndKeysGiveTheSetOrNothing) {
  TempDir dir;
  const stdfs::path runtime = dir / "Vantle";
  stdfs::create_directories(runtime / "data" / "7952987A");
  const stdfs::path data = runtime / "data" / "7952987A";
  struct Case {
    const char* what;
    std::vector<std::string> targets;
    std::vector<std::string> keys;
    std::vector<std::pair<std::string, stdfs::path>> set;  // key, folder; empty: nothing
  };
  // The second case has the keys "b", "a" with storage, then saves. The keys are taken in sorted
  // order and the folders as recorded, which gives "a" with storage and "b" with saves. In the
  // last case two folders meet one key, so no pairing exists.
  const std::vector<Case> cases = {
      {"the members' own keys", {(data / "saves").string(), (data / "storage").string()}, {"saves", "storage"},
       {{"saves", data / "saves"}, {"storage", data / "storage"}}},
      {"other keys pair with the folders in their recorded order",
       {(data / "storage").string(), (data / "saves").string()}, {"b", "a"},
       {{"a", data / "storage"}, {"b", data / "saves"}}},
      {"no record at all", {}, {}, {}},
      {"folders of another runtime", {(dir / "x" / "saves").string(), (dir / "x" / "storage").string()},
       {"saves", "storage"}, {}},
      {"one key", {(data / "saves").string(), (data / "storage").string()}, {"saves"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    saves::Journal journal;
    journal.operation_id = std::string(32, '1');
    journal.targets = c.targets;
    // Only the keys matter here. The values stay empty and the after record is never filled, so
    // the set has to come from targets and before alone.
    for (const auto& key : c.keys) journal.before[key] = std::nullopt;
    auto set = classify_abandoned_restore_path(runtime, journal);
    if (c.set.empty()) {
      EXPECT_FALSE(set);
      // An expected empty set means no result at all, so the case ends before the checks that
      // dereference it.
      continue;
    }
    ASSERT_TRUE(set);
    // Fatal, because the loop below indexes the result by the expected size.
    ASSERT_EQ(set->targets.size(), c.set.size());
    for (std::size_t i = 0; i < c.set.size(); ++i) {
      EXPECT_EQ(set->targets[i].key, c.set[i].first);
      EXPECT_EQ(set->targets[i].folder, c.set[i].second);
    }
  }
}

}  // namespace
}  // namespace ridod::blocks::saves_local

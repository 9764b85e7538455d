// The claim table of pending record places: claims, replacements,
// releases and the not-recorded mark as a table of steps; the record
// readers while another launch claims the place; a launch's record
// claiming its place and giving it back when it does not start.

#include "blocks/saves/auto_backup/record_claims.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "blocks/saves/auto_backup/auto_backup.hpp"
#include "blocks/saves/local/gta6_profiles.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::auto_backup {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

TEST(RecordClaims, ClaimsReplaceAndGiveBackOnlyTheirOwnPlace) {
  TempDir dir;
  const stdfs::path place = dir / "pending-backups" / "gta6-a.json";
  const stdfs::path other = dir / "pending-backups" / "gta6-b.json";
  enum class Op : std::uint8_t { claim, mark, release };
  struct Step {
    const char* name;
    Op op;
    stdfs::path file;
    const char* key;
    std::optional<std::string> replaced;  // what a claim answers
    std::optional<std::string> holder;    // the claim at `place` after the step
    bool not_recorded;
  };
  const Step steps[] = {
      {"a first claim replaces nothing", Op::claim, place, "a", std::nullopt, "a", false},
      {"another key's mark changes nothing", Op::mark, place, "b", std::nullopt, "a", false},
      {"the holder's mark", Op::mark, place, "a", std::nullopt, "a", true},
      {"a second launch replaces the first", Op::claim, place, "b", "a", "b", false},
      {"the replaced launch cannot release it", Op::release, place, "a", std::nullopt, "b", false},
      {"another place is its own", Op::claim, other, "c", std::nullopt, "b", false},
      {"the second launch gives the place back", Op::release, place, "b", std::nullopt, "a", true},
      {"released twice, nothing more changes", Op::release, place, "b", std::nullopt, "a", true},
      {"the same path spelt otherwise is the same place", Op::claim, dir / "pending-backups" / "." / "gta6-a.json",
       "d", "a", "d", false},
      {"the claim that replaced one gives it back", Op::release, place, "d", std::nullopt, "a", true},
      {"the first claim replaced none: the place is free", Op::release, place, "a", std::nullopt, std::nullopt,
       false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    switch (step.op) {
      case Op::claim: {
        const auto replaced = claim_record_path(step.file, step.key, std::string("store-") + step.key);
        EXPECT_EQ(replaced ? std::optional<std::string>(replaced->key) : std::nullopt, step.replaced);
        if (replaced) {
          EXPECT_EQ(replaced->store_key, "store-" + replaced->key);
        }
        break;
      }
      case Op::mark:
        mark_claim_not_recorded(step.file, step.key);
        break;
      case Op::release:
        release_record_claim(step.file, step.key);
        break;
    }
    const auto holder = record_claim_of(place);
    EXPECT_EQ(holder ? std::optional<std::string>(holder->key) : std::nullopt, step.holder);
    if (holder) {
      EXPECT_EQ(holder->store_key, "store-" + holder->key);
      EXPECT_EQ(holder->not_recorded, step.not_recorded);
    }
    EXPECT_TRUE(record_path_usable_by(place, step.holder.value_or("a")));
    EXPECT_EQ(record_path_usable_by(place, "z"), !step.holder);
  }
  EXPECT_EQ(record_claim_of(other), (RecordClaim{"c", "store-c", false}));
}

struct ClaimedRun {
  TempDir dir;
  stdfs::path local = dir / "local";
  stdfs::path runtime = dir / "runtime";

  ClaimedRun() { write_bytes(runtime / "data" / "7952987A" / "saves" / "slot.sav", "saves"); }
  saves::PendingBackup built() {
    auto pending = build_gta6_pending_backup("0a1b2c3d4e5f", runtime, std::chrono::system_clock::now());
    EXPECT_TRUE(pending);
    return pending ? *pending : saves::PendingBackup{};
  }
  stdfs::path live(const saves::PendingBackup& pending) const {
    return pending_backups_folder(local) / saves::live_pending_backup_name(pending);
  }
};

// A record whose place another launch claimed is no longer current, is
// neither stamped, rewritten, handed on nor removed, even while its own
// file is still there; once the claim is given back it is its own again.
TEST(RecordClaims, ARecordWhosePlaceAnotherLaunchClaimedIsNotItsOwn) {
  ClaimedRun run;
  auto earlier = run.built();
  earlier.scope.account = 7;
  earlier.declaration.cloud = true;
  ASSERT_TRUE(record_launch_backup(run.local, earlier, 7));
  const auto file = run.live(earlier);
  AutoBackupSetup given;
  given.local_data_folder = run.local;
  given.ownership = RecordOwnership::given;
  ASSERT_TRUE(backup_still_current(run.local, earlier));
  ASSERT_TRUE(backup_still_current(given, earlier));
  ASSERT_EQ(cloud_hand_off_of(run.local, earlier, 7), CloudHandOff::handed_on);

  const auto next = run.built();
  ASSERT_NE(next.key, earlier.key);
  EXPECT_FALSE(claim_record_path(file, next.key, next.store_key));
  EXPECT_FALSE(backup_still_current(run.local, earlier)) << "superseded by the claim";
  EXPECT_FALSE(backup_still_current(given, earlier));
  EXPECT_FALSE(read_current_pending_backup(run.local, earlier));
  EXPECT_EQ(cloud_hand_off_of(run.local, earlier, 7), CloudHandOff::not_eligible);
  EXPECT_FALSE(stamp_launch_time(run.local, earlier, std::chrono::system_clock::now()));
  EXPECT_FALSE(set_pending_backup_exit(run.local, earlier, saves::SaveExitKind::normal));
  remove_pending_backup_if_owned(run.local, earlier);
  auto still = saves::load_pending_backup(pending_backups_folder(run.local), file);
  ASSERT_TRUE(still) << "the file is not the earlier run's to remove";
  EXPECT_EQ(*still, earlier);

  release_record_claim(file, next.key);
  EXPECT_TRUE(backup_still_current(run.local, earlier));
  EXPECT_EQ(read_current_pending_backup(run.local, earlier), std::optional<saves::PendingBackup>(earlier));
  EXPECT_TRUE(backup_still_current(given, earlier));
  EXPECT_TRUE(set_pending_backup_exit(run.local, earlier, saves::SaveExitKind::normal));
  remove_pending_backup_if_owned(run.local, earlier);
  EXPECT_FALSE(stdfs::exists(file));
}

// A worker removing its settled record while a launch of the same saves
// writes a newer one at the same moment: the worker is held between its
// read of the record and its removal, the launch runs beside it, then the
// worker goes on. Whichever way a launch writes its record, the newer one
// stays and is the place's.
TEST(RecordClaims, AWorkersRemovalNeverTakesTheNewerRecordALaunchWroteMeanwhile) {
  enum class Launch : std::uint8_t { attach, record };
  const std::pair<const char*, Launch> launches[] = {{"a launch that claims and attaches", Launch::attach},
                                                     {"a launch that records", Launch::record}};
  for (const auto& [name, launch] : launches) {
    SCOPED_TRACE(name);
    ClaimedRun run;
    auto earlier = run.built();
    earlier.scope.account = 7;
    ASSERT_TRUE(record_launch_backup(run.local, earlier, 7));
    const auto file = run.live(earlier);
    auto next = run.built();
    ASSERT_NE(next.key, earlier.key);
    ASSERT_EQ(run.live(next), file) << "the same saves, the same place";

    const stdfs::path hold = run.dir / "hold";
    write_bytes(hold, "hold");
    testing::ScopedEnv hold_at("RIDOD_HOLD_AT", std::string(crash_record_before_remove).c_str());
    testing::ScopedEnv hold_file("RIDOD_HOLD_FILE", hold.c_str());
    auto removal = std::async(std::launch::async, [&] { remove_pending_backup_if_owned(run.local, earlier); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stdfs::exists(hold.string() + ".reached") &&
           removal.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until) {
    }
    if (!stdfs::exists(hold.string() + ".reached")) {
      stdfs::remove(hold);
      removal.get();
      GTEST_SKIP() << "this build has no crash points to hold the worker at";
    }
    auto launched = std::async(std::launch::async, [&, launch = launch]() -> bool {
      if (launch == Launch::record) return static_cast<bool>(record_launch_backup(run.local, next, 7));
      return static_cast<bool>(attach_launch_record(run.local, next, std::nullopt, std::nullopt, 7));
    });
    // The launch's write goes through at once unless it waits for the
    // worker; either way the worker then goes on.
    (void)launched.wait_for(std::chrono::milliseconds(500));
    stdfs::remove(hold);
    removal.get();
    ASSERT_TRUE(launched.get());
    auto live = saves::load_pending_backup(pending_backups_folder(run.local), file);
    ASSERT_TRUE(live) << "the newer record is gone";
    EXPECT_EQ(*live, next);
  }
}

// Whether a record read from its place was superseded there, for every
// claim on the place, every state of the file and both readings: another
// launch's claim always supersedes, the record's own claim settles it only
// for a lenient reading, and otherwise the file read again decides; a file
// that cannot be read counts against a strict reading only.
TEST(RecordClaims, SupersededByTheClaimOrElseByTheFileReadAgain) {
  ClaimedRun run;
  const auto record = run.built();
  const auto other = run.built();
  ASSERT_NE(record.key, other.key);
  const auto file = run.live(record);
  ASSERT_EQ(file, run.live(other)) << "both records share one place";
  const auto text_of = [](const saves::PendingBackup& pending) {
    auto text = saves::write_pending_backup_text(pending);
    EXPECT_TRUE(text);
    return text ? *text : std::string();
  };
  enum class Claim : std::uint8_t { none, this_key, other_key };
  enum class File : std::uint8_t { missing, unreadable, this_key, other_key };
  struct Case {
    Claim claim;
    File file;
    bool lenient;  // the answer of a lenient reading
    bool strict;   // the answer of a strict reading
  };
  const Case cases[] = {
      {Claim::none, File::missing, false, true},          {Claim::none, File::unreadable, false, true},
      {Claim::none, File::this_key, false, false},        {Claim::none, File::other_key, true, true},
      {Claim::this_key, File::missing, false, true},      {Claim::this_key, File::unreadable, false, true},
      {Claim::this_key, File::this_key, false, false},    {Claim::this_key, File::other_key, false, true},
      {Claim::other_key, File::missing, true, true},      {Claim::other_key, File::unreadable, true, true},
      {Claim::other_key, File::this_key, true, true},     {Claim::other_key, File::other_key, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "claim " << static_cast<int>(c.claim) << ", file "
                                      << static_cast<int>(c.file));
    std::error_code ignored;
    stdfs::remove_all(file, ignored);
    switch (c.file) {
      case File::missing:
        break;
      case File::unreadable:
        write_bytes(file, "{\"key\":");
        break;
      case File::this_key:
        write_bytes(file, text_of(record));
        break;
      case File::other_key:
        write_bytes(file, text_of(other));
        break;
    }
    const std::string* claimer = c.claim == Claim::this_key    ? &record.key
                                 : c.claim == Claim::other_key ? &other.key
                                                               : nullptr;
    if (claimer) {
      EXPECT_FALSE(claim_record_path(file, *claimer, record.store_key));
    }
    // The record built in memory stands for its live place, as does the
    // copy read from there.
    saves::PendingBackup read = record;
    read.read_from.file = file;
    for (const saves::PendingBackup* copy : {&record, static_cast<const saves::PendingBackup*>(&read)}) {
      EXPECT_EQ(is_pending_backup_superseded(run.local, *copy, SupersedeReading::lenient), c.lenient);
      EXPECT_EQ(is_pending_backup_superseded(run.local, *copy, SupersedeReading::strict), c.strict);
    }
    // The given record reads its live place leniently, the owned record
    // strictly.
    AutoBackupSetup given;
    given.local_data_folder = run.local;
    given.ownership = RecordOwnership::given;
    EXPECT_EQ(backup_still_current(given, record), !c.lenient);
    EXPECT_EQ(backup_still_current(run.local, record), !c.strict);
    if (claimer) release_record_claim(file, *claimer);
    ASSERT_FALSE(record_claim_of(file));
  }
}

// A copy is superseded only at the place it was read from: the copy of
// the live file goes with the live place's claim and file, the copy of the
// frozen folder with that folder's "pending.json" alone; once the live
// place is another's, the record's current copy is its frozen one.
TEST(RecordClaims, ACopyIsSupersededOnlyAtThePlaceItWasReadFrom) {
  ClaimedRun run;
  const auto record = run.built();
  const auto other = run.built();
  const auto file = run.live(record);
  const auto frozen = pending_backups_folder(run.local) / ("frozen-" + record.key) / "pending.json";
  auto text = saves::write_pending_backup_text(record);
  auto other_text = saves::write_pending_backup_text(other);
  ASSERT_TRUE(text && other_text);
  write_bytes(file, *text);
  write_bytes(frozen, *text);
  const auto live_copy = saves::load_pending_backup(pending_backups_folder(run.local), file);
  const auto frozen_copy = saves::load_pending_backup(pending_backups_folder(run.local), frozen);
  ASSERT_TRUE(live_copy && frozen_copy);
  ASSERT_EQ(live_copy->read_from.file, file);
  ASSERT_EQ(frozen_copy->read_from.file, frozen);
  ASSERT_EQ(read_current_pending_backup(run.local, record)->read_from.file, file) << "the live copy comes first";

  enum class Frozen : std::uint8_t { own, another, unreadable };
  struct Case {
    const char* name;
    bool live_claimed;  // by the other launch
    Frozen frozen;
    bool live_superseded;    // strict reading of the live copy
    bool frozen_superseded;  // strict reading of the frozen copy
    bool frozen_lenient;     // lenient reading of the frozen copy
    const stdfs::path* current;  // where the record's current copy is read from
  };
  const Case cases[] = {
      {"both places its own", false, Frozen::own, false, false, false, &file},
      {"the live place taken", true, Frozen::own, true, false, false, &frozen},
      // Another key's record is no record in this key's frozen folder.
      {"the live place taken, the frozen copy another's", true, Frozen::another, true, true, false, nullptr},
      {"the live place taken, the frozen copy unreadable", true, Frozen::unreadable, true, true, false, nullptr},
      {"the live place its own, the frozen copy another's", false, Frozen::another, false, true, false, &file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(frozen, c.frozen == Frozen::own ? *text : c.frozen == Frozen::another ? *other_text : "not a record");
    if (c.live_claimed) {
      EXPECT_FALSE(claim_record_path(file, other.key, other.store_key));
    }
    EXPECT_EQ(is_pending_backup_superseded(run.local, *live_copy, SupersedeReading::strict), c.live_superseded);
    EXPECT_EQ(backup_still_current(run.local, *live_copy), !c.live_superseded);
    EXPECT_EQ(is_pending_backup_superseded(run.local, *frozen_copy, SupersedeReading::strict), c.frozen_superseded);
    EXPECT_EQ(is_pending_backup_superseded(run.local, *frozen_copy, SupersedeReading::lenient), c.frozen_lenient);
    EXPECT_EQ(backup_still_current(run.local, *frozen_copy), !c.frozen_superseded);
    const auto current = read_current_pending_backup(run.local, record);
    EXPECT_EQ(current ? std::optional<stdfs::path>(current->read_from.file) : std::nullopt,
              c.current ? std::optional<stdfs::path>(*c.current) : std::nullopt);
    if (c.live_claimed) release_record_claim(file, other.key);
    ASSERT_FALSE(record_claim_of(file));
  }
}

// A launch's record claims its place with its key and store key, over the
// earlier launch's claim; a launch that does not start gives the place
// back to that claim, and the first launch's leaves the place unclaimed.
TEST(RecordClaims, ALaunchClaimsItsPlaceAndALaunchThatDoesNotStartGivesItBack) {
  ClaimedRun run;
  auto first = run.built();
  auto placed = attach_launch_record(run.local, first, std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(placed);
  const auto file = run.live(first);
  EXPECT_EQ(record_claim_of(file), (RecordClaim{first.key, first.store_key, false}));

  auto second = run.built();
  auto replaced = attach_launch_record(run.local, second, std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(replaced && *replaced);
  EXPECT_EQ(record_claim_of(file), (RecordClaim{second.key, second.store_key, false}));
  EXPECT_FALSE(backup_still_current(run.local, first)) << "moved aside and its place claimed";

  put_back_detached_record(run.local, second, *replaced);
  EXPECT_EQ(record_claim_of(file), (RecordClaim{first.key, first.store_key, false}));
  auto back = saves::load_pending_backup(pending_backups_folder(run.local), file);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key, first.key);
  EXPECT_TRUE(backup_still_current(run.local, first));

  put_back_detached_record(run.local, first, *placed);
  EXPECT_FALSE(record_claim_of(file));
  EXPECT_FALSE(stdfs::exists(file));
}

// A launch whose earlier record cannot be moved aside writes nothing and
// does not start: its claim, marked as not recorded, gives the place back
// to the earlier claim.
TEST(RecordClaims, ALaunchThatCannotMoveTheEarlierRecordAsideLeavesTheEarlierClaim) {
  ClaimedRun run;
  auto first = run.built();
  ASSERT_TRUE(attach_launch_record(run.local, first, std::nullopt, std::nullopt, 0));
  const auto file = run.live(first);
  // The earlier record's place holds a folder with something in it, and
  // the place it would be set aside to is a folder too: the move fails.
  stdfs::remove(file);
  write_bytes(file / "inside", "x");
  stdfs::create_directories(pending_backups_folder(run.local) / ("corrupt-" + file.filename().string()) / "held");
  auto second = run.built();
  auto refused = attach_launch_record(run.local, second, std::nullopt, std::nullopt, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, LaunchRecordStage::detach);
  EXPECT_EQ(record_claim_of(file), (RecordClaim{first.key, first.store_key, false}));
  release_record_claim(file, first.key);
  EXPECT_FALSE(record_claim_of(file));
}

}  // namespace
}  // namespace ridod::blocks::auto_backup

namespace ridod::blocks::auto_backup {
namespace {

// A worker thread still asking for a place's claim while the process
// exits (a detached backup worker) must find the table whole: the exit
// runs every static destructor while the thread goes on.
TEST(RecordClaimsDeathTest, AClaimAskedWhileTheProcessExitsFindsTheTableWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread([] {
          const std::filesystem::path place = "/pending-backups/exiting.json";
          for (;;) {
            (void)claim_record_path(place, std::string(32, 'a'), std::string(64, 'b'));
            (void)record_path_usable_by(place, std::string(32, 'a'));
            release_record_claim(place, std::string(32, 'a'));
          }
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ridod::blocks::auto_backup

// The snapshot writer with the stand-in save tool on real folders: a
// committed snapshot and its receipt, and one fault of the tool per case,
// each leaving no snapshot folder behind.
#include "saves/snapshot/snapshot_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <set>

#include "platform/fault_injection.hpp"
#include "saves/snapshot/snapshot_unpack.hpp"
#include "saves/tool/save_tool_answers.hpp"
#include "snapshot_writer_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ridod::saves {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_bytes;

TEST(SnapshotWriter, CommitsAProvedSnapshotForMembersInDeclarationOrder) {
  Saves saves;
  const auto tool = stand_in_tool();
  auto written = write_save_snapshot(saves.request, tool);
  ASSERT_TRUE(written) << written.error().detail;
  // Success alone does not mean a snapshot was made: the result may also hold SnapshotSkipped or
  // SnapshotUnchanged. Asking for the Receipt by pointer turns those two outcomes into a failed
  // check instead of an exception from std::get.
  const auto* receipt = std::get_if<Receipt>(&*written);
  ASSERT_NE(receipt, nullptr);
  EXPECT_EQ(receipt->reason, Reason::manual);
  ASSERT_TRUE(receipt->backup_id);
  EXPECT_TRUE(is_save_tool_backup_name(*receipt->backup_id));
  // The fixture's three live files are storage/profile.bin, data/slot[1]/save.dat and
  // data/empty.dat. The last holds no bytes, so a count of 3 also shows that a file of length zero
  // is recorded and not dropped.
  EXPECT_EQ(file_count_of(receipt->tree), 3u);
  // Exactly the receipt, the archive and the snapshot's place in the
  // order of making (the first of its store) remain.
  std::set<std::string> left;
  for (const auto& e : stdfs::directory_iterator(saves.folder())) left.insert(e.path().filename().string());
  // Comparing the whole set, not looking for single names, is what catches leftovers: a "source"
  // or "readback" scratch copy or a pending receipt still in the folder would be one name too
  // many.
  EXPECT_EQ(left, (std::set<std::string>{"snapshot.json", "archive", "made-order.txt"}));
  EXPECT_EQ(read_bytes(saves.folder() / "made-order.txt"), "1\n");
  auto read = read_snapshot_record(saves.folder());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *receipt);
  // The receipt's text is the canonical one.
  auto text = write_receipt_text(*receipt);
  ASSERT_TRUE(text);
  EXPECT_EQ(read_bytes(saves.folder() / "snapshot.json"), *text);
  // This holds because no member id, path or other value in this fixture contains a space, so a
  // space could come only from formatting between tokens. Give the fixture a file name with a
  // space and the check fails although the text is still compact.
  EXPECT_EQ(text->find(' '), std::string::npos);
  EXPECT_TRUE(text->starts_with(R"({"reason":"manual","createdAt":")"));
}

TEST(SnapshotWriter, ToolFaultsFailAndLeaveNoFolder) {
  struct Row {
    const char* fault;
    SaveErrorKind kind;
  };
  const Row rows[] = {
      {"diff", SaveErrorKind::integrity},    {"two", SaveErrorKind::integrity},
      {"extra", SaveErrorKind::integrity},   {"missing", SaveErrorKind::integrity},
      {"ignored", SaveErrorKind::integrity}, {"failed", SaveErrorKind::integrity},
      {"size", SaveErrorKind::integrity},    {"skip-redirect", SaveErrorKind::integrity},
      {"exit1", SaveErrorKind::integrity},   {"big", SaveErrorKind::integrity},
      {"answered-exit1", SaveErrorKind::integrity},
      {"hang", SaveErrorKind::io},
  };
  for (const auto& row : rows) {
    Saves saves;
    // The hanging row has to wait out the whole limit, so it gets 3 seconds. The other rows keep
    // the fixture's 60, because a short limit on a slow machine could end their runs as io and
    // hide the integrity error they look for.
    if (std::string_view(row.fault) == "hang") saves.request.tool_time_limit = 3s;
    ScopedEnv fault("STAND_IN_FAULT", row.fault);
    const auto tool = stand_in_tool();
    auto written = write_save_snapshot(saves.request, tool);
    ASSERT_FALSE(written) << row.fault;
    EXPECT_EQ(written.error().kind, row.kind) << row.fault << ": " << written.error().detail;
    // The clean-up matters for the next attempt as well: a folder that already exists under the id
    // makes the writer fail with io, so a leftover would block a retry with the same id.
    EXPECT_FALSE(stdfs::exists(saves.folder())) << row.fault;
  }
}

TEST(SnapshotWriter, TheKeptArchiveIsFlushedBeforeTheReceiptAndAFailedFlushLeavesNoFolder) {
  // The tool writes the archive unflushed: each place the writer flushes it
  // fails once in turn, and the snapshot with it.
  Saves saves;
  const stdfs::path archive = saves.folder() / "archive";
  const stdfs::path game_folder = archive / "ridod_gta6";
  // The paths run from the inside out: a file of the archive, the folder that holds it, the
  // archive folder, then the snapshot folder. The rounds share one store and one id, so each round
  // can reach its own flush only if the failure before it removed the snapshot folder.
  for (const stdfs::path& path : {game_folder / "mapping.yaml", game_folder, archive, saves.folder()}) {
    // The faults live for one round. If one stayed armed, the next round would stop at the earlier
    // path again, and the write after the loop could not succeed.
    platform::ScopedFaults faults;
    platform::arm_fault(platform::FsOp::sync, path, 5);
    const auto tool = stand_in_tool();
    auto written = write_save_snapshot(saves.request, tool);
    ASSERT_FALSE(written) << path;
    EXPECT_EQ(written.error().kind, SaveErrorKind::io) << path << ": " << written.error().detail;
    // The kind is not enough here, since a folder left by the previous round would also be io. The
    // word in the detail ties the error to the flush itself.
    EXPECT_NE(written.error().detail.find("flush"), std::string::npos) << written.error().detail;
    EXPECT_FALSE(stdfs::exists(saves.folder())) << path;
  }
  const auto tool = stand_in_tool();
  // With no fault armed, the same request succeeds after four failures, so none of them left
  // anything in the store that stands in the way.
  EXPECT_TRUE(write_save_snapshot(saves.request, tool));
}

TEST(SnapshotWriter, AFailedRemovalOfAScratchCopyFailsTheSnapshotAndLeavesNoFolder) {
  // The staged copy and the read-back are removed on threads beside; each
  // removal's outcome is still the snapshot's.
  Saves saves;
  for (const char* scratch : {"source", "readback"}) {
    platform::ScopedFaults faults;
    // The fault hits the removal of the scratch folder itself, yet the snapshot folder around it
    // is still expected to be gone below. The clean-up after a failure must therefore get past the
    // very folder whose first removal was refused.
    platform::arm_fault(platform::FsOp::remove, saves.folder() / scratch, 5);
    const auto tool = stand_in_tool();
    auto written = write_save_snapshot(saves.request, tool);
    ASSERT_FALSE(written) << scratch;
    EXPECT_EQ(written.error().kind, SaveErrorKind::io) << scratch << ": " << written.error().detail;
    // The exact text names the scratch folder, so a failure of the other removal, or of a later
    // step, cannot pass for this one.
    EXPECT_EQ(written.error().detail, std::string("remove ") + scratch);
    EXPECT_FALSE(stdfs::exists(saves.folder())) << scratch;
  }
  const auto tool = stand_in_tool();
  EXPECT_TRUE(write_save_snapshot(saves.request, tool));
}

TEST(SnapshotWriter, SaveTouchedMidRunIsChangedAndNoFolderIsLeft) {
  Saves saves;
  ScopedEnv fault("STAND_IN_FAULT", "touch");
  // The file named here is the live one, not the staged copy. The staged copy and the archive made
  // from it still agree with each other, so the change can be seen only by looking at the live
  // folder again after the tool has run.
  ScopedEnv touched("STAND_IN_TOUCH", (saves.dir / "live" / "storage" / "profile.bin").c_str());
  const auto tool = stand_in_tool();
  auto written = write_save_snapshot(saves.request, tool);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, SaveErrorKind::source_changed);
  EXPECT_FALSE(stdfs::exists(saves.folder()));
}

// A tree the caller has just measured stands for the first measurement:
// the snapshot made from it is the one made without it, and a save that
// no longer matches it (changed or added after the caller measured) is a
// change, met as it is staged or at the end, leaving no folder. It never goes with a frozen
// source, whose record is the tree.
TEST(SnapshotWriter, ACallersMeasuredTreeStandsForTheFirstMeasurement) {
  const auto tool = stand_in_tool();
  // The tree is taken from one fixture's receipt and given to others, each in a temporary folder
  // of its own. That works because it holds member ids, relative paths, sizes and digests, and no
  // location, so equal content gives an equal tree.
  RootTreeMap measured;
  {
    Saves saves;
    auto plain = write_save_snapshot(saves.request, tool);
    ASSERT_TRUE(plain) << plain.error().detail;
    measured = std::get<Receipt>(*plain).tree;
  }
  {
    Saves saves;
    saves.request.measured = measured;
    auto written = write_save_snapshot(saves.request, tool);
    ASSERT_TRUE(written) << written.error().detail;
    EXPECT_EQ(std::get<Receipt>(*written).tree, measured);
    EXPECT_TRUE(read_snapshot_record(saves.folder()));
  }
  // The first change rewrites a file that the measured tree has, the second adds one that it
  // lacks. Checking just the recorded files against their digests would find the first and pass
  // the second, so both are needed.
  for (const char* change : {"storage/profile.bin", "data/new.dat"}) {
    Saves saves;
    saves.request.measured = measured;
    write_bytes(saves.dir / "live" / change, "played meanwhile");
    auto written = write_save_snapshot(saves.request, tool);
    ASSERT_FALSE(written) << change;
    EXPECT_EQ(written.error().kind, SaveErrorKind::source_changed) << change << ": " << written.error().detail;
    EXPECT_FALSE(stdfs::exists(saves.folder())) << change;
  }
  {
    Saves saves;
    saves.request.measured = measured;
    saves.request.frozen_folder = saves.dir / "frozen";
    auto written = write_save_snapshot(saves.request, tool);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, SaveErrorKind::integrity);
    EXPECT_FALSE(stdfs::exists(saves.folder()));
  }
}

TEST(SnapshotWriter, PresenceRulesAndUnchangedContent) {
  {
    // Members that exist but hold no file: committed without a tool run
    // (the tool would fail every run here).
    Saves saves;
    stdfs::remove_all(saves.dir / "live");
    // Both members exist, so the presence rules are met, but neither holds a file at any depth;
    // "sub" makes sure that a nested empty folder does not count as something to archive.
    stdfs::create_directories(saves.dir / "live" / "storage");
    stdfs::create_directories(saves.dir / "live" / "data" / "sub");
    ScopedEnv fault("STAND_IN_FAULT", "exit1");
    const auto tool = stand_in_tool();
    auto written = write_save_snapshot(saves.request, tool);
    ASSERT_TRUE(written) << written.error().detail;
    const auto& receipt = std::get<Receipt>(*written);
    // A receipt without files names neither a backup nor an archive digest. The two are set or
    // left out together, and the reader refuses a receipt that has a backup id beside a null
    // digest.
    EXPECT_FALSE(receipt.backup_id);
    EXPECT_FALSE(receipt.archive_sha256);
    // The archive folder is made even when nothing goes into it. is_empty throws for a path that
    // does not exist, so this line checks that the folder is there as well as that it holds
    // nothing.
    EXPECT_TRUE(stdfs::is_empty(saves.folder() / "archive"));
  }
  {
    Saves saves;
    // With neither member present, the reason decides. The request's default, manual, fails as
    // not_created; post_exit succeeds and carries SnapshotSkipped; pre_restore succeeds too. One
    // request serves all three calls because the first two leave no folder under its id.
    stdfs::remove_all(saves.dir / "live");
    const auto tool = stand_in_tool();
    auto none = write_save_snapshot(saves.request, tool);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, SaveErrorKind::not_created);
    EXPECT_FALSE(stdfs::exists(saves.folder()));
    saves.request.reason = Reason::post_exit;
    auto skipped = write_save_snapshot(saves.request, tool);
    // A skipped snapshot counts as success, so a caller that tests just the result's truth would
    // take it for a finished one. The variant has to be looked at.
    ASSERT_TRUE(skipped);
    EXPECT_TRUE(std::holds_alternative<SnapshotSkipped>(*skipped));
    saves.request.reason = Reason::pre_restore;
    auto protection = write_save_snapshot(saves.request, tool);
    ASSERT_TRUE(protection) << protection.error().detail;
  }
  {
    Saves saves;
    // One of two members is gone while the fixture sets require_all_members, so the set is neither
    // whole nor absent. That is an error of its own, missing_pair, and not the not_created of an
    // empty set.
    stdfs::remove_all(saves.dir / "live" / "storage");
    const auto tool = stand_in_tool();
    auto half = write_save_snapshot(saves.request, tool);
    ASSERT_FALSE(half);
    EXPECT_EQ(half.error().kind, SaveErrorKind::missing_pair);
  }
  {
    Saves saves;
    const auto tool = stand_in_tool();
    // The digest is worked out here from the live folders, independently of any earlier snapshot.
    // It equals the writer's own only if both walk the members with the same rules on transient
    // files and use the same member ids as keys.
    RootTreeMap tree{{"data", *collect_save_tree_entries(saves.dir / "live" / "data", SaveWalkMode::transient_skipped)},
                     {"storage", *collect_save_tree_entries(saves.dir / "live" / "storage", SaveWalkMode::transient_skipped)}};
    saves.request.reason = Reason::automatic;
    // For an automatic reason the writer compares this digest with that of the content it finds;
    // equal digests end as SnapshotUnchanged, without a folder. A manual snapshot with an equal
    // digest is still written, as a later test shows.
    saves.request.previous_content_sha256 = *content_digest_of(tree);
    auto same = write_save_snapshot(saves.request, tool);
    ASSERT_TRUE(same) << same.error().detail;
    EXPECT_TRUE(std::holds_alternative<SnapshotUnchanged>(*same));
    EXPECT_FALSE(stdfs::exists(saves.folder()));
  }
}

TEST(SnapshotWriter, AnExistingFolderOfTheIdIsIoAndStaysAsItWas) {
  Saves saves;
  // The file stands for a folder that this run did not make. The clean-up that removes a failed
  // snapshot's folder must not reach it, so the writer has to tell a folder it created from one it
  // found.
  write_bytes(saves.folder() / "someone.else", "kept");
  const auto tool = stand_in_tool();
  auto written = write_save_snapshot(saves.request, tool);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, SaveErrorKind::io);
  EXPECT_EQ(read_bytes(saves.folder() / "someone.else"), "kept");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(saves.folder())) ++entries;
  // One entry means that the writer put nothing beside the foreign file either: no scratch copy,
  // no place in the order of making and no receipt.
  EXPECT_EQ(entries, 1u);
}

TEST(SnapshotWriter, TheSameContentMakesANewSnapshotForAFixedReason) {
  Saves saves;
  const auto tool = stand_in_tool();
  auto first = write_save_snapshot(saves.request, tool);
  ASSERT_TRUE(first) << first.error().detail;
  // The second write needs an id of its own, since the first snapshot's folder exists and would be
  // refused as io. Thirty-two nines are a valid id because ids are 32 lower-case hexadecimal
  // digits.
  saves.request.snapshot_id = std::string(32, '9');
  // The digest matches the live content exactly, but the reason is still manual, so the result
  // must be a Receipt and not SnapshotUnchanged. Someone who asks for a snapshot gets one even
  // when nothing has changed.
  saves.request.previous_content_sha256 = std::get<Receipt>(*first).content_sha256;
  auto second = write_save_snapshot(saves.request, tool);
  ASSERT_TRUE(second) << second.error().detail;
  ASSERT_TRUE(std::holds_alternative<Receipt>(*second));
  EXPECT_TRUE(read_snapshot_record(saves.snapshots / std::string(32, '9')));
}

// The saves of a Steam user: one member, whose files' last-write times go
// with the snapshot (paths lowercased, seconds, 0 before 1970), are put on
// the read-back copy and must still hold at the end.
struct SteamSaves {
  // This must stay the first member: the next one is built from it, and members are initialised in
  // the order of their declaration. Destruction runs the other way, so the temporary folder goes
  // last.
  TempDir dir;
  stdfs::path member = dir / "userdata" / "remote";
  SnapshotRequest request;

  SteamSaves() {
    write_bytes(member / "Slot" / "Save1.DAT", "first");
    write_bytes(member / "old.sav", "old");
    // The time is a whole number of seconds, so nothing is lost when the snapshot stores seconds.
    // from_sys is needed because the file clock may count from another epoch than the system
    // clock.
    stdfs::last_write_time(member / "Slot" / "Save1.DAT",
                           stdfs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000))));
    // Five seconds before 1970 is a negative count, which the recorded times, being unsigned,
    // cannot hold. The receipt is expected to carry 0 for this file, and a restore then gives it 0
    // and not -5.
    stdfs::last_write_time(member / "old.sav",
                           stdfs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(-5))));
    stdfs::create_directories(dir / "snapshots");
    request.game_key = "pbz";
    request.members = {{"saves", member}};
    request.steam_times = SteamTimesPolicy::recorded;
    request.snapshots_folder = dir / "snapshots";
    request.snapshot_id = snapshot_op;
    request.tool_time_limit = 60s;
  }
};

TEST(SnapshotWriter, SteamTimesGoWithTheSnapshotAndHoldOnTheReadBack) {
  SteamSaves saves;
  const auto tool = stand_in_tool();
  auto written = write_save_snapshot(saves.request, tool);
  ASSERT_TRUE(written) << written.error().detail;
  const auto& receipt = std::get<Receipt>(*written);
  ASSERT_TRUE(receipt.steam_times);
  // Traced from the set-up: "Slot/Save1.DAT" becomes "slot/save1.dat" and keeps 1700000000, while
  // "old.sav" has its -5 raised to 0.
  EXPECT_EQ(*receipt.steam_times, (SteamTimes{{"old.sav", 0}, {"slot/save1.dat", 1700000000}}));
  auto text = write_receipt_text(receipt);
  ASSERT_TRUE(text);
  // The searched text runs on into the "tree" key, so it fixes the place of the times in the
  // receipt as well as their form.
  EXPECT_NE(text->find(R"("steamTimes":{"old.sav":0,"slot/save1.dat":1700000000},"tree")"), std::string::npos);
  EXPECT_EQ(*read_snapshot_record(saves.request.snapshots_folder / snapshot_op), receipt);
  // Without a Steam user there are none.
  SteamSaves plain;
  plain.request.steam_times = SteamTimesPolicy::none;
  auto without = write_save_snapshot(plain.request, tool);
  ASSERT_TRUE(without) << without.error().detail;
  // With the policy off, the field is absent, not an empty map, although the files and their times
  // are the same as above.
  EXPECT_FALSE(std::get<Receipt>(*without).steam_times);
}

// The time is moved to the system clock first, because the file clock's own epoch need not be
// 1970. duration_cast then drops the fraction towards zero: 1700000000.9 gives 1700000000.
std::int64_t unix_seconds_of(const stdfs::path& file) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             stdfs::file_time_type::clock::to_sys(stdfs::last_write_time(file)).time_since_epoch())
      .count();
}

// A restore of the snapshot asked for its recorded times gives each
// restored file its Steam time back; a snapshot of a game without a Steam
// folder that carries times is refused.
TEST(SnapshotUnpack, ARestoreGivesTheRestoredFilesTheirRecordedSteamTimes) {
  SteamSaves saves;
  const auto tool = stand_in_tool();
  auto written = write_save_snapshot(saves.request, tool);
  ASSERT_TRUE(written) << written.error().detail;
  const auto& receipt = std::get<Receipt>(*written);
  struct Row {
    const char* case_name;
    std::string game_key;
    RestoredFileTimes times;
    bool unpacked;
    bool recorded_times;
  };
  const Row rows[] = {
      {"asked for the recorded times", "pbz", RestoredFileTimes::recorded, true, true},
      {"the times as unpacked", "pbz", RestoredFileTimes::as_unpacked, true, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    // Each row unpacks into a work folder of its own, "unpack-0" and then "unpack-1", so the
    // second row cannot find files or times that the first one left.
    const stdfs::path work = saves.dir / ("unpack-" + std::to_string(n++));
    stdfs::create_directories(work);
    auto unpacked = unpack_snapshot_files(
        receipt, SnapshotUnpack{saves.request.snapshots_folder / snapshot_op, row.game_key, work, work / "out", {}, 60s, row.times},
        tool);
    ASSERT_EQ(unpacked.has_value(), row.unpacked) << row.case_name;
    if (!unpacked) {
      EXPECT_EQ(unpacked.error().kind, SaveErrorKind::integrity) << row.case_name;
      continue;
    }
    // The files come back with their original capitals, while the receipt's times are keyed by
    // lower-case paths; finding "Slot/Save1.DAT" therefore takes a match that folds case.
    // "old.sav" is checked against the recorded 0, not against the -5 its live file had.
    const bool recorded = unix_seconds_of(work / "out" / "saves" / "Slot" / "Save1.DAT") == 1700000000 &&
                          unix_seconds_of(work / "out" / "saves" / "old.sav") == 0;
    EXPECT_EQ(recorded, row.recorded_times) << row.case_name;
  }
  // A GTA6 snapshot has no Steam folder: times recorded with it are refused.
  Saves gta6;
  auto plain = write_save_snapshot(gta6.request, tool);
  ASSERT_TRUE(plain) << plain.error().detail;
  // The times go into a copy of the receipt in memory; snapshot.json on disk stays as it was
  // written. The unpack works from the receipt it is handed, so this is enough to present it with
  // times.
  Receipt with_times = std::get<Receipt>(*plain);
  with_times.steam_times = SteamTimes{{"profile.bin", 1}};
  const stdfs::path work = gta6.dir / "unpack";
  stdfs::create_directories(work);
  auto refused = unpack_snapshot_files(
      with_times, SnapshotUnpack{gta6.folder(), "gta6", work, work / "out", {}, 60s, RestoredFileTimes::recorded}, tool);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SaveErrorKind::integrity) << refused.error().detail;
}

// The recorded times must fit the restored files exactly, else the
// restore fails; nothing behind a link gets a time.
TEST(SnapshotUnpack, RestoredFileTimesRefuseWhatDoesNotFit) {
  struct Row {
    const char* case_name;
    std::vector<std::string> members;
    SteamTimes times;
    bool link;
    bool applied;
  };
  // The keys are paths inside a member, with no member id in front. That is why the row with two
  // members is refused even though the files and times are the same: "a.sav" would not say which
  // member it belongs to.
  const SteamTimes fitting{{"a.sav", 1600000000}, {"slot/b.dat", 1500000000}};
  // Each refused row breaks one condition: a single member, no time without a file, no file
  // without a time, a time that fits, and no link on the way. The largest unsigned value must be
  // refused and not converted, since as a signed 64-bit number it would turn into -1, one second
  // before 1970.
  const Row rows[] = {
      {"one member, a time for each file", {"saves"}, fitting, false, true},
      {"two members", {"saves", "storage"}, fitting, false, false},
      {"a time too many", {"saves"}, {{"a.sav", 1}, {"slot/b.dat", 2}, {"c.sav", 3}}, false, false},
      {"a file without its time", {"saves"}, {{"a.sav", 1}, {"slot/other.dat", 2}}, false, false},
      {"a time no file time holds", {"saves"}, {{"a.sav", 1}, {"slot/b.dat", std::numeric_limits<std::uint64_t>::max()}},
       false, false},
      {"a restored file behind a link", {"saves"}, fitting, true, false},
  };
  for (const auto& row : rows) {
    TempDir dir;
    write_bytes(dir / "out" / "saves" / "a.sav", "a");
    write_bytes(dir / "elsewhere" / "b.dat", "b");
    if (row.link) {
      // The link is the folder "slot", not the file, so "slot/b.dat" looks like a plain file when
      // only its last part is examined. Setting its time would change b.dat in "elsewhere",
      // outside the restored tree.
      stdfs::create_directory_symlink(dir / "elsewhere", dir / "out" / "saves" / "slot");
    } else {
      write_bytes(dir / "out" / "saves" / "slot" / "b.dat", "b");
    }
    RootTreeMap tree;
    Tree member;
    member.files["a.sav"] = FileDigest{1, ""};
    member.files["slot/b.dat"] = FileDigest{1, ""};
    tree["saves"] = member;
    tree["storage"] = Tree{};
    // This is the time the file got when it was written just now. The check further down that it
    // was not already 1600000000 shows that the value found afterwards was put there by the call.
    const auto before = unix_seconds_of(dir / "out" / "saves" / "a.sav");
    auto applied = apply_restored_file_times(row.members, dir / "out", tree, row.times);
    ASSERT_EQ(applied.has_value(), row.applied) << row.case_name;
    if (!applied) {
      EXPECT_EQ(applied.error().kind, SaveErrorKind::integrity) << row.case_name;
      // The file outside must not have received the recorded time. A refusal that came after the
      // time had been set through the link would fail here, although the error kind is right.
      EXPECT_EQ(unix_seconds_of(dir / "elsewhere" / "b.dat") == 1500000000, false) << row.case_name;
      continue;
    }
    EXPECT_NE(before, 1600000000) << row.case_name;
    EXPECT_EQ(unix_seconds_of(dir / "out" / "saves" / "a.sav"), 1600000000) << row.case_name;
    EXPECT_EQ(unix_seconds_of(dir / "out" / "saves" / "slot" / "b.dat"), 1500000000) << row.case_name;
  }
}

TEST(SnapshotWriter, SteamTimesRefusalsAndChanges) {
  const auto tool = stand_in_tool();
  {
    // A last-write time changed while the tool runs, content unchanged.
    SteamSaves saves;
    ScopedEnv fault("STAND_IN_FAULT", "retime");
    ScopedEnv touched("STAND_IN_TOUCH", (saves.member / "old.sav").c_str());
    auto written = write_save_snapshot(saves.request, tool);
    ASSERT_FALSE(written);
    // The content and its digest are the same as before, so comparing trees would pass this save.
    // The writer has to compare the last-write times again at the end as well.
    EXPECT_EQ(written.error().kind, SaveErrorKind::source_changed) << written.error().detail;
    EXPECT_FALSE(stdfs::exists(saves.request.snapshots_folder / snapshot_op));
  }
  {
    // Two members.
    SteamSaves saves;
    write_bytes(saves.dir / "other" / "x", "x");
    // Steam times are keyed by path without a member id, so they can describe one member only. The
    // refusal is reported by the tree layer: the outer kind is tree, and the cause lies in the
    // error nested within it.
    saves.request.members.push_back({"other", saves.dir / "other"});
    auto written = write_save_snapshot(saves.request, tool);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, SaveErrorKind::tree);
    EXPECT_EQ(written.error().tree->kind, TreeErrorKind::integrity);
  }
  {
    // Two files whose paths differ only in case are refused by the walk
    // before any Steam time is taken; the time listing refuses them too.
    SteamSaves saves;
    // Lower-cased, "OLD.sav" and "old.sav" are one key, which could hold only one of the two
    // times. The case needs a file system that tells capitals apart; elsewhere this write would
    // replace the first file's content and there would be no twin.
    write_bytes(saves.member / "OLD.sav", "twin");
    auto listed = collect_steam_times({SaveTarget{"saves", saves.member}});
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, TreeErrorKind::integrity);
    auto written = write_save_snapshot(saves.request, tool);
    ASSERT_FALSE(written);
  }
}

// The save set's files with their times: plain folders walked, links and
// other entries passed over, a missing member holding nothing.
TEST(SaveSetFiles, ListsFilesAndPassesOverLinks) {
  TempDir dir;
  write_bytes(dir / "a" / "x.sav", "x");
  write_bytes(dir / "a" / "sub" / "y.sav", "y");
  write_bytes(dir / "outside" / "z.sav", "z");
  stdfs::create_directory_symlink(dir / "outside", dir / "a" / "linked");
  stdfs::create_symlink(dir / "outside" / "z.sav", dir / "a" / "z.sav");
  auto files = list_save_set_files({SaveTarget{"a", dir / "a"}, SaveTarget{"gone", dir / "gone"}});
  ASSERT_TRUE(files);
  std::set<std::pair<std::string, std::string>> names;
  // The names go into a set because the test makes no claim about the order of the list. Each
  // entry pairs the member's id with the path inside that member, so equal file names in two
  // members stay apart.
  for (const auto& f : *files) names.emplace(f.key, f.relative);
  EXPECT_EQ(names, (std::set<std::pair<std::string, std::string>>{{"a", "sub/y.sav"}, {"a", "x.sav"}}));
  // A member reached through a link is refused.
  stdfs::create_directory_symlink(dir / "a", dir / "via");
  // The link is in the middle of the path: "via" is a link, while "sub" behind it is a real
  // folder. Looking at the last component alone would let this member through.
  auto refused = list_save_set_files({SaveTarget{"a", dir / "via" / "sub"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TreeErrorKind::integrity);
}

// The receipt's times keep the fraction digits they were written with (none,
// 3, 6 or 9) and its paths their JSON escapes, byte for byte both ways.
TEST(SnapshotReceipt, FractionsAndEscapesByteForByte) {
  Receipt r;
  r.reason = Reason::post_exit_after_crash;
  r.backup_id = "backup-20260102T030405Z.zip";
  r.archive_sha256 = std::string(64, 'a');
  Tree tree;
  tree.directories = {"dir \"q\""};
  tree.files["dir \"q\"/back\\slash\ttab\x01.sav"] = FileDigest{7, std::string(64, 'b')};
  tree.files["存档/名字.sav"] = FileDigest{0, std::string(64, 'c')};
  r.tree = {{"saves", tree}};
  // The digest is computed once, before the loop, because it covers the tree alone. The creation
  // time changes in each round without making it stale.
  r.content_sha256 = *content_digest_of(r.tree);
  r.live_automatic = true;
  r.steam_times = SteamTimes{{"b", 2}, {"a", 1}};
  for (const char* created : {"2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05.100+00:00",
                              "2026-01-02T03:04:05.000001+00:00", "2026-01-02T03:04:05.000000001+00:00"}) {
    r.created_at = created;
    auto text = write_receipt_text(r);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"reason":"post-exit-after-crash","createdAt":")" + std::string(created) +
                         R"(","backupId":"backup-20260102T030405Z.zip","archiveSha256":")" + std::string(64, 'a') +
                         R"(","contentSha256":")" + r.content_sha256 +
                         R"(","liveAutomatic":true,"steamTimes":{"a":1,"b":2},"tree":{"saves":{"directories":["dir \"q\""],)"
                         R"("files":{"dir \"q\"/back\\slash\ttab\u0001.sav":{"bytes":7,"sha256":")" +
                         std::string(64, 'b') + R"("},"存档/名字.sav":{"bytes":0,"sha256":")" + std::string(64, 'c') +
                         R"("}}}}})");
    auto back = parse_receipt_text(*text);
    ASSERT_TRUE(back) << back.error().detail;
    // Equality covers the creation time as text. With ".100" it shows that trailing zeros survive;
    // a reader that turned the time into a number and printed it again might give ".1".
    EXPECT_EQ(*back, r);
  }
}

TEST(SnapshotReceipt, ReaderRefusesBrokenInvariants) {
  Receipt r;
  r.created_at = "2026-01-02T03:04:05.123+00:00";
  // A member without a value is one whose folder did not exist, which is different from an
  // existing folder with no files in it. In the text it becomes null.
  r.tree = {{"m", std::nullopt}};
  r.content_sha256 = *content_digest_of(r.tree);
  auto text = write_receipt_text(r);
  ASSERT_TRUE(text);
  // The two kinds of missing value are written differently: backupId and archiveSha256 stay as
  // null, while liveAutomatic and steamTimes are left out altogether.
  EXPECT_EQ(*text, R"({"reason":"manual","createdAt":"2026-01-02T03:04:05.123+00:00","backupId":null,)"
                   R"("archiveSha256":null,"contentSha256":")" + r.content_sha256 + R"(","tree":{"m":null}})");
  EXPECT_TRUE(parse_receipt_text(*text));
  // Only the first match is replaced, so each search text has to be specific enough to hit the
  // right spot. If it is not found, std::string::replace throws out_of_range, so a mistyped case
  // cannot slip through as an unchanged, valid receipt.
  const auto with = [&](std::string from, std::string to) {
    std::string t = *text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // This spelling is accepted and read as Reason::automatic. It is the only altered text in this
  // test that must parse, so it cannot join the list of refused ones below.
  EXPECT_EQ(parse_receipt_text(with("\"manual\"", "\"post-exit-local-only\""))->reason, Reason::automatic);
  // In order: a reason that does not exist, a content digest that does not belong to the tree, a
  // backup id without an archive digest, an unknown key, and an explicit false for liveAutomatic,
  // which the written form leaves out.
  for (const auto& bad : {with("\"manual\"", "\"later\""), with(r.content_sha256, std::string(64, '0')),
                          with("\"backupId\":null", "\"backupId\":\"b.zip\""), with("{\"reason\"", "{\"x\":1,\"reason\""),
                          with("\"tree\"", "\"liveAutomatic\":false,\"tree\"")})
    EXPECT_FALSE(parse_receipt_text(bad)) << bad;
  // Spaces after a JSON value are allowed, so the padding changes nothing but the length. The text
  // is brought to exactly receipt_cap bytes, which is still accepted; one byte more is refused.
  std::string padded = *text + std::string(receipt_cap - text->size(), ' ');
  EXPECT_TRUE(parse_receipt_text(padded));
  EXPECT_FALSE(parse_receipt_text(padded + " "));
}

// The stand-in tool behind a script that notes each run in `log`, so a
// test sees whether the tool was started at all.
SaveToolHandle counted_tool(const stdfs::path& script, const stdfs::path& log) {
  write_bytes(script, "#!/bin/sh\necho run >> '" + log.string() + "'\nexec '" + RIDOD_SAVE_TOOL_STAND_IN_EXE + "' \"$@\"\n");
  // A freshly written file has no execute permission as a rule, and the script could not be
  // started without it.
  stdfs::permissions(script, stdfs::perms::owner_all);
  auto file = platform::File::open(script, {});
  EXPECT_TRUE(file);
  return SaveToolHandle{script, std::move(*file)};
}

// The script appends one line for each start, so the number of line ends is the number of runs. It
// creates the log on its first run, which is why a missing file means zero and is not an error.
std::size_t runs_in(const stdfs::path& log) {
  if (!stdfs::exists(log)) return 0;
  const std::string text = read_bytes(log);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The tool restores from a copy of the snapshot's archive, and only a copy
// that still has the receipt's archive digest: a changed backup file or
// mapping is refused as an integrity error before the tool ever runs.
TEST(SnapshotUnpack, AnArchiveThatLostItsReceiptsDigestIsRefusedBeforeTheToolRuns) {
  struct Row {
    const char* case_name;
    std::function<stdfs::path(const stdfs::path& game_folder, const std::string& backup_id)> changed;
    std::size_t runs;  // backups, preview and restore when the archive is intact
  };
  const Row rows[] = {
      {"the archive as written", nullptr, 3},
      {"backup file changed", [](const stdfs::path& folder, const std::string& id) { return folder / id; }, 0},
      {"mapping.yaml changed", [](const stdfs::path& folder, const std::string&) { return folder / "mapping.yaml"; }, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.case_name);
    Saves saves;
    auto written = write_save_snapshot(saves.request, stand_in_tool());
    ASSERT_TRUE(written) << written.error().detail;
    const auto& receipt = std::get<Receipt>(*written);
    ASSERT_TRUE(receipt.backup_id && receipt.archive_sha256);
    const stdfs::path game_folder = saves.folder() / "archive" / save_tool_game_folder("gta6");
    // The intact row holds nullptr, which makes an empty std::function that tests as false;
    // calling it would throw.
    if (row.changed) {
      const stdfs::path file = row.changed(game_folder, *receipt.backup_id);
      ASSERT_TRUE(stdfs::is_regular_file(file)) << file;
      // One byte is added at the end and the rest stays, so the file keeps its name and place and
      // just the digest can tell. The check that follows makes sure the digest really differs
      // before the refusal is tested.
      write_bytes(file, read_bytes(file) + "\n");
      ASSERT_NE(*snapshot_archive_digest(saves.folder() / "archive", "gta6", *receipt.backup_id), *receipt.archive_sha256);
    }
    const stdfs::path log = saves.dir / "tool-runs.log";
    const auto tool = counted_tool(saves.dir / "counted-tool.sh", log);
    const stdfs::path work = saves.dir / "unpack";
    stdfs::create_directories(work);
    auto unpacked = unpack_snapshot_files(
        receipt, SnapshotUnpack{saves.folder(), "gta6", work, work / "out", {}, 60s, RestoredFileTimes::as_unpacked},
        tool);
    // The count is checked before the outcome. A refusal that came only after the tool had worked
    // on the changed archive would give the same error, and this is what tells the two apart.
    EXPECT_EQ(runs_in(log), row.runs);
    if (row.runs != 0) {
      ASSERT_TRUE(unpacked) << unpacked.error().detail;
      EXPECT_EQ(read_bytes(work / "out" / "data" / "slot[1]" / "save.dat"), "save data");
      continue;
    }
    EXPECT_FALSE(stdfs::exists(work / "out" / "data" / "slot[1]" / "save.dat"));
    EXPECT_FALSE(unpacked);
    if (unpacked) continue;
    EXPECT_EQ(unpacked.error().kind, SaveErrorKind::integrity) << unpacked.error().detail;
  }
}

// The archive is copied and digested in one read, on the snapshot's own
// files: a file reached through a link, or a stray entry beside the two
// files, is refused before the tool runs, even when the bytes the copy
// would get still carry the receipt's digest.
TEST(SnapshotUnpack, AnArchiveNotLaidOutAsWrittenIsRefusedBeforeTheToolRuns) {
  struct Row {
    const char* case_name;
    std::function<void(const stdfs::path& game_folder, const stdfs::path& elsewhere, const std::string& backup_id)>
        change;
    SaveErrorKind refused_as;
  };
  // The file is moved away and a link put in its place, so reading through the link gives the very
  // same bytes and the digest still matches. The rename stays within the fixture's temporary
  // folder, since a rename cannot cross file systems.
  const auto linked = [](const std::string& name, const stdfs::path& game_folder, const stdfs::path& elsewhere) {
    stdfs::create_directories(elsewhere);
    stdfs::rename(game_folder / name, elsewhere / name);
    stdfs::create_symlink(elsewhere / name, game_folder / name);
  };
  const Row rows[] = {
      {"the backup file a link to the same bytes",
       [&](const stdfs::path& folder, const stdfs::path& elsewhere, const std::string& id) {
         linked(id, folder, elsewhere);
       },
       SaveErrorKind::unavailable},
      {"mapping.yaml a link to the same bytes",
       [&](const stdfs::path& folder, const stdfs::path& elsewhere, const std::string&) {
         linked("mapping.yaml", folder, elsewhere);
       },
       SaveErrorKind::unavailable},
      {"a stray file beside the backup",
       [](const stdfs::path& folder, const stdfs::path&, const std::string&) { write_bytes(folder / "stray.zip", "x"); },
       SaveErrorKind::integrity},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.case_name);
    Saves saves;
    auto written = write_save_snapshot(saves.request, stand_in_tool());
    ASSERT_TRUE(written) << written.error().detail;
    const auto& receipt = std::get<Receipt>(*written);
    ASSERT_TRUE(receipt.backup_id && receipt.archive_sha256);
    const stdfs::path game_folder = saves.folder() / "archive" / save_tool_game_folder("gta6");
    // The change comes after the receipt has been taken from a valid snapshot, so the receipt is
    // right and just the layout on disk is wrong. Links are refused as unavailable, a stray file
    // as integrity.
    row.change(game_folder, saves.dir / "elsewhere", *receipt.backup_id);
    const stdfs::path log = saves.dir / "tool-runs.log";
    const auto tool = counted_tool(saves.dir / "counted-tool.sh", log);
    const stdfs::path work = saves.dir / "unpack";
    stdfs::create_directories(work);
    auto unpacked = unpack_snapshot_files(
        receipt, SnapshotUnpack{saves.folder(), "gta6", work, work / "out", {}, 60s, RestoredFileTimes::as_unpacked},
        tool);
    EXPECT_EQ(runs_in(log), 0u);
    EXPECT_FALSE(stdfs::exists(work / "out" / "data" / "slot[1]" / "save.dat"));
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().kind, row.refused_as) << unpacked.error().detail;
  }
}

// The copy the tool restores from holds exactly the snapshot's two files
// with their bytes, and the unpack answers the receipt's files.
TEST(SnapshotUnpack, TheToolRestoresFromAByteForByteCopyOfTheArchive) {
  Saves saves;
  auto written = write_save_snapshot(saves.request, stand_in_tool());
  ASSERT_TRUE(written) << written.error().detail;
  const auto& receipt = std::get<Receipt>(*written);
  ASSERT_TRUE(receipt.backup_id);
  const stdfs::path work = saves.dir / "unpack";
  stdfs::create_directories(work);
  auto unpacked = unpack_snapshot_files(
      receipt, SnapshotUnpack{saves.folder(), "gta6", work, work / "out", {}, 60s, RestoredFileTimes::as_unpacked},
      stand_in_tool());
  ASSERT_TRUE(unpacked) << unpacked.error().detail;
  const std::string folder = save_tool_game_folder("gta6");
  std::set<std::string> copied;
  // The unpack keeps its copy under the work folder, with the same game folder name as in the
  // snapshot, and it is still there after the call. Listing it shows that nothing beside the two
  // archive files was copied.
  for (const auto& e : stdfs::directory_iterator(work / "archive" / folder)) copied.insert(e.path().filename().string());
  EXPECT_EQ(copied, (std::set<std::string>{"mapping.yaml", *receipt.backup_id}));
  for (const std::string& name : copied) {
    EXPECT_EQ(read_bytes(work / "archive" / folder / name), read_bytes(saves.folder() / "archive" / folder / name))
        << name;
  }
  // The copy is measured with the function that gave the receipt its digest, so the files the tool
  // worked from are tied to the receipt and not just to the snapshot folder as it is now.
  EXPECT_EQ(*snapshot_archive_digest(work / "archive", "gta6", *receipt.backup_id), *receipt.archive_sha256);
  EXPECT_EQ(read_bytes(work / "out" / "data" / "slot[1]" / "save.dat"), "save data");
  EXPECT_EQ(read_bytes(work / "out" / "storage" / "profile.bin"), "profile");
}

}  // namespace
}  // namespace ridod::saves

namespace ridod::saves {
namespace {

// A frozen pending backup: "source" with one folder per member and the
// "source.json" that records what was copied. The live folders of the
// request hold other files, so a snapshot that read them would show it.
struct FrozenSaves {
  // This must stay the first member, because the frozen path is built from it during
  // initialisation.
  TempDir dir;
  stdfs::path frozen = dir / "pending-backups" / ("frozen-" + snapshot_op);
  SnapshotRequest request;
  FrozenSource source;

  explicit FrozenSaves(bool live_automatic = true) {
    write_bytes(frozen / "source" / "storage" / "profile.bin", "frozen profile");
    write_bytes(frozen / "source" / "data" / "slot[1]" / "save.dat", "frozen save");
    // The empty folder can be seen only through the tree's directories, so it checks that the
    // frozen record and the snapshot keep more than files.
    stdfs::create_directories(frozen / "source" / "data" / "empty");
    // Of the live members, only "storage" exists, with other content. A writer that walked the
    // live folders would miss "data" and fail with missing_pair, or would bring the wrong profile
    // into the receipt.
    write_bytes(dir / "live" / "storage" / "profile.bin", "live profile, changed since");
    stdfs::create_directories(dir / "snapshots");
    for (const char* id : {"data", "storage"})
      source.tree[id] = *collect_save_tree_entries(frozen / "source" / id, SaveWalkMode::all);
    source.live_automatic = live_automatic;
    request.game_key = "gta6";
    request.members = {{"storage", dir / "live" / "storage"}, {"data", dir / "live" / "data"}};
    request.require_all_members = true;
    request.frozen_folder = frozen;
    request.snapshots_folder = dir / "snapshots";
    request.snapshot_id = snapshot_op;
    request.reason = Reason::post_exit;
    request.tool_time_limit = 60s;
  }
  // The record is written by a separate call, so that a test can first alter the tree, the flag or
  // the times, or leave source.json out. The ASSERT inside ends this function alone; the calling
  // test goes on after a failure.
  void record() const { ASSERT_TRUE(write_backup_source_file(frozen, source)); }
  stdfs::path folder() const { return request.snapshots_folder / snapshot_op; }
};

TEST(FrozenSource, SnapshotTakenFromTheFrozenCopyNotTheLiveFolders) {
  FrozenSaves saves;
  saves.record();
  const auto tool = stand_in_tool();
  auto written = write_save_snapshot(saves.request, tool);
  ASSERT_TRUE(written) << written.error().detail;
  const auto& receipt = std::get<Receipt>(*written);
  // The receipt's tree is compared with the one measured on the frozen copy. The live profile has
  // another length and digest, so any use of the live folders would show here.
  EXPECT_EQ(receipt.tree, saves.source.tree);
  EXPECT_EQ(receipt.content_sha256, *content_digest_of(saves.source.tree));
  EXPECT_EQ(receipt.reason, Reason::post_exit);
  EXPECT_TRUE(receipt.live_automatic);
  ASSERT_TRUE(receipt.backup_id);
  EXPECT_EQ(*read_snapshot_record(saves.folder()), receipt);
  std::set<std::string> left;
  for (const auto& e : stdfs::directory_iterator(saves.folder())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"snapshot.json", "archive", "made-order.txt"}));
  // The frozen copy itself is the caller's to remove; the writer leaves it.
  EXPECT_EQ(read_bytes(saves.frozen / "source" / "storage" / "profile.bin"), "frozen profile");
  // The live folder is named in the request, and the writer must still leave it as it is, changed
  // content and all.
  EXPECT_EQ(read_bytes(saves.dir / "live" / "storage" / "profile.bin"), "live profile, changed since");
}

TEST(FrozenSource, LiveFlagFollowsTheCopyAndTheReason) {
  struct Row {
    bool copy_flag;
    Reason reason;
    bool expected;
  };
  // The receipt's flag needs two things: the frozen copy carries it, and the reason is one of the
  // automatic ones. The last row shows the second half: a manual snapshot loses the flag even
  // though the copy has it.
  const Row rows[] = {
      {true, Reason::post_exit, true},      {true, Reason::post_exit_after_crash, true},
      {true, Reason::automatic, true},      {false, Reason::post_exit, false},
      {true, Reason::manual, false},
  };
  for (const auto& row : rows) {
    FrozenSaves saves(row.copy_flag);
    saves.record();
    saves.request.reason = row.reason;
    const auto tool = stand_in_tool();
    auto written = write_save_snapshot(saves.request, tool);
    ASSERT_TRUE(written) << written.error().detail;
    EXPECT_EQ(std::get<Receipt>(*written).live_automatic, row.expected) << static_cast<int>(row.reason);
  }
}

TEST(FrozenSource, DamagedOrForeignCopiesAreIntegrityAndMakeNoFolder) {
  struct Row {
    const char* name;
    std::function<void(FrozenSaves&)> damage;
    SaveErrorKind kind;
  };
  // Each damage function gets a new fixture whose source.json has not been written yet. That is
  // why the first row can do nothing at all, and why the rows that need a valid record call
  // record() themselves, before or after their change.
  const Row rows[] = {
      {"no source.json", [](FrozenSaves&) {}, SaveErrorKind::integrity},
      {"torn source.json", [](FrozenSaves& s) { write_bytes(s.frozen / "source.json", R"({"tree":{"data":)"); },
       SaveErrorKind::integrity},
      {"source.json of 8 MiB and one byte",
       [](FrozenSaves& s) {
         s.record();
         std::string text = read_bytes(s.frozen / "source.json");
         // The recorded text is valid JSON, and trailing spaces keep it so. With the padding the
         // file has receipt_cap + 1 bytes, so the size limit is the one thing it breaks.
         text.append(receipt_cap + 1 - text.size(), ' ');
         write_bytes(s.frozen / "source.json", text);
       },
       SaveErrorKind::integrity},
      {"tree of other members",
       [](FrozenSaves& s) {
         // One member is swapped for another name, so the count of two still agrees with the
         // request. The ids themselves have to be compared; the next row covers the count.
         s.source.tree["other"] = s.source.tree["data"];
         s.source.tree.erase("data");
         s.record();
       },
       SaveErrorKind::integrity},
      {"tree with a member more",
       [](FrozenSaves& s) {
         s.source.tree["extra"] = std::nullopt;
         s.record();
       },
       SaveErrorKind::integrity},
      {"copied file changed since it was recorded",
       [](FrozenSaves& s) {
         s.record();
         // "frozen savE" is as long as "frozen save", so the size recorded in source.json still
         // fits and only the digest gives the change away.
         write_bytes(s.frozen / "source" / "data" / "slot[1]" / "save.dat", "frozen savE");
       },
       SaveErrorKind::integrity},
      {"copied file missing",
       [](FrozenSaves& s) {
         s.record();
         stdfs::remove(s.frozen / "source" / "storage" / "profile.bin");
       },
       SaveErrorKind::tree},
      {"Steam times for two members",
       [](FrozenSaves& s) {
         // The times carry no member id, so with two members they cannot be assigned, just as when
         // Steam times are collected from live folders.
         s.source.steam_times = SteamTimes{{"profile.bin", 5}};
         s.record();
       },
       SaveErrorKind::integrity},
      {"guard no longer current",
       [](FrozenSaves& s) {
         s.record();
         // The frozen copy is in order here; the guard alone stops the run. Its own error has to
         // reach the caller with its kind unchanged, not wrapped as io or integrity.
         s.request.guard = []() -> SaveResult<void> { return fail(SaveError::of(SaveErrorKind::scope_changed)); };
       },
       SaveErrorKind::scope_changed},
  };
  for (const auto& row : rows) {
    FrozenSaves saves;
    row.damage(saves);
    const auto tool = stand_in_tool();
    auto written = write_save_snapshot(saves.request, tool);
    ASSERT_FALSE(written) << row.name;
    EXPECT_EQ(written.error().kind, row.kind) << row.name << ": " << written.error().detail;
    EXPECT_FALSE(stdfs::exists(saves.folder())) << row.name;
  }
}

TEST(FrozenSource, PresenceRulesAndUnchangedContent) {
  {
    // No member folder existed when the backup was frozen: nothing to
    // save, and the tool (failing every run here) is not started.
    FrozenSaves saves;
    // The record decides, not what lies in the folders: the copied files of the set-up are still
    // under "source", and a live member exists too, yet the snapshot is skipped.
    saves.source.tree = {{"data", std::nullopt}, {"storage", std::nullopt}};
    saves.record();
    ScopedEnv fault("STAND_IN_FAULT", "exit1");
    const auto tool = stand_in_tool();
    auto written = write_save_snapshot(saves.request, tool);
    ASSERT_TRUE(written) << written.error().detail;
    // Both members are required, but a set that is absent as a whole is no missing_pair. For
    // post_exit it is a success with nothing saved, as it is with live folders.
    EXPECT_TRUE(std::holds_alternative<SnapshotSkipped>(*written));
    EXPECT_FALSE(stdfs::exists(saves.folder()));
  }
  {
    FrozenSaves saves;
    saves.source.tree["storage"] = std::nullopt;
    saves.record();
    const auto tool = stand_in_tool();
    auto written = write_save_snapshot(saves.request, tool);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, SaveErrorKind::missing_pair);
    EXPECT_FALSE(stdfs::exists(saves.folder()));
  }
  for (const bool copy_flag : {true, false}) {
    FrozenSaves saves(copy_flag);
    saves.record();
    // The digest of the frozen tree is given as that of the previous snapshot, so the content
    // counts as already saved and no folder is made.
    saves.request.previous_content_sha256 = *content_digest_of(saves.source.tree);
    const auto tool = stand_in_tool();
    auto written = write_save_snapshot(saves.request, tool);
    ASSERT_TRUE(written) << written.error().detail;
    const auto* unchanged = std::get_if<SnapshotUnchanged>(&*written);
    ASSERT_NE(unchanged, nullptr);
    // No receipt is written in this case, so the copy's flag has to come back in the result
    // itself. Both values are tried because a default could match one of them by chance.
    EXPECT_EQ(unchanged->live_automatic, copy_flag);
    EXPECT_FALSE(stdfs::exists(saves.folder()));
  }
}

}  // namespace
}  // namespace ridod::saves

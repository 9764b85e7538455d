/*
 * Checks how a broken record is moved aside under a numbered copy name, how older copies are
 * thinned out, and which record names wait to be reported as rebuilt. The fixture gives each case
 * a fresh folder, a manual clock and its own fault scope, which makes copy numbers and failures
 * exact. The log sink and the pending names belong to the process and outlive a case, so the sink
 * is installed once and the names are drained before each fixture case. Results are read from the
 * folder, from the day's log file and from take_pending_rebuilt_records.
 */
#include "core/fs/quarantine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/log/log_sink.hpp"
#include "platform/fault_injection.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::fs {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// 2026-01-05T08:09:10.123Z
constexpr std::int64_t clock_ms = 1767600550123;
const CopyNumber two_to_128_minus_1 = max_copy_number;

// The log lines of this process go to a sink in a folder of its own, so
// the tests can read what quarantine logged. The sink cell is set once per
// process: the first quarantine test installs it and the folder goes when
// the process ends.
class LogFolder {
public:
  // Has to run before the first quarantine, or that call's log lines would not reach a file the
  // tests can read.
  static void ensure_installed() { (void)instance(); }
  // The date must be that of the test's clock, not today's: the fixture's default instant falls in
  // 2026-01-05.log.
  static stdfs::path day_file(std::string_view date) {
    return instance().logs / (std::string(date) + ".log");
  }

private:
  LogFolder() {
    // The cell takes one sink per process, so one that is already there is kept. The folder is
    // then read back from the installed sink, since dir may not be the one in use.
    if (log::installed_log_sink() == nullptr) {
      EXPECT_TRUE(log::set_up_log_sink(dir.path()));
    }
    logs = log::installed_log_sink()->logs_folder();
  }
  static LogFolder& instance() {
    static LogFolder folder;
    return folder;
  }
  TempDir dir;
  stdfs::path logs;
};

// Gives the matching lines of one day without their stamps, or nothing when that day has no file.
// Tests of this process with the same clock date share the file, so a needle must be particular to
// its test.
std::vector<std::string> log_lines_mentioning(std::string_view needle, std::string_view date = "2026-01-05") {
  std::vector<std::string> lines;
  if (!stdfs::exists(LogFolder::day_file(date))) return lines;
  const std::string text = read_bytes(LogFolder::day_file(date));
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    // The stamp is cut by a fixed width of 26 characters. A matching line shorter than that would
    // make substr throw, and a changed stamp format has to be followed here.
    if (line.find(needle) != std::string::npos) lines.push_back(line.substr(26));  // after the stamp
    // A last line without a newline has already been taken whole, since substr clamps the length.
    // Going on would wrap start round to 0 and read the file again.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// directory_iterator promises no order, so the names are sorted as text: "broken-1001" comes
// before "broken-9".
std::vector<std::string> sorted_names(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string copy_name(std::string_view record, CopyNumber n) {
  return std::string(record) + ".broken-" + format_copy_number(n);
}

class QuarantineTest : public ::testing::Test {
protected:
  void SetUp() override {
    LogFolder::ensure_installed();
    (void)take_pending_rebuilt_records();
  }

  platform::ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::milliseconds(clock_ms))};
  // Holds a reference to clock_, so it must stay declared after it: members are built in this
  // order and destroyed in reverse.
  platform::ScopedClock scoped_clock_{clock_};
  platform::ScopedFaults faults_;
  TempDir dir_;
};

TEST(CopyNumbers, DecimalTextRoundTripsOverTheWholeRange) {
  const struct {
    const char* text;
    std::optional<CopyNumber> value;
  } cases[] = {
      {"0", CopyNumber{0}},
      {"7", CopyNumber{7}},
      {"007", CopyNumber{7}},
      {"18446744073709551616", CopyNumber{1} << 64},
      {"340282366920938463463374607431768211455", two_to_128_minus_1},
      {"0000340282366920938463463374607431768211455", two_to_128_minus_1},
      {"340282366920938463463374607431768211456", std::nullopt},
      {"999999999999999999999999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+12", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_copy_number(c.text);
    EXPECT_EQ(parsed.has_value(), c.value.has_value()) << c.text;
    if (parsed && c.value) {
      EXPECT_TRUE(*parsed == *c.value) << c.text;
    }
  }
  EXPECT_EQ(format_copy_number(0), "0");
  EXPECT_EQ(format_copy_number(two_to_128_minus_1), "340282366920938463463374607431768211455");
  EXPECT_EQ(format_copy_number(CopyNumber{1} << 64), "18446744073709551616");
}

TEST_F(QuarantineTest, FirstCopyIsNumberedByTheClockInMilliseconds) {
  const stdfs::path record = dir_ / "download-tasks.json";
  write_bytes(record, "{broken");
  ASSERT_TRUE(quarantine_broken_record(record, "invalid JSON record shape at line 1"));
  // The clock reads 1767600550123, which has 13 digits. In the log line the first eleven,
  // 17676005501, are hidden and the final 23 stays.
  const std::string copy = copy_name("download-tasks.json", clock_ms);
  EXPECT_EQ(sorted_names(dir_.path()), std::vector<std::string>{copy});
  EXPECT_EQ(read_bytes(dir_ / copy), "{broken");
  EXPECT_EQ(take_pending_rebuilt_records(), std::vector<std::string>{"download-tasks.json"});
  // Log lines pass the privacy redaction, whose table hides any run of 11
  // digits starting with 1: a millisecond copy number shows partly hidden.
  EXPECT_EQ(log_lines_mentioning("download-tasks.json"),
            std::vector<std::string>{"[records] quarantined download-tasks.json -> "
                                     "download-tasks.json.broken-<redacted>23: invalid JSON record shape at line 1"});
}

TEST_F(QuarantineTest, NumberFollowsTheLargestExistingCopyAndAtMostThreeRemain) {
  const stdfs::path record = dir_ / "x.json";
  for (const char* n : {"5", "9", "1000"}) write_bytes(dir_ / ("x.json.broken-" + std::string(n)), n);
  // The clock is now behind the existing copies, so the number comes from the largest of them:
  // 1000 + 1 = 1001, not 10. Of 5, 9, 1000 and 1001 the three largest by value stay and 5 goes.
  clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(10)));
  write_bytes(record, "new");
  ASSERT_TRUE(quarantine_broken_record(record, "r"));
  EXPECT_EQ(sorted_names(dir_.path()),
            (std::vector<std::string>{"x.json.broken-1000", "x.json.broken-1001", "x.json.broken-9"}));
  EXPECT_EQ(read_bytes(dir_ / "x.json.broken-1001"), "new");
}

TEST_F(QuarantineTest, FiveOlderCopiesLeaveTheTwoNewestAndTheNewOne) {
  const stdfs::path record = dir_ / "x.json";
  // These numbers lie far below the clock, so the new copy takes the clock's value. That makes six
  // copies, and 1, 2 and 3 are deleted.
  for (int n = 1; n <= 5; ++n) write_bytes(dir_ / ("x.json.broken-" + std::to_string(n)), "old");
  write_bytes(record, "new");
  ASSERT_TRUE(quarantine_broken_record(record, "r"));
  EXPECT_EQ(sorted_names(dir_.path()),
            (std::vector<std::string>{copy_name("x.json", clock_ms), "x.json.broken-4", "x.json.broken-5"}));
}

TEST_F(QuarantineTest, TakenNamesOfAnyKindAreSkipped) {
  const stdfs::path record = dir_ / "x.json";
  write_bytes(dir_ / copy_name("x.json", clock_ms), "file");
  // The folder here and the dangling link below are not counted as copies, so only a look at the
  // name itself finds them taken. That look must not follow links, or the dangling one would seem
  // free. The first free number is the clock's plus 3.
  stdfs::create_directory(dir_ / copy_name("x.json", clock_ms + 1));
  stdfs::create_symlink(dir_ / "nowhere", dir_ / copy_name("x.json", clock_ms + 2));
  write_bytes(record, "new");
  ASSERT_TRUE(quarantine_broken_record(record, "r"));
  EXPECT_EQ(read_bytes(dir_ / copy_name("x.json", clock_ms + 3)), "new");
  EXPECT_EQ(read_bytes(dir_ / copy_name("x.json", clock_ms)), "file");
}

TEST_F(QuarantineTest, NameTakenBetweenProbeAndMoveIsNeverReplaced) {
  const stdfs::path record = dir_ / "x.json";
  write_bytes(record, "new");
  // The move reports the free name as taken, as when another process
  // created it right after the probe: the next number is used instead.
  platform::arm_fault(platform::FsOp::rename, dir_ / copy_name("x.json", clock_ms), 183);
  ASSERT_TRUE(quarantine_broken_record(record, "r"));
  // The refused name has no file, and the record is gone from its old place: one move failed and
  // the next one succeeded.
  EXPECT_EQ(sorted_names(dir_.path()), std::vector<std::string>{copy_name("x.json", clock_ms + 1)});
}

TEST_F(QuarantineTest, ACopyNumberedTwoTo128MinusOneStopsEveryFurtherQuarantine) {
  const stdfs::path record = dir_ / "x.json";
  write_bytes(dir_ / copy_name("x.json", two_to_128_minus_1), "last");
  write_bytes(record, "new");
  // The next number would be 2^128, which does not fit. The second round shows that a refusal
  // changes nothing, so the same state gives the same answer.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto result = quarantine_broken_record(record, "r");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "隔离记录编号溢出");
    EXPECT_EQ(read_bytes(record), "new");
  }
  EXPECT_TRUE(take_pending_rebuilt_records().empty());
}

TEST_F(QuarantineTest, NamesThatAreNotCopiesAreNeitherCountedNorDeleted) {
  // Each name misses the pattern in its own way: no digits, a sign, a letter or extension after
  // the digits, a space, different case, another record, a number of 2^128, or no dot before
  // "broken".
  const std::vector<std::string> strangers = {
      "x.json.broken-",       "x.json.broken-+12", "x.json.broken-12a", "x.json.broken-12.json",
      "x.json.broken- 12",    "X.JSON.broken-3",   "y.json.broken-4",   "x.json.broken-340282366920938463463374607431768211456",
      "x.jsonxbroken-5",
  };
  for (const auto& name : strangers) write_bytes(dir_ / name, "keep");
  // This folder and the link below have proper copy names but are not regular files, so they must
  // be passed over as well.
  stdfs::create_directory(dir_ / "x.json.broken-1");
  stdfs::create_symlink(dir_ / "nowhere", dir_ / "x.json.broken-2");
  write_bytes(dir_ / "x.json.broken-007", "seven");
  write_bytes(dir_ / "x.json.broken-7", "7");
  write_bytes(dir_ / "x.json.broken-8", "8");

  auto listed = list_quarantined_copies(dir_ / "x.json");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  // 007 and 7 are the same number, so the order between them is settled by the name, and 007
  // counts as the older.
  EXPECT_TRUE((*listed)[0].number == 7 && (*listed)[1].number == 7 && (*listed)[2].number == 8);
  EXPECT_EQ((*listed)[0].path, dir_ / "x.json.broken-007");
  EXPECT_EQ((*listed)[1].path, dir_ / "x.json.broken-7");
  EXPECT_EQ((*listed)[2].path, dir_ / "x.json.broken-8");

  // Two quarantines make five copies; the two oldest (007, then 7) go.
  for (int i = 0; i < 2; ++i) {
    // The first round brings the copies to 007, 7, 8 and the clock's number, and 007 goes. The
    // clock stands still, so the second round uses that number plus 1, and 7 goes.
    write_bytes(dir_ / "x.json", "new");
    ASSERT_TRUE(quarantine_broken_record(dir_ / "x.json", "r"));
  }
  EXPECT_FALSE(stdfs::exists(dir_ / "x.json.broken-007"));
  EXPECT_FALSE(stdfs::exists(dir_ / "x.json.broken-7"));
  EXPECT_TRUE(stdfs::exists(dir_ / "x.json.broken-8"));
  for (const auto& name : strangers) EXPECT_EQ(read_bytes(dir_ / name), "keep") << name;
  EXPECT_TRUE(stdfs::is_directory(dir_ / "x.json.broken-1"));
  EXPECT_TRUE(stdfs::is_symlink(dir_ / "x.json.broken-2"));
}

TEST_F(QuarantineTest, FailedDeletionOfAnOldCopyIsLoggedAndStillSucceeds) {
  const stdfs::path record = dir_ / "cleanup.json";
  // Four old copies and the new one make five, so 1 and 2 are due for deletion, the very two whose
  // removal is made to fail. The record has been moved by then, so the call still succeeds.
  for (int n = 1; n <= 4; ++n) write_bytes(dir_ / ("cleanup.json.broken-" + std::to_string(n)), "old");
  platform::arm_fault(platform::FsOp::remove, dir_ / "cleanup.json.broken-1", 32);
  platform::arm_fault(platform::FsOp::remove, dir_ / "cleanup.json.broken-2", 5);
  write_bytes(record, "new");
  ASSERT_TRUE(quarantine_broken_record(record, "r"));
  EXPECT_TRUE(stdfs::exists(dir_ / "cleanup.json.broken-1"));
  EXPECT_TRUE(stdfs::exists(dir_ / "cleanup.json.broken-2"));
  const auto lines = log_lines_mentioning("[records] quarantine cleanup failed for ");
  // Cleanup lines carry the full path of the copy, unlike the quarantine line, which has only file
  // names.
  const std::string prefix = "[records] quarantine cleanup failed for " + dir_.path().string();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(prefix + "/cleanup.json.broken-1: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("(os error 32)")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(prefix + "/cleanup.json.broken-2: ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("(os error 5)")) << lines[1];
}

TEST_F(QuarantineTest, ReasonIsCutTo120CharactersWithControlsBlanked) {
  // A clock of 42 keeps the copy number too short for the redaction to touch, so the whole line
  // can be compared. It also moves the log to the file for 1970-01-01.
  clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(42)));
  std::string reason = "line one\nthen ";
  while (reason.size() < 200) reason += "more ";
  reason.resize(200);
  const stdfs::path record = dir_ / "reason.json";
  write_bytes(record, "x");
  ASSERT_TRUE(quarantine_broken_record(record, reason));
  const auto lines = log_lines_mentioning("reason.json ->", "1970-01-01");
  ASSERT_EQ(lines.size(), 1u);
  std::string expected = reason.substr(0, 120);
  // "line one" fills indexes 0 to 7, so the newline sits at 8 and becomes a space.
  expected[8] = ' ';
  EXPECT_EQ(lines[0], "[records] quarantined reason.json -> " + copy_name("reason.json", 42) + ": " + expected);

  // Characters, not bytes, are counted; C1 controls and DEL are blanked.
  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "中";
  // Each character is three bytes, so 120 of the 130 characters make 360 bytes.
  EXPECT_EQ(quarantine_reason_excerpt(wide), wide.substr(0, 360));
  // U+0085 is two bytes but leaves a single space, and U+00A0 is kept. The literal is split
  // because a hex escape would otherwise take in a following letter such as b, c or d.
  EXPECT_EQ(quarantine_reason_excerpt("a\x7f" "b\xc2\x85" "c\xc2\xa0" "d\t"), "a b c\xc2\xa0" "d ");
}

TEST_F(QuarantineTest, RefusalsLeaveTheRecordInPlace) {
  stdfs::create_directories(dir_ / "real");
  write_bytes(dir_ / "real" / "x.json", "x");
  stdfs::create_directory_symlink(dir_ / "real", dir_ / "linked");
  stdfs::create_symlink(dir_ / "real" / "x.json", dir_ / "link.json");
  stdfs::create_directory(dir_ / "folder.json");
  write_bytes(dir_ / "busy.json", "x");
  // The fault is on the record itself, the source of the move, so this case passes the earlier
  // checks and fails only at the rename.
  platform::arm_fault(platform::FsOp::rename, dir_ / "busy.json", 32);

  const struct {
    stdfs::path record;
    std::string expected;  // the whole text, or a suffix starting with " (os error"
  } cases[] = {
      {dir_ / "linked" / "x.json", "路径含链接或 reparse point"},
      {dir_ / "link.json", "路径含链接或 reparse point"},
      {dir_ / "folder.json", "损坏记录不是普通文件"},
      {dir_ / "missing.json", " (os error 2)"},
      {dir_ / "busy.json", " (os error 32)"},
  };
  for (const auto& c : cases) {
    auto result = quarantine_broken_record(c.record, "r");
    ASSERT_FALSE(result) << c.record;
    if (c.expected.starts_with(" (os error")) {
      EXPECT_TRUE(result.error().ends_with(c.expected)) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.expected) << c.record;
    }
  }
  // No name with ".broken-" has appeared, so none of the refusals left a half-made copy.
  EXPECT_EQ(sorted_names(dir_.path()),
            (std::vector<std::string>{"busy.json", "folder.json", "link.json", "linked", "real"}));
  EXPECT_EQ(sorted_names(dir_ / "real"), std::vector<std::string>{"x.json"});
  EXPECT_TRUE(take_pending_rebuilt_records().empty());
}

TEST_F(QuarantineTest, FileNameThatIsNotUtf8IsRefused) {
  // Linux file names may hold any byte but a slash and NUL, so this file can really exist. Its
  // name cannot be handled as UTF-8 text, and both quarantine and listing refuse it.
  const stdfs::path record = dir_ / "bad\xff.json";
  write_bytes(record, "x");
  auto result = quarantine_broken_record(record, "r");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "invalid record filename");
  EXPECT_TRUE(stdfs::exists(record));
  auto listed = list_quarantined_copies(record);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), IoErrorKind::invalid_input);
  EXPECT_EQ(listed.error().display(), "invalid record filename");
}

TEST_F(QuarantineTest, ListingAMissingFolderGivesNoCopiesAndOtherFailuresAreReturned) {
  auto missing = list_quarantined_copies(dir_ / "no" / "such" / "x.json");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  auto empty = list_quarantined_copies(dir_ / "x.json");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The count of 2 covers both calls below: the direct listing and the one quarantine makes to
  // choose a number. Without that listing quarantine stops before the move, so the record stays.
  platform::arm_fault(platform::FsOp::list_dir, dir_.path(), 5, 2);
  auto denied = list_quarantined_copies(dir_ / "x.json");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().os_code(), 5);
  write_bytes(dir_ / "x.json", "x");
  auto refused = quarantine_broken_record(dir_ / "x.json", "r");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().ends_with("(os error 5)"));
  EXPECT_TRUE(stdfs::exists(dir_ / "x.json"));
}

TEST_F(QuarantineTest, PendingNamesAreKeptOnceAndTakenInByteOrder) {
  for (const char* name : {"b.json", "a.json", "b.json", "C.json"}) {
    write_bytes(dir_ / name, "x");
    ASSERT_TRUE(quarantine_broken_record(dir_ / name, "r"));
  }
  // Only a name is given here and no such file exists in the folder, yet it joins the pending
  // names like the others.
  quarantine_damaged_records("cloud-save-tasks.json");
  // Byte order puts C.json first, as capital letters sort before small ones. b.json was
  // quarantined twice but is listed once.
  EXPECT_EQ(take_pending_rebuilt_records(),
            (std::vector<std::string>{"C.json", "a.json", "b.json", "cloud-save-tasks.json"}));
  EXPECT_TRUE(take_pending_rebuilt_records().empty());
}

TEST(RecordsRebuiltEvent, EmittedForEachNoticeOnceTheEmitterIsInstalled) {
  // The emitter cell is process-wide and set once: a child process of its own.
  const auto exit = ridod::testing::run_in_child([] {
    // Static, so that the lambdas below can change it without a capture. The distinct return codes
    // tell which check in the child failed.
    static int emitted = 0;
    // The child starts with what the parent's earlier cases left pending.
    (void)take_pending_rebuilt_records();
    // No emitter is installed yet, so nothing is emitted, but the name stays pending and is found
    // in the final list.
    quarantine_damaged_records("early.json");
    if (emitted != 0) return 2;
    if (!set_records_rebuilt_emitter([] { ++emitted; })) return 3;
    // The second installation must be refused. Had it replaced the first, its step of 100 would
    // show in the count below.
    if (set_records_rebuilt_emitter([] { emitted += 100; })) return 4;
    quarantine_damaged_records("late.json");
    quarantine_damaged_records("late.json");
    // Two notices for late.json emit twice although its name is kept once, and early.json is not
    // emitted afterwards, so the count is 2 and not 1 or 3.
    if (emitted != 2) return 5;
    const auto names = take_pending_rebuilt_records();
    if (names != std::vector<std::string>{"early.json", "late.json"}) return 6;
    return 0;
  });
  // Checked first because a child that ended by a signal has no meaningful exit code.
  ASSERT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
}

}  // namespace
}  // namespace ridod::fs

// The package file steps: the relative path rule, ZIP entry times read as
// local time across a daylight-saving change, and extraction of real ZIP
// entries through a flushed temporary sibling, one by one and in batches
// flushed once.
#include <gtest/gtest.h>

#include <cctype>
#include <ctime>

#include "commands/ledger/package_files.hpp"
#include "core/zip/writer.hpp"
#include "platform/fault_injection.hpp"
#include "platform/fs.hpp"
#include "platform/sync_count.hpp"
#include "support/lying_zip.hpp"
#include "support/temp_dir.hpp"

namespace ridod::ledger {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_bytes;

// Judges the package file functions by their effects: the bytes on disk, leftover ".tmp" names,
// modification times and the platform's flush counter. The fixtures build on one another:
// LocalZone fixes the time zone, Extract adds a temporary folder and a ZIP builder, and
// ExtractBatch adds forty entries with known old targets. A failed extraction has to leave a
// target as it was or, once a batch has begun its moves, wholly new. A batch is used in the order
// construct, extract, commit; leaving its scope without a commit discards what it wrote.
TEST(PackageRelativePath, AcceptsPlainNamesOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"Data/L10NString.dat", true},  {"汉化/字体/a.ttf", true}, {"a", true},
      {"", false},                    {"/abs", false},          {"a//b", false},
      {"a/", false},                  {"./a", false},           {"a/../b", false},
      {"a\\b", false},                {"C:/a", false},          {"a.dat:stream", false},
      {"{locale}/a.dat", false},      {"a/{chunk}", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_package_relative_path(text), expected) << text;
}

// Packs the fields as ZIP stores them: years since 1980, month and day in one word, hour, minute
// and two-second steps in the other. 2021-10-31 gives 41<<9 | 10<<5 | 31 = 21343, and 02:30:00
// gives 2<<11 | 30<<5 = 5056. Nothing is checked here, so month 13 or hour 24 reaches the code
// under test unchanged.
zip::DosDateTime dos(int year, int month, int day, int hour, int minute, int second) {
  return {static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day),
          static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2))};
}

// Expected instants are built from the UTC calendar without the C library's local-time functions,
// so they do not depend on TZ.
system_clock::time_point utc(int year, unsigned month, unsigned day, int hour, int minute) {
  return sys_days{std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day)} + hours(hour) +
         minutes(minute);
}

class LocalZone : public ::testing::Test {
protected:
  // Central European time with its daylight-saving rule, without tzdata.
  LocalZone() { ::tzset(); }
  ~LocalZone() override { ::tzset(); }
  // Members are initialised before the constructor's body, so its tzset() already reads this
  // value. The rule puts local time one hour ahead of UTC in winter and two in summer, changing on
  // the last Sundays of March (at 02:00) and October (at 03:00 summer time).
  ScopedEnv tz_{"TZ", "CET-1CEST,M3.5.0,M10.5.0/3"};
};

TEST_F(LocalZone, EntryTimesAreLocalTimeWithImpossibleFieldsRefused) {
  // Midnight on the first day the format can hold is winter time, so in UTC it falls on the last
  // day of 1979. The July time below is two hours ahead instead of one.
  EXPECT_EQ(zip_entry_file_time(dos(1980, 1, 1, 0, 0, 0)), utc(1979, 12, 31, 23, 0));
  EXPECT_EQ(zip_entry_file_time(dos(2021, 7, 1, 12, 0, 0)), utc(2021, 7, 1, 10, 0));
  EXPECT_FALSE(zip_entry_file_time(std::nullopt));
  EXPECT_FALSE(zip_entry_file_time(dos(2021, 1, 0, 0, 0, 0)));    // day 0
  EXPECT_FALSE(zip_entry_file_time(dos(2021, 13, 1, 0, 0, 0)));   // month 13
  EXPECT_FALSE(zip_entry_file_time(dos(2021, 2, 30, 0, 0, 0)));   // no such date
  EXPECT_FALSE(zip_entry_file_time(dos(2021, 1, 1, 24, 0, 0)));   // hour 24
  EXPECT_FALSE(zip_entry_file_time(dos(2021, 1, 1, 0, 60, 0)));   // minute 60
  // The seconds field counts in twos: 29 means 58 seconds and is the last valid value, though its
  // five bits can hold up to 31.
  EXPECT_FALSE(zip_entry_file_time(zip::DosDateTime{dos(2021, 1, 1, 0, 0, 0).date, 30}));  // second 60
}

TEST_F(LocalZone, ASkippedHourHasNoTimeAndARepeatedHourTakesTheEarlierInstant) {
  // Clocks went from 02:00 straight to 03:00 that night, so 02:30 names no instant and must not be
  // shifted to a neighbour. 03:30 is already summer time, hence 01:30 UTC.
  EXPECT_FALSE(zip_entry_file_time(dos(2021, 3, 28, 2, 30, 0)));
  EXPECT_EQ(zip_entry_file_time(dos(2021, 3, 28, 3, 30, 0)), utc(2021, 3, 28, 1, 30));
  // 02:30 came twice that night, at 00:30 UTC in summer time and at 01:30 UTC in winter time; the
  // first is expected. 03:30 came once, in winter time.
  EXPECT_EQ(zip_entry_file_time(dos(2021, 10, 31, 2, 30, 0)), utc(2021, 10, 31, 0, 30));
  EXPECT_EQ(zip_entry_file_time(dos(2021, 10, 31, 3, 30, 0)), utc(2021, 10, 31, 2, 30));
}

class Extract : public LocalZone {
protected:
  // Entries are added in the order of the list, and the tests rely on it: index i in the archive
  // is files[i]. finish() has to come before the file is reopened, because a ZIP reader finds the
  // entries through the directory at the file's end.
  zip::ZipArchive archive(const std::vector<std::pair<std::string, std::string>>& files) {
    auto writer = zip::ZipWriter::create_file(dir_ / "package.zip");
    EXPECT_TRUE(writer);
    for (const auto& [name, content] : files) {
      zip::ZipEntryOptions options;
      // The time lies in the repeated hour, so the extraction tests that expect 00:30 UTC also
      // prove that the earlier instant reaches the file.
      options.modified = dos(2021, 10, 31, 2, 30, 0);
      EXPECT_TRUE(writer->add(name, std::as_bytes(std::span(content.data(), content.size())), options));
    }
    EXPECT_TRUE(writer->finish());
    auto opened = zip::ZipArchive::open_file(dir_ / "package.zip");
    EXPECT_TRUE(opened);
    return std::move(*opened);
  }
  TempDir dir_;
};

TEST_F(Extract, CreatesFoldersReplacesAReadOnlyTargetAndSetsTheEntryTime) {
  const auto zip = archive({{"Data/L10NString.dat", "new content"}});
  const auto target = dir_ / "game" / "Data" / "L10NString.dat";
  write_bytes(target, "old");
  // A leftover under the temporary name must be overwritten, neither blocking the extraction nor
  // ending up in the target.
  write_bytes(dir_ / "game" / "Data" / "L10NString.dat.tmp", "stale from an earlier failure");
  stdfs::permissions(target, stdfs::perms::owner_read);
  const auto flushes = platform::flush_call_count();
  ASSERT_TRUE(extract_zip_entry_to_file(zip, 0, target));
  EXPECT_GE(platform::flush_call_count() - flushes, 2u);  // the file before its move, the folder after
  EXPECT_EQ(read_bytes(target), "new content");
  EXPECT_FALSE(stdfs::exists(dir_ / "game" / "Data" / "L10NString.dat.tmp"));
  // The replaced file is writable again: the old target's read-only state is not carried over to
  // the new content.
  EXPECT_NE(stdfs::status(target).permissions() & stdfs::perms::owner_write, stdfs::perms::none);
  auto status = platform::metadata_follow(target);
  ASSERT_TRUE(status);
  EXPECT_EQ(floor<seconds>(status->modified), utc(2021, 10, 31, 0, 30));

  ASSERT_TRUE(extract_zip_entry_to_file(zip, 0, dir_ / "fresh" / "a" / "b.dat"));
  EXPECT_EQ(read_bytes(dir_ / "fresh" / "a" / "b.dat"), "new content");
}

TEST_F(Extract, ADamagedEntryLeavesTheTargetAndNoTemporaryFile) {
  archive({{"a.dat", std::string(4096, 'x')}});
  // Flip a byte of the compressed data: the reader reports it while reading.
  auto bytes = read_bytes(dir_ / "package.zip");
  // The local header takes 30 bytes and the name "a.dat" five, so without an extra field the data
  // starts at offset 35 and this is its sixth byte. The directory at the end is untouched, which
  // is why the archive still opens and only reading the entry fails.
  bytes[40] = static_cast<char>(bytes[40] ^ 0x55);
  write_bytes(dir_ / "package.zip", bytes);
  auto zip = zip::ZipArchive::open_file(dir_ / "package.zip");
  ASSERT_TRUE(zip);
  write_bytes(dir_ / "a.dat", "before");
  auto failed = extract_zip_entry_to_file(*zip, 0, dir_ / "a.dat");
  ASSERT_FALSE(failed);
  // rfind with position 0 tests for a prefix; the rest of the message comes from the reader and is
  // left open.
  EXPECT_EQ(failed.error().rfind("解压文件失败: ", 0), 0u) << failed.error();
  EXPECT_EQ(read_bytes(dir_ / "a.dat"), "before");
  EXPECT_FALSE(stdfs::exists(dir_ / "a.dat.tmp"));
}

TEST_F(Extract, AnEntryThatLiesAboutItsSizeOrChecksumIsNeverInstalled) {
  struct Lie {
    const char* what;
    std::string content;
    testing::EntryLie lie;
  };
  const std::string zeros(std::size_t{4} << 20, '\0');
  const std::string text = "line of the package\n" + std::string(979, 'x');
  // size_delta is added to the true size. The zeros are 4194304 bytes, so a delta of -4194204
  // declares 100; the text is 20 + 979 = 999 bytes, so -1 declares 998 and +1 declares 1000.
  const Lie lies[] = {
      {"4 MiB declared as 100 bytes", zeros, {.size_delta = 100 - static_cast<std::int64_t>(zeros.size())}},
      {"one byte more than declared", text, {.size_delta = -1}},
      {"one byte less than declared", text, {.size_delta = 1}},
      {"a wrong CRC-32", text, {.crc_xor = 1}},
  };
  enum class Way { single_file, whole_volume_batch, unpublished_folder };
  const std::pair<Way, const char*> ways[] = {{Way::single_file, "one file"},
                                              {Way::whole_volume_batch, "whole-volume batch"},
                                              {Way::unpublished_folder, "unpublished folder"}};
  int n = 0;
  for (const auto& lie : lies) {
    for (const auto& [way, way_name] : ways) {
      SCOPED_TRACE(std::string(lie.what) + ", " + way_name);
      // Each of the twelve combinations gets its own archive and game folder, so a file left by
      // one cannot hide or cause a failure in another.
      const auto path = dir_ / ("lying" + std::to_string(++n) + ".zip");
      write_bytes(path, testing::make_lying_zip("Data/L10NString.dat", lie.content, lie.lie));
      auto zip = zip::ZipArchive::open_file(path);
      ASSERT_TRUE(zip) << zip.error().display();
      const auto folder = dir_ / ("game" + std::to_string(n)) / "Data";
      const auto target = folder / "L10NString.dat";
      // An unpublished folder starts without a target, so there the file's absence is the
      // unchanged state checked below.
      if (way != Way::unpublished_folder) write_bytes(target, "before");
      Result<void, std::string> outcome = ok;
      if (way == Way::single_file) {
        outcome = extract_zip_entry_to_file(*zip, 0, target);
      } else {
        ZipEntryBatch batch(*zip, way == Way::whole_volume_batch ? ZipEntryBatch::Flush::whole_volume
                                                                 : ZipEntryBatch::Flush::unpublished_folder);
        auto written = batch.extract(0, target);
        // The lie may surface in extract or in commit, and either error becomes the outcome. The
        // batch is destroyed at the end of this block, so the checks below also see the result of
        // its clean-up.
        outcome = written ? batch.commit() : Result<void, std::string>(fail(std::move(written).error()));
      }
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().rfind("解压文件失败: ", 0), 0u) << outcome.error();
      if (way == Way::unpublished_folder) {
        EXPECT_FALSE(stdfs::exists(target));
      } else {
        EXPECT_EQ(read_bytes(target), "before");
      }
      EXPECT_FALSE(stdfs::exists(folder / "L10NString.dat.tmp"));
    }
  }
}

TEST_F(Extract, AFailedMoveReportsAndRemovesTheCopy) {
  const auto zip = archive({{"a.dat", "new"}});
  write_bytes(dir_ / "a.dat", "before");
  platform::ScopedFaults faults;
  // The fault is armed for the final name, so the entry is already written in full to the
  // temporary file when the move fails.
  platform::arm_fault(platform::FsOp::rename, dir_ / "a.dat", 5);
  auto failed = extract_zip_entry_to_file(zip, 0, dir_ / "a.dat");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "创建文件失败: Access is denied. (os error 5)");
  EXPECT_EQ(read_bytes(dir_ / "a.dat"), "before");
  EXPECT_FALSE(stdfs::exists(dir_ / "a.dat.tmp"));
}

// A batch of 40 entries in four folders over targets that exist (one of
// them read-only), are missing, or are stale ".tmp" leftovers.
class ExtractBatch : public Extract {
protected:
  static constexpr int count = 40;
  static std::string name(int i) { return "Media/" + std::to_string(i % 4) + "/" + std::to_string(i) + ".wem"; }
  // Lengths grow with the index, so swapped entries cannot pass unnoticed: entry 0 has 7 bytes,
  // entry 5 has 7 + 485 = 492.
  static std::string content(int i) { return "entry " + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 97, 'x'); }
  stdfs::path target(int i) const { return dir_ / "game" / name(i); }

  zip::ZipArchive package() {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < count; ++i) files.emplace_back(name(i), content(i));
    return archive(files);
  }
  // Even targets exist with old bytes; odd ones are new.
  void old_targets() {
    // Even indices fall only in folders 0 and 2, and the leftover of entry 3 creates folder 3.
    // Media/1 is therefore missing until the batch creates it.
    for (int i = 0; i < count; i += 2) write_bytes(target(i), "old " + std::to_string(i));
    write_bytes(dir_ / "game" / (name(3) + ".tmp"), "stale");
    stdfs::permissions(target(0), stdfs::perms::owner_read);
  }
  void expect_old(int i) const {
    if (i % 2 == 0) {
      EXPECT_EQ(read_bytes(target(i)), "old " + std::to_string(i)) << i;
    } else {
      EXPECT_FALSE(stdfs::exists(target(i))) << i;
    }
  }
  void expect_no_temporary() const {
    // The iterator throws if the folder is missing, so "game" itself has to survive even a dropped
    // batch.
    for (const auto& entry : stdfs::recursive_directory_iterator(dir_ / "game")) {
      EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
  }
};

TEST_F(ExtractBatch, TargetsChangeOnlyAtCommitWithTwoFlushesForTheWholeBatch) {
  const auto zip = package();
  old_targets();
  const auto flushes = platform::flush_call_count();
  {
    ZipEntryBatch batch(zip, ZipEntryBatch::Flush::whole_volume);
    for (int i = 0; i < count; ++i) ASSERT_TRUE(batch.extract(static_cast<std::size_t>(i), target(i)));
    // Written, not yet in place: every target still as it was.
    for (int i = 0; i < count; ++i) expect_old(i);
    // The full content already sits beside the target under the temporary name, yet nothing has
    // been flushed: the cost is put off to commit.
    EXPECT_EQ(read_bytes(dir_ / "game" / (name(5) + ".tmp")), content(5));
    EXPECT_EQ(platform::flush_call_count(), flushes);
    ASSERT_TRUE(batch.commit());
  }
  EXPECT_EQ(platform::flush_call_count() - flushes, 2u);  // the data, then the new names
  for (int i = 0; i < count; ++i) EXPECT_EQ(read_bytes(target(i)), content(i)) << i;
  expect_no_temporary();
  auto status = platform::metadata_follow(target(7));
  ASSERT_TRUE(status);
  EXPECT_EQ(floor<seconds>(status->modified), utc(2021, 10, 31, 0, 30));
}

TEST_F(ExtractBatch, AFailureLeavesEachTargetOldOrWholeAndNoTemporaryFile) {
  enum class Way { data_flush, tenth_move, dropped };
  const std::pair<Way, const char*> cases[] = {
      {Way::data_flush, "解压文件失败: "}, {Way::tenth_move, "创建文件失败: "}, {Way::dropped, ""}};
  const auto zip = package();
  for (const auto& [way, prefix] : cases) {
    // The tree is rebuilt for each case, since the failed move leaves the entries before it with
    // new content.
    stdfs::remove_all(dir_ / "game");
    old_targets();
    platform::ScopedFaults faults;
    // The data flush comes before the first move, so when it fails every target must still be old.
    if (way == Way::data_flush) platform::arm_fault(platform::FsOp::sync, dir_ / "game" / "Media" / "0", 5);
    // Moves run in entry order, so entries 0 to 9 are in place when target 10 fails. They stay
    // new, and entry 10 and those after it keep their old state.
    if (way == Way::tenth_move) platform::arm_fault(platform::FsOp::rename, target(10), 5);
    {
      ZipEntryBatch batch(zip, ZipEntryBatch::Flush::whole_volume);
      for (int i = 0; i < count; ++i) ASSERT_TRUE(batch.extract(static_cast<std::size_t>(i), target(i)));
      // In the dropped case commit is never called, and the batch's destructor alone has to remove
      // the forty temporary files.
      if (way != Way::dropped) {
        auto failed = batch.commit();
        ASSERT_FALSE(failed) << prefix;
        EXPECT_EQ(failed.error(), std::string(prefix) + "Access is denied. (os error 5)");
      }
    }
    for (int i = 0; i < count; ++i) {
      if (way == Way::tenth_move && i < 10) {
        EXPECT_EQ(read_bytes(target(i)), content(i)) << i;
      } else {
        expect_old(i);
      }
    }
    expect_no_temporary();
  }
}

TEST_F(ExtractBatch, AnUnpublishedFolderIsWrittenDirectlyAndFlushedOnceOrLeftEmpty) {
  const auto zip = package();
  for (const bool commit : {true, false}) {
    stdfs::remove_all(dir_ / "game");
    const auto flushes = platform::flush_call_count();
    {
      ZipEntryBatch batch(zip, ZipEntryBatch::Flush::unpublished_folder);
      for (int i = 0; i < count; ++i) {
        auto written = batch.extract(static_cast<std::size_t>(i), target(i));
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(*written, content(i).size());
        // The content is readable under its final name right after extract, before any commit.
        // With no moves to make lasting, commit needs one flush where a whole-volume batch needs
        // two.
        EXPECT_EQ(read_bytes(target(i)), content(i));
      }
      if (commit) {
        ASSERT_TRUE(batch.commit());
      }
    }
    EXPECT_EQ(platform::flush_call_count() - flushes, commit ? 1u : 0u);
    // Without a commit the files already written under their final names are deleted again.
    for (int i = 0; i < count; ++i) EXPECT_EQ(stdfs::exists(target(i)), commit) << i;
    expect_no_temporary();
  }
}

}  // namespace
}  // namespace ridod::ledger

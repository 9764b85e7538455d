/*
 * Appends lines with fixed times to a sink in a fresh temporary folder, then compares the daily
 * files and the tail kept in memory byte by byte. A message is stripped of NUL bytes, redacted,
 * cut to its limit and stamped. It is then added to the file of its UTC day, or that file is first
 * rewritten shorter when the line would push it over 5 MiB. The last argument of an append decides
 * whether the line also enters the tail. Pruning of old files comes after the write, so an error
 * from it does not mean that the line was lost.
 */
#include "core/log/log_sink.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log_text.hpp"
#include "platform/fault_injection.hpp"
#include "support/temp_dir.hpp"

namespace ridod::log {
namespace {

namespace fs = std::filesystem;
using ridod::testing::read_bytes;
using ridod::testing::ScopedEnv;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// Ten bytes of date, the T, eight of time and six of offset. One blank follows, so a message
// starts at byte 26 of its line.
constexpr std::size_t stamp_bytes = 25;  // 2026-01-05T08:09:10+00:00

// The time defaults to noon for tests that need just the day. For example, 2026-01-05 08:09:10 is
// day 20458, which gives 20458 * 86400 + 29350 = 1767600550.
std::int64_t at(int y, unsigned m, unsigned d, int hh = 12, int mm = 0, int ss = 0) {
  using namespace std::chrono;
  const auto date = sys_days(year(y) / month(m) / std::chrono::day(d));
  return date.time_since_epoch().count() * 86400LL + hh * 3600 + mm * 60 + ss;
}

// Lines of filler text as an earlier run would have left them (lines of
// differing lengths, so a cut position depends on where lines start).
std::string filler(std::size_t bytes) {
  std::string block;
  // The counter runs from one to three digits, so the lines are 46 to 48 bytes long with their
  // newline.
  for (int i = 0; i < 997; ++i) {
    block += "2026-01-05T00:00:00+00:00 [old] filler line " + std::to_string(i) + "\n";
  }
  std::string out;
  out.reserve(bytes + block.size());
  while (out.size() < bytes) out += block;
  // Cuts to the exact byte count, so the text can end inside a line without a newline.
  out.resize(bytes);
  return out;
}

// Whole-file reads of several MiB, faster than a stream iterator.
std::string read_big(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(fs::file_size(path)), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Reading exactly as many bytes as the file holds does not set the end-of-file flag, so good()
  // stays true unless fewer bytes came.
  EXPECT_TRUE(in.good()) << path;
  return bytes;
}

// A final newline adds no empty entry, so the size of the result is the number of lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LogSinkTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = open_log_sink(dir_.path());
    ASSERT_TRUE(opened) << opened.error();
    sink_ = *opened;
  }

  fs::path logs() const { return dir_ / "logs"; }
  fs::path day_file(const char* date) const { return logs() / (std::string(date) + ".log"); }

  // Redaction reads these; the tests here fix them as absent.
  ScopedEnv no_profile_{"USERPROFILE", nullptr};
  ScopedEnv no_appdata_{"APPDATA", nullptr};
  ScopedEnv no_local_appdata_{"LOCALAPPDATA", nullptr};
  TempDir dir_;
  // Declared after the folder and the environment settings, so it is released before they are
  // undone.
  std::shared_ptr<LogSink> sink_;
};

TEST_F(LogSinkTest, OpeningCreatesTheLogsFolderAndRefusesRelativeOrLinkedFolders) {
  EXPECT_TRUE(fs::is_directory(logs()));
  EXPECT_EQ(sink_->logs_folder(), logs());
  EXPECT_EQ(sink_->tail(), "");
  EXPECT_TRUE(sink_->remembered_names().empty());

  auto relative = open_log_sink("roaming");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "诊断路径必须是绝对路径");
  // The link leads to the very folder that SetUp has just opened, so the link is the one reason
  // left for refusing it.
  fs::create_directory_symlink(dir_.path(), dir_ / "linked");
  auto linked = open_log_sink(dir_ / "linked");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "诊断路径含重解析点");
}

TEST_F(LogSinkTest, LinesAreStampedAndAppendedToTheFileOfTheirUtcDay) {
  ASSERT_TRUE(append_daily_log(*sink_, at(2026, 1, 5, 8, 9, 10), "[t] first", true));
  // A newline inside a message is kept as it is, so the second half stands on a line without a
  // stamp. Code that reads these files cannot expect a stamp on every line.
  ASSERT_TRUE(append_daily_log(*sink_, at(2026, 1, 5, 23, 59, 59), "[t] second\nspans two lines", true));
  // One second after the line before, but in the next UTC day and so in another file.
  ASSERT_TRUE(append_daily_log(*sink_, at(2026, 1, 6, 0, 0, 0), "[t] next day", true));
  EXPECT_EQ(read_bytes(day_file("2026-01-05")),
            "2026-01-05T08:09:10+00:00 [t] first\n"
            "2026-01-05T23:59:59+00:00 [t] second\nspans two lines\n");
  EXPECT_EQ(read_bytes(day_file("2026-01-06")), "2026-01-06T00:00:00+00:00 [t] next day\n");
}

TEST_F(LogSinkTest, MessagesAreRedactedWithRememberedNamesAndTheEnvironment) {
  // Overrides, for this test, the absent value that the fixture sets.
  ScopedEnv profile("USERPROFILE", "C:\\Users\\Ann");
  // The name is remembered with backslashes, capitals and a trailing separator, while the message
  // has slashes and small letters. Both must match, and what follows the name keeps its own
  // separator, which gives <game>/bin.
  remember_unique_name_ci(*sink_, "E:\\Games\\Title\\");
  ASSERT_TRUE(append_daily_log(*sink_, at(2026, 1, 5, 1, 2, 3),
                               "[t] open C:\\Users\\Ann\\x.txt in e:/games/title/bin with Bearer abc.def==",
                               true));
  EXPECT_EQ(read_bytes(day_file("2026-01-05")),
            "2026-01-05T01:02:03+00:00 [t] open %USERPROFILE%\\x.txt in <game>/bin with Bearer <redacted>\n");
}

TEST_F(LogSinkTest, MessageIsCutAt65536BytesOnACharacterBoundary) {
  std::string exact;
  while (exact.size() < 65536) exact += "ab ";
  // The loop stops at 65538 bytes, so this trims to the limit itself, at which nothing may be cut.
  exact.resize(65536);
  ASSERT_TRUE(append_daily_log(*sink_, at(2026, 1, 5), exact, false));

  std::string straddling(65534, 'x');
  for (std::size_t i = 10; i < straddling.size(); i += 20) straddling[i] = ' ';
  // 65534 + 3 = 65537 is one byte over the limit. A plain cut at 65536 would leave two bytes of
  // the character, so all of it goes and 65534 bytes remain.
  straddling += "中";  // bytes 65534..65536: byte 65536 lies inside it
  ASSERT_EQ(straddling.size(), 65537u);
  ASSERT_TRUE(append_daily_log(*sink_, at(2026, 1, 5), straddling, false));

  const auto lines = split_lines(read_bytes(day_file("2026-01-05")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(stamp_bytes + 1), exact);
  EXPECT_EQ(lines[1].substr(stamp_bytes + 1), straddling.substr(0, 65534));
}

TEST_F(LogSinkTest, NulBytesAreRemoved) {
  // The literal has eight characters, so a length of 9 takes in its terminating NUL as well. All
  // three NUL bytes go.
  ASSERT_TRUE(append_daily_log(*sink_, at(2026, 1, 5, 0, 0, 1), std::string("[t]\0 a\0b", 9), true));
  // A message of nothing but NUL bytes still gives a line, with the stamp and the blank.
  ASSERT_TRUE(append_daily_log(*sink_, at(2026, 1, 5, 0, 0, 2), std::string(4, '\0'), true));
  EXPECT_EQ(read_bytes(day_file("2026-01-05")),
            "2026-01-05T00:00:01+00:00 [t] ab\n"
            "2026-01-05T00:00:02+00:00 \n");
}

TEST_F(LogSinkTest, LineThatFillsTheFileToExactlyFiveMibIsAppended) {
  const std::string message = "[t] boundary";
  const std::size_t line_bytes = stamp_bytes + 1 + message.size() + 1;
  // The line takes 25 + 1 + 12 + 1 = 39 bytes, so the old content is 5242841 bytes and the sum is
  // exactly 5242880. The limit is inclusive, so the file is extended and not rewritten.
  const std::string old = filler(5242880 - line_bytes);
  write_bytes(day_file("2026-01-05"), old);
  ASSERT_TRUE(append_daily_log(*sink_, at(2026, 1, 5, 8, 0, 0), message, false));
  const std::string content = read_big(day_file("2026-01-05"));
  const std::string line = "2026-01-05T08:00:00+00:00 [t] boundary\n";
  ASSERT_EQ(content.size(), 5242880u);
  // Compared as a plain truth value, so a failure does not print megabytes of text.
  EXPECT_TRUE(std::string_view(content).substr(0, old.size()) == old);
  EXPECT_EQ(content.substr(old.size()), line);
}

TEST_F(LogSinkTest, OneByteMoreRewritesTheFileAsItsLastHalfFromTheNextLineStart) {
  const std::string message = "[t] boundary";
  const std::size_t line_bytes = stamp_bytes + 1 + message.size() + 1;
  // One byte more than in the test before: 5242842 + 39 = 5242881, which is over the limit.
  const std::string old = filler(5242880 - line_bytes + 1);
  write_bytes(day_file("2026-01-05"), old);
  ASSERT_TRUE(append_daily_log(*sink_, at(2026, 1, 5, 8, 0, 0), message, false));

  const std::string content = read_big(day_file("2026-01-05"));
  const std::string line = "2026-01-05T08:00:00+00:00 [t] boundary\n";
  ASSERT_TRUE(content.ends_with(line));
  const std::string kept = content.substr(0, content.size() - line.size());
  // The kept part is a suffix of the old content shorter than 2.5 MiB that
  // starts at a line start, right after the first newline of the last
  // 2.5 MiB.
  EXPECT_TRUE(old.ends_with(kept));
  // Strictly less, because at least the newline that ends the broken first line is dropped.
  EXPECT_LT(kept.size(), 2621440u);
  // Here 5242842 - 2621440 = 2621402. The kept part starts after the first newline found from that
  // position on.
  const std::size_t tail_start = old.size() - 2621440;
  EXPECT_EQ(old.size() - kept.size(), old.find('\n', tail_start) + 1);
  EXPECT_TRUE(kept.starts_with("2026-01-05T00:00:00+00:00 [old] filler line "));
  const auto names = std::vector<fs::path>(fs::directory_iterator(logs()), fs::directory_iterator());
  EXPECT_EQ(names.size(), 1u);  // no temporary file left
}

TEST_F(LogSinkTest, RewriteOfATailWithoutNewlineKeepsItWholeFromACharacterBoundary) {
  // One endless line of three-byte characters: the last 2.5 MiB start
  // inside a character, so the kept part starts at the next one.
  std::string old;
  old.reserve(5242880);
  while (old.size() + 3 <= 5242880 - 10) old += "中";
  // The old text is 5242869 bytes, and the line of 36 bytes takes it over the limit. Its last half
  // would start at 2621429, on the third byte of a character, so the kept part starts at 2621430
  // and is 2621439 bytes long. With no newline to look for, dropping up to the next line start
  // would have lost everything.
  write_bytes(day_file("2026-01-05"), old);
  ASSERT_TRUE(append_daily_log(*sink_, at(2026, 1, 5, 8, 0, 0), "[t] after", false));

  const std::string content = read_big(day_file("2026-01-05"));
  const std::string line = "2026-01-05T08:00:00+00:00 [t] after\n";
  ASSERT_TRUE(content.ends_with(line));
  const std::string kept = content.substr(0, content.size() - line.size());
  EXPECT_TRUE(old.ends_with(kept));
  EXPECT_LE(kept.size(), 2621440u);
  EXPECT_GE(kept.size(), 2621440u - 2);
  EXPECT_EQ(kept.size() % 3, 0u);
}

TEST_F(LogSinkTest, FileAlreadyOverFiveMibIsReplacedByTheLineAlone) {
  // The old content is past the limit before the line is added, and in that case none of it is
  // kept, unlike a file that the new line pushes over.
  write_bytes(day_file("2026-01-05"), filler(5242881));
  ASSERT_TRUE(append_daily_log(*sink_, at(2026, 1, 5, 8, 0, 0), "[t] fresh", true));
  EXPECT_EQ(read_bytes(day_file("2026-01-05")), "2026-01-05T08:00:00+00:00 [t] fresh\n");
}

TEST_F(LogSinkTest, OldAndFutureFilesArePrunedAndOtherNamesNeverTouched) {
  for (const char* name : {"2026-01-05.log", "2026-01-05.log.bak", "notes.log", "2026-13-45.log",
                           "2026-01-13.log", "2025-12-31.log"}) {
    write_bytes(logs() / name, "kept?\n");
  }
  // A folder and a link with old, valid daily names: pruning takes regular files and must neither
  // remove these nor follow the link.
  fs::create_directory(logs() / "2025-01-01.log");
  write_bytes(dir_ / "elsewhere.log", "outside");
  fs::create_symlink(dir_ / "elsewhere.log", logs() / "2025-01-02.log");

  // Dated 2026-01-11: 2026-01-05 is six days back and stays; the file of
  // 2026-01-13 lies in the future and goes, as do the older ones.
  ASSERT_TRUE(append_daily_log(*sink_, at(2026, 1, 11), "[t] day 11", true));
  EXPECT_TRUE(fs::exists(logs() / "2026-01-05.log"));
  EXPECT_FALSE(fs::exists(logs() / "2026-01-13.log"));
  EXPECT_FALSE(fs::exists(logs() / "2025-12-31.log"));

  ASSERT_TRUE(append_daily_log(*sink_, at(2026, 1, 12), "[t] day 12", true));
  // The same file is now seven days back and goes. The window is therefore the day of the line and
  // the six days before it.
  EXPECT_FALSE(fs::exists(logs() / "2026-01-05.log"));
  EXPECT_TRUE(fs::exists(logs() / "2026-01-11.log"));
  EXPECT_TRUE(fs::exists(logs() / "2026-01-12.log"));
  for (const char* name : {"2026-01-05.log.bak", "notes.log", "2026-13-45.log"}) {
    EXPECT_EQ(read_bytes(logs() / name), "kept?\n") << name;
  }
  EXPECT_TRUE(fs::is_directory(logs() / "2025-01-01.log"));
  EXPECT_TRUE(fs::is_symlink(logs() / "2025-01-02.log"));
  EXPECT_EQ(read_bytes(dir_ / "elsewhere.log"), "outside");
}

TEST_F(LogSinkTest, ConcurrentLinesAreWrittenWhole) {
  constexpr int per_thread = 100;
  auto writer = [&](char tag) {
    for (int i = 0; i < per_thread; ++i) {
      std::string message = std::string("[t") + tag + "] " + std::to_string(i) + " ";
      for (int k = 0; k < 100; ++k) message += tag, message += ' ';
      ASSERT_TRUE(append_daily_log(*sink_, at(2026, 1, 5), message, true));
    }
  };
  std::thread first(writer, 'a');
  // Both threads append to one sink and one file, so a line that was not written in one piece
  // would show up as mixed letters.
  std::thread second(writer, 'b');
  first.join();
  second.join();
  const auto lines = split_lines(read_bytes(day_file("2026-01-05")));
  ASSERT_EQ(lines.size(), 2u * per_thread);
  int next[2] = {0, 0};
  for (const auto& line : lines) {
    // Byte 26 is the bracket, 27 the t and 28 the letter of the thread.
    const char tag = line[stamp_bytes + 3];
    ASSERT_TRUE(tag == 'a' || tag == 'b') << line;
    const int index = tag - 'a';
    // Each thread has its own counter, so its lines must appear in the order it wrote them, while
    // the two threads may interleave in any way.
    std::string expected = std::string("[t") + tag + "] " + std::to_string(next[index]++) + " ";
    for (int k = 0; k < 100; ++k) expected += tag, expected += ' ';
    EXPECT_EQ(line.substr(stamp_bytes + 1), expected);
  }
  EXPECT_EQ(next[0], per_thread);
  EXPECT_EQ(next[1], per_thread);
  // Fifty of these lines need less than 12000 bytes, so the count limits the tail here and not its
  // size in bytes.
  EXPECT_EQ(split_lines(sink_->tail()).size(), 50u);
}

TEST_F(LogSinkTest, TailKeepsTheLastFiftyLinesAndOnlyFlaggedOnes) {
  for (int i = 1; i <= 60; ++i) {
    ASSERT_TRUE(append_daily_log(*sink_, at(2026, 1, 5, 0, 0, i % 60), "[t] line " + std::to_string(i), true));
  }
  ASSERT_TRUE(append_daily_log(*sink_, at(2026, 1, 5), "[t] file only", false));
  const auto tail = split_lines(sink_->tail());
  ASSERT_EQ(tail.size(), 50u);
  for (int i = 11; i <= 60; ++i) {
    EXPECT_TRUE(tail[static_cast<std::size_t>(i - 11)].ends_with(" [t] line " + std::to_string(i)));
  }
  EXPECT_EQ(sink_->tail().find("file only"), std::string::npos);
  EXPECT_NE(read_bytes(day_file("2026-01-05")).find("[t] file only\n"), std::string::npos);
  EXPECT_FALSE(sink_->tail().ends_with("\n"));

  clear_log_tail(*sink_);
  EXPECT_EQ(sink_->tail(), "");
}

TEST_F(LogSinkTest, LongMessageLeavesATailCutAtACharacterBoundary) {
  ASSERT_TRUE(append_daily_log(*sink_, at(2026, 1, 5), "[t] before", true));
  std::string message = "[t] ";
  while (message.size() < 20000) message += "中 ";
  ASSERT_TRUE(append_daily_log(*sink_, at(2026, 1, 5), message, true));
  const std::string tail = sink_->tail();
  // Skipping the rest of a three-byte character costs at most two bytes below the cap of 16384.
  EXPECT_LE(tail.size(), 16384u);
  EXPECT_GE(tail.size(), 16382u);
  // The long message alone fills the tail, so the earlier line and even the stamp of this one are
  // gone.
  EXPECT_TRUE(message.ends_with(tail));
  // In UTF-8 a byte of the form 10xxxxxx continues a character, so the tail may not begin with
  // one.
  EXPECT_NE(static_cast<unsigned char>(tail[0]) & 0xC0, 0x80);
}

TEST_F(LogSinkTest, RememberedNamesAreUniqueIgnoringAsciiCaseAndBounded) {
  remember_unique_name_ci(*sink_, "");
  // An empty name and one of 4097 bytes are dropped without an error; 4096 bytes is the longest
  // that is kept.
  remember_unique_name_ci(*sink_, std::string(4097, 'n'));
  remember_unique_name_ci(*sink_, std::string(4096, 'n'));
  remember_unique_name_ci(*sink_, "D:\\Games\\Éa");
  // The spelling that was remembered first stays.
  remember_unique_name_ci(*sink_, "d:\\GAMES\\Éa");   // equal ignoring ASCII case
  remember_unique_name_ci(*sink_, "d:\\games\\éa");   // É and é differ outside ASCII
  EXPECT_EQ(sink_->remembered_names(),
            (std::vector<std::string>{std::string(4096, 'n'), "D:\\Games\\Éa", "d:\\games\\éa"}));
  for (int i = 0; i < 300; ++i) remember_unique_name_ci(*sink_, "/games/" + std::to_string(i));
  const auto names = sink_->remembered_names();
  ASSERT_EQ(names.size(), 256u);
  // Three names were already held, so 253 more fit, /games/0 to /games/252. Once 256 are held, new
  // names are ignored and no old one makes room.
  EXPECT_EQ(names.back(), "/games/252");
}

TEST_F(LogSinkTest, LinkedLogsFolderOrFileIsRefusedAndNothingWritten) {
  TempDir other;
  // The sink was opened while logs was a real folder. Swapping it afterwards shows that each
  // append has to check the path again.
  fs::remove(logs());
  fs::create_directory_symlink(other.path(), logs());
  auto folder = append_daily_log(*sink_, at(2026, 1, 5), "[t] x", true);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "诊断路径含重解析点");
  EXPECT_TRUE(fs::is_empty(other.path()));

  fs::remove(logs());
  fs::create_directory(logs());
  write_bytes(other / "target", "");
  fs::create_symlink(other / "target", day_file("2026-01-05"));
  auto file = append_daily_log(*sink_, at(2026, 1, 5), "[t] x", true);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "诊断路径含重解析点");
  EXPECT_EQ(read_bytes(other / "target"), "");
  // A refused line must not enter the tail either, although the flag asked for it.
  EXPECT_EQ(sink_->tail(), "");
}

TEST_F(LogSinkTest, FailuresAreReturnedAsTexts) {
  platform::ScopedFaults faults;
  // A path whose check cannot read the metadata is refused with its text.
  write_bytes(day_file("2026-01-05"), "earlier\n");
  platform::arm_fault(platform::FsOp::metadata, day_file("2026-01-05"), 5);
  auto unreadable = append_daily_log(*sink_, at(2026, 1, 5, 0, 0, 0), "[t] lost", true);
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().find("(os error 5)"), std::string::npos) << unreadable.error();
  EXPECT_EQ(sink_->tail(), "");

  // The same call succeeds without any disarming, so an armed fault fires once.
  ASSERT_TRUE(append_daily_log(*sink_, at(2026, 1, 5, 0, 0, 0), "[t] a", true));
  EXPECT_EQ(read_bytes(day_file("2026-01-05")), "earlier\n2026-01-05T00:00:00+00:00 [t] a\n");

  // An append that cannot open the file fails and leaves the tail alone.
  platform::arm_fault(platform::FsOp::open_write, day_file("2026-01-05"), 32);
  auto busy = append_daily_log(*sink_, at(2026, 1, 5, 0, 0, 1), "[t] b", true);
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().find("(os error 32)"), std::string::npos) << busy.error();
  // The one line is "[t] a"; the failed "[t] b" did not get in.
  EXPECT_EQ(split_lines(sink_->tail()).size(), 1u);

  // A listing failure while pruning is reported after the line is written.
  platform::arm_fault(platform::FsOp::list_dir, logs(), 5);
  // Here an error does not mean that nothing was written: the line is in the file and in the tail,
  // so a caller that tried again would write it twice.
  auto listing = append_daily_log(*sink_, at(2026, 1, 5, 0, 0, 2), "[t] c", true);
  ASSERT_FALSE(listing);
  EXPECT_NE(listing.error().find("(os error 5)"), std::string::npos);
  EXPECT_TRUE(read_bytes(day_file("2026-01-05")).ends_with("[t] c\n"));
  EXPECT_TRUE(sink_->tail().ends_with("[t] c"));
}

}  // namespace
}  // namespace ridod::log

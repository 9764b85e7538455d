#include "platform/watched_pages.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/crash_capture.hpp"
#include "support/child_process.hpp"
#include "support/own_process_case.hpp"
#include "support/temp_dir.hpp"

namespace ridod::platform {
namespace {

using ridod::testing::read_bytes;
using ridod::testing::run_in_child;
using ridod::testing::TempDir;

constexpr std::size_t block = std::size_t{40} << 20;  // served from fresh mapped pages

struct Freed {
  void operator()(unsigned char* p) const {
    stop_watching_page_writes();
    std::free(p);
  }
};

std::unique_ptr<unsigned char, Freed> fresh_block() {
  return std::unique_ptr<unsigned char, Freed>(static_cast<unsigned char*>(std::calloc(block, 1)));
}

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// Every byte is `value`: the first is, and each equals the next.
bool all_are(const unsigned char* p, std::size_t len, unsigned char value) {
  return len == 0 || (p[0] == value && std::memcmp(p, p + 1, len - 1) == 0);
}

// A watched range inside a larger block, written in several ways between
// clearings: each time the range reads as zeros afterwards, and the bytes
// around it keep what was written there.
TEST(WatchedPages, ClearingZeroesEveryWriteInsideTheRangeAndNothingOutside) {
  const std::size_t page = page_size();
  struct Write {
    std::size_t at;
    std::size_t len;
  };
  struct Case {
    const char* what;
    std::size_t from;  // the watched range within the block
    std::size_t len;
    std::vector<Write> writes;  // relative to the range
  };
  const Case cases[] = {
      {"one byte in one page", 3 * page, 16 * page, {{5 * page + 7, 1}}},
      {"the partial pages at both ends", 100, 8 * page, {{0, 10}, {8 * page - 10, 10}}},
      {"one page written twice", 0, 4 * page, {{page, 1}, {page + 99, 300}}},
      {"a write across pages", 17, 32 * page, {{3 * page - 5, 2 * page + 10}}},
      {"pages far apart", 0, std::size_t{16} << 20, {{0, 1}, {(std::size_t{8} << 20) + 3, 2}, {(16u << 20) - 1, 1}}},
      {"a range inside one page", 10, 100, {{0, 100}}},
      {"the limit's worth of pages", 0, (watched_pages_max + 8) * page,
       {{0, watched_pages_max * page}}},
  };
  for (const auto& c : cases) {
    auto memory = fresh_block();
    ASSERT_TRUE(memory);
    unsigned char* p = memory.get();
    std::memset(p, 0xAB, c.from);
    std::memset(p + c.from + c.len, 0xAB, block - c.from - c.len);
    ASSERT_EQ(watch_page_writes(p + c.from, c.len), PageWatch::watching) << c.what;
    for (int round = 0; round < 3; ++round) {
      for (const auto& w : c.writes) std::memset(p + c.from + w.at, 0x40 + round, w.len);
      EXPECT_EQ(p[c.from + c.writes.front().at], 0x40 + round) << c.what;
      ASSERT_EQ(clear_written_pages(), WrittenPages::cleared) << c.what << " round " << round;
      EXPECT_TRUE(all_are(p + c.from, c.len, 0)) << c.what << " round " << round;
      EXPECT_TRUE(all_are(p, c.from, 0xAB)) << c.what;
      EXPECT_TRUE(all_are(p + c.from + c.len, block - c.from - c.len, 0xAB)) << c.what;
    }
  }
}

// One page more than the limit ends the watch: every byte written stays as
// written, the whole range is writable, and clearing says the writes are
// unknown until the range is cleared another way and watched again.
TEST(WatchedPages, WritingMorePagesThanTheLimitEndsTheWatchAndKeepsEveryByte) {
  const std::size_t page = page_size();
  auto memory = fresh_block();
  ASSERT_TRUE(memory);
  unsigned char* p = memory.get();
  const std::size_t len = (watched_pages_max + 50) * page;
  ASSERT_EQ(watch_page_writes(p, len), PageWatch::watching);
  // The first write is in the partial page before the first whole one.
  const std::size_t writes = watched_pages_max + 2;
  for (std::size_t i = 0; i < writes; ++i) p[i * page + 1] = static_cast<unsigned char>(i | 1);
  p[len - page] = 0x77;  // a whole page, written after the watch ended
  for (std::size_t i = 0; i < writes; ++i) ASSERT_EQ(p[i * page + 1], static_cast<unsigned char>(i | 1));
  EXPECT_EQ(clear_written_pages(), WrittenPages::unknown);
  EXPECT_EQ(p[len - page], 0x77);
  EXPECT_EQ(clear_written_pages(), WrittenPages::unknown) << "until watched again";
  std::memset(p, 0, len);
  ASSERT_EQ(watch_page_writes(p, len), PageWatch::watching);
  p[3 * page] = 1;
  EXPECT_EQ(clear_written_pages(), WrittenPages::cleared);
  EXPECT_EQ(p[3 * page], 0);
}

// Stopped, the range is writable with nothing to resolve, and clearing has
// nothing to go by.
TEST(WatchedPages, AStoppedWatchLeavesTheRangeWritableAndItsBytesAsTheyWere) {
  const std::size_t page = page_size();
  auto memory = fresh_block();
  ASSERT_TRUE(memory);
  unsigned char* p = memory.get();
  ASSERT_EQ(watch_page_writes(p, 64 * page), PageWatch::watching);
  p[2 * page] = 9;
  stop_watching_page_writes();
  EXPECT_EQ(p[2 * page], 9);
  for (std::size_t i = 0; i < 64; ++i) p[i * page] = 5;
  EXPECT_EQ(p[40 * page], 5);
  EXPECT_EQ(clear_written_pages(), WrittenPages::unknown);
}

// The system does not fault on the program's behalf: a system call asked
// to write into a watched page not yet written fails and leaves it as it
// was, and once the program has written the page the same call succeeds.
// The decoder never hands its memory to one; it copies in and out with
// its own writes.
TEST(WatchedPages, ASystemCallWritingIntoAnUnwrittenWatchedPageFails) {
  const std::size_t page = page_size();
  TempDir dir;
  const auto source = dir.path() / "source";
  const std::string text = "from the disk";
  ridod::testing::write_bytes(source, text);
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto memory = fresh_block();
  ASSERT_TRUE(memory);
  unsigned char* p = memory.get();
  ASSERT_EQ(watch_page_writes(p, 16 * page), PageWatch::watching);
  unsigned char* target = p + 4 * page;
  errno = 0;
  EXPECT_EQ(::pread(fd, target, text.size(), 0), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_TRUE(all_are(target, text.size(), 0));
  target[0] = 1;  // the program's own first write
  EXPECT_EQ(::pread(fd, target, text.size(), 0), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(std::memcmp(target, text.data(), text.size()), 0);
  EXPECT_EQ(clear_written_pages(), WrittenPages::cleared);
  EXPECT_TRUE(all_are(target, page, 0));
  ::close(fd);
}

// One block is watched at a time, process-wide: watching another ends the
// first one's watch (writable again, to the program and to the system, its
// bytes as they were, and no later clearing touches it), and a first write
// from any thread is the watch's.
TEST(WatchedPages, WatchingASecondBlockEndsTheWatchOfTheFirst) {
  const std::size_t page = page_size();
  auto first = fresh_block();
  auto second = fresh_block();
  ASSERT_TRUE(first && second);
  unsigned char* a = first.get();
  unsigned char* b = second.get();
  ASSERT_EQ(watch_page_writes(a, 16 * page), PageWatch::watching);
  a[2 * page] = 3;
  ASSERT_EQ(watch_page_writes(b, 16 * page), PageWatch::watching);
  a[5 * page] = 4;
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ASSERT_EQ(::write(pipe_ends[1], "xy", 2), 2);
  EXPECT_EQ(::read(pipe_ends[0], a + 9 * page, 2), 2) << "the first block is no longer watched";
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  std::thread([b, page] { b[7 * page] = 6; }).join();
  EXPECT_EQ(b[7 * page], 6);
  EXPECT_EQ(clear_written_pages(), WrittenPages::cleared);
  EXPECT_EQ(b[7 * page], 0);
  EXPECT_EQ(a[2 * page], 3);
  EXPECT_EQ(a[5 * page], 4);
  EXPECT_EQ(std::memcmp(a + 9 * page, "xy", 2), 0);
}

// A fault that is not a first write to a watched page reaches the handler
// that was there before, whether the watch's handler was installed over it
// or it was installed over the watch's. The crash capture is the one the
// program has: a crash while a block is watched still leaves its note.
TEST(WatchedPages, OtherFaultsStillReachTheHandlerBeforeAndTheCrashCapture) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::only_thread);
  const std::size_t page = page_size();
  auto unwatched_fault = [page] {
    void* none = ::mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile char*>(none) = 1;
  };
  // A handler of the test's own, then the watch.
  auto before = run_in_child([&] {
    struct sigaction action {};
    action.sa_handler = [](int) { _exit(42); };
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSEGV, &action, nullptr) != 0) return 1;
    auto memory = fresh_block();
    if (watch_page_writes(memory.get(), 8 * page) != PageWatch::watching) return 2;
    memory.get()[3 * page] = 1;
    if (clear_written_pages() != WrittenPages::cleared || memory.get()[3 * page] != 0) return 3;
    unwatched_fault();
    return 4;
  });
  EXPECT_TRUE(before.exited);
  EXPECT_EQ(before.code, 42);

  // The crash capture armed while a block is watched, over the watch's
  // handler: watched writes go on, a crash is captured.
  TempDir dir;
  const auto note = dir.path() / "crash.note";
  auto captured = run_in_child([&] {
    auto memory = fresh_block();
    if (watch_page_writes(memory.get(), 8 * page) != PageWatch::watching) return 2;
    if (!arm_crash_capture(note)) return 5;
    memory.get()[3 * page] = 1;
    memory.get()[5 * page] = 1;
    if (clear_written_pages() != WrittenPages::cleared || memory.get()[5 * page] != 0) return 3;
    unwatched_fault();
    return 4;
  });
  EXPECT_FALSE(captured.exited) << captured.code;
  EXPECT_EQ(captured.signal, SIGSEGV);
  EXPECT_NE(read_bytes(note).find("message fatal signal SIGSEGV"), std::string::npos);

  // The capture armed first, the watch's handler over it.
  const auto second = dir.path() / "second.note";
  auto passed_on = run_in_child([&] {
    if (!arm_crash_capture(second)) return 5;
    auto memory = fresh_block();
    if (watch_page_writes(memory.get(), 8 * page) != PageWatch::watching) return 2;
    memory.get()[6 * page] = 1;
    if (clear_written_pages() != WrittenPages::cleared) return 3;
    unwatched_fault();
    return 4;
  });
  EXPECT_FALSE(passed_on.exited) << passed_on.code;
  EXPECT_EQ(passed_on.signal, SIGSEGV);
  EXPECT_NE(read_bytes(second).find("message fatal signal SIGSEGV"), std::string::npos);
}

}  // namespace
}  // namespace ridod::platform

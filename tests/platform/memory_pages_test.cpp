#include "platform/memory_pages.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace ridod::platform {
namespace {

constexpr std::size_t block = std::size_t{40} << 20;  // served from fresh mapped pages

struct Freed {
  void operator()(unsigned char* p) const { std::free(p); }
};

std::unique_ptr<unsigned char, Freed> fresh_block() {
  return std::unique_ptr<unsigned char, Freed>(static_cast<unsigned char*>(std::calloc(block, 1)));
}

// Writes `value` over every `stride`-th run of `run` bytes, leaving the
// pages between untouched (never faulted in).
void scribble(unsigned char* p, std::size_t len, std::size_t stride, std::size_t run, unsigned char value) {
  for (std::size_t at = 0; at < len; at += stride) std::memset(p + at, value, std::min(run, len - at));
}

bool all_are(const unsigned char* p, std::size_t len, unsigned char value) {
  return std::all_of(p, p + len, [value](unsigned char b) { return b == value; });
}

// Ranges that start and end inside pages and on their edges, over memory
// written in runs, partly resident and partly never touched: afterwards the
// range reads as zeros and the bytes around it are as they were.
TEST(MemoryPages, ClearingZeroesTheRangeAndNothingElse) {
  struct Case {
    std::size_t from;
    std::size_t len;
    std::size_t stride;
    bool written_again;
  };
  const Case cases[] = {
      {0, block, 65'536, false},         {123, (8u << 20) + 77, 200'000, false}, {4096, 3 * 4096, 4096, false},
      {5, 10, 4096, false},              {4095, 2, 4096, false},                {777, (16u << 20), 1 << 20, true},
      {0, (1u << 20), 4096, true},       {1, 0, 4096, false},
      // Resident pages one in seven, nine and seventeen: runs shorter and
      // longer than the eight pages compared at a time, at every offset.
      {0, block, 7 * 4096, false},       {3 * 4096 + 5, (5u << 20) + 9, 9 * 4096, false},
      {4096, block - 8192, 17 * 4096, true},
  };
  for (const auto& c : cases) {
    auto memory = fresh_block();
    ASSERT_TRUE(memory);
    unsigned char* p = memory.get();
    scribble(p, block, c.stride, 3000, 0xAB);
    std::unique_ptr<unsigned char[]> before(new unsigned char[block]);
    std::memcpy(before.get(), p, block);
    // A second computation's writes over the first's, at another stride.
    if (c.written_again) scribble(p + c.from, c.len, c.stride * 2, 100, 0xCD);
    clear_pages(p + c.from, c.len);
    EXPECT_TRUE(all_are(p + c.from, c.len, 0)) << c.from << " " << c.len;
    EXPECT_EQ(std::memcmp(p, before.get(), c.from), 0) << c.from << " " << c.len;
    std::size_t end = c.from + c.len;
    EXPECT_EQ(std::memcmp(p + end, before.get() + end, block - end), 0) << c.from << " " << c.len;
  }
}

// Memory cleared stays usable: written and cleared again, it reads back
// what was written, then zeros.
TEST(MemoryPages, ClearedMemoryIsWrittenAndClearedAgain) {
  auto memory = fresh_block();
  ASSERT_TRUE(memory);
  unsigned char* p = memory.get();
  for (int round = 0; round < 3; ++round) {
    auto value = static_cast<unsigned char>(0x10 + round);
    scribble(p, block, 300'000 + 4096 * static_cast<std::size_t>(round), 9000, value);
    EXPECT_EQ(p[0], value);
    clear_pages(p, block);
    EXPECT_TRUE(all_are(p, block, 0)) << round;
  }
}

// How many of the whole pages inside [p, p + len) are in memory.
std::size_t resident_pages(unsigned char* p, std::size_t len, std::size_t& whole) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t from = (start + page - 1) / page * page;
  const std::uintptr_t to = (start + len) / page * page;
  whole = to > from ? (to - from) / page : 0;
  std::vector<unsigned char> in(whole);
  if (whole == 0 || ::mincore(reinterpret_cast<void*>(from), to - from, in.data()) != 0) return 0;
  return static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char b) { return (b & 1u) != 0; }));
}

// Populating a range of fresh memory brings every whole page inside it in
// and changes no byte, written or not; a range outside stays out.
TEST(MemoryPages, PopulatingBringsTheWholePagesInAndChangesNoByte) {
  auto memory = fresh_block();
  ASSERT_TRUE(memory);
  unsigned char* p = memory.get();
  const std::size_t from = 123;
  const std::size_t len = (8u << 20) + 77;
  scribble(p + from, len, 1 << 20, 5000, 0xAB);
  std::unique_ptr<unsigned char[]> before(new unsigned char[len]);
  std::memcpy(before.get(), p + from, len);
  std::size_t whole = 0;
  const std::size_t away = block / 2;
  ASSERT_EQ(resident_pages(p + away, 1u << 20, whole), 0u) << "fresh memory arrives untouched";
  populate_pages(p + from, len);
  EXPECT_EQ(resident_pages(p + from, len, whole), whole);
  EXPECT_GT(whole, 2000u);
  EXPECT_EQ(std::memcmp(p + from, before.get(), len), 0);
  EXPECT_EQ(resident_pages(p + away, 1u << 20, whole), 0u);
}

}  // namespace
}  // namespace ridod::platform

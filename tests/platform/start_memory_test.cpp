#include "platform/start_memory.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace ridod::platform {
namespace {

// A mapping of this test program's own file, as /proc/self/smaps lists it.
struct Mapping {
  std::uintptr_t from = 0;
  std::uintptr_t to = 0;
  std::string permissions;
  long rss_kib = 0;
};

std::vector<Mapping> own_mappings() {
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::ifstream smaps("/proc/self/smaps");
  std::vector<Mapping> found;
  bool in_own = false;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      std::string permissions, offset, device, inode, path;
      fields >> permissions >> offset >> device >> inode;
      std::getline(fields >> std::ws, path);
      in_own = path == self;
      if (in_own) {
        Mapping m;
        m.from = std::stoull(first.substr(0, first.find('-')), nullptr, 16);
        m.to = std::stoull(first.substr(first.find('-') + 1), nullptr, 16);
        m.permissions = permissions;
        found.push_back(m);
      }
    } else if (in_own && first == "Rss:") {
      fields >> found.back().rss_kib;
    }
  }
  return found;
}

long resident_kib(const std::vector<Mapping>& mappings, char kind) {
  long total = 0;
  for (const auto& m : mappings) {
    const bool writable = m.permissions[1] == 'w';
    const bool executable = m.permissions[2] == 'x';
    if ((kind == 'x' && executable) || (kind == 'w' && writable)) total += m.rss_kib;
  }
  return total;
}

// Data the loader relocated or the program changed lives in writable
// pages; dropping those would lose it.
int changed_at_run_time = 1;
const char* const relocated_pointer = "relocated";
constexpr std::array<std::uint32_t, 8> read_only_table{2, 3, 5, 7, 11, 13, 17, 19};

TEST(StartMemory, CodePagesLeaveTheProcessAndComeBackOnUse) {
  changed_at_run_time = 41;
  const auto before = own_mappings();
  ASSERT_FALSE(before.empty());
  const long code_before = resident_kib(before, 'x');
  ASSERT_GT(code_before, 64);
  const long written_before = resident_kib(before, 'w');

  const ReleasedStartMemory released = release_start_memory();
  const auto after = own_mappings();
  EXPECT_GT(released.code_bytes, 0u);
  // Reading smaps ran code again, which came back; far less than before.
  EXPECT_LT(resident_kib(after, 'x'), code_before / 2) << code_before;
  // Writable pages are never given back.
  EXPECT_GE(resident_kib(after, 'w'), written_before);

  // Everything reads as before: changed data, relocated pointers, tables.
  ++changed_at_run_time;
  EXPECT_EQ(changed_at_run_time, 42);
  EXPECT_STREQ(relocated_pointer, "relocated");
  std::uint32_t sum = 0;
  for (auto v : read_only_table) sum += v;
  EXPECT_EQ(sum, 77u);
  // And code runs: the whole test framework goes on after this.
  std::ostringstream text;
  text << 6 * 7;
  EXPECT_EQ(text.str(), "42");
}

// Freed heap memory goes back to the system; what is still allocated stays.
// The sanitizer build's allocator keeps its own heaps, which the C
// library's trim does not reach: there only what is kept is checked.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool heap_is_the_c_librarys = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool heap_is_the_c_librarys = false;
#else
constexpr bool heap_is_the_c_librarys = true;
#endif
#else
constexpr bool heap_is_the_c_librarys = true;
#endif

TEST(StartMemory, HeapKeepsWhatIsAllocated) {
  std::vector<std::unique_ptr<std::string>> kept;
  std::vector<std::unique_ptr<std::string>> dropped;
  // Blocks under the allocator's own mapping size, each between two kept
  // ones: freed, their whole pages sit inside the heap until trimmed.
  for (int i = 0; i < 500; ++i) {
    kept.push_back(std::make_unique<std::string>(300, static_cast<char>('a' + i % 26)));
    dropped.push_back(std::make_unique<std::string>(64 * 1024, 'z'));
  }
  dropped.clear();
  const bool trimmed = release_start_memory().heap_trimmed;
  if (heap_is_the_c_librarys) {
    EXPECT_TRUE(trimmed);
  }
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(*kept[static_cast<std::size_t>(i)], std::string(300, static_cast<char>('a' + i % 26)));
  }
}

}  // namespace
}  // namespace ridod::platform

#include "platform/start_memory.hpp"
#include "support/own_process_case.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ridod::platform {
namespace {

// A mapping of this test program's own file (or of the file a path ends
// with), as /proc/self/smaps lists it.
struct Mapping {
  std::uintptr_t from = 0;
  std::uintptr_t to = 0;
  std::string permissions;
  long rss_kib = 0;
};

std::vector<Mapping> own_mappings(const std::string& file_name = {}) {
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
      in_own = file_name.empty() ? path == self : std::filesystem::path(path).filename() == file_name;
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
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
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

// The back end's libraries are known by their file names, whatever their
// folder and version; a library of the window's is not one of them.
TEST(StartMemory, TheBackEndsLibrariesAreKnownByTheirNames) {
  const struct {
    const char* path;
    bool back_end;
  } cases[] = {
      {"/usr/lib/x86_64-linux-gnu/libcrypto.so.3", true},
      {"/usr/lib/x86_64-linux-gnu/libssl.so.3", true},
      {"/usr/lib/x86_64-linux-gnu/libcurl.so.4.8.0", true},
      {"/usr/lib/x86_64-linux-gnu/libgnutls.so.30.34.3", true},
      {"libyaml-cpp.so.0.7", true},
      {"/opt/lib/libpugixml.so", true},
      {"/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0", false},
      {"/usr/lib/x86_64-linux-gnu/libgtk-3.so.0", false},
      {"/usr/lib/x86_64-linux-gnu/libicuuc.so.72.1", false},
      {"/usr/lib/x86_64-linux-gnu/libcryptopp.so.8", false},
      {"/usr/lib/libcrypto", false},
      {"linux-vdso.so.1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_back_end_library(c.path), c.back_end) << c.path;
}

// A back end library's code leaves the process with the program's and
// comes back as it is called again: its digests still come out right.
TEST(StartMemory, ABackEndLibrarysCodePagesLeaveAndComeBackOnUse) {
  void* crypto = dlopen("libcrypto.so.3", RTLD_NOW);
  if (crypto == nullptr) GTEST_SKIP() << "libcrypto.so.3 is not installed";
  using Digest = unsigned char* (*)(const unsigned char*, std::size_t, unsigned char*);
  const auto sha256 = reinterpret_cast<Digest>(dlsym(crypto, "SHA256"));
  ASSERT_NE(sha256, nullptr);
  const auto digest_of_abc = [&] {
    unsigned char out[32] = {};
    sha256(reinterpret_cast<const unsigned char*>("abc"), 3, out);
    std::string hex;
    for (unsigned char b : out) {
      static constexpr char digits[] = "0123456789abcdef";
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    return hex;
  };
  const std::string expected = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(digest_of_abc(), expected);
  const long code_before = resident_kib(own_mappings("libcrypto.so.3"), 'x');
  ASSERT_GT(code_before, 16);

  (void)release_start_memory();
  EXPECT_LT(resident_kib(own_mappings("libcrypto.so.3"), 'x'), code_before) << code_before;
  EXPECT_EQ(digest_of_abc(), expected);
  dlclose(crypto);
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

// The start's tail is over once a whole window went by with the process
// all but idle; each row is a series of looks (milliseconds of the clock,
// milliseconds of processor time used so far) and the look from which on
// the watch answers quiet (-1: never). Limits: a 500 ms window, 10 ms of
// processor time.
TEST(StartMemory, TheStartsTailIsOverOnceAWholeWindowWentByAllButIdle) {
  using std::chrono::milliseconds;
  const struct {
    const char* what;
    std::vector<std::pair<int, int>> looks;
    int first_quiet;
  } cases[] = {
      {"idle from the first look: quiet once a window has gone by", {{0, 40}, {100, 40}, {400, 40}, {500, 40}, {600, 40}}, 3},
      {"busy, then idle for a window", {{0, 0}, {100, 50}, {200, 90}, {300, 91}, {600, 92}, {700, 95}, {800, 97}}, 5},
      {"work of the allowance or more in every window is no quiet",
       {{0, 0}, {250, 5}, {500, 10}, {750, 15}, {1000, 20}, {1250, 25}}, -1},
      {"a burst inside the window keeps it from being quiet",
       {{0, 0}, {100, 1}, {300, 30}, {600, 31}, {800, 32}, {900, 33}}, 4},
      {"looks far apart: the window is measured from the last look before it",
       {{0, 0}, {2000, 5}, {4000, 9}}, 1},
      {"processor time that runs back starts the window again", {{0, 50}, {100, 60}, {200, 10}, {600, 10}, {700, 10}}, 4},
      {"nothing looked at yet but one look", {{0, 0}}, -1},
  };
  for (const auto& c : cases) {
    StartTailWatch watch({.window = milliseconds(500), .allowance = milliseconds(10)});
    const StartTailWatch::Clock::time_point origin{};
    int first_quiet = -1;
    for (std::size_t i = 0; i < c.looks.size(); ++i) {
      const auto [at, used] = c.looks[i];
      const bool quiet = watch.look(origin + milliseconds(at), milliseconds(used));
      if (quiet && first_quiet < 0) first_quiet = static_cast<int>(i);
    }
    EXPECT_EQ(first_quiet, c.first_quiet) << c.what;
  }
}

// The processor time read is the whole process's: work on another thread
// shows in it.
TEST(StartMemory, TheProcessorTimeReadCountsTheWorkOfEveryThread) {
  const auto before = read_process_processor_time();
  ASSERT_TRUE(before.has_value());
  std::atomic<bool> enough{false};
  std::thread worker([&] {
    volatile std::uint64_t spin = 0;
    while (!enough.load()) spin = spin + 1;
  });
  // On a loaded machine the worker may wait for a processor: bounded by
  // the wall clock, not by a share of it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::optional<std::chrono::nanoseconds> now = before;
  while (now && *now - *before < std::chrono::milliseconds(50) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = read_process_processor_time();
  }
  enough = true;
  worker.join();
  ASSERT_TRUE(now.has_value());
  EXPECT_GE(*now - *before, std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace ridod::platform

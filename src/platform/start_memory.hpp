// Giving back, once the program has started, the memory only its start
// needed.
//
// Start-up runs code that nothing runs again (reading the embedded front
// end's index, registering every command, building each feature's tables)
// and frees the memory it built them in. Both stay counted in the process
// afterwards: the kernel keeps every page of the program's code and
// read-only data it mapped while the start ran (sixteen at a time around
// each one touched), and the allocator keeps freed pages inside its heaps
// for later allocations. release_start_memory hands both back:
// - the program's own code and read-only data (its segments that are never
//   written; never a writable one, whose pages hold relocated or changed
//   data) are unmapped from the process; their pages stay in the system's
//   file cache, and the next use of one maps it again at the cost of a
//   minor fault, as after any reclaim;
// - the same segments of the libraries only the program's own back end
//   uses (its HTTPS, crypto and document parsers; `is_back_end_library`),
//   whose code the start ran to read its certificates, sign in and fetch
//   its first documents, and which the next such call maps again as it
//   needs it; never a library the window and its web view draw with,
//   which would only fault its pages straight back in;
// - every allocator heap returns its free whole pages to the system.
// Nothing the program holds changes: code reads the same bytes again, and
// no allocated block is touched. A binary with relocations in its code
// (none of ours; a text relocation makes its pages private copies) keeps
// its code mapped.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>

namespace ridod::platform {

struct ReleasedStartMemory {
  // Bytes of the never-written segments of the program and of the back
  // end's libraries unmapped (mapped or not before).
  std::size_t code_bytes = 0;
  // Whether any heap gave pages back.
  bool heap_trimmed = false;
};

ReleasedStartMemory release_start_memory();

// Whether the loaded object at `path` is one of the back end's own
// libraries, by its file name up to ".so" ("/usr/lib/x86_64-linux-gnu/
// libcrypto.so.3" is "libcrypto").
bool is_back_end_library(std::string_view path);

// When the start's last work is over. The services' first passes and the
// page's first calls go on, on other threads, for a moment after the main
// page has loaded, and end at no moment anything announces; the code they
// ran is start-only code as much as the start's own, and is best given
// back as soon as they are done. The process's processor time tells: the
// start's tail is over once a whole `window` has gone by in which the
// process, all its threads together, ran for less than `allowance`. A
// tail waiting on the network runs for nothing and so looks over too;
// what it runs later is given back by the next hand-back. Fed the clock
// and the processor time at each look, so it is tested with a table.
class StartTailWatch {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::chrono::milliseconds window{500};
    std::chrono::milliseconds allowance{10};
  };

  StartTailWatch() = default;
  explicit StartTailWatch(Limits limits) : limits_(limits) {}

  // Records one look; answers whether the window that ends with it was
  // quiet. Before a whole window has been looked at, it was not.
  bool look(Clock::time_point now, std::chrono::nanoseconds processor_time);

 private:
  Limits limits_;
  std::deque<std::pair<Clock::time_point, std::chrono::nanoseconds>> looks_;
};

// The processor time this process has used so far, all its threads
// together; none where the system does not say.
std::optional<std::chrono::nanoseconds> read_process_processor_time();

}  // namespace ridod::platform

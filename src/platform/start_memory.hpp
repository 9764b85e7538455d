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
// - every allocator heap returns its free whole pages to the system.
// Nothing the program holds changes: code reads the same bytes again, and
// no allocated block is touched. A binary with relocations in its code
// (none of ours; a text relocation makes its pages private copies) keeps
// its code mapped.
#pragma once

#include <cstddef>

namespace ridod::platform {

struct ReleasedStartMemory {
  // Bytes of the program's never-written segments unmapped (mapped or not
  // before).
  std::size_t code_bytes = 0;
  // Whether any heap gave pages back.
  bool heap_trimmed = false;
};

ReleasedStartMemory release_start_memory();

}  // namespace ridod::platform

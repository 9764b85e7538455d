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

#include <cstddef>
#include <string_view>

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

}  // namespace ridod::platform

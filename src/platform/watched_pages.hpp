// Knowing which pages of a kept block were written, without asking the
// system after every use.
//
// A block that one computation uses and the next reuses must be cleared in
// between, and clearing it cheaply needs to know which of its pages were
// written. Asking the system (which pages are resident, then dropping the
// others: see memory_pages.hpp) costs a few system calls per use, and for
// a computation of a few tens of microseconds those calls are a tenth of
// its time. Watching costs nothing per use once the computation's pages
// are known: the block's whole pages are made read-only, and the first
// write to each one faults; the fault is resolved here by making that page
// writable and recording it, and the write goes on. Clearing then writes
// zeros over the recorded pages (and the partial pages at the block's two
// ends, which are never made read-only), which stay writable, so a later
// use that writes the same pages faults no more. Reads never fault.
//
// The faults arrive as SIGSEGV. The handler is installed when watching
// first starts and hands every fault that is not a first write to a
// watched page to the handler that was there before (the crash capture,
// a sanitizer's, the default action), as that handler would have seen it.
// The crash capture also resolves watched writes first
// (watched_pages_fault.hpp), so watching holds whichever of the two was
// installed last. A debugger stops at each first write; tell it to pass
// SIGSEGV. Only the program's own writes may fill a watched block: a
// system call asked to write into it fails instead.
//
// One block is watched at a time, process-wide: the callers serialise the
// computations that use it. At most `watched_pages_max` pages are
// recorded; a use that writes more ends the watch (the whole block becomes
// writable, every byte as it was), and clearing then says the written
// pages are unknown, for the caller to clear the block another way.
#pragma once

#include <cstddef>

namespace ridod::platform {

inline constexpr std::size_t watched_pages_max = 1024;

enum class PageWatch { watching, unavailable };

// Starts watching the whole pages inside [data, data + len), which must be
// memory the caller owns, mapped readable and writable, and not written
// since it was last cleared: none of it counts as written yet. Ends any
// watch before. `unavailable` when the system refused: nothing is watched,
// the memory is as it was.
PageWatch watch_page_writes(void* data, std::size_t len);

enum class WrittenPages { cleared, unknown };

// Zeroes every page of the watched block written since watching began
// (and the block's partial end pages) and keeps watching. `unknown` when
// nothing is watched or the watch ended on too many pages: nothing is
// zeroed then, and the caller must clear the block another way.
WrittenPages clear_written_pages();

// Ends the watch: the whole block is writable again, its bytes unchanged.
// Called before the block is freed, moved or handed to other code.
void stop_watching_page_writes();

}  // namespace ridod::platform

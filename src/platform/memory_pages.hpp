// Reusing a large block of memory without paying for its pages twice.
//
// A block that a computation fills and then throws away costs, when it is
// allocated anew each time, one page fault per page touched: fresh pages
// arrive zeroed, one at a time. Kept for the next computation instead, the
// block must be cleared by hand, and writing zeros over all of it faults in
// the pages the last computation never touched. These two calls let a
// caller keep such a block cheaply:
// - lend_pages tells the system that the block's contents are no longer
//   needed: it may take the pages back whenever it is short of memory
//   (they then read as zeros), and until it does, using them again costs
//   nothing;
// - clear_pages zeroes a range, writing only the pages that are in memory
//   and dropping the others, which then read as zeros when next touched
//   (a page moved out to swap is dropped too, never read back).
// Both work on any memory the caller owns; the whole pages inside a range
// are handled by the system, its partial pages at either end by writing.
//
// A third call serves a block about to be filled once: populate_pages
// faults in the whole pages of a range, writable, in one request, so the
// writes that follow cost no faults; callers split a large block among a
// few threads, since a fresh page's cost is the system zeroing it.
#pragma once

#include <cstddef>

namespace ridod::platform {

// Lets the system reclaim the whole pages inside [data, data + len) when it
// needs memory; their contents are undefined until written or cleared.
void lend_pages(void* data, std::size_t len);

// Makes [data, data + len) read as zeros, writing only its resident pages.
void clear_pages(void* data, std::size_t len);

// Faults in the whole pages inside [data, data + len) for writing; their
// contents are unchanged. A hint: where the system cannot, the pages are
// faulted in when first written, as always.
void populate_pages(void* data, std::size_t len);

}  // namespace ridod::platform

// Reusing a large block of memory without paying for its pages twice.
//
// A block that a computation fills and then throws away costs, when it is
// allocated anew each time, one page fault per page touched: fresh pages
// arrive zeroed, one at a time. Kept for the next computation instead, the
// block must be cleared by hand, and writing zeros over all of it faults in
// the pages the last computation never touched. clear_pages lets a caller
// keep such a block cheaply: it zeroes a range, writing only the pages
// that are in memory and dropping the others, which then read as zeros
// when next touched (a page moved out to swap is dropped too, never read
// back). It works on any memory the caller owns; the whole pages inside a
// range are handled by the system, its partial pages at either end by
// writing. (Telling the system after each use that it may take the pages
// back when short of memory is no cheaper way: it keeps books on every
// page so lent, which took a third of a 16 MiB computation's time.)
//
// A second call serves a block about to be filled once: populate_pages
// faults in the whole pages of a range, writable, in one request, so the
// writes that follow cost no faults; callers split a large block among a
// few threads, since a fresh page's cost is the system zeroing it.
#pragma once

#include <cstddef>

namespace ridod::platform {

// Makes [data, data + len) read as zeros, writing only its resident pages.
void clear_pages(void* data, std::size_t len);

// Faults in the whole pages inside [data, data + len) for writing; their
// contents are unchanged. A hint: where the system cannot, the pages are
// faulted in when first written, as always.
void populate_pages(void* data, std::size_t len);

}  // namespace ridod::platform

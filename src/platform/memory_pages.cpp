#include "platform/memory_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace ridod::platform {
namespace {

// The whole pages inside [data, data + len).
struct PageSpan {
  std::uintptr_t from;
  std::uintptr_t to;
  std::uintptr_t page;
};

PageSpan whole_pages(void* data, std::size_t len) {
  auto start = reinterpret_cast<std::uintptr_t>(data);
  auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::uintptr_t from = (start + page - 1) / page * page;
  std::uintptr_t to = (start + len) / page * page;
  if (to < from) to = from;
  return {from, to, page};
}

// The end of the run of pages from `from` whose residency is `in_memory`:
// the system reports a page's residency in the low bit of its byte, so
// eight pages are compared at a time.
std::size_t end_of_run(const unsigned char* resident, std::size_t from, std::size_t count, bool in_memory) {
  constexpr std::uint64_t low_bits = 0x0101010101010101u;
  const std::uint64_t same = in_memory ? low_bits : 0;
  std::size_t j = from;
  while (j + 8 <= count) {
    std::uint64_t word;
    std::memcpy(&word, resident + j, sizeof word);
    if ((word & low_bits) != same) break;
    j += 8;
  }
  while (j < count && ((resident[j] & 1u) != 0) == in_memory) ++j;
  return j;
}

}  // namespace

void populate_pages(void* data, std::size_t len) {
  PageSpan span = whole_pages(data, len);
  if (span.to > span.from) ::madvise(reinterpret_cast<void*>(span.from), span.to - span.from, MADV_POPULATE_WRITE);
}

void clear_pages(void* data, std::size_t len) {
  if (len == 0) return;
  auto* bytes = static_cast<unsigned char*>(data);
  PageSpan span = whole_pages(data, len);
  auto start = reinterpret_cast<std::uintptr_t>(data);
  std::size_t count = (span.to - span.from) / span.page;
  std::vector<unsigned char> resident(count);
  if (count == 0 || ::mincore(reinterpret_cast<void*>(span.from), span.to - span.from, resident.data()) != 0) {
    std::memset(bytes, 0, len);
    return;
  }
  std::memset(bytes, 0, span.from - start);
  std::size_t i = 0;
  while (i < count) {
    const bool in_memory = (resident[i] & 1u) != 0;
    std::size_t j = end_of_run(resident.data(), i + 1, count, in_memory);
    auto* at = reinterpret_cast<unsigned char*>(span.from + i * span.page);
    const std::size_t run = (j - i) * span.page;
    // A resident page is cheaper to write than to fault in again; if the
    // system refuses to drop a run, it is written like the rest.
    if (in_memory || ::madvise(at, run, MADV_DONTNEED) != 0) std::memset(at, 0, run);
    i = j;
  }
  std::memset(reinterpret_cast<unsigned char*>(span.to), 0, start + len - span.to);
}

}  // namespace ridod::platform

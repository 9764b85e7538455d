#include "platform/start_memory.hpp"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace ridod::platform {
namespace {

struct Segments {
  std::size_t page = 4096;
  std::size_t released = 0;
};

bool has_text_relocations(const dl_phdr_info& info) {
  for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info.dlpi_phdr[i];
    if (header.p_type != PT_DYNAMIC) continue;
    const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + header.p_vaddr);
    for (; entry->d_tag != DT_NULL; ++entry) {
      if (entry->d_tag == DT_TEXTREL) return true;
      if (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
  }
  return false;
}

// The first object dl_iterate_phdr reports is the program itself.
int release_program_segments(dl_phdr_info* info, std::size_t, void* data) {
  auto& segments = *static_cast<Segments*>(data);
  if (has_text_relocations(*info)) return 1;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_W) != 0 || header.p_memsz == 0) continue;
    // Only whole pages that lie inside this segment: a page it shares with
    // a neighbour at either end stays.
    const std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
    const std::uintptr_t end = start + header.p_memsz;
    const std::uintptr_t first = (start + segments.page - 1) & ~(segments.page - 1);
    const std::uintptr_t last = end & ~(segments.page - 1);
    if (last <= first) continue;
    if (madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0) {
      segments.released += last - first;
    }
  }
  return 1;
}

}  // namespace

ReleasedStartMemory release_start_memory() {
  Segments segments;
  if (const long page = sysconf(_SC_PAGESIZE); page > 0) segments.page = static_cast<std::size_t>(page);
  dl_iterate_phdr(release_program_segments, &segments);
  ReleasedStartMemory released;
  released.code_bytes = segments.released;
  released.heap_trimmed = malloc_trim(0) != 0;
  return released;
}

}  // namespace ridod::platform

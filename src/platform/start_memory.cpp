#include "platform/start_memory.hpp"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace ridod::platform {
namespace {

// The ranges to hand back, gathered first and handed back all at once at
// the end: code of the program run between two hand-backs (the walk over
// the loaded objects) would only map its pages in again.
struct Segments {
  struct Range {
    std::uintptr_t first = 0;
    std::uintptr_t last = 0;
  };
  std::size_t page = 4096;
  std::array<Range, 128> ranges{};
  std::size_t count = 0;
  bool program_seen = false;
};

// The libraries the program's services use and its window does not: TLS,
// crypto and HTTP (with what curl and GnuTLS load beside them), and the
// parsers of its YAML and XML documents and its sealed records.
constexpr std::string_view back_end_libraries[] = {
    "libcrypto", "libssl",  "libcurl", "libgnutls", "libnettle", "libhogweed", "libp11-kit", "libssh2",
    "libldap",   "liblber", "libsasl2", "libnghttp2", "librtmp",   "libpsl",     "libyaml-cpp", "libpugixml",
    "libsodium",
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

// The first object dl_iterate_phdr reports is the program itself; the
// back end's libraries follow among the others.
int gather_released_segments(dl_phdr_info* info, std::size_t, void* data) {
  auto& segments = *static_cast<Segments*>(data);
  const bool program = !segments.program_seen;
  segments.program_seen = true;
  if (!program && (info->dlpi_name == nullptr || !is_back_end_library(info->dlpi_name))) return 0;
  if (has_text_relocations(*info)) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_W) != 0 || header.p_memsz == 0) continue;
    // Only whole pages that lie inside this segment: a page it shares with
    // a neighbour at either end stays.
    const std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
    const std::uintptr_t end = start + header.p_memsz;
    const std::uintptr_t first = (start + segments.page - 1) & ~(segments.page - 1);
    const std::uintptr_t last = end & ~(segments.page - 1);
    if (last <= first || segments.count == segments.ranges.size()) continue;
    segments.ranges[segments.count++] = {first, last};
  }
  return 0;
}

}  // namespace

bool is_back_end_library(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t so = name.find(".so");
  if (so == std::string_view::npos) return false;
  name = name.substr(0, so);
  for (const std::string_view library : back_end_libraries) {
    if (name == library) return true;
  }
  return false;
}

ReleasedStartMemory release_start_memory() {
  Segments segments;
  if (const long page = sysconf(_SC_PAGESIZE); page > 0) segments.page = static_cast<std::size_t>(page);
  dl_iterate_phdr(gather_released_segments, &segments);
  ReleasedStartMemory released;
  for (std::size_t i = 0; i < segments.count; ++i) {
    const auto [first, last] = segments.ranges[i];
    if (madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0) released.code_bytes += last - first;
  }
  released.heap_trimmed = malloc_trim(0) != 0;
  return released;
}

bool StartTailWatch::look(Clock::time_point now, std::chrono::nanoseconds processor_time) {
  // Processor time never runs back; a reading that does is no quiet.
  if (!looks_.empty() && processor_time < looks_.back().second) {
    looks_.clear();
    looks_.emplace_back(now, processor_time);
    return false;
  }
  looks_.emplace_back(now, processor_time);
  // The baseline is the newest look at least a window old; older ones are
  // no longer needed.
  const Clock::time_point window_start = now - limits_.window;
  while (looks_.size() > 1 && looks_[1].first <= window_start) looks_.pop_front();
  const auto& [since, used_before] = looks_.front();
  return since <= window_start && processor_time - used_before < limits_.allowance;
}

std::optional<std::chrono::nanoseconds> read_process_processor_time() {
  timespec used{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0) return std::nullopt;
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

}  // namespace ridod::platform

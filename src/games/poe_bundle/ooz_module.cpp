#include "games/poe_bundle/ooz_module.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "ooz_module.h"
#include "platform/memory_pages.hpp"
#include "platform/watched_pages.hpp"

// The host side of the translated module: the runtime functions the
// translated code calls and the two functions the module imports from its
// original loader. The vector operations the build rewrote as calls are
// defined inside the translated unit (ooz_module_vectors.h), to be inlined.

struct Z_a_instance_t {
  Z_ooz_instance_t* module;
};

// The vector operations keep no state; the instance only gives the
// translated code a pointer to pass.
struct Z_v_instance_t {
  char unused;
};

namespace {

constexpr std::uint32_t page_size = 65'536;

// Where a trap returns to: set by the one running decode.
std::jmp_buf* trap_target = nullptr;

// The pages the running decode asks to have reserved beyond the module's
// initial memory, and the pages its memory has reserved.
uint32_t reserve_hint_pages = 0;
uint32_t reserved_pages = 0;

// At least 36 MiB: above the C library's largest threshold for serving an
// allocation from fresh mapped pages (32 MiB), so a reservation is never
// carved from the heap.
constexpr uint32_t min_reserved_pages = 576;

// The last decode's memory, kept for the next one: a fresh reservation
// faults in every page the decode touches, and for a decode of many MiB
// that is most of its time. Its pages hold what that decode left in them
// until the next instance clears the bytes it could have written (those
// below its final size, the only ones its checked accesses reach), so each
// instance still starts from zeroed memory. The pages are kept as they
// are, not lent back to the system between decodes: telling it after each
// decode that it may take them took a third of a 16 MiB decode's time (its
// bookkeeping of every page lent), and a tenth of a small chunk's. Clearing
// writes the pages the decodes before touched, so a small decode (a
// bundle's chunks are 256 KiB) does not take the memory a large one left,
// it lets it go and takes a fresh reservation: what a large decode keeps
// (at most the cap, 64 MiB) goes with the next small decode, or when the
// library is unloaded. Reservations above the cap are not kept.
//
// A small decode's memory is watched (platform/watched_pages.hpp): the
// first write to each page is recorded, so clearing it for the next small
// decode writes zeros over exactly those pages and asks the system
// nothing. Asking it which pages are resident, and dropping the others,
// took a tenth of a 64 KiB decode. A first write costs a fault, a few
// microseconds, once per page for as long as the memory is kept. The watch
// starts with a fresh reservation and ends when a decode writes more pages
// than it records or the memory moves as it grows; the memory is cleared
// by asking the system from then on, so decodes that write that much pay
// the faults once. A large decode's memory is not watched: it writes many
// MiB.
constexpr std::uint64_t large_decode_bytes = std::uint64_t{8} << 20;
constexpr uint32_t kept_max_pages = 1024;  // 64 MiB
bool running_large_decode = false;
bool kept_from_large_decode = false;
uint8_t* kept_data = nullptr;
uint32_t kept_pages = 0;
std::size_t kept_dirty = 0;
// Whether the running instance's memory, or else the kept one, is watched.
bool memory_watched = false;

void stop_watching() {
  if (memory_watched) ridod::platform::stop_watching_page_writes();
  memory_watched = false;
}

void watch(uint8_t* data, uint32_t pages) {
  memory_watched = ridod::platform::watch_page_writes(data, std::size_t{pages} * page_size) ==
                   ridod::platform::PageWatch::watching;
}

// Zeroes what the decode that left the kept memory could have written.
void clear_kept() {
  if (memory_watched && !running_large_decode &&
      ridod::platform::clear_written_pages() == ridod::platform::WrittenPages::cleared) {
    return;
  }
  stop_watching();
  ridod::platform::clear_pages(kept_data, kept_dirty);
}

void release_kept() {
  if (kept_data != nullptr) stop_watching();
  std::free(kept_data);
  kept_data = nullptr;
  kept_pages = 0;
  kept_dirty = 0;
}

// The kept memory goes with the code that keeps it: the engine library
// that holds this module may be unloaded long before the process ends.
struct ReleaseKeptAtUnload {
  ReleaseKeptAtUnload() = default;
  ReleaseKeptAtUnload(const ReleaseKeptAtUnload&) = delete;
  ReleaseKeptAtUnload& operator=(const ReleaseKeptAtUnload&) = delete;
  ~ReleaseKeptAtUnload() { release_kept(); }
} release_kept_at_unload;

struct FuncType {
  std::vector<int> params;
  std::vector<int> results;
};

std::vector<FuncType>& func_types() {
  static std::vector<FuncType> types;
  return types;
}

bool fits(const wasm_rt_memory_t* memory, std::uint64_t at, std::uint64_t len) {
  return at <= memory->size && len <= memory->size - at;
}

}  // namespace

extern "C" {

uint32_t wasm_rt_call_stack_depth = 0;

bool wasm_rt_is_initialized(void) { return true; }

void wasm_rt_trap(wasm_rt_trap_t trap) {
  if (trap_target == nullptr) std::abort();
  std::longjmp(*trap_target, static_cast<int>(trap) + 1);
}

uint32_t wasm_rt_register_func_type(uint32_t params, uint32_t results, ...) {
  FuncType type;
  std::va_list args;
  va_start(args, results);
  for (uint32_t i = 0; i < params; ++i) type.params.push_back(va_arg(args, int));
  for (uint32_t i = 0; i < results; ++i) type.results.push_back(va_arg(args, int));
  va_end(args);
  auto& types = func_types();
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (types[i].params == type.params && types[i].results == type.results) return static_cast<uint32_t>(i);
  }
  types.push_back(std::move(type));
  return static_cast<uint32_t>(types.size() - 1);
}

// The memory is reserved at what the call should need (the module's
// initial memory, the input and output, and room for the decoder's own
// tables), zeroed: the last decode's memory when it is large enough, its
// written bytes cleared, else a large calloc, fresh zero pages that cost
// nothing until touched. Growing inside the reservation is only
// bookkeeping; growing past it moves the memory, up to the cap.
void wasm_rt_allocate_memory(wasm_rt_memory_t* memory, uint32_t initial_pages, uint32_t max_pages) {
  memory->data = nullptr;
  memory->pages = 0;
  memory->size = 0;
  memory->max_pages = max_pages < ridod::poe_bundle::ooz_module::max_memory_pages
                          ? max_pages
                          : ridod::poe_bundle::ooz_module::max_memory_pages;
  if (initial_pages > memory->max_pages) wasm_rt_trap(WASM_RT_TRAP_OOB);
  uint32_t reserve = std::min(memory->max_pages, std::max(min_reserved_pages, initial_pages + reserve_hint_pages));
  uint8_t* data = nullptr;
  if (kept_data != nullptr && kept_pages >= reserve && (running_large_decode || !kept_from_large_decode)) {
    data = kept_data;
    reserve = kept_pages;
    clear_kept();
    kept_data = nullptr;
    kept_pages = 0;
    kept_dirty = 0;
  } else {
    release_kept();
    data = static_cast<uint8_t*>(std::calloc(reserve, page_size));
    if (data != nullptr && !running_large_decode) watch(data, reserve);
  }
  if (data == nullptr) wasm_rt_trap(WASM_RT_TRAP_OOB);
  memory->data = data;
  memory->pages = initial_pages;
  memory->size = initial_pages * page_size;
  reserved_pages = reserve;
}

uint32_t wasm_rt_grow_memory(wasm_rt_memory_t* memory, uint32_t delta) {
  uint32_t old_pages = memory->pages;
  if (delta > memory->max_pages - old_pages) return std::numeric_limits<uint32_t>::max();
  uint32_t new_pages = old_pages + delta;
  if (new_pages > reserved_pages) {
    // The moved memory is no longer the watched block.
    stop_watching();
    std::size_t new_size = static_cast<std::size_t>(new_pages) * page_size;
    auto* data = static_cast<uint8_t*>(std::realloc(memory->data, new_size));
    if (data == nullptr) return std::numeric_limits<uint32_t>::max();
    std::memset(data + static_cast<std::size_t>(reserved_pages) * page_size, 0,
                new_size - static_cast<std::size_t>(reserved_pages) * page_size);
    memory->data = data;
    reserved_pages = new_pages;
  }
  memory->pages = new_pages;
  memory->size = new_pages * page_size;
  return old_pages;
}

void wasm_rt_free_memory(wasm_rt_memory_t* memory) {
  if (memory->data != nullptr && reserved_pages <= kept_max_pages) {
    release_kept();
    kept_from_large_decode = running_large_decode;
    kept_data = memory->data;
    kept_pages = reserved_pages;
    kept_dirty = memory->size;
  } else {
    stop_watching();
    std::free(memory->data);
  }
  memory->data = nullptr;
  memory->pages = 0;
  memory->size = 0;
}

void wasm_rt_allocate_funcref_table(wasm_rt_funcref_table_t* table, uint32_t elements, uint32_t max_elements) {
  table->data = nullptr;
  table->size = 0;
  table->max_size = max_elements;
  if (elements == 0) return;
  auto* data = static_cast<wasm_rt_funcref_t*>(std::calloc(elements, sizeof(wasm_rt_funcref_t)));
  if (data == nullptr) wasm_rt_trap(WASM_RT_TRAP_OOB);
  table->data = data;
  table->size = elements;
}

void wasm_rt_free_funcref_table(wasm_rt_funcref_table_t* table) {
  std::free(table->data);
  table->data = nullptr;
  table->size = 0;
}

// The loader's imports: growing the heap and moving bytes inside it.
u32 Z_aZ_a(struct Z_a_instance_t* host, u32 requested) {
  wasm_rt_memory_t* memory = Z_oozZ_c(host->module);
  if (requested <= memory->size) return 1;
  std::uint64_t pages = (static_cast<std::uint64_t>(requested) + page_size - 1) / page_size;
  return wasm_rt_grow_memory(memory, static_cast<uint32_t>(pages - memory->pages)) !=
                 std::numeric_limits<uint32_t>::max()
             ? 1
             : 0;
}

void Z_aZ_b(struct Z_a_instance_t* host, u32 dest, u32 src, u32 len) {
  wasm_rt_memory_t* memory = Z_oozZ_c(host->module);
  if (!fits(memory, dest, len) || !fits(memory, src, len)) wasm_rt_trap(WASM_RT_TRAP_OOB);
  if (len != 0) std::memmove(memory->data + dest, memory->data + src, len);
}

}  // extern "C"

namespace ridod::poe_bundle::ooz_module {

namespace {

// The one instance slot; trivially destructible, so a trap may leave it by
// a jump.
struct Session {
  Z_ooz_instance_t module;
  Z_a_instance_t loader;
  Z_v_instance_t vectors;
  bool instantiated;
};

std::mutex session_mutex;
Session session;

void drop_instance() {
  if (session.instantiated) Z_ooz_free(&session.module);
  session.instantiated = false;
  wasm_rt_call_stack_depth = 0;
}

// Runs the decoder in a fresh instance; returns its result, or -1 after a
// trap or a refused size. Only trivially destructible state lives between
// the jump target and the translated code.
std::int64_t run(const std::uint8_t* src, u32 src_len, std::uint8_t* dst, u32 dst_len) {
  constexpr u32 slack = 64;
  std::jmp_buf target;
  trap_target = &target;
  if (setjmp(target) != 0) {
    trap_target = nullptr;
    drop_instance();
    return -1;
  }
  // Room for the input, the output and the decoder's tables (a few MiB).
  reserve_hint_pages = static_cast<u32>((std::uint64_t{src_len} + dst_len + (std::uint64_t{4} << 20)) / page_size + 1);
  running_large_decode = std::uint64_t{src_len} + dst_len >= large_decode_bytes;
  std::memset(&session.module, 0, sizeof session.module);
  session.loader.module = &session.module;
  session.instantiated = true;
  Z_ooz_instantiate(&session.module, &session.loader, &session.vectors);
  Z_oozZ_d(&session.module);
  u32 in = Z_oozZ_e(&session.module, src_len + slack);
  u32 out = Z_oozZ_e(&session.module, dst_len + slack);
  wasm_rt_memory_t* memory = Z_oozZ_c(&session.module);
  std::int64_t result = -1;
  if (in != 0 && out != 0 && fits(memory, in, std::uint64_t{src_len} + slack) &&
      fits(memory, out, std::uint64_t{dst_len} + slack)) {
    // The instance's memory starts all zero and its heap hands out room
    // never written before (its start-up allocates nothing), so the input's
    // slack and the output are zero without clearing them again.
    std::memcpy(memory->data + in, src, src_len);
    auto produced = static_cast<std::int32_t>(Z_oozZ_g(&session.module, in, src_len, out, dst_len));
    // The module's memory may have moved while it grew.
    memory = Z_oozZ_c(&session.module);
    if (produced >= 0 && static_cast<u32>(produced) == dst_len && fits(memory, out, dst_len)) {
      if (dst_len != 0) std::memcpy(dst, memory->data + out, dst_len);
      result = dst_len;
    }
  }
  trap_target = nullptr;
  drop_instance();
  return result;
}

}  // namespace

std::int64_t decode(const std::uint8_t* src, std::size_t src_len, std::uint8_t* dst, std::size_t dst_len) {
  constexpr std::size_t most = std::size_t{std::numeric_limits<std::int32_t>::max()} / 2;
  if (src_len > most || dst_len > most) return -1;
  std::lock_guard lock(session_mutex);
  static std::once_flag initialised;
  std::call_once(initialised, [] { Z_ooz_init_module(); });
  return run(src, static_cast<u32>(src_len), dst, static_cast<u32>(dst_len));
}

}  // namespace ridod::poe_bundle::ooz_module

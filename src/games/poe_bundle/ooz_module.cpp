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

// The host side of the translated module: the runtime functions the
// translated code calls, the two functions the module imports from its
// original loader, and the vector operations the build rewrote as calls.

struct Z_a_instance_t {
  Z_ooz_instance_t* module;
};

struct Z_v_instance_t {
  std::uint64_t hi;  // high half of the last vector result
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
// carved from the heap and cleared byte by byte.
constexpr uint32_t min_reserved_pages = 576;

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

// The memory is reserved once per call at what the call should need (the
// module's initial memory, the input and output, and room for the
// decoder's own tables), zeroed: a large calloc is fresh zero pages that
// cost nothing until touched, so growing inside the reservation is only
// bookkeeping. Growing past it moves the memory, up to the cap.
void wasm_rt_allocate_memory(wasm_rt_memory_t* memory, uint32_t initial_pages, uint32_t max_pages) {
  memory->data = nullptr;
  memory->pages = 0;
  memory->size = 0;
  memory->max_pages = max_pages < ridod::poe_bundle::ooz_module::max_memory_pages
                          ? max_pages
                          : ridod::poe_bundle::ooz_module::max_memory_pages;
  if (initial_pages > memory->max_pages) wasm_rt_trap(WASM_RT_TRAP_OOB);
  uint32_t reserve = std::min(memory->max_pages, std::max(min_reserved_pages, initial_pages + reserve_hint_pages));
  auto* data = static_cast<uint8_t*>(std::calloc(reserve, page_size));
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
  std::free(memory->data);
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

// The vector operations, lane by lane over the two 64-bit halves (low half
// first, lanes in little-endian order).
namespace {

template <typename T>
struct Lanes {
  static constexpr int count = static_cast<int>(16 / sizeof(T));
  T lane[count];
};

template <typename T>
Lanes<T> unpack(u64 lo, u64 hi) {
  Lanes<T> v{};
  std::memcpy(reinterpret_cast<unsigned char*>(v.lane), &lo, 8);
  std::memcpy(reinterpret_cast<unsigned char*>(v.lane) + 8, &hi, 8);
  return v;
}

template <typename T>
u64 pack(Z_v_instance_t* host, const Lanes<T>& v) {
  u64 lo = 0;
  std::memcpy(&lo, reinterpret_cast<const unsigned char*>(v.lane), 8);
  std::memcpy(&host->hi, reinterpret_cast<const unsigned char*>(v.lane) + 8, 8);
  return lo;
}

template <typename T, typename Op>
u64 lanewise(Z_v_instance_t* host, u64 alo, u64 ahi, u64 blo, u64 bhi, Op op) {
  auto a = unpack<T>(alo, ahi);
  auto b = unpack<T>(blo, bhi);
  Lanes<T> r{};
  for (int i = 0; i < Lanes<T>::count; ++i) r.lane[i] = static_cast<T>(op(a.lane[i], b.lane[i]));
  return pack(host, r);
}

template <typename T, typename Op>
u64 shifted(Z_v_instance_t* host, u64 lo, u64 hi, u32 count, Op op) {
  auto a = unpack<T>(lo, hi);
  unsigned n = count % (8 * sizeof(T));
  Lanes<T> r{};
  for (int i = 0; i < Lanes<T>::count; ++i) r.lane[i] = static_cast<T>(op(a.lane[i], n));
  return pack(host, r);
}

template <typename Wide, typename Narrow>
u64 extend_low(Z_v_instance_t* host, u64 lo, u64 hi) {
  auto a = unpack<Narrow>(lo, hi);
  Lanes<Wide> r{};
  for (int i = 0; i < Lanes<Wide>::count; ++i) r.lane[i] = static_cast<Wide>(a.lane[i]);
  return pack(host, r);
}

template <typename Narrow, typename Wide>
u64 narrow(Z_v_instance_t* host, u64 alo, u64 ahi, u64 blo, u64 bhi, long long low, long long high) {
  auto a = unpack<Wide>(alo, ahi);
  auto b = unpack<Wide>(blo, bhi);
  Lanes<Narrow> r{};
  constexpr int half = Lanes<Wide>::count;
  for (int i = 0; i < half * 2; ++i) {
    long long x = i < half ? a.lane[i] : b.lane[i - half];
    if (x < low) x = low;
    if (x > high) x = high;
    r.lane[i] = static_cast<Narrow>(x);
  }
  return pack(host, r);
}

}  // namespace

extern "C" {

u64 Z_vZ_hi(struct Z_v_instance_t* host) { return host->hi; }

u64 Z_vZ_i8x16_add(struct Z_v_instance_t* h, u64 a, u64 b, u64 c, u64 d) {
  return lanewise<std::uint8_t>(h, a, b, c, d, [](unsigned x, unsigned y) { return x + y; });
}
u64 Z_vZ_i16x8_add(struct Z_v_instance_t* h, u64 a, u64 b, u64 c, u64 d) {
  return lanewise<std::uint16_t>(h, a, b, c, d, [](unsigned x, unsigned y) { return x + y; });
}
u64 Z_vZ_i32x4_add(struct Z_v_instance_t* h, u64 a, u64 b, u64 c, u64 d) {
  return lanewise<std::uint32_t>(h, a, b, c, d, [](std::uint32_t x, std::uint32_t y) { return x + y; });
}
u64 Z_vZ_i64x2_add(struct Z_v_instance_t* h, u64 a, u64 b, u64 c, u64 d) {
  return lanewise<std::uint64_t>(h, a, b, c, d, [](std::uint64_t x, std::uint64_t y) { return x + y; });
}
u64 Z_vZ_i16x8_sub(struct Z_v_instance_t* h, u64 a, u64 b, u64 c, u64 d) {
  return lanewise<std::uint16_t>(h, a, b, c, d, [](unsigned x, unsigned y) { return x - y; });
}
u64 Z_vZ_i32x4_sub(struct Z_v_instance_t* h, u64 a, u64 b, u64 c, u64 d) {
  return lanewise<std::uint32_t>(h, a, b, c, d, [](std::uint32_t x, std::uint32_t y) { return x - y; });
}
u64 Z_vZ_i32x4_mul(struct Z_v_instance_t* h, u64 a, u64 b, u64 c, u64 d) {
  return lanewise<std::uint32_t>(h, a, b, c, d, [](std::uint32_t x, std::uint32_t y) { return x * y; });
}
u64 Z_vZ_i64x2_mul(struct Z_v_instance_t* h, u64 a, u64 b, u64 c, u64 d) {
  return lanewise<std::uint64_t>(h, a, b, c, d, [](std::uint64_t x, std::uint64_t y) { return x * y; });
}
u64 Z_vZ_i16x8_gt_s(struct Z_v_instance_t* h, u64 a, u64 b, u64 c, u64 d) {
  return lanewise<std::int16_t>(h, a, b, c, d, [](std::int16_t x, std::int16_t y) { return x > y ? -1 : 0; });
}
u64 Z_vZ_v128_and(struct Z_v_instance_t* h, u64 a, u64 b, u64 c, u64 d) {
  h->hi = b & d;
  return a & c;
}
u64 Z_vZ_v128_or(struct Z_v_instance_t* h, u64 a, u64 b, u64 c, u64 d) {
  h->hi = b | d;
  return a | c;
}
u64 Z_vZ_i16x8_narrow_i32x4_u(struct Z_v_instance_t* h, u64 a, u64 b, u64 c, u64 d) {
  return narrow<std::uint16_t, std::int32_t>(h, a, b, c, d, 0, 65'535);
}
u64 Z_vZ_i8x16_narrow_i16x8_s(struct Z_v_instance_t* h, u64 a, u64 b, u64 c, u64 d) {
  return narrow<std::int8_t, std::int16_t>(h, a, b, c, d, -128, 127);
}
u64 Z_vZ_i16x8_extend_low_i8x16_u(struct Z_v_instance_t* h, u64 a, u64 b) {
  return extend_low<std::uint16_t, std::uint8_t>(h, a, b);
}
u64 Z_vZ_i32x4_extend_low_i16x8_u(struct Z_v_instance_t* h, u64 a, u64 b) {
  return extend_low<std::uint32_t, std::uint16_t>(h, a, b);
}
u64 Z_vZ_i64x2_extend_low_i32x4_u(struct Z_v_instance_t* h, u64 a, u64 b) {
  return extend_low<std::uint64_t, std::uint32_t>(h, a, b);
}
u64 Z_vZ_i16x8_shl(struct Z_v_instance_t* h, u64 a, u64 b, u32 n) {
  return shifted<std::uint16_t>(h, a, b, n, [](unsigned x, unsigned s) { return x << s; });
}
u64 Z_vZ_i16x8_shr_s(struct Z_v_instance_t* h, u64 a, u64 b, u32 n) {
  return shifted<std::int16_t>(h, a, b, n, [](int x, unsigned s) { return x >> s; });
}
u64 Z_vZ_i64x2_shl(struct Z_v_instance_t* h, u64 a, u64 b, u32 n) {
  return shifted<std::uint64_t>(h, a, b, n, [](std::uint64_t x, unsigned s) { return x << s; });
}
u64 Z_vZ_i32x4_shr_u(struct Z_v_instance_t* h, u64 a, u64 b, u32 n) {
  return shifted<std::uint32_t>(h, a, b, n, [](std::uint32_t x, unsigned s) { return x >> s; });
}
u64 Z_vZ_i8x16_shr_u(struct Z_v_instance_t* h, u64 a, u64 b, u32 n) {
  return shifted<std::uint8_t>(h, a, b, n, [](unsigned x, unsigned s) { return x >> s; });
}
u32 Z_vZ_i8x16_bitmask(struct Z_v_instance_t*, u64 lo, u64 hi) {
  auto a = unpack<std::uint8_t>(lo, hi);
  u32 mask = 0;
  for (int i = 0; i < 16; ++i) mask |= static_cast<u32>(a.lane[i] >> 7) << i;
  return mask;
}
u64 Z_vZ_v128_bitselect(struct Z_v_instance_t* h, u64 alo, u64 ahi, u64 blo, u64 bhi, u64 clo, u64 chi) {
  h->hi = (ahi & chi) | (bhi & ~chi);
  return (alo & clo) | (blo & ~clo);
}
u64 Z_vZ_i8x16_shuffle(struct Z_v_instance_t* h, u64 alo, u64 ahi, u64 blo, u64 bhi, u64 slo, u64 shi) {
  auto a = unpack<std::uint8_t>(alo, ahi);
  auto b = unpack<std::uint8_t>(blo, bhi);
  auto s = unpack<std::uint8_t>(slo, shi);
  Lanes<std::uint8_t> r{};
  for (int i = 0; i < 16; ++i) {
    unsigned k = s.lane[i] & 31u;
    r.lane[i] = k < 16 ? a.lane[k] : b.lane[k - 16];
  }
  return pack(h, r);
}
u64 Z_vZ_i32x4_splat(struct Z_v_instance_t* h, u32 x) {
  u64 both = static_cast<u64>(x) | static_cast<u64>(x) << 32;
  h->hi = both;
  return both;
}
u32 Z_vZ_i32x4_extract_lane(struct Z_v_instance_t*, u64 lo, u64 hi, u32 lane) {
  return unpack<std::uint32_t>(lo, hi).lane[lane & 3u];
}
u64 Z_vZ_i32x4_replace_lane(struct Z_v_instance_t* h, u64 lo, u64 hi, u32 x, u32 lane) {
  auto a = unpack<std::uint32_t>(lo, hi);
  a.lane[lane & 3u] = x;
  return pack(h, a);
}
u64 Z_vZ_v128_load8x8_u(struct Z_v_instance_t* h, u64 bytes) {
  Lanes<std::uint16_t> r{};
  for (int i = 0; i < 8; ++i) r.lane[i] = static_cast<std::uint16_t>((bytes >> (8 * i)) & 0xFFu);
  return pack(h, r);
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
  std::memset(&session.module, 0, sizeof session.module);
  session.loader.module = &session.module;
  session.vectors.hi = 0;
  session.instantiated = true;
  Z_ooz_instantiate(&session.module, &session.loader, &session.vectors);
  Z_oozZ_d(&session.module);
  u32 in = Z_oozZ_e(&session.module, src_len + slack);
  u32 out = Z_oozZ_e(&session.module, dst_len + slack);
  wasm_rt_memory_t* memory = Z_oozZ_c(&session.module);
  std::int64_t result = -1;
  if (in != 0 && out != 0 && fits(memory, in, std::uint64_t{src_len} + slack) &&
      fits(memory, out, std::uint64_t{dst_len} + slack)) {
    std::memcpy(memory->data + in, src, src_len);
    std::memset(memory->data + in + src_len, 0, slack);
    std::memset(memory->data + out, 0, std::size_t{dst_len} + slack);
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

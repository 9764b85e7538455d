/* The codec module's 128-bit vector operations, for the translated C.
 *
 * The build rewrites each vector operation of the module as a call of an
 * import of module "v" that takes the operands' two 64-bit halves (low half
 * first, lanes in little-endian order) and returns the result's two halves.
 * Defined here as static inline functions and included into the translated
 * unit before its code, the calls are not calls at all: the compiler sees
 * each operation's body where it is used and keeps the halves in registers
 * (or one vector register), as the module's own vector code would.
 *
 * Only register values pass through these functions; every load and store
 * of the module stays in the translated code, checked against its linear
 * memory there. Each operation follows the WebAssembly definition exactly
 * (wrapping arithmetic, shift counts modulo the lane width, saturating
 * narrowing), which the bundle tests compare with node's native vectors.
 *
 * Include this before the translated code's header: its declarations of
 * the imports then name these definitions. */
#ifndef RIDOD_POE_BUNDLE_OOZ_MODULE_VECTORS_H
#define RIDOD_POE_BUNDLE_OOZ_MODULE_VECTORS_H

#include <stdint.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#ifndef WASM_RT_CORE_TYPES_DEFINED
#define WASM_RT_CORE_TYPES_DEFINED
typedef uint8_t u8;
typedef int8_t s8;
typedef uint16_t u16;
typedef int16_t s16;
typedef uint32_t u32;
typedef int32_t s32;
typedef uint64_t u64;
typedef int64_t s64;
typedef float f32;
typedef double f64;
#endif

/* The translated code's type for two results of 64 bits; same guard as the
 * translated header, which then leaves it to this one. */
#ifndef wasm_multi_jj
#define wasm_multi_jj wasm_multi_jj
struct wasm_multi_jj {
  u64 j0;
  u64 j1;
};
#endif

/* The vector imports need no state: the instance pointer the translated
 * code passes is never read. */
struct Z_v_instance_t;

typedef u8 ooz_u8x16 __attribute__((vector_size(16)));
typedef s8 ooz_s8x16 __attribute__((vector_size(16)));
typedef u16 ooz_u16x8 __attribute__((vector_size(16)));
typedef s16 ooz_s16x8 __attribute__((vector_size(16)));
typedef u32 ooz_u32x4 __attribute__((vector_size(16)));
typedef s32 ooz_s32x4 __attribute__((vector_size(16)));
typedef u64 ooz_u64x2 __attribute__((vector_size(16)));

#define OOZ_VECTOR static inline __attribute__((always_inline))

OOZ_VECTOR ooz_u64x2 ooz_join(u64 lo, u64 hi) {
  ooz_u64x2 v = {lo, hi};
  return v;
}

OOZ_VECTOR struct wasm_multi_jj ooz_split(ooz_u64x2 v) {
  struct wasm_multi_jj r = {v[0], v[1]};
  return r;
}

/* Lanes of v held to [low, high]; C has no vector ?:, so by masks. */
OOZ_VECTOR ooz_s32x4 ooz_clamp_s32(ooz_s32x4 v, ooz_s32x4 low, ooz_s32x4 high) {
  ooz_s32x4 under = v < low;
  v = (v & ~under) | (low & under);
  ooz_s32x4 over = v > high;
  return (v & ~over) | (high & over);
}

OOZ_VECTOR ooz_s16x8 ooz_clamp_s16(ooz_s16x8 v, ooz_s16x8 low, ooz_s16x8 high) {
  ooz_s16x8 under = v < low;
  v = (v & ~under) | (low & under);
  ooz_s16x8 over = v > high;
  return (v & ~over) | (high & over);
}

#define OOZ_LANEWISE(name, type, expr)                                                              \
  OOZ_VECTOR struct wasm_multi_jj Z_vZ_##name(struct Z_v_instance_t* h, u64 alo, u64 ahi, u64 blo, \
                                              u64 bhi) {                                            \
    (void)h;                                                                                        \
    type a = (type)ooz_join(alo, ahi);                                                              \
    type b = (type)ooz_join(blo, bhi);                                                              \
    return ooz_split((ooz_u64x2)(expr));                                                            \
  }

OOZ_LANEWISE(i8x16_add, ooz_u8x16, a + b)
OOZ_LANEWISE(i16x8_add, ooz_u16x8, a + b)
OOZ_LANEWISE(i32x4_add, ooz_u32x4, a + b)
OOZ_LANEWISE(i64x2_add, ooz_u64x2, a + b)
OOZ_LANEWISE(i16x8_sub, ooz_u16x8, a - b)
OOZ_LANEWISE(i32x4_sub, ooz_u32x4, a - b)
OOZ_LANEWISE(i32x4_mul, ooz_u32x4, a * b)
OOZ_LANEWISE(i64x2_mul, ooz_u64x2, a * b)
OOZ_LANEWISE(i16x8_gt_s, ooz_s16x8, a > b)
OOZ_LANEWISE(v128_and, ooz_u64x2, a & b)
OOZ_LANEWISE(v128_or, ooz_u64x2, a | b)

/* Signed 32-bit lanes to unsigned 16 bits, saturating; a's lanes first. */
OOZ_VECTOR struct wasm_multi_jj Z_vZ_i16x8_narrow_i32x4_u(struct Z_v_instance_t* h, u64 alo, u64 ahi, u64 blo,
                                                          u64 bhi) {
  (void)h;
  const ooz_s32x4 zero = {0, 0, 0, 0};
  const ooz_s32x4 top = {65535, 65535, 65535, 65535};
  ooz_s32x4 a = (ooz_s32x4)ooz_join(alo, ahi);
  ooz_s32x4 b = (ooz_s32x4)ooz_join(blo, bhi);
  a = ooz_clamp_s32(a, zero, top);
  b = ooz_clamp_s32(b, zero, top);
  ooz_u16x8 r = __builtin_shufflevector((ooz_u16x8)a, (ooz_u16x8)b, 0, 2, 4, 6, 8, 10, 12, 14);
  return ooz_split((ooz_u64x2)r);
}

/* Signed 16-bit lanes to signed 8 bits, saturating; a's lanes first. */
OOZ_VECTOR struct wasm_multi_jj Z_vZ_i8x16_narrow_i16x8_s(struct Z_v_instance_t* h, u64 alo, u64 ahi, u64 blo,
                                                          u64 bhi) {
  (void)h;
  const ooz_s16x8 low = {-128, -128, -128, -128, -128, -128, -128, -128};
  const ooz_s16x8 high = {127, 127, 127, 127, 127, 127, 127, 127};
  ooz_s16x8 a = (ooz_s16x8)ooz_join(alo, ahi);
  ooz_s16x8 b = (ooz_s16x8)ooz_join(blo, bhi);
  a = ooz_clamp_s16(a, low, high);
  b = ooz_clamp_s16(b, low, high);
  ooz_u8x16 r = __builtin_shufflevector((ooz_u8x16)a, (ooz_u8x16)b, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22,
                                        24, 26, 28, 30);
  return ooz_split((ooz_u64x2)r);
}

/* The low half's lanes, zero-extended to twice their width. */
OOZ_VECTOR struct wasm_multi_jj Z_vZ_i16x8_extend_low_i8x16_u(struct Z_v_instance_t* h, u64 lo, u64 hi) {
  (void)h;
  const ooz_u8x16 zero = {0};
  ooz_u8x16 a = (ooz_u8x16)ooz_join(lo, hi);
  ooz_u8x16 r = __builtin_shufflevector(a, zero, 0, 16, 1, 16, 2, 16, 3, 16, 4, 16, 5, 16, 6, 16, 7, 16);
  return ooz_split((ooz_u64x2)r);
}

OOZ_VECTOR struct wasm_multi_jj Z_vZ_i32x4_extend_low_i16x8_u(struct Z_v_instance_t* h, u64 lo, u64 hi) {
  (void)h;
  const ooz_u16x8 zero = {0};
  ooz_u16x8 a = (ooz_u16x8)ooz_join(lo, hi);
  ooz_u16x8 r = __builtin_shufflevector(a, zero, 0, 8, 1, 8, 2, 8, 3, 8);
  return ooz_split((ooz_u64x2)r);
}

OOZ_VECTOR struct wasm_multi_jj Z_vZ_i64x2_extend_low_i32x4_u(struct Z_v_instance_t* h, u64 lo, u64 hi) {
  (void)h;
  (void)hi;
  struct wasm_multi_jj r = {lo & 0xFFFFFFFFu, lo >> 32};
  return r;
}

/* Shifts: the count is taken modulo the lane width. */
#define OOZ_SHIFT(name, type, width, op)                                                             \
  OOZ_VECTOR struct wasm_multi_jj Z_vZ_##name(struct Z_v_instance_t* h, u64 lo, u64 hi, u32 count) { \
    (void)h;                                                                                         \
    type a = (type)ooz_join(lo, hi);                                                                 \
    return ooz_split((ooz_u64x2)(a op(int)(count % (width))));                                       \
  }

OOZ_SHIFT(i16x8_shl, ooz_u16x8, 16, <<)
OOZ_SHIFT(i16x8_shr_s, ooz_s16x8, 16, >>)
OOZ_SHIFT(i64x2_shl, ooz_u64x2, 64, <<)
OOZ_SHIFT(i32x4_shr_u, ooz_u32x4, 32, >>)
OOZ_SHIFT(i8x16_shr_u, ooz_u8x16, 8, >>)

/* The top bit of each byte lane, lane 0 in bit 0. */
OOZ_VECTOR u32 Z_vZ_i8x16_bitmask(struct Z_v_instance_t* h, u64 lo, u64 hi) {
  (void)h;
  const ooz_s8x16 zero = {0};
  ooz_s8x16 a = (ooz_s8x16)ooz_join(lo, hi);
  ooz_u8x16 top = (ooz_u8x16)(a < zero);
#if defined(__SSE2__)
  return (u32)_mm_movemask_epi8((__m128i)top);
#else
  u32 mask = 0;
  for (int i = 0; i < 16; ++i) mask |= (u32)(top[i] & 1u) << i;
  return mask;
#endif
}

/* Bits of a where c is set, of b where it is not. */
OOZ_VECTOR struct wasm_multi_jj Z_vZ_v128_bitselect(struct Z_v_instance_t* h, u64 alo, u64 ahi, u64 blo, u64 bhi,
                                                    u64 clo, u64 chi) {
  (void)h;
  struct wasm_multi_jj r = {(alo & clo) | (blo & ~clo), (ahi & chi) | (bhi & ~chi)};
  return r;
}

/* Lane i of the result is lane s[i] of a and b side by side (0 to 31). */
OOZ_VECTOR struct wasm_multi_jj Z_vZ_i8x16_shuffle(struct Z_v_instance_t* h, u64 alo, u64 ahi, u64 blo, u64 bhi,
                                                   u64 slo, u64 shi) {
  (void)h;
  u8 both[32];
  u8 lanes[16];
  u8 r[16];
  memcpy(both, &alo, 8);
  memcpy(both + 8, &ahi, 8);
  memcpy(both + 16, &blo, 8);
  memcpy(both + 24, &bhi, 8);
  memcpy(lanes, &slo, 8);
  memcpy(lanes + 8, &shi, 8);
  for (int i = 0; i < 16; ++i) r[i] = both[lanes[i] & 31u];
  struct wasm_multi_jj out;
  memcpy(&out.j0, r, 8);
  memcpy(&out.j1, r + 8, 8);
  return out;
}

OOZ_VECTOR struct wasm_multi_jj Z_vZ_i32x4_splat(struct Z_v_instance_t* h, u32 x) {
  (void)h;
  u64 both = (u64)x | (u64)x << 32;
  struct wasm_multi_jj r = {both, both};
  return r;
}

OOZ_VECTOR u32 Z_vZ_i32x4_extract_lane(struct Z_v_instance_t* h, u64 lo, u64 hi, u32 lane) {
  (void)h;
  u64 half = (lane & 2u) ? hi : lo;
  return (u32)(half >> (32 * (lane & 1u)));
}

OOZ_VECTOR struct wasm_multi_jj Z_vZ_i32x4_replace_lane(struct Z_v_instance_t* h, u64 lo, u64 hi, u32 x, u32 lane) {
  (void)h;
  unsigned shift = 32 * (lane & 1u);
  u64 keep = ~((u64)0xFFFFFFFFu << shift);
  u64 put = (u64)x << shift;
  struct wasm_multi_jj r = {lo, hi};
  if (lane & 2u)
    r.j1 = (hi & keep) | put;
  else
    r.j0 = (lo & keep) | put;
  return r;
}

/* Eight bytes, each zero-extended to a 16-bit lane. */
OOZ_VECTOR struct wasm_multi_jj Z_vZ_v128_load8x8_u(struct Z_v_instance_t* h, u64 bytes) {
  (void)h;
  const ooz_u8x16 zero = {0};
  ooz_u8x16 a = (ooz_u8x16)ooz_join(bytes, 0);
  ooz_u8x16 r = __builtin_shufflevector(a, zero, 0, 16, 1, 16, 2, 16, 3, 16, 4, 16, 5, 16, 6, 16, 7, 16);
  return ooz_split((ooz_u64x2)r);
}

#undef OOZ_LANEWISE
#undef OOZ_SHIFT
#undef OOZ_VECTOR

#endif

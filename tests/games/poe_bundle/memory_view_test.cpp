// The build gives each translated function a local view of the module's
// memory and copies it again after anything that may grow the memory. A
// growth the rewriting missed leaves the function checking its accesses
// against the old size (the store into the new page traps) or writing
// through the old data pointer once the growth moved the memory (the value
// is missing from the memory the instance holds).
//
// The build also takes wasm2c's register pin off the 64-bit loads, which
// made a load whose value is unused still happen: the explicit bounds
// check before it must trap on its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "memory_view.h"

namespace {

std::uint32_t stored_at(const wasm_rt_memory_t* memory, std::uint64_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, memory->data + at, sizeof value);
  return value;
}

// Growing by one page stays inside the memory's first reservation (at
// least 36 MiB), so only the size changes; growing by 700 pages twice
// passes it, and the memory moves.
TEST(MemoryView, AFunctionSeesTheMemoryItGrewByACallAndByTheInstruction) {
  Z_memory_view_init_module();
  for (std::uint32_t pages : {1u, 700u}) {
    SCOPED_TRACE(pages);
    static Z_memory_view_instance_t instance;
    Z_memory_view_instantiate(&instance);
    std::uint32_t result = Z_memory_viewZ_run(&instance, pages);
    const wasm_rt_memory_t* memory = Z_memory_viewZ_mem(&instance);
    EXPECT_EQ(memory->pages, 1 + 2 * pages);
    EXPECT_EQ(result, 9 + memory->pages);
    EXPECT_EQ(stored_at(memory, 100), 7u);
    EXPECT_EQ(stored_at(memory, std::uint64_t{1} * 65'536 + 8), 8u);
    EXPECT_EQ(stored_at(memory, std::uint64_t{1 + pages} * 65'536 + 8), 9u);
    Z_memory_view_free(&instance);
  }
}

// An address past the memory's size but inside its reservation (at least
// 36 MiB) reads mapped bytes: only the bounds check can stop it. A trap
// with no decode to return to ends the process.
TEST(MemoryView, ALoadWhoseValueIsDroppedStillTrapsOutOfBounds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Z_memory_view_init_module();
  static Z_memory_view_instance_t instance;
  Z_memory_view_instantiate(&instance);
  const std::uint32_t size = Z_memory_viewZ_mem(&instance)->size;
  Z_memory_viewZ_drop_load64(&instance, size - 8);
  Z_memory_viewZ_drop_load32(&instance, size - 4);
  EXPECT_DEATH(Z_memory_viewZ_drop_load64(&instance, size - 4), "");
  EXPECT_DEATH(Z_memory_viewZ_drop_load64(&instance, size + 65'536), "");
  EXPECT_DEATH(Z_memory_viewZ_drop_load32(&instance, size + 65'536), "");
  Z_memory_view_free(&instance);
}

}  // namespace

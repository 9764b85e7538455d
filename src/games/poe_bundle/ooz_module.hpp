// The game's chunk decoder, run inside a sandbox.
//
// The decoder of the four compressors of the game's bundles (Kraken,
// Mermaid, Selkie, Leviathan) is the npm package ooz-wasm 2.0.0, a
// WebAssembly module. The build turns it into C (wasm2c, after rewriting
// its 128-bit vector code as scalar code) and compiles it into the
// program; this unit is its host. The module sees only its own linear
// memory, and every load and store of the translated code is checked
// against that memory's size, so a hostile stream can make the module
// trap or fail, never touch the program's memory. The host copies the
// input in, runs the decoder, and copies exactly the decoded length out.
//
// Every call runs on a fresh instance, so nothing a stream did survives
// it: the instance's memory may be the last call's, kept to spare the page
// faults of a new one, but then it is cleared first, so each instance
// starts from zeroed memory as a new one would. The translated code counts
// its call depth in one process-wide variable, so calls are serialised:
// one decode runs at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ridod::poe_bundle::ooz_module {

// The most linear memory one decode may use; a stream that makes the
// module ask for more fails.
inline constexpr std::uint32_t max_memory_pages = 2048;  // 128 MiB

// Decodes `src_len` bytes into exactly `dst_len` bytes at `dst`; returns
// dst_len, or a negative number when the stream is corrupt, decodes to
// another length, the module traps, or the sizes do not fit the sandbox.
// Nothing past dst + dst_len is written.
std::int64_t decode(const std::uint8_t* src, std::size_t src_len, std::uint8_t* dst, std::size_t dst_len);

}  // namespace ridod::poe_bundle::ooz_module

// How many times this process asked the system to flush a file or a
// folder to disk (every fsync the file layer makes), for benchmarks that
// report the flushes an operation costs.
#pragma once

#include <cstdint>

namespace ridod::platform {

std::uint64_t flush_call_count() noexcept;

}  // namespace ridod::platform

// The shader-heap helper's decisions: reading the one line the runtime's
// "nv-profile" tool prints, and the order of a raise to 1024 or 2048 MiB
// (read, decide, ask the caller, write elevated, verify the copy, read
// again). The staging, the runs and the elevation are seams: the helper
// only ever runs a staged copy it holds open and has verified, and the
// elevated write is handed that held copy, never a path in a folder the
// user can write. Where the platform has no such driver profile (Linux),
// the seams answer as a machine without the facility: not applicable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/base/result.hpp"

namespace ridod::blocks {

enum class ShaderHeapStateCode : std::uint8_t { not_set = 0, set = 1, unknown = 2 };
struct ShaderHeapState {
  ShaderHeapStateCode code = ShaderHeapStateCode::unknown;
  std::uint32_t mib = 0;  // for `set`
  friend bool operator==(const ShaderHeapState&, const ShaderHeapState&) = default;
};

enum class ShaderHeapError : std::uint8_t {
  not_applicable,
  interrupted,
  unsafe_path,
  io,
  digest_mismatch,
  staging_mismatch,
  elevation_declined,
  launch_failed,
  helper_exit_code,
  write_timeout,
  read_timeout,
  read_unknown,
  verify_unknown,
  verify_mismatch,
};

inline constexpr std::size_t shader_heap_output_cap = 16384;
ShaderHeapState parse_shader_heap_output(std::string_view bytes);

// A verified copy of the runtime executable, held open against writes
// while it lives; dropping it removes its folder.
class StagedRuntimeCopy {
public:
  virtual ~StagedRuntimeCopy() = default;
};

// What the helper asks of the platform.
struct ShaderHeapSeams {
  std::function<Result<std::unique_ptr<StagedRuntimeCopy>, ShaderHeapError>()> stage;
  std::function<Result<ShaderHeapState, ShaderHeapError>(StagedRuntimeCopy&)> read;
  // The elevated write of `mib` through the held, verified copy.
  std::function<Result<void, ShaderHeapError>(StagedRuntimeCopy&, std::uint32_t mib)> write_elevated;
  // The held copy still has the expected size and digest.
  std::function<Result<void, ShaderHeapError>(StagedRuntimeCopy&)> verify;
};

enum class ShaderHeapSize : std::uint8_t { mib_1024, mib_2048 };
enum class ShaderHeapOutcome : std::uint8_t { already, done };

Result<ShaderHeapOutcome, ShaderHeapError> set_shader_heap(const ShaderHeapSeams& seams, ShaderHeapSize size,
                                                           const std::function<bool()>& still_current,
                                                           const std::function<bool()>& may_proceed);

// The platform's seams where there is no driver profile to change: every
// operation is not applicable.
ShaderHeapSeams absent_shader_heap_seams();

}  // namespace ridod::blocks

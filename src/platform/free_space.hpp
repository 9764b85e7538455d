// The bytes available to the current user on the volume that holds a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"

namespace ridod::platform {

Result<std::uint64_t, IoError> available_space(const std::filesystem::path& path);

// Makes available_space answer `bytes` (or fail, when none) for the life of
// the object. Tests only.
class ScopedFreeSpace {
public:
  explicit ScopedFreeSpace(std::optional<std::uint64_t> bytes);
  ~ScopedFreeSpace();
  ScopedFreeSpace(const ScopedFreeSpace&) = delete;
  ScopedFreeSpace& operator=(const ScopedFreeSpace&) = delete;
};

}  // namespace ridod::platform

// The bytes available to the current user on the volume that holds a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"

namespace ridod::platform {

Result<std::uint64_t, IoError> available_space(const std::filesystem::path& path);

// Whether the volume that holds a path can take no more: fewer bytes left
// than `bytes_wanted`, or no file slot left (a file system with a fixed
// number of files, such as a small tmpfs, fills that way with bytes to
// spare). A volume that cannot be asked is not called full.
bool volume_is_full(const std::filesystem::path& path, std::uint64_t bytes_wanted);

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

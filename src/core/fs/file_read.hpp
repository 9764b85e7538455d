// Bounded and hashed reads of regular files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/failure.hpp"
#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "core/fs/managed_file_error.hpp"

namespace ridod::fs {

inline constexpr std::string_view over_cap_or_not_regular_text = "文件超过上限或不是普通文件";
inline constexpr std::string_view over_cap_text = "文件超过上限";

// Files this large or larger are refused by the hash (sizes the front end
// sees stay below 2^53).
inline constexpr std::uint64_t max_hashed_file_size = std::uint64_t{1} << 53;

// The whole content of a regular file of at most `cap` bytes. A missing
// file is an I/O failure, never an empty result.
Result<std::string, RuntimeStatus> read_regular_file_capped(const std::filesystem::path& path, std::uint64_t cap);

struct FileDigest {
  std::string sha256_hex;  // 64 lowercase hexadecimal digits
  std::uint64_t size = 0;
  friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

// The SHA-256 and size of a regular file read through one handle, or
// nothing when the file is missing. A folder or link, or a byte count that
// differs from the size seen at opening, is invalid content.
Result<std::optional<FileDigest>, ManagedFileError> hash_regular_file_exact(const std::filesystem::path& path);

// The SHA-256 of a plain file below the root, read through a handle whose
// final path was checked (no link between the root and the file). Paths
// outside the root or through anything but plain folders fail with an I/O
// error of kind invalid input.
Result<std::string, IoError> sha256_file_hex(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace ridod::fs

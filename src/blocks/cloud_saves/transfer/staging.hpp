// A fresh working folder per cloud download or upload, so that the
// checkpoint ("download.json", "prepared.json") and the archive of one
// transfer never meet those of another.
//
// What the unit promises:
// - The folder's name is 32 lowercase hexadecimal digits from 16 secure
//   random bytes, made under `root`; the root is created with its parents
//   when missing.
// - A link on the way to the new folder (the root itself or any ancestor)
//   is refused as "untrusted staging path" (invalid data) and nothing is
//   created.
// - The folder is made new: should the name exist, the call fails with the
//   system's error instead of sharing it; no second name is tried.
#pragma once

#include <filesystem>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"

namespace ridod::cloud_transfer {

Result<std::filesystem::path, IoError> create_random_staging_dir(const std::filesystem::path& root);

}  // namespace ridod::cloud_transfer

/*
 * Asks statvfs how many bytes a path's volume still offers, unless an override shared by the whole
 * process and guarded by its mutex answers first; the fullness check builds on that same answer.
 */
#include "platform/free_space.hpp"

#include "platform/errno_map.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace ridod::platform {
namespace {

struct Override {
  std::mutex mutex;
  bool active = false;
  std::optional<std::uint64_t> bytes;
};

Override& override_state() {
  static Override o;
  return o;
}

}  // namespace

Result<std::uint64_t, IoError> available_space(const std::filesystem::path& path) {
  {
    auto& o = override_state();
    std::lock_guard lock(o.mutex);
    if (o.active) {
      if (!o.bytes) return fail(IoError::custom(IoErrorKind::other, "free space unavailable"));
      return *o.bytes;
    }
  }
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) {
    return fail(io_error_from_errno(errno));
  }
  // Counts in f_frsize units and leaves out blocks reserved for privileged users: 1000 blocks of
  // 4096 give 4096000 bytes.
  const std::uint64_t blocks = info.f_bavail;
  const std::uint64_t unit = info.f_frsize;
  // A product past 64 bits is capped instead of wrapping to a small number; testing the unit first
  // avoids dividing by zero.
  if (unit != 0 && blocks > UINT64_MAX / unit) return UINT64_MAX;
  return blocks * unit;
}

bool volume_is_full(const std::filesystem::path& path, std::uint64_t bytes_wanted) {
  // A failed query falls through to the file-slot check, which asks the real volume even under an
  // override.
  auto bytes = available_space(path);
  if (bytes && *bytes < bytes_wanted) return true;
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return false;
  // A file system that counts no files (f_files 0) has no slots to run out of.
  return info.f_files != 0 && info.f_favail == 0;
}

ScopedFreeSpace::ScopedFreeSpace(std::optional<std::uint64_t> bytes) {
  auto& o = override_state();
  std::lock_guard lock(o.mutex);
  o.active = true;
  o.bytes = bytes;
}

ScopedFreeSpace::~ScopedFreeSpace() {
  auto& o = override_state();
  std::lock_guard lock(o.mutex);
  o.active = false;
}

}  // namespace ridod::platform

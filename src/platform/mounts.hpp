// The fixed drives of this system: the mount points of block devices that
// the kernel does not mark removable (the Windows system's DRIVE_FIXED).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace ridod::platform {

struct MountEntry {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::filesystem::path mount_point;
};

// The entries of a /proc/<pid>/mountinfo text whose mount root is "/" (bind
// mounts of a subfolder are left out); octal escapes in the mount point
// resolved. Malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Whether a block device is removable: its sysfs "removable" flag, or that
// of the disk a partition belongs to. None for a device that is not a block
// device (pseudo file systems).
using RemovableLookup = std::function<std::optional<bool>(std::uint32_t major, std::uint32_t minor)>;

// The mount points of fixed block devices, in mount order, each once.
std::vector<std::filesystem::path> fixed_mount_points(std::string_view mountinfo, const RemovableLookup& removable);
// The same for the running system.
std::vector<std::filesystem::path> list_fixed_mount_points();

}  // namespace ridod::platform

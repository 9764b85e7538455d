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

// Whether the mount that holds `path` (the longest mount point above it in
// the mount table) is a block device the kernel marks removable.
bool is_on_removable_mount(std::string_view mountinfo, const std::filesystem::path& path,
                           const RemovableLookup& removable);
// The same for the running system.
bool is_on_removable_mount(const std::filesystem::path& path);

// What the folder scan needs to know of the disk behind a mount: whether
// it is a local fixed disk (not removable, not on a USB, SD or MMC bus)
// and which physical disk it is (the whole disk's device number, so that
// the partitions of one disk share it).
struct DiskFacts {
  bool local_fixed = false;
  std::optional<std::uint64_t> disk;
};
using DiskLookup = std::function<std::optional<DiskFacts>(std::uint32_t major, std::uint32_t minor)>;

struct FixedDrive {
  std::filesystem::path mount_point;
  std::optional<std::uint64_t> disk;
};

// The mounts of local fixed disks, in mount order, each mount point once.
std::vector<FixedDrive> local_fixed_drives(std::string_view mountinfo, const DiskLookup& lookup);
std::vector<FixedDrive> list_local_fixed_drives();

// Whether the mount that holds `path` is a local fixed disk.
bool is_on_local_fixed_disk(std::string_view mountinfo, const std::filesystem::path& path, const DiskLookup& lookup);
bool is_on_local_fixed_disk(const std::filesystem::path& path);

// The mount point of the volume that holds `path` (the deepest mount point
// above it); none when no mount holds it.
std::optional<std::filesystem::path> mount_point_of(std::string_view mountinfo, const std::filesystem::path& path);
std::optional<std::filesystem::path> mount_point_of(const std::filesystem::path& path);

}  // namespace ridod::platform

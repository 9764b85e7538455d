// The fixed drives of this system: the mounts of local disks that the
// kernel does not mark removable (the Windows system's DRIVE_FIXED).
//
// What a mount stands on is judged once, from its row of
// /proc/self/mountinfo, by `read_mount_backing`: its file system type and
// the device behind it. The device number a row carries is not enough:
// btrfs gives every mount an anonymous number (major 0), as tmpfs and NFS
// do, so a rule "major 0 is a pseudo or network file system" drops a whole
// btrfs disk, and with `/` on btrfs the folder search walks no drive at
// all. A row is therefore read in this order:
//   1. a network file system (NFS, CIFS, SSHFS through FUSE, ...): never
//      a local disk, whatever its number;
//   2. a real device number: that block device (ext4, XFS, NTFS and exFAT
//      through FUSE's block mode, ...);
//   3. an anonymous number whose source names a block device: that device
//      (btrfs, exFAT through plain FUSE);
//   4. a disk file system whose device cannot be named (ZFS datasets, or a
//      btrfs whose device node is not visible): a local disk, its physical
//      disk unknown;
//   5. a file system that lives in memory or over other folders (tmpfs,
//      overlay, proc, ...): this machine's, on no disk of its own;
//   6. anything else (a FUSE file system with no device): unknown.
// Every question below (the drives the folder search walks, whether a
// folder lies on a local fixed disk, whether it lies on a removable one,
// the WeGame folders on fixed drives) is asked of that one answer, so they
// cannot disagree about a mount. The judgement itself is a pure function
// of the row and two lookups, tested with a table of rows; the lookups of
// the running system read /dev and /sys.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ridod::platform {

struct DeviceNumber {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  friend bool operator==(const DeviceNumber&, const DeviceNumber&) = default;
};

// One row of a mountinfo text, octal escapes resolved.
struct MountEntry {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::filesystem::path root;  // the folder of the file system mounted there
  std::filesystem::path mount_point;
  std::string fs_type;
  std::string source;
  std::string super_options;
};

// Every well-formed row of a /proc/<pid>/mountinfo text; malformed lines
// are skipped.
std::vector<MountEntry> read_mount_rows(std::string_view text);

// The rows that mount a whole volume: the file system's root, or for btrfs
// the subvolume the row names (`subvol=`), as `/` and `/home` of a btrfs
// desktop are. A bind mount of a subfolder is left out.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

enum class MountBacking : std::uint8_t {
  block_device,       // `device` names it
  disk_without_node,  // a disk file system whose device cannot be named
  local_without_disk, // memory or stacked over other folders
  network,
  unknown,
};
struct MountSource {
  MountBacking backing = MountBacking::unknown;
  std::optional<DeviceNumber> device;
  friend bool operator==(const MountSource&, const MountSource&) = default;
};

// The block device a path names (following links, as /dev/disk/by-uuid
// and /dev/mapper names are); none for anything that is not a block
// device.
using BlockDeviceLookup = std::function<std::optional<DeviceNumber>(const std::filesystem::path&)>;

// What the mount stands on, as the essay above reads it.
MountSource read_mount_backing(const MountEntry& row, const BlockDeviceLookup& device_of);

// Whether a block device is removable: its sysfs "removable" flag, or that
// of the disk a partition belongs to. None for a device that is not a block
// device (pseudo file systems).
using RemovableLookup = std::function<std::optional<bool>(std::uint32_t major, std::uint32_t minor)>;

// The mount points of fixed disks, in mount order, each once.
std::vector<std::filesystem::path> fixed_mount_points(std::string_view mountinfo, const BlockDeviceLookup& device_of,
                                                      const RemovableLookup& removable);
// The same for the running system.
std::vector<std::filesystem::path> list_fixed_mount_points();

// Whether the mount that holds `path` (the longest mount point above it in
// the mount table) is a block device the kernel marks removable.
bool is_on_removable_mount(std::string_view mountinfo, const std::filesystem::path& path,
                           const BlockDeviceLookup& device_of, const RemovableLookup& removable);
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
std::vector<FixedDrive> local_fixed_drives(std::string_view mountinfo, const BlockDeviceLookup& device_of,
                                           const DiskLookup& lookup);
std::vector<FixedDrive> list_local_fixed_drives();

// Whether the mount that holds `path` is a local fixed disk, or a file
// system of this machine on no disk of its own (a folder in a tmpfs or an
// overlay is local and never removable). A network or unknown mount is
// not.
bool is_on_local_fixed_disk(std::string_view mountinfo, const std::filesystem::path& path,
                            const BlockDeviceLookup& device_of, const DiskLookup& lookup);
bool is_on_local_fixed_disk(const std::filesystem::path& path);

// The mount point of the volume that holds `path` (the deepest mount point
// above it); none when no mount holds it.
std::optional<std::filesystem::path> mount_point_of(std::string_view mountinfo, const std::filesystem::path& path);
std::optional<std::filesystem::path> mount_point_of(const std::filesystem::path& path);

}  // namespace ridod::platform

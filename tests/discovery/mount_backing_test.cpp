// What each kind of mount a player's machine has counts as, asked of one
// mount table through every question the program asks of it: the drives
// the folder search walks, the fixed drives of the WeGame folders, and
// whether a folder lies on a local fixed disk or on a removable one.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/mounts.hpp"

namespace ridod::platform {
namespace {

// One machine: an NVMe disk with btrfs on `/` and `/home`, a SATA disk
// with an NTFS partition through ntfs-3g, a USB disk and stick, a ZFS
// pool, a NAS, and the file systems of the kernel and of containers.
constexpr std::string_view machine_mounts =
    "53 1 0:45 / / rw,relatime shared:1 - btrfs /dev/nvme0n1p2 rw,ssd,space_cache=v2,subvolid=5,subvol=/\n"
    "54 53 0:46 /@home /home rw,relatime shared:2 - btrfs /dev/nvme0n1p2 rw,ssd,subvolid=257,subvol=/@home\n"
    "55 53 0:46 /@home/p/shared /srv/shared rw,relatime - btrfs /dev/nvme0n1p2 rw,subvolid=257,subvol=/@home\n"
    "56 53 0:47 / /mnt/hidden rw - btrfs /dev/nodev-in-sandbox rw,subvolid=5,subvol=/\n"
    "57 53 0:48 / /media/stick rw - btrfs /dev/sdb2 rw,subvolid=5,subvol=/\n"
    "60 53 0:50 / /tank/games rw - zfs tank/games rw,xattr,noacl\n"
    "61 53 8:2 / /mnt/win rw - fuseblk /dev/sda2 rw,user_id=0,group_id=0,allow_other,blksize=4096\n"
    "62 53 0:60 / /media/p/CARD rw - fuse.exfat /dev/sdc1 rw,user_id=1000,group_id=1000\n"
    "63 53 8:17 / /media/usb rw - vfat /dev/sdb1 rw\n"
    "64 53 0:61 / /mnt/vault rw - fuse.gocryptfs /home/p/.vault rw,user_id=1000\n"
    "70 53 0:70 / /mnt/nas rw - nfs4 nas:/export rw,vers=4.2\n"
    "71 53 0:71 / /mnt/share rw - cifs //nas/games rw,vers=3.1.1\n"
    "72 53 0:72 / /mnt/ssh rw - fuse.sshfs p@host:/ rw,user_id=1000\n"
    "80 53 0:80 / /var/lib/box rw - overlay overlay rw,lowerdir=/a,upperdir=/b,workdir=/c\n"
    "81 53 0:81 / /tmp rw - tmpfs tmpfs rw,size=8g\n"
    "82 53 0:82 / /proc rw - proc proc rw\n"
    "83 53 0:83 / /my\\040games rw - btrfs /dev/nvme0n1p3 rw,subvolid=5,subvol=/\n";

const BlockDeviceLookup device_nodes = [](const std::filesystem::path& path) -> std::optional<DeviceNumber> {
  static const std::map<std::string, DeviceNumber> nodes = {
      {"/dev/nvme0n1p2", {259, 2}}, {"/dev/nvme0n1p3", {259, 3}}, {"/dev/sda2", {8, 2}},
      {"/dev/sdb1", {8, 17}},       {"/dev/sdb2", {8, 18}},       {"/dev/sdc1", {8, 33}}};
  const auto found = nodes.find(path.string());
  if (found == nodes.end()) return std::nullopt;
  return found->second;
};
// sda is a SATA disk inside the machine; sdb and sdc sit on a USB bus,
// sdb marked removable.
const DiskLookup disks = [](std::uint32_t major, std::uint32_t minor) -> std::optional<DiskFacts> {
  if (major == 259) return DiskFacts{true, std::uint64_t{259} << 32};
  if (major == 8 && minor < 16) return DiskFacts{true, std::uint64_t{8} << 32};
  if (major == 8 && minor < 32) return DiskFacts{false, (std::uint64_t{8} << 32) | 16};
  if (major == 8) return DiskFacts{false, (std::uint64_t{8} << 32) | 32};
  return std::nullopt;
};
const RemovableLookup removable = [](std::uint32_t major, std::uint32_t minor) -> std::optional<bool> {
  if (major == 259) return false;
  if (major == 8) return minor >= 16 && minor < 32;
  return std::nullopt;
};

TEST(MountBacking, EachKindOfMountIsJudgedByItsTypeAndTheDeviceBehindIt) {
  struct Row {
    std::string mount_point;
    MountSource backing;
  };
  const std::vector<Row> rows = {
      {"/", {MountBacking::block_device, DeviceNumber{259, 2}}},
      {"/home", {MountBacking::block_device, DeviceNumber{259, 2}}},
      {"/srv/shared", {MountBacking::block_device, DeviceNumber{259, 2}}},
      {"/mnt/hidden", {MountBacking::disk_without_node, std::nullopt}},
      {"/media/stick", {MountBacking::block_device, DeviceNumber{8, 18}}},
      {"/tank/games", {MountBacking::disk_without_node, std::nullopt}},
      {"/mnt/win", {MountBacking::block_device, DeviceNumber{8, 2}}},
      {"/media/p/CARD", {MountBacking::block_device, DeviceNumber{8, 33}}},
      {"/media/usb", {MountBacking::block_device, DeviceNumber{8, 17}}},
      {"/mnt/vault", {MountBacking::unknown, std::nullopt}},
      {"/mnt/nas", {MountBacking::network, std::nullopt}},
      {"/mnt/share", {MountBacking::network, std::nullopt}},
      {"/mnt/ssh", {MountBacking::network, std::nullopt}},
      {"/var/lib/box", {MountBacking::local_without_disk, std::nullopt}},
      {"/tmp", {MountBacking::local_without_disk, std::nullopt}},
      {"/proc", {MountBacking::local_without_disk, std::nullopt}},
      {"/my games", {MountBacking::block_device, DeviceNumber{259, 3}}},
  };
  const auto read = read_mount_rows(machine_mounts);
  ASSERT_EQ(read.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(read[i].mount_point, rows[i].mount_point);
    EXPECT_EQ(read_mount_backing(read[i], device_nodes), rows[i].backing) << rows[i].mount_point;
  }
}

TEST(MountBacking, EveryQuestionAskedOfAMountGetsTheSameAnswer) {
  // The drives walked: the local fixed disks, btrfs and ZFS among them;
  // the bind mount of a subfolder is not a drive of its own.
  const auto drives = local_fixed_drives(machine_mounts, device_nodes, disks);
  std::vector<std::filesystem::path> walked;
  for (const auto& drive : drives) walked.push_back(drive.mount_point);
  EXPECT_EQ(walked, (std::vector<std::filesystem::path>{"/", "/home", "/mnt/hidden", "/tank/games", "/mnt/win",
                                                        "/my games"}));
  ASSERT_EQ(drives.size(), 6u);
  EXPECT_EQ(drives[0].disk, std::uint64_t{259} << 32) << "btrfs on / is walked on its disk's thread";
  EXPECT_EQ(drives[1].disk, drives[0].disk) << "a subvolume of the same disk";
  EXPECT_EQ(drives[5].disk, drives[0].disk) << "another partition of the same disk";
  EXPECT_FALSE(drives[2].disk.has_value());
  EXPECT_FALSE(drives[3].disk.has_value());
  EXPECT_EQ(drives[4].disk, std::uint64_t{8} << 32);

  // The fixed drives by the removable flag alone (a USB disk the kernel
  // does not mark removable is fixed there, as DRIVE_FIXED is).
  EXPECT_EQ(fixed_mount_points(machine_mounts, device_nodes, removable),
            (std::vector<std::filesystem::path>{"/", "/home", "/mnt/hidden", "/tank/games", "/mnt/win",
                                                "/media/p/CARD", "/my games"}));

  struct Case {
    std::string folder;
    bool local_fixed;
    bool removable;
  };
  const Case cases[] = {
      {"/Games/GTA6", true, false},          {"/home/p/Games", true, false},
      {"/srv/shared/Games", true, false},    {"/mnt/hidden/Games", true, false},
      {"/media/stick/Games", false, true},   {"/tank/games/GTA6", true, false},
      {"/mnt/win/Games", true, false},       {"/media/p/CARD/Games", false, false},
      {"/media/usb/Games", false, true},     {"/mnt/vault/Games", false, false},
      {"/mnt/nas/Games", false, false},      {"/mnt/share/Games", false, false},
      {"/mnt/ssh/Games", false, false},      {"/var/lib/box/Games", true, false},
      {"/tmp/Games", true, false},           {"/proc/1", true, false},
      {"/my games/GTA6", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_on_local_fixed_disk(machine_mounts, c.folder, device_nodes, disks), c.local_fixed) << c.folder;
    EXPECT_EQ(is_on_removable_mount(machine_mounts, c.folder, device_nodes, removable), c.removable) << c.folder;
  }
  // A walked drive always holds local fixed folders.
  for (const auto& drive : walked) {
    EXPECT_TRUE(is_on_local_fixed_disk(machine_mounts, drive / "x", device_nodes, disks)) << drive;
  }
}

}  // namespace
}  // namespace ridod::platform

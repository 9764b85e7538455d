// The folder search on the running system's own drives: a real btrfs
// volume (an image made by mkfs.btrfs on a loop device) mounted whole and
// by a subvolume, as `/` and `/home` of a btrfs desktop are, beside a
// tmpfs, in a child with mounts of its own. btrfs gives every mount an
// anonymous device number, as tmpfs does; only the btrfs mounts are disks.
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <utility>
#include <vector>

#include "commands/game_folder/folder_scan.hpp"
#include "discovery/folder_recognition.hpp"
#include "platform/mounts.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::game_folder {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

enum Ending : int { ran = 0, no_drive = 3 };

// A shell line run with the paths in its environment, so that blanks and
// Chinese letters in them need no quoting.
bool run_shell(const std::string& line, const std::vector<std::pair<const char*, stdfs::path>>& paths) {
  for (const auto& [name, path] : paths) ::setenv(name, path.c_str(), 1);
  return std::system((line + " >/dev/null 2>&1").c_str()) == 0;
}

void plant_gta6(const stdfs::path& folder) {
  write_bytes(folder / "game_scarlett_master.exe", "MZ");
  write_bytes(folder / "shaders.rpf", "rpf");
}

// What the program makes of the three mounts, one line each: listed as a
// drive, on a disk of its own, a local fixed folder, a fixed mount point,
// found by the search.
std::string judge_mounts(const stdfs::path& whole, const stdfs::path& subvolume, const stdfs::path& memory) {
  const auto drives = system_scan_machine().list_drives();
  const auto fixed = platform::list_fixed_mount_points();
  FolderScanRegistry registry;
  // The system's drives and folders; no running game, whatever else runs
  // on the test machine (a game seen running ends the search unwalked).
  ScanMachine machine = system_scan_machine();
  machine.list_processes = [](const std::vector<std::string>&) {
    return Result<std::vector<discovery::RunningProcess>, IoError>(std::vector<discovery::RunningProcess>{});
  };
  // The whole of every drive of the test machine is walked (to the quick
  // depth), on a loaded machine too: the time limit is not what is tested.
  ScanLimits limits;
  limits.time_limit = std::chrono::minutes(10);
  ScanEnvironment environment{&registry, std::move(machine), limits};
  const auto answer = run_folder_scan(build_legacy_scan_target(std::nullopt), "btrfs-drives", std::nullopt, environment);
  std::ostringstream out;
  if (!answer) out << "scan: " << answer.error() << "\n";
  for (const auto& mount : {std::pair{"whole", whole}, {"subvolume", subvolume}, {"tmpfs", memory}}) {
    const stdfs::path& root = mount.second;
    const auto drive = std::find_if(drives.begin(), drives.end(), [&](const ScanDrive& d) { return d.root == root; });
    const bool found = answer && std::any_of(answer->folders.begin(), answer->folders.end(), [&](const auto& f) {
                         return f.directory == (root / "Games" / "GTA6").string();
                       });
    out << mount.first << ": drive " << (drive != drives.end()) << ", disk "
        << (drive != drives.end() && drive->disk.has_value()) << ", local fixed "
        << discovery::is_local_fixed_folder(root / "Games" / "GTA6") << ", fixed mount "
        << (std::find(fixed.begin(), fixed.end(), root) != fixed.end()) << ", found " << found << "\n";
  }
  return out.str();
}

TEST(FolderScanDrives, ABtrfsDiskIsWalkedWholeAndByItsSubvolumesAndATmpfsIsNot) {
  TempDir results;
  const stdfs::path seen = results / "seen";
  const auto child = ridod::testing::run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return static_cast<int>(no_drive);
    TempDir dir;
    const stdfs::path image = dir / "btrfs.img";
    const stdfs::path whole = dir / "mnt" / "游戏 盘";
    const stdfs::path subvolume = dir / "mnt" / "home";
    const stdfs::path memory = dir / "mnt" / "tmpfs";
    for (const auto& folder : {whole, subvolume, memory}) stdfs::create_directories(folder);
    const std::vector<std::pair<const char*, stdfs::path>> paths = {
        {"IMAGE", image}, {"WHOLE", whole}, {"SUBVOLUME", subvolume}};
    // The subvolume through the same loop device: a second mount of one
    // disk, its mount root "/@home".
    if (!run_shell("truncate -s 256M \"$IMAGE\" && mkfs.btrfs -q \"$IMAGE\" && mount -o loop \"$IMAGE\" \"$WHOLE\" && "
                   "btrfs subvolume create \"$WHOLE/@home\" && "
                   "mount -o subvol=@home \"$(findmnt -nro SOURCE \"$WHOLE\")\" \"$SUBVOLUME\"",
                   paths) ||
        ::mount("tmpfs", memory.c_str(), "tmpfs", 0, "size=16m") != 0) {
      return static_cast<int>(no_drive);
    }
    plant_gta6(whole / "Games" / "GTA6");
    plant_gta6(subvolume / "Games" / "GTA6");
    plant_gta6(memory / "Games" / "GTA6");
    const std::string report = judge_mounts(whole, subvolume, memory);
    for (const auto& folder : {memory, subvolume, whole}) (void)::umount2(folder.c_str(), MNT_DETACH);
    write_bytes(seen, report);
    return static_cast<int>(ran);
  });
  ASSERT_TRUE(child.exited) << "signal " << child.signal;
  if (child.code == no_drive) GTEST_SKIP() << "no btrfs volume can be mounted here (mkfs.btrfs of btrfs-progs, root)";
  ASSERT_EQ(child.code, ran);
  EXPECT_EQ(read_bytes(seen),
            "whole: drive 1, disk 1, local fixed 1, fixed mount 1, found 1\n"
            "subvolume: drive 1, disk 1, local fixed 1, fixed mount 1, found 1\n"
            "tmpfs: drive 0, disk 0, local fixed 1, fixed mount 0, found 0\n");
}

}  // namespace
}  // namespace ridod::game_folder

// The fault-injection seam of the file layer. Linux has no share modes and
// the tests run as root, so sharing violations, lock violations, access
// denied and a full disk cannot be provoked for real; a test arms a Windows
// code for an operation on a path (or on any path below a folder, for files
// whose names carry a clock reading) instead, for the next N calls. A test
// build also arms one fault at start from RIDOD_FAULT_AT
// ("<operation>:<code>:<count>:<absolute path>", the operation by its
// name below), so that a test can give the real program a full disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/base/io_error.hpp"

namespace ridod::platform {

enum class FsOp {
  any,
  metadata,      // status, symlink_status
  open_read,
  open_write,    // every open mode that can write
  read,
  write,
  sync,
  rename,        // both renames; matched on the source and on the target
  remove,        // remove_file, remove_directory, remove_all
  create_dir,
  list_dir,
  set_attributes,
  canonicalize,
};

// Arms `code` for the next `count` calls of `op` on exactly `path`
// (FsOp::any matches every operation). Later arms for the same pair add up.
void arm_fault(FsOp op, const std::filesystem::path& path, std::int32_t code, int count = 1);
// Arms `code` for the next `count` calls of `op` on any path below
// `folder` (not on the folder itself): for files whose names a test cannot
// know beforehand, such as those inside a folder named with a clock reading.
void arm_fault_below(FsOp op, const std::filesystem::path& folder, std::int32_t code, int count = 1);
// Removes every armed fault.
void clear_faults();
// Consumes one armed fault matching the call, if any.
std::optional<IoError> take_fault(FsOp op, const std::filesystem::path& path);
// Whether any fault is armed at all (a shortcut that bypasses the seam's
// calls must not be taken while one is).
bool any_fault_armed() noexcept;

// A drive without no-replace renames (NTFS through ntfs-3g answers the
// flag with EINVAL). While armed for a folder, every no-replace move whose
// target lies below it meets the answer such a drive gives, so the file
// layer's fallback (no_replace_move.hpp) runs on any file system. It is a
// property of the drive rather than a fault of some calls: it has no count,
// `clear_faults` leaves it alone, and a test build arms it for a whole run
// from RIDOD_NO_REPLACE_REFUSED_BELOW (an absolute folder).
void arm_volume_without_no_replace(const std::filesystem::path& folder);
void disarm_volume_without_no_replace(const std::filesystem::path& folder);
// Whether a no-replace move to `target` meets such a drive.
bool volume_lacks_no_replace(const std::filesystem::path& target);

// A drive without hard links (exFAT through exfat-fuse answers a link with
// EPERM, and the no-replace flag with EINVAL as above). While armed for a
// folder, every hard link the file layer's no-replace fallback makes to a
// target below it meets that answer. Armed and disarmed as above; a test
// build arms it for a whole run from RIDOD_HARD_LINKS_REFUSED_BELOW.
void arm_volume_without_hard_links(const std::filesystem::path& folder);
void disarm_volume_without_hard_links(const std::filesystem::path& folder);
// Whether a hard link to `target` meets such a drive.
bool volume_lacks_hard_links(const std::filesystem::path& target);

// A drive that answers success to a change of a file's times and keeps
// nothing of it: exFAT through exfat-fuse drops a last-write time set with
// the access time left out (`touch -m`), and keeps both when both are set.
// While armed for a folder, every such change to a file below it answers
// success and changes nothing; `every_set` drops a change of both times too,
// as a drive that keeps no times at all would. Armed and disarmed as above;
// a test build arms `modified_alone` for a whole run from
// RIDOD_LONE_MODIFIED_TIMES_IGNORED_BELOW.
enum class IgnoredTimeSets : std::uint8_t { modified_alone, every_set };
void arm_volume_ignoring_time_sets(const std::filesystem::path& folder, IgnoredTimeSets ignored);
void disarm_volume_ignoring_time_sets(const std::filesystem::path& folder, IgnoredTimeSets ignored);
// Whether a change of the times of `target` is dropped there, the access
// time being changed with it (`with_access_time`) or left out.
enum class AccessTimeSet : std::uint8_t { left_out, with_access_time };
bool volume_ignores_time_set(const std::filesystem::path& target, AccessTimeSet access);

class ScopedVolumeIgnoringTimeSets {
public:
  ScopedVolumeIgnoringTimeSets(std::filesystem::path folder, IgnoredTimeSets ignored)
      : folder_(std::move(folder)), ignored_(ignored) {
    arm_volume_ignoring_time_sets(folder_, ignored_);
  }
  ~ScopedVolumeIgnoringTimeSets() { disarm_volume_ignoring_time_sets(folder_, ignored_); }
  ScopedVolumeIgnoringTimeSets(const ScopedVolumeIgnoringTimeSets&) = delete;
  ScopedVolumeIgnoringTimeSets& operator=(const ScopedVolumeIgnoringTimeSets&) = delete;

private:
  std::filesystem::path folder_;
  IgnoredTimeSets ignored_;
};

class ScopedVolumeWithoutNoReplace {
public:
  explicit ScopedVolumeWithoutNoReplace(std::filesystem::path folder) : folder_(std::move(folder)) {
    arm_volume_without_no_replace(folder_);
  }
  ~ScopedVolumeWithoutNoReplace() { disarm_volume_without_no_replace(folder_); }
  ScopedVolumeWithoutNoReplace(const ScopedVolumeWithoutNoReplace&) = delete;
  ScopedVolumeWithoutNoReplace& operator=(const ScopedVolumeWithoutNoReplace&) = delete;

private:
  std::filesystem::path folder_;
};

class ScopedVolumeWithoutHardLinks {
public:
  explicit ScopedVolumeWithoutHardLinks(std::filesystem::path folder) : folder_(std::move(folder)) {
    arm_volume_without_hard_links(folder_);
  }
  ~ScopedVolumeWithoutHardLinks() { disarm_volume_without_hard_links(folder_); }
  ScopedVolumeWithoutHardLinks(const ScopedVolumeWithoutHardLinks&) = delete;
  ScopedVolumeWithoutHardLinks& operator=(const ScopedVolumeWithoutHardLinks&) = delete;

private:
  std::filesystem::path folder_;
};

// Clears every armed fault when the scope ends; tests hold one.
class ScopedFaults {
public:
  ScopedFaults() { clear_faults(); }
  ~ScopedFaults() { clear_faults(); }
  ScopedFaults(const ScopedFaults&) = delete;
  ScopedFaults& operator=(const ScopedFaults&) = delete;
};

}  // namespace ridod::platform

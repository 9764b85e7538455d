// A drive that numbers its files as it meets them, for tests.
//
// exFAT keeps no inode numbers on disk. exfat-fuse hands one out when the
// kernel first looks a file up and forgets it when the kernel drops the
// file from its caches, which it may do as soon as no handle holds it: a
// file that was inode 2 when it was written is inode 9 once it was closed
// and the machine needed the memory. A device and inode recorded while a
// file was open and compared after it was closed may then differ for the
// very same file. How often depends on memory pressure, so a test on the
// real drive meets it by chance; this seam meets it every time.
//
// While armed for a folder, every file or folder below it is renumbered
// the moment the file layer closes the last handle this process held to
// it: the identity the file layer reports for it (`FileStatus::identity`,
// `HeldEntryFacts::inode`) changes then and stays until the next such
// close. An entry stays numbered while a handle to it, or for a folder to
// anything inside it, is open, as the kernel keeps a folder while anything
// below it is in use; a folder held open (`HeldFolderChain`) and a file
// held by its handle keep their numbers as they do on the drive. Like the
// file layer's other drive properties (fault_injection.hpp) it has no
// count and `clear_faults` leaves it alone; a test build arms it for a
// whole run from RIDOD_RENUMBERS_CLOSED_FILES_BELOW (an absolute folder),
// and tests/platform/on_drive_without_no_replace.sh's `seam-renumbering`
// drive sets it beside the seams of a drive without no-replace renames or
// hard links, as exFAT through exfat-fuse is.
//
// With nothing armed both calls the file layer makes cost one atomic load.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>

namespace ridod::platform {

void arm_volume_renumbering_closed_files(const std::filesystem::path& folder);
void disarm_volume_renumbering_closed_files(const std::filesystem::path& folder);

class ScopedVolumeRenumberingClosedFiles {
public:
  explicit ScopedVolumeRenumberingClosedFiles(std::filesystem::path folder) : folder_(std::move(folder)) {
    arm_volume_renumbering_closed_files(folder_);
  }
  ~ScopedVolumeRenumberingClosedFiles() { disarm_volume_renumbering_closed_files(folder_); }
  ScopedVolumeRenumberingClosedFiles(const ScopedVolumeRenumberingClosedFiles&) = delete;
  ScopedVolumeRenumberingClosedFiles& operator=(const ScopedVolumeRenumberingClosedFiles&) = delete;

private:
  std::filesystem::path folder_;
};

// The file layer's side. Called with a handle about to be closed: when it
// is the last one to an entry below an armed folder, that entry gets its
// next number.
void note_handle_closing(int fd) noexcept;
// The inode number the drive gives the entry (device, inode) now: the
// system's number until the entry was renumbered, another one after.
std::uint64_t inode_as_numbered(std::uint64_t device, std::uint64_t inode) noexcept;

}  // namespace ridod::platform

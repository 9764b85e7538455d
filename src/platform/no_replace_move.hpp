// The move that must not replace, on every file system the program meets.
//
// Linux gives that move as one call, `renameat2` with RENAME_NOREPLACE.
// Not every file system takes the flag: NTFS through ntfs-3g, which is
// what a Windows drive shared with Linux is (a Steam library there, the
// Proton prefixes and the game folders in it), answers EINVAL, and an old
// kernel may answer ENOSYS. Saves, voice packs and plug-ins live on such
// drives, so the move falls back to a form that keeps the promise there:
//
// - A file (or a link, moved as itself) is hard-linked to the new name and
//   then unlinked from the old one. A link cannot replace either, so the
//   promise holds at the moment of the move; a cut between the two steps
//   leaves the one file under both names, never a lost one (the plug-in
//   toggle settles such a pair on its next read).
// - A drive without hard links either (exFAT through exfat-fuse answers
//   the flag with EINVAL and a link with EPERM) moves a file as a folder
//   is moved, below.
// - A folder cannot be hard-linked. It is moved with a plain rename once a
//   look has found the new name free. Between the look and the rename
//   another program could make something at that name, and that is the
//   race this form accepts: a plain rename of a folder refuses to replace
//   a file or a folder that holds anything, so the only thing it can
//   replace is an empty folder made in that instant, and nothing with
//   content is ever lost. The program's own work cannot meet that race:
//   every caller moves inside folders that its own locks keep (the save
//   folder locks, the game-file operation lock, the toggle lock), and a
//   name that appeared anyway is answered as a name in the way (183).
//
// Which of these runs is policy (`choose_no_replace_fallback`), apart from
// the calls that carry it out, and tested with a table. The file layer's
// seams (`arm_volume_without_no_replace`, `arm_volume_without_hard_links`)
// make any folder answer as such drives do, so the fallback is tested on
// every machine; the tests also run it on real NTFS and exFAT volumes where
// the machine can mount them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "platform/fs.hpp"

namespace ridod::platform {

enum class NoReplaceFallback {
  fail,                      // the kernel's answer is the move's answer
  link_then_unlink,          // a file or a link
  rename_after_absent_check  // a folder
};

// What to do after the kernel answered the flagged rename with `rename_errno`
// for a source of type `source`, and, once the hard link was tried and
// refused, the link with `link_errno` (0: not tried).
NoReplaceFallback choose_no_replace_fallback(int rename_errno, FileType source, int link_errno = 0) noexcept;

// Where a test may cut the fallback: the file is linked to its new name
// and not yet unlinked from its old one.
inline constexpr std::string_view crash_no_replace_after_link = "fs.no-replace.after-link";

// Moves `from` below the folder handle `from_folder` to `to` below
// `to_folder` without replacing, each a single name; `to_path` is the
// target's full path, for the seam and for errors. Fails with 183 when a
// name is in the way. Flushes nothing and records nothing: the callers do.
IoResult<void> move_no_replace_at(int from_folder, const std::string& from, int to_folder, const std::string& to,
                                  const std::filesystem::path& to_path);

}  // namespace ridod::platform

// A folder held open from the top of the file system down, for work that
// must act on exactly the folder and the file it looked at: a list of a
// folder's files shown to the user and then a rename of one of them.
//
// The promise: every folder on the way from "/" is opened one name at a
// time without following a link, and all of them stay open as long as the
// chain lives. A link swapped in anywhere along the path after the open
// cannot redirect what follows; a link already there, to a folder or to a
// file, is refused with code 3 and never reads as a missing folder. Names given to the
// chain are single components (no slash) and are never followed when they
// are a link. A file can be held by its handle too, so that its facts are
// read from the very file that was planned, whatever its name leads to now.
//
// Facts carry what the program uses to tell one file from another: device,
// inode, size, link count, modification time and, where the file system
// records one, the time the file was made (0 where it does not). Failures
// are IoErrors with the Windows code of errno_map.hpp: a missing name is
// code 2, a name in the way of a rename 183.
//
// A name moves from one held folder into another (`move_no_replace_into`)
// by the two handles alone, so a move planned on checked folders lands in
// the very folders that were checked, whatever a path on the way names by
// then. The file layer's seams see it as they see `rename_no_replace` on
// the two paths: its armed faults, its record of the move and of the two
// folder flushes after it.
//
// The later steps of a change that began with a move (a file written
// beside another and renamed over it, a file removed, a tree of new files
// made) go by the held folder too: `open_dir` gives the held folder as the
// file layer's open folder, whose folder-relative calls (fs.hpp's `Dir`:
// files created without following a link and only where nothing is,
// folders made and opened, names removed) never walk the way again; the
// replacing rename and the clearing of a read-only mark go by the chain
// itself. Their seams are the file layer's for the same calls on the
// joined paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "platform/fs.hpp"
#include "platform/unique_fd.hpp"

namespace ridod::platform {

struct HeldEntryFacts {
  FileType type = FileType::other;
  std::uint64_t device = 0;  // the whole device number of the volume
  std::uint64_t inode = 0;
  std::uint64_t link_count = 0;
  std::uint64_t size = 0;
  std::uint64_t created_ns = 0;   // since 1970; 0 when the volume does not keep it
  std::uint64_t modified_ns = 0;  // since 1970
  unsigned mode = 0;              // the permission, set-id and sticky bits
};

// A file held by its handle without opening its contents. Move-only.
class HeldEntry {
public:
  HeldEntry() = default;
  // The facts of the held file itself (a link is not followed).
  IoResult<HeldEntryFacts> facts() const;

private:
  friend class HeldFolderChain;
  explicit HeldEntry(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// An entry held by its handle for as long as any copy of this lives, for
// an identity that a later call compares: a plan shown to the player and
// carried out when they confirm it, a folder listed and later used. A drive
// that numbers its files as it meets them (exFAT through exfat-fuse,
// renumbering_drive.hpp) keeps an entry's number only while something holds
// it, so the identity read while this is held is the one the entry still
// has at the later look, where a recorded number alone may have moved with
// nothing changed. Copies share the one handle; an empty one holds nothing.
class KeptEntry {
public:
  // Holds the entry at an absolute path, its folders opened as a chain
  // (links on the way refused, a link at the name held as the link).
  static IoResult<KeptEntry> hold(const fs::path& absolute);
  KeptEntry() = default;
  bool holds() const { return held_ != nullptr; }

private:
  explicit KeptEntry(std::shared_ptr<const HeldEntry> held) : held_(std::move(held)) {}
  std::shared_ptr<const HeldEntry> held_;
};

class HeldFolderChain {
public:
  // Opens every folder of an absolute path from "/"; a relative path or a
  // ".." on the way fails with code 87.
  static IoResult<HeldFolderChain> open(const fs::path& absolute);

  HeldFolderChain() = default;

  // The names in the folder, without "." and "..", in no particular order.
  IoResult<std::vector<std::string>> names() const;
  // The facts of `name` itself.
  IoResult<HeldEntryFacts> facts_of(std::string_view name) const;
  // Holds the file `name` (a link there is held as the link itself).
  IoResult<HeldEntry> hold(std::string_view name) const;
  // Renames `from` to `to` in this folder; fails with 183 and moves
  // nothing when `to` exists, at the moment of the rename itself (on a
  // drive without no-replace renames, in the forms no_replace_move.hpp
  // describes).
  IoResult<void> rename_no_replace(std::string_view from, std::string_view to) const;
  // Removes the name `name` of a file or link in this folder (a folder
  // there fails); the file itself stays while another name leads to it.
  IoResult<void> remove_name(std::string_view name) const;
  // Flushes the folder's entries to disk.
  IoResult<void> flush() const;

  // The facts of the held folder itself.
  IoResult<HeldEntryFacts> own_facts() const;
  // The absolute path that was opened (lexically normal), for messages.
  const fs::path& path() const { return path_; }
  // Moves `from` in this folder to `to` in the folder `into` holds (the
  // same chain or another), a link at `from` moved as the link itself;
  // fails with 183 and moves nothing when `to` exists, and with 17 when
  // the two folders lie on different volumes. Once moved, both folders are
  // flushed; a failing flush is told as such, never as a failed move.
  IoResult<MoveDurability> move_no_replace_into(std::string_view from, const HeldFolderChain& into,
                                                std::string_view to) const;

  // The held folder as the file layer's open folder, for its
  // folder-relative calls. It is opened by the chain's path and must be
  // the very folder the chain holds (the same volume and inode): a folder
  // on the way swapped since the chain was opened fails it with code 3,
  // and it never names another folder. Asked for before any long step,
  // while the way is still the one that was checked; held from then on.
  IoResult<Dir> open_dir() const;
  // Renames `from` to `to` in this folder, replacing a file at `to` (a
  // read-only one is refused with 5, as `rename_replace` refuses it), a
  // link at either name taken as the link itself; then flushes the
  // folder, a failing flush told as such, never as a failed rename.
  IoResult<MoveDurability> rename_replace(std::string_view from, std::string_view to) const;
  // Gives the owner's write permission back to the regular file `name`
  // when nobody may write it (the read-only mark); a link there is left as
  // it is, never followed.
  IoResult<void> clear_read_only(std::string_view name) const;
  // Gives the folder or regular file `name` the permission bits `mode`,
  // through a handle opened on the name itself: a link there, or an entry
  // of another type than `type`, is refused and left as it is.
  IoResult<void> give_mode(std::string_view name, FileType type, unsigned mode) const;

private:
  int folder() const { return held_.back().get(); }
  std::vector<UniqueFd> held_;
  fs::path path_;  // what was opened, for the file layer's seam
};

}  // namespace ridod::platform

// The modes a move gives what it moved (entry_modes.hpp says which).
//
// Every mover of the file layer (the replacing renames, the no-replace
// moves and their fallbacks on drives without the flag, the held-folder
// moves) looks at the two places before it moves (`plan_moved_modes`:
// their privacy, and the permission bits of a folder or file whose name
// the move takes) and, once the move took place, re-modes what now stands
// at the new name (`give_moved_modes`). A moved folder's tree is walked by
// folder handles, never following a link, each entry opened without
// following one and changed through its own handle, so a link planted
// below the folder changes nothing outside it.
//
// The move is the fact: a change of mode that fails (a drive that keeps no
// modes, exFAT or NTFS through ntfs-3g, refuses or ignores it; an entry
// that went away) is passed over and the move still answers as moved.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/entry_modes.hpp"

namespace ridod::platform {

// What to do once the move took place; none when nothing changes (the
// common case: a move inside one game folder to a free name, or of a
// game's entry aside into the program's own folders). A move inside the
// own folders always has one: what it brought is made theirs.
struct MovedModesPlan {
  EntryPrivacy from = EntryPrivacy::owner_only;
  EntryPrivacy to = EntryPrivacy::as_umask;
  std::optional<unsigned> replaced_mode;  // the bits of the folder or file at the new name
  FileType replaced_type = FileType::other;
};

// Read before a move of `from_path` to `to_path`, the new name being `to`
// below the folder handle `to_folder` (AT_FDCWD with a full path).
std::optional<MovedModesPlan> plan_moved_modes(const std::filesystem::path& from_path,
                                               const std::filesystem::path& to_path, int to_folder,
                                               const std::string& to);

// Gives the entry now at `to` below `to_folder` (and, for a folder, its
// tree) the modes the plan calls for.
void give_moved_modes(const MovedModesPlan& plan, int to_folder, const std::string& to) noexcept;

// The process's umask, read without changing it.
unsigned current_umask() noexcept;

}  // namespace ridod::platform

// The modes the file layer gives what it makes and what it replaces.
//
// The program's own folders (the local and roaming data folders, the
// cache folder and the GTA6 runtime slots it claims) are the player's alone, as a user's
// application data is on Windows: below them every folder made is 0700
// and every file 0600, whatever the umask. Everywhere else the program
// works in folders that are not its own: a game's folder, a Steam library
// that other accounts share (a group folder, a second disk), a Wine
// prefix. There it writes as the game's own installer would: a new folder
// or file takes the modes the umask leaves (0777 and 0666 asked), and a
// file it replaces keeps the replaced file's mode, so that the other
// accounts' Steam and the game still read what the program changed.
//
// The start names the program's own folders once (`ScopedOwnFolders`,
// held while the program runs).
// Until it has, everything made is private: a program that has not yet
// said where its folders lie errs on the player's side. A path is judged
// by its name alone (made absolute against the working folder, "." and
// ".." taken away), and a named folder counts under its canonical name
// too, so a folder reached by either name is the same.
//
// What the program stages in its own folders and then moves out (a restore
// unpacks a snapshot into the local data folder and moves the saves into
// the game; a download's import stages there too) would carry the private
// modes into the game. A move that leaves the own folders therefore gives
// what it moved the modes of its new place, as if made there: a folder or
// file that took another's name keeps the replaced one's permission bits,
// and a new one (the moved folder's whole tree, walked without following
// links) the umask's. Only the private modes the program gave are changed
// so (a folder 0700, a file 0600, a runnable file 0700): an entry with any
// other mode got it from its owner (a game's saves moved aside for a
// restore and moved back when it is undone) and keeps it.
//
// What a move inside the own folders brings is made theirs the same way:
// it may be something an outside program wrote there (the save tool
// unpacks a snapshot with the umask's modes in the local data folder; a
// restore or a cloud download then moves the saves into a GTA6 slot), and
// it loses its group and other access, as the start's closing takes them
// away from what an earlier release left, its owner's own bits kept. A
// file with another name is left as it is, since that name (in a game
// folder, say) would change with it, and another user's entry (one the
// start sets aside) is neither changed nor entered. So whatever the program lands in an
// own folder, a slot among them, is the player's alone, moved or made
// there. A game's entry moved aside into the own folders keeps its
// owner's bits: it goes back with them.
//
// What a path gets is policy (`choose_entry_privacy`,
// `choose_replacement_mode`, `choose_moved_entry_mode`,
// `choose_mode_brought_in`), apart from the
// calls that read the named folders and the modes, and tested with a
// table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "platform/fs.hpp"

namespace ridod::platform {

enum class EntryPrivacy {
  owner_only,  // 0700 folders, 0600 files, a replaced file made 0600 too
  as_umask,    // the umask decides a new one; a replaced file keeps its mode
};

// Whether the start has named the program's own folders yet.
enum class OwnFoldersNamed { not_yet, named };

// The privacy of a new or replaced entry at `absolute` (lexically normal),
// given the program's own folders (each lexically normal).
EntryPrivacy choose_entry_privacy(const std::filesystem::path& absolute,
                                  std::span<const std::filesystem::path> own_folders, OwnFoldersNamed named);

// The mode to give the file that replaces one of type `replaced` with the
// permission bits `replaced_mode`; none when the new file keeps the mode
// it was made with. Only the permission bits pass, never set-user-id,
// set-group-id or sticky bits.
std::optional<unsigned> choose_replacement_mode(EntryPrivacy privacy, FileType replaced, unsigned replaced_mode) noexcept;

// The permission bits to give an entry of type `moved` with the mode
// `moved_mode`, moved from a place of privacy `from` to one of privacy
// `to` (under `umask`), where it took the name of an entry of the same
// type with the permission bits `replaced_mode` (none: the name was free,
// or the entry lies below a moved folder); none when it keeps its mode.
std::optional<unsigned> choose_moved_entry_mode(EntryPrivacy from, EntryPrivacy to, FileType moved,
                                                unsigned moved_mode, std::optional<unsigned> replaced_mode,
                                                unsigned umask) noexcept;

// Whose an entry a move brought is: this process's user's, or another's
// (set aside into the own folders, neither read nor written).
enum class MovedOwner { this_user, another_user };

// The permission bits to give an entry of type `moved` with the mode
// `moved_mode` and `names` names that a move brought into the program's
// own folders: its group and other access taken away, its owner's bits
// kept; none when it keeps its mode (already private, neither a folder nor
// a file, a file with another name, or another user's entry).
std::optional<unsigned> choose_mode_brought_in(FileType moved, unsigned moved_mode, std::uint64_t names,
                                               MovedOwner owner) noexcept;

// The modes asked of the system for a new folder or file: the umask takes
// its bits from these.
unsigned new_folder_mode(EntryPrivacy privacy) noexcept;
unsigned new_file_mode(EntryPrivacy privacy) noexcept;

// Names the program's own folders, replacing any named before; from now
// on private modes are given only below them. Called once by the start,
// with the folders it resolved (missing ones are named all the same).
void keep_private_below(std::vector<std::filesystem::path> own_folders);
// Adds one folder to those named (a GTA6 runtime slot the program claims
// while it runs); before the start has named any, everything is private
// already and the folder is only remembered with the ones it names.
void keep_private_also(const std::filesystem::path& own_folder);
// Whether the start has named the program's own folders: until then every
// path counts as private, and nothing can be said to move between them.
bool own_folders_are_named();

// The privacy of `path` with the folders named so far.
EntryPrivacy entry_privacy_of(const std::filesystem::path& path);

// Names the own folders for the scope, and puts back what was named before
// (or "not yet") when it ends: the program holds one while it runs, so a
// test that runs a program after another starts from what it had.
class ScopedOwnFolders {
public:
  explicit ScopedOwnFolders(std::vector<std::filesystem::path> own_folders);
  ~ScopedOwnFolders();
  ScopedOwnFolders(const ScopedOwnFolders&) = delete;
  ScopedOwnFolders& operator=(const ScopedOwnFolders&) = delete;

private:
  std::optional<std::vector<std::filesystem::path>> earlier_;
};

}  // namespace ridod::platform

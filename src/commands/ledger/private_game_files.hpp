// The game files an earlier release made private, given their folder's
// modes once.
//
// One earlier release made every folder 0700 and every file 0600 wherever
// it wrote, game folders included: the files its installs wrote or
// replaced, the ".bak" originals beside them, the folders they made. A
// replaced file keeps the replaced one's bits (platform/entry_modes.hpp),
// so those stayed 0600 at every later change, and another account sharing
// the library (its Steam, the game run as it) could still not read them.
// The install ledger names each of them, so the start gives them back what
// a file or folder made in that folder by the game's own installer would
// have: a file exactly 0600 gets the folder's read and write bits for
// group and others (0644 in a 0755 folder, 0664 in a 0775 one), a runnable
// file or a folder exactly 0700 all the folder's group and other bits,
// never more than the player's umask leaves (as for a file the program
// makes there now: under the umask 077 nothing opens). Nothing else is
// changed: a mode the player or the game gave stays, and
// so does a file with a second name (its other name would change with
// it). Folders are given theirs before what lies in them. Every entry is
// reached by folder handles from "/", a link never followed.
//
// Once: the record "game-file-modes.done" in the local data folder says
// the first start ran; it holds one line per game folder the ledger names
// that was not there then (a second or removable disk away), the
// lowercase SHA-256 of the folder's text as the ledger stores it, and the
// first start that finds such a folder gives its files back and takes its
// line away. A game folder this release writes in later is never looked
// at again: what it makes there already takes the umask's modes. No
// earlier release reads the record's name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ledger/ledger_records.hpp"
#include "platform/fs.hpp"

namespace ridod::ledger {

inline constexpr std::string_view game_file_modes_record = "game-file-modes.done";

// The permission bits to give an entry of type `type` with the bits
// `mode` and `names` names, in a folder with the bits `folder_mode`, under
// `umask`; none when it keeps its mode.
std::optional<unsigned> choose_given_back_mode(platform::FileType type, unsigned mode, unsigned folder_mode,
                                               unsigned umask, std::uint64_t names) noexcept;

// The game folders still to look at: every one the ledger names when
// there is no record yet (`recorded` none), else those whose line the
// record holds.
std::vector<std::string> roots_still_to_give_back(const Ledger& ledger,
                                                  const std::optional<std::vector<std::string>>& recorded);
// The record's line for a game folder.
std::string game_root_line(std::string_view root);

struct GivenBack {
  std::uint64_t changed = 0;
  std::vector<std::string> away;      // game folders not there; tried again later
  std::vector<std::string> failures;  // entries that could not be changed, for the log
};

// Gives back what the ledger names below `root`.
GivenBack give_back_private_files_below(const Ledger& ledger, std::string_view root);

// The whole step of the start: reads the ledger at `ledger_path` and the
// record at `record`, gives back every game folder still to look at that
// is there, and writes the record with those that are not. A ledger that
// cannot be read is left for the next start.
GivenBack give_back_private_game_files_once(const std::filesystem::path& ledger_path,
                                            const std::filesystem::path& record);

}  // namespace ridod::ledger

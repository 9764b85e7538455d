// Where managed files live and how a game-relative path becomes a file.
//
// What this unit promises:
// - `is_safe_game_path` is the one path rule for game-relative paths in
//   managed records: a plain relative path of at most 260 characters whose
//   segments end in neither a blank nor a dot, hold none of < > " * ? |,
//   are no device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9,
//   COM/LPT with ¹ ² ³) and are no short-name form (a stem ending in "~"
//   and digits, as PROGRA~1).
// - `path_key` is the full Unicode upper-casing every managed path is
//   compared and keyed by ("ß" is "SS").
// - `strip_mods_root` only resolves paths strictly below the layout's mods
//   folder (the vantle runtime folder of GTA6, "VevidovORO/Content/Paks/~mods"
//   of pbz); anything else is `Conflict(protected_path)`.
// - The game folder is read as the Windows program sees it through Wine:
//   a component missing under its exact name resolves to the one entry equal
//   without letter case; two or more such entries are
//   `Conflict(external_change)`, since which one the game reads is unknown.
//   Where the root and every folder of a path stand under their own names
//   with no link anywhere on the way, the path's folder is reached in one
//   resolution and only its last name is looked at; otherwise each name is
//   walked. Both find the same entry and refuse the same links.
//   While a `FolderListingScope` lives on the thread, a folder's listing is
//   read once and used again as long as the folder still has the identity
//   and modification time it had when it was listed; the engine's own
//   changes in a folder (each bracketed by an `OwnFolderChange`) keep the
//   listing, since they only add or remove names of the change's own key
//   or its temporary files. Without the scope every lookup reads the folder
//   afresh. Helper threads of the scope's thread share its listings when
//   they open a scope with `folder_listings_of_this_thread()`; their own
//   changes of one folder take turns, so one helper's change never makes
//   another's lookup list the folder again.
// - Temporary names are deterministic where recovery must find them again
//   (`make_hashed_temp_path`) and unique where two placements may race
//   (`make_unique_temp_token`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "blocks/managed/engine/managed_error.hpp"
#include "blocks/managed/engine/managed_records.hpp"

namespace ridod::managed {

inline constexpr std::string_view pbz_mods_root = "VevidovORO/Content/Paks/~mods";
inline constexpr std::string_view temp_prefix = ".ridod-";

bool is_safe_game_path(std::string_view path);
std::string path_key(std::string_view path);
// Equal after splitting at "/" and upper-casing each component.
bool same_game_path(std::string_view a, std::string_view b);

// "managed-installs/<gta6|pbz>/<sha256 of install id>" below the data folder:
// the plain name, for readers that only look for a file there. An
// operation on an installation takes its checked context instead
// (`resolve_managed_install_dir`, registry.hpp).
std::filesystem::path managed_install_folder(const std::filesystem::path& data_dir, const Layout& layout,
                                             std::string_view install_id);

// The layout's mods folder, relative to the game root.
std::string mods_root_of(const Layout& layout);

// The absolute path of a change below the game root (see above).
ManagedResult<std::filesystem::path> strip_mods_root(const Layout& layout, std::string_view relative);

// Joins `relative` onto `root` component by component the way Wine finds
// names: exact name first, else the single entry equal without case.
// `relative` must be a safe game path; the root and every component found
// below it must be free of links.
ManagedResult<std::filesystem::path> resolve_case_insensitive(const std::filesystem::path& root,
                                                              std::string_view relative);

// Keeps the folder listings of the case-insensitive lookups on this thread
// for its lifetime (a change computation, a transaction, a recovery). A
// folder changed by anyone else since it was listed is listed again; one
// nested inside another shares the outer one's listings. Without it, a
// folder of n new files is listed n times for every pass over them, so the
// cost of an install grows with the square of one folder's files.
class FolderListings;
using SharedFolderListings = std::shared_ptr<FolderListings>;

class FolderListingScope {
public:
  FolderListingScope();
  // On a helper thread: the listings of the scope of the thread that
  // started it, shared under a lock, so a batch spread over threads still
  // lists each folder once; none given is a scope of its own.
  explicit FolderListingScope(SharedFolderListings shared);
  ~FolderListingScope();
  FolderListingScope(const FolderListingScope&) = delete;
  FolderListingScope& operator=(const FolderListingScope&) = delete;

private:
  bool owns_;
};

// The listings of the scope living on this thread, for its helpers; none
// outside a scope.
SharedFolderListings folder_listings_of_this_thread();

// Brackets one change the engine itself makes in `folder` (creating, moving
// or removing a temporary file, a game file of the change being written, a
// folder of its path): while it lives, no other own change and no new
// listing of the folder runs; when the listing was current as it began,
// the folder's time as it ends is taken as the listing's own. No effect
// outside a scope, and none on a folder not listed. Nested brackets of one
// folder on one thread are one.
class OwnFolderChange {
public:
  explicit OwnFolderChange(const std::filesystem::path& folder);
  ~OwnFolderChange();
  OwnFolderChange(const OwnFolderChange&) = delete;
  OwnFolderChange& operator=(const OwnFolderChange&) = delete;

private:
  FolderListings* listings_;
  std::string folder_;
  std::unique_lock<std::recursive_mutex> changes_;
  bool listing_current_ = false;
};

// Whether the engine may not write a change. A plug-in change may go only
// where the install plans may place one (an owned mod location: the mod
// folders outside ".disabled" folders, or a loader file). Any other change
// is refused on a protected path (the layout's list, the loader files, what
// the runtime keeps for itself, the title's saves and storage, the settings
// files and reserved folders), except that a change marked to initialise
// the slot's options file, with no prior content, may create it: the only
// guarded file a package writes, and only while the player has none.
bool includes_entry(const Layout& layout, const Change& change);

// The rules a journal's changes were admitted under. A journal with no
// progress log of its own was written by the release before this one (or
// lost its log), whose planner let a package place any non-plug-in file
// inside the mods folder except on the layout's list, and any plug-in in a
// slot's "mods", "bin/mods" or "bin/plugins" folder. Its recovery must put
// such a file back, or the journal never settles and the installation stays
// locked; every change this program plans passes today's rules, so taking
// either rules' consent admits nothing a journal of its own could not hold.
enum class JournalRules : std::uint8_t {
  current,
  current_or_previous_release,
};
// Whether recovery may not touch `change` of a journal written under `rules`.
bool refuses_journal_change(JournalRules rules, const Layout& layout, const Change& change);

// "<target folder>/.ridod-<sha256 of "<operation>/<path>">.tmp".
std::filesystem::path make_hashed_temp_path(const std::filesystem::path& target, std::string_view operation_id,
                                            std::string_view change_path);
// The SHA-256 hex of "<name>/<pid>/<counter>"; never the same twice in a process.
std::string make_unique_temp_token(std::string_view name);

// "player-backups/<sub>/<relative>" below `base`, or `Conflict(protected_path)`.
ManagedResult<std::filesystem::path> resolve_player_backup_path(const std::filesystem::path& base,
                                                                std::string_view relative, std::string_view sub);

}  // namespace ridod::managed

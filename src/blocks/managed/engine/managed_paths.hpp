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
// - Temporary names are deterministic where recovery must find them again
//   (`make_hashed_temp_path`) and unique where two placements may race
//   (`make_unique_temp_token`).
#pragma once

#include <filesystem>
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

// "managed-installs/<gta6|pbz>/<sha256 of install id>" below the data folder.
std::filesystem::path resolve_managed_install_dir(const std::filesystem::path& data_dir, const Layout& layout,
                                                  std::string_view install_id);

// The layout's mods folder, relative to the game root.
std::string mods_root_of(const Layout& layout);

// The absolute path of a change below the game root (see above).
ManagedResult<std::filesystem::path> strip_mods_root(const Layout& layout, std::string_view relative);

// Joins `relative` onto `root` component by component the way Wine finds
// names: exact name first, else the single entry equal without case.
ManagedResult<std::filesystem::path> resolve_case_insensitive(const std::filesystem::path& root,
                                                              std::string_view relative);

// Whether a change may not be written by the engine: a protected path (the
// layout's list, compared component-wise without case, and everything
// outside the mods folder), except that a change marked to initialise the
// options file without a prior content may create "options.ini".
bool includes_entry(const Layout& layout, const Change& change);

// "<target folder>/.ridod-<sha256 of "<operation>/<path>">.tmp".
std::filesystem::path make_hashed_temp_path(const std::filesystem::path& target, std::string_view operation_id,
                                            std::string_view change_path);
// The SHA-256 hex of "<name>/<pid>/<counter>"; never the same twice in a process.
std::string make_unique_temp_token(std::string_view name);

// "player-backups/<sub>/<relative>" below `base`, or `Conflict(protected_path)`.
ManagedResult<std::filesystem::path> resolve_player_backup_path(const std::filesystem::path& base,
                                                                std::string_view relative, std::string_view sub);

}  // namespace ridod::managed

// The program's own folders, named by the application identifier: the
// local data folder (checked before it is handed out), the roaming one and
// the cache folder (the web view's cache).
//
// Each is found below a base folder the user chose ($XDG_DATA_HOME,
// $XDG_CONFIG_HOME, $XDG_CACHE_HOME or their defaults). A base reached
// through a link (what a dotfiles manager makes of ~/.config) is resolved
// to its real place: the deepest part that exists is canonicalized, the
// missing rest appended again. Links are refused only below the program's
// own folders, by the callers that walk them. Nothing is cached: every call
// resolves again, so a folder made later is found by the next call at the
// same real place.
//
// All three are the user's alone, as application data is on Windows. The
// start makes them with `make_program_folder` before the web view or any
// feature touches them: missing, each is made 0700 itself, so not even for
// a moment can another user make an entry in it (a folder the web view or
// a writer made first would take the umask: 0777 under umask 0); an
// existing one is made 0700 again.
//
// None of them is ever used when another user owns it: the resolvers refuse
// such a folder, so every feature that keeps state there stops (in its own
// words) rather than keep the player's session, consent records, logs or
// the web view's storage where that user can read and replace them. The
// start sets such a folder aside where the player can (a rename within the
// base folder, as "com.ridod.tidewell.left-aside-<n>", which needs only the
// base) and makes a fresh one; the player's own link at the program's name
// to a folder of the player's elsewhere stays in use, a link into another
// user's folder is set aside the same way. The superuser sets nothing
// aside (in a player's home every folder would look like another user's).
// What an earlier release left below them is closed once by
// owner_only_tree.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/failure.hpp"
#include "core/base/io_error.hpp"
#include "core/base/result.hpp"

namespace ridod::fs {

// The last component of the program's folders.
inline constexpr std::string_view app_identifier = "com.ridod.tidewell";

inline constexpr std::string_view app_data_dir_failed_prefix = "获取应用数据目录失败: ";
inline constexpr std::string_view app_data_dir_invalid_text = "应用数据目录无效";
inline constexpr std::string_view app_data_dir_missing_text = "应用数据目录不存在";
inline constexpr std::string_view app_data_dir_of_another_user_text = "应用数据目录属于另一个用户";

// The canonical form of an existing folder (every link resolved); fails
// with an I/O error of kind "not a directory" when the target is not one.
Result<std::filesystem::path, IoError> canonicalize_real_directory(const std::filesystem::path& path);

// The path checked for use as a data folder: absolute, without "..", its
// deepest existing ancestor canonicalized with the missing rest appended
// again, and free of links. Nothing is created.
Result<std::filesystem::path, RuntimeStatus> check_app_data_dir(const std::filesystem::path& path);

// The local data folder, checked; refused when it is another user's.
Result<std::filesystem::path, RuntimeStatus> resolve_local_data_dir();
// The same, with a failure rendered as "获取应用数据目录失败: " followed by
// the status's display form: the text commands hand to the front end.
Result<std::filesystem::path, std::string> resolve_app_data_dir();
// The roaming data folder at its real place; refused when it is another
// user's, otherwise unchecked.
Result<std::filesystem::path, IoError> resolve_roaming_data_dir();
// The cache folder, the same way.
Result<std::filesystem::path, IoError> resolve_cache_data_dir();

// The program's own folders as this call finds them; a folder that cannot
// be had (no home) is none. What the file layer and the start's
// tightening count as "the program's own".
struct ProgramRoots {
  std::optional<std::filesystem::path> local;
  std::optional<std::filesystem::path> roaming;
  std::optional<std::filesystem::path> cache;
};
ProgramRoots resolve_program_roots();

enum class ProgramFolder { local, roaming, cache };

// The entry at the program's name in the real place of its base folder
// (the program's name itself not followed): what the start makes.
Result<std::filesystem::path, IoError> program_folder_entry(ProgramFolder which);

enum class ProgramFolderState { made, made_private_again, set_aside_and_made };

struct ProgramFolderOpening {
  ProgramFolderState state = ProgramFolderState::made;
  // Where another user's entry went.
  std::optional<std::filesystem::path> set_aside_to;
};

// Makes the program's folder `folder` (its missing ancestors too) 0700, or
// makes the one that exists 0700 again (through the player's own link to a
// folder of the player's); sets another user's entry aside and makes a
// fresh one, as above. Refuses, and leaves as it is, anything else: a file
// of the player's, a link to nothing, another user's entry the player
// cannot set aside.
Result<ProgramFolderOpening, IoError> make_program_folder(const std::filesystem::path& folder);

}  // namespace ridod::fs

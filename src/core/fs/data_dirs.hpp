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
// existing one is made 0700 again. A folder that belongs to another user,
// or is a link, is refused and left as it is. What an earlier release left
// below them is closed once by owner_only_tree.hpp.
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

// The canonical form of an existing folder (every link resolved); fails
// with an I/O error of kind "not a directory" when the target is not one.
Result<std::filesystem::path, IoError> canonicalize_real_directory(const std::filesystem::path& path);

// The path checked for use as a data folder: absolute, without "..", its
// deepest existing ancestor canonicalized with the missing rest appended
// again, and free of links. Nothing is created.
Result<std::filesystem::path, RuntimeStatus> check_app_data_dir(const std::filesystem::path& path);

// The local data folder, checked.
Result<std::filesystem::path, RuntimeStatus> resolve_local_data_dir();
// The same, with a failure rendered as "获取应用数据目录失败: " followed by
// the status's display form: the text commands hand to the front end.
Result<std::filesystem::path, std::string> resolve_app_data_dir();
// The roaming data folder at its real place; otherwise unchecked.
Result<std::filesystem::path, IoError> resolve_roaming_data_dir();
// The cache folder at its real place; otherwise unchecked.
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

enum class ProgramFolderState { made, made_private_again };

// Makes the program's folder `folder` (its missing ancestors too) 0700, or
// makes the one that exists 0700 again; refuses a link or a folder of
// another user and leaves it as it is.
Result<ProgramFolderState, IoError> make_program_folder(const std::filesystem::path& folder);

}  // namespace ridod::fs

// The program's two per-user data folders, named by the application
// identifier: the local one (checked before it is handed out) and the
// roaming one (unchecked). Neither is created here; each caller creates
// the subfolders it writes into. Nothing is cached: every call resolves
// again, so a folder created later is found by the next call.
//
// Both folders are the user's alone, as application data is on Windows.
// New folders and files are made owner-only by the file layer; a folder an
// earlier release made under the usual umask (0755, its files 0644) is
// made 0700 once more at every start by `make_data_folder_private`. The
// folder itself is enough: no other user reaches anything below a folder
// they cannot enter, and walking a home full of save snapshots at every
// start would cost far more than it adds. A folder that belongs to another
// user, or is a link, is refused and left as it is.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/failure.hpp"
#include "core/base/io_error.hpp"
#include "core/base/result.hpp"

namespace ridod::fs {

// The last component of both data folders.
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
// The roaming data folder, unchecked.
Result<std::filesystem::path, IoError> resolve_roaming_data_dir();

enum class DataFolderState { missing, private_to_user };

// Makes the data folder `folder`, when it exists, 0700.
Result<DataFolderState, IoError> make_data_folder_private(const std::filesystem::path& folder);

}  // namespace ridod::fs

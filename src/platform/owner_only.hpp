// Folders and files only their owner may reach: the place of the files the
// account link shares with the maker's tools.
//
// `restrict_to_current_user` makes a folder 0700 and a file 0600. A folder
// or file that belongs to another user is refused (the program would not
// be the only one able to change what it later reads), and so is a link.
#pragma once

#include <filesystem>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"

namespace ridod::platform {

enum class OwnerOnlyKind { folder, file };

Result<void, IoError> restrict_to_current_user(const std::filesystem::path& path, OwnerOnlyKind kind);

}  // namespace ridod::platform

// The check a game's client folder passes before a feature works in it:
// the folder is named by its canonical path (every link resolved), and it
// must be a directory. The failure is the system's own error when the path
// cannot be resolved (missing, no access), and "client root is not a
// directory" when it names something else; a feature shows that text as
// the reason the folder was refused.
#pragma once

#include <filesystem>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"

namespace ridod::fs {

inline constexpr std::string_view client_root_not_a_directory = "client root is not a directory";

Result<std::filesystem::path, IoError> check_client_root(const std::filesystem::path& path);

}  // namespace ridod::fs

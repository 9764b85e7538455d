// Component helpers shared by the file helpers of this folder.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace ridod::fs {

// The path and each ancestor, outermost first: "/a/b" gives "/", "/a",
// "/a/b"; "a/b" gives "a", "a/b". Trailing separators are dropped so that
// no entry ends in one (which would make the system follow a final link).
std::vector<std::filesystem::path> path_chain_outermost_first(const std::filesystem::path& path);

// The components of `path` after the components of `root`, when the path
// lies strictly below the root and each of them is a plain name (not ".",
// ".." or a separator); nothing otherwise.
std::optional<std::vector<std::filesystem::path>> plain_components_below(const std::filesystem::path& root,
                                                                          const std::filesystem::path& path);

// The parent folder of a path as the moves and writers see it: nothing for
// an empty path or a bare root, "." for a bare file name.
std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path);

}  // namespace ridod::fs

// Walks of save folders as the guarded moves compare them: every folder and
// file below a root, links never followed, each file known by its size and
// SHA-256 so that a copy compares equal to its original.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/base/failure.hpp"
#include "core/base/result.hpp"

namespace ridod::fs {

// How a save tree is walked. Every mode walks plainly; all but `plain` stop
// at `bounded_walk_limit` entries.
enum class SaveTreeMode : std::uint8_t {
  plain = 0,
  gta6_layout = 1,
  gta6_saves = 2,
  store_saves = 3,
  host_other = 4,
};

inline constexpr std::size_t bounded_walk_limit = 16384;

struct SaveFileEntry {
  std::uint64_t size = 0;
  std::string sha256_hex;
  friend bool operator==(const SaveFileEntry&, const SaveFileEntry&) = default;
};

// Relative "/"-separated paths of the folders and files below the root; a
// root that is itself a file is one file entry with the empty path.
struct SaveTree {
  std::set<std::string> folders;
  std::map<std::string, SaveFileEntry> files;
  friend bool operator==(const SaveTree&, const SaveTree&) = default;
};

inline bool save_trees_equal(const SaveTree& a, const SaveTree& b) { return a == b; }

// The tree below `root`, or nothing when the root is missing or holds no
// entry. Links are skipped, never followed, and so are names that are not
// plain relative paths. A link on the root's own chain is refused.
Result<std::optional<SaveTree>, RuntimeStatus> collect_save_tree_entries(const std::filesystem::path& root,
                                                                         SaveTreeMode mode);

// Fails with the link refusal at the first link in the tree (or trees); a
// missing root is accepted.
Result<void, RuntimeStatus> check_trees_free_of_reparse_points(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& second = std::nullopt);

}  // namespace ridod::fs

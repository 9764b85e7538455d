/*
 * Splits paths into non-empty components and answers the other file helpers from those pieces. The
 * work is on the text of the path alone, so nothing is looked up on disk and no link or ".." is
 * resolved. The chain and the below-root test both go through components(), which is why they
 * agree on trailing separators.
 */
#include "core/fs/path_parts.hpp"

namespace ridod::fs {
namespace {

std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  for (const auto& part : path) {
    // Iterating "a/b/" yields "a", "b" and an empty last part; dropping that part makes it equal
    // to "a/b".
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

}  // namespace

std::vector<std::filesystem::path> path_chain_outermost_first(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> chain;
  std::filesystem::path current;
  for (const auto& part : components(path)) {
    current /= part;
    chain.push_back(current);
  }
  return chain;
}

std::optional<std::vector<std::filesystem::path>> plain_components_below(const std::filesystem::path& root,
                                                                          const std::filesystem::path& path) {
  const auto root_parts = components(root);
  const auto path_parts = components(path);
  if (root_parts.empty() || path_parts.size() <= root_parts.size()) return std::nullopt;
  // Whole components are compared, so "/srv/ab" is not taken to lie below "/srv/a".
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (root_parts[i] != path_parts[i]) return std::nullopt;
  }
  std::vector<std::filesystem::path> below(path_parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()),
                                           path_parts.end());
  for (const auto& part : below) {
    if (part == "." || part == ".." || part.has_root_directory() || part.has_root_name()) return std::nullopt;
  }
  return below;
}

std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path) {
  if (path.empty() || !path.has_relative_path()) return std::nullopt;
  auto trimmed = path;
  if (!trimmed.has_filename()) trimmed = trimmed.parent_path();  // "a/b/" -> "a/b"
  auto parent = trimmed.parent_path();
  if (parent.empty()) return std::filesystem::path(".");
  return parent;
}

}  // namespace ridod::fs

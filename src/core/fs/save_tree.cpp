/*
 * Takes a picture of a save location as relative folder names plus a size and SHA-256 for each
 * file, and separately checks trees for links. Both jobs refuse a link on the way to the root,
 * then recurse through listings and look at each entry without following it. They differ inside
 * the tree: collecting passes over links, while the check fails on the first one it meets. Any
 * read error other than a vanished entry ends the whole call.
 */
#include "core/fs/save_tree.hpp"

#include <array>
#include <cstddef>
#include <span>

#include "core/crypto/sha256.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"

namespace ridod::fs {
namespace {

RuntimeStatus too_many_entries() {
  return classify_failure_text("save tree has more than " + std::to_string(bounded_walk_limit) + " entries");
}

// The size is the number of bytes read and not the one in the metadata, so size and hash describe
// the same content even if the file changes length meanwhile.
Result<SaveFileEntry, RuntimeStatus> hash_file(const std::filesystem::path& path) {
  auto file = platform::File::open(path, {.mode = platform::OpenMode::read, .no_follow = true});
  if (!file) return fail(classify_failure_io_error(std::move(file).error()));
  crypto::Sha256 hasher;
  std::array<std::byte, 8192> buffer;
  std::uint64_t total = 0;
  for (;;) {
    auto n = file->read(buffer);
    if (!n) return fail(classify_failure_io_error(std::move(n).error()));
    if (*n == 0) break;
    hasher.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer.data()), *n));
    total += *n;
  }
  return SaveFileEntry{total, hasher.finish_hex()};
}

// One walker serves one collection: `tree` and `count` build up across all levels of the
// recursion, so the limit applies to the whole tree and not to each folder.
struct Walker {
  SaveTree tree;
  bool bounded = false;
  std::size_t count = 0;

  Result<void, RuntimeStatus> walk(const std::filesystem::path& folder, const std::string& prefix) {
    auto entries = platform::list_directory(folder);
    if (!entries) return fail(classify_failure_io_error(std::move(entries).error()));
    for (const auto& entry : *entries) {
      const std::string relative = prefix.empty() ? entry.name : prefix + "/" + entry.name;
      // The whole relative path is tested, so its length limit covers all levels together. A
      // folder refused here is left out with everything below it.
      if (!is_safe_relative_path(relative)) continue;
      const auto full = folder / entry.name;
      auto status = platform::metadata_no_follow(full);
      if (!status) {
        if (status.error().is_not_found()) continue;  // gone while walking
        return fail(classify_failure_io_error(std::move(status).error()));
      }
      if (status->is_link_or_reparse()) continue;
      if (!status->is_directory() && !status->is_regular()) continue;
      // Skipped entries have been passed over by now, so only folders and files that will be
      // recorded count. Exactly bounded_walk_limit entries are accepted; one more fails the
      // collection.
      if (bounded && ++count > bounded_walk_limit) return fail(too_many_entries());
      if (status->is_directory()) {
        // Recorded before its contents are walked, so an empty folder still shows up in the
        // result.
        tree.folders.insert(relative);
        RIDOD_TRY_VOID(walk(full, relative));
      } else {
        auto file = hash_file(full);
        if (!file) return fail(std::move(file).error());
        tree.files.emplace(relative, std::move(*file));
      }
    }
    return ok;
  }
};

// Entries are not filtered by name as in Walker::walk, so a link is found even under a name that
// collecting would skip.
Result<void, RuntimeStatus> find_link(const std::filesystem::path& folder) {
  auto entries = platform::list_directory(folder);
  if (!entries) return fail(classify_failure_io_error(std::move(entries).error()));
  for (const auto& entry : *entries) {
    const auto full = folder / entry.name;
    auto status = platform::metadata_no_follow(full);
    if (!status) {
      if (status.error().is_not_found()) continue;
      return fail(classify_failure_io_error(std::move(status).error()));
    }
    if (status->is_link_or_reparse()) return fail(classify_failure_text(link_refused_text));
    if (status->is_directory()) RIDOD_TRY_VOID(find_link(full));
  }
  return ok;
}

Result<void, RuntimeStatus> check_one_tree(const std::filesystem::path& root) {
  RIDOD_TRY_VOID(refuse_link_or_reparse_path(root));
  auto status = platform::metadata_no_follow(root);
  if (!status) {
    if (status.error().is_not_found()) return ok;
    return fail(classify_failure_io_error(std::move(status).error()));
  }
  // A root that is a single file has nothing below it to search, and refuse_link_or_reparse_path
  // has already covered the root itself.
  if (!status->is_directory()) return ok;
  return find_link(root);
}

}  // namespace

Result<std::optional<SaveTree>, RuntimeStatus> collect_save_tree_entries(const std::filesystem::path& root,
                                                                         SaveTreeMode mode) {
  RIDOD_TRY_VOID(refuse_link_or_reparse_path(root));
  auto status = platform::metadata_no_follow(root);
  if (!status) {
    if (status.error().is_not_found()) return std::optional<SaveTree>();
    return fail(classify_failure_io_error(std::move(status).error()));
  }
  Walker walker;
  // Every mode except plain is held to the entry limit.
  walker.bounded = mode != SaveTreeMode::plain;
  if (status->is_regular()) {
    auto file = hash_file(root);
    if (!file) return fail(std::move(file).error());
    // A root that is itself a file has no relative name, so it is stored under the empty string.
    // Entries found by the walk can't clash with it, since is_safe_relative_path refuses empty
    // text.
    walker.tree.files.emplace(std::string(), std::move(*file));
  } else if (status->is_directory()) {
    RIDOD_TRY_VOID(walker.walk(root, std::string()));
  }
  // An existing folder with nothing recordable in it gives the same empty answer as a missing
  // root, so callers can't tell the two apart.
  if (walker.tree.folders.empty() && walker.tree.files.empty()) return std::optional<SaveTree>();
  return std::optional<SaveTree>(std::move(walker.tree));
}

Result<void, RuntimeStatus> check_trees_free_of_reparse_points(const std::filesystem::path& root,
                                                               const std::optional<std::filesystem::path>& second) {
  RIDOD_TRY_VOID(check_one_tree(root));
  if (second) RIDOD_TRY_VOID(check_one_tree(*second));
  return ok;
}

}  // namespace ridod::fs

/*
 * Walks save folders and gathers the facts of their regular files into one map. The collect calls
 * hand that map to a per-root walk, one root after another, and the first root that fails ends the
 * collection with its error, so entries from earlier roots are not returned. The newest-entry
 * lookup reads the finished map alone and touches no disk.
 */
#include "blocks/cloud_saves/bundle/save_root_entries.hpp"

#include <utility>

#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"

namespace ridod::cloud_bundle {
namespace {

namespace stdfs = std::filesystem;

SaveRootEntriesError root_entries_invalid(std::string detail) {
  return SaveRootEntriesError{SaveRootEntriesFault::invalid, payload::TaskError::failed, std::move(detail), std::nullopt};
}

SaveRootEntriesError root_entries_io(IoError error, std::string detail) {
  return SaveRootEntriesError{SaveRootEntriesFault::io, payload::TaskError::failed, std::move(detail), std::move(error)};
}

Result<void, SaveRootEntriesError> walk_one_save_root(const saves::SaveTarget& root, SaveRootEntries& entries) {
  switch (fs::check_path_chain_plain_dirs(root.folder)) {
    // A missing root returns success without adding anything, so the caller cannot tell it from an
    // empty one.
    case fs::PathChainState::unsafe: return fail(root_entries_invalid("not a chain of plain folders: " + root.folder.string()));
    case fs::PathChainState::incomplete: return {};
    case fs::PathChainState::complete: break;
  }
  // Folders still to be listed, relative to the root, where the empty string is the root itself.
  // Using a list instead of recursion keeps deep trees off the call stack.
  std::vector<std::string> pending{std::string()};
  while (!pending.empty()) {
    const std::string relative = std::move(pending.back());
    pending.pop_back();
    const stdfs::path folder = relative.empty() ? root.folder : root.folder / relative;
    auto listing = platform::list_folder_no_follow(folder);
    if (!listing) return fail(root_entries_io(listing.error(), "list " + folder.string()));
    for (const auto& entry : listing->entries) {
      const std::string path = relative.empty() ? entry.name : relative + "/" + entry.name;
      auto status = platform::metadata_no_follow(folder / entry.name);
      if (!status) return fail(root_entries_io(status.error(), "read " + (folder / entry.name).string()));
      if (status->is_directory()) {
        pending.push_back(path);
      } else if (status->is_regular()) {
        // Root key "main" and path "a/b.sav" give the index "main/a/b.sav". If two roots share a
        // key, the later root's entry replaces an earlier one with the same path.
        entries.insert_or_assign(root.key + "/" + path, SaveRootEntry{root.key, path, status->size, status->modified});
      }
      // Links and special files are neither followed nor listed.
    }
  }
  return {};
}

}  // namespace

Result<SaveRootEntries, SaveRootEntriesError> collect_save_root_entries(const std::vector<saves::SaveTarget>& roots) {
  SaveRootEntries entries;
  for (const auto& root : roots) RIDOD_TRY_VOID(walk_one_save_root(root, entries));
  return entries;
}

Result<SaveRootEntries, SaveRootEntriesError> collect_save_root_entries(const saves::SaveTarget& root) {
  return collect_save_root_entries(std::vector<saves::SaveTarget>{root});
}

std::optional<std::chrono::system_clock::time_point> newest_save_root_entry(const SaveRootEntries& entries) {
  std::optional<std::chrono::system_clock::time_point> newest;
  for (const auto& [index, entry] : entries) {
    if (!newest || entry.modified > *newest) newest = entry.modified;
  }
  return newest;
}

}  // namespace ridod::cloud_bundle

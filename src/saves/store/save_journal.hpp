// The restore journal: "restore.json", written before the first live save
// folder moves, so that after any crash the replacement can be finished or
// undone from what is on disk.
//
// What the unit promises:
// - A journal names its operation (32 lowercase hexadecimal digits), the
//   replaced folders in the request's order (one common parent), and per
//   target key the tree before and the tree required after (null: the
//   folder does not / must not exist). It is pending until it is set
//   committed or rolled back; both are never set.
// - Written as one compact JSON object in the key order operationId,
//   targets, before, after, committed, rolledBack, through the durable
//   writer (old or new file after a crash, never a torn one), at most
//   8 MiB. Read strictly: a damaged, oversized or unknown-keyed journal is
//   `integrity`, never absent, so nobody starts over it. `rolledBack` may
//   be absent; the positional form (5 or 6 values) is read too.
// - The journal's `before` and `after` are keyed by target key, and a
//   journal naming a key that is not one portable segment is refused.
// - The work folder lies beside the replaced folders:
//   ".ridod-save-<id>" in their parent, or ".r-<id>" in a vantle profile
//   folder for GTA6 saves under its "data/7952987A"; it holds
//   "replacement", "original" and "unused".
// - Finishing removes the journal first and only then its work folder, so
//   the copies in "original" never go while their journal exists.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "saves/store/save_error.hpp"
#include "saves/store/save_tree.hpp"

namespace ridod::saves {

inline constexpr std::string_view journal_file_name = "restore.json";
inline constexpr std::uint64_t journal_cap = 8388608;
inline constexpr std::string_view work_folder_prefix = ".ridod-save-";
inline constexpr std::string_view profile_work_folder_prefix = ".r-";
inline constexpr std::string_view abandoned_journal_prefix = "restore-abandoned-";

struct Journal {
  std::string operation_id;
  std::vector<std::string> targets;
  std::map<std::string, std::optional<Tree>> before;
  std::map<std::string, std::optional<Tree>> after;
  bool committed = false;
  bool rolled_back = false;
  friend bool operator==(const Journal&, const Journal&) = default;
};
const json::RecordForm<Journal>& json_record(json::Tag<Journal>);

// Exactly 32 characters, each 0-9 or a-f.
bool is_lower_hex_32(std::string_view text);

// A folder named by 32 lowercase hex digits inside "p", inside a folder of
// 24 lowercase hex digits, inside "sp".
bool is_vantle_profile_folder(const std::filesystem::path& folder);

SaveResult<std::optional<Journal>> read_save_journal(const std::filesystem::path& path);
SaveResult<void> write_save_journal(const std::filesystem::path& path, const Journal& journal);
SaveResult<std::optional<std::string>> peek_save_journal(const std::filesystem::path& path);
std::optional<Journal> find_pending_save_journal_for_targets(const std::vector<SaveTarget>& targets,
                                                             const std::filesystem::path& path);
SaveResult<std::filesystem::path> resolve_save_work_folder(const std::vector<SaveTarget>& targets,
                                                           const std::filesystem::path& journal_path,
                                                           std::string_view operation_id);
// A finish removes the journal first, then the work folder (crash point
// "save-journal.removed" between the two); finishing again when the journal
// is gone removes a work folder left behind.
inline constexpr std::string_view crash_journal_removed = "save-journal.removed";
SaveResult<void> finish_save_journal(const std::vector<SaveTarget>& targets, const std::filesystem::path& journal_path,
                                     std::string_view operation_id);
void discard_save_journal_and_work_folder(const std::filesystem::path& journal_path,
                                          const std::filesystem::path& work_folder);
SaveResult<Journal> archive_save_journal(const std::filesystem::path& journal_path, const Journal& journal);
bool has_original_copy_for_target(const std::filesystem::path& save_folder, const std::filesystem::path& journal_path);

// Whether the journal's targets are exactly these save targets' folders,
// position by position (components compared).
bool journal_targets_match(const Journal& journal, const std::vector<SaveTarget>& targets);

// Every entry of the folder holding `path` (or the error of reading it),
// in the order the system lists them, handed to `visit`. Nothing is
// visited when the folder is missing, reached through a link, or cannot
// be opened.
void visit_sibling_entries(const std::filesystem::path& path,
                           const std::function<void(const Result<platform::DirEntry, IoError>&)>& visit);

// The items `filter` makes of the entries beside `path`, in listing order.
template <class T>
std::vector<T> list_sibling_entries_with(
    const std::filesystem::path& path,
    const std::function<std::optional<T>(const Result<platform::DirEntry, IoError>&)>& filter) {
  std::vector<T> out;
  visit_sibling_entries(path, [&](const Result<platform::DirEntry, IoError>& entry) {
    if (auto item = filter(entry)) out.push_back(std::move(*item));
  });
  return out;
}

// Moves a finished folder to a place that must not exist yet, in one
// rename that never replaces.
SaveResult<void> move_folder_without_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace ridod::saves

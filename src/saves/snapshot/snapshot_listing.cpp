/*
 * Answers from the disk, on each call, which snapshots a folder holds, which automatic one is
 * newest and which restores were left open, and turns the answers into JSON. The two snapshot
 * queries share a path: listing_candidates picks folder names, read_snapshot_record drops those
 * without a valid receipt, and made_after ranks the rest by the places read_made_order found.
 * list_snapshot_folders merges the single-folder listings, so it relies on each list arriving
 * newest first. The abandoned restores come from journals instead and touch neither receipts nor
 * places.
 */
#include "saves/snapshot/snapshot_listing.hpp"

#include <algorithm>
#include <set>

#include "core/fs/path_safety.hpp"
#include "core/text/unicode.hpp"
#include "platform/fs.hpp"
#include "saves/snapshot/snapshot_order.hpp"
#include "saves/snapshot/snapshot_writer.hpp"
#include "saves/store/save_journal.hpp"

namespace ridod::saves {

namespace {

namespace stdfs = std::filesystem;

// Newest first in the store's order of making.
void sort_newest_first(std::vector<SnapshotListEntry>& entries, const MadeOrder& order) {
  // The places hold views into the entries' own strings, so they must not outlive this comparison.
  // Ids are unique within a folder and made_after decides by id last, so no two entries tie.
  std::sort(entries.begin(), entries.end(), [&](const SnapshotListEntry& a, const SnapshotListEntry& b) {
    return made_after(place_in(order, a.created_at, a.snapshot_id), place_in(order, b.created_at, b.snapshot_id));
  });
}

// Kinds not named here, such as the integrity error of an unsafe folder, come out as "failed".
std::string listing_code_of(const SaveError& error) {
  switch (error.kind) {
    case SaveErrorKind::source_changed:
    case SaveErrorKind::unavailable: return "unavailable";
    case SaveErrorKind::game_running: return "busy";
    default: return "failed";
  }
}

// The snapshot folders of a snapshots folder that may hold a receipt; a
// missing folder is none.
SaveResult<std::optional<std::vector<std::string>>> listing_candidates(const stdfs::path& folder) {
  // Checked before the folder is listed, so an unsafe path is refused without enumerating it. An
  // incomplete chain gives no vector at all, which differs from an empty one: list_snapshot_folder
  // turns it into an empty list, find_latest_automatic_snapshot into a not-found error.
  switch (fs::check_path_chain_plain_dirs(folder)) {
    case fs::PathChainState::unsafe: return fail(SaveError::of(SaveErrorKind::integrity, "unsafe snapshots folder"));
    case fs::PathChainState::incomplete: return std::optional<std::vector<std::string>>();
    case fs::PathChainState::complete: break;
  }
  auto entries = platform::list_directory(folder);
  if (!entries) return fail(SaveError::of_io(entries.error(), "list snapshots"));
  std::vector<std::string> names;
  for (const auto& entry : *entries) {
    if (!text::is_valid_utf8(entry.name) || !is_lower_hex_32(entry.name)) continue;
    if (entry.type != platform::FileType::directory) continue;
    names.push_back(entry.name);
  }
  return std::optional<std::vector<std::string>>(std::move(names));
}

}  // namespace

json::Value write_snapshot_list_entry_value(const SnapshotListEntry& entry) {
  return json::Object{{"createdAt", entry.created_at},
                      {"fileCount", entry.file_count},
                      {"reason", std::string(reason_word(entry.reason))},
                      {"snapshotId", entry.snapshot_id}};
}

SaveResult<std::vector<SnapshotListEntry>> list_snapshot_folder(const stdfs::path& snapshots_folder) {
  auto names = RIDOD_TRY(listing_candidates(snapshots_folder));
  std::vector<SnapshotListEntry> out;
  if (!names) return out;
  for (const auto& name : *names) {
    auto receipt = read_snapshot_record(snapshots_folder / name);
    if (!receipt) continue;
    // A receipt carries no snapshot id, so the folder name supplies it.
    out.push_back(SnapshotListEntry{receipt->created_at, file_count_of(receipt->tree), receipt->reason, name});
  }
  // Read after the receipts: the place file is written before the receipt, so a snapshot whose
  // receipt was just read already has its place on disk.
  sort_newest_first(out, RIDOD_TRY(read_made_order(snapshots_folder)));
  return out;
}

Result<std::vector<SnapshotListEntry>, std::string> list_snapshot_folders(const std::optional<stdfs::path>& first,
                                                                          const std::vector<stdfs::path>& further) {
  std::vector<stdfs::path> folders;
  if (first) folders.push_back(*first);
  folders.insert(folders.end(), further.begin(), further.end());
  // Each store's list is in its own order of making; the stores share
  // none, so between them only the creation texts can say. A store's
  // entry stands as no later than any it was made before, so a time in
  // the future never lifts an old snapshot above its store's newer ones.
  struct Listed {
    std::vector<SnapshotListEntry> entries;
    // Parallel to entries: the smallest creation text from the front up to each index, so it never
    // rises towards the back.
    std::vector<std::string> no_later_than;
    std::size_t next = 0;
  };
  std::vector<Listed> lists;
  for (const auto& folder : folders) {
    auto listed = list_snapshot_folder(folder);
    if (!listed) return fail(listing_code_of(listed.error()));
    Listed list{std::move(*listed), {}, 0};
    // With entries of 2024-06 and then, older by place but stamped by a fast clock, 2030, the
    // bounds become 2024-06 and 2024-06. The second entry then merges as a 2024-06 one instead of
    // jumping ahead of other folders' snapshots.
    for (const auto& entry : list.entries)
      list.no_later_than.push_back(list.no_later_than.empty() ? entry.created_at
                                                              : std::min(entry.created_at, list.no_later_than.back()));
    lists.push_back(std::move(list));
  }
  std::vector<SnapshotListEntry> all;
  // Each round compares the first unmerged entry of every list and takes the one with the greatest
  // bound, until all lists are used up. On a full tie, as when two folders hold the same snapshot,
  // the list of the earlier folder keeps the pick.
  for (;;) {
    Listed* pick = nullptr;
    for (auto& list : lists) {
      if (list.next == list.entries.size()) continue;
      if (!pick) {
        pick = &list;
        continue;
      }
      const std::string& when = list.no_later_than[list.next];
      const std::string& best = pick->no_later_than[pick->next];
      if (when > best || (when == best && list.entries[list.next].snapshot_id > pick->entries[pick->next].snapshot_id))
        pick = &list;
    }
    if (!pick) break;
    all.push_back(std::move(pick->entries[pick->next++]));
  }
  // Repeated ids are dropped only after the merge, so the copy that sorts first is the one kept.
  // The set copies the id before the entry is moved out.
  std::set<std::string> seen;
  std::vector<SnapshotListEntry> out;
  for (auto& entry : all)
    if (seen.insert(entry.snapshot_id).second) out.push_back(std::move(entry));
  return out;
}

SaveResult<std::optional<std::string>> find_latest_automatic_snapshot(const stdfs::path& snapshots_folder,
                                                                      std::string_view game_key,
                                                                      std::optional<Reason> wanted) {
  auto names = RIDOD_TRY(listing_candidates(snapshots_folder));
  if (!names) return fail(SaveError::of_io(IoError::custom(IoErrorKind::not_found, "no snapshots folder"), "list snapshots"));
  const MadeOrder order = RIDOD_TRY(read_made_order(snapshots_folder));
  std::optional<Receipt> best;
  std::string best_name;
  for (const auto& name : *names) {
    auto receipt = read_snapshot_record(snapshots_folder / name);
    if (!receipt || !is_automatic_reason(receipt->reason)) continue;
    // Ranked before the archive is hashed, so only a snapshot newer than the best so far costs a
    // digest. One that then fails the digest leaves the older best standing.
    if (best && !made_after(place_in(order, receipt->created_at, name), place_in(order, best->created_at, best_name)))
      continue;
    // A receipt without a backup id describes a snapshot with no files, which has no archive to
    // compare.
    if (receipt->backup_id) {
      auto digest = snapshot_archive_digest(snapshots_folder / name / "archive", game_key, *receipt->backup_id);
      if (!digest || *digest != receipt->archive_sha256) continue;
    }
    best = std::move(*receipt);
    best_name = name;
  }
  // The wanted reason is tested on the newest snapshot only, not used as a filter: if the newest
  // is post_exit and automatic is wanted, the answer is none even when an older automatic one
  // exists.
  if (!best || (wanted && best->reason != *wanted)) return std::optional<std::string>();
  return std::optional<std::string>(best->content_sha256);
}

Result<json::Value, std::string> write_abandoned_restore_value(const AbandonedRestore& restore) {
  const std::string path = restore.original_directory.string();
  if (!text::is_valid_utf8(path)) return fail(std::string("path contains invalid UTF-8 characters"));
  return json::Value(json::Object{{"originalDirectory", path}, {"protectionSnapshotId", restore.protection_snapshot_id}});
}

Result<json::Value, std::string> write_abandoned_restore_list(const std::vector<AbandonedRestore>& restores) {
  json::Array out;
  for (const auto& restore : restores) out.push_back(RIDOD_TRY(write_abandoned_restore_value(restore)));
  return json::Value(std::move(out));
}

std::vector<AbandonedRestore> list_abandoned_restore_records(const stdfs::path& restores_folder,
                                                             const std::vector<SaveTarget>& targets) {
  std::vector<AbandonedRestore> out;
  // The journals are siblings of the live "restore.json" in the restores folder.
  auto names = list_sibling_entries_with<std::string>(
      restores_folder / journal_file_name,
      [](const Result<platform::DirEntry, IoError>& entry) -> std::optional<std::string> {
        if (!entry) return std::nullopt;
        return entry->name;
      });
  // Sorted by name so that the result does not depend on the order in which the directory is
  // enumerated.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // 55 is the 18 characters of "restore-abandoned-", 32 of the id and 5 of ".json"; with the
    // length fixed, the substr below takes exactly the id.
    if (!text::is_valid_utf8(name) || name.size() != 55 || !name.starts_with(abandoned_journal_prefix) ||
        !name.ends_with(".json"))
      continue;
    const std::string id = name.substr(abandoned_journal_prefix.size(), 32);
    if (!is_lower_hex_32(id)) continue;
    const stdfs::path path = restores_folder / name;
    auto journal = read_save_journal(path);
    if (!journal || !*journal) continue;
    // The journal must name the same operation as its file name. That id is also what the result
    // gives as the protection snapshot id.
    if ((*journal)->operation_id != id || (*journal)->committed || (*journal)->rolled_back) continue;
    if (!journal_targets_match(**journal, targets)) continue;
    auto work = resolve_save_work_folder(targets, path, id);
    if (!work) continue;
    out.push_back(AbandonedRestore{id, *work / "original"});
  }
  return out;
}

json::Value write_change_entry_value(const ChangeEntry& entry) {
  // Indexed by the value of ChangeAction, so the words must stay in the enum's order and a new
  // action needs its word here.
  static constexpr const char* words[] = {"add", "replace", "remove"};
  return json::Object{{"action", words[static_cast<std::size_t>(entry.action)]}, {"path", entry.path}};
}

json::Value write_change_entry_list(const std::vector<ChangeEntry>& entries) {
  json::Array out;
  for (const auto& entry : entries) out.push_back(write_change_entry_value(entry));
  return json::Value(std::move(out));
}

}  // namespace ridod::saves

/*
 * Derives a save's backup status from marker files in the pending-backups folder; no status is
 * stored apart from them. Looking up and clearing share the same folder walk and the same two
 * marker tests, so clearing removes the kinds of file that lookup reports. Frozen markers are
 * recognised by name alone, unprotected ones also by the record inside them. A folder that cannot
 * be walked looks the same as one without markers.
 */
#include "blocks/saves/local/automatic_backup.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <utility>

#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"
#include "saves/snapshot/pending_backup.hpp"
#include "saves/store/save_journal.hpp"

namespace ridod::blocks::saves_local {

namespace backup_status_detail {

namespace stdfs = std::filesystem;

struct MarkerWord {
  std::string_view prefix;
  std::string_view reason;
};
constexpr std::array<MarkerWord, 3> marker_words = {MarkerWord{"unprotected-disk-", "disk_full"},
                                                    MarkerWord{"unprotected-in-use-", "file_in_use"},
                                                    MarkerWord{"unprotected-other-", "other"}};

stdfs::path pending_folder(const stdfs::path& data) { return data / "local-saves" / "pending-backups"; }

bool is_frozen_marker_of(std::string_view name, std::string_view key) {
  const std::string prefix = "frozen-" + std::string(key);
  constexpr std::string_view suffix = ".marker";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  // The exact length keeps keys apart when one begins with another: for key "ab" the name must
  // have 7 + 2 + 32 + 7 = 48 characters, so a marker of key "abc", with 49, is refused. It also
  // ensures that the 32 characters taken next exist.
  if (name.size() != prefix.size() + 32 + suffix.size()) return false;
  return saves::is_lower_hex_32(name.substr(prefix.size(), 32));
}

// The reason of an unprotected marker of the key, named by its record's id.
std::optional<std::string_view> marker_reason(const stdfs::path& file, std::string_view name, std::string_view key) {
  if (!name.ends_with(".json")) return std::nullopt;
  for (const auto& word : marker_words) {
    if (!name.starts_with(word.prefix)) continue;
    // The 5 is the length of ".json": "unprotected-disk-7f.json" has 24 characters, and 24 - 17 -
    // 5 leaves the id "7f". No prefix contains a dot, so prefix and ending cannot overlap and the
    // length never drops below zero.
    const std::string_view id = name.substr(word.prefix.size(), name.size() - word.prefix.size() - 5);
    auto text = fs::read_regular_file_capped(file, saves::pending_backup_cap);
    if (!text) return std::nullopt;
    auto record = saves::read_pending_backup_record(*text);
    // The name does not carry the store key, so only the record tells whose marker this is; its
    // own key must also equal the id in the name. An unreadable or mismatched file counts as no
    // marker.
    if (!record || record->store_key != key || record->key != id) return std::nullopt;
    return word.reason;
  }
  return std::nullopt;
}

// The entries of the folder that are plain files, with their names.
void visit_files(const stdfs::path& folder, const std::function<void(const stdfs::path&, const std::string&)>& visit) {
  // Nothing is listed unless the whole chain of folders passes the plain-folder check, which
  // matters because the clearing visitor deletes what it is handed.
  if (fs::check_path_chain_plain_dirs(folder) != fs::PathChainState::complete) return;
  auto entries = platform::list_directory(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.type != platform::FileType::regular) continue;
    visit(folder / entry.name, entry.name);
  }
}

}  // namespace backup_status_detail

std::optional<AutomaticBackupStatus> compute_automatic_backup_status(const std::filesystem::path& local_data_folder,
                                                                     std::string_view key) {
  namespace d = backup_status_detail;
  std::optional<std::pair<std::optional<std::chrono::system_clock::time_point>, std::string_view>> newest;
  bool frozen = false;
  d::visit_files(d::pending_folder(local_data_folder), [&](const std::filesystem::path& file, const std::string& name) {
    if (d::is_frozen_marker_of(name, key)) frozen = true;
    auto reason = d::marker_reason(file, name, key);
    if (!reason) return;
    std::optional<std::chrono::system_clock::time_point> modified;
    if (auto status = platform::metadata_no_follow(file)) modified = status->modified;
    // A marker with a known time replaces one without, and a later time replaces an earlier one.
    // On equal times the one met first stays, and a marker without a time is taken only while
    // nothing has been found.
    if (!newest || (modified && (!newest->first || *modified > *newest->first))) newest.emplace(modified, *reason);
  });
  // An unprotected marker wins over a frozen one whatever their ages, because it names its reason;
  // a frozen marker alone is reported as "other".
  if (newest) return AutomaticBackupStatus{"unprotected", std::string(newest->second)};
  if (frozen) return AutomaticBackupStatus{"unprotected", "other"};
  return std::nullopt;
}

json::Value write_save_retry_status(const std::optional<AutomaticBackupStatus>& status) {
  if (!status) return json::Value();
  return json::Value(json::Object{{"reason", json::Value(status->reason)}, {"status", json::Value(status->status)}});
}

void clear_pending_backup_markers(const std::filesystem::path& local_data_folder, std::string_view key) {
  namespace d = backup_status_detail;
  d::visit_files(d::pending_folder(local_data_folder), [&](const std::filesystem::path& file, const std::string& name) {
    // The name test runs first, so a frozen marker is removed without being read. A failed removal
    // is ignored: the file stays, and the next status still counts it.
    if (d::is_frozen_marker_of(name, key) || d::marker_reason(file, name, key)) (void)fs::remove_file_checked(file);
  });
}

}  // namespace ridod::blocks::saves_local

/*
 * Keeps a mutex-guarded map from normalised record paths to claims, which claiming, marking,
 * releasing and asking reach through the same path key. An entry holds one earlier claim at most,
 * so a release steps back once: when launches A, B and C claim a place in turn, releasing C brings
 * B back and A is forgotten. Answers are copies and may be out of date once the lock is dropped.
 */
#include "blocks/saves/auto_backup/record_claims.hpp"

#include <map>
#include <mutex>

namespace ridod::blocks::auto_backup {

namespace stdfs = std::filesystem;

namespace {

struct ClaimEntry {
  RecordClaim claim;
  std::optional<RecordClaim> replaced;
};

struct ClaimTable {
  std::mutex mutex;
  std::map<stdfs::path, ClaimEntry> entries;
};

ClaimTable& claim_table() {
  // Never destroyed: a detached worker still reading a record while the
  // process exits must find the table (and its mutex) whole.
  static auto* const table = new ClaimTable;
  return *table;
}

// Works on the text alone: "a/./b" and "a/x/../b" both become "a/b", but a relative and an
// absolute name of one file stay two places.
stdfs::path claim_path_key(const stdfs::path& file) { return file.lexically_normal(); }

}  // namespace

std::optional<RecordClaim> claim_record_path(const stdfs::path& file, std::string key, std::string store_key) {
  auto& table = claim_table();
  std::lock_guard lock(table.mutex);
  ClaimEntry entry{RecordClaim{std::move(key), std::move(store_key), false}, std::nullopt};
  // An existing entry is left untouched here, so its claim can still be copied into `replaced`
  // before the assignment below overwrites it.
  auto [it, inserted] = table.entries.try_emplace(claim_path_key(file));
  if (!inserted) entry.replaced = it->second.claim;
  it->second = std::move(entry);
  return it->second.replaced;
}

void mark_claim_not_recorded(const stdfs::path& file, std::string_view key) {
  auto& table = claim_table();
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(claim_path_key(file));
  if (it != table.entries.end() && it->second.claim.key == key) it->second.claim.not_recorded = true;
}

void release_record_claim(const stdfs::path& file, std::string_view key) {
  auto& table = claim_table();
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(claim_path_key(file));
  if (it == table.entries.end() || it->second.claim.key != key) return;
  if (!it->second.replaced) {
    table.entries.erase(it);
    return;
  }
  it->second = ClaimEntry{*it->second.replaced, std::nullopt};
}

std::optional<RecordClaim> record_claim_of(const stdfs::path& file) {
  auto& table = claim_table();
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(claim_path_key(file));
  if (it == table.entries.end()) return std::nullopt;
  return it->second.claim;
}

bool record_path_usable_by(const stdfs::path& file, std::string_view key) {
  // The lookup takes the table's mutex itself, and that mutex is not recursive, so a caller must
  // not already hold it.
  const auto claim = record_claim_of(file);
  return !claim || claim->key == key;
}

bool same_record_place(const stdfs::path& a, const stdfs::path& b) { return claim_path_key(a) == claim_path_key(b); }

}  // namespace ridod::blocks::auto_backup

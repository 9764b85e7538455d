#pragma once

// Which launch owns a pending record's place, as this process decided it.
//
// What the unit promises:
// - One process-wide table, behind its own mutex, from a record file path
//   to the claim of the launch that took that place: the launch's key, its
//   store key, and whether its record could not be written. Paths are
//   compared component by component (after lexical normalisation).
// - A launch claims the place before it moves the earlier record aside
//   (`claim_record_path`); the claim it replaces is kept with it, so a
//   launch that does not start gives the place back to that claim
//   (`release_record_claim`), or leaves no claim when it replaced none.
//   Marking and releasing act only while the claim at the path still
//   names the given key: a later launch's claim is never undone.
// - A place is usable for a key while the table has no claim for it or
//   its claim names that key (`record_path_usable_by`); readers of a
//   record's live file ask this before they trust the file, so a run whose
//   place another launch claimed never reads, rewrites or removes it.
// - The mutex is held only for one lookup or change; no other lock is
//   taken under it, so it may be taken inside the record lock.
// - The table lives until the process ends and is never destroyed, so a
//   worker thread still asking it while the process exits finds it whole.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ridod::blocks::auto_backup {

// The launch holding a record's place.
struct RecordClaim {
  std::string key;
  std::string store_key;
  // Set when the launch's record could not be written at that place.
  bool not_recorded = false;
  bool operator==(const RecordClaim&) const = default;
};

// Claims `file` for `key`; answers the claim it replaced (kept with the
// new one for its release), if any.
std::optional<RecordClaim> claim_record_path(const std::filesystem::path& file, std::string key,
                                             std::string store_key);
// Marks the claim at `file` as not recorded while it names `key`.
void mark_claim_not_recorded(const std::filesystem::path& file, std::string_view key);
// A launch that did not start: while the claim at `file` names `key`, the
// claim it replaced takes the place again, or the place is left unclaimed.
void release_record_claim(const std::filesystem::path& file, std::string_view key);
// The claim at `file` now, if any.
std::optional<RecordClaim> record_claim_of(const std::filesystem::path& file);
// Whether `key` may use `file`: no claim, or a claim naming `key`.
bool record_path_usable_by(const std::filesystem::path& file, std::string_view key);
// Whether two names lead to one record place, as the table tells places
// apart (the names made lexically normal).
bool same_record_place(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace ridod::blocks::auto_backup

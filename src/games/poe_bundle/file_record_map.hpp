// The index's files by path hash: the records in index order, and an
// open-addressing table of their positions, so loading millions of records
// makes one allocation for each of the two arrays instead of one per
// record, and a lookup touches one or two cache lines.
//
// The table is never more than half full and the hash is mixed with a
// per-process random key before probing, so a crafted index cannot line
// its hashes up into one long probe run. Reservations are fallible:
// a refusal is the library's allocation error.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "games/poe_bundle/records.hpp"

namespace ridod::poe_bundle {

struct FileRecord {
  std::uint64_t hash = 0;
  std::uint32_t bundle_index = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  friend bool operator==(const FileRecord&, const FileRecord&) = default;
};

class FileRecordMap {
public:
  // Room for n records without growing.
  IoResult<void> reserve(std::uint64_t n);
  // Adds the record; false (and nothing added) when its hash is present.
  IoResult<bool> insert(const FileRecord& record);

  // A hint that `hash` is inserted or looked up soon: its slot is fetched
  // into the cache meanwhile (loading millions of records waits on memory
  // otherwise). Changes nothing.
  void prefetch(std::uint64_t hash) const;
  std::optional<std::size_t> position_of(std::uint64_t hash) const;
  const FileRecord* find(std::uint64_t hash) const;
  bool contains(std::uint64_t hash) const { return position_of(hash).has_value(); }
  // The record of a hash that is present (for tests and callers that
  // checked first).
  const FileRecord& at(std::uint64_t hash) const;

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  // In index order (the order of insertion).
  const std::vector<FileRecord>& records() const { return records_; }
  FileRecord& record_at(std::size_t position) { return records_[position]; }
  auto begin() const { return records_.begin(); }
  auto end() const { return records_.end(); }

  // Equal when both hold the same records in the same order.
  friend bool operator==(const FileRecordMap& a, const FileRecordMap& b) { return a.records_ == b.records_; }

private:
  IoResult<void> rebuild_slots(std::uint64_t slot_count);
  std::size_t slot_of(std::uint64_t hash) const;

  std::vector<FileRecord> records_;
  std::vector<std::uint32_t> slots_;  // position + 1, or 0 when empty
  std::uint64_t mask_ = 0;
};

}  // namespace ridod::poe_bundle

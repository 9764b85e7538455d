/*
 * Keeps file records in insertion order in one vector, with an open-addressing table of 32-bit
 * slots beside it. A slot holds a record's position plus one, and 0 means empty. The slot count is
 * a power of two and at least twice the record count, so masking replaces division and each probe
 * ends at an empty slot.
 */
#include "games/poe_bundle/file_record_map.hpp"

#include <random>

namespace ridod::poe_bundle {

namespace {

// Drawn once and then fixed for the life of the process; a key that changed would leave stored
// slots unreachable. Slot order therefore differs between runs, while record order does not.
std::uint64_t process_key() {
  static const std::uint64_t key = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  return key;
}

std::uint64_t mix(std::uint64_t x) {
  x ^= process_key();
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

std::uint64_t slots_for(std::uint64_t n) {
  // 8 records fit in 16 slots; 9 need 18 and get 32.
  std::uint64_t slots = 16;
  while (slots < 2 * n) slots *= 2;
  return slots;
}

}  // namespace

std::size_t FileRecordMap::slot_of(std::uint64_t hash) const { return static_cast<std::size_t>(mix(hash) & mask_); }

IoResult<void> FileRecordMap::rebuild_slots(std::uint64_t slot_count) {
  std::vector<std::uint32_t> slots;
  if (slot_count > slots.max_size()) return fail(allocation_error(AllocationFailure::capacity_overflow));
  try {
    slots.assign(static_cast<std::size_t>(slot_count), 0);
  } catch (const std::bad_alloc&) {
    return fail(allocation_error(AllocationFailure::allocator_error));
  }
  // The old table is replaced only once the new one exists, so a failed allocation leaves the map
  // usable.
  slots_ = std::move(slots);
  mask_ = slot_count - 1;
  // Stored hashes are already distinct, so each record just takes the first free slot.
  for (std::size_t i = 0; i < records_.size(); ++i) {
    std::size_t slot = slot_of(records_[i].hash);
    while (slots_[slot] != 0) slot = (slot + 1) & mask_;
    slots_[slot] = static_cast<std::uint32_t>(i + 1);
  }
  return ok;
}

IoResult<void> FileRecordMap::reserve(std::uint64_t n) {
  // Positions are stored as u32 + 1.
  if (n >= 0xFFFF'FFFFull) return fail(allocation_error(AllocationFailure::capacity_overflow));
  RIDOD_TRY_VOID(reserve_fallibly(records_, n));
  std::uint64_t wanted = slots_for(n);
  if (wanted > slots_.size()) RIDOD_TRY_VOID(rebuild_slots(wanted));
  return ok;
}

IoResult<bool> FileRecordMap::insert(const FileRecord& record) {
  // Growth comes before the slot is computed, because a new mask moves every record's starting
  // slot.
  if (slots_.empty() || 2 * (records_.size() + 1) > slots_.size()) {
    if (records_.size() + 1 >= 0xFFFF'FFFFull) return fail(allocation_error(AllocationFailure::capacity_overflow));
    RIDOD_TRY_VOID(rebuild_slots(slots_for(records_.size() + 1)));
  }
  std::size_t slot = slot_of(record.hash);
  while (slots_[slot] != 0) {
    if (records_[slots_[slot] - 1].hash == record.hash) return false;
    slot = (slot + 1) & mask_;
  }
  // Growing by half plus 16 (100 becomes 166) keeps repeated inserts cheap. It can move the
  // records, which invalidates pointers from `find`.
  if (records_.size() == records_.capacity()) {
    RIDOD_TRY_VOID(reserve_fallibly(records_, records_.size() + records_.size() / 2 + 16));
  }
  records_.push_back(record);
  // Written after the push, so the new size is exactly the record's position plus one.
  slots_[slot] = static_cast<std::uint32_t>(records_.size());
  return true;
}

void FileRecordMap::prefetch(std::uint64_t hash) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[slot_of(hash)]);
}

std::optional<std::size_t> FileRecordMap::position_of(std::uint64_t hash) const {
  if (slots_.empty()) return std::nullopt;
  std::size_t slot = slot_of(hash);
  while (slots_[slot] != 0) {
    std::size_t position = slots_[slot] - 1;
    if (records_[position].hash == hash) return position;
    slot = (slot + 1) & mask_;
  }
  return std::nullopt;
}

const FileRecord* FileRecordMap::find(std::uint64_t hash) const {
  auto position = position_of(hash);
  return position ? &records_[*position] : nullptr;
}

// The hash must be present: `value()` throws on an empty optional.
const FileRecord& FileRecordMap::at(std::uint64_t hash) const { return records_.at(position_of(hash).value()); }

}  // namespace ridod::poe_bundle

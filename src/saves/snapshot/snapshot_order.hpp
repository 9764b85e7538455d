// The order in which a store's snapshots were made.
//
// A snapshot's receipt says when it was taken by the wall clock, and the
// wall clock lies: it runs fast, a second system on the machine keeps it in
// local time, a flat battery sets it back years. A snapshot taken while it
// ran ahead carries a time that lies in the future once it is put right,
// and ordering by that text would rank the old snapshot above every one
// made after it: the listing would show it first, the unchanged check
// would compare with it, and retention would keep it as the newest while
// it removes the snapshot the run has just made.
//
// So every snapshot carries its place in the order of making:
// "made-order.txt" in its folder beside the receipt, one decimal number,
// greater than that of every snapshot of the store before it. The
// snapshot writer puts it there before the receipt, so a snapshot that has
// a receipt has its place; an attempt that fails goes with its folder, and
// one made again under the same id takes a new place.
//
// Newest first, then:
// - a snapshot with a place is newer than one without (those were made by
//   releases before places existed, which is before anything with one),
//   and of two with places the greater is newer;
// - snapshots without a place, or two that drew the same one (made at the
//   same moment by two writers), keep the order of their creation texts
//   compared as text, then of their ids, both greatest first.
// A place that is missing or cannot be read is none: such a snapshot falls
// back to its creation text, as in a store of an earlier release.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "saves/store/save_error.hpp"

namespace ridod::saves {

inline constexpr std::string_view snapshot_order_file_name = "made-order.txt";

// The place of each snapshot of a store that has one, by snapshot id.
using MadeOrder = std::map<std::string, std::uint64_t, std::less<>>;

// What the order of two snapshots is decided from.
struct SnapshotPlace {
  std::optional<std::uint64_t> noted;  // its place in the order of making
  std::string_view created_at;
  std::string_view snapshot_id;
};
SnapshotPlace place_in(const MadeOrder& order, std::string_view created_at, std::string_view snapshot_id);

// Whether `a` was made after `b`: the rule above.
bool made_after(const SnapshotPlace& a, const SnapshotPlace& b);

// A place file's text: one decimal number and an optional line break.
std::optional<std::uint64_t> parse_made_order(std::string_view text);
// The places of the snapshot folders of a store.
MadeOrder read_made_order(const std::filesystem::path& store_folder);

// Gives the snapshot folder `snapshot_id` of the store the place after
// every other one of the store. A write failure is an I/O error carrying
// the system's code.
SaveResult<void> note_snapshot_made(const std::filesystem::path& store_folder, std::string_view snapshot_id);

}  // namespace ridod::saves

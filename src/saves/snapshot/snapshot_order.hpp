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
// A snapshot without a place file (made by an earlier release, or cut
// before its place), or whose file holds no place (damaged: not one
// decimal number, over the cap, not a plain file), has none: it falls back
// to its creation text, as in a store of an earlier release. That reading
// is the same every time, so it never moves a snapshot above a newer one.
//
// A store whose order cannot be read (its folder cannot be listed, or a
// place file is there but the system will not give its bytes) has no
// order to go by: the reader fails rather than answer part of it, and the
// snapshot writer then makes no snapshot rather than one whose place may
// lie below an older one's; the listing and retention fail with it. A
// store whose greatest place is the last number there is has no place
// after it: the new snapshot is refused (`integrity`), never given a place
// that wraps to the bottom, where retention would remove it at once.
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
// The places of the snapshot folders of a store; an I/O error when the
// store's order cannot be read (above). A store folder that does not exist
// has no places.
SaveResult<MadeOrder> read_made_order(const std::filesystem::path& store_folder);

// Gives the snapshot folder `snapshot_id` of the store the place after
// every other one of the store. A store whose order cannot be read, or
// whose greatest place has none after it, is refused; a write failure is
// an I/O error carrying the system's code.
SaveResult<void> note_snapshot_made(const std::filesystem::path& store_folder, std::string_view snapshot_id);

}  // namespace ridod::saves

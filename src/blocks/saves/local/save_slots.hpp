// The GTA6 saves page's slot list and slot pictures.
//
// A listing walks the page's "saves" folder (slot folders sit exactly
// three levels below it), reads each slot folder, takes the mission title
// and progress out of the save header, sorts the slots newest first and
// answers them under opaque ids that stand, for five minutes and for the
// asking page only, for the slot folders; the page never names a path. A
// picture request takes such an id back, digs the slot's picture out and
// publishes it as PNG under a random name for the asset route.
//
// What the unit promises:
// - One scan lock: at most one listing or picture read runs at a time.
// - A listing examines at most 2048 entries and answers at most 128 slots,
//   probes at most 8 MiB of blobs for a picture signature; reaching a
//   limit, or a slot folder, link or unsafe folder left out, sets
//   "limited". An unreadable folder of the walk fails the listing.
// - The same page listing the same folder again while its earlier listing
//   lives gets the same ids; at most 16 listings are kept (oldest goes);
//   a failed listing registers nothing.
// - The page's currency is asked before and after the file work, and the
//   saves folder must still be the one walked; otherwise unavailable.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/value.hpp"
#include "core/payload/task_error.hpp"

namespace ridod::blocks::saves_local {

using payload::TaskError;

inline constexpr std::size_t slot_walk_entry_limit = 2048;
inline constexpr std::size_t slot_answer_limit = 128;
inline constexpr std::uint64_t slot_probe_budget = 8388608;
inline constexpr std::size_t slot_listing_limit = 16;
inline constexpr std::chrono::seconds slot_listing_lifetime{300};
inline constexpr std::size_t mission_title_count = 109;

struct SaveHeaderInfo {
  std::optional<std::string> mission_title;
  std::optional<std::uint8_t> progress;
  friend bool operator==(const SaveHeaderInfo&, const SaveHeaderInfo&) = default;
};
// The header of a save blob ("ASAV", mission text at 40, progress at 344);
// none when the bytes are not one.
std::optional<SaveHeaderInfo> parse_gta6_save_header(std::span<const std::uint8_t> bytes);

// One entry of the slot list: {"label","missionTitle","progressPercent",
// "savedAt","slotId","thumbnailAvailable"}, the mission title and the
// progress left out when the save header has none (a progress of 0 is
// written), the save time in RFC 3339 with "Z".
struct Gta6SaveSlotView {
  std::string slot_id;
  std::string label;
  std::int64_t saved_at_ns = 0;  // since the Unix epoch
  bool thumbnail_available = false;
  SaveHeaderInfo header;
};
json::Value write_gta6_save_slot_value(const Gta6SaveSlotView& slot);

// The page that asks: who it is (equal keys: the same page) and whether it
// is still current.
struct SlotPageOwner {
  std::string key;
  std::function<bool()> current;
};

struct SlotListingItem {
  std::string slot_id;
  std::filesystem::path slot_folder;
};
struct SlotListing {
  std::filesystem::path saves_folder;
  std::vector<SlotListingItem> items;
  std::optional<std::string> install_id;
  std::chrono::steady_clock::time_point expires_at;
  SlotPageOwner owner;
};

struct SaveSlotsState {
  std::mutex scan;
  std::mutex listings_mutex;
  std::vector<SlotListing> listings;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// {"limited", "slots"}. `saves_folder_now` gives the page's saves folder
// again after the walk.
Result<json::Value, TaskError> list_gta6_save_slots(
    SaveSlotsState& state, const SlotPageOwner& owner, const std::optional<std::string>& install_id,
    const std::filesystem::path& saves_folder,
    const std::function<Result<std::filesystem::path, TaskError>()>& saves_folder_now);

// The picture of a listed slot. `publish` gets the PNG with its size and
// answers the address it is served at.
struct PublishedPicture {
  std::vector<std::uint8_t> png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
using PublishPicture = std::function<Result<std::string, TaskError>(PublishedPicture picture)>;
Result<json::Value, TaskError> read_gta6_slot_thumbnail(
    SaveSlotsState& state, const SlotPageOwner& owner, const std::string& slot_id,
    const std::function<Result<std::filesystem::path, TaskError>()>& saves_folder_now, const PublishPicture& publish);

// The folder of a slot listed to the page under `slot_id` while its
// listing has not expired and names the same saves folder.
std::optional<std::filesystem::path> find_published_slot(SaveSlotsState& state, std::string_view owner_key,
                                                         const std::string& slot_id,
                                                         const std::filesystem::path& saves_folder);

}  // namespace ridod::blocks::saves_local

// The catalogue summary the host keeps in "progress.json": what the last
// catalogue page read for the account's game said about the space used,
// so that automatic uploads paused for capacity go on once less is used.
//
// What the unit promises:
// - The summary is {"observedAt", "usedBytes", "usedCount"?}: the time of
//   the reading (Unix seconds), used plus reserved bytes of the quota and,
//   when the page's game quota is the game's, used plus reserved count of
//   its first "ludusaviFullZip" entry (both saturating).
// - A "capacity" pause is lifted (no pause, no failures) when the new
//   summary shows fewer bytes, or fewer backups when both summaries count
//   them; any other pause stays.
// - Written under the state file's lock by the one atomic writer; a state
//   that cannot be read or written stays as it was. The upload worker is
//   woken after a write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "blocks/cloud_saves/control/records.hpp"
#include "blocks/cloud_saves/host/cloud_host.hpp"

namespace ridod::blocks::cloud_host {

// The new state of `progress` once `page` was read at `now`.
Progress with_cloud_catalog(Progress progress, const cloud_control::CatalogPage& page, std::string_view game_key,
                            std::int64_t now);

void record_cloud_catalog(const std::filesystem::path& data_folder, std::uint64_t account, std::string_view game_key,
                          const cloud_control::CatalogPage& page);

}  // namespace ridod::blocks::cloud_host

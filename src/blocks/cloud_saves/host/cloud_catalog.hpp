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
// - Recorded only for the asked-for sign-in while the asker still wants
//   it: the commit holds the operation lock and the sign-in's lock (see
//   cloud_commit.hpp); a sign-out or another account meanwhile records
//   nothing.
// - Written under the state file's lock by the one atomic writer; a state
//   that cannot be read or written stays as it was. The upload worker is
//   woken after a write, with no lock held.
// - A trash lifts a capacity pause under the same commit; the state file
//   is written back in any case (a missing one is created empty).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "blocks/cloud_saves/control/records.hpp"
#include "blocks/cloud_saves/host/cloud_commit.hpp"
#include "blocks/cloud_saves/host/cloud_host.hpp"

namespace ridod::blocks::cloud_host {

// The new state of `progress` once `page` was read at `now`.
Progress with_cloud_catalog(Progress progress, const cloud_control::CatalogPage& page, std::string_view game_key,
                            std::int64_t now);

// Whose cloud state a commit changes, and the asker's own check that it
// still wants it (its request current, its profile confirmed).
struct CloudStateTarget {
  std::filesystem::path data_folder;
  CloudSignIn sign_in;
  std::uint64_t account = 0;
  std::string game_key;
  std::function<bool()> still_wanted;
};

void record_cloud_catalog(const CloudStateTarget& target, const cloud_control::CatalogPage& page);
// The hook a catalogue reader calls with every page it read.
using CatalogHook = std::function<void(const cloud_control::CatalogPage&)>;
CatalogHook cloud_catalog_hook(CloudStateTarget target);
void lift_capacity_pause_after_trash(const CloudStateTarget& target);

}  // namespace ridod::blocks::cloud_host

// What the managed pages say about the disk a path lies on: the drive a
// player knows it by and the room left on it for the player.
//
// What this unit promises:
// - The label is the drive letter of the path's volume in upper case with
//   its colon ("D:"), read from the path's text (a "\\?\" prefix aside);
//   a path without a drive letter (a share, a mount point) or no path at
//   all is the neutral "目标磁盘", so a page never shows an empty name.
// - The free bytes are those available to the calling user, capped at
//   2^53 - 1 so the front end's numbers hold them exactly; none when the
//   volume cannot be asked, or there is no path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ridod::managed {

inline constexpr std::string_view target_volume_label = "目标磁盘";

struct DiskFacts {
  std::string label;
  std::optional<std::uint64_t> free_bytes;
  friend bool operator==(const DiskFacts&, const DiskFacts&) = default;
};

std::string disk_label_of(const std::optional<std::filesystem::path>& path);
DiskFacts read_disk_facts(const std::optional<std::filesystem::path>& path);

}  // namespace ridod::managed

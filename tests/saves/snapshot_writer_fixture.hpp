// The snapshot writer's tests' one set-up: three live files in two
// members of a GTA6 save set, an empty store beside them, and the stand-in
// save tool.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "saves/snapshot/snapshot_listing.hpp"
#include "saves/snapshot/snapshot_writer.hpp"
#include "support/temp_dir.hpp"

namespace ridod::saves {

inline const std::string snapshot_op = "0f0e0d0c0b0a09080706050403020100";
// Two more operations of the same store, the first made before the second.
inline const std::string older_op = "1f0e0d0c0b0a09080706050403020100";
inline const std::string later_op = "2f0e0d0c0b0a09080706050403020100";

// The store's snapshots as the listing ranks them, newest first.
inline std::vector<std::string> listed_ids(const std::filesystem::path& store) {
  std::vector<std::string> ids;
  auto listed = list_snapshot_folder(store);
  EXPECT_TRUE(listed) << (listed ? "" : listed.error().detail);
  if (listed)
    for (const auto& entry : *listed) ids.push_back(entry.snapshot_id);
  return ids;
}

inline SaveToolHandle stand_in_tool() {
  auto file = platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
  EXPECT_TRUE(file);
  return SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
}

struct Saves {
  testing::TempDir dir;
  std::filesystem::path snapshots = dir / "snapshots";
  SnapshotRequest request;

  Saves() {
    testing::write_bytes(dir / "live" / "storage" / "profile.bin", "profile");
    testing::write_bytes(dir / "live" / "data" / "slot[1]" / "save.dat", "save data");
    testing::write_bytes(dir / "live" / "data" / "empty.dat", "");
    std::filesystem::create_directories(snapshots);
    request.game_key = "gta6";
    // The declaration lists "storage" before "data".
    request.members = {{"storage", dir / "live" / "storage"}, {"data", dir / "live" / "data"}};
    request.require_all_members = true;
    request.snapshots_folder = snapshots;
    request.snapshot_id = snapshot_op;
    request.tool_time_limit = std::chrono::seconds(60);
  }
  std::filesystem::path folder() const { return snapshots / snapshot_op; }
};

}  // namespace ridod::saves

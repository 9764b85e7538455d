// Two checks the managed service makes through the managed engine before it
// lets a page near an installation: that the slot's installation is the one
// the page named (and lies at an absolute path), and that the game's signed
// block declares the managed permission.
//
// The engine's slot adapter and block lookup are reached through the
// abstract interfaces below, held by shared pointer by their owners.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/payload/task_error.hpp"

namespace ridod::blocks {

using payload::TaskError;

// What the managed service asks the slot adapter about.
struct SlotInstallRequest {
  // The installation key the page named; none when it named none.
  std::optional<std::string> install_key;
};

// The adapter's record of a slot's installation.
struct SlotInstall {
  std::string key;
  // The installation's display label, as the adapter keeps it.
  std::string label;
  std::string path;
  friend bool operator==(const SlotInstall&, const SlotInstall&) = default;
};

class ManagedSlotAdapter {
public:
  virtual ~ManagedSlotAdapter() = default;
  // The installation the request's slot belongs to, or the adapter's error.
  virtual Result<SlotInstall, TaskError> install_for(const SlotInstallRequest& request) const = 0;
};

// The adapter's installation for `request`, answered only when the request
// names an install key, the key is byte for byte the record's key and the
// record's path is absolute; otherwise not_permitted. The adapter's errors
// pass through unchanged.
Result<SlotInstall, TaskError> find_slot_install_for_key(const ManagedSlotAdapter& adapter,
                                                         const SlotInstallRequest& request);

// What the engine knows of a game's signed block.
struct ManagedBlockRecord {
  // The game of the block list entry, and the game its release names.
  std::string game_key;
  std::string release_game_key;
  // The permission names the block's release declares.
  std::vector<std::string> permissions;
};
using SharedBlockRecord = std::shared_ptr<const ManagedBlockRecord>;

class ManagedBlockLookup {
public:
  virtual ~ManagedBlockLookup() = default;
  // The game's block; null when the game has none.
  virtual Result<SharedBlockRecord, TaskError> find_block(std::string_view game_key) const = 0;
};

// The games whose blocks may hold managed installations.
inline constexpr std::string_view managed_game_keys[] = {"pbz", "gta6"};

// The block of `game_key` when both its game fields are that key and it
// declares "managedread" or "managed"; null otherwise (other games are not
// looked up at all). The lookup's errors pass through unchanged.
Result<SharedBlockRecord, TaskError> find_block_with_managed_permission(const ManagedBlockLookup& lookup,
                                                                        std::string_view game_key);

}  // namespace ridod::blocks

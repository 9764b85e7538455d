// The managed service's library and planner as the program runs them: the
// artifact library comes from the mod library of the release mounted last
// for the game, checked against that release's game description, and the
// archives from the download store's verified files.
//
// What this unit promises:
// - The library is rebuilt for every call from the mounted release; a game
//   without a mounted release answers "unavailable", a release without a
//   mod library plans with no library (every named item is missing).
// - An archive counts only when the download store registered it for the
//   game with the library's identity and hands it out to the plan's
//   caller: the caller's permit admits it (else the plan is refused
//   "unavailable"), its size and digest verify through the open file and
//   its path still names that file; one that does not verify is a blocker
//   ("invalid_artifact").
// - The plan holds the verified file open; the engine reads the archive
//   through that handle, so a file put at the path afterwards is never used.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocks/managed/frame/managed_service.hpp"
#include "commands/launch/compatibility.hpp"

namespace ridod::blocks {
struct BlockApp;
}

namespace ridod::managed {

// What an install is declared with: the compatibility declaration the
// evaluation judges, and where the install's files and data lie (the
// layout's root, and for a vantle slot its runtime and data folders) with
// the slot the runtime is bound to, when there is one.
struct ManagedDeclarationRecord {
  launch::CompatibilityDeclaration declaration;
  std::vector<std::string> data_paths;
  std::optional<std::string> slot_id;
};
// The compact text the plan's key is taken over, in a fixed order:
// {"declaration": <the declaration's own compact text>, "data_paths": [..],
// "slot_id": ..}, "slot_id" left out when there is none. A moved data
// folder or another slot is another text; a path that is not UTF-8 cannot
// be written ("failed").
Result<std::string, payload::TaskError> write_managed_declaration_record(const ManagedDeclarationRecord& record);

// Fills `hooks.plan`, `hooks.plan_toggle` and `hooks.library_view` over the app's mounted
// releases and the download store below `data_folder`.
void install_managed_library_hooks(ManagedServiceHooks& hooks, std::function<std::shared_ptr<const blocks::BlockApp>()> app,
                                   const std::filesystem::path& data_folder);

// The runtime builds the release mounted last for a game offers; none
// while no release is mounted.
std::function<RuntimeComponents(const std::string& game_key)> offered_runtime_components(
    std::function<std::shared_ptr<const blocks::BlockApp>()> app);

}  // namespace ridod::managed

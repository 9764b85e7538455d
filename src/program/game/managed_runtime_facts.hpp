// What the game pages learn of an installation's runtime from the program's
// own records: the VevidovORO build check behind a "pbz" page's
// "compatibility", and the runtime channel of a GTA6 installation's slot
// behind the availability of its launch options.
//
// What this unit promises:
// - The build check reads, and never changes, what the runtime management
//   keeps: the Steam app manifest of the installation (through the game's
//   "steam" finder rules), the catalogue's runtime profile of "pbz", the
//   installation's runtime status and the placement marker below the
//   profile's base folder. Without the runtime management (not set up yet,
//   no catalogue) the check answers "unknown", never a guess.
// - The runtime channel is known only when the managed engine's records of
//   the installation (slot binding and install ledger) describe a full
//   runtime install whose runtime folder is the slot's "Vantle": its
//   channel is the track the runtime was installed on. Every doubt leaves
//   the channel unknown, and so every launch option "unknown".
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/launch/launch_options.hpp"
#include "commands/launch/pbz_build_check.hpp"

namespace ridod::runtime_api {
struct RuntimeServices;
}

namespace ridod::program {

using RuntimeServicesSource = std::function<std::shared_ptr<const runtime_api::RuntimeServices>()>;

// The facts of the build check over the runtime management `source` gives
// (none yet: no package, so "unknown").
launch::PbzRuntimeFacts program_pbz_runtime_facts(RuntimeServicesSource source);

// The check of a root as the game host asks it.
std::function<launch::PbzBuildCheck(const std::optional<std::string>& root)> program_pbz_build_check(
    RuntimeServicesSource source);

// The runtime channel the managed engine's records in `data_folder` give
// the installation's slot; none when they do not describe it.
std::optional<launch::ChannelRecord> recorded_runtime_channel(const std::filesystem::path& data_folder,
                                                              std::string_view install_id,
                                                              const std::filesystem::path& slot);

}  // namespace ridod::program

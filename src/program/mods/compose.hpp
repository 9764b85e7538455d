// The composition of community mods (feature `mods`): the mods catalogue
// with its items checked against the tools the program holds, and the mod
// operations, which read the catalogue the way its commands do, register
// "@game-runtime" with the tools' install registry, and reach the game
// runtime around them (build detection, the tools' game mods, the runtime
// package and the runtime state after a commit) through the runtime's own
// services.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "program/context/context.hpp"

namespace ridod::mod_operations {
struct ModServices;
}
namespace ridod::runtime_api {
struct RuntimeServices;
}

namespace ridod::program {

// Sets `states().mods_catalog` and `states().mod_services`, and registers
// the catalogue's and the operations' commands.
[[nodiscard]] bool register_mods_feature(ProgramContext& ctx);

// Events to every window for the operations, which must know when one was
// not taken: once the shell has gone an event is refused with
// `shell_gone_text` (the progress of an operation still running then says
// so in the log instead of vanishing).
inline constexpr std::string_view shell_gone_text = "the shell has closed";
std::function<Result<void, std::string>(std::string_view event, json::Value payload)>
send_events_while_the_shell_is_there(std::shared_ptr<const shell::ShellHostCell> cell);

// The operations' services completed with the game runtime's parts (kept
// as they are without runtime services).
std::shared_ptr<mod_operations::ModServices> wire_mods_to_runtime(
    const mod_operations::ModServices& services, std::shared_ptr<const runtime_api::RuntimeServices> runtime);

}  // namespace ridod::program

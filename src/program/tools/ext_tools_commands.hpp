// The maker's tools' commands as the program registers them, and the
// services the program fills their seams with.
//
// The bodies live in the tools' library (`commands/ext_tools`), where they
// are tested without the program; here each command name is given its body,
// and `ExtToolsServices` is filled with the program's own owners: the local
// data folder, the resume markers the exit's pause writes there, the Wine
// prefix's uninstall entries, the Steam manifests of the game finder, the
// https fetch of the signed sources, the installer's pinned signer, the
// error reports and the log. The neighbours' parts (the game runtime's mod
// state, the language facts, the install progress event) are set by the
// feature's composition (`compose.cpp`), which owns the order.
#pragma once

#include <functional>
#include <memory>

#include "commands/ext_tools/ext_tools_commands.hpp"
#include "discovery/finders.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::async {
class Runtime;
}

namespace ridod::program {

// The build's allowed thumbprint of tool installers and the Authenticode
// check that reads a file's signer.
ext_tools::InstallerSigner program_installer_signer();

// `apply_error_reports` is the catalogue's error-report switch; `machine`
// the machine the uninstall entries are read from, at each use.
using MachineSource = std::function<std::shared_ptr<const discovery::DiscoveryMachine>()>;
ext_tools::ExtToolsServices program_ext_tools_services(
    std::function<void(bool)> apply_error_reports, MachineSource machine = [] { return discovery::read_discovery_machine(); });

// Registers every tools and consent command of the main page with its body.
[[nodiscard]] bool register_ext_tools_commands(shell::Dispatcher& dispatcher,
                                               std::shared_ptr<ext_tools::ExtToolsState> state,
                                               std::shared_ptr<const ext_tools::ExtToolsServices> services,
                                               async::Runtime& runtime);

}  // namespace ridod::program

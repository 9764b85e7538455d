// The maker's tools as commands of the main page: the catalogue and its
// switches (`ext_tools_manifest`, `feature_flags`), what the page asks of
// one tool (`ext_tools_probe`, `ext_tool_latest`, `ext_tool_icon`) and the
// two files the tools read (`ext_session_write`, `ext_tool_write_facts`).
//
// File and machine work runs in the runtime's blocking pool; the catalogue
// load and the fetches on the runtime. The state is the program's one
// `ExtToolsState`, made empty before setup.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "commands/ext_tools/catalogue.hpp"
#include "commands/ext_tools/facts_file.hpp"
#include "commands/ext_tools/tool_files.hpp"
#include "discovery/installed_apps.hpp"
#include "discovery/path_helpers.hpp"
#include "shell/dispatcher.hpp"

namespace ridod::async {
class Runtime;
}

namespace ridod::ext_tools {

inline constexpr std::string_view session_write_failed_prefix = "写会话代次失败: ";

struct ExtToolsServices {
  CatalogueHooks catalogue;
  // Where a tool is installed (its uninstall entry and executable).
  std::function<discovery::InstallLookup(const content_rules::InstallInfo&)> locate;
  ToolFactsHooks facts;
  ToolFileFetch fetch;
};

// The program's own services: the local data folder, the Wine prefix's
// uninstall entries, the Steam manifests of the game finder, the https
// fetch of the signed sources and the clock. `apply_error_reports` is the
// shell's error-report switch; `machine` the machine the uninstall
// entries are read from, at each use.
using MachineSource = std::function<std::shared_ptr<const discovery::DiscoveryMachine>()>;
ExtToolsServices program_ext_tools_services(std::function<void(bool)> apply_error_reports,
                                            MachineSource machine = [] { return discovery::read_discovery_machine(); });

[[nodiscard]] bool register_ext_tools_commands(shell::Dispatcher& dispatcher, std::shared_ptr<ExtToolsState> state,
                                               std::shared_ptr<const ExtToolsServices> services,
                                               async::Runtime& runtime);

}  // namespace ridod::ext_tools

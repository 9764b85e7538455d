// The error-report commands of the front end: `report_capture` (a script
// error or a failed operation the page saw), `reports_settings_get` and
// `reports_settings_set`; and the localization install record commands
// (list, find by folder, get, save, delete). The bodies that touch files
// run in the blocking pool.
#pragma once

#include "core/async/runtime.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::program {

[[nodiscard]] bool register_report_commands(shell::Dispatcher& dispatcher, async::Runtime& runtime);

}  // namespace ridod::program

// The install ledger's two queries as the program registers them:
// "install_drift" and "has_install_backup", each bound to the ledger
// library's body and the program's runtime. Nothing of the program fills
// a seam of theirs: they read the ledger file where the installs keep it.
#pragma once

#include "program/context/context.hpp"

namespace ridod::program {

[[nodiscard]] bool register_ledger_commands(ProgramContext& ctx);

}  // namespace ridod::program

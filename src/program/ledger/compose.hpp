// The composition of the install ledger's queries (feature `ledger`):
// whether an install keeps a backup, and its drift from the ledger.
#pragma once

#include "program/context/context.hpp"

namespace ridod::program {

[[nodiscard]] bool register_ledger_feature(ProgramContext& ctx);

}  // namespace ridod::program

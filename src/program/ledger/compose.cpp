/*
 * Passes the ledger feature's registration on to register_ledger_commands and returns its answer.
 */
#include "program/ledger/compose.hpp"

#include "program/ledger/ledger_commands.hpp"

namespace ridod::program {

bool register_ledger_feature(ProgramContext& ctx) { return register_ledger_commands(ctx); }

}  // namespace ridod::program

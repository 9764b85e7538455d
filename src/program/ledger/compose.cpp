#include "program/ledger/compose.hpp"

#include "commands/ledger_commands/ledger_commands.hpp"

namespace ridod::program {

bool register_ledger_feature(ProgramContext& ctx) {
  return ledger_commands::register_ledger_commands(ctx.dispatcher(), ctx.runtime());
}

}  // namespace ridod::program

/*
 * Registers the shell's commands with the context's host and blocking runner, and sends
 * "records-rebuilt" with a null payload through a stored emitter.
 */
#include "program/app/compose.hpp"

#include "core/fs/quarantine.hpp"
#include "program/app/app_commands.hpp"

namespace ridod::program {

bool register_app_feature(ProgramContext& ctx) {
  return program::register_app_commands(ctx.dispatcher(), ctx.shell(), ctx.blocking_runner());
}

void compose_app(ProgramContext& ctx) {
  fs::set_records_rebuilt_emitter([sink = ctx.emitter()] { sink("records-rebuilt", json::Value()); });
}

}  // namespace ridod::program

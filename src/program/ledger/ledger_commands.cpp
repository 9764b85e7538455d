/*
 * Registers two ledger queries as deferred commands from a table of name and body; the handler
 * moves its call into the body along with the program's runtime.
 */
#include "program/ledger/ledger_commands.hpp"

#include "commands/ledger_commands/ledger_commands.hpp"

namespace ridod::program {

bool register_ledger_commands(ProgramContext& ctx) {
  using LedgerBody = void (*)(shell::CommandCall, async::Runtime&);
  struct Entry {
    std::string_view name;
    LedgerBody body;
  };
  static constexpr Entry table[] = {
      {"install_drift", ledger_commands::answer_install_drift},
      {"has_install_backup", ledger_commands::answer_has_install_backup},
  };
  bool all = true;
  for (const auto& entry : table) {
    // Later entries are registered even after a refusal. The runtime is captured by reference and
    // must outlive the handler.
    all &= ctx.dispatcher().register_deferred_command(
        entry.name, [body = entry.body, &runtime = ctx.runtime()](shell::CommandCall call) {
          body(std::move(call), runtime);
        });
  }
  return all;
}

}  // namespace ridod::program

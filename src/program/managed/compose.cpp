/*
 * Sets the hook through which the block foundation starts the managed mods service. When it runs,
 * the hook gathers what the service needs from the program's context, hands it to
 * start_managed_service and returns that result.
 */
#include "program/managed/compose.hpp"

#include "blocks/foundation/foundation_start.hpp"
#include "commands/sessions/sessions.hpp"
#include "program/managed/managed_repair.hpp"
#include "program/managed/managed_start.hpp"
#include "program/managed/vc_provisioning.hpp"
#include "program/saves/managed_local_backups.hpp"
#include "program/signed_content/session_commands.hpp"
#include "shell/core/permissions.hpp"

namespace ridod::program {

void add_managed_foundation_hooks(ProgramContext& ctx, blocks::FoundationHooks& hooks) {
  // The states are read when the foundation opens the host, not when the hook is added, so they
  // need to be filled only by then. The context is held by reference and must outlive the hook.
  hooks.open_managed_host = [&ctx](const std::filesystem::path& folder, blocks::FoundationState&,
                                   bool) -> Result<void, payload::TaskError> {
    auto& states = ctx.states();
    program::ManagedStartParts parts;
    parts.emit_main = ctx.emitter(std::string(shell::main_label));
    parts.open_folder = ctx.folder_opener();
    // Signed out: the sessions are running and hold no sign-in.
    parts.signed_out = [sessions_state = states.sessions] {
      // Missing sessions answer false, the same as a held token: the service is told "signed out"
      // only when sessions exist and their snapshot has no access token.
      auto sessions = sessions_state ? sessions_state->sessions() : nullptr;
      return sessions && !sessions->snapshot().access_token;
    };
    // Provisioning is built when the service asks for this part; the closure keeps the context by
    // reference beyond the hook's own run.
    parts.vc_runtime = [&ctx] { return program::managed_vc_runtime_of(program::program_vc_provisioning(ctx.runtime())); };
    parts.main_window_available = program::main_window_available_of(ctx.shell_cell_handle());
    // The storage view counts the local saves' backups of the installation.
    parts.local_backup_folders = program::program_local_backup_folders(states.signed_states, states.local_save_states,
                                                                     folder, ctx.folders().local_app_data);
    return program::start_managed_service(states.signed_states, folder, ctx.runtime(), std::move(parts));
  };
}

}  // namespace ridod::program

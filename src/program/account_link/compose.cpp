/*
 * Gathers what the account link needs from the program context and hands it to the service kept in
 * the shared states. open_account_link has to run first: registration copies that service's
 * pointer and the setup step dereferences it. Setup passes an empty optional when a folder or the
 * API client is missing, and otherwise a set of stores and callbacks, several of which read the
 * context when they are called.
 */
#include "program/account_link/compose.hpp"

#include "commands/ext_tools/ext_tools_commands.hpp"
#include "commands/feedback/api_client.hpp"
#include "commands/reports/reports_state.hpp"
#include "discovery/installed_apps.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/secrets/credential_store.hpp"
#include "program/account_link/account_link_commands.hpp"
#include "program/context/feature_flags.hpp"
#include "program/signed_content/session_commands.hpp"

namespace ridod::program {

void open_account_link(ProgramContext& ctx) {
  ctx.states().account_link = std::make_shared<program::AccountLinkService>();
}

bool register_account_link_feature(ProgramContext& ctx) {
  return program::register_account_link_commands(ctx.dispatcher(), ctx.states().account_link);
}

void compose_account_link(ProgramContext& ctx) {
  std::optional<account_link::AccountLinkServices> services;
  const auto& folders = ctx.folders();
  auto api = feedback::build_api_client(feedback::built_api_base());
  if (folders.app_data && folders.roaming && api) {
    account_link::AccountLinkServices s;
    s.local_folder = *folders.app_data;
    s.credentials = platform::CredentialStore::open_keyring_only(std::string(program::credential_service_name));
    // states().sessions must already be set here; it is dereferenced again for the listener at the
    // end.
    s.sessions = ctx.states().sessions->sessions();
    s.api = std::move(*api);
    // Unknown (no step runs) until the tools hold a catalogue that can be read.
    s.feature_flag = [&ctx]() -> std::optional<bool> {
      const auto flags = read_held_feature_flags(ctx);
      if (!flags || !*flags) return std::nullopt;
      return (*flags)->account_link;
    };
    // Reads the tools state at each call, so the list is empty until both the state and its
    // services exist. ctx is captured by reference and must outlive the worker that holds this
    // callback.
    s.tool_candidates = [&ctx] {
      std::vector<account_link::LinkToolCandidate> out;
      const auto state = ctx.states().tools;
      const auto tool_services = ctx.states().tool_services;
      if (!state || !tool_services) return out;
      for (const auto& entry : ext_tools::current_tool_entries(*state, tool_services->catalogue)) {
        if (entry.account_link.empty()) continue;
        const auto found = tool_services->locate(entry.install);
        auto install = account_link::ToolInstall::not_installed;
        // Installed needs the folder and the executable as well as the state. An entry found as
        // installed with a folder but no executable matches neither branch and stays
        // not_installed.
        if (found.state == discovery::AppInstallState::installed && found.folder && found.executable) {
          install = account_link::ToolInstall::installed;
        } else if (found.state == discovery::AppInstallState::unreadable) {
          install = account_link::ToolInstall::unreadable;
        }
        out.push_back({entry.id, entry.account_link, install});
      }
      return out;
    };
    // Holds its own copy of the folder, and reduces whatever went wrong with the id to the storage
    // code.
    s.install_id = [folder = *folders.roaming]() -> Result<std::string, account_link::LinkError> {
      auto id = reports::load_or_create_install_id(folder);
      if (!id) return fail(account_link::link_error(account_link::Code::storage));
      return std::move(*id);
    };
    s.open_address = [opener = platform::gio_address_opener()](
                         std::string_view address) -> Result<void, account_link::LinkError> {
      // A missing opener and a failed opening give the same error code.
      if (!opener || !opener->open_address(address)) {
        return fail(account_link::link_error(account_link::Code::invalid_authorize_url));
      }
      return ok;
    };
    s.wall_ms = account_link::system_wall_ms;
    s.monotonic_ms = account_link::system_monotonic_ms;
    services = std::move(s);
  }
  ctx.states().account_link->init_account_link(std::move(services), [sink = ctx.emitter()](json::Value payload) {
    sink("account-link://poe-state", std::move(payload));
  });
  // Set even when the link did not start; a session change then passes a null handle on. The
  // captured shared_ptr keeps the service alive for as long as the listener is held.
  ctx.states().sessions->set_session_listener([link = ctx.states().account_link] { link->notify_session_changed(); });
}

void stop_account_link(ProgramContext& ctx) {
  // The pointer is null when the program stops before open_account_link has run.
  if (ctx.states().account_link) ctx.states().account_link->stop();
}

}  // namespace ridod::program

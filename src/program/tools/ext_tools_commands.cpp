/*
 * Builds the set of callbacks the tools' commands work through, then binds each command name to
 * its body. Most callbacks look up folders, machine, clock or exit state when called, so a change
 * between two commands is seen. Registration takes the services as shared and const, so further
 * fields have to be set before that. The handlers keep their own shared pointers to state and
 * services but only a reference to the runtime, which must outlive them.
 */
#include "program/tools/ext_tools_commands.hpp"

#include <chrono>

#include "commands/ext_tools/authenticode.hpp"
#include "commands/reports/capture.hpp"
#include "commands/signed_sources/signed_sources.hpp"
#include "core/base/utc_time.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/log/log.hpp"
#include "platform/system.hpp"
#include "shell/core/tray_model.hpp"

#ifndef RIDOD_TOOL_SIGNER_THUMBPRINT
#define RIDOD_TOOL_SIGNER_THUMBPRINT ""
#endif

namespace ridod::program {

ext_tools::InstallerSigner program_installer_signer() {
  return ext_tools::InstallerSigner{RIDOD_TOOL_SIGNER_THUMBPRINT, [](platform::File& file) {
                                      return ext_tools::read_authenticode_signer(file);
                                    }};
}

ext_tools::ExtToolsServices program_ext_tools_services(std::function<void(bool)> apply_error_reports,
                                                       MachineSource machine) {
  ext_tools::ExtToolsServices services;
  services.catalogue.data_folder = [] { return fs::resolve_app_data_dir(); };
  services.catalogue.apply_error_reports = std::move(apply_error_reports);
  // An install the exit paused left its package digest in the tool's
  // marker; the catalogue names it in "resumeTools" so the page resumes it.
  services.catalogue.resume_marker = [](const std::filesystem::path& folder, const content_rules::ToolEntry& entry) {
    return ext_tools::resume_marker_matches(folder, entry);
  };
  // An empty `machine` source and one that gives null both answer `unreadable`, which keeps "could
  // not look" apart from "not installed".
  services.locate = [machine](const content_rules::InstallInfo& install) {
    const auto found = machine ? machine() : nullptr;
    if (!found) return discovery::InstallLookup{discovery::AppInstallState::unreadable};
    return discovery::locate_installed_app(*found, install.uninstall_key, install.exe);
  };
  // Captures a copy of `locate`, since `services` is a local that is returned and a reference to
  // it would dangle. The copy is taken here, so `locate` has to be assigned first. An entry
  // without an executable counts as not installed, and so does an unreadable machine.
  services.facts.installed = [locate = services.locate](const content_rules::InstallInfo& install) {
    const auto lookup = locate(install);
    return lookup.state == discovery::AppInstallState::installed && lookup.executable.has_value();
  };
  services.facts.sources.steam_app_manifest = [](std::string_view game, std::string_view dir) {
    return discovery::read_steam_app_manifest_for_install(game, dir);
  };
  services.facts.now_text = [] {
    // The cast drops the fraction of a second: a clock at 5.9 seconds is written as 5.
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    return format_rfc3339(UtcTime{now.time_since_epoch().count(), 0}, UtcSuffix::z);
  };
  services.fetch = [](std::string location, std::uint64_t cap) {
    return signed_sources::fetch_url_capped(std::move(location), cap);
  };
  // Three outcomes stay apart: an entry, an empty optional when the key has no entry, and an error
  // for every other failure. Folding the last two together would make an unreadable machine look
  // like a removed tool.
  services.read_entry = [machine](std::string_view key)
      -> Result<std::optional<discovery::AppUninstallEntry>, std::string> {
    const auto found = machine ? machine() : nullptr;
    if (!found) return fail(std::string("machine unreadable"));
    auto entry = discovery::read_uninstall_entry(*found, key);
    if (entry) return std::optional<discovery::AppUninstallEntry>(std::move(*entry));
    if (entry.error() == discovery::AppUninstallEntryFailure::no_such_entry)
      return std::optional<discovery::AppUninstallEntry>();
    return fail(std::string("uninstall entry unreadable"));
  };
  services.signer = program_installer_signer();
  services.run_installer = [](platform::File& installer, const std::vector<std::string>& args,
                               const std::filesystem::path& wine_prefix) {
    return ext_tools::run_installer_program(installer, args, ext_tools::installer_time_limit, wine_prefix);
  };
  // The reason for a failed lookup is dropped here; the caller learns only that there is no
  // folder.
  services.roaming_folder = []() -> std::optional<std::filesystem::path> {
    auto roaming = fs::resolve_roaming_data_dir();
    if (!roaming) return std::nullopt;
    return *roaming;
  };
  // Read once, when the services are built, unlike the folders above, which are resolved at each
  // call.
  services.wine_prefix = platform::default_wine_prefix();
  services.is_exiting = [] { return shell::is_exiting(); };
  // Kind and code are joined with a colon, so `a` and `b` report as `a:b`. An empty game is sent
  // as no value, not as an empty text.
  services.record_event = [](std::string_view kind, const std::string& code, const content_rules::ToolEntry& entry,
                             const std::optional<std::string>& game_dir) {
    reports::queue_error_report(reports::FailedOperation{
        "tools.launch", std::string(kind) + ":" + code, "工具 " + entry.id + " 没能启动",
        entry.game.empty() ? std::nullopt : std::optional<std::string>(entry.game), game_dir});
  };
  services.log = [](std::string line) { log::write_log_line(line); };
  return services;
}

bool register_ext_tools_commands(shell::Dispatcher& d, std::shared_ptr<ext_tools::ExtToolsState> state,
                                 std::shared_ptr<const ext_tools::ExtToolsServices> services, async::Runtime& runtime) {
  using shell::CommandCall;
  using namespace ext_tools;
  // A body that answers later, given the state, the services and the
  // runtime it runs on.
  const auto on_tools = [&](void (*body)(CommandCall, ToolsState, ToolsServices, async::Runtime&)) {
    // The handler outlives this function, so it copies the body pointer and both shared pointers;
    // capturing the parameters by reference would leave them dangling after registration.
    return [body, state, services, &runtime](CommandCall call) { body(std::move(call), state, services, runtime); };
  };
  // One that reads no tools state.
  const auto on_services = [&](void (*body)(CommandCall, ToolsServices, async::Runtime&)) {
    return [body, services, &runtime](CommandCall call) { body(std::move(call), services, runtime); };
  };
  // `&=` does not short-circuit, so every command is still registered after one fails, and the
  // answer is true only if all succeeded. With `&&` the first failure would skip the rest.
  bool all = d.register_deferred_command("ext_tool_install", on_tools(answer_ext_tool_install));
  // The one command here that answers within the call instead of later. It dereferences `state`
  // directly, so the state must exist before the command is used.
  all &= d.register_command("ext_tool_install_pause",
                            [state](const CommandCall& call) { return answer_ext_tool_install_pause(call, *state); });
  all &= d.register_deferred_command("ext_tool_launch", on_tools(answer_ext_tool_launch));
  all &= d.register_deferred_command("ext_tools_running", on_tools(answer_ext_tools_running));
  all &= d.register_deferred_command("ext_consent_startup", on_tools(answer_ext_consent_startup));
  all &= d.register_deferred_command("ext_consent_sync", on_services(answer_ext_consent_sync));
  all &= d.register_deferred_command("ext_consent_stage_update", on_tools(answer_ext_consent_stage_update));
  all &= d.register_deferred_command("ext_tools_manifest", on_tools(answer_ext_tools_manifest));
  all &= d.register_deferred_command("feature_flags", on_tools(answer_feature_flags));
  all &= d.register_deferred_command("ext_tool_latest", on_tools(answer_ext_tool_latest));
  all &= d.register_deferred_command("ext_tool_icon", on_tools(answer_ext_tool_icon));
  all &= d.register_deferred_command("ext_tools_probe", on_tools(answer_ext_tools_probe));
  all &= d.register_deferred_command("ext_session_write", on_services(answer_ext_session_write));
  all &= d.register_deferred_command("ext_tool_write_facts", on_tools(answer_ext_tool_write_facts));
  return all;
}

}  // namespace ridod::program

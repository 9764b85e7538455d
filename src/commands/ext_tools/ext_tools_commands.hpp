// The maker's tools as commands of the main page: the catalogue and its
// switches (`ext_tools_manifest`, `feature_flags`), what the page asks of
// one tool (`ext_tools_probe`, `ext_tool_latest`, `ext_tool_icon`), the
// two files the tools read (`ext_session_write`, `ext_tool_write_facts`),
// install and pause (`ext_tool_install`, `ext_tool_install_pause`, with
// the "ext-tool-install" progress event), starts and quits
// (`ext_tool_launch`, `ext_tools_running`) and the consent records
// (`ext_consent_startup`, `ext_consent_sync`, `ext_consent_stage_update`).
//
// The exit of the program reaches the tools through `ExtToolsExitGate`:
// downloads paused (and queued for the next start), running installers
// waited for, running tools asked to quit.
//
// This library holds the commands' bodies; the program registers them and
// fills `ExtToolsServices` with its own owners. File and machine work runs
// in the runtime's blocking pool; the catalogue load and the fetches on the
// runtime. The state is the program's one `ExtToolsState`, made empty
// before setup.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "commands/ext_tools/catalogue.hpp"
#include "commands/ext_tools/facts_file.hpp"
#include "commands/ext_tools/tool_files.hpp"
#include "discovery/installed_apps.hpp"
#include "discovery/path_helpers.hpp"
#include "commands/ext_tools/running_tools.hpp"
#include "commands/ext_tools/tool_install.hpp"
#include "shell/core/dispatcher.hpp"
#include "shell/core/lifecycle.hpp"

namespace ridod::async {
class Runtime;
}

namespace ridod::ext_tools {

inline constexpr std::string_view session_write_failed_prefix = "写会话代次失败: ";

struct ExtToolsServices {
  CatalogueHooks catalogue;
  // Where a tool is installed (its uninstall entry and executable).
  std::function<discovery::InstallLookup(const content_rules::InstallInfo&)> locate;
  ToolFactsHooks facts;
  ToolFileFetch fetch;

  // Installs, starts and quits.
  std::function<void(std::string_view event, json::Value payload)> emit;
  std::function<Result<std::optional<discovery::AppUninstallEntry>, std::string>(std::string_view key)> read_entry;
  InstallerSigner signer;
  // Runs the checked installer; a Windows one in the given prefix, the
  // one the tools run in (`wine_prefix`).
  std::function<Result<std::int32_t, ToolInstallError>(platform::File&, const std::vector<std::string>&,
                                                       const std::filesystem::path& wine_prefix)>
      run_installer;
  transfer::DownloadOptions download;
  std::chrono::milliseconds confirm_window{10000};
  std::function<std::optional<std::filesystem::path>()> roaming_folder;
  std::filesystem::path wine_prefix;
  std::function<Result<platform::DetachedChild, IoError>(const platform::ChildCommand&)> start;
  std::function<Result<std::vector<platform::RunningProcess>, IoError>()> snapshot;
  std::chrono::milliseconds watch_limit{10000};
  std::chrono::milliseconds quit_wait{10000};
  std::function<bool()> is_exiting;
  // Files the error report of a tool that ended early or did not start.
  std::function<void(std::string_view kind, const std::string& code, const content_rules::ToolEntry& entry,
                     const std::optional<std::string>& game_dir)>
      record_event;
  std::function<void(std::string)> log;
  std::function<std::string()> now_text;
};

InstallHooks install_hooks_of(const ExtToolsServices& services);
LaunchHooks launch_hooks_of(const ExtToolsServices& services);
RunningToolsHooks running_hooks_of(const std::shared_ptr<ExtToolsState>& state,
                                   const std::shared_ptr<const ExtToolsServices>& services);

// The install command's whole road: checks, registration, the install,
// its outcome published for joined block-page operations.
asio::awaitable<InstallOutcome> install_tool_by_id(async::Runtime& runtime, std::shared_ptr<ExtToolsState> state,
                                                   std::shared_ptr<const ExtToolsServices> services, std::string id,
                                                   std::optional<std::string> resume_sha256);

// The tray's "tool-open:" / "tool-quit:" items; returns at once.
void spawn_tray_tool_action(async::Runtime& runtime, std::shared_ptr<ExtToolsState> state,
                            std::shared_ptr<const ExtToolsServices> services, std::string id, bool quit);

// The tray's running tools ({id, name} sorted by name) in a snapshot.
std::vector<std::pair<std::string, std::string>> running_tool_titles(
    const std::shared_ptr<ExtToolsState>& state, const std::shared_ptr<const ExtToolsServices>& services,
    const std::vector<platform::RunningProcess>& snapshot);

// The exit's view of the tools: the install registry and the quit hand-off.
class ExtToolsExitGate final : public shell::ToolsExitGate {
public:
  ExtToolsExitGate(std::shared_ptr<ExtToolsState> state,
                   std::function<std::shared_ptr<const ExtToolsServices>()> services)
      : state_(std::move(state)), services_(std::move(services)) {}
  std::optional<std::vector<std::string>> begin_tools_exit() override;
  bool close_install_gate_if_idle() override;
  bool is_any_tool_installing() override;
  void wait_for_change() override;
  Result<shell::ToolQuitSummary, std::string> hand_off_quit_to_running_tools() override;
  void reopen_tools_after_exit() override;
  Result<std::vector<std::string>, std::string> running_tool_names() override;
  bool is_game_runtime_installing() override;

private:
  std::shared_ptr<ExtToolsState> state_;
  std::function<std::shared_ptr<const ExtToolsServices>()> services_;
};

// The consent commands' bodies, given the local data folder and the time
// of the call: the start-up (promoting an acceptance staged by an update
// of the agreement when it is the one in force), the sync of the server's
// answer, and the staging of an update's acceptance.
inline constexpr std::string_view crash_consent_promoted_before_pending_removed = "consent.promoted-before-pending-removed";
shell::CommandAnswer consent_startup(ExtToolsState& state, const std::filesystem::path& folder,
                                     const std::optional<std::string>& version, const std::string& now);
shell::CommandAnswer consent_sync(const std::filesystem::path& folder, const std::string& version, bool accepted,
                                  const std::string& now);
shell::CommandAnswer consent_stage_update(ExtToolsState& state, const std::filesystem::path& folder,
                                          std::string version, std::string at);

// The commands' bodies, one per command of the main page, named after it.
// Each reads its call's arguments (a missing or mistyped one rejects the
// call at once) and answers through the call's resolver when its work on
// the runtime or its blocking pool ends; the pause answers at once.
using ToolsState = std::shared_ptr<ExtToolsState>;
using ToolsServices = std::shared_ptr<const ExtToolsServices>;
void answer_ext_tools_manifest(shell::CommandCall call, ToolsState state, ToolsServices services,
                               async::Runtime& runtime);
void answer_feature_flags(shell::CommandCall call, ToolsState state, ToolsServices services, async::Runtime& runtime);
void answer_ext_tool_latest(shell::CommandCall call, ToolsState state, ToolsServices services, async::Runtime& runtime);
void answer_ext_tool_icon(shell::CommandCall call, ToolsState state, ToolsServices services, async::Runtime& runtime);
void answer_ext_tools_probe(shell::CommandCall call, ToolsState state, ToolsServices services, async::Runtime& runtime);
void answer_ext_session_write(shell::CommandCall call, ToolsServices services, async::Runtime& runtime);
void answer_ext_tool_write_facts(shell::CommandCall call, ToolsState state, ToolsServices services,
                                 async::Runtime& runtime);
void answer_ext_tool_install(shell::CommandCall call, ToolsState state, ToolsServices services,
                             async::Runtime& runtime);
shell::CommandAnswer answer_ext_tool_install_pause(const shell::CommandCall& call, const ExtToolsState& state);
void answer_ext_tool_launch(shell::CommandCall call, ToolsState state, ToolsServices services, async::Runtime& runtime);
void answer_ext_tools_running(shell::CommandCall call, ToolsState state, ToolsServices services,
                              async::Runtime& runtime);
void answer_ext_consent_startup(shell::CommandCall call, ToolsState state, ToolsServices services,
                                async::Runtime& runtime);
void answer_ext_consent_sync(shell::CommandCall call, ToolsServices services, async::Runtime& runtime);
void answer_ext_consent_stage_update(shell::CommandCall call, ToolsState state, ToolsServices services,
                                     async::Runtime& runtime);

}  // namespace ridod::ext_tools

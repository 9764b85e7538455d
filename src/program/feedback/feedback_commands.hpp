// The feedback commands registered with the dispatcher and the feedback
// delivery service started at its place in setup.
//
// `feedback_send`, `feedback_list` and `feedback_prepare` run on the
// runtime's blocking pool (their work is file and network work that
// blocks); the send's progress reaches every window as "feedback-progress".
// At setup the store is repaired (queued entries whose package is gone are
// closed, left-over staging folders removed) and the delivery task starts;
// it delivers what stays queued every 30 seconds until the program ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>
#include <stop_token>
#include <thread>

#include "commands/feedback/send.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::async {
class Runtime;
}
namespace ridod::discovery {
struct DiscoveryMachine;
}
namespace ridod::runtime_api {
struct RuntimeServices;
}
namespace ridod::ext_tools {
class ExtToolsState;
struct ExtToolsServices;
}

namespace ridod::program {

class FeedbackService {
public:
  explicit FeedbackService(feedback::FeedbackServices services) : services_(std::move(services)) {}
  FeedbackService(const FeedbackService&) = delete;
  FeedbackService& operator=(const FeedbackService&) = delete;
  // Stops the delivery task and waits for its pass to end.
  ~FeedbackService();

  const feedback::FeedbackServices& services() const { return services_; }

  // The setup step: repair the store, then start the delivery task (once).
  void start_delivery(std::chrono::milliseconds interval = std::chrono::seconds(30));
  void stop_delivery();

private:
  feedback::FeedbackServices services_;
  std::jthread delivery_;
};

// The maker's tools as the program holds them: their state (the held
// catalogue, the install registry) and their services. Read at each use;
// both are empty until the tools' feature has set them.
struct HeldTools {
  std::shared_ptr<ext_tools::ExtToolsState> state;
  std::shared_ptr<const ext_tools::ExtToolsServices> services;
};
using HeldToolsSource = std::function<HeldTools()>;

// The program's own services: the data folders, the build's facts and API
// base, the program's sign-in sessions as `sessions` gives them (none until
// they are set up), `emit` for the progress event, and the tools that start
// for their own diagnostics as `tools` gives them.
feedback::FeedbackServices program_feedback_services(
    feedback::SessionsSource sessions,
    std::function<void(std::string_view, json::Value)> emit,
    std::function<std::optional<std::vector<feedback::DisplayFact>>()> displays, HeldToolsSource tools);

// The maker's tools of the tools catalogue the local data folder holds, as
// the feedback form may name them (none when there is no catalogue or it
// cannot be read).
std::vector<feedback::ToolEntry> catalogue_feedback_tools(const std::filesystem::path& local_folder);

// What the machine shows of those tools: their uninstall entries in the
// Wine prefix's registry, whether their executables exist, and which of
// them run in this user's session. The runtime status of a tool's game is
// the runtime management's, set apart (`program_tool_runtime_status`).
feedback::ToolFactSources program_tool_fact_sources(
    std::function<std::shared_ptr<const discovery::DiscoveryMachine>()> machine,
    std::function<std::vector<feedback::ToolEntry>()> tools);

// The runtime status of a tool's game at the form's folder, as the runtime
// management `services` gives answers `runtime_status` for them: the game's
// runtime profile, then the folder's status, read and never published. None
// before the runtime management is set up, or when either cannot be had.
using RuntimeServicesOfFeedback = std::function<std::shared_ptr<const runtime_api::RuntimeServices>()>;
std::function<std::optional<json::Value>(const feedback::ToolEntry&, std::string_view game_dir)>
program_tool_runtime_status(RuntimeServicesOfFeedback services);

// How a selected tool is found and started for its own diagnostics: it is
// installed when its uninstall entry in the Wine prefix names a main
// executable that exists as a file. It is started by the tools' own
// diagnostics start (`ext_tools::start_tool_diagnostics`: uncounted, refused
// while it installs, runtime work runs or the program exits) for its entry
// in the tools catalogue the program holds, with the feedback's game
// folder. A tool the catalogue does not list, or a start before the tools
// are set, fails, so such a tool ends "spawnFailed".
std::function<feedback::ToolRunHooks(const feedback::ToolEntry&)> program_tool_run_hooks(
    std::function<std::shared_ptr<const discovery::DiscoveryMachine>()> machine, HeldToolsSource tools);

[[nodiscard]] bool register_feedback_commands(shell::Dispatcher& dispatcher, std::shared_ptr<FeedbackService> service,
                                              async::Runtime& runtime);

}  // namespace ridod::program

/*
 * Collects the facts a feedback package may carry, wires them into one `FeedbackServices` value,
 * and serves the send, list and prepare commands from it. The facts are supplied as callbacks that
 * look at the machine, the tools catalogue, the processes and the runtime when called, so little
 * is read while the program is being set up. `FeedbackService` owns those services together with
 * the background delivery thread, which works on its own copies of the callbacks. Commands check
 * their arguments first and then do the work on the blocking pool, where results and exceptions
 * alike become the call's answer.
 */
#include "program/feedback/feedback_commands.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include <asio/post.hpp>

#include "commands/ext_tools/ext_tools_commands.hpp"
#include "commands/game_runtime/api/status.hpp"
#include "commands/reports/reports_state.hpp"
#include "core/async/runtime.hpp"
#include "commands/signed_sources/signed_sources.hpp"
#include "discovery/finders.hpp"
#include "discovery/installed_apps.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/process_list.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/json/json.hpp"
#include "shell/core/autostart.hpp"
#include "shell/core/payload_forms.hpp"

namespace ridod::program {
using shell::CommandCall;
using shell::command_argument;
using shell::CommandAnswer;
using shell::Dispatcher;
using shell::autostart_folder;
using shell::read_autostart_entry;

namespace {

json::Value feedback_text_value(std::string text) { return json::Value(std::move(text)); }

// Runs a blocking body on the blocking pool and answers the call with it.
template <class Body>
void answer_on_blocking_pool(async::Runtime& runtime, const CommandCall& call, Body body) {
  // The resolver and the name are copied because the call itself may be gone when the pool runs
  // this. The lambda is mutable so that a body can move its captured form or context onwards.
  asio::post(runtime.blocking_executor(), [resolver = call.resolver, name = call.name, body = std::move(body)]() mutable {
    try {
      CommandAnswer answer = body();
      resolver.answer(answer);
    } catch (const std::exception& e) {
      // Names the command in the rejection: a throw with the text "disk full" during
      // `feedback_list` is answered as "command feedback_list failed: disk full".
      resolver.reject(feedback_text_value("command " + name + " failed: " + e.what()));
    }
  });
}

Result<std::filesystem::path, std::string> feedback_data_dir() {
  auto roaming = fs::resolve_roaming_data_dir();
  // The cause reported by the resolver is dropped in favour of the fixed feedback text, so callers
  // of this function see a single error wording.
  if (!roaming) return fail(std::string(feedback::data_dir_failed_text));
  return std::move(*roaming);
}

// The game finder's view of a game for the feedback package. The finder
// looks up nothing for "gta6" (as its commands answer), and the package
// says the same.
feedback::GameFinderFacts program_game_finder_facts() {
  feedback::GameFinderFacts finder;
  finder.candidates = [](std::string_view game) {
    std::vector<feedback::GameCandidateFact> out;
    if (game == "gta6") return out;
    for (auto& install : discovery::find_game_install_candidates(game)) {
      feedback::GameCandidateFact fact;
      fact.path = std::move(install.path);
      fact.source = std::move(install.source);
      // Each evidence row is flattened to one string: label "appid" with value "10" becomes
      // "appid: 10".
      for (auto& row : install.evidence) fact.evidence.push_back(row.label + ": " + row.value);
      fact.platform = std::move(install.platform_name);
      fact.exe = std::move(install.exe);
      out.push_back(std::move(fact));
    }
    return out;
  };
  finder.leads = [](std::string_view game) -> json::Value {
    if (game == "gta6") return json::Value(json::Array{});
    // The leads are written as JSON text by the discovery library and parsed back into a value
    // here, so the package has the same shape as that writer's output. Text that does not parse
    // counts as no leads.
    auto leads = json::from_text<json::Value>(discovery::write_game_leads_json(discovery::find_game_lead_candidates(game)));
    return leads ? std::move(*leads) : json::Value(json::Array{});
  };
  finder.app_manifest = [](std::string_view game, std::string_view folder) {
    return discovery::read_steam_app_manifest_for_install(game, folder);
  };
  return finder;
}

// An unreadable state is reported as "unknown" and not as "notInstalled", so a failed look at the
// machine is not mistaken for an absent tool.
std::string_view install_state_word(discovery::AppInstallState state) {
  switch (state) {
    case discovery::AppInstallState::installed: return "installed";
    case discovery::AppInstallState::not_installed: return "notInstalled";
    case discovery::AppInstallState::unreadable: return "unknown";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets
  // compilers warn when a new state is added without a word.
  return "unknown";
}

// Two paths of one file: the same after links and "." / ".." are resolved.
bool same_program_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // `weakly_canonical` also accepts a path whose last parts do not exist. If either path fails to
  // resolve, both are compared by spelling alone: "/opt/a/../b/tool" still equals "/opt/b/tool",
  // but a link is no longer followed.
  std::error_code ec_a;
  std::error_code ec_b;
  const auto first = std::filesystem::weakly_canonical(a, ec_a);
  const auto second = std::filesystem::weakly_canonical(b, ec_b);
  if (ec_a || ec_b) return a.lexically_normal() == b.lexically_normal();
  return first == second;
}

}  // namespace

// Reads the catalogue from the folder at each call. A failed read and a folder without a catalogue
// both give an empty list, so callers cannot tell the two apart.
std::vector<feedback::ToolEntry> catalogue_feedback_tools(const std::filesystem::path& local_folder) {
  std::vector<feedback::ToolEntry> out;
  auto catalogue = signed_sources::read_tools_catalogue_from_data_folder(local_folder);
  if (!catalogue || !*catalogue) return out;
  for (const auto& tool : (*catalogue)->tools) {
    feedback::ToolEntry entry;
    entry.id = tool.id;
    entry.name = tool.name;
    entry.game = tool.game;
    entry.uninstall_key = tool.install.uninstall_key;
    entry.exe = tool.install.exe;
    entry.game_mod = tool.install.game_mod.has_value();
    out.push_back(std::move(entry));
  }
  return out;
}

// Builds the callbacks that describe tools on this machine. Each one calls `machine` again when it
// runs, so an installation made while the program is open is noticed; an empty `machine` function
// or a null result means the facts are not available.
feedback::ToolFactSources program_tool_fact_sources(
    std::function<std::shared_ptr<const discovery::DiscoveryMachine>()> machine,
    std::function<std::vector<feedback::ToolEntry>()> tools) {
  feedback::ToolFactSources sources;
  sources.probe = [machine](const feedback::ToolEntry& tool) {
    feedback::ToolProbeFact fact;
    const auto found = machine ? machine() : nullptr;
    // With no machine to look at, the fact keeps its default values and claims nothing about the
    // installation.
    if (!found) return fact;
    const auto lookup = discovery::locate_installed_app(*found, tool.uninstall_key, tool.exe);
    fact.install = std::string(install_state_word(lookup.state));
    fact.needs_reinstall = lookup.incomplete;
    fact.version = lookup.version;
    return fact;
  };
  sources.uninstall = [machine](const feedback::ToolEntry& tool) -> std::optional<feedback::ToolUninstallFact> {
    const auto found = machine ? machine() : nullptr;
    if (!found) return std::nullopt;
    auto entry = discovery::read_uninstall_entry(*found, tool.uninstall_key);
    if (!entry) return std::nullopt;
    return feedback::ToolUninstallFact{entry->display_version, entry->install_location, entry->main_binary_name};
  };
  // The two empty answers differ: no value means that the machine or the process list could not be
  // read, while an empty list means that both were read and no listed tool was found running.
  sources.running_tool_ids = [machine, tools]() -> std::optional<std::vector<std::string>> {
    const auto found = machine ? machine() : nullptr;
    auto processes = platform::snapshot_running_processes();
    if (!found || !processes) return std::nullopt;
    const std::uint32_t own_user = platform::current_user_id();
    std::vector<std::string> running;
    for (const auto& tool : tools ? tools() : std::vector<feedback::ToolEntry>{}) {
      const auto lookup = discovery::locate_installed_app(*found, tool.uninstall_key, tool.exe);
      // Only an installed tool with a known executable can be matched with a process, so the
      // others are passed over.
      if (lookup.state != discovery::AppInstallState::installed || !lookup.executable) continue;
      const auto name = lookup.executable->filename().string();
      const bool runs = std::any_of(processes->begin(), processes->end(), [&](const platform::RunningProcess& p) {
        // The cheap tests come first, so the path comparison, which touches the file system, runs
        // only for processes of the right name and user. A process whose image or owner is unknown
        // does not count, nor does the same program run by another user.
        return p.name == name && p.image && p.user_id && *p.user_id == own_user &&
               same_program_path(*p.image, *lookup.executable);
      });
      if (runs) running.push_back(tool.id);
    }
    return running;
  };
  return sources;
}

std::function<std::optional<json::Value>(const feedback::ToolEntry&, std::string_view game_dir)>
program_tool_runtime_status(RuntimeServicesOfFeedback services) {
  // The services are fetched at each call and held by a local pointer, which keeps them alive
  // while the status is worked out. No services and a failed status both give no value, so the
  // tool's fact simply goes without one.
  return [services = std::move(services)](const feedback::ToolEntry& tool,
                                          std::string_view game_dir) -> std::optional<json::Value> {
    const auto held = services ? services() : nullptr;
    if (!held) return std::nullopt;
    auto status = runtime_api::answer_runtime_status(*held, tool.game, game_dir);
    if (!status) return std::nullopt;
    return runtime_api::runtime_status_value(*status);
  };
}

// Returns a factory that makes the hooks for one tool. The hooks copy the tool or its id, because
// the entry passed in may be gone by the time they run.
std::function<feedback::ToolRunHooks(const feedback::ToolEntry&)> program_tool_run_hooks(
    std::function<std::shared_ptr<const discovery::DiscoveryMachine>()> machine, HeldToolsSource tools) {
  return [machine = std::move(machine), tools = std::move(tools)](const feedback::ToolEntry& tool) {
    feedback::ToolRunHooks hooks;
    // Installed: the uninstall entry names the tool and its main executable
    // exists as a file.
    hooks.installed = [machine, tool] {
      const auto found = machine ? machine() : nullptr;
      if (!found) return false;
      const auto lookup = discovery::locate_installed_app(*found, tool.uninstall_key, tool.exe);
      if (lookup.state != discovery::AppInstallState::installed || !lookup.executable) return false;
      // Links are followed, so a link to a regular file passes, while a directory or a dangling
      // link does not.
      auto status = platform::metadata_follow(*lookup.executable);
      return status && status->is_regular();
    };
    // The tools' own start, for the entry of the catalogue they hold: the
    // form names tools of the stored catalogue, and only a tool the
    // catalogue still lists is started.
    hooks.start = [tools, id = tool.id](const std::filesystem::path& folder,
                                        const std::optional<std::string>& game_dir) -> Result<void, std::string> {
      // The held tools are asked for at the moment of the start, since they may be set after this
      // hook was made. If the state or the services are still missing, the start fails with a
      // fixed text.
      const HeldTools held = tools ? tools() : HeldTools{};
      if (!held.state || !held.services) return fail(std::string(ext_tools::diagnostics_start_failed_text));
      // The entries stay in this local list for the whole start because `entry` is an iterator
      // into it.
      const auto entries = ext_tools::current_tool_entries(*held.state, held.services->catalogue);
      const auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
      if (entry == entries.end()) return fail(std::string(ext_tools::diagnostics_not_installed_text));
      return ext_tools::start_tool_diagnostics(ext_tools::launch_hooks_of(*held.services), *held.state->registry(),
                                               *entry, game_dir, folder);
    };
    return hooks;
  };
}

// The thread is joined before the members go away, so destroying the service waits for the
// delivery loop to return.
FeedbackService::~FeedbackService() { stop_delivery(); }

// Does nothing while a delivery thread is held, so a second call neither starts another loop nor
// changes the interval. After `stop_delivery` it can be called again.
void FeedbackService::start_delivery(std::chrono::milliseconds interval) {
  if (delivery_.joinable()) return;
  std::optional<std::filesystem::path> base;
  std::optional<std::filesystem::path> local;
  // A folder that cannot be resolved is passed on as no value; delivery is started all the same.
  if (auto resolved = services_.roaming()) base = std::move(*resolved);
  if (auto resolved = services_.local()) local = std::move(*resolved);
  // The store is prepared on the calling thread before the loop exists, so the two do not work on
  // it at the same time.
  feedback::prepare_feedback_store(base, local);
  feedback::DeliveryLoop loop;
  // The loop gets the resolver function and not the folder found above, so it can resolve the
  // folder itself, even when the attempt here failed.
  loop.resolve_base = services_.roaming;
  loop.api_base = services_.api_base;
  loop.sessions = services_.sessions;
  loop.now = services_.now;
  loop.interval = interval;
  delivery_ = std::jthread([loop = std::move(loop)](std::stop_token stop) { feedback::run_feedback_delivery(loop, stop); });
}

// Requests the stop and then blocks until the loop has returned, so the wait lasts as long as the
// loop needs to notice the token. Calling it before a start or a second time has no effect,
// because the thread is not joinable then.
void FeedbackService::stop_delivery() {
  if (!delivery_.joinable()) return;
  delivery_.request_stop();
  delivery_.join();
}

// Fills in the service callbacks from the real machine. The four arguments are the parts the
// program must supply: sessions, event emitter, displays and held tools. The caller may still
// replace single callbacks before handing the result to `FeedbackService`.
feedback::FeedbackServices program_feedback_services(
    feedback::SessionsSource sessions, std::function<void(std::string_view, json::Value)> emit,
    std::function<std::optional<std::vector<feedback::DisplayFact>>()> displays, HeldToolsSource tools) {
  feedback::FeedbackServices s;
  s.roaming = feedback_data_dir;
  s.local = [] { return fs::resolve_app_data_dir(); };
  // The tools the form may name are those of the tools catalogue the data
  // folder holds. Feedback is open here; the program replaces this switch
  // with the catalogue's feedback switch as the tools state holds it.
  s.feedback_flag = []() -> Result<bool, std::string> { return true; };
  // The form's tool list and the running-tools check share this function, so both draw their ids
  // from the stored catalogue. It reads the catalogue afresh at each call, and an unresolved data
  // folder gives no tools.
  const auto listed_tools = []() -> std::vector<feedback::ToolEntry> {
    auto local = fs::resolve_app_data_dir();
    if (!local) return {};
    return catalogue_feedback_tools(*local);
  };
  s.tool_entries = listed_tools;
  s.sessions = std::move(sessions);
  s.api_base = feedback::built_api_base();
  s.facts.commit = feedback::built_source_revision();
  s.facts.displays = std::move(displays);
  s.facts.finder = program_game_finder_facts();
  s.facts.tool_sources = program_tool_fact_sources(
      [] { return discovery::read_discovery_machine(); }, listed_tools);
  s.tool_hooks = program_tool_run_hooks([] { return discovery::read_discovery_machine(); }, std::move(tools));
  s.facts.autostart = []() -> Result<bool, std::string> {
    auto folder = autostart_folder();
    // An unresolved autostart folder is passed on as an error, so it is not reported as autostart
    // being switched off.
    if (!folder) return fail(folder.error());
    return read_autostart_entry(*folder);
  };
  // The newest error reports of the reports service, when it runs on the
  // same roaming folder and reporting is on.
  s.facts.recent_reports = [](std::size_t limit) -> Result<std::vector<json::Value>, std::string> {
    auto roaming = feedback_data_dir();
    // No roaming folder means there are no reports to attach, which is an empty success here and
    // not an error.
    if (!roaming) return std::vector<json::Value>{};
    return reports::read_recent_reports(reports::installed_reports_state(), *roaming, limit);
  };
  s.now = feedback::unix_now;
  s.progress = [emit = std::move(emit)](std::string_view id, std::string_view stage) {
    // The emitter may be empty, in which case progress is dropped and sending goes on unaffected.
    if (emit) emit("feedback-progress", feedback::feedback_progress_value(id, stage));
  };
  return s;
}

// The service pointer is copied into the handlers at registration, so the service must exist by
// then and one set later is not seen. The handlers share its ownership, and the runtime, held by
// reference, must outlive them.
bool register_feedback_commands(Dispatcher& d, std::shared_ptr<FeedbackService> service, async::Runtime& runtime) {
  bool all = true;
  all &= d.register_deferred_command("feedback_send", [service, &runtime](CommandCall call) {
    auto form = command_argument<shell::Form>(call, "form");
    if (!form) return call.resolver.reject(form.error());
    // The form is moved into the task and from there into the send, so its contents are not copied
    // on the way. A malformed form was already rejected above without using the pool.
    answer_on_blocking_pool(runtime, call, [service, form = std::move(*form)]() mutable -> CommandAnswer {
      auto result = feedback::feedback_send(service->services(), std::move(form));
      if (!result) return fail(feedback_text_value(std::move(result).error()));
      return feedback::feedback_send_result_value(*result);
    });
  });
  all &= d.register_deferred_command("feedback_list", [service, &runtime](CommandCall call) {
    answer_on_blocking_pool(runtime, call, [service]() -> CommandAnswer {
      auto result = feedback::feedback_list(service->services());
      if (!result) return fail(feedback_text_value(std::move(result).error()));
      return std::move(*result);
    });
  });
  // The context is parsed before posting, like the form of `feedback_send`, while `feedback_list`
  // takes no argument and goes straight to the pool.
  all &= d.register_deferred_command("feedback_prepare", [service, &runtime](CommandCall call) {
    auto context = command_argument<payload::FeedbackContext>(call, "context");
    if (!context) return call.resolver.reject(context.error());
    answer_on_blocking_pool(runtime, call, [service, context = std::move(*context)]() mutable -> CommandAnswer {
      auto result = feedback::feedback_prepare(service->services(), std::move(context));
      if (!result) return fail(feedback_text_value(std::move(result).error()));
      return std::move(*result);
    });
  });
  return all;
}

}  // namespace ridod::program

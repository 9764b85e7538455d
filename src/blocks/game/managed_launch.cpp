#include "blocks/game/managed_launch.hpp"

#include "blocks/game_launch/launch_log.hpp"

#include "blocks/game/vantle_plan.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/path_safety.hpp"
#include "core/json/writer.hpp"
#include "platform/fs.hpp"
#include "platform/process_list.hpp"

namespace ridod::blocks::game {
namespace {

// The variables whose values are folders: handed to a Windows runtime in
// the prefix's drive form.
bool managed_launch_is_folder_value(std::string_view name) {
  return name == "VANTLE_DATA_DIR" || name == "VANTLE_CACHE_DIR" || name == "VANTLE_PIPELINE_CACHE_DIR";
}

std::string managed_launch_digest(const ManagedLaunchTarget& built) {
  json::Writer w;
  w.begin_array();
  w.string(built.target.exe);
  w.begin_array();
  for (const auto& arg : built.target.args) w.string(arg);
  w.end_array();
  w.begin_array();
  for (const auto& [name, value] : built.environment) {
    w.begin_array();
    w.string(name);
    w.string(value);
    w.end_array();
  }
  w.end_array();
  w.begin_array();
  for (const auto& warning : built.warnings) w.string(warning.kind);
  w.end_array();
  w.string(built.preflight_sha256);
  w.end_array();
  return crypto::sha256_hex(w.text());
}

}  // namespace

std::optional<ManagedLaunchTarget> build_managed_gta6_launch(const std::filesystem::path& slot_folder,
                                                            const std::filesystem::path& game_program,
                                                            const std::filesystem::path& wine_prefix) {
  auto built = build_managed_gta6_launch_with(slot_folder, game_program, wine_prefix, ManagedLaunchOptions{});
  if (!built) return std::nullopt;
  return std::move(*built);
}

Result<ManagedLaunchTarget, ManagedLaunchRefusal> build_managed_gta6_launch_with(
    const std::filesystem::path& slot_folder, const std::filesystem::path& game_program,
    const std::filesystem::path& wine_prefix, const ManagedLaunchOptions& options) {
  const auto no_runtime = [] { return fail(ManagedLaunchRefusal::no_runtime); };
  const auto runtime_root = slot_folder / "Vantle";
  const auto program = runtime_root / "bin" / "vantle.exe";
  if (!fs::refuse_link_or_reparse_path(program)) return no_runtime();
  auto status = platform::metadata_no_follow(program);
  if (!status || !status->is_regular()) return no_runtime();
  // A chosen language replaces the one the runtime saved.
  bool language_chosen = false;
  for (const auto& option : options.declared) {
    const auto setting = launch::launch_setting_of_option(option);
    if (setting && setting->kind == launch::SettingKind::language && options.chosen.contains(option.optionId)) {
      language_chosen = true;
    }
  }
  const auto facts = read_vantle_runtime_facts(runtime_root, language_chosen);
  auto plan = build_vantle_launch_plan(runtime_root, game_program, facts, options.declared, options.available,
                                       options.chosen);
  if (!plan) return plan.error() == PlanRefusal{3} ? no_runtime() : fail(ManagedLaunchRefusal::options_refused);
  ManagedLaunchTarget built;
  built.option_values = options.chosen;
  built.runtime_root = runtime_root;
  built.warnings = vantle_launch_warnings(facts);
  const bool windows = launch::read_image_kind(program) == launch::ImageKind::windows;
  auto hand_over = [&](const std::filesystem::path& path) -> std::optional<std::string> {
    if (!windows) return path.string();
    return platform::map_native_path_to_wine(wine_prefix, path);
  };
  auto game = hand_over(game_program);
  if (!game) return no_runtime();
  plan->arguments[1] = *game;
  for (const auto& [name, value] : plan->environment) {
    if (!managed_launch_is_folder_value(name)) {
      built.environment.emplace_back(name, value);
      continue;
    }
    auto text = hand_over(std::filesystem::path(value));
    if (!text) return no_runtime();
    built.environment.emplace_back(name, std::move(*text));
  }
  HostLaunchFacts host_facts;
  if (game_program.has_parent_path()) host_facts.root = game_program.parent_path().string();
  host_facts.settings_sha256 = vantle_settings_sha256(runtime_root);
  host_facts.slot = runtime_root.string();
  host_facts.options = options.chosen;
  host_facts.available = options.available;
  built.preflight_sha256 = crypto::sha256_hex(host_launch_facts_text(host_facts));
  built.pipeline_dir_ignored = plan->pipeline_dir_ignored;
  built.target = launch::ExeTarget{program.string(), std::move(plan->arguments)};
  built.digest = managed_launch_digest(built);
  return built;
}

launch::LaunchPorts with_managed_environment(launch::LaunchPorts ports,
                                             std::vector<std::pair<std::string, std::string>> environment) {
  auto start = std::move(ports.start_child);
  ports.start_child = [start = std::move(start), environment = std::move(environment)](
                          const platform::ChildCommand& command) -> Result<platform::ProcessHandle, IoError> {
    auto with_values = command;
    with_values.environment.insert(with_values.environment.end(), environment.begin(), environment.end());
    return start(with_values);
  };
  return ports;
}

launch::LaunchPorts with_launch_log_output(launch::LaunchPorts ports, std::shared_ptr<platform::File> log) {
  auto start = std::move(ports.start_child);
  ports.start_child = [start = std::move(start), log = std::move(log)](
                          const platform::ChildCommand& command) -> Result<platform::ProcessHandle, IoError> {
    auto with_output = command;
    with_output.output_descriptor = log->native_handle();
    auto started = start(with_output);
    if (!started) game_launch::write_launch_log_line(*log, "could not start the managed game process");
    return started;
  };
  return ports;
}

}  // namespace ridod::blocks::game

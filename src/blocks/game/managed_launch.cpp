/*
 * Turns an installation's slot into a launch that can be checked, confirmed by digest and then
 * started. The builder reads the runtime's facts, makes a plan from them, translates paths for a
 * Windows runtime, and then computes the preflight digest, the compatibility evaluation and the
 * launch digest, each feeding the next. The two port wrappers act later, at the start itself, by
 * editing a copy of the child command on its way to the real start function. State travels in
 * ManagedLaunchTarget, not in globals.
 */
#include "blocks/game/managed_launch.hpp"

#include "blocks/game_launch/launch_log.hpp"

#include "blocks/game/vantle_plan.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/path_safety.hpp"
#include "core/json/writer.hpp"
#include "platform/fs.hpp"
#include "platform/process_list.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ridod::blocks::game {
namespace {

// The variables whose values are folders: handed to a Windows runtime in
// the prefix's drive form.
bool managed_launch_is_folder_value(std::string_view name) {
  // VANTLE_CONTROLS_INI names a file, yet it is a path and needs the same translation. A path
  // variable missing from this list would reach a Windows runtime in native form.
  return name == "VANTLE_DATA_DIR" || name == "VANTLE_CACHE_DIR" || name == "VANTLE_PIPELINE_CACHE_DIR" ||
         name == "VANTLE_CONTROLS_INI";
}

// Reads finished fields, so it has to run last in the builder. Nested arrays keep boundaries
// visible: the arguments "a", "b" and the single argument "ab" give different texts and so
// different digests. Reordering the fields changes the digest of an otherwise equal launch.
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
  w.string(built.compatibility.digest);
  w.end_array();
  return crypto::sha256_hex(w.text());
}

// The declaration of a managed start (the form every managed start shares:
// intent launch_managed, no build check, no items, no vanilla start).
launch::CompatibilityDeclaration managed_launch_declaration(const ManagedLaunchDeclaration& given,
                                                            const std::filesystem::path& game_program,
                                                            const std::filesystem::path& program,
                                                            launch::GraphicsFacts facts,
                                                            const std::string& preflight_sha256) {
  launch::CompatibilityDeclaration declaration;
  declaration.intent = launch::LaunchIntent::launch_managed;
  declaration.game_key = "gta6";
  declaration.declaration_sha256 = given.description_sha256;
  declaration.selected_channel_id = given.selected_channel;
  declaration.build_check = launch::BuildCheck::disabled;
  declaration.preflight_sha256 = preflight_sha256;
  // An unreadable stamp does not end the build: the declaration goes out without an installation
  // but with a blocker, so the caller still gets a target.
  const auto stamp = read_game_program_stamp(game_program);
  if (stamp) {
    launch::InstallBuildRef installation;
    installation.install_id = given.install_id;
    installation.version_id = given.version_id;
    if (given.channel) {
      installation.installed = launch::RuntimeChannelRef{given.channel->channel_id, given.channel->version,
                                                         given.channel->artifact_id, given.channel->artifact_sha256};
    }
    installation.executable = *stamp;
    declaration.installation = std::move(installation);
  } else {
    declaration.blockers.insert(launch::BlockerKind::unknown_install);
  }
  // The runtime program must be the one its package installed; a slot the
  // engine left no record for is taken with the program it holds.
  const auto digest = sha256_of_runtime_program(program);
  // With a channel record the recorded digest is the yardstick; without one the measured digest is
  // compared with itself and passes. If hashing failed and there is no record, expected is empty,
  // but the test for a missing digest still adds the blocker.
  const std::string expected = given.channel ? given.channel->expected_exe_sha256 : digest.value_or(std::string());
  if (!digest || *digest != expected) declaration.blockers.insert(launch::BlockerKind::invalid_artifact);
  facts.binary_sha256 = expected;
  declaration.vantle_runtime = std::move(facts);
  return declaration;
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
    const std::filesystem::path& wine_prefix, const ManagedLaunchOptions& options,
    const ManagedLaunchDeclaration& declaration, const std::optional<std::filesystem::path>& data_folder) {
  const auto no_runtime = [] { return fail(ManagedLaunchRefusal::no_runtime); };
  if (declaration.executable_identity == content_rules::ExecutableIdentity::sha256) {
    return fail(ManagedLaunchRefusal::program_by_digest);
  }
  const auto runtime_root = slot_folder / "Vantle";
  const auto program = runtime_root / "bin" / "vantle.exe";
  if (!fs::refuse_link_or_reparse_path(program)) return no_runtime();
  auto status = platform::metadata_no_follow(program);
  if (!status || !status->is_regular()) return no_runtime();
  // A chosen language replaces the one the runtime saved.
  bool language_chosen = false;
  // An option counts when it maps to the language setting and has a chosen value; being declared
  // is not enough.
  for (const auto& option : options.declared) {
    const auto setting = launch::launch_setting_of_option(option);
    if (setting && setting->kind == launch::SettingKind::language && options.chosen.contains(option.optionId)) {
      language_chosen = true;
    }
  }
  const auto facts = read_vantle_runtime_facts(runtime_root, language_chosen, data_folder);
  auto plan = build_vantle_launch_plan(runtime_root, game_program, facts, options.declared, options.available,
                                       options.chosen);
  // Refusal 3 is the plan's answer to unusable paths or a wrong game program name, and counts as
  // no runtime. Its other codes come from the chosen options.
  if (!plan) return plan.error() == PlanRefusal{3} ? no_runtime() : fail(ManagedLaunchRefusal::options_refused);
  // Has to follow the plan, whose folder variables it overwrites, and precede the loop below,
  // which translates the values.
  if (data_folder && !apply_vantle_data_dir(*plan, *data_folder)) return no_runtime();
  ManagedLaunchTarget built;
  built.data_folder = plan->data_folder;
  built.option_values = options.chosen;
  built.runtime_root = runtime_root;
  const bool windows = launch::read_image_kind(program) == launch::ImageKind::windows;
  auto hand_over = [&](const std::filesystem::path& path) -> std::optional<std::string> {
    if (!windows) return path.string();
    return platform::map_native_path_to_wine(wine_prefix, path);
  };
  auto game = hand_over(game_program);
  if (!game) return no_runtime();
  // The plan's arguments begin "run", game, "--execute" and option switches are appended after
  // them, so index 1 is the game path whatever was chosen.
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
  host_facts.settings_sha256 = vantle_settings_sha256(runtime_root, data_folder);
  host_facts.slot = runtime_root.string();
  host_facts.options = options.chosen;
  host_facts.available = options.available;
  // These steps cannot be swapped: the host facts give the preflight digest, the declaration
  // carries it, and the launch digest covers it together with the evaluation's digest.
  built.preflight_sha256 = crypto::sha256_hex(host_launch_facts_text(host_facts));
  built.compatibility = launch::evaluate_compatibility_declaration(
      managed_launch_declaration(declaration, game_program, program, facts, built.preflight_sha256));
  built.warnings = built.compatibility.warnings;
  built.pipeline_dir_ignored = plan->pipeline_dir_ignored;
  // The program keeps its native path even for a Windows runtime. The arguments are moved out
  // here, so plan->arguments must not be read afterwards.
  built.target = launch::ExeTarget{program.string(), std::move(plan->arguments)};
  built.digest = managed_launch_digest(built);
  return built;
}

void force_vanilla_environment(ManagedLaunchTarget& launch) {
  std::map<std::string, std::string> environment(launch.environment.begin(), launch.environment.end());
  force_vanilla_environment(environment);
  launch.environment.assign(environment.begin(), environment.end());
}

std::optional<std::string_view> check_clean_launch_folders(const ManagedLaunchTarget& launch,
                                                           const std::filesystem::path& game_folder) {
  // Without VANTLE_NO_MODS in the environment the check looks at no folder and reports nothing, so
  // force_vanilla_environment has to run first.
  const std::map<std::string, std::string> environment(launch.environment.begin(), launch.environment.end());
  return check_clean_launch_folders(environment, launch.runtime_root, game_folder);
}

std::optional<launch::FileStampEvidence> read_game_program_stamp(const std::filesystem::path& program) {
  auto status = platform::metadata_no_follow(program);
  if (!status || !status->is_regular()) return std::nullopt;
  // FILETIME: 100-nanosecond ticks since 1601-01-01.
  constexpr std::int64_t ticks_before_1970 = 116444736000000000;
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(status->modified.time_since_epoch()).count();
  // Dividing drops what is finer than a tick. One second after 1970 is 1000000000 / 100 = 10000000
  // ticks, which gives 116444736010000000.
  const std::int64_t ticks = since / 100 + ticks_before_1970;
  if (ticks < 0) return std::nullopt;
  return launch::FileStampEvidence{status->size, static_cast<std::uint64_t>(ticks)};
}

std::optional<std::string> sha256_of_runtime_program(const std::filesystem::path& program) {
  auto file = platform::File::open(program, platform::OpenOptions{platform::OpenMode::read, true, false});
  if (!file) return std::nullopt;
  // The type is checked on the open file, not on the path again, so the bytes hashed below belong
  // to the file that was checked.
  auto status = file->metadata();
  if (!status || !status->is_regular()) return std::nullopt;
  crypto::Sha256 hash;
  std::array<std::byte, 65536> buffer{};
  for (;;) {
    // A read may fill part of the buffer, so just the reported count is hashed. An error gives no
    // digest, since one over half a file would pass for the whole.
    auto got = file->read(buffer);
    if (!got) return std::nullopt;
    if (*got == 0) break;
    hash.update(std::string_view(reinterpret_cast<const char*>(buffer.data()), *got));
  }
  return hash.finish_hex();
}

launch::LaunchPorts with_managed_environment(launch::LaunchPorts ports,
                                             std::vector<std::pair<std::string, std::string>> environment) {
  // The previous start function moves into the wrapper, which forwards to it, so wrappers can be
  // stacked. This one leaves output_descriptor alone, and a log set by with_launch_log_output
  // survives in either order.
  auto start = std::move(ports.start_child);
  ports.start_child = [start = std::move(start), environment = std::move(environment)](
                          const platform::ChildCommand& command) -> Result<platform::ProcessHandle, IoError> {
    auto with_values = command;
    with_values.environment.insert(with_values.environment.end(), environment.begin(), environment.end());
    with_values.withheld_prefixes = {"VANTLE_", "QUENBY_"};
    with_values.streams = platform::StandardStreams::null_device;
    return start(with_values);
  };
  return ports;
}

launch::LaunchPorts with_launch_log_output(launch::LaunchPorts ports, std::shared_ptr<platform::File> log) {
  // The wrapper shares ownership of the log, which keeps it open while these ports exist. It must
  // not be null, as each start dereferences it.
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

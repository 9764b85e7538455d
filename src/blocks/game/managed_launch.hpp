// The managed start of GTA6: the vantle runtime's own program,
// "Vantle/bin/vantle.exe" of the installation's slot, is started in its
// "bin" folder and handed the game's executable ("run", the game program,
// "--execute"), with the runtime's folders and settings in its "VANTLE_"
// variables.
//
// What this unit promises:
// - A launch is built only from a slot whose runtime program is a regular
//   file reached without links; none otherwise (the plain launch stays).
// - A Windows runtime program starts through Wine in the configured prefix;
//   the game's path and every path among the "VANTLE_" values are then
//   handed over in Windows form through the prefix's drive table, and a
//   path no drive reaches builds no launch. A native runtime program is
//   handed native paths.
// - The launch carries the warnings the player confirms before it starts
//   and a digest over everything it would start (program, arguments,
//   environment, warnings): a launch confirmed in a dialog starts only when
//   the launch built again afterwards has the same digest. The digest also
//   covers the host launch facts (the game folder, the runtime's saved
//   settings.ini as read, the slot), so a settings file edited between a
//   check and the start moves it even where no value it gives changed.
// - Every launch is judged by its compatibility declaration (the
//   installation with its game program's file stamp, the runtime channel
//   recorded for the slot, the runtime's graphics facts, the host launch
//   facts' digest). A runtime program whose SHA-256 cannot be taken, or
//   differs from the digest recorded when the runtime was installed, is
//   blocked as invalid_artifact; a game program whose stamp cannot be read
//   as unknown_install. A blocked launch is never started: every start
//   refuses it. The declaration's digest is part of the launch digest.
// - A version that names its game program by digest is refused before
//   any file is read: the declaration carries the program's file stamp.
// - The runtime's standard streams go to its launch log, or, without one,
//   to the null device; the inherited "VANTLE_" and "QUENBY_" variables
//   (any letter case) are not handed on, only the launch's own.
#pragma once

#include "platform/fs.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/launch/compatibility.hpp"
#include "commands/launch/launch_options.hpp"
#include "commands/launch/launch_target.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::blocks::game {

inline constexpr std::string_view gta6_game_program = "game_scarlett_master.exe";

struct ManagedLaunchTarget {
  launch::ExeTarget target;
  std::filesystem::path runtime_root;  // the slot's "Vantle"
  // The save data folder the runtime works in (none: its root); its
  // launch log is kept there.
  std::optional<std::filesystem::path> data_folder;
  // Set in the runtime's environment (the Wine prefix's own stays).
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<launch::KindItems> warnings;
  // The SHA-256 of the host launch facts' text (vantle_plan.hpp).
  std::string preflight_sha256;
  // The saved pipeline cache folder could not be used and was left out.
  bool pipeline_dir_ignored = false;
  std::string digest;  // lowercase hex SHA-256
  // The launch option values it was built with.
  std::map<std::string, json::Value> option_values;
  // The evaluation of its compatibility declaration; `warnings` are its
  // warnings.
  launch::CompatibilityResult compatibility;
  bool blocked() const { return compatibility.state == launch::CompatibilityState::blocked; }
};

// What the compatibility declaration of a managed start names besides the
// slot's own files: the installation and its version, the digest of the
// game description in force, the channel the player selected (none: no
// choice) and the runtime channel recorded for the slot (none: no record,
// and the runtime is then taken as the slot holds it). The version's way
// of naming its game program comes with it: the runtime is handed the
// program by its file stamp, so a version that names it by digest cannot
// be started managed.
struct ManagedLaunchDeclaration {
  std::string install_id;
  std::string version_id;
  std::string description_sha256;
  std::optional<std::string> selected_channel;
  std::optional<launch::ChannelRecord> channel;
  content_rules::ExecutableIdentity executable_identity = content_rules::ExecutableIdentity::fileMetadata;
};

std::optional<ManagedLaunchTarget> build_managed_gta6_launch(const std::filesystem::path& slot_folder,
                                                            const std::filesystem::path& game_program,
                                                            const std::filesystem::path& wine_prefix);

// The launch options a managed start is built with: the version's declared
// options, the values chosen for it and what this machine allows of them.
struct ManagedLaunchOptions {
  std::vector<content_rules::LaunchOption> declared;
  std::map<std::string, json::Value> chosen;
  launch::AvailabilityMap available;
};
// Why no launch was built: the slot's runtime program is not there (or no
// drive reaches a path), the chosen options were refused (undeclared,
// unavailable, out of their domain, not writable, two on one setting), or
// the version names its game program by digest (refused before any file
// is read).
enum class ManagedLaunchRefusal : std::uint8_t { no_runtime, options_refused, program_by_digest };
// As above, with the chosen options as the runtime's switches and
// variables; the chosen values and the available ones are part of the
// host launch facts, so the digest moves with either. With a save data
// folder (the active save profile's, which holds "data") the runtime's
// settings are read there and its data, cache and pipeline folders and
// "controls.ini" are that folder's; one without a usable "controls.ini"
// builds no launch (no_runtime).
Result<ManagedLaunchTarget, ManagedLaunchRefusal> build_managed_gta6_launch_with(
    const std::filesystem::path& slot_folder, const std::filesystem::path& game_program,
    const std::filesystem::path& wine_prefix, const ManagedLaunchOptions& options,
    const ManagedLaunchDeclaration& declaration = {}, const std::optional<std::filesystem::path>& data_folder = {});

// The launch switched to a start without mods (the plan's rule, applied
// to the variables the runtime is handed). Its digest stays the one it
// was built and confirmed with: the switch is the player's saved choice
// at the start, not something a check judged.
void force_vanilla_environment(ManagedLaunchTarget& launch);

// The clean-launch check of a start without mods (vantle_plan.hpp) for the
// launch's runtime folder and the folder of the game's program.
std::optional<std::string_view> check_clean_launch_folders(const ManagedLaunchTarget& launch,
                                                           const std::filesystem::path& game_folder);

// The declaration's game program evidence: the file stamp {size, last
// write as a FILETIME} of a regular file reached without a link.
std::optional<launch::FileStampEvidence> read_game_program_stamp(const std::filesystem::path& program);
// The SHA-256 of a regular file reached without a link; none when it
// cannot be read.
std::optional<std::string> sha256_of_runtime_program(const std::filesystem::path& program);

// The launch ports of a managed start: each child started with the
// launch's "VANTLE_" values added to its environment, none of the
// inherited "VANTLE_" or "QUENBY_" ones, and its standard streams on the
// null device unless a launch log takes them.
launch::LaunchPorts with_managed_environment(launch::LaunchPorts ports,
                                             std::vector<std::pair<std::string, std::string>> environment);

// The launch ports of a managed start with a launch log: each child's
// standard output and error go to `log`; a start that fails says so in
// the log ("could not start the managed game process").
launch::LaunchPorts with_launch_log_output(launch::LaunchPorts ports, std::shared_ptr<platform::File> log);

}  // namespace ridod::blocks::game

// The launch plan of a managed GTA6 start: what the vantle runtime's
// program is handed besides the game (its folders and settings in
// "VANTLE_" variables, the chosen launch options as switches or variables)
// and what the runtime's own saved settings change about it.
//
// What this unit promises:
// - Everything here is pure but `read_vantle_runtime_facts`, which only
//   looks at the slot's files; nothing is written.
// - A plan is built only when every chosen option is declared, in its
//   domain and available on this machine; otherwise a one-byte refusal
//   names the cause (0 not declared, 1 unavailable, 2 outside its domain,
//   3 a path that cannot be used, 5 a value that cannot be written,
//   6 two options driving one setting), and nothing is started. The game
//   program handed over is always the game's own "game_scarlett_master.exe"
//   (any letter case); any other file name is refused as a path (3).
// - With a save data folder (the active save profile's), the runtime's
//   data, cache and pipeline folders are that folder's and its
//   "controls.ini" must be there; otherwise the launch is refused.
// - The runtime's data and cache folders are always set; the saved
//   pipeline cache folder only when it stays below the runtime root
//   (anything else is ignored and said so); the upscaler falls back to
//   "fsr" when the DLSS files are missing and no usable upscaler is saved;
//   the language to "zh-CN" when none was chosen.
// - A start without mods always carries the runtime's no-mods switches,
//   whatever the plan held before.
// - The facts read here (the D3D12 core the runtime installs missing from
//   the slot among them) are the runtime's part of the start's
//   compatibility declaration, which gives the warnings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/launch/compatibility.hpp"
#include "commands/launch/launch_options.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::blocks::game {

// Where the runtime keeps its saved settings, below its root.
inline constexpr std::string_view vantle_settings_path = "data/7952987A/settings.ini";
inline constexpr std::uint64_t vantle_settings_cap = 524288;
// The DLSS libraries the runtime installs in its "bin/DLSS" folder.
inline constexpr std::string_view vantle_dlss_names[] = {"nvngx_dlss.dll", "nvngx_dlssg.dll"};

struct VantleLaunchPlan {
  std::filesystem::path program;
  std::filesystem::path root;
  std::filesystem::path working_folder;
  std::filesystem::path game_folder;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;  // ordered by name
  bool pipeline_dir_ignored = false;
  // The save data folder the runtime works in instead of its root's own
  // (none: the root's); set by `apply_vantle_data_dir`.
  std::optional<std::filesystem::path> data_folder;
};

using PlanRefusal = std::uint8_t;

// The runtime starts only the game's own program: a file name that is
// valid UTF-8 and "game_scarlett_master.exe" in any ASCII letter case.
bool is_gta6_game_program_name(std::string_view name);

bool is_known_upscaler(std::string_view text);

// Fills the settings-derived facts from the runtime's settings.ini text.
void apply_vantle_settings_ini(launch::GraphicsFacts& facts, std::string_view text, bool language_chosen);

// The saved pipeline cache folder as a path below the runtime root, none
// when it is empty, holds a NUL, or leads outside the root.
std::optional<std::filesystem::path> resolve_pipeline_cache_dir(const std::filesystem::path& root,
                                                                std::string_view value);

// Every chosen value declared, in its domain and available.
Result<void, PlanRefusal> check_launch_option_values(std::span<const content_rules::LaunchOption> options,
                                                     const std::map<std::string, json::Value>& chosen,
                                                     const launch::AvailabilityMap& availability);

Result<VantleLaunchPlan, PlanRefusal> build_vantle_launch_plan(const std::filesystem::path& root,
                                                               const std::filesystem::path& game_program,
                                                               const launch::GraphicsFacts& facts,
                                                               std::span<const content_rules::LaunchOption> options,
                                                               const launch::AvailabilityMap& availability,
                                                               const std::map<std::string, json::Value>& chosen);

// The largest "controls.ini" the runtime is handed.
inline constexpr std::uint64_t vantle_controls_cap = 262144;

// The data folder's "controls.ini": a regular file reached without a
// link, at most 256 KiB; none otherwise.
std::optional<std::filesystem::path> find_vantle_controls_ini(const std::filesystem::path& data_folder);

// Moves the plan onto a save data folder: its "data", "cache" and
// "cache/pipelines" replace the root's folders (and any saved pipeline
// folder), and its "controls.ini" is handed over. A data folder without a
// usable controls file, or whose folders cannot be formed safely, refuses
// the launch (3) and leaves the plan as it was.
Result<void, PlanRefusal> apply_vantle_data_dir(VantleLaunchPlan& plan, const std::filesystem::path& data_folder);

// Switches a plan to a start without mods: the runtime is told to load
// none ("VANTLE_NO_MODS" = "1") and to leave its unlocker off
// ("VANTLE_MFG_UNLOCKER" = "0"), and no unlocker library is named.
void force_vanilla_environment(std::map<std::string, std::string>& environment);
void force_vanilla_environment(VantleLaunchPlan& plan);

// A start without mods is only one while no proxy DLL the game loads before
// its own code lies where it would be found: the runtime's "bin" folder,
// the runtime folder and the game's folder. Checked only for a plan whose
// environment names "VANTLE_NO_MODS" (any value); a folder that is missing,
// a link or reparse point gives the first text, a proxy DLL there (in any
// letter case, as Wine finds it) or a folder that cannot be read the second.
inline constexpr std::string_view clean_launch_unverified_text = "无法核实纯净启动目录，请检查安装后再试";
inline constexpr std::string_view clean_launch_proxy_text =
    "启动目录存在代理 DLL 或无法检查，请停用代理 MOD 后再试纯净启动";
std::optional<std::string_view> check_clean_launch_folders(const std::map<std::string, std::string>& environment,
                                                           const std::filesystem::path& runtime_root,
                                                           const std::filesystem::path& game_folder);
std::optional<std::string_view> check_clean_launch_folders(const VantleLaunchPlan& plan);

// The runtime's facts as its slot shows them: the D3D12 core and the DLSS
// libraries the runtime installs present as plain files, the saved
// settings read (bounded, never through a link) from the save data folder
// when there is one, else from the root.
launch::GraphicsFacts read_vantle_runtime_facts(const std::filesystem::path& runtime_root, bool language_chosen,
                                                const std::optional<std::filesystem::path>& data_folder = {});

// What a managed start depends on besides its command, digested into the
// launch's preflight digest: the game folder's text (none when unknown),
// the SHA-256 of the runtime's settings.ini text as read (none when it
// could not be read), the chosen option values, the version's available
// values and the slot's runtime root.
struct HostLaunchFacts {
  std::optional<std::string> root;
  std::optional<std::string> settings_sha256;
  std::map<std::string, json::Value> options;
  launch::AvailabilityMap available;
  std::string slot;
};
// Compact JSON, members in byte order of their names (availableValues,
// options, root, settingsSha256, slot).
std::string host_launch_facts_text(const HostLaunchFacts& facts);
// The SHA-256 of the runtime's settings.ini as the facts read it (bounded,
// never through a link, from the save data folder when there is one);
// none when it cannot be read.
std::optional<std::string> vantle_settings_sha256(const std::filesystem::path& runtime_root,
                                                  const std::optional<std::filesystem::path>& data_folder = {});

}  // namespace ridod::blocks::game

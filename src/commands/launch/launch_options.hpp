// The launch options of a game version: which launch setting of the vantle
// runtime an option drives, how a chosen value is written as that
// setting's text, and which options and values this machine and runtime
// channel can take.
//
// An option's target is its slot, or its id when it has none. The fixed
// targets name a command-line switch or an environment variable; a slot
// "env_vantle_<suffix>" names a custom variable VANTLE_<SUFFIX> unless the
// suffix is malformed, reserved, or holds a reserved word (the runtime's
// own folders, logs and debugging switches are never the page's to set).
//
// Nothing here fails: an option without a setting is "unavailable" /
// "channel_unsupported" with no allowed values, a value that cannot be
// written gives none, and the callers decide what that means.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "content_rules/game_description/description_model.hpp"
#include "core/json/json.hpp"

namespace ridod::launch {

enum class SettingKind : std::uint8_t {
  console,
  stream_budget,
  card_budget,
  language,
  resolution,
  upscaler,
  upscaler_scale,
  controls,
  custom_value,
  custom_color,
};

enum class SettingPlace : std::uint8_t { command_line, environment };

struct LaunchSetting {
  SettingKind kind = SettingKind::console;
  std::string name;  // "--console", "VANTLE_LANGUAGE", "VANTLE_<SUFFIX>"
  SettingPlace place = SettingPlace::command_line;
  friend bool operator==(const LaunchSetting&, const LaunchSetting&) = default;
};

std::optional<LaunchSetting> launch_setting_of_option(const content_rules::LaunchOption& option);
std::optional<std::string> render_launch_setting_value(const LaunchSetting& setting, const json::Value& value);
bool is_dlss_setting(const LaunchSetting& setting);
bool is_dlss_value(const json::Value& value);

struct AllowAll {
  friend bool operator==(const AllowAll&, const AllowAll&) = default;
};
struct AllowOnly {
  std::vector<json::Value> values;
  friend bool operator==(const AllowOnly&, const AllowOnly&) = default;
};
struct AllowNumberAtMost {
  double bound = 0;
  friend bool operator==(const AllowNumberAtMost&, const AllowNumberAtMost&) = default;
};
struct AllowWithoutDlss {
  friend bool operator==(const AllowWithoutDlss&, const AllowWithoutDlss&) = default;
};
using AllowedValues = std::variant<AllowAll, AllowOnly, AllowNumberAtMost, AllowWithoutDlss>;

// "All", {"Only": [...]}, {"NumberAtMost": n}, "WithoutDlss".
json::Value allowed_values_view(const AllowedValues& allowed);
bool value_allowed_by_constraint(const AllowedValues& allowed, const json::Value& value);

// The runtime channel of the installation's vantle slot, with the runtime
// package installed there and the digest its "bin/vantle.exe" must have
// (empty texts when the record does not know them).
struct ChannelRecord {
  std::string channel_id;
  bool dlss_files_missing = false;
  std::string version;
  std::string artifact_id;
  std::string artifact_sha256;
  std::string expected_exe_sha256;
};

struct GraphicsSelection {
  std::optional<std::string> selected_channel;
  std::optional<std::string> gpu_ref;
  std::optional<bool> dlss_supported;  // none: unknown
  friend bool operator==(const GraphicsSelection&, const GraphicsSelection&) = default;
};

struct OptionAvailability {
  AllowedValues allowed;
  json::Value view;  // {"availability", "reason", ["valueAvailability"]}
};

OptionAvailability option_availability(const content_rules::LaunchOption& option,
                                       const std::optional<ChannelRecord>& channel,
                                       const GraphicsSelection& graphics);

using AvailabilityMap = std::map<std::string, AllowedValues>;
AvailabilityMap build_availability_map(std::span<const content_rules::LaunchOption> options,
                                       const std::optional<ChannelRecord>& channel,
                                       const GraphicsSelection& graphics);
json::Value availability_map_view(const AvailabilityMap& map);

json::Value write_launch_option_view(const content_rules::LaunchOption& option,
                                     const std::optional<ChannelRecord>& channel, const GraphicsSelection& graphics);

// One marker of the version's folder rule as found in the selected folder.
struct MarkerEntry {
  std::string name;
  bool present = false;
  std::optional<std::string> reason;  // "missing_marker", "unreadable_marker", "marker_mismatch"
};
json::Value marker_entry_view(const MarkerEntry& entry);

// Answers the reason a marker is not present in the selected folder, or
// none when it is.
using MarkerChecker = std::function<std::optional<std::string>(const content_rules::Marker& marker)>;
// The markers of the version's folder rule (the groups in order, each
// marker path once), each checked.
std::vector<MarkerEntry> check_version_markers(const content_rules::GameVersion& version, const MarkerChecker& check);

enum class HardwareGrant : std::uint8_t { absent, present };

struct LaunchOptionsInputs {
  const content_rules::GameVersion* version = nullptr;
  std::vector<MarkerEntry> markers;  // the version's markers checked in the selected folder
  std::optional<ChannelRecord> channel;
  GraphicsSelection graphics;
  HardwareGrant hardware = HardwareGrant::absent;
  std::map<std::string, json::Value> running_values;
  std::map<std::string, json::Value> saved_values;
};

// {"channelId", "fixedOptions", "gpuRef", "installedChannelId", "markers",
//  "options", "savedOptions"}
json::Value build_launch_options_answer(const LaunchOptionsInputs& inputs);

}  // namespace ridod::launch

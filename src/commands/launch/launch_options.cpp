#include "commands/launch/launch_options.hpp"

namespace ridod::launch {

std::optional<LaunchSetting> launch_setting_of_option(const content_rules::LaunchOption&) { return std::nullopt; }
std::optional<std::string> render_launch_setting_value(const LaunchSetting&, const json::Value&) {
  return std::nullopt;
}
bool is_dlss_setting(const LaunchSetting&) { return false; }
bool is_dlss_value(const json::Value&) { return false; }
json::Value allowed_values_view(const AllowedValues&) { return {}; }
bool value_allowed_by_constraint(const AllowedValues&, const json::Value&) { return false; }
OptionAvailability option_availability(const content_rules::LaunchOption&, const std::optional<ChannelRecord>&,
                                       const GraphicsSelection&) {
  return {AllowOnly{}, json::Value(json::Object{})};
}
AvailabilityMap build_availability_map(std::span<const content_rules::LaunchOption>,
                                       const std::optional<ChannelRecord>&, const GraphicsSelection&) {
  return {};
}
json::Value availability_map_view(const AvailabilityMap&) { return json::Value(json::Object{}); }
json::Value write_launch_option_view(const content_rules::LaunchOption&, const std::optional<ChannelRecord>&,
                                     const GraphicsSelection&) {
  return json::Value(json::Object{});
}
json::Value marker_entry_view(const MarkerEntry&) { return json::Value(json::Object{}); }
std::vector<MarkerEntry> check_version_markers(const content_rules::GameVersion&, const MarkerChecker&) { return {}; }
json::Value build_launch_options_answer(const LaunchOptionsInputs&) { return json::Value(json::Object{}); }

}  // namespace ridod::launch

/*
 * Reads the tool switches from the context's present states, keeping "not set yet" apart from a
 * failed reading.
 */
#include "program/context/feature_flags.hpp"

#include "commands/ext_tools/ext_tools_commands.hpp"

namespace ridod::program {

Result<std::optional<signed_sources::ToolFeatureFlags>, std::string> read_held_feature_flags(
    const ProgramContext& ctx) {
  const auto state = ctx.states().tools;
  const auto tool_services = ctx.states().tool_services;
  // One missing state is enough for none, returned as a success so that readers don't take it for
  // an error.
  if (!state || !tool_services) return std::optional<signed_sources::ToolFeatureFlags>();
  auto flags = RIDOD_TRY(ext_tools::current_feature_flags(*state, tool_services->catalogue));
  return std::optional<signed_sources::ToolFeatureFlags>(flags);
}

}  // namespace ridod::program

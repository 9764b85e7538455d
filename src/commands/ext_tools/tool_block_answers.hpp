// What block pages' tool requests get of the maker's tools once the tool
// host has checked the page (permit, registration, catalogue entry): the
// tool's state view, its install or update, and its start.
//
// State: presence from one read of the uninstall entry, installed and
// package versions, whether an update is due, the run state ("launching"
// while a block-page operation of the tool is under way without an install,
// "running" when a process of it runs, "failed" when its last launch ended
// early or did not start, else "idle") and the running install's progress.
// Install and update take the tool's operation slot, then run the same
// install as `ext_tool_install`; a tool already at the package version is
// left as it is ("changed" false). Open installs first when the tool is
// missing or below the package version, then starts it like a launch with
// the page's view. Failures keep only their class: unavailable, busy,
// cancelled (paused), failed.
#pragma once

#include <compare>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "blocks/pages/tools_state.hpp"
#include "commands/ext_tools/ext_tools_commands.hpp"
#include "content_rules/semver.hpp"

namespace ridod::ext_tools {

using ServicesSource = std::function<std::shared_ptr<const ExtToolsServices>()>;

inline constexpr std::string_view tool_offline_text = "tool preparation needs a connection";

// The versions block pages see and ask for: a whole text that is a
// Semantic Versioning 2.0.0 version (no leading "v", no leading zeros),
// else none. Ordered by precedence (a pre-release below its release) and,
// only when that ties, by the build metadata: none below any, then
// identifier by identifier (numbers by value and below words, words by
// their bytes), more identifiers above fewer. A version goes back to the
// page printed from what was read.
std::optional<content_rules::SemVer> parse_page_tool_version(std::string_view text);
std::strong_ordering compare_page_tool_versions(const content_rules::SemVer& a, const content_rules::SemVer& b);
std::string print_page_tool_version(const content_rules::SemVer& version);

// Whether an install or update request has work to do: the installed
// version already serves (its text kept), or an install is needed. Policy
// only: the installation as read, the request's version minimum, and
// whether the tool runs (asked only before an update).
struct ToolInstallNeed {
  bool serves = false;
  std::optional<std::string> installed_version;
};
Result<ToolInstallNeed, blocks::ToolOpenError> evaluate_tool_install_need(
    const content_rules::ToolEntry& entry, const discovery::InstallLookup& installed, std::string_view minimum,
    blocks::ToolInstallMode mode, const std::function<Result<bool, blocks::ToolOpenError>()>& tool_running);

// What an open does: start the installed tool, or install or update it
// first from the catalogue's package.
enum class ToolOpenDecision : std::uint8_t { launch, install, update };
Result<ToolOpenDecision, blocks::ToolOpenError> decide_tool_open_action(const content_rules::ToolEntry& entry,
                                                                       const discovery::InstallLookup& installed,
                                                                       std::string_view minimum);

// Only the GTA6 map tool's open joins an install of it that runs already
// (and starts the tool once that install ends); every other open then is
// busy.
inline constexpr std::string_view joinable_map_tool_id = "trellan-map";
bool joins_running_install(std::string_view game_key, std::string_view tool_id);

// The staged install, update and open the tool host runs under its guard.
std::shared_ptr<blocks::ToolStages> block_tool_stages(async::Runtime& runtime, std::shared_ptr<ExtToolsState> state,
                                                      ServicesSource services);

// Fills the answers and stages of `catalogue` (held and warm stay the
// caller's). The single-call `install` and `open` answer callers without a
// page guard.
void add_block_tool_answers(blocks::ExternalToolsCatalogue& catalogue, async::Runtime& runtime,
                            std::shared_ptr<ExtToolsState> state, ServicesSource services);

}  // namespace ridod::ext_tools

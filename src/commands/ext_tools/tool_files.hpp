// What the tools page asks of one catalogue tool besides its entry: is it
// installed (and in which version), what is its newest version, and its
// icon. Each answers from the held catalogue; an id it does not hold is
// "清单里没有这个工具" (left out, for the install probe).
//
// The latest-version note and the icon are fetched from https locations
// only, under small caps; anything unreachable, too large or malformed
// answers null rather than failing, and an icon's answer (null included)
// is remembered for the life of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "commands/ext_tools/catalogue.hpp"
#include "discovery/installed_apps.hpp"

namespace ridod::ext_tools {

inline constexpr std::uint64_t icon_cap = 524288;
inline constexpr std::uint64_t latest_note_cap = 65536;
inline constexpr std::size_t latest_version_max_bytes = 40;

struct ToolProbe {
  std::string id;
  std::string install;  // "installed", "notInstalled" or "unknown"
  bool needs_reinstall = false;
  std::optional<std::string> version;
};
ToolProbe probe_from_lookup(std::string id, const discovery::InstallLookup& lookup);
json::Value tool_probes_value(const std::vector<ToolProbe>& probes);

// The held entries of the ids, in order, unknown ids left out and repeats
// kept.
std::vector<content_rules::ToolEntry> probe_entries(const ExtToolsState& state, const std::vector<std::string>& ids);

// The "version" text of a latest-version note: trimmed, leading "v"/"V"
// removed; none when the note is not JSON, has no text "version", or the
// rest is empty or longer than 40 bytes.
std::optional<std::string> read_latest_version(std::string_view note);

// "data:image/png;base64,…" for PNG bytes, none for anything else.
std::optional<std::string> png_data_address(std::string_view bytes);

// Fetches a location under a cap (none on any failure).
using ToolFileFetch = std::function<asio::awaitable<std::optional<std::string>>(std::string location, std::uint64_t cap)>;

asio::awaitable<Result<std::optional<std::string>, std::string>> tool_latest_version(const ExtToolsState& state,
                                                                                      std::string id,
                                                                                      ToolFileFetch fetch);
asio::awaitable<Result<std::optional<std::string>, std::string>> tool_icon(ExtToolsState& state, std::string id,
                                                                            ToolFileFetch fetch);

}  // namespace ridod::ext_tools

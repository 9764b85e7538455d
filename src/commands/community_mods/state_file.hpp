// The community-mods state file "mods/state.json" on disk.
//
// What this unit promises: the file is written pretty-printed through the
// durable writer after its path is checked for links; more than 8 MiB of
// JSON is never written ("Mod 状态文件超过上限") and the file keeps what it
// held. A missing file reads as an empty state; a link on its path, a file
// over 8 MiB or one that does not parse is a classed failure.
#pragma once

#include <filesystem>

#include "commands/community_mods/mod_records.hpp"

namespace ridod::community_mods {

inline constexpr std::uint64_t max_state_bytes = 8388608;
inline constexpr std::string_view state_too_large_text = "Mod 状态文件超过上限";

std::filesystem::path mods_state_path(const std::filesystem::path& data_folder);
// A missing file is an empty state; links are refused; over 8 MiB fails.
Result<State, RuntimeStatus> read_mods_state(const std::filesystem::path& data_folder);
Result<void, RuntimeStatus> write_mods_state(const State& state, const std::filesystem::path& data_folder);

}  // namespace ridod::community_mods

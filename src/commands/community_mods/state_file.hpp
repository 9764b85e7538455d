// The community-mods state file "mods/state.json" on disk.
//
// What this unit promises: the file is written pretty-printed through the
// durable writer after its path is checked for links; more than 8 MiB of
// JSON is never written ("Mod 状态文件超过上限") and the file keeps what it
// held. A missing file reads as an empty state; a link on its path, a file
// over 8 MiB or one that does not parse is a classed failure.
// - `read_mods_state_file` with `DamagedState::move_aside` is the reader
//   of the paths that go on to change the game or the file (the runtime's
//   ensure, restore and tool removal): a file that is too large or does
//   not parse is moved aside as "state.json.broken-<n>" (kept, never
//   deleted) and read as empty, so one damaged file does not fail every
//   later try. With `DamagedState::read_as_empty` (the runtime's
//   read-only questions) such a file reads as empty and stays where it is.
//   Links and other I/O failures are failures in every mode.
#pragma once

#include <filesystem>

#include "commands/community_mods/mod_records.hpp"

namespace ridod::community_mods {

inline constexpr std::uint64_t max_state_bytes = 8388608;
inline constexpr std::string_view state_too_large_text = "Mod 状态文件超过上限";

std::filesystem::path mods_state_path(const std::filesystem::path& data_folder);
// A missing file is an empty state; links are refused; over 8 MiB fails.
Result<State, RuntimeStatus> read_mods_state(const std::filesystem::path& data_folder);
enum class DamagedState : std::uint8_t { fail, read_as_empty, move_aside };
Result<State, RuntimeStatus> read_mods_state_file(const std::filesystem::path& data_folder, DamagedState damaged);
Result<void, RuntimeStatus> write_mods_state(const State& state, const std::filesystem::path& data_folder);

}  // namespace ridod::community_mods

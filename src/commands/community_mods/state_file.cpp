/*
 * Keeps the community-mod state record of a data folder, where readers and the writer share one
 * path and check it for links before touching the file. How a damaged file is met is the caller's
 * choice, passed as a DamagedState.
 */
#include "commands/community_mods/state_file.hpp"

#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "core/fs/quarantine.hpp"
#include "core/json/record_file.hpp"
#include "platform/fs.hpp"

namespace ridod::community_mods {

std::filesystem::path mods_state_path(const std::filesystem::path& data_folder) {
  return data_folder / "mods" / "state.json";
}

Result<State, RuntimeStatus> read_mods_state(const std::filesystem::path& data_folder) {
  return read_mods_state_file(data_folder, DamagedState::fail);
}

// The fail mode takes the longer way below, so that a missing file, an I/O error and a text that
// does not parse each get their own failure class. The other two modes share one reader and differ
// only in the flag that permits moving the file aside.
Result<State, RuntimeStatus> read_mods_state_file(const std::filesystem::path& data_folder, DamagedState damaged) {
  const auto path = mods_state_path(data_folder);
  RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(path));
  if (damaged != DamagedState::fail) {
    auto read = json::read_capped_json_record<State>(
        path, max_state_bytes, damaged == DamagedState::move_aside,
        [](const std::filesystem::path& broken, std::string_view reason) -> Result<void, std::string> {
          return fs::quarantine_broken_record(broken, reason);
        });
    if (!read) return fail(classify_failure_owned_text(std::move(read).error()));
    return std::move(*read);
  }
  auto status = platform::metadata_no_follow(path);
  if (!status) {
    // Only a missing file counts as empty; a denied access must not, or the next write would drop
    // the recorded mods.
    if (status.error().is_not_found()) return State{};
    return fail(classify_failure_io_error(std::move(status).error()));
  }
  const auto bytes = RIDOD_TRY(fs::read_regular_file_capped(path, max_state_bytes));
  auto state = json::from_text<State>(bytes);
  if (!state) return fail(classify_failure_text(state.error().display()));
  return std::move(*state);
}

Result<void, RuntimeStatus> write_mods_state(const State& state, const std::filesystem::path& data_folder) {
  const std::string text = write_state_text(state);
  // Checked before the path is touched, so a refused state leaves the old file as it was.
  if (text.size() > max_state_bytes) return fail(classify_failure_text(state_too_large_text));
  const auto path = mods_state_path(data_folder);
  RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(path));
  return fs::write_file_atomically(path, text);
}

}  // namespace ridod::community_mods

/*
 * Takes a fresh process snapshot for each check, keeps the processes whose names match the game's
 * table, and turns a hit into a failure result. Both public checks go through `game_processes` and
 * differ only in whether the place a process runs from matters; `check_game_stopped` picks between
 * them. No state is kept, so an answer holds only for the moment of its snapshot, and a longer
 * operation has to ask again before later steps.
 */
#include "commands/game_runtime/engine/running_check.hpp"

#include <algorithm>

#include "commands/launch/process_rules.hpp"
#include "core/text/path_text.hpp"
#include "core/text/unicode.hpp"
#include "platform/process_list.hpp"

namespace ridod::runtime_engine {
namespace {

RuntimeStatus game_running() {
  RuntimeStatus status;
  status.state = RuntimeState::waiting;
  status.detail.reason = RuntimeBlockReason::game_running;
  return status;
}

// The running processes carrying one of the game's names, or the failure.
Result<std::vector<platform::RunningProcess>, RuntimeStatus> game_processes(std::string_view game_key) {
  const auto names = launch::list_game_process_names(game_key);
  // An empty name list would match no process and so read as "not running"; it fails here, before
  // a snapshot is taken.
  if (names.empty()) return fail(classify_failure_text(unknown_game_process_rule_text));
  auto snapshot = platform::snapshot_running_processes();
  if (!snapshot) return fail(classify_failure_io_error(std::move(snapshot).error()));
  std::vector<platform::RunningProcess> out;
  for (auto& process : *snapshot) {
    const bool named = std::any_of(names.begin(), names.end(), [&](std::string_view name) {
      return launch::equal_ascii_nocase(name, process.name);
    });
    if (named) out.push_back(std::move(process));
  }
  return out;
}

}  // namespace

Result<void, RuntimeStatus> check_game_running_at_install(std::string_view game_key,
                                                          const std::filesystem::path& install_root) {
  auto processes = RIDOD_TRY(game_processes(game_key));
  const auto root = text::normalize_windows_path_text(text::lossy_utf8(install_root.native()));
  if (launch::game_process_running_in(game_key, root, processes)) return fail(game_running());
  return ok;
}

Result<void, RuntimeStatus> check_game_processes_stopped(std::string_view game_key) {
  auto processes = RIDOD_TRY(game_processes(game_key));
  if (!processes.empty()) return fail(game_running());
  return ok;
}

Result<void, RuntimeStatus> check_game_stopped(GameCheck check, std::string_view game_key,
                                               const std::filesystem::path& root) {
  // `root` matters only for `at_install`; `anywhere` ignores it.
  return check == GameCheck::at_install ? check_game_running_at_install(game_key, root)
                                        : check_game_processes_stopped(game_key);
}

}  // namespace ridod::runtime_engine

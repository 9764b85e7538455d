// The bodies of the ten community-mod commands of the main page:
// `mods_status`, `mods_legacy_pbz_count`, `mods_dismiss_failure`,
// `mods_install`, `mods_set_enabled`, `mods_remove`, `mods_remove_all`,
// `mods_disable_all`, `mods_update` and `mods_override_unverified`. The
// program registers each under its name; here they are tested without it.
//
// What this unit promises:
// - Arguments are read first (missing or mistyped ones fail the call with
//   the shared argument error). Then every call but the count makes its
//   operation id and checks the game ("pbz" only) and root (a safe
//   absolute path, no link on it, an existing folder).
// - A success answers the status reply as JSON text (its keys keep their
//   order); a failure rejects with {opId, rollback, reason, relatedModIds,
//   osCode, message}.
// - `mods_status` waits for the operation slot; `mods_dismiss_failure`
//   refuses while an operation runs ("Mod 操作尚未完成"); the count takes no
//   slot and answers null when the state cannot be read.
// - The operations and the status run one after another on a thread of
//   their own (a waiting command holds no thread the running operation's
//   download needs); the dismissal and the count run on the blocking pool.
#pragma once

#include <memory>

#include "commands/community_mods/operation/mod_operations.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::async {
class Runtime;
}

namespace ridod::mod_operations {

class ModsQueue;

// What the ten bodies share: the services, the queue the operations and
// status reads wait in (its thread starts when the state is made) and the
// runtime whose blocking pool runs the dismissal and the count. Made once
// for the program's registration; the runtime outlives it.
struct ModsCommandState {
  std::shared_ptr<const ModServices> services;
  std::shared_ptr<ModsQueue> queue;
  async::Runtime* runtime = nullptr;
};

std::shared_ptr<const ModsCommandState> make_mods_command_state(std::shared_ptr<const ModServices> services,
                                                                async::Runtime& runtime);

// The bodies, each answering its call through the call's resolver.
using ModsCommandBody = void (*)(const ModsCommandState& state, shell::CommandCall call);
void answer_mods_install(const ModsCommandState& state, shell::CommandCall call);
void answer_mods_update(const ModsCommandState& state, shell::CommandCall call);
void answer_mods_override_unverified(const ModsCommandState& state, shell::CommandCall call);
void answer_mods_set_enabled(const ModsCommandState& state, shell::CommandCall call);
void answer_mods_remove(const ModsCommandState& state, shell::CommandCall call);
void answer_mods_remove_all(const ModsCommandState& state, shell::CommandCall call);
void answer_mods_disable_all(const ModsCommandState& state, shell::CommandCall call);
void answer_mods_status(const ModsCommandState& state, shell::CommandCall call);
void answer_mods_dismiss_failure(const ModsCommandState& state, shell::CommandCall call);
void answer_mods_legacy_pbz_count(const ModsCommandState& state, shell::CommandCall call);

// The checks before an operation; failures are classed texts.
Result<std::filesystem::path, RuntimeStatus> check_mods_game_root(std::string_view game, std::string_view root);
Result<void, RuntimeStatus> check_mod_id_list(const std::vector<std::string>& ids);

}  // namespace ridod::mod_operations

// Where one game root's managed runtime stands, and how that reaches the
// front end.
//
// `get_game_runtime_status` computes it: a root last published as
// repairing, adapting, blocked or failed keeps that state until another
// operation publishes; otherwise the install ledger and the runtime's own
// files decide between "placed" and {waiting, preparing}, and a waiting
// root is held up by missing consent or the running game. It holds the
// game-file lock while it reads, so it never sees a placement halfway.
//
// `emit_game_runtime_state` keeps the last published status of every root
// (the key is the game and the root normalized for the game, so D:/X/ and
// d:\x share one entry) and sends "game-runtime-state" {game, root, state,
// detail} only when it changed; the root travels as the caller gave it.
// The cache lock is never held during the send. Every publication, sent or
// not, refreshes the game mod's fact in the tools' facts files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/game_runtime/api/runtime_services.hpp"
#include "core/base/failure.hpp"
#include "core/json/value.hpp"

namespace ridod::runtime_api {

inline constexpr std::string_view runtime_state_event = "game-runtime-state";
inline constexpr std::string_view game_files_changed_event = "game-files-changed";

std::string runtime_state_cache_key(std::string_view game_key, std::string_view root);

// A status without message or code.
RuntimeStatus runtime_status_of(RuntimeState state, std::optional<RuntimeBlockReason> reason = std::nullopt);

// The status as the JSON object {"state", "detail"}.
json::Value runtime_status_value(const RuntimeStatus& status);

// The last published status of the root, if any.
std::optional<RuntimeStatus> cached_runtime_status(std::string_view game_key, std::string_view root);
// Forgets every published status (tests).
void clear_runtime_state_cache();

RuntimeStatus emit_game_runtime_state(const RuntimeServices& services, std::string_view game_key,
                                      std::string_view root, const RuntimeStatus& status);
void emit_game_files_changed(const RuntimeServices& services, std::string_view game_key, std::string_view root);

Result<RuntimeStatus, std::string> get_game_runtime_status(const RuntimeServices& services, std::string_view game_key,
                                                           std::string_view root,
                                                           const content_rules::RuntimeProfile& profile);

// After a community-mod commit changed the root's runtime files: the
// root's status read from its files again (a state published before the
// commit does not hold), then published as `emit_game_runtime_state` does.
// Takes the game-file lock: called after the commit released it.
Result<RuntimeStatus, std::string> publish_runtime_state_after_mods_commit(const RuntimeServices& services,
                                                                           std::string_view game_key,
                                                                           std::string_view root);

// The state of a tool's game mod in the runtime of the tool's game at
// `root`, as the tool's facts file names it ("active", "pending",
// "unsupportedBuild", "blocked", with the status's reason); none when the
// runtime profile or the status cannot be had (the facts then say
// "pending" without a reason).
struct GameModState {
  std::string state;
  std::optional<std::string> reason;
};
std::optional<GameModState> game_mod_state_at(const RuntimeServices& services, const content_rules::GameMod& mod,
                                              std::string_view root);

// The game mod's fact of every installed tool of the game (tools with a
// game mod only) in its facts file, after a status was published for the
// root: "unsupportedBuild" when the installed build is not one of the
// mod's, otherwise the status's state as `game_mod_state_at` names it.
// Files of another game or another current folder, and missing files, are
// left alone; a failure is logged ("[runtime] cannot refresh tool facts: ")
// and the other tools still go on. Runs on the caller's thread.
inline constexpr std::string_view facts_refresh_failed_prefix = "[runtime] cannot refresh tool facts: ";
void refresh_tool_facts(const RuntimeServices& services, std::string_view game_key, std::string_view root,
                        const RuntimeStatus& status);

// The command's body: the profile, then the status.
Result<RuntimeStatus, std::string> answer_runtime_status(const RuntimeServices& services, std::string_view game_key,
                                                         std::string_view root);

}  // namespace ridod::runtime_api

// Taking the managed runtime out of a game root again and putting back
// what it replaced, from the install ledger alone, and the small lookups
// the removal of an external tool makes in placement markers.
//
// `restore_game_runtime` holds the runtime operation permit for its whole
// run (never waiting for it: "运行库操作尚未完成"), finds the marker's
// ledger entry of the root, and hands the root to the runtime removal,
// which keeps the player's mods.txt lines. Nothing in the root changes
// before that removal starts. It always emits "game-files-changed" once it
// reached the ledger, publishes {waiting, preparing} on success or the
// classified failure, and files every failure as "runtime.restore".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/game_runtime/api/runtime_services.hpp"
#include "commands/game_runtime/engine/marker.hpp"
#include "commands/ledger/file_checks.hpp"
#include "core/base/result.hpp"
#include "core/json/value.hpp"

namespace ridod::runtime_api {

inline constexpr std::string_view marker_path_missing_text = "运行库台账缺少归属记号路径，未还原";
inline constexpr std::string_view runtime_path_invalid_text = "运行库路径无效";
inline constexpr std::string_view runtime_path_outside_text = "运行库路径不在安装根内";

Result<ledger::RestoreResultView, std::string> restore_runtime_from_ledger(
    std::string_view game_key, std::string_view root, const std::filesystem::path& ledger_path,
    const std::vector<std::string>& verified_mod_names);
Result<ledger::RestoreResultView, std::string> restore_game_runtime(const RuntimeServices& services,
                                                                    std::string_view game_key, std::string_view root);

std::optional<std::string> find_runtime_marker_path(const std::vector<std::string>& paths);
std::optional<std::string> find_tool_mod_in_marker(const runtime_engine::Marker& marker, std::string_view key,
                                                   const std::optional<std::string>& name);

// A place of the runtime inside a game root.
struct RuntimePlacement {
  std::filesystem::path root;
  std::string base;
  friend bool operator==(const RuntimePlacement&, const RuntimePlacement&) = default;
};
struct ToolModGroup {
  std::string key;
  std::vector<RuntimePlacement> placements;
};
enum class RestGroup { leave_out, include };
std::vector<ToolModGroup> group_tool_mod_roots(const std::vector<RuntimePlacement>& candidates,
                                               std::string_view tool_id, const std::optional<std::string>& name,
                                               RestGroup rest);


}  // namespace ridod::runtime_api

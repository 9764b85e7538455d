// Placing the managed mod runtime, its allow-list file and the external
// tools' Mod folders into one game folder, and the journalled step that
// writes them.
//
// `place_game_runtime` first decides, from what the folder, the install
// ledger and the old marker say, whether the program may take the folder
// over at all; then it builds every file to write in memory; only then
// does it open the runtime journal and hand the plan to
// `apply_runtime_placement`. A failure of the apply step rolls the journal
// back (unless the game was started meanwhile: then the journal stays and
// the next engine operation on the root rolls it back first).
//
// What this unit promises:
// - Nothing in the game folder is written before the journal is open; a
//   failure while planning leaves the folder as it was (only the rollback
//   of an earlier unfinished transaction may have changed it).
// - A file no record proves to be the program's is never overwritten: a
//   foreign runtime, a foreign "dwmapi.dll", an allow-list file or a tool
//   mod file held by someone else blocks the placement.
// - Every file is recorded in the install ledger, and the ledger saved
//   durably, before the file is written; unchanged files are not written.
// - mods.txt keeps every line of the player's byte for byte; a placement
//   that changes nothing keeps the whole file as it is.
//
// Crash points: runtime-placement.after-stale, runtime-placement.
// after-ledger-saved, runtime-placement.after-file, runtime-placement.
// after-mods-txt, runtime-placement.after-generated, runtime-placement.
// after-gone-mods, runtime-placement.after-final-ledger, and those of the
// journal, the durable writer, the ledger's restore engine and retiring the
// journal's index.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/game_runtime/engine/marker.hpp"
#include "commands/ledger/ledger_records.hpp"
#include "content_rules/address_rules.hpp"
#include "content_rules/runtime_profiles.hpp"
#include "core/base/failure.hpp"
#include "core/base/result.hpp"

namespace ridod::runtime_engine {

inline constexpr std::string_view missing_cache_folder_text = "缺少缓存目录";
inline constexpr std::string_view gate_mismatch_text = "白名单大小或 SHA256 不符";
inline constexpr std::string_view base_changed_text = "运行库的 base 已变化，请先还原旧目录";
inline constexpr std::string_view tool_mod_name_text = "工具 Mod 名重复";
inline constexpr std::string_view mod_runtime_conflict_text = "Mod 与运行库文件冲突";
inline constexpr std::string_view package_mods_txt_text = "档案不能提供生成的 mods.txt";
inline constexpr std::string_view placement_outside_journal_text = "运行库放置超出事务记录的文件";
inline constexpr std::string_view rollback_pending_prefix = "放入失败，回滚仍待恢复: ";

inline constexpr std::string_view crash_place_after_stale = "runtime-placement.after-stale";
inline constexpr std::string_view crash_place_after_ledger_saved = "runtime-placement.after-ledger-saved";
inline constexpr std::string_view crash_place_after_file = "runtime-placement.after-file";
inline constexpr std::string_view crash_place_after_mods_txt = "runtime-placement.after-mods-txt";
inline constexpr std::string_view crash_place_after_generated = "runtime-placement.after-generated";
inline constexpr std::string_view crash_place_after_gone_mods = "runtime-placement.after-gone-mods";
inline constexpr std::string_view crash_place_after_final_ledger = "runtime-placement.after-final-ledger";
inline constexpr std::array<std::string_view, 7> placement_crash_points = {
    crash_place_after_stale,     crash_place_after_ledger_saved, crash_place_after_file,
    crash_place_after_mods_txt,  crash_place_after_generated,    crash_place_after_gone_mods,
    crash_place_after_final_ledger};

// One external tool's Mod folder and the folder name it gets below
// "ue4ss/Mods".
struct ToolModSource {
  std::string id;
  std::string name;
  std::filesystem::path folder;
};

struct PlacementRequest {
  std::filesystem::path root;
  content_rules::RuntimeProfile profile;
  std::vector<ToolModSource> tool_mods;
  // The cached "runtime.zip"; its folder also holds the allow-list file.
  std::filesystem::path package;
  std::filesystem::path ledger_path;
  // Which game, running from which folder, stops the placement.
  std::string running_game;
  std::filesystem::path running_root;
  // Which download addresses a usable allow-list may name.
  content_rules::ManifestPolicy policy;
};

// Everything the apply step writes, decided before the journal opened.
struct PlacementPlan {
  std::vector<std::filesystem::path> stale_files;
  std::optional<Marker> previous_marker;
  std::filesystem::path root;
  ledger::Ledger ledger;
  std::string key;
  std::vector<std::pair<std::string, std::string>> writes;  // relative path -> bytes, in path order
  std::string marker_target;
  std::string gate_target;
  content_rules::RuntimeProfile profile;
  std::string mods_txt_target;
  std::string mods_txt_content;
  std::string running_game;
  std::filesystem::path running_root;
  bool ledger_installed = false;
  std::vector<std::string> names_to_drop;
  bool owned_before = false;
  std::vector<std::string> claimed_generated;
  std::vector<ModRecord> tool_mod_records;
  std::filesystem::path ledger_path;
  std::filesystem::path journal;
};

// The result is {placed}, or {adapting, buildUnknown} for a profile
// without a usable allow-list; failures as blocked, waiting or failed.
Result<RuntimeStatus, RuntimeStatus> place_game_runtime(const PlacementRequest& request);
// The files a placement's journal would save (each with its ".bak"
// sibling), worked out as `place_game_runtime` does before it writes
// anything; none when it would answer without writing. An outer journal
// that saves these first can undo the whole placement.
Result<std::optional<std::vector<std::filesystem::path>>, RuntimeStatus> placement_journal_files(
    const PlacementRequest& request);
// `place_game_runtime` inside an outer journal: a placement that would
// touch a file the outer journal did not save is refused before it writes.
Result<RuntimeStatus, RuntimeStatus> place_game_runtime_within(
    const PlacementRequest& request, const std::optional<std::vector<std::filesystem::path>>& journalled);
Result<RuntimeStatus, RuntimeStatus> apply_runtime_placement(PlacementPlan& plan);

// Whether the runtime placed in a root is still what the program placed:
// intact, or `preparing` when it must be placed again. Files below the
// tool mods' folders may be changed by the player and do not count.
struct RuntimeFilePlan {
  bool intact = false;
  std::optional<RuntimeBlockReason> reason;  // `preparing` unless intact
};
Result<RuntimeFilePlan, RuntimeStatus> collect_runtime_file_plan(const std::filesystem::path& root,
                                                                 std::string_view game_key, std::string_view base,
                                                                 const std::filesystem::path& ledger_path);

// Whose the runtime files in a root are, before a community-mod operation
// decides anything: `blocked` with `foreignRuntime` (another runtime's
// marker, another manager's folder, an allow-list file nobody recorded) or
// `foreignDwmapi` (a "dwmapi.dll" that is neither on record nor the
// runtime's own), else the file plan's state: `placed` when intact,
// `waiting`/`preparing` when it must be placed (again). Reads only.
struct RuntimeInspection {
  RuntimeState state = RuntimeState::waiting;
  std::optional<RuntimeBlockReason> reason;
};
Result<RuntimeInspection, RuntimeStatus> inspect_runtime_ownership(const std::filesystem::path& root,
                                                                   const content_rules::RuntimeProfile& profile,
                                                                   const std::filesystem::path& ledger_path);

// Splits `paths`, keeping order, into those equal to one of `reference`
// (normalized comparison) and the rest.
std::pair<std::vector<std::filesystem::path>, std::vector<std::filesystem::path>> partition_paths_by_list(
    const std::vector<std::filesystem::path>& paths, const std::vector<std::filesystem::path>& reference);
// Records every folder between the file and the root that does not exist
// yet as created by the install.
void record_missing_parent_folders(ledger::Ledger& ledger, std::string_view key, const std::filesystem::path& root,
                                   const std::filesystem::path& file);

}  // namespace ridod::runtime_engine

// The status rows of a game root's community mods, one per catalogue mod:
// installed, enabled, applied, waiting or blocked and why.
//
// What this unit promises:
// - An installed, wanted mod is active only when the integration gate,
//   the consent, the runtime inspection and the build let it, no required
//   dependency is missing, cyclic, of another version or disabled, and it
//   conflicts with no other effective mod or tool mod (same folder,
//   overlapping paths without regard to ASCII case, or a declared
//   conflict); blocked dependencies block what needs them, pass by pass.
// - A wanted mod not yet applied is pending ("externalFile" when its entry
//   says so, "gameRunning" while the game runs); an applied mod whose entry
//   is not pending stays active even while the game runs.
// - The row object is written compactly in its fixed key order; "name" is
//   left out when there is none; related ids keep the producer's order.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/community_mods/mod_records.hpp"
#include "content_rules/mods_catalog.hpp"
#include "core/base/program_version.hpp"
#include "core/json/writer.hpp"

namespace ridod::mod_operations {

using community_mods::Entry;
using content_rules::ModEntry;

enum class ModBlockReason : std::uint8_t {
  game_running = 0,
  consent = 1,
  build_not_listed = 2,
  unverified = 3,
  incompatible = 4,
  conflict = 5,
  external_file = 6,
  dependency_missing = 7,
  dependency_version = 8,
  dependency_cycle = 9,
  dependency_disabled = 10,
  foreign_runtime = 11,
  foreign_dwmapi = 12,
  not_integrated = 13,
  needs_lanternhall_update = 14,
  failed = 15,
};
std::string_view mod_block_reason_word(ModBlockReason reason);

enum class ModRowState : std::uint8_t { not_installed, disabled, active, pending, unsupported_build, blocked, unknown };
std::string_view mod_row_state_word(ModRowState state);

enum class ModCompatibility : std::uint8_t { adapted, incompatible, unverified };
std::string_view mod_compatibility_word(ModCompatibility compatibility);

struct ModStatusRow {
  std::string mod_id;
  std::optional<std::string> name;
  std::optional<std::string> installed_version;
  bool desired_enabled = false;
  bool applied_enabled = false;
  std::optional<community_mods::ModAction> pending_action;
  ModRowState state = ModRowState::not_installed;
  std::optional<ModBlockReason> reason;
  std::vector<std::string> related_mod_ids;
  ModCompatibility compatibility = ModCompatibility::unverified;
  bool unverified_override = false;
  bool has_update = false;
  std::optional<std::int32_t> os_code;
  bool effective = false;  // not written
};

// A game mod an external tool places, named "<id>-mod".
struct ToolMod {
  std::string name;
  std::string folder;
  // Its folder's name below the runtime's mod folder.
  std::string folder_name;
};

// What a blocking step knows of the root's surroundings.
struct ModOperationContext {
  bool consent = false;
  bool game_running = false;
  std::optional<std::string> build_id;
  // The runtime inspection: with `file_plan` the plan's state code (0
  // waiting, 1 placed, 2 repairing); else 0 none, 3 not inspected, 4
  // blocked, 5 failed.
  bool file_plan = false;
  std::uint8_t inspection_state = 0;
  std::uint8_t inspection_reason = 0;
  std::optional<std::int32_t> inspection_os_code;
  bool game_tool_installed = false;
  std::vector<ToolMod> tool_mods;
};

using Runtimes = std::vector<std::pair<std::string, std::string>>;

struct RowInputs {
  std::vector<ModEntry> mods;
  std::vector<Entry> root_entries;
  Runtimes runtimes;
  ModOperationContext context;
  std::set<std::string> external_files;
};

// Dot-separated decimal versions; none when either does not parse.
std::optional<int> compare_dotted_versions(std::string_view a, std::string_view b);
// Semantic Versioning 2.0.0 order (build metadata ignored): whether the
// catalogue offers a newer version. When either text is no such version
// the answer is no and one line "[mods] version comparison skipped:
// installed=<a>, catalog=<b>: <why>" goes to the error stream.
bool is_catalog_version_newer(std::string_view installed, std::string_view offered);
std::optional<ModBlockReason> check_mod_integration_gate(const ModEntry& entry, const Runtimes& runtimes,
                                                         std::string_view version = program_version);
bool mod_requires_transitively(const std::vector<ModEntry>& mods, const std::string& from, const std::string& target,
                               std::set<std::string>& visited);

std::vector<ModStatusRow> resolve_mod_row_states(const RowInputs& inputs);

void write_mod_status_rows(json::Writer& w, const std::vector<ModStatusRow>& rows);
std::string write_mod_status_rows_text(const std::vector<ModStatusRow>& rows);

}  // namespace ridod::mod_operations

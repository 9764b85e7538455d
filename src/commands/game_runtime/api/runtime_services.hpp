// What the game runtime's commands and automation take from the program
// around them, as one record of hooks. Tests hand in their own; the
// program's composition of the runtime builds its own from the external
// tools' state, the data folders, the transfer engine, the report store,
// the consent files, the account link and the shell's events.
//
// The external tools' install registry keeps runtime work and tool
// installs apart: `runtime_not_installing` gives a registration that the
// caller holds for the whole operation (refused while a tool installs or
// the program exits), and an automatic removal is admitted by the tools'
// removal guard (`admit_automatic_removal`), which holds the runtime
// operation permit and that registration for the removal's whole length.
//
// Three hooks are services another part of the program owns:
// - `hand_off_quit`: asks a tool's running processes to quit (the tools'
//   own hand-off: a quit request, ten seconds, then ended) and names those
//   still running, so a removal stops rather than removing a tool from
//   under itself;
// - community mods: a root the community-mods state names, or an
//   unfinished community-mod transaction, belongs to the community-mod
//   operations: `community_mods_operation` runs one of the runtime kind
//   there (unset: such a root is refused with
//   `community_mods_unavailable_text`);
// - `release_tool_account_link`: the account link's release of a removed
//   tool, so its token does not outlive it in the keyring.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content_rules/address_rules.hpp"
#include "content_rules/runtime_profiles.hpp"
#include "content_rules/tools_manifest.hpp"
#include "core/base/failure.hpp"
#include "core/base/result.hpp"
#include "core/json/value.hpp"

namespace ridod::runtime_api {

inline constexpr std::string_view community_mods_unavailable_text = "社区 Mod 操作暂不可用，未处理这个游戏目录";

// One failed operation worth an error report.
struct RuntimeReport {
  std::string op;
  std::string code;
  std::string message;
  std::optional<std::string> game;
  std::optional<std::string> root;
};

// The values of a tool's uninstall entry that the removal reads.
struct UninstallEntry {
  std::optional<std::string> display_version;
  std::optional<std::string> install_location;
};
enum class UninstallEntryFailure : std::uint8_t { absent, unreadable };

// What holds a runtime operation's claims until it is dropped.
using RuntimeHold = std::shared_ptr<void>;

// Why an automatic removal was not run; the names are the page's.
enum class SkipReason : std::uint8_t {
  already_tried,
  operation_busy,
  job_busy,
  frontend_busy,
  game_running,
  not_eligible,
  probe_failed,
  request_failed,
  guard_failed,
  failure_limit,
  history_unreadable,
  state_unavailable,
  retry_exhausted,
};

struct RuntimeServices {
  // Runs a community-mod operation of the runtime kind on a root that has
  // community mods: the root's runtime state after it, or its text.
  std::function<Result<RuntimeStatus, std::string>(std::string_view game, std::string_view root)>
      community_mods_operation;
  // Settles an unfinished community-mod transaction of a root without
  // waiting for the operation slot: true when the slot is taken elsewhere,
  // false once settled, the recovery's status when it fails (unset: the
  // ensure's community-mod operation settles it).
  std::function<Result<bool, RuntimeStatus>(std::string_view game, std::string_view root)> settle_mod_transaction;
  // Settles the unfinished community-mod transaction of every root of a
  // game before the runtime leaves them, any running process of the game
  // stopping it: true when the mods' operation slot is taken elsewhere,
  // false once settled, the first root's failure otherwise (unset: such a
  // transaction refuses the removal).
  std::function<Result<bool, RuntimeStatus>(std::string_view game)> settle_mod_transactions_of_game;
  // Settles the unfinished community-mod transaction of every root of a
  // game before the runtime's restore, each root's game files put back only
  // while the game does not run from that root: true when the mods'
  // operation slot is taken elsewhere, false once settled, the first root's
  // failure otherwise (unset: such a transaction refuses the restore).
  std::function<Result<bool, RuntimeStatus>(std::string_view game)> settle_mod_transactions_at_each_root;
  // The tools catalogue's entries (empty when none can be had).
  std::function<std::vector<content_rules::ToolEntry>()> tool_entries;
  // The install folder of a tool's app when it is installed (its uninstall
  // entry leads to its executable); none otherwise.
  std::function<std::optional<std::filesystem::path>(const content_rules::ToolEntry&)> installed_tool_folder;
  // The catalogue's runtime profiles, or the load's text.
  std::function<Result<std::vector<content_rules::RuntimeProfile>, std::string>()> runtime_profiles;
  // Which download addresses a usable allow-list may name.
  content_rules::ManifestPolicy policy;
  std::function<Result<RuntimeHold, std::string>()> runtime_not_installing;
  std::function<bool()> consent_recorded;
  std::function<void(std::string_view event, json::Value payload)> emit;
  std::function<void(const RuntimeReport&)> report;
  // Adds a game folder to what logs and reports redact.
  std::function<void(std::string_view root)> remember_redaction;
  std::function<void(std::string_view line)> log;
  // One resumable download into `folder` under `file_name`: the finished
  // file or the engine's text.
  std::function<Result<std::filesystem::path, std::string>(const std::filesystem::path& folder,
                                                           const std::string& file_name, const std::string& url,
                                                           const std::string& sha256, std::uint64_t size)>
      download;
  std::function<Result<std::filesystem::path, std::string>()> local_data_folder;
  std::function<Result<std::filesystem::path, std::string>()> roaming_data_folder;
  std::function<Result<std::filesystem::path, std::string>()> ledger_path;
  // The executable-hash cache folder; none until the setup fixes it.
  std::optional<std::filesystem::path> exe_cache_folder;
  // Now, as RFC 3339 UTC text in whole seconds ending in "Z" (the tools'
  // facts files); unset: the system clock.
  std::function<std::string()> now_text;

  // ---- the removal of an external tool
  std::function<Result<UninstallEntry, UninstallEntryFailure>(std::string_view key)> read_uninstall_entry;
  std::function<bool(const content_rules::ToolEntry&)> tool_entry_current;
  std::function<Result<std::vector<std::uint32_t>, std::string>(const content_rules::ToolEntry&)> hand_off_quit;
  std::function<Result<void, std::string>(const content_rules::ToolEntry&, bool purge, std::chrono::seconds limit)>
      run_uninstaller;
  // Releases what the Path of Exile account link handed the tool in the
  // local data folder (its owner stamp, its status, its keyring item, its
  // name in the link record), after its uninstaller succeeded and before
  // its data is purged; an id that is not a tool id releases nothing, and a
  // failure is only logged. Unset: nothing is released.
  std::function<void(const std::filesystem::path& local, std::string_view tool_id)> release_tool_account_link;
  // Admits one automatic removal of a tool and holds what it took (the
  // tool's "under way" mark, the runtime operation permit, the runtime
  // registration) until dropped; a refusal took nothing. Unset: every
  // automatic removal is refused as `guard_failed`.
  std::function<Result<RuntimeHold, SkipReason>(std::string_view id)> admit_automatic_removal;
  // Marks the tool's automatic removal tried in this run; true when it was
  // not before. Unset: never marked.
  std::function<bool(std::string_view id)> mark_automatic_removal_tried;
  std::function<std::vector<std::filesystem::path>(std::string_view game)> watched_roots;
  // Whether a game process runs (any folder): none when the game has no
  // process rule or the process list fails.
  std::function<Result<bool, std::string>(std::string_view game)> game_processes_running;
};

}  // namespace ridod::runtime_api

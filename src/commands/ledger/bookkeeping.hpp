// Keeping the install ledger true while an install writes into a game
// folder, and the questions other features ask of it.
//
// Everything here works on a ledger the caller holds in memory (it reads
// the file, holds the game-file lock while it changes the record, and
// saves it) and never reads or writes the ledger file itself.
//
// What this unit promises:
// - Before a target is overwritten, `replace_ledger_entry_for_install`
//   makes sure one entry records it and that its original content sits in
//   the ".bak" sibling, never taking this program's own content for an
//   original. After the write, `refresh_recorded_file_digest` records what
//   was written and marks the entry committed.
// - `check_ledger_records_in_root` changes nothing: it refuses a ledger
//   whose records for an install point outside the install folder, through
//   a link, or at a backup not named after its file.
// - Queries (`ledger_has_install`, `detect_install_drift`) never fail: a
//   file that cannot be examined counts as changed.
// - A game key is compared exactly; install folders through
//   `paths_equal_for_game`, file paths through `paths_equal_normalized`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ledger/file_checks.hpp"
#include "commands/ledger/ledger_records.hpp"
#include "core/base/result.hpp"

namespace ridod::ledger {

inline constexpr std::string_view backup_out_of_bounds_text = "备份记录越界，未还原";
inline constexpr std::string_view poe2_intent_out_of_bounds_text = "PoE2 备份意图越界";
inline constexpr std::string_view dir_record_is_root_text = "目录记录不能是安装根";
inline constexpr std::string_view already_cleared_note = "；之前装的已经清掉，这次的没装上";
inline constexpr std::string_view stopped_before_note = "（装之前就停了，游戏文件没动）";
inline constexpr std::string_view restore_first_category = "旧汉化需要先还原:";
inline constexpr std::string_view poe2_intent_missing_text = "PoE2 备份意图缺失";

enum class MustExist { yes, no };

bool entry_of_install(const Entry& e, std::string_view game, std::string_view root);
bool dir_of_install(const DirEntry& d, std::string_view game, std::string_view root);
bool empty_dir_of_install(const EmptyDir& d, std::string_view game, std::string_view root);

Result<void, std::string> check_ledger_records_in_root(const Ledger& ledger, std::string_view game,
                                                       std::string_view root);

Result<void, std::string> replace_ledger_entry_for_install(std::vector<Entry>& entries, std::string_view game,
                                                           std::string_view root, const std::filesystem::path& target,
                                                           const std::optional<Fp>& new_content,
                                                           const std::optional<std::string>& game_version,
                                                           MustExist must_exist);
void refresh_recorded_file_digest(Ledger& ledger, const std::filesystem::path& target);
// The same, for a target the caller has just read back and found to hold
// content of this fingerprint: it is recorded without hashing the file
// again, unless the file's size says it changed since.
void refresh_recorded_file_digest(Ledger& ledger, const std::filesystem::path& target, const Fp& read_back);
void ledger_entry_for_install_or_insert(Ledger& ledger, std::string_view game, std::string_view root,
                                        const std::filesystem::path& target);
void reset_ledger_entry_record(std::vector<Entry>& entries, std::size_t index);
Result<void, std::string> drop_ledger_entry_and_backup(Ledger& ledger, std::string_view game, std::string_view root,
                                                       const std::filesystem::path& target);
std::optional<std::string> describe_untracked_install_state(const Ledger& ledger, std::string_view root,
                                                            const std::filesystem::path& target,
                                                            const std::optional<Fp>& expected);
Result<std::filesystem::path, std::string> record_poe2_backup_intent(Ledger& ledger, std::string_view root,
                                                                     const std::filesystem::path& index);
Result<void, std::string> clear_poe2_backup_intent(Ledger& ledger, const std::filesystem::path& index);
bool poe2_backup_pending_for(const Ledger& ledger, std::string_view root, const std::filesystem::path& index);

bool ledger_has_install(const Ledger& ledger, std::string_view game, std::string_view root);
bool ledger_has_records_outside(const Ledger& ledger, std::string_view game, std::string_view root,
                                const std::vector<std::string>& paths);
std::uint64_t detect_install_drift(const Ledger& ledger, std::string_view game, std::string_view root);

// ---- services the runtime and other installs use ----
// Records a file an install wrote (a new entry without backup when none
// records it), then refreshes its written state.
void record_written_file_in_ledger(Ledger& ledger, std::string_view game, std::string_view root,
                                   const std::filesystem::path& file);
// The same, with the fingerprint of the content the file was read back with.
void record_written_file_in_ledger(Ledger& ledger, std::string_view game, std::string_view root,
                                   const std::filesystem::path& file, const Fp& read_back);
// The recorded backup of a file of the install, or none.
std::optional<std::filesystem::path> find_ledger_backup_path(const Ledger& ledger, std::string_view game,
                                                             std::string_view root,
                                                             const std::filesystem::path& file);
// Records a folder the install created to hold files (and drops it from
// the deferred list).
void record_created_empty_dir(Ledger& ledger, std::string_view game, std::string_view root,
                              const std::filesystem::path& folder);

// Replaces, in each list, the records of (key, root) by the saved
// ledger's records of the same key and root, appended at the end; the
// receipts stay as they are.
void restore_ledger_records_for_root(Ledger& current, const Ledger& saved, std::string_view game,
                                     std::string_view root);

// A ledger holding copies of only the records of (key, root): entries,
// created folders, empty and deferred folders; no receipts.
Ledger copy_ledger_records_for(const Ledger& ledger, std::string_view game, std::string_view root);

struct GameRoot {
  std::string game;
  std::string root;
  friend bool operator==(const GameRoot&, const GameRoot&) = default;
};
// The distinct (game, root) pairs the ledger names, in the order first
// met; a Lost Ark root ending in its game-data folder counts as its parent.
std::vector<GameRoot> collect_distinct_game_roots(const Ledger& ledger);

}  // namespace ridod::ledger

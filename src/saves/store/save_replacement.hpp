// The all-or-nothing replacement of a game's save folders.
//
// What the unit promises:
// - Live save folders move only by `move_save_folder_guarded`: before each
//   attempt both parent folders must still be the folders first seen
//   (device and inode), the caller's currency check must hold, the source
//   must be a plain folder measuring exactly as expected and the
//   destination must not exist; the move never replaces (renameat2 with
//   RENAME_NOREPLACE, both parents flushed) and is never a copy (a move to
//   another file system fails and is not retried). It goes by both parent
//   folders held open from the top of the file system down, links refused
//   on the way (held_folder.hpp), and the held folders must be the ones
//   first seen: a folder on either path swapped for a link after the
//   check redirects nothing, the move lands where the check looked (paths
//   are absolute). Only a sharing or lock
//   violation (32, 33; an access denial the in-use probe explains) is
//   retried, after 25, 50 and 100 ms.
// - `apply_save_replacement` moves each target to "original"/K and
//   "replacement"/K into its place, verifies the whole set against the
//   journal's `after` and only then rewrites the journal committed.
// - `roll_back_save_replacement` plans every move back to `before` from
//   what it measures, refusing before any move when a target is in a state
//   the forward step cannot leave, so it can be run again after a crash at
//   any point; it moves what stands at a target to "unused"/K.
// - `replace_save_set` writes the pending journal before the first live
//   folder moves; a failure before that removes the new work folder, a
//   failure after it rolls back (outcome 1 or 2) or leaves the journal
//   pending for the next start (3 or 4). The targets are measured once
//   before the journal, after the fill, and must then be what the caller
//   measured them to be (`expected_now`), which is also the journal's
//   `before`: the caller's own measurement is not taken again first.
//
// Crash points (test builds): "save-replace.work-folder" (work folder
// made, nothing else), "save-replace.replacement" (replacement filled, no
// journal), "save-replace.journal" (pending journal written),
// "save-replace.original-moved" and "save-replace.replacement-moved" (after
// each move of a target), "save-replace.committed" (journal committed),
// "save-rollback.moved" (after each move of a rollback),
// "save-rollback.rolled-back" (journal rewritten rolled back). One more,
// "save-move.held", is reached in each guarded move once both parent
// folders are held and checked, just before the move: a test holds a move
// there.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "saves/store/save_error.hpp"
#include "saves/store/save_journal.hpp"
#include "saves/store/save_tree.hpp"

namespace ridod::saves {

inline constexpr std::string_view crash_replace_work_folder = "save-replace.work-folder";
inline constexpr std::string_view crash_replace_filled = "save-replace.replacement";
inline constexpr std::string_view crash_replace_journal = "save-replace.journal";
inline constexpr std::string_view crash_replace_original_moved = "save-replace.original-moved";
inline constexpr std::string_view crash_replace_replacement_moved = "save-replace.replacement-moved";
inline constexpr std::string_view crash_replace_committed = "save-replace.committed";
inline constexpr std::string_view crash_rollback_moved = "save-rollback.moved";
inline constexpr std::string_view crash_rollback_rolled_back = "save-rollback.rolled-back";
inline constexpr std::array<std::string_view, 8> save_replace_crash_points = {
    crash_replace_work_folder,  crash_replace_filled,      crash_replace_journal, crash_replace_original_moved,
    crash_replace_replacement_moved, crash_replace_committed, crash_rollback_moved, crash_rollback_rolled_back};

inline constexpr std::string_view crash_guarded_move_held = "save-move.held";

inline constexpr std::array<std::chrono::milliseconds, 3> guarded_move_delays = {
    std::chrono::milliseconds(25), std::chrono::milliseconds(50), std::chrono::milliseconds(100)};

struct SaveSet {
  std::string game_key;
  std::vector<SaveTarget> targets;
  bool pair = false;  // the GTA6 "saves" and "storage" pair
};

// Answers nothing while the operation still belongs to the same install,
// scope and account and the game is not running.
using CurrencyCheck = std::function<SaveResult<void>()>;

// "gta6": 2 for a folder named exactly "saves", 1 otherwise; other games 0.
SaveWalkMode walk_mode_of_target(std::string_view game_key, const std::filesystem::path& folder);

// The in-use probe: walks one or two trees (at most 1024 entries, depth
// below 16) and reports a sharing or lock violation met when opening an
// entry for deletion; nothing whenever the walk cannot end cleanly. Linux
// has no such sharing rule: the fault seam (remove) is its only source.
std::optional<IoError> find_in_use_entry_in_trees(const std::filesystem::path& first,
                                                  const std::optional<std::filesystem::path>& second);

SaveResult<void> move_save_folder_guarded(const std::filesystem::path& source,
                                          const std::filesystem::path& destination, SaveWalkMode mode,
                                          const std::optional<Tree>& expected, const CurrencyCheck& check);

// Each target measured in its walk mode.
SaveResult<RootTreeMap> measure_save_set_trees(const SaveSet& set);

struct ApplyContext {
  Journal journal;
  const SaveSet& set;
  std::filesystem::path work_folder;
  CurrencyCheck check;
  std::filesystem::path journal_path;
};
SaveResult<void> apply_save_replacement(ApplyContext context);

SaveResult<void> roll_back_save_replacement(const SaveSet& set, const std::filesystem::path& work_folder,
                                            const Journal& journal, const CurrencyCheck& check);

enum class SaveOutcome : std::uint8_t {
  committed = 0,
  rolled_back = 1,
  rolled_back_in_use = 2,
  pending = 3,
  pending_in_use = 4,
};

enum class SettleOutcome : std::uint8_t { committed = 0, rolled_back = 1, pending = 3, none = 255 };

SaveResult<SettleOutcome> roll_back_pending_save_journal(const SaveSet& set, const std::filesystem::path& journal_path,
                                                         const CurrencyCheck& check);

// Fills "replacement" so that it holds, for every key whose `after` is a
// tree, an entry of that content.
using FillReplacement = std::function<SaveResult<void>(const std::filesystem::path& replacement_folder)>;

struct ReplacementRequest {
  std::string operation_id;
  RootTreeMap expected_now;  // what the caller has just measured the targets to be
  RootTreeMap after;         // what they must measure once replaced
  FillReplacement fill;
  CurrencyCheck check;
  // Runs after the fill and the last checks, just before the journal is
  // written (a marker to discard, the scope's locks to take).
  std::function<SaveResult<void>()> final_step;
};

// The transaction frame shared by every replacement: checks, the work
// folder, the fill, the pending journal, the apply and, on failure, the
// rollback. An existing journal gives `pending` and touches nothing.
SaveResult<SaveOutcome> replace_save_set(const SaveSet& set, const std::filesystem::path& journal_path,
                                         const ReplacementRequest& request);

}  // namespace ridod::saves

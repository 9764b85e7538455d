// Moves in game and save folders that the player, the game or another
// program may touch at the same time: check that everything is still
// exactly as recorded, move with the system's move call, and retry a few
// times while the file is only briefly in use, checking again before every
// try. The sleeps block the calling thread; callers run these on blocking
// workers and hold their own locks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/failure.hpp"
#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "core/fs/path_safety.hpp"
#include "core/fs/save_tree.hpp"
#include "platform/fs.hpp"

namespace ridod::fs {

// Refusals of a guarded operation, which the callers map to their own codes
// and texts.
enum class MoveRefusal {
  changed,         // something is no longer as recorded
  stale,           // the caller's still-current check answered no
  invalid_path,    // a path without parent folder or file name
  not_restorable,  // a save path missing from the records, or a restore that did not restore
};

// A refusal, the failure of a check (a link refusal, a tree check), or the
// operating-system error of the move itself (only these are retried).
using GuardedFailure = std::variant<MoveRefusal, RuntimeStatus, IoError>;
using GuardedResult = Result<void, GuardedFailure>;

// A check run before every try; it returns nothing when the move may go on.
using GuardedCheck = std::function<GuardedResult()>;

// Sleeps before the second, third and fourth try. Only codes 32 (sharing
// violation) and 33 (lock violation) lead to another try.
inline constexpr std::array<std::chrono::milliseconds, 3> guarded_retry_delays = {
    std::chrono::milliseconds(25), std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
inline constexpr int guarded_max_tries = 4;

bool is_refusal(const GuardedFailure& failure, MoveRefusal refusal);
// The code of an operating-system error of the move, if that is what failed.
std::optional<std::int32_t> guarded_os_code(const GuardedFailure& failure);

enum class MoveKind { replace, no_replace };
// Which trees are searched for links when the move is refused with access
// denied, so a link inside the tree is reported instead of the access error.
enum class TreeCheckOnDenied { none, source, source_and_destination };

// Whether a move flushes the folders it changed (write-through), or leaves
// that to a caller that moves a batch of files and then flushes once.
enum class FolderFlush { after_move, by_caller };

// One move try: refuses links on both chains, then moves (write-through
// unless the caller flushes; only a replacing move may leave it).
GuardedResult move_entry_checked(const std::filesystem::path& from, const std::filesystem::path& to, MoveKind kind,
                                 TreeCheckOnDenied tree_check, FolderFlush flush = FolderFlush::after_move);

// Runs the pre-check and a replacing move under the retry schedule.
GuardedResult replace_file_guarded(const std::filesystem::path& source, const std::filesystem::path& destination,
                                   const GuardedCheck& pre_check, FolderFlush flush = FolderFlush::after_move);

struct ExpectedFile {
  std::uint64_t size = 0;
  std::string sha256_hex;
};

// What a blob move recorded at its start. Both files live in one folder.
struct BlobReplaceCheck {
  // The caller's still-current check; empty for none. False gives `stale`.
  std::function<bool()> still_current;
  // The caller's acceptance of the destination (its scan filter and, for
  // mods under the vantle runtime, the mod-location lookup); empty for
  // none. Its refusal is returned unchanged.
  std::function<GuardedResult(const std::filesystem::path& destination)> accept_destination;
  DirectoryIdentity folder_identity;
  std::filesystem::path source;
  platform::FileIdentity source_identity;
  std::filesystem::path destination;
  // None when the destination must not exist.
  std::optional<ExpectedFile> expected_destination;
};

// The pre-check of blob moves: still current, destination accepted, both
// folders and the source as recorded, the destination's size and digest as
// expected (or absent); then the destination's read-only attribute is
// cleared.
GuardedResult check_blob_replace_still_valid(const BlobReplaceCheck& check);

// True when the file (links refused) has the identity.
Result<bool, RuntimeStatus> is_same_file_identity(const std::filesystem::path& path,
                                                  const platform::FileIdentity& expected);

// Verifies the staged file (size and digest; a folder or link is `changed`),
// flushes it through `staged_writer` (the handle it was written with; when
// that is not open, through the checking handle), then replaces the final
// file in the blob folder with it under the retry schedule and the pre-check
// of `check`.
GuardedResult promote_verified_blob(const std::filesystem::path& blob_folder, const std::filesystem::path& staged,
                                    const std::filesystem::path& final_path, const ExpectedFile& expected,
                                    const BlobReplaceCheck& check, platform::File staged_writer = {});

// Moves a save tree without replacing anything, while both parent folders,
// the source tree (`expected`, or nothing) and the caller's check hold.
GuardedResult move_tree_if_unchanged(const std::filesystem::path& source, const std::filesystem::path& destination,
                                     SaveTreeMode mode, const std::optional<SaveTree>& expected,
                                     const GuardedCheck& still_current);

// One save path to restore and the live location it belongs to.
struct RestoreEntry {
  std::string save_path;  // relative, "/"-separated
  std::filesystem::path live_location;
};

struct OriginalState {
  bool existed = false;
  std::optional<SaveTree> tree;
};

struct ReplacementState {
  bool in_place = false;
  std::optional<SaveTree> tree;
};

struct ExpectedStateMaps {
  std::map<std::string, OriginalState> originals;
  std::map<std::string, ReplacementState> replacements;
};

// Puts the original saves back from a replacement workspace ("original"
// copies move back, replaced content moves to "unused"). Plans completely
// before it moves anything; the final state must equal the originals.
GuardedResult restore_originals_from_workspace(const std::vector<RestoreEntry>& entries,
                                               const std::filesystem::path& workspace, std::string_view game_key,
                                               const ExpectedStateMaps& expected, const GuardedCheck& still_current);

}  // namespace ridod::fs

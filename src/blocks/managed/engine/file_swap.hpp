// Moving one game file from one recorded content to another, and storing
// contents in the installation's blob store, without ever publishing a byte
// that was not checked.
//
// What this unit promises:
// - `read_regular_file_exact` stamps a file from one handle, reading at most
//   one byte more than its size: missing is none, a folder or a size that
//   changes while read is `Conflict(external_change)`, 2^53 bytes or more
//   `InvalidPlan`, a link on the path is refused.
// - `publish_verified_copy` is the hashing copy: the source is read once,
//   written into the temporary file while hashed, compared with the expected
//   stamp (a longer source fails the size comparison instead of being cut),
//   flushed, and moved over the target only while the parent folder and the
//   temporary file are still the ones it created, the game is idle and the
//   target still holds the expected content. A move refused with a sharing
//   or lock violation (32, 33) is tried again after 25, 50 and 100 ms; four
//   tries in all. The temporary file is held open from its making to its
//   move, so the identity it is compared by is the drive's for it even
//   where the drive numbers only the files held open (exFAT through FUSE).
// - Temporary files are ".ridod-<token>.tmp" beside their target. A failed
//   copy removes its own temporary file only while folder and file are
//   provably the ones it created.
// - `swap_managed_file` checks the target holds `from` before and `to`
//   after; a target already at `to` but not at `from` fails, so a swap never
//   succeeds by accident.
// - A plug-in's own write is refused while a second copy of its mod stands
//   where the runtime would load it too; a rollback putting back the file's
//   own `before` bytes (`ModCopies::as_before`) adds no copy and is never
//   refused for one, so it reads no LocalAppData at all.
// - Durability is the caller's choice per copy (`CopyDurability`): a copy
//   that must outlive a power cut is flushed before its move and its folder
//   after it, either here, one file at a time, or, for a batch of swaps, by
//   the caller between `prepare_swap` and `finish_swap` (each file with
//   its own flush, `flush_files_together`) and after the batch's moves; a
//   scratch copy that only this run reads again, and
//   checks again while reading it, is never flushed.
//
// Crash points (test builds): "managed.swap.after-temp-flush.<tag>" once the
// temporary file is flushed, "managed.swap.after-replace.<tag>" once it
// replaced the target; the tag is the caller's (the transaction passes the
// change's position).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/managed/engine/managed_error.hpp"
#include "blocks/managed/engine/managed_paths.hpp"
#include "blocks/managed/engine/managed_records.hpp"
#include "platform/fs.hpp"

namespace ridod::managed {

inline constexpr std::string_view crash_swap_after_temp_flush = "managed.swap.after-temp-flush";
inline constexpr std::string_view crash_swap_after_replace = "managed.swap.after-replace";
inline constexpr std::size_t hashing_copy_buffer_size = 1 << 20;

// The checks a write repeats between files: the game must not run, and the
// page's permit must still hold. Empty functions pass.
struct WriteGuards {
  std::function<bool()> game_idle;
  std::function<bool()> permit_holds;
  bool idle() const { return !game_idle || game_idle(); }
  bool permitted() const { return !permit_holds || permit_holds(); }
};

ManagedResult<std::optional<FileStamp>> read_regular_file_exact(const std::filesystem::path& path);

// What the replacement must still find at the target: a content, or nothing.
using ExpectedTarget = std::optional<FileStamp>;

enum class CopyDurability : std::uint8_t {
  // Flushed before its move, the move written through: a copy recovery
  // may need after a power cut (a backup, a game file).
  flushed,
  // Its write-back started; the caller flushes it before the move and its
  // folder after the move, a batch of files at a time.
  flushed_by_caller,
  // Never flushed: read again only by this run, which verifies it while
  // reading (a staged file, a new content on its way into the game folder).
  scratch,
};

// Copies `source` to `target` through a fresh temporary sibling named by
// `temp_path`, verified against `expected`; `before_replace` runs before
// every try of the move (its error ends the call).
struct PublishJob {
  std::filesystem::path source;
  FileStamp expected;
  std::filesystem::path temp_path;
  std::filesystem::path target;
  ExpectedTarget target_content;
  std::function<ManagedResult<void>()> before_replace;
  std::string crash_tag;
  CopyDurability durability = CopyDurability::flushed;
};
ManagedResult<void> publish_verified_copy(const PublishJob& job);

// Places a verified copy of `source` at `target`; idempotent while target
// and source both hold `expected`. A target with other content is
// `InconsistentState`. A `flushed` placement that finds the copy already
// there flushes it and its folder, since a scratch copy may have put it
// there.
ManagedResult<void> place_verified_copy(const std::filesystem::path& source, const std::filesystem::path& target,
                                        const FileStamp& expected,
                                        CopyDurability durability = CopyDurability::flushed);

// Stores `source` as the blob named by the expected digest.
ManagedResult<void> store_blob(const std::filesystem::path& install_dir, const std::filesystem::path& source,
                               const FileStamp& expected, CopyDurability durability = CopyDurability::flushed);
// Moves a staged file, whose bytes were checked against `expected` as they
// were written, into the blob store as its scratch copy: the same stored
// file as `store_blob`'s scratch copy without a second copy of its bytes
// (they are checked once more as they are read into the game file). Where
// the store already holds the digest, that file is checked as `store_blob`
// checks it and the staged file is removed.
ManagedResult<void> move_staged_into_blob_store(const std::filesystem::path& install_dir,
                                                const std::filesystem::path& staged, const FileStamp& expected);
// The same for many staged files, in their order: the store's folder is
// refused, made and held once, so is each staging folder, and every staged
// file is moved by its name from its held folder into the held store (a
// link at its name refused, no way walked again); `on_moved` (when given)
// runs after each move. The failure returned is the first one met.
struct StagedFile {
  std::filesystem::path staged;
  FileStamp expected;
};
ManagedResult<void> move_staged_files_into_blob_store(const std::filesystem::path& install_dir,
                                                      const std::vector<StagedFile>& files,
                                                      const std::function<void()>& on_moved = {});
std::filesystem::path blob_path(const std::filesystem::path& install_dir, std::string_view sha256);
// The blob store held open, its way refused: a batch reads every blob by
// its name below it, so no blob's way is walked again.
ManagedResult<platform::Dir> hold_blob_store(const std::filesystem::path& install_dir);

// What a swap of a plug-in file asks of the mod's other copies.
enum class ModCopies : std::uint8_t {
  // A change's own write: no second copy of the mod may stand where the
  // runtime would load it too (it would load both).
  refused,
  // A rollback putting back the file's own `before` bytes: the file stood
  // there with them before the change, so no copy is added, whatever other
  // copies stand now (the player's, made before or since).
  as_before,
};

// Moves the change's game file from `from` to `to` (none: absent) using
// the blob of `to` as the source.
struct SwapContext {
  const Layout& layout;
  std::filesystem::path install_dir;
  std::string_view operation_id;
  const WriteGuards& guards;
  // The game's own LocalAppData, for the mod-location check of a plug-in.
  std::optional<std::filesystem::path> local_app_data;
  // A recovery of an older journal admits its changes by the rules it was
  // written under.
  JournalRules rules = JournalRules::current;
  ModCopies copies = ModCopies::refused;
  // The blob store held for a batch's reads (`hold_blob_store`); none: each
  // blob is opened by its path, its way refused first.
  const platform::Dir* blob_store = nullptr;
};
ManagedResult<void> swap_managed_file(const SwapContext& context, const Change& change,
                                      const std::optional<FileStamp>& from, const std::optional<FileStamp>& to,
                                      std::string_view crash_tag);

// One swap of a batch, split where the caller flushes the volume; the
// batch's `prepare_swap` and `check_swapped` calls may run on several
// threads at once, each touching only its own target and temporary file
// (inside a `FolderListingScope` shared with the calling thread's, each
// change of a folder bracketed by an `OwnFolderChange`). After
// `prepare_swap` the target was checked to hold `from` and, when `to` is
// present, a verified copy of its blob waits unflushed in the temporary
// file, held open. The caller flushes that file (`flush_prepared_together`),
// then `finish_swap` re-checks and moves it over the target (or deletes
// the target) without flushing the folder, and closes it; the caller
// flushes the folder `parent`, and `check_swapped` stamps the result. A
// failure of any step leaves the temporary file under its deterministic
// name for the recovery, unless the step removed its own.
//
// The temporary file is held from its making to its move because its
// identity is compared at the move: a drive that numbers its files as it
// meets them (exFAT through FUSE) gives a closed file another number once
// the system forgot it, and keeps a file's number, and its folder's, while
// a handle holds it. A batch therefore holds one handle a file; the caller
// bounds its batches by the handles the process may hold
// (`swap_batch_files_for`, transaction.hpp).
struct PreparedSwap {
  std::filesystem::path target;
  std::filesystem::path temp_path;  // empty when the target is to be deleted
  std::filesystem::path parent;
  platform::FileIdentity temp_identity;
  platform::FileIdentity parent_identity;
  platform::File temp_file;  // open until moved; none when deleting
};
ManagedResult<PreparedSwap> prepare_swap(const SwapContext& context, const Change& change,
                                         const std::optional<FileStamp>& from, const std::optional<FileStamp>& to);
ManagedResult<void> finish_swap(const SwapContext& context, const Change& change, PreparedSwap& prepared,
                                const std::optional<FileStamp>& from, const std::optional<FileStamp>& to,
                                std::string_view crash_tag);
ManagedResult<void> check_swapped(const PreparedSwap& prepared, const std::optional<FileStamp>& to);

// Flushes each of the files, every one with its own flush, several waiting
// at once: the file system commits the flushes that wait together in one
// journal commit, where one flush after another costs a commit (and a flush
// of the disk's cache) each. Every flush has returned when this does; the
// first failure is the answer. A handful of files is flushed on the calling
// thread alone.
ManagedResult<void> flush_files_together(const std::vector<std::filesystem::path>& paths);
// The same for a batch's temporary files, through the handles they are
// held by: no name is opened again.
ManagedResult<void> flush_prepared_together(std::vector<PreparedSwap>& prepared);
// The same for folders, each flushed with its entries: a batch's moves land
// in many folders, and each flush alone waits for a commit of its own.
ManagedResult<void> flush_folders_together(const std::vector<std::filesystem::path>& folders);

// Removes each of the files, several at once, and says nothing of a file
// that would not go (its callers leave that to the next clean-up). A
// removal waits while the file system gives the file's blocks back (on a
// volume that discards freed blocks, until the disk has taken the
// discard), and thousands of such waits one after another cost far more
// than the same removals side by side. A handful of files is removed on the
// calling thread alone.
void remove_files_together(const std::vector<std::filesystem::path>& paths);

}  // namespace ridod::managed

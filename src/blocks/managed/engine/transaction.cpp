#include "blocks/managed/engine/transaction.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "blocks/managed/engine/journal_progress.hpp"
#include "blocks/managed/engine/managed_paths.hpp"
#include "core/base/ordered_steps.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"
#include "platform/open_file_limit.hpp"
#include "platform/system.hpp"

namespace ridod::managed {

namespace {

using Kind = ManagedInstallError::Kind;
using payload::RestoreBlockerKind;

ManagedInstallError inconsistent() { return ManagedInstallError::of(Kind::inconsistent_state); }

std::filesystem::path journal_path(const ManagedInstallContext& context) { return context.install_dir / "active.json"; }
std::filesystem::path ledger_path(const ManagedInstallContext& context) { return context.install_dir / "ledger.json"; }
std::filesystem::path progress_path(const ManagedInstallContext& context) {
  return context.install_dir / journal_progress_name;
}

// A batch of swaps shares one line of the progress log, and its files are
// all written before the first is flushed, so the disk has most of them
// written when each flush asks: at most this many files, and no more bytes
// than the page cache should hold unflushed. The files of a started batch
// that were not yet swapped when a crash came are rolled back too, which
// finds their prior content and leaves them.
constexpr std::uint64_t swap_batch_bytes = std::uint64_t{256} << 20;

std::size_t batch_end(const std::vector<Change>& writes, std::size_t start, std::size_t batch_files) {
  std::size_t end = start;
  std::uint64_t bytes = 0;
  while (end < writes.size() && end - start < batch_files && (end == start || bytes < swap_batch_bytes)) {
    if (writes[end].after) bytes += writes[end].after->size;
    ++end;
  }
  return end;
}

ManagedResult<bool> exists_checked(const std::filesystem::path& path) {
  if (auto refused = fs::refuse_link_or_reparse_path(path); !refused) return fail(from_status(refused.error()));
  auto status = platform::metadata_no_follow(path);
  if (status) return true;
  if (status.error().is_not_found()) return false;
  return fail(from_io(status.error()));
}

// The verified copies of a batch's files, written beside their targets on
// the calling thread and a few helpers (each file's copy touches only its
// own target and temporary file); the failure returned is the one the
// batch's order meets first. Copies made past a failure stay under their
// deterministic names, inside the range the progress log marked started,
// for the recovery to remove.
ManagedResult<std::vector<PreparedSwap>> prepare_batch(const SwapContext& swap, const std::vector<Change>& writes,
                                                       std::size_t start, std::size_t end) {
  const auto listings = folder_listings_of_this_thread();
  // Copying and hashing contents the system holds in memory: the processor
  // sets the pace.
  return run_ordered_results(
      end - start,
      [&](std::size_t k) {
        const FolderListingScope shared(listings);
        const auto& write = writes[start + k];
        return prepare_swap(swap, write, write.before, write.after);
      },
      StepHelpers::more);
}

// Each moved file of a batch read back against its digest, several at once;
// the failure returned is the one the batch's order meets first.
ManagedResult<void> check_batch_swapped(const std::vector<PreparedSwap>& prepared, const std::vector<Change>& writes,
                                        std::size_t start) {
  // The files were just written, so they are read from memory.
  return run_ordered_results(
      prepared.size(), [&](std::size_t k) { return check_swapped(prepared[k], writes[start + k].after); },
      StepHelpers::more);
}

// The blobs of new contents that no write after `end` reads and no record
// keeps, for each batch: the batch's copies were their last readers, so
// they are removed while the batch is flushed and moved instead of all at
// the clean-up (a rollback restores from the backups alone). Kept: every
// change's `before` and every original the prior or the next state names.
class SpentBlobs {
public:
  SpentBlobs(const std::vector<Change>& writes, const Snapshot& prior, const Snapshot& next) : writes_(writes) {
    for (const auto* state : {&prior, &next}) {
      for (const auto& [key, record] : state->files) {
        if (record.original) kept_.insert(record.original->sha256);
      }
    }
    for (std::size_t i = 0; i < writes.size(); ++i) {
      if (writes[i].before) kept_.insert(writes[i].before->sha256);
      if (writes[i].after) last_read_[writes[i].after->sha256] = i;
    }
  }
  std::vector<std::string> read_last_by(std::size_t start, std::size_t end) const {
    std::vector<std::string> out;
    for (std::size_t i = start; i < end; ++i) {
      const auto& after = writes_[i].after;
      if (!after || kept_.contains(after->sha256) || last_read_.at(after->sha256) != i) continue;
      out.push_back(after->sha256);
    }
    return out;
  }

private:
  const std::vector<Change>& writes_;
  std::set<std::string> kept_;
  std::map<std::string, std::size_t> last_read_;
};

// Removes the named blobs below the held store on a thread of its own,
// beside the batch's flushes and moves; the removals of one folder wait
// for each other, so one thread does them as fast as several. A blob
// that would not go, or a thread that could not start, leaves the blobs
// to the clean-up's prune.
std::optional<std::jthread> remove_blobs_beside(const platform::Dir& store, std::vector<std::string> digests) {
  if (digests.empty()) return std::nullopt;
  try {
    return std::jthread([&store, digests = std::move(digests)] {
      for (const auto& digest : digests) (void)platform::remove_file_at(store, digest);
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

ManagedResult<void> lift(Result<void, RuntimeStatus> result) {
  if (!result) return fail(from_status(result.error()));
  return {};
}

// What a clean-up may find of the swaps' temporary files.
enum class SwapTemps : std::uint8_t {
  // A cut-off write or a rollback: any attempted file may have left one.
  may_remain,
  // A write that committed moved every one it made over its target.
  all_moved,
};

// Step 15 of a transaction and the end of every finished recovery.
ManagedResult<void> finish_cleanup(const ManagedInstallContext& context, const Decision& decision,
                                   const Snapshot& snapshot, SwapTemps temps) {
  if (decision.attempted > decision.files.size()) return fail(inconsistent());
  const std::size_t leftovers = temps == SwapTemps::may_remain ? decision.attempted : 0;
  for (std::size_t i = 0; i < leftovers; ++i) {
    auto target = strip_mods_root(context.layout, decision.files[i].path);
    if (!target) return fail(std::move(target).error());
    auto removed =
        fs::remove_regular_file_if_present(make_hashed_temp_path(*target, decision.operation_id, decision.files[i].path));
    if (!removed) return fail(from_file_error(removed.error()));
  }
  platform::crash_point(crash_cleanup_after_temps);
  RIDOD_TRY_VOID(lift(fs::retire_file(journal_path(context))));
  // Without its journal the log tells nothing; the next journal starts a
  // fresh one in any case.
  (void)platform::remove_file(progress_path(context));
  (void)prune_staging_and_blobs(context.install_dir, snapshot);
  return {};
}

// The checksum a journal's `priorChecksum` names and its rollback compares:
// of the ledger as written on disk, before any settling of an older form
// (`settle_previous_release_state`), or of `fresh` where none is written.
// The forward path and the rollback both take it here, so a change over a
// ledger of an older form always finds one of its two checksums. The
// rollback also takes the checksum of the settled state, which the
// previous release's forward path wrote.
ManagedResult<std::string> checksum_ledger_as_written(const ManagedInstallContext& context, const Snapshot& fresh) {
  auto written = read_managed_snapshot(ledger_path(context));
  if (!written) return fail(std::move(written).error());
  return checksum_snapshot(*written ? **written : fresh);
}

bool has_duplicate_paths(const std::vector<Change>& files) {
  std::set<std::string> seen;
  for (const auto& change : files) {
    // Component by component and without letter case, as the game folder
    // resolves them: "A/b" and "a/B" are one file.
    if (!seen.insert(path_key(change.path)).second) return true;
  }
  return false;
}

bool stamps_valid(const Change& change) {
  return (!change.before || is_valid_stamp(*change.before)) && (!change.after || is_valid_stamp(*change.after));
}

RecoveryOutcome outcome(RecoveryOutcome::Kind kind, std::string_view operation_id) {
  RecoveryOutcome out;
  out.kind = kind;
  out.operation_id = std::string(operation_id);
  return out;
}

// Steps 2 to 10 of the recovery, on a journal already known to be this
// operation's.
ManagedResult<RecoveryOutcome> roll_back_journal(const ManagedInstallContext& context, std::string_view operation_id,
                                                 const WriteGuards& guards) {
  const FolderListingScope listings;
  auto journal = read_managed_decision(journal_path(context));
  if (!journal) return fail(std::move(journal).error());
  if (!*journal) {
    auto state = load_managed_install_state(context);
    if (!state) return fail(std::move(state).error());
    (void)prune_staging_and_blobs(context.install_dir, *state);
    return outcome(RecoveryOutcome::Kind::not_journaled, operation_id);
  }
  Decision& decision = **journal;
  auto state = load_managed_install_state(context);
  if (!state) return fail(std::move(state).error());
  auto checksum = checksum_ledger_as_written(context, *state);
  if (!checksum) return fail(std::move(checksum).error());
  if (decision.scope != context.scope || decision.operation_id.empty() ||
      decision.attempted > decision.files.size()) {
    return fail(inconsistent());
  }
  if (*checksum == decision.next_checksum && state->last_operation == decision.operation_id) {
    RIDOD_TRY_VOID(finish_cleanup(context, decision, *state, SwapTemps::may_remain));
    return outcome(RecoveryOutcome::Kind::committed, decision.operation_id);
  }
  if (*checksum != decision.prior_checksum) {
    // The previous release took a journal's prior checksum over the state
    // the loader settled in memory, not over the ledger as written: where
    // the ledger is of an older form its journals name that checksum, and
    // they are this operation's as surely as today's are.
    auto settled = checksum_snapshot(*state);
    if (!settled) return fail(std::move(settled).error());
    if (*settled != decision.prior_checksum) return fail(inconsistent());
  }
  if (has_duplicate_paths(decision.files) ||
      !std::all_of(decision.files.begin(), decision.files.end(), stamps_valid)) {
    return fail(inconsistent());
  }
  // The journal's `attempted` counts every file that may have started; its
  // progress log, when there is one of this journal, narrows that to the
  // batches that did start. A journal written with `attempted` raised
  // before every file has no log and is taken as it stands.
  auto journal_checksum = checksum_decision(decision);
  if (!journal_checksum) return fail(std::move(journal_checksum).error());
  // A journal without a log of its own may be the previous release's:
  // its changes are put back by the rules they were written under.
  auto rules = JournalRules::current_or_previous_release;
  if (auto started = read_journal_progress(progress_path(context), *journal_checksum, decision.files.size())) {
    decision.attempted = std::min<std::uint64_t>(decision.attempted, *started);
    rules = JournalRules::current;
  }

  Receipt receipt;
  bool failed = false;
  // Every change goes back to its own `before` bytes: no copy of a mod is
  // added, so none is looked for, and no LocalAppData of the road's context
  // (the row's carries the game's, the start-up pass's none) changes the
  // answer.
  const SwapContext swap{context.layout, context.install_dir, decision.operation_id, guards, std::nullopt, rules,
                         ModCopies::as_before};
  for (std::size_t n = decision.attempted; n-- > 0;) {
    const Change& change = decision.files[n];
    if (!guards.idle()) return fail(ManagedInstallError::of(Kind::busy));
    auto target = strip_mods_root(context.layout, change.path);
    if (!target || refuses_journal_change(rules, context.layout, change)) {
      failed = true;
      continue;
    }
    auto removed =
        fs::remove_regular_file_if_present(make_hashed_temp_path(*target, decision.operation_id, change.path));
    if (!removed) {
      failed = true;
      continue;
    }
    auto current = read_regular_file_exact(*target);
    if (!current) {
      failed = true;
      continue;
    }
    bool restore = false;
    bool kept = false;
    if (!*current) {
      if (change.before) {
        restore = !change.after;
        kept = !restore;
      }
    } else if (same_content(*current, change.before)) {
      // Not started, or already back.
    } else if (change.after && same_content(*current, change.after)) {
      restore = true;
    } else {
      kept = true;
    }
    if (restore) {
      auto swapped = swap_managed_file(swap, change, *current, change.before, {});
      if (!swapped) {
        failed = true;
        continue;
      }
      platform::crash_point(indexed_crash_point(crash_recovery_after_restore, n));
    }
    if (kept) record_name_in_ordered_set(receipt, change.owner, RestoreBlockerKind::external_change);
  }
  if (failed) return outcome(RecoveryOutcome::Kind::recovery_incomplete, decision.operation_id);
  const bool any_kept = receipt.kept_count > 0;
  if (any_kept) {
    RIDOD_TRY_VOID(lift(write_managed_transaction_metadata(context.install_dir / "recovered.json",
                                                          RecoveryReceipt{context.scope, decision.operation_id, receipt})));
  }
  RIDOD_TRY_VOID(finish_cleanup(context, decision, *state, SwapTemps::may_remain));
  auto out = outcome(any_kept ? RecoveryOutcome::Kind::rolled_back_with_receipt : RecoveryOutcome::Kind::rolled_back,
                     decision.operation_id);
  if (any_kept) out.receipt = std::move(receipt);
  return out;
}

ManagedResult<Receipt> forward(const ManagedInstallContext& context, std::string_view operation_id,
                               const ManagedChangeSummary& expected, const std::vector<ManagedPlannedItem>& items,
                               const std::map<std::string, FileStamp>& accepted, const WriteGuards& guards) {
  // Each game folder is listed once for the whole transaction (and again
  // only when something else changes it).
  const FolderListingScope listings;
  // 1.
  if (operation_id.empty()) return fail(ManagedInstallError::of(Kind::invalid_plan));
  if (!guards.idle()) return fail(ManagedInstallError::of(Kind::busy));
  // 2. to 4. The change, computed again, must be the confirmed one. A
  // confirmed disabled-mod action is applied again, so its checks (every
  // file of a disabled mod still as written) hold at the moment of writing;
  // without one, the records of disabled mods are the prior state's, so a
  // summary that names others is no change this installation computes.
  auto computed = compute_managed_change(context, items, expected.next.selections, accepted,
                                         !expected.repair_backups.empty(), expected.signed_resources);
  if (!computed) return fail(std::move(computed).error());
  if (expected.pbz_change) RIDOD_TRY_VOID(apply_disabled_mod_action(context.layout, *computed, *expected.pbz_change));
  if (!(*computed == expected)) return fail(ManagedInstallError::conflict_of(ManagedConflictKind::external_change));
  const ManagedChangeSummary& summary = *computed;

  // 5. The folder.
  auto has_ledger = exists_checked(ledger_path(context));
  if (!has_ledger) return fail(std::move(has_ledger).error());
  if (!*has_ledger) RIDOD_TRY_VOID(lift(write_managed_snapshot(ledger_path(context), summary.prior)));
  auto has_marker = exists_checked(context.install_dir / "initialized");
  if (!has_marker) return fail(std::move(has_marker).error());
  if (!*has_marker) RIDOD_TRY_VOID(lift(fs::write_file_atomically(context.install_dir / "initialized", "1")));
  platform::crash_point(crash_after_ledger_init);
  (void)prune_staging_and_blobs(context.install_dir, summary.prior);

  // 6. New contents into the blob store. They need not outlive a power cut:
  // only this run reads them, into the game files, verifying every byte on
  // the way; a rollback restores from the backups of step 7 alone.
  std::set<std::string> after_digests;
  for (const auto& write : summary.writes) {
    if (write.after) after_digests.insert(write.after->sha256);
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    auto staging = write_staging_file(context.install_dir, operation_id, i);
    if (!staging) return fail(std::move(staging).error());
    RIDOD_TRY_VOID(stage_item_files(item, *staging));
    std::vector<StagedFile> staged;
    for (std::size_t n = 0; n < item.entries.size(); ++n) {
      const auto& entry = item.entries[n];
      if (entry.expectation.kind == ManagedFileExpectation::Kind::keep_existing) continue;
      if (!after_digests.contains(entry.target.sha256)) continue;
      staged.push_back(StagedFile{staged_entry_path(*staging, n), entry.target});
    }
    // Moved, not copied, and never flushed: the disk is never asked to
    // keep them.
    RIDOD_TRY_VOID(move_staged_files_into_blob_store(context.install_dir, staged,
                                                     [] { platform::crash_point(crash_after_staged_move); }));
  }
  // 7. The backups rollback restores from, each flushed (also one that
  // step 6 left unflushed under the same digest).
  for (const auto& write : summary.writes) {
    if (!write.before) continue;
    auto target = strip_mods_root(context.layout, write.path);
    if (!target) return fail(std::move(target).error());
    RIDOD_TRY_VOID(store_blob(context.install_dir, *target, *write.before));
  }
  // 8. Files the player changed, kept aside before they are repaired.
  for (const auto& [path, stamp] : summary.repair_backups) {
    auto target = strip_mods_root(context.layout, path);
    if (!target) return fail(std::move(target).error());
    auto backup = resolve_player_backup_path(context.install_dir, path, stamp.sha256);
    if (!backup) return fail(std::move(backup).error());
    RIDOD_TRY_VOID(place_verified_copy(*target, *backup, stamp));
  }
  platform::crash_point(crash_after_blobs);
  // Every new content is in the store now: it is held, its way refused, for
  // all the batches' reads, before anything is journaled.
  std::optional<platform::Dir> blob_store;
  if (!after_digests.empty()) {
    auto held = hold_blob_store(context.install_dir);
    if (!held) return fail(std::move(held).error());
    blob_store = std::move(*held);
  }
  // 9. and 10.
  RIDOD_TRY_VOID(check_change_premises(context.layout, summary));
  if (!guards.idle()) return fail(ManagedInstallError::of(Kind::busy));

  // 11. The journal. Its prior checksum is the ledger's as written (step 5
  // wrote one where there was none): an older form, which the loader
  // settled into `summary.prior` in memory only, keeps its own.
  const Snapshot next = committed_state(summary, operation_id);
  auto prior_checksum = checksum_ledger_as_written(context, summary.prior);
  if (!prior_checksum) return fail(std::move(prior_checksum).error());
  auto next_checksum = checksum_snapshot(next);
  if (!next_checksum) return fail(std::move(next_checksum).error());
  // `attempted` counts every file: the journal alone (read by a program
  // that knows no progress log, or with its log lost) rolls back all of
  // them, which leaves the ones that never started as they are.
  const auto& writes = summary.writes;
  const Decision decision = journal_of(context, summary, operation_id, *prior_checksum, *next_checksum);
  auto journal_checksum = checksum_decision(decision);
  if (!journal_checksum) return fail(std::move(journal_checksum).error());
  auto progress = JournalProgress::begin(progress_path(context), *journal_checksum);
  if (!progress) return fail(std::move(progress).error());
  RIDOD_TRY_VOID(lift(write_managed_decision(journal_path(context), decision)));
  platform::crash_point(crash_after_journal);

  // 12. The files, a batch at a time: the batch marked started in the log,
  // every file's verified copy written beside it, each flushed, the moves,
  // each folder that changed flushed once, then every result checked.
  SwapContext swap{context.layout, context.install_dir, operation_id, guards, context.local_app_data};
  if (blob_store) swap.blob_store = &*blob_store;
  const std::size_t batch_files = swap_batch_files_for(platform::open_file_limit());
  const SpentBlobs spent(writes, summary.prior, next);
  // Declared after the held store, so it is joined before the store is let go.
  std::optional<std::jthread> removing_spent;
  for (std::size_t start = 0; start < writes.size();) {
    const std::size_t end = batch_end(writes, start, batch_files);
    // A batch starts only while the game is idle and the permit holds;
    // every file asks both again before its move. (Asking them for every
    // file here, one after another with nothing between, gave the same
    // answer as many times, and the program's game-idle test reads every
    // running process.)
    if (!guards.idle()) return fail(ManagedInstallError::of(Kind::busy));
    if (!guards.permitted()) return fail(ManagedInstallError::of(Kind::revoked));
    RIDOD_TRY_VOID(progress->record(end));
    auto prepared = prepare_batch(swap, writes, start, end);
    if (!prepared) return fail(std::move(prepared).error());
    if (blob_store) {
      // The previous batch's removals end first.
      removing_spent.reset();
      removing_spent = remove_blobs_beside(*blob_store, spent.read_last_by(start, end));
    }
    // Every file of the batch was written before the first is flushed, so
    // the disk takes them together. Only these files are flushed: the
    // volume's other unflushed files (the scratch copies among them) are
    // never waited for.
    RIDOD_TRY_VOID(flush_prepared_together(*prepared));
    for (std::size_t i = start; i < end; ++i) {
      // Asked again before each change, so a game start or a withdrawn
      // permit stops the batch between two files.
      if (!guards.idle()) return fail(ManagedInstallError::of(Kind::busy));
      if (!guards.permitted()) return fail(ManagedInstallError::of(Kind::revoked));
      // The files before this one are in place, this one and the rest of
      // the batch written beside theirs.
      platform::crash_point(indexed_crash_point(crash_after_attempted, i));
      const auto& write = writes[i];
      RIDOD_TRY_VOID(finish_swap(swap, write, (*prepared)[i - start], write.before, write.after, std::to_string(i)));
    }
    std::set<std::filesystem::path> folders;
    for (const auto& one : *prepared) folders.insert(one.parent);
    RIDOD_TRY_VOID(flush_folders_together({folders.begin(), folders.end()}));
    RIDOD_TRY_VOID(check_batch_swapped(*prepared, writes, start));
    start = end;
  }
  removing_spent.reset();
  // 13. and 14. The commit.
  if (!guards.idle()) return fail(ManagedInstallError::of(Kind::busy));
  RIDOD_TRY_VOID(lift(write_managed_snapshot(ledger_path(context), next)));
  platform::crash_point(crash_after_commit);
  // 15. Clean-up; its errors leave only what the next prune removes.
  (void)finish_cleanup(context, decision, next, SwapTemps::all_moved);
  return summary.receipt;
}

}  // namespace

std::size_t swap_batch_files_for(std::size_t open_file_limit) {
  return std::clamp(open_file_limit / 2, min_swap_batch_files, managed_swap_batch_files);
}

std::string indexed_crash_point(std::string_view point, std::size_t index) {
  return std::string(point) + "." + std::to_string(index);
}

ManagedResult<void> prune_staging_and_blobs(const std::filesystem::path& install_dir, const Snapshot& snapshot) {
  const auto staging = install_dir / "staging";
  auto staged = platform::list_directory(staging);
  if (!staged && !staged.error().is_not_found()) return fail(from_io(staged.error()));
  if (staged) {
    std::vector<std::filesystem::path> folders;
    std::vector<std::filesystem::path> files;
    // A staged file is numbered, or a temporary file of its placement; it
    // lies in a part of its folder, or (written by an earlier release) in
    // the folder itself. Parts come before their folder in `folders`.
    const auto collect_staged = [&files](const std::filesystem::path& folder,
                                         const std::vector<platform::DirEntry>& inner) {
      for (const auto& file : inner) {
        const bool numbered = !file.name.empty() && std::all_of(file.name.begin(), file.name.end(),
                                                               [](char c) { return c >= '0' && c <= '9'; });
        if (file.type == platform::FileType::directory) continue;
        if (numbered || file.name.starts_with(temp_prefix)) files.push_back(folder / file.name);
      }
    };
    for (const auto& entry : *staged) {
      if (!is_lower_hex_sha256(entry.name) || entry.type != platform::FileType::directory) continue;
      const auto folder = staging / entry.name;
      auto inner = platform::list_directory(folder);
      if (!inner) continue;
      collect_staged(folder, *inner);
      for (std::size_t k = 0; k < staging_parts; ++k) {
        const auto part = staged_entry_path(folder, k).parent_path();
        const auto named = std::find_if(inner->begin(), inner->end(), [&](const platform::DirEntry& one) {
          return one.name == part.filename().native() && one.type == platform::FileType::directory;
        });
        if (named == inner->end()) continue;
        if (auto below = platform::list_directory(part)) collect_staged(part, *below);
        folders.push_back(part);
      }
      folders.push_back(folder);
    }
    remove_files_together(files);
    for (const auto& folder : folders) (void)platform::remove_directory(folder);
  }
  std::set<std::string> referenced;
  for (const auto& [key, record] : snapshot.files) {
    if (record.original) referenced.insert(record.original->sha256);
  }
  const auto blobs = install_dir / "blobs";
  auto stored = platform::list_directory(blobs);
  if (!stored && !stored.error().is_not_found()) return fail(from_io(stored.error()));
  if (stored) {
    // After an install of many new files these are as many blobs, each a
    // copy of a file now in the game folder.
    std::vector<std::filesystem::path> unreferenced;
    for (const auto& entry : *stored) {
      if (is_lower_hex_sha256(entry.name) && !referenced.contains(entry.name)) {
        unreferenced.push_back(blobs / entry.name);
      }
    }
    remove_files_together(unreferenced);
  }
  return {};
}

ManagedResult<std::filesystem::path> write_staging_file(const std::filesystem::path& install_dir,
                                                        std::string_view operation_id, std::size_t index) {
  static std::atomic<std::uint64_t> counter{0};
  const auto staging = install_dir / "staging";
  if (auto refused = fs::refuse_link_or_reparse_path(staging); !refused) return fail(from_status(refused.error()));
  if (auto made = platform::make_directories(staging); !made) return fail(from_io(made.error()));
  const std::string text = std::string(operation_id) + "/" + std::to_string(index) + "/" +
                           std::to_string(platform::current_process_id()) + "/" + std::to_string(counter.fetch_add(1));
  const auto folder = staging / crypto::sha256_hex(text);
  if (auto made = platform::make_directory(folder); !made) return fail(from_io(made.error()));
  return folder;
}

Result<Receipt, TransactionFailure> run_managed_install_transaction(const ManagedInstallContext& context,
                                                                    std::string_view operation_id,
                                                                    const ManagedChangeSummary& expected,
                                                                    const std::vector<ManagedPlannedItem>& items,
                                                                    const std::map<std::string, FileStamp>& accepted,
                                                                    const WriteGuards& guards) {
  auto done = forward(context, operation_id, expected, items, accepted, guards);
  if (done) return std::move(*done);
  auto recovery = recover_managed_install_transaction(context, operation_id, RecoveryMode::transaction, guards);
  return fail(TransactionFailure{done.error(), recovery ? std::move(*recovery) : RecoveryOutcome{}});
}

ManagedResult<RecoveryOutcome> recover_managed_install_transaction(const ManagedInstallContext& context,
                                                                   std::string_view operation_id, RecoveryMode mode,
                                                                   const WriteGuards& guards) {
  auto journal = read_managed_decision(journal_path(context));
  if (mode == RecoveryMode::transaction) {
    if (!journal || !*journal || (*journal)->operation_id != operation_id) {
      return outcome(RecoveryOutcome::Kind::not_journaled, operation_id);
    }
  } else {
    if (!journal) return fail(std::move(journal).error());
    if (*journal && (*journal)->operation_id != operation_id) return fail(ManagedInstallError::of(Kind::busy));
  }
  auto rolled = roll_back_journal(context, operation_id, guards);
  if (rolled) return std::move(*rolled);
  if (mode == RecoveryMode::standalone) return fail(std::move(rolled).error());
  auto out = outcome(RecoveryOutcome::Kind::recovery_failed, operation_id);
  out.error = rolled.error();
  return out;
}

}  // namespace ridod::managed

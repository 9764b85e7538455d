/*
 * Moves files and folder trees only while the disk still matches what the caller recorded.
 * move_entry_checked performs a single rename; replace_file_guarded and move_tree_if_unchanged
 * wrap it in with_retries and repeat their checks on every try, because the disk can change during
 * the sleep. promote_verified_blob proves the bytes of a staged file before it uses the first, and
 * restore_originals_from_workspace plans a batch of moves and runs them through the second. A
 * failure is either a refusal (the state is not the expected one), a status from a checking
 * helper, or a plain I/O error.
 */
#include "core/fs/guarded_move.hpp"

#include <thread>

#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_parts.hpp"
#include "platform/held_folder.hpp"

namespace ridod::fs {
namespace {

// The kind of failure decides about retries. guarded_os_code reads a code only from an IoError, so
// a rename error must be passed on as it is: turned into a RuntimeStatus, a sharing violation
// would end the loop at the first try.
GuardedResult refused(MoveRefusal refusal) { return fail(GuardedFailure(refusal)); }
GuardedResult failed(RuntimeStatus status) { return fail(GuardedFailure(std::move(status))); }
GuardedResult failed(IoError error) { return fail(GuardedFailure(std::move(error))); }

// Both codes mean that something else has the file open or locked, which often passes by itself.
// Refusals and statuses carry no code here and are final.
bool is_retryable(const GuardedFailure& failure) {
  const auto code = guarded_os_code(failure);
  return code && (*code == win_error::sharing_violation || *code == win_error::lock_violation);
}

// Runs `attempt` up to four times, sleeping 25, 50 and 100 ms between tries
// while it fails with a sharing or lock violation.
template <class Attempt>
GuardedResult with_retries(Attempt&& attempt) {
  for (int tried = 1;; ++tried) {
    auto result = attempt();
    // The last try returns before the delay is looked up: tries 1, 2 and 3 use delays 0, 1 and 2,
    // and the fourth hands back its result whatever it is.
    if (result || tried == guarded_max_tries || !is_retryable(result.error())) return result;
    std::this_thread::sleep_for(guarded_retry_delays[static_cast<std::size_t>(tried - 1)]);
  }
}

// A check that was not given counts as passed.
GuardedResult run_check(const GuardedCheck& check) { return check ? check() : GuardedResult(); }

Result<std::optional<SaveTree>, RuntimeStatus> walk(const std::filesystem::path& root, SaveTreeMode mode) {
  return collect_save_tree_entries(root, mode);
}

// Nothing recorded matches nothing found, and one without the other is a mismatch. The contents
// are compared only when both are there, so neither empty value is dereferenced.
bool trees_match(const std::optional<SaveTree>& recorded, const std::optional<SaveTree>& found) {
  return recorded.has_value() == found.has_value() && (!recorded || *recorded == *found);
}

}  // namespace

bool is_refusal(const GuardedFailure& failure, MoveRefusal refusal) {
  const auto* value = std::get_if<MoveRefusal>(&failure);
  return value && *value == refusal;
}

std::optional<std::int32_t> guarded_os_code(const GuardedFailure& failure) {
  const auto* error = std::get_if<IoError>(&failure);
  return error ? error->os_code() : std::nullopt;
}

GuardedResult move_entry_checked(const std::filesystem::path& from, const std::filesystem::path& to, MoveKind kind,
                                 TreeCheckOnDenied tree_check, FolderFlush flush) {
  for (const auto* path : {&from, &to}) {
    auto checked = refuse_link_or_reparse_path(*path);
    if (!checked) return failed(std::move(checked).error());
  }
  // The error is kept aside instead of returned, since a denied move may still get a better
  // explanation below. Only the error side is looked at: a move whose folder could not be flushed
  // counts as done.
  const auto move = [&]() -> std::optional<IoError> {
    // Only a replacing move can leave the folder flush to its caller; for a move without
    // replacing, `flush` has no effect.
    if (kind == MoveKind::replace && flush == FolderFlush::by_caller) {
      auto moved = platform::rename_replace_unflushed(from, to);
      if (!moved) return std::move(moved).error();
      return std::nullopt;
    }
    auto moved = kind == MoveKind::replace ? platform::rename_replace(from, to) : platform::rename_no_replace(from, to);
    if (!moved) return std::move(moved).error();
    return std::nullopt;
  };
  auto error = move();
  if (!error) return {};
  // A denied move may come from a link or reparse point inside the tree. If the check finds a
  // problem, its status is returned in place of the bare denial; otherwise the denial itself goes
  // back. Neither is retried.
  if (error->os_code() == win_error::access_denied && tree_check != TreeCheckOnDenied::none) {
    std::optional<std::filesystem::path> second;
    if (tree_check == TreeCheckOnDenied::source_and_destination) second = to;
    auto trees = check_trees_free_of_reparse_points(from, second);
    if (!trees) return failed(std::move(trees).error());
  }
  return failed(std::move(*error));
}

GuardedResult replace_file_guarded(const std::filesystem::path& source, const std::filesystem::path& destination,
                                   const GuardedCheck& pre_check, FolderFlush flush) {
  return with_retries([&]() -> GuardedResult {
    // Stays inside the retried part, so that the check runs right before each rename and not once
    // before up to three sleeps.
    RIDOD_TRY_VOID(run_check(pre_check));
    return move_entry_checked(source, destination, MoveKind::replace, TreeCheckOnDenied::source_and_destination,
                              flush);
  });
}

Result<bool, RuntimeStatus> is_same_file_identity(const std::filesystem::path& path,
                                                  const platform::FileIdentity& expected) {
  RIDOD_TRY_VOID(refuse_link_or_reparse_path(path));
  auto file = platform::File::open(path, {.mode = platform::OpenMode::read, .no_follow = true});
  if (!file) return fail(classify_failure_io_error(std::move(file).error()));
  // Asked of the open handle and not of the name, so the identity belongs to the very file that
  // was opened.
  auto status = file->metadata();
  if (!status) return fail(classify_failure_io_error(std::move(status).error()));
  return status->identity == expected;
}

// Goes from what the caller knows to what the disk shows: still current, destination accepted,
// both folders, the source's identity, and last the hash of the whole destination, so that the
// longest read is not spent on a move already refused. The destination's read-only attribute is
// cleared only after everything has matched, as the replace would otherwise be denied.
GuardedResult check_blob_replace_still_valid(const BlobReplaceCheck& check) {
  if (check.still_current && !check.still_current()) return refused(MoveRefusal::stale);
  if (check.accept_destination) RIDOD_TRY_VOID(check.accept_destination(check.destination));

  // Both parents are compared with the same identity, so source and destination must lie in one
  // folder, and it must still be the recorded one.
  for (const auto* file : {&check.source, &check.destination}) {
    const auto folder = parent_folder(*file);
    if (!folder) return refused(MoveRefusal::invalid_path);
    auto identity = read_directory_identity(*folder);
    if (!identity) return failed(std::move(identity).error());
    if (*identity != check.folder_identity) return refused(MoveRefusal::changed);
  }

  auto same = is_same_file_identity(check.source, check.source_identity);
  if (!same) return failed(std::move(same).error());
  if (!*same) return refused(MoveRefusal::changed);

  auto digest = hash_regular_file_exact(check.destination);
  if (!digest) {
    // A folder or an oversized file where the recorded file was is a change.
    if (digest.error().kind != ManagedFileErrorKind::failure) return refused(MoveRefusal::changed);
    // Relies on the kind `failure` coming with a status.
    return failed(std::move(*digest.error().status));
  }
  const auto& found = *digest;
  // An absent destination is an expectation of its own: with nothing expected the name must be
  // free, and with a file expected, a missing one is as much a change as one of another size or
  // hash.
  if (check.expected_destination) {
    if (!found || found->size != check.expected_destination->size ||
        found->sha256_hex != check.expected_destination->sha256_hex) {
      return refused(MoveRefusal::changed);
    }
  } else if (found) {
    return refused(MoveRefusal::changed);
  }
  (void)clear_readonly_attribute(check.destination);
  return {};
}

GuardedResult promote_verified_blob(const std::filesystem::path& blob_folder, const std::filesystem::path& staged,
                                    const std::filesystem::path& final_path, const ExpectedFile& expected,
                                    const BlobReplaceCheck& check, platform::File staged_writer) {
  auto reader = platform::File::open(staged, {.mode = platform::OpenMode::read, .no_follow = true});
  if (!reader) {
    // The failed open does not say whether a link was in the way, so the name is looked at without
    // following: a link means the staged file was exchanged, and anything else reports the open's
    // own error.
    auto status = platform::metadata_no_follow(staged);
    if (status && status->is_link_or_reparse()) return refused(MoveRefusal::changed);
    return failed(std::move(reader).error());
  }
  auto status = reader->metadata();
  if (!status) return failed(std::move(status).error());
  if (status->is_directory() || status->is_link_or_reparse()) return refused(MoveRefusal::changed);

  crypto::Sha256 hasher;
  std::array<std::byte, 8192> buffer;
  // One byte more than expected is enough to expose a longer file: with 100 expected, reading
  // stops at 101 and the size comparison fails without the rest being read.
  const std::uint64_t limit = expected.size + 1;
  std::uint64_t total = 0;
  while (total < limit) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - total));
    auto n = reader->read(std::span(buffer.data(), want));
    if (!n) return failed(std::move(n).error());
    if (*n == 0) break;
    hasher.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer.data()), *n));
    total += *n;
  }
  if (total != expected.size || hasher.finish_hex() != expected.sha256_hex) return refused(MoveRefusal::changed);

  // Flushes through the caller's writer while that is open, otherwise through the reader. It comes
  // after the hash has matched and before the move, so the final name is not given to bytes still
  // waiting to be written.
  auto& flusher = staged_writer.is_open() ? staged_writer : *reader;
  if (auto synced = flusher.sync(); !synced) return failed(std::move(synced).error());

  // Only the last name of each path is used, joined to the blob folder; without this check an
  // empty name would make the folder itself a side of the move.
  if (!staged.has_filename() || !final_path.has_filename()) return refused(MoveRefusal::invalid_path);
  const auto from = blob_folder / staged.filename();
  const auto to = blob_folder / final_path.filename();
  // The staged file stays open through its move: its identity, which the
  // pre-check compares, is kept only while it is held on a drive that
  // numbers what it meets.
  return replace_file_guarded(from, to, [&check] { return check_blob_replace_still_valid(check); });
}

GuardedResult move_tree_if_unchanged(const std::filesystem::path& source, const std::filesystem::path& destination,
                                     SaveTreeMode mode, const std::optional<SaveTree>& expected,
                                     const GuardedCheck& still_current) {
  const auto source_parent = parent_folder(source);
  const auto destination_parent = parent_folder(destination);
  if (!source_parent || !destination_parent) return refused(MoveRefusal::invalid_path);
  // Both parents are held from before their first look until the move: a
  // drive that numbers its files as it meets them (exFAT through
  // exfat-fuse) gives a folder nobody holds another number once the kernel
  // forgets it, and the folder would read as replaced.
  const auto source_parent_kept = platform::KeptEntry::hold(*source_parent);
  const auto destination_parent_kept = platform::KeptEntry::hold(*destination_parent);
  // Taken once, ahead of the retries. Reading them anew inside each try would accept a folder
  // exchanged during a sleep.
  auto source_parent_id = read_directory_identity(*source_parent);
  if (!source_parent_id) return failed(std::move(source_parent_id).error());
  auto destination_parent_id = read_directory_identity(*destination_parent);
  if (!destination_parent_id) return failed(std::move(destination_parent_id).error());

  return with_retries([&]() -> GuardedResult {
    for (const auto& [folder, recorded] : {std::pair{&*source_parent, &*source_parent_id},
                                           std::pair{&*destination_parent, &*destination_parent_id}}) {
      auto identity = read_directory_identity(*folder);
      if (!identity) return failed(std::move(identity).error());
      if (*identity != *recorded) return refused(MoveRefusal::changed);
    }
    RIDOD_TRY_VOID(run_check(still_current));

    // The source exists below plain folders (itself a plain folder or a
    // file); the destination does not exist and nothing on its way is a
    // file or a link.
    if (check_path_chain_plain_dirs(*source_parent) != PathChainState::complete) return refused(MoveRefusal::changed);
    auto source_status = platform::metadata_no_follow(source);
    if (!source_status || !(source_status->is_directory() || source_status->is_regular())) {
      return refused(MoveRefusal::changed);
    }
    // Here `incomplete` is the wanted answer: the chain has to run out before the destination's
    // own name, while `complete` would mean a folder already stands there.
    if (check_path_chain_plain_dirs(destination) != PathChainState::incomplete) return refused(MoveRefusal::changed);
    auto destination_status = platform::metadata_no_follow(destination);
    // Only a not-found error proves the name free. After any other error something may be there,
    // so the move is refused.
    if (destination_status || !destination_status.error().is_not_found()) return refused(MoveRefusal::changed);

    // The walk comes last, which keeps the time between comparing the tree and moving it short.
    auto tree = walk(source, mode);
    if (!tree) return failed(std::move(tree).error());
    if (!trees_match(expected, *tree)) return refused(MoveRefusal::changed);

    // Moving without replacing covers what the checks cannot: if something appears at the
    // destination after them, the rename fails instead of overwriting it.
    return move_entry_checked(source, destination, MoveKind::no_replace, TreeCheckOnDenied::source);
  });
}

// Works in three passes: plan every entry without moving anything, run the moves, then walk each
// live location again. A refusal while planning leaves the disk as it was; a failure during the
// moves leaves the earlier ones done. A later run can continue from there: an entry already
// restored is passed over, and one whose live tree was only put aside gets just its second move.
GuardedResult restore_originals_from_workspace(const std::vector<RestoreEntry>& entries,
                                               const std::filesystem::path& workspace, std::string_view game_key,
                                               const ExpectedStateMaps& expected, const GuardedCheck& still_current) {
  RIDOD_TRY_VOID(run_check(still_current));

  struct PlannedMove {
    std::filesystem::path from;
    std::filesystem::path to;
    SaveTreeMode mode;
    std::optional<SaveTree> tree;
  };
  // Points into `entries` and `expected`, which the caller keeps alive and this function does not
  // change.
  struct Checked {
    const RestoreEntry* entry;
    const OriginalState* original;
    SaveTreeMode mode;
  };
  std::vector<PlannedMove> moves;
  std::vector<Checked> checked;

  for (const auto& entry : entries) {
    const auto original = expected.originals.find(entry.save_path);
    const auto replacement = expected.replacements.find(entry.save_path);
    if (original == expected.originals.end() || replacement == expected.replacements.end()) {
      return refused(MoveRefusal::not_restorable);
    }
    // The mode is stored with the entry because its trees are comparable only when each walk uses
    // the same one.
    SaveTreeMode mode = SaveTreeMode::plain;
    if (game_key == "gta6") {
      mode = entry.live_location.filename() == "saves" ? SaveTreeMode::gta6_saves : SaveTreeMode::gta6_layout;
    }
    checked.push_back({&entry, &original->second, mode});

    // Save paths come from records; they are joined only when plain.
    auto original_copy = join_checked_relative_path(workspace / "original", entry.save_path);
    if (!original_copy) return failed(std::move(original_copy).error());
    // Joined even if no live tree needs putting aside, so a save path that is not plain stops the
    // restore before the first move.
    auto unused = join_checked_relative_path(workspace / "unused", entry.save_path);
    if (!unused) return failed(std::move(unused).error());

    auto live = walk(entry.live_location, mode);
    if (!live) return failed(std::move(live).error());
    auto copy = walk(*original_copy, mode);
    if (!copy) return failed(std::move(copy).error());

    const auto& recorded = original->second;
    // Without a copy, an entry already in its original state needs nothing. If an original existed
    // but the live tree differs, there is nothing to bring back, so it is refused. If none existed
    // but something is live, it falls through to be put aside.
    if (!*copy) {
      const bool as_recorded = recorded.existed ? (*live && recorded.tree && **live == *recorded.tree) : !*live;
      if (as_recorded) continue;
      if (recorded.existed) return refused(MoveRefusal::changed);
    } else if (!recorded.existed || !recorded.tree || *recorded.tree != **copy) {
      return refused(MoveRefusal::changed);
    }
    // A live tree is put aside only when it equals the recorded replacement. Anything changed
    // since then is not ours to move, so the restore is refused.
    if (*live) {
      const auto& placed = replacement->second;
      if (!placed.in_place || !placed.tree || *placed.tree != **live) return refused(MoveRefusal::changed);
      moves.push_back({entry.live_location, *unused, mode, *live});
    }
    // Must follow the put-aside move in the list: both concern the live location, and the second
    // move does not replace, so the name has to be free by then.
    if (*copy) moves.push_back({*original_copy, entry.live_location, mode, *copy});
  }

  const auto unused_root = workspace / "unused";
  for (const auto& move : moves) {
    // Put-aside folders inside the workspace mirror the save paths.
    if (move.to.native().starts_with(unused_root.native())) {
      // move_tree_if_unchanged reads the identity of the destination's parent first, so that
      // folder must exist. The parent of a live location is not created here.
      if (auto made = platform::make_directories(move.to.parent_path()); !made) return failed(std::move(made).error());
    }
    // Passes the tree seen while planning as the expected one, so a tree that changed while
    // earlier moves ran is refused when its turn comes.
    RIDOD_TRY_VOID(move_tree_if_unchanged(move.from, move.to, move.mode, move.tree, still_current));
  }

  // Covers the entries that needed no move as well. An original that existed but has no recorded
  // tree cannot be confirmed and counts as not restored.
  for (const auto& item : checked) {
    auto live = walk(item.entry->live_location, item.mode);
    if (!live) return failed(std::move(live).error());
    const bool restored = item.original->existed ? (*live && item.original->tree && **live == *item.original->tree)
                                                 : !*live;
    if (!restored) return refused(MoveRefusal::not_restorable);
  }
  return {};
}

}  // namespace ridod::fs

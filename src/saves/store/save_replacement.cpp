/*
 * Swaps the folders of a save set for prepared new ones, so that a stop at any step can be settled
 * later from a journal. replace_save_set fills a work folder, writes a pending journal, and has
 * apply_save_replacement move the old folders to "original" and the new ones into place before the
 * journal is marked committed. If applying fails, roll_back_pending_save_journal reads the journal
 * from disk and moves folders back. Folder moves go through move_save_folder_guarded, which
 * measures the source against an expected tree first. Nothing may move before the pending journal
 * is written, since the rollback knows the old and new trees from it alone.
 */
#include "saves/store/save_replacement.hpp"

#include <thread>
#include <tuple>

#include "core/fs/path_safety.hpp"
#include "platform/fault_injection.hpp"
#include "platform/fs.hpp"
#include "platform/held_folder.hpp"
#include "platform/system.hpp"

namespace ridod::saves {

namespace {

namespace stdfs = std::filesystem;
using E = SaveErrorKind;

SaveError replace_integrity(std::string detail) { return SaveError::of(E::integrity, std::move(detail)); }
SaveError replace_tree_changed(std::string detail) {
  return SaveError::of_tree(TreeError{TreeErrorKind::changed, std::nullopt, std::move(detail)});
}

// The failure conversion of a classified failure: its operating-system
// code when it has one, else its text.
SaveError replace_from_status(const RuntimeStatus& status) {
  const std::string text = status.detail.message.value_or(status.display());
  if (status.detail.os_code) return SaveError::of_io(IoError::from_os(*status.detail.os_code, text), text);
  return SaveError::of_text(text);
}

// These two codes mean another program holds the file for now. They decide whether a move is tried
// again and whether the outcome is reported as in use.
bool replace_is_in_use_code(std::optional<std::int32_t> code) {
  return code && (*code == win_error::sharing_violation || *code == win_error::lock_violation);
}

bool replace_is_in_use(const SaveError& error) { return error.kind == E::io && error.io && replace_is_in_use_code(error.io->os_code()); }

// An empty check counts as passed, so callers without one need no special case.
SaveResult<void> replace_run(const CurrencyCheck& check) {
  if (!check) return ok;
  return check();
}

SaveResult<std::optional<Tree>> replace_measure(const stdfs::path& folder, SaveWalkMode mode) {
  auto tree = collect_save_tree_entries(folder, mode);
  if (!tree) return fail(SaveError::of_tree(std::move(tree).error()));
  return std::move(*tree);
}

// The parent folder of `path` held open from the top down (links refused
// on the way); it must be the folder first seen there.
SaveResult<platform::HeldFolderChain> replace_hold_parent(const stdfs::path& path, const platform::FileIdentity& recorded) {
  // Opening by path could land in a folder swapped in since the first look, so the held folder's
  // own device and inode are compared with the recorded ones before the chain is handed out.
  auto held = platform::HeldFolderChain::open(path.parent_path());
  if (!held) return fail(replace_tree_changed("parent folder gone or unsafe: " + path.parent_path().string()));
  auto facts = held->own_facts();
  if (!facts) return fail(SaveError::of_io(facts.error(), "parent folder of " + path.string()));
  if (facts->device != recorded.device || facts->inode != recorded.inode)
    return fail(replace_tree_changed("parent folder replaced: " + path.parent_path().string()));
  return std::move(*held);
}

}  // namespace

// The mode decides which entries count in a measurement, so a target must be measured with the
// same mode whenever its trees are compared. For "gta6" a folder named "saves" is walked as slots
// and any other, such as a single slot folder, with transient names skipped; other games have
// everything counted.
SaveWalkMode walk_mode_of_target(std::string_view game_key, const stdfs::path& folder) {
  if (game_key != "gta6") return SaveWalkMode::all;
  return folder.filename() == "saves" ? SaveWalkMode::gta6_slots : SaveWalkMode::transient_skipped;
}

// Looks for an entry that explains a refused move by being in use. An answer needs a complete
// search: an unreadable entry, another kind of refusal or a spent limit gives none, even if an
// entry in use was already found. With several in use, the last one met is returned.
std::optional<IoError> find_in_use_entry_in_trees(const stdfs::path& first, const std::optional<stdfs::path>& second) {
  struct Pending {
    stdfs::path folder;
    int depth = 0;
  };
  std::optional<IoError> remembered;
  std::vector<Pending> stack;
  // Opening with delete access: the fault seam stands for another
  // program's handle without delete sharing.
  const auto open_for_delete = [](const stdfs::path& path) { return platform::take_fault(platform::FsOp::remove, path); };
  std::vector<stdfs::path> roots{first};
  if (second) roots.push_back(*second);
  for (const auto& root : roots) {
    auto status = platform::metadata_no_follow(root);
    if (!status) {
      // A root that isn't there can't be in use, so the other one is still looked at.
      if (status.error().is_not_found()) continue;
      return std::nullopt;
    }
    if (auto denied = open_for_delete(root)) {
      if (!replace_is_in_use_code(denied->os_code())) return std::nullopt;
      remembered = std::move(denied);
      continue;
    }
    if (status->is_directory()) stack.push_back({root, 0});
  }
  // A root that is itself in use already explains the refusal, so the walk below is left out.
  if (remembered) return remembered;
  // Limits the work on a huge or deep tree: meeting entry 1025, or taking up a folder 16 levels
  // below its root, ends the search without an answer.
  int budget = 1024;
  while (!stack.empty()) {
    Pending next = std::move(stack.back());
    stack.pop_back();
    if (next.depth == 16) return std::nullopt;
    if (!fs::refuse_link_or_reparse_path(next.folder)) return std::nullopt;
    auto listing = platform::list_directory(next.folder);
    if (!listing) return std::nullopt;
    for (const auto& entry : *listing) {
      if (budget == 0) return std::nullopt;
      const stdfs::path path = next.folder / entry.name;
      auto status = platform::metadata_no_follow(path);
      if (!status) return std::nullopt;
      --budget;
      // Links count against the budget but are neither tested nor entered, so the walk stays
      // inside the given trees.
      if (status->is_link_or_reparse()) continue;
      if (auto denied = open_for_delete(path)) {
        if (!replace_is_in_use_code(denied->os_code())) return std::nullopt;
        remembered = std::move(denied);
        continue;
      }
      if (status->is_directory()) stack.push_back({path, next.depth + 1});
    }
  }
  return remembered;
}

// Moves a folder if it still holds the expected tree and nothing stands at the destination. Checks
// by path come first, then the move itself goes by held parent folders. A failure because a file
// is in use is retried after a delay; a changed folder or a failed check ends the call at once.
SaveResult<void> move_save_folder_guarded(const stdfs::path& source, const stdfs::path& destination, SaveWalkMode mode,
                                          const std::optional<Tree>& expected, const CurrencyCheck& check) {
  // A root path is its own parent, so the last two tests catch what has_parent_path lets through.
  if (!source.has_parent_path() || !destination.has_parent_path() || source.parent_path() == source ||
      destination.parent_path() == destination)
    return fail(replace_integrity("move without a parent folder"));
  const stdfs::path source_parent = source.parent_path();
  const stdfs::path destination_parent = destination.parent_path();
  // Both parents are held from before their first look until the move:
  // a drive that numbers its files as it meets them (exFAT through
  // exfat-fuse) gives a folder nobody holds another number once the
  // kernel forgets it, and the folder would read as replaced.
  const auto source_kept = platform::HeldFolderChain::open(source_parent);
  const auto destination_kept = platform::HeldFolderChain::open(destination_parent);
  auto source_id = fs::read_directory_identity(source_parent);
  if (!source_id) return fail(replace_from_status(source_id.error()));
  auto destination_id = fs::read_directory_identity(destination_parent);
  if (!destination_id) return fail(replace_from_status(destination_id.error()));
  // The folders were opened first and identified by path second. If the two disagree, the path was
  // switched in between and the recorded identity can't be relied on for the tests that follow.
  for (const auto& [kept, folder, recorded] : {std::tuple{&source_kept, &source_parent, &*source_id},
                                               std::tuple{&destination_kept, &destination_parent, &*destination_id}}) {
    if (!*kept) return fail(replace_tree_changed("parent folder gone or unsafe: " + folder->string()));
    auto facts = (*kept)->own_facts();
    if (!facts) return fail(SaveError::of_io(facts.error(), "parent folder " + folder->string()));
    if (facts->device != recorded->device || facts->inode != recorded->inode)
      return fail(replace_tree_changed("parent folder replaced: " + folder->string()));
  }

  // The tests are repeated on every attempt, since during the sleep another program may have
  // changed the source, filled the destination or replaced a parent.
  for (std::size_t retries = 0;; ++retries) {
    for (const auto& [folder, recorded] : {std::pair{&source_parent, &*source_id}, std::pair{&destination_parent, &*destination_id}}) {
      auto now = fs::read_directory_identity(*folder);
      if (!now) return fail(replace_from_status(now.error()));
      if (!(*now == *recorded)) return fail(replace_tree_changed("parent folder replaced: " + folder->string()));
    }
    RIDOD_TRY_VOID(replace_run(check));
    if (fs::check_path_chain_plain_dirs(source) != fs::PathChainState::complete)
      return fail(replace_tree_changed("source gone or unsafe: " + source.string()));
    // "Incomplete" is the wanted state here: the path ends before the destination, so nothing is
    // there yet. A complete chain means a folder already has that name, and the move must not
    // merge with it or replace it.
    if (fs::check_path_chain_plain_dirs(destination) != fs::PathChainState::incomplete)
      return fail(replace_tree_changed("destination present or unsafe: " + destination.string()));
    auto measured = RIDOD_TRY(replace_measure(source, mode));
    // Measured as late as possible, right before the move, so that content changed since the
    // caller's own look is left where it is.
    if (measured != expected) return fail(replace_tree_changed("source not as expected: " + source.string()));

    std::optional<SaveError> failure;
    if (auto refused = fs::refuse_link_or_reparse_path(source); !refused) {
      failure = replace_from_status(refused.error());
    } else if (auto refused_to = fs::refuse_link_or_reparse_path(destination); !refused_to) {
      failure = replace_from_status(refused_to.error());
    } else {
      // The move goes by the two folders held open here, which must be the
      // ones first seen: from now on a path swapped for a link redirects
      // nothing.
      const auto from = RIDOD_TRY(replace_hold_parent(source, *source_id));
      const auto into = RIDOD_TRY(replace_hold_parent(destination, *destination_id));
      const std::string source_name = source.filename().string();
      // The earlier checks went by path; this one looks the name up inside the held parent, the
      // same folder the move will use.
      auto source_facts = from.facts_of(source_name);
      if (!source_facts || source_facts->type != platform::FileType::directory)
        return fail(replace_tree_changed("source gone or unsafe: " + source.string()));
      platform::crash_point(crash_guarded_move_held);
      auto moved = from.move_no_replace_into(source_name, into, destination.filename().string());
      if (moved) return ok;
      IoError error = moved.error();
      // Access denied may hide a file in use somewhere inside the folder. If one is found, its
      // error takes over, which makes the failure retryable and lets the caller report it as in
      // use; otherwise the denial stands and ends the call.
      if (error.os_code() == win_error::access_denied) {
        if (auto in_use = find_in_use_entry_in_trees(source, std::nullopt)) error = std::move(*in_use);
      }
      failure = SaveError::of_io(std::move(error), "move " + source.string());
    }
    // With n delays there are at most n + 1 attempts: attempt 0 sleeps for the first delay, and a
    // failure at retries == n is returned without sleeping.
    if (!replace_is_in_use(*failure) || retries >= guarded_move_delays.size()) return fail(std::move(*failure));
    std::this_thread::sleep_for(guarded_move_delays[retries]);
  }
}

// An absent folder keeps its key with an empty tree. Comparing two of these maps therefore also
// notices a folder that appeared or vanished.
SaveResult<RootTreeMap> measure_save_set_trees(const SaveSet& set) {
  RootTreeMap trees;
  for (const auto& target : set.targets) {
    trees[target.key] = RIDOD_TRY(replace_measure(target.folder, walk_mode_of_target(set.game_key, target.folder)));
  }
  return trees;
}

// Needs the pending journal on disk and the replacement filled. It doesn't undo its own moves:
// after an error some targets may be old, some new and one missing, and the caller must settle
// that through the journal.
SaveResult<void> apply_save_replacement(ApplyContext context) {
  const SaveSet& set = context.set;
  for (const auto& target : set.targets) {
    const std::string& key = target.key;
    RIDOD_TRY_VOID(replace_run(context.check));
    const auto before = context.journal.before.find(key);
    const auto after = context.journal.after.find(key);
    if (before == context.journal.before.end() || after == context.journal.after.end())
      return fail(replace_integrity("journal lacks target " + key));
    const SaveWalkMode mode = walk_mode_of_target(set.game_key, target.folder);
    const stdfs::path replacement = context.work_folder / "replacement" / key;
    // A present target is measured by its guarded move just before it
    // moves; an absent one must still be absent.
    if (!before->second && RIDOD_TRY(replace_measure(target.folder, mode)) != before->second)
      return fail(replace_tree_changed("target changed: " + key));
    // The replacement is measured before the original is moved away, so a damaged one is noticed
    // while the target is still in place.
    if (RIDOD_TRY(replace_measure(replacement, SaveWalkMode::all)) != after->second)
      return fail(replace_tree_changed("replacement changed: " + key));
    if (before->second) {
      RIDOD_TRY_VOID(move_save_folder_guarded(target.folder, context.work_folder / "original" / key, mode,
                                              before->second, context.check));
      platform::crash_point(crash_replace_original_moved);
    }
    // Between the two moves the target doesn't exist. A check failing here leaves it that way
    // until the rollback brings "original" back.
    RIDOD_TRY_VOID(replace_run(context.check));
    // An empty new tree means the target is to end up absent, so moving the old folder away was
    // all it needed.
    if (after->second) {
      RIDOD_TRY_VOID(move_save_folder_guarded(replacement, target.folder, SaveWalkMode::all, after->second, context.check));
      platform::crash_point(crash_replace_replacement_moved);
    }
  }
  const RootTreeMap measured = RIDOD_TRY(measure_save_set_trees(set));
  if (measured != context.journal.after) return fail(replace_integrity("replaced folders differ from the journal"));
  // Set after the targets were measured in place. A stop before this write leaves the journal
  // pending, and the next settle rolls the moves back; after it, the settle reports committed and
  // touches nothing.
  context.journal.committed = true;
  RIDOD_TRY_VOID(write_save_journal(context.journal_path, context.journal));
  platform::crash_point(crash_replace_committed);
  return ok;
}

// Works out from the folders themselves how far the replacement got, so it can also take up a
// rollback that stopped halfway. Folders are moved, never deleted: new content goes to "unused". A
// target matching neither journal tree is an error, because it holds something another program
// wrote.
SaveResult<void> roll_back_save_replacement(const SaveSet& set, const stdfs::path& work_folder, const Journal& journal,
                                            const CurrencyCheck& check) {
  RIDOD_TRY_VOID(replace_run(check));
  struct PlannedFolderMove {
    std::optional<Tree> expected;
    stdfs::path source;
    stdfs::path destination;
    SaveWalkMode mode;
  };
  // The whole set is planned before the first move, so a target that can't be decided leaves the
  // others untouched as well.
  std::vector<PlannedFolderMove> plan;
  for (const auto& target : set.targets) {
    const std::string& key = target.key;
    const auto before = journal.before.find(key);
    const auto after = journal.after.find(key);
    if (before == journal.before.end() || after == journal.after.end())
      return fail(replace_integrity("journal lacks target " + key));
    const SaveWalkMode mode = walk_mode_of_target(set.game_key, target.folder);
    const stdfs::path original = work_folder / "original" / key;
    const stdfs::path unused = work_folder / "unused" / key;
    // s is what stands at the target now, o what was kept in "original"; b and a are the journal's
    // trees before and after. An empty one means no such folder.
    const auto s = RIDOD_TRY(replace_measure(target.folder, mode));
    const auto o = RIDOD_TRY(replace_measure(original, mode));
    const auto& b = before->second;
    const auto& a = after->second;
    const bool s_matches_a = s && a && *s == *a;
    // Nothing was kept, so the old folder either never moved, is already back, or never existed. A
    // target equal to b is done; with no b, a target equal to a is the new folder and has to go.
    if (!o) {
      if (b) {
        if (s && *s == *b) continue;
        return fail(replace_tree_changed("target neither old nor kept: " + key));
      }
      if (!s) continue;
      if (s_matches_a) {
        plan.push_back({s, target.folder, unused, mode});
        continue;
      }
      return fail(replace_tree_changed("target changed by another program: " + key));
    }
    if (!b || !(*o == *b)) return fail(replace_tree_changed("kept copy differs from the journal: " + key));
    // The stop came between the two moves of this target, or between the two moves of an earlier
    // rollback. Bringing the original back is enough.
    if (!s) {
      plan.push_back({o, original, target.folder, mode});
      continue;
    }
    if (s_matches_a) {
      // The order matters: the new folder has to leave first, as the guarded move refuses a
      // destination that is present.
      plan.push_back({s, target.folder, unused, mode});
      plan.push_back({o, original, target.folder, mode});
      continue;
    }
    return fail(replace_tree_changed("target changed by another program: " + key));
  }
  for (const auto& move : plan) {
    RIDOD_TRY_VOID(move_save_folder_guarded(move.source, move.destination, move.mode, move.expected, check));
    platform::crash_point(crash_rollback_moved);
  }
  const RootTreeMap measured = RIDOD_TRY(measure_save_set_trees(set));
  if (measured != journal.before) return fail(replace_integrity("rolled back folders differ from the journal"));
  return ok;
}

// Settles what an interrupted replacement left behind. No journal gives none, and a finished one
// gives its recorded result without moving anything. A journal naming other targets stays pending,
// because its trees say nothing about this set.
SaveResult<SettleOutcome> roll_back_pending_save_journal(const SaveSet& set, const stdfs::path& journal_path,
                                                         const CurrencyCheck& check) {
  auto journal = RIDOD_TRY(read_save_journal(journal_path));
  if (!journal) return SettleOutcome::none;
  if (!journal_targets_match(*journal, set.targets)) return SettleOutcome::pending;
  const stdfs::path work = RIDOD_TRY(resolve_save_work_folder(set.targets, journal_path, journal->operation_id));
  if (journal->committed) return SettleOutcome::committed;
  if (journal->rolled_back) return SettleOutcome::rolled_back;
  // The reason is dropped and the journal stays as it was, so a later call can measure again and
  // go on with the moves still missing.
  if (!roll_back_save_replacement(set, work, *journal, check)) return SettleOutcome::pending;
  // Recorded after the rollback has measured its result. A stop before the write does no harm: the
  // next call finds the targets equal to their old trees and plans no move.
  journal->rolled_back = true;
  journal->committed = false;
  RIDOD_TRY_VOID(write_save_journal(journal_path, *journal));
  platform::crash_point(crash_rollback_rolled_back);
  return SettleOutcome::rolled_back;
}

namespace {

// Does the steps that leave the targets in place: subfolders, fill, second measurement, final
// step, flush, then the journal. The journal comes last, because from then on a replacement counts
// as begun and the work folder is needed to settle it.
SaveResult<void> replace_prepare(const stdfs::path& work_folder, const SaveSet& set,
                                          const ReplacementRequest& request, const Journal& journal,
                                          const stdfs::path& journal_path) {
  for (const char* sub : {"replacement", "original", "unused"}) {
    if (auto made = platform::make_directory(work_folder / sub); !made)
      return fail(SaveError::of_io(made.error(), std::string("create ") + sub));
  }
  if (request.fill) RIDOD_TRY_VOID(request.fill(work_folder / "replacement"));
  platform::crash_point(crash_replace_filled);
  RIDOD_TRY_VOID(replace_run(request.check));
  // The fill can take long, and the game may have saved meanwhile. The trees must still be those
  // the journal is about to record as the old state.
  if (RIDOD_TRY(measure_save_set_trees(set)) != journal.before) return fail(replace_tree_changed("save folders changed"));
  if (request.final_step) RIDOD_TRY_VOID(request.final_step());
  // The pending journal lets the folders move and the committed one vouches
  // for what moved, so the filled replacement and the work folder must be on
  // disk first, whatever the fill left to the system: one flush of the volume
  // (the targets and the work folder share it; a move never copies) covers
  // every file and folder entry of them.
  auto volume = platform::VolumeFlush::open(work_folder);
  if (!volume) return fail(SaveError::of_io(volume.error(), "flush the replacement"));
  if (auto synced = volume->sync(); !synced) return fail(SaveError::of_io(synced.error(), "flush the replacement"));
  RIDOD_TRY_VOID(write_save_journal(journal_path, journal));
  platform::crash_point(crash_replace_journal);
  return ok;
}

}  // namespace

SaveResult<SaveOutcome> replace_save_set(const SaveSet& set, const stdfs::path& journal_path,
                                         const ReplacementRequest& request) {
  RIDOD_TRY_VOID(replace_run(request.check));
  if (!journal_path.has_parent_path() ||
      fs::check_path_chain_plain_dirs(journal_path.parent_path()) != fs::PathChainState::complete)
    return fail(replace_integrity("journal folder unsafe or missing"));
  // A journal already there, whatever its state, blocks a new replacement: writing over it would
  // lose the trees needed to settle the earlier one.
  if (RIDOD_TRY(read_save_journal(journal_path))) return SaveOutcome::pending;

  std::size_t trees = 0;
  for (const auto& [key, tree] : request.after) trees += tree ? 1 : 0;
  if (trees == 0) return fail(SaveError::of(E::not_created, "no new content"));
  // A pair is replaced together or not at all: with two targets and one new tree, trees is 1 and
  // the request is refused.
  if (set.pair && trees != set.targets.size()) return fail(SaveError::of(E::missing_pair, "one of the pair missing"));

  // The targets as the request expected them, before any folder is made:
  // a caller may have done long work since its own measurement (a
  // restore's protection snapshot and the settle of its saves' pending
  // backups). The prepare measures them once more after the fill.
  const RootTreeMap now = RIDOD_TRY(measure_save_set_trees(set));
  if (now != request.expected_now) return fail(replace_tree_changed("save folders changed since the request"));
  const stdfs::path work = RIDOD_TRY(resolve_save_work_folder(set.targets, journal_path, request.operation_id));
  RIDOD_TRY_VOID(replace_run(request.check));

  // An incomplete chain is accepted, since the missing folders are made next; just an unsafe one
  // is refused.
  if (!work.has_parent_path() || fs::check_path_chain_plain_dirs(work.parent_path()) == fs::PathChainState::unsafe)
    return fail(replace_integrity("work folder's parent unsafe"));
  if (auto made = platform::make_directories(work.parent_path()); !made)
    return fail(SaveError::of_io(made.error(), "create the work folder's parent"));
  if (auto made = platform::make_directory(work); !made) return fail(SaveError::of_io(made.error(), "create the work folder"));
  platform::crash_point(crash_replace_work_folder);

  Journal journal;
  // The settle finds the work folder again by this id and the journal path, so it must be the id
  // that resolved `work` above.
  journal.operation_id = request.operation_id;
  for (const auto& target : set.targets) journal.targets.push_back(target.folder.string());
  journal.before = now;
  journal.after = request.after;

  if (auto prepared = replace_prepare(work, set, request, journal, journal_path); !prepared) {
    auto written = read_save_journal(journal_path);
    // The work folder goes only if the journal was read as absent. If one was written, or reading
    // it failed, the folder stays, as a later settle may need it.
    if (written && !*written) (void)platform::remove_tree(work);
    return fail(std::move(prepared).error());
  }

  auto applied = apply_save_replacement(ApplyContext{journal, set, work, request.check, journal_path});
  if (applied) return SaveOutcome::committed;
  // Noted before settling, because the settle outcome carries no reason for the failure.
  const bool in_use = replace_is_in_use(applied.error());
  // The journal on disk decides, not the one in memory, which may already say committed although
  // its write failed. If the committed journal did reach the disk, the replacement counts as done
  // despite the error.
  const SettleOutcome settled = RIDOD_TRY(roll_back_pending_save_journal(set, journal_path, request.check));
  switch (settled) {
    case SettleOutcome::committed: return SaveOutcome::committed;
    case SettleOutcome::rolled_back: return in_use ? SaveOutcome::rolled_back_in_use : SaveOutcome::rolled_back;
    case SettleOutcome::pending:
    case SettleOutcome::none: break;
  }
  return in_use ? SaveOutcome::pending_in_use : SaveOutcome::pending;
}

}  // namespace ridod::saves

// The one table of the stored record kinds the program reads, and the
// folders of tests/upgrade_corpus that hold the previous release's files of
// each: the home tests plant those folders and open them the way the
// table says, and fail when a kind has no file or a folder no kind.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace ridod::program::upgrade_home {

// What opens a kind's scenarios: the program's start, all of them
// together in the one home; or, for scenarios that are each a home of
// their own (their own data folder, task journal, install ledger or mods
// state) planted at the place their records name, the saves page's first
// read, the localization's restore of the client, the page's read of the
// stored mods catalogue, the next placement of a community mod, the mods
// page's recovery at a game folder, the settle of a configuration
// change's journal, the read of a queued snapshot's staged upload that
// its next upload resumes from, the cloud account's check at a sign-in,
// the start of error reporting over its roaming folder, the next run of a
// restore from the install ledger, the save tool's preparation, or the
// player's reset of a game's localization or font, the consent read of
// the next start, the voice page's read of the stored voice manifest, the
// listing of the second game's language packages, the bulletins' read,
// the tools catalogue's load, the finder rules' load at a start, the
// opening of a block page, or the resume of a managed download; or the
// start-up pass over a full store of automatic snapshots; or the managed
// service's start and its settle of a toggle's row once the game's page is
// mounted; or the tools page's catalogue read and next install of a tool
// whose install was cut, or the read of the tools' last launches; or the
// account link's tick at the next start of its owner, run with the
// keyring items the cut left; or the player's reset of a Path of Exile
// language the engine changed; or each task store's opener over a journal
// its write left; or the next upload's preparation of a queued snapshot;
// or the cloud saves' opening at the next start over what a cut download
// or import left; or the next automatic upload step over an upload whose
// success was recorded; or the tools page's next facts write and the game
// mod's next update over a facts file its write left; or the uninstall
// preparation run again after a cut; or the install id's read by the
// reports, the feedback and the account link; or the saves page's first
// read after a manual snapshot cut off before its receipt.
enum class Opening : std::uint8_t { program_start, saves_page, localization_restore, catalogue_read, mods_placement,
                                     // The line's five openings differ in how much they gather.
                                     // `mods_recovery` collects 54 folders: 16 cut updates and 6
                                     // cut rollbacks of the previous release, then 16 more from
                                     // each of the two later sets. `config_settle` takes 22, being
                                     // 14 cut writes and 8 cut rollbacks of the GTA6
                                     // configuration. `upload_resume` takes the 6 cuts of the
                                     // upload journal, and `reports_start` the single folder
                                     // "reports/collection".
                                     mods_recovery, config_settle, upload_resume, account_sign_in, reports_start,
                                     // `consent_start` covers the staged consent update and the
                                     // four cut consent writes, while the whole files in
                                     // "consent/accepted" stay with `program_start`.
                                     // `adapter_reset` serves three games through one row of 14
                                     // folders, so what opens it has to tell the game from the
                                     // folder's name or contents, as the row carries no field for
                                     // it.
                                     ledger_restore, save_tool_preparation, adapter_reset, consent_start,
                                     // `auto_backup_take_up` is shared by the previous release's
                                     // 17 folders and the 10 of each later set, 37 in all. The
                                     // managed run records' row also names
                                     // "auto_backup/gta6-launch-cut-auto-backup-launch-before-stamp",
                                     // which is already among the 17, so it adds a kind but no
                                     // further scenario.
                                     voice_manifest_read, auto_backup_take_up, voice_restore,
                                     // Of the ten folders behind `gpu_preference_sweep`,
                                     // "gpu_preference/gpu-applied" holds a finished apply and the
                                     // other nine a cut apply or restore. The remaining openings
                                     // on this line hold cut scenarios alone: seven of a slot
                                     // rename, four of a profile job and three of the Path of
                                     // Exile 2 index write.
                                     gpu_preference_sweep, slot_rename_settle, profile_job_settle, poe2_restore,
                                     // Kept apart from `reports_start` because the folder here
                                     // holds the running marker of a run that ended uncleanly, not
                                     // a settled collection. `mods_removal_recovery` is likewise
                                     // apart from `mods_recovery`: its five cuts fall in a removal
                                     // that takes the runtime away with the mod.
                                     reports_unclean_start, mods_removal_recovery,
                                     // `runtime_journal_recovery` has the eight cuts of a tool's
                                     // mod leaving a runtime that stays placed. The two package
                                     // openings mirror each other, one whole preparation and three
                                     // cut ones for each game, yet stay separate since the two
                                     // games store different files: a region pointer for one,
                                     // steam.json for the other.
                                     runtime_journal_recovery, language_package_read, poe2_language_package_read,
                                     // Each of these three opens one whole accepted copy under
                                     // "caches/", with no cut scenario beside it. They are
                                     // separate values because `corpus_opened_by` selects by value
                                     // alone, and one shared value would hand a reader the folders
                                     // of the other two as well.
                                     bulletin_read, tools_catalogue_read, finder_rules_load,
                                     // Two rows, the accepted block list and the block release
                                     // store, name "caches/block-list" under `block_page_open`, so
                                     // the page is opened once over that folder and both kinds are
                                     // covered by it. `download_resume` has the managed download's
                                     // partial file; the voice download in "downloads/voice-part"
                                     // belongs to `program_start`.
                                     block_page_open, download_resume,
                                     // Its one folder is cut inside a settle, after retention
                                     // retired the oldest snapshot. The name begins
                                     // "gta6-settle-cut-" like folders of `auto_backup_take_up`,
                                     // so the prefix does not tell which opening applies; the
                                     // row's value does.
                                     retention_take_up,
                                     // Six cut toggles: two that change an item's ledger entry and
                                     // four that rename a plug-in in the GTA6 slot. The rows with
                                     // finished or queued managed tasks, in "tasks/managed-rows",
                                     // remain with `program_start`.
                                     managed_toggle_settle,
                                     // Eight folders, six cut along the install's own steps and
                                     // two while the exit's resume marker was being written. An
                                     // install the exit paused in good order,
                                     // "tools/install-paused", is a `program_start` kind and is
                                     // not among them.
                                     tool_install_resume,
                                     // Both folders are cuts of the write of
                                     // feedback/last-launch.json, one after the temporary file was
                                     // synced and one after it replaced the old file. The whole
                                     // record sits in "tools/last-launch" under `program_start`.
                                     tool_last_launch_read,
                                     // Sixteen folders from one row: six of a token's publication,
                                     // four of a withdrawal, four of a tool's retirement and two
                                     // of a rejection scan. The rejection report's own row lists
                                     // the last two again, and `corpus_opened_by` drops the
                                     // repeats, so the count stays sixteen.
                                     account_link_tick,
                                     // Nine folders under one opening although the cuts come from
                                     // two operations: six of the engine's package install and
                                     // three of its traditional-Chinese apply. Three crash points
                                     // bear the same names in both and are told apart by the
                                     // folder's prefix.
                                     poe_engine_reset,
                                     // A single folder holds the cut journals of all six task
                                     // stores the row names, so one scenario has to be opened once
                                     // through each store. The finished rows of "tasks/store-rows"
                                     // are `program_start` kinds.
                                     task_store_open,
                                     // Two folders, cut on either side of the record's write:
                                     // after the archive was moved, when prepared.json is still to
                                     // come, and after that record. They come before the upload
                                     // itself, whose cuts belong to `upload_resume`.
                                     upload_prepare,
                                     // Three folders from two rows, two of a cut download and one
                                     // of an import cut once its snapshot was committed. A
                                     // checkpoint left whole, "cloud_download/checkpoint", goes to
                                     // `program_start` instead.
                                     cloud_host_open,
                                     // The folder is cut between two writes, the success in the
                                     // progress file and the removal of the entry from the queue,
                                     // so the two files disagree: one says the upload is done and
                                     // the other still asks for it.
                                     upload_outcome_take_up,
                                     // Four folders: two writers, the page and the game mod's
                                     // update, each cut after the temporary file was written and
                                     // after it replaced facts.json. Whole facts, in
                                     // "localization/poe2-facts", are read at `program_start`.
                                     tools_facts_write,
                                     // Five folders, one for each step of the preparation after
                                     // which it was cut: link, restore, runtime restore, uninstall
                                     // and purge. The list of installs still waiting for removal,
                                     // "uninstall/pending-mods", is a `program_start` kind.
                                     uninstall_resume,
                                     // Two cuts of the id's first write, so neither scenario has
                                     // an earlier id to fall back on: in one the temporary file
                                     // was synced but not yet moved into place, in the other it
                                     // was.
                                     install_id_read,
                                     // Three folders, one of the previous release and one of each
                                     // later set, every one with a whole snapshot beside the cut
                                     // one. Restores cut at the same "snapshot-receipt-pending"
                                     // point are `saves_page` kinds; the folder's
                                     // "gta6-snapshot-cut-" or "gta6-restore-cut-" prefix tells
                                     // them apart.
                                     manual_snapshot_read };

// One row of the table. The rows are written as brace lists filled by position, so the order of
// the fields here is part of the table: a field put between two others would shift the values of
// each row after it, while one added at the end, with a default, leaves the rows as they stand.
struct RecordKind {
  std::string kind;
  // Folders of the corpus holding the kind's files; none for a kind the
  // previous release never wrote.
  std::vector<std::string> corpus;
  // The default is what a row gets when it gives just a name and folders, as "tasks/managed-rows"
  // does. A scenario that needs a home of its own must therefore name its opening; left out, its
  // folders would be planted in the one shared home together with those of the other start kinds.
  Opening opened_by = Opening::program_start;
  // The commit that brought a kind the previous release never wrote.
  std::string introduced_by;
};

// The corpus folders "<area>/<prefix><point>" of a writer cut at each of
// `points`.
inline std::vector<std::string> cut_folders(std::string_view area_and_prefix, std::initializer_list<std::string_view> points) {
  // Stays empty when `points` is empty, which yields a kind without folders and no error here. The
  // points keep the order they were given in, and a point given twice yields its folder twice,
  // since nothing is filtered at this stage.
  std::vector<std::string> out;
  // The two parts are joined as they are, with no separator added, so the first must end in the
  // "-" or "/" the folder needs: "managed/pbz-cut-" and "after-blobs" give
  // "managed/pbz-cut-after-blobs". Both views are copied into a new string, which is what lets
  // callers pass the temporary string `in_set` returns; keeping a view of it would leave it
  // dangling once the call's expression ends.
  for (const auto point : points) out.push_back(std::string(area_and_prefix) + std::string(point));
  // Returned by value, so a caller may append to the list, as the rows that join several prefixes
  // do.
  return out;
}

// The kinds of one later release's set (tests/upgrade_corpus/<set>/, made
// by make_release_set.sh), each scenario named "<set>-<name>".
inline std::vector<RecordKind> release_set_kinds(const std::string& set) {
  // Spells both parts of a set's naming rule in one place: the set is the top folder and also the
  // scenario's prefix. `set` is captured by reference, which holds because the lambda is called
  // within this function and by the lambda further down, which is run on the spot.
  const auto in_set = [&set](std::string_view area, std::string_view name) {
    // For the set "eae39dab", area "saves" and name "gta6-restore-cut-" this gives
    // "eae39dab/saves/eae39dab-gta6-restore-cut-", to which `cut_folders` adds a point. An empty
    // name is allowed and leaves the prefix open: area "cloud" gives "eae39dab/cloud/eae39dab-",
    // completed by "upload-failed".
    return set + "/" + std::string(area) + "/" + set + "-" + std::string(name);
  };
  // Nine rows every set has, so a new set's corpus must hold each folder spelled from them. The
  // row names carry the set's name too, which keeps them distinct from those of another set in the
  // joined table. "upload-failed" and "upload-published" appear in two rows on purpose, as one
  // home holds both the progress file and the queue. The list is not const, because a row may
  // still be added below.
  std::vector<RecordKind> kinds = {
      {"managed transaction journal with its progress log (active.json, active.progress), cut at each crash point "
       "of the update of the release " + set,
       cut_folders(in_set("managed", "pbz-update-"),
                   {"cut-after-staged-move", "cut-after-blobs", "cut-durable-write-after-temp-synced",
                    "cut-durable-write-after-replace", "cut-after-journal", "cut-after-attempted-0",
                    "cut-swap-after-temp-flush-0", "cut-swap-after-replace-0", "cut-after-attempted-1",
                    "cut-swap-after-temp-flush-1", "cut-swap-after-replace-1", "cut-after-attempted-2",
                    "cut-swap-after-temp-flush-2", "cut-swap-after-replace-2", "cut-after-commit",
                    "cut-cleanup-after-temps", "cut-retire-after-move", "cut-retire-after-remove",
                    "recovery-cut-after-restore-0", "recovery-cut-after-restore-1"})},
      {"managed transaction journal (GTA6) with its progress log of the plug-in update and removal of the release " +
           set + ", the mod also in the prefix's per-user vantle/mods",
       cut_folders(in_set("managed", "gta6-plugin-"),
                   {"update-cut-after-journal", "update-cut-after-attempted-0", "update-cut-swap-after-replace-0",
                    "update-cut-after-commit", "update-game-started", "removal-cut-after-journal",
                    "removal-cut-after-attempted-0", "removal-cut-after-commit", "removal-game-started"})},
      {"managed state of the release " + set +
           " (ledger.json, initialized), also of a first install cut once its ledger was initialised",
       {in_set("managed", "pbz-installed"), in_set("managed", "pbz-first-cut-after-ledger-init")}},
      {"local save restore journals with their task rows and work folders, cut at each crash point of the restore "
       "of the release " + set,
       cut_folders(in_set("saves", "gta6-restore-cut-"),
                   {"snapshot-receipt-pending", "save-replace-work-folder", "save-replace-replacement",
                    "save-replace-journal", "save-replace-original-moved", "save-replace-replacement-moved",
                    "save-replace-committed"}),
       Opening::saves_page},
      {"manual snapshot the release " + set + " cut before its receipt (snapshot.pending), beside a whole one",
       {in_set("saves", "gta6-snapshot-cut-snapshot-receipt-pending")}, Opening::manual_snapshot_read},
      {"pending automatic backups (local-saves/pending-backups/, the frozen copy and its staging) and their "
       "snapshots, cut at each crash point of the record, settle and freeze of the release " + set,
       [&] {
         // Starts with the two cuts of the record step; the settle and freeze cuts follow with
         // prefixes of their own, which one call of `cut_folders` cannot express. The surrounding
         // lambda is called at once, so the joined list can be built in the middle of the row's
         // brace list, and it captures by reference to reach `in_set`.
         auto folders = cut_folders(in_set("auto_backup", "gta6-record-cut-"),
                                    {"durable-write-after-replace", "auto-backup-record-before-verify"});
         // Three settle cuts and five freeze cuts, each group under its own prefix, bring the row
         // to 2 + 3 + 5 = 10 folders. The loop variable is a copy because the elements of a brace
         // list are const, and the temporary lists live until the loop ends.
         for (auto more : {cut_folders(in_set("auto_backup", "gta6-settle-cut-"),
                                       {"snapshot-receipt-pending", "auto-backup-after-snapshot",
                                        "auto-backup-after-retention"}),
                           cut_folders(in_set("auto_backup", "gta6-freeze-cut-"),
                                       {"auto-backup-freeze-after-copy", "auto-backup-freeze-after-source",
                                        "auto-backup-freeze-after-pending", "durable-write-after-temp-synced",
                                        "auto-backup-freeze-after-rename"})}) {
           // Appending at the end keeps the order record, settle, freeze, which is also the order
           // in which `corpus_opened_by` hands the folders out.
           folders.insert(folders.end(), more.begin(), more.end());
         }
         // The joined list becomes the row's `corpus`. The row's opening, given after the call,
         // then holds for all ten folders, so a scenario that needed another opening would have to
         // go in a row of its own.
         return folders;
       }(),
       Opening::auto_backup_take_up},
      {"cloud automatic-backup progress (progress.json) of the release " + set +
           ": a failed and a published upload, a noted exit",
       cut_folders(in_set("cloud", ""), {"upload-failed", "upload-published", "exit-noted"})},
      {"cloud upload queue of the release " + set + ", one entry and none",
       cut_folders(in_set("cloud", ""), {"upload-failed", "upload-published"})},
      {"community mod transaction, runtime placement and runtime journals (mods/state.json, receipts, store, "
       "install ledger), cut at each crash point of the update of the release " + set,
       cut_folders(in_set("community_mods", "mods-cut-"),
                   {"mods-transaction-after-store-move", "mods-transaction-after-receipt", "mods-transaction-after-index",
                    "mods-transaction-after-runtime-journals", "mods-transaction-after-runtime-step",
                    "mods-transaction-after-ledger", "mods-transaction-after-state", "mods-transaction-after-committed",
                    "runtime-placement-after-ledger-saved", "runtime-placement-after-file",
                    "runtime-placement-after-generated", "runtime-placement-after-mods-txt",
                    "runtime-placement-after-stale", "runtime-placement-after-gone-mods",
                    "runtime-placement-after-final-ledger", "runtime-journal-begin-after-copies"}),
       Opening::mods_recovery},
  };
  // The first change over each ledger form of the release before last that
  // today's rules cannot hold, from the first release that read them.
  if (set != "73e305a1") {
    // The test above is for one set by name, so any other set passed in gets this row and must
    // have its folders. These seven are the cuts numbered by changed file for the first ledger
    // form: attempts 0 to 2, but swaps for files 0 and 1 alone, so no swap cut exists for the
    // third attempt.
    auto folders = cut_folders(in_set("managed", "pbz-removal-chain-first-change-cut-"),
                               {"after-attempted-0", "after-attempted-1", "after-attempted-2",
                                "swap-after-temp-flush-0", "swap-after-temp-flush-1", "swap-after-replace-0",
                                "swap-after-replace-1"});
    // The second form has six numbered cuts, two each of attempt, temporary flush and replace. It
    // has no third attempt, which is why the numbered points are listed for each form and not
    // shared in the loop below.
    const auto more = cut_folders(in_set("managed", "gta6-disabled-core-first-change-cut-"),
                                  {"after-attempted-0", "after-attempted-1", "swap-after-temp-flush-0",
                                   "swap-after-temp-flush-1", "swap-after-replace-0", "swap-after-replace-1"});
    // Copies the second form's folders behind the first's, 7 + 6 = 13 so far. `more` is const and
    // is not used again afterwards.
    folders.insert(folders.end(), more.begin(), more.end());
    // The points without a file number are the same for both forms, so they are listed once and
    // spelled for each. A further form would need its name here and its numbered cuts above; with
    // one of the two missing, part of its folders would drop out of the row.
    for (const auto* form : {"pbz-removal-chain", "gta6-disabled-core"}) {
      // Nine points for a form, from the staged move to the retired journal. For
      // "pbz-removal-chain" in the set "eae39dab" the first is
      // "eae39dab/managed/eae39dab-pbz-removal-chain-first-change-cut-after-staged-move". The name
      // is built as a `std::string` first, since `form` is a plain character pointer and two of
      // those cannot be added.
      const auto every = cut_folders(in_set("managed", std::string(form) + "-first-change-cut-"),
                                     {"after-staged-move", "after-blobs", "durable-write-after-temp-synced",
                                      "durable-write-after-replace", "after-journal", "after-commit",
                                      "cleanup-after-temps", "retire-after-move", "retire-after-remove"});
      // After both rounds the row holds 13 + 2 * 9 = 31 folders. The order is by kind of cut and
      // not by time: the numbered cuts come before "after-journal", though they are made later in
      // the transaction, so the list must not be read as the sequence of steps.
      folders.insert(folders.end(), every.begin(), every.end());
    }
    // No opening is given, so the row takes `program_start` like the set's other managed journals,
    // and all its scenarios are opened in the shared home. `folders` is moved in and is left
    // without a usable value, which is fine as its scope ends here.
    kinds.push_back({"managed transaction journal with its progress log of the first change of the release " + set +
                         " over a ledger of the release before last that today's rules cannot hold (a dangling "
                         "reference, a disabled GTA6 record that is no plug-in), cut at each crash point",
                     std::move(folders)});
  }
  // Nine rows for "73e305a1" and ten for "eae39dab". The caller owns the list and moves the rows
  // out of it.
  return kinds;
}

// Hands out the whole table by const reference: callers share one object and cannot change it, and
// references to its rows stay good for the rest of the run, up to the destruction of static
// objects. The order of the rows is the order of the scenarios `corpus_opened_by` returns.
inline const std::vector<RecordKind>& record_kinds() {
  // Built at the first call and kept. The language makes this first call safe to race between
  // threads, and since the function is inline, every source file that includes the header shares
  // the one table. The lambda is needed because the table is const once made, while the later sets
  // have to be appended first.
  static const std::vector<RecordKind> kinds = [] {
    // The previous release's own rows, with folders that carry no set name in front. A folder may
    // stand in several rows when its files belong to several kinds: "tasks/store-rows" is named by
    // five, one for each task store with rows in it. A row should name its folders exactly as they
    // are spelled on disk, since the strings are used as given and nothing here checks that they
    // exist.
    std::vector<RecordKind> out = {
      {"managed transaction journal, cut at each crash point of the previous release",
       cut_folders("managed/pbz-cut-",
                   {"swap-after-temp-flush", "swap-after-replace", "after-blobs", "durable-write-after-temp-synced",
                    "durable-write-after-replace", "after-journal", "after-attempted-0", "swap-after-temp-flush-0",
                    "swap-after-replace-0", "after-attempted-1", "after-temp-flush-1", "after-replace-1",
                    "after-attempted-2", "swap-after-temp-flush-2", "swap-after-replace-2", "after-commit",
                    "cleanup-after-temps", "retire-after-move", "retire-after-remove"})},
      {"managed state of a first install the previous release cut once its ledger was initialised",
       {"managed/pbz-first-cut-after-ledger-init"}},
      {"managed transaction journal whose recovery the previous release cut",
       cut_folders("managed/pbz-cut-", {"recovery-after-restore-0", "recovery-after-restore-1"})},
      {"managed transaction journal (GTA6) naming a path today's rules protect",
       {"managed/gta6-cut-options", "managed/gta6-cut-data", "managed/gta6-cut-plugin"}},
      {"managed toggle's task row (managed-tasks.json), with the item toggle's ledger or the plug-in renamed in the "
       "GTA6 slot, cut at each crash point of the previous release's toggle",
       cut_folders("managed/", {"pbz-toggle-cut-toggle-recorded", "pbz-toggle-cut-toggle-before-outcome",
                                "gta6-toggle-cut-toggle-recorded", "gta6-toggle-cut-toggle-before-rename",
                                "gta6-toggle-cut-toggle-after-rename", "gta6-toggle-cut-toggle-before-outcome"}),
       Opening::managed_toggle_settle},
      {"managed state (ledger.json, initialized, backup blobs)", {"managed/pbz-installed"}},
      {"managed state with a reference the previous release's removal left", {"managed/pbz-removal-chain"}},
      {"managed state (GTA6) with a disabled mod that is no plug-in", {"managed/gta6-disabled-core"}},
      {"cloud automatic-backup progress (progress.json)",
       {"cloud/upload-failed", "cloud/upload-published", "cloud/exit-noted"}},
      {"cloud upload queue", {"cloud/upload-failed"}},
      {"cloud upload journal (upload.json), cut at each crash point of the previous release's upload",
       cut_folders("cloud/upload-cut-cloud-upload-",
                   {"journal-created", "planned", "verified", "part-put", "completed", "rekeyed"}),
       Opening::upload_resume},
      {"cloud upload queue and progress of an upload whose success the previous release wrote, cut before its "
       "entry left the queue",
       {"cloud/upload-outcome-cut-cloud-upload-after-success-write"}, Opening::upload_outcome_take_up},
      {"community mods state (mods/state.json)", {"community_mods/installed"}},
      {"consent files (consent-state.json, consent.json)", {"consent/accepted"}},
      {"managed rollback receipt (recovered.json)", {"managed/pbz-rollback-kept"}},
      {"managed retained artifact records (retained-mods/)", {"managed/pbz-retained"}},
      {"managed task rows (managed-tasks.json), one finished, one queued", {"tasks/managed-rows"}},
      {"GTA6 slot marker, binding and declined marker", {"slots/gta6-claimed"}},
      {"local save receipts and task rows (snapshot.json, save-tasks.json)", {"saves/pbz-saves"}},
      {"local save restore journals, cut at each crash point of the previous release",
       {"saves/gta6-restore-cut-snapshot-receipt-pending", "saves/gta6-restore-cut-save-replace-work-folder",
        "saves/gta6-restore-cut-save-replace-replacement", "saves/gta6-restore-cut-save-replace-journal",
        "saves/gta6-restore-cut-save-replace-original-moved", "saves/gta6-restore-cut-save-replace-replacement-moved",
        "saves/gta6-restore-cut-save-replace-committed"},
       Opening::saves_page},
      {"local save restore journals whose rollback after a refused move, or whose finish once the journal went, "
       "the previous release cut",
       {"saves/gta6-restore-cut-save-rollback-moved", "saves/gta6-restore-cut-save-rollback-moved-2",
        "saves/gta6-restore-cut-save-rollback-rolled-back", "saves/gta6-restore-cut-save-journal-removed",
        "saves/gta6-restore-rollback-cut-save-journal-removed"},
       Opening::saves_page},
      {"manual snapshot the previous release cut before its receipt (snapshot.pending), beside a whole one",
       {"saves/gta6-snapshot-cut-snapshot-receipt-pending"}, Opening::manual_snapshot_read},
      {"localization apply journal (install ledger receipts), cut at each crash point of the previous release",
       {"localization/poe1-apply-cut-poe-localization-apply-pending-receipt",
        "localization/poe1-apply-cut-poe-localization-apply-registered-1",
        "localization/poe1-apply-cut-poe-localization-apply-registered-2",
        "localization/poe1-apply-cut-poe-localization-apply-registered-3",
        "localization/poe1-apply-cut-poe-localization-apply-bundle-written",
        "localization/poe1-apply-cut-poe-localization-apply-temporary-index",
        "localization/poe1-apply-cut-poe-localization-apply-index-moved",
        "localization/poe1-apply-cut-poe-localization-apply-before-commit"},
       Opening::localization_restore},
      {"pending automatic backups and Steam installation records", {"saves/pbz-pending"}},
      {"cloud upload staging (prepared.json, upload.json)", {"cloud/upload-staged"}},
      {"install ledger (install_ledger.json, roaming folder)", {"install_ledger/poe-and-mods"}},
      {"localization facts (tools/<id>/facts.json)", {"localization/poe2-facts"}},
      {"tools' facts file (tools/<id>/facts.json) whose write through a temporary file the previous release cut, "
       "by the page's facts write and by the game mod's update",
       {"tools/facts-cut-via-temp-after-temp-written", "tools/facts-cut-via-temp-after-replace",
        "tools/facts-game-mod-cut-via-temp-after-temp-written", "tools/facts-game-mod-cut-via-temp-after-replace"},
       Opening::tools_facts_write},
      {"account-link records (account-link/, a tool's poe-link.json and owner stamp)", {"account_link/poe-bound"}},
      {"account-link records and keyring items of an operation cut at each crash point of the previous release "
       "(a token's publication, a withdrawal, a removed tool's retirement, the scan of a tool's poe-rejected.json)",
       [] {
         // Six cuts of a token's publication open the list. The lambda captures nothing, unlike
         // the one in `release_set_kinds`, because these folders belong to the previous release
         // and need no set name.
         auto folders = cut_folders("account_link/store-token-cut-", {"after-generation", "after-dirty-save",
                                                                       "after-publisher", "after-stamps-deleted",
                                                                       "after-items", "after-tools"});
         // Three more operations with prefixes of their own: 4 + 4 + 2 folders, for 16 in all.
         // Some points share a name, such as "after-dirty-save" in a publication, a withdrawal and
         // a scan, so the prefix is what keeps their folders distinct.
         for (auto more : {cut_folders("account_link/revoke-cut-",
                                       {"after-dirty-save", "after-stamps", "after-status", "after-items"}),
                           cut_folders("account_link/retire-cut-",
                                       {"after-stamp", "after-status", "after-item", "after-rejected"}),
                           cut_folders("account_link/rejections-cut-", {"after-scan", "after-dirty-save"})}) {
           // Each group goes behind the ones before it, so the folders of one operation stay
           // together and in the order of its points.
           folders.insert(folders.end(), more.begin(), more.end());
         }
         // The two "rejections-cut-" folders returned here are listed again by the next row, which
         // is about the tool's own report and not the link's records. Both rows are needed for
         // each kind to have its files; the repeat is removed when the folders are collected.
         return folders;
       }(),
       Opening::account_link_tick},
      {"a tool's rejection report (tools/<id>/poe-rejected.json, written by the tool in the record's form)",
       cut_folders("account_link/rejections-cut-", {"after-scan", "after-dirty-save"}), Opening::account_link_tick},
      {"game executable digest cache (cache/runtime-exe)", {"caches/exe-digest"}},
      {"mods catalogue's accepted signed copy (signed-content/catalog)", {"caches/mods-catalogue"},
       Opening::catalogue_read},
      {"player's mod configs index and kept copies (mods/user/<root id>/<mod id>)", {"community_mods/mods-configs"},
       Opening::mods_placement},
      {"community mod receipts and failure records (mods/receipts/, mods/failures/)", {"community_mods/mods-configs"},
       Opening::mods_placement},
      {"community mod transaction, runtime placement and runtime journals, cut at each crash point of the previous "
       "release",
       cut_folders("community_mods/mods-cut-",
                   {"mods-transaction-after-store-move", "mods-transaction-after-receipt", "mods-transaction-after-index",
                    "mods-transaction-after-runtime-journals", "mods-transaction-after-runtime-step",
                    "mods-transaction-after-ledger", "mods-transaction-after-state", "mods-transaction-after-committed",
                    "runtime-placement-after-ledger-saved", "runtime-placement-after-file",
                    "runtime-placement-after-generated", "runtime-placement-after-mods-txt",
                    "runtime-placement-after-stale", "runtime-placement-after-gone-mods",
                    "runtime-placement-after-final-ledger", "runtime-journal-begin-after-copies"}),
       Opening::mods_recovery},
      {"community mod transaction and runtime journal whose rollback the previous release cut",
       cut_folders("community_mods/mods-recovery-cut-",
                   {"mods-recovery-after-journals", "mods-recovery-after-deletions", "mods-recovery-after-restore",
                    "runtime-journal-recover-after-files", "runtime-journal-recover-after-ledger",
                    "runtime-journal-recover-after-dirs"}),
       Opening::mods_recovery},
      {"GTA6 configuration journal (managed-config/), cut at each crash point of its write",
       cut_folders("configuration/gta6-config-cut-config-write-",
                   {"after-journal", "after-pending", "after-attempted-0", "after-staged-0", "after-set-aside-0",
                    "after-replace-0", "after-attempted-1", "after-staged-1", "after-replace-1", "after-attempted-2",
                    "after-set-aside-2", "after-replace-2", "before-commit", "after-commit"}),
       Opening::config_settle},
      {"GTA6 configuration journal whose rollback the previous release cut",
       cut_folders("configuration/gta6-config-rollback-cut-config-settle-",
                   {"after-undo-written-0", "after-displace-0", "after-restore-0", "after-displace-1",
                    "after-restore-1", "after-undo-written-2", "after-restore-2", "after-work-files-removed"}),
       Opening::config_settle},
      {"resumable download checkpoints", {"downloads/voice-part"}},
      {"the player's cloud backup setting, seen bulletins, the tools' sign-in record and the install id",
       {"settings/player-choices"}},
      {"download task rows (download-tasks.json), one ready, one the program stopped while downloading",
       {"tasks/store-rows"}},
      {"cloud save task rows (cloud-save-tasks.json)", {"tasks/store-rows"}},
      {"configuration task rows (config-tasks.json)", {"tasks/store-rows"}},
      {"log export task rows (log-exports.json)", {"tasks/store-rows"}},
      {"cache clean-up task rows (cache-cleanups.json), one finished, one stopped while clearing", {"tasks/store-rows"}},
      {"task journals (download, cloud save, configuration, log export, managed, cache clean-up) each cut once written",
       {"tasks/journal-cut-task-store-after-journal-write"}, Opening::task_store_open},
      {"cloud account generation, revocation id and revoked marker", {"cloud_account/generation", "cloud_account/revoked"},
       Opening::account_sign_in},
      {"cloud account records, cut at each crash point of the previous release's tracker",
       {"cloud_account/fresh-cut-cloud-account-generation-written", "cloud_account/recover-cut-cloud-account-record-removed",
        "cloud_account/recover-cut-cloud-account-revocation-written",
        "cloud_account/recover-cut-cloud-account-marker-removed",
        "cloud_account/recover-cut-cloud-account-generation-written",
        "cloud_account/revoke-cut-cloud-account-revoke-record-removed",
        "cloud_account/revoke-cut-durable-write-after-temp-synced",
        "cloud_account/revoke-cut-cloud-account-marker-written"},
       Opening::account_sign_in},
      {"consent files, a staged update and writes cut at each crash point of the previous release",
       {"consent/staged-update", "consent/cut-consent-after-state", "consent/cut-consent-after-receipt",
        "consent/cut-consent-after-receipt-removed", "consent/cut-consent-promoted-before-pending-removed"},
       Opening::consent_start},
      {"cloud download checkpoint (cloud-save-downloads/<id>/download.json)", {"cloud_download/checkpoint"}},
      {"cloud download checkpoint and partial archive, cut after the fresh checkpoint and after its first block written",
       {"cloud_download/cut-cloud-download-after-fresh-checkpoint", "cloud_download/cut-cloud-download-first-block-written"},
       Opening::cloud_host_open},
      {"cloud import's new local snapshot and the download's staging, cut once the snapshot was committed",
       {"cloud_download/import-cut-cloud-import-after-snapshot"}, Opening::cloud_host_open},
      {"cloud upload preparation (backup.zip, prepared.json, its work folder), cut after the archive's move and "
       "after its record",
       {"cloud/prepare-cut-cloud-prepare-after-archive-move", "cloud/prepare-cut-cloud-prepare-after-receipt"},
       Opening::upload_prepare},
      {"installs whose mods an uninstall still removes (mods/uninstall-pending.json)", {"uninstall/pending-mods"}},
      {"uninstall preparation's home (install ledger, mods state and uninstall-pending.json, account link, tools' data "
       "and the program's hive), cut at each crash point of the previous release's preparation",
       cut_folders("uninstall/prep-cut-uninstall-prep-",
                   {"after-link", "after-restore", "after-runtime-restore", "after-uninstall", "after-purge"}),
       Opening::uninstall_resume},
      {"the tools' last launches (feedback/last-launch.json)", {"tools/last-launch"}},
      {"a tool install the exit paused (tools/<id>/dl part and checkpoint, resume-on-open)", {"tools/install-paused"}},
      {"a tool install (tools/<id>/dl, resume-on-open, the installer's machine), cut at each crash point of the "
       "previous release's install and of the exit's marker write",
       {"tools/install-cut-tool-install-downloading", "tools/install-cut-tool-install-downloaded",
        "tools/install-cut-tool-install-verified", "tools/install-cut-tool-install-ran",
        "tools/install-cut-tool-install-confirmed", "tools/install-cut-tool-install-marker-removed",
        "tools/resume-marker-cut-diagnostics-write-after-temp-synced",
        "tools/resume-marker-cut-diagnostics-write-after-replace"},
       Opening::tool_install_resume},
      {"the tools' last launches (feedback/last-launch.json), cut at each crash point of its write",
       cut_folders("tools/last-launch-cut-diagnostics-write-", {"after-temp-synced", "after-replace"}),
       Opening::tool_last_launch_read},
      {"install id (diagnostics/install-id), cut at each crash point of its first write",
       cut_folders("diagnostics/install-id-cut-diagnostics-write-", {"after-temp-synced", "after-replace"}),
       Opening::install_id_read},
      {"window state (.window-state.json)", {"windows/window-state"}},
      {"localization install records (localization_records.json)", {"localization/install-records"}},
      {"hub cache (cache/hubs/pbz)", {"caches/hub"}},
      {"voice manifest's accepted signed copy (signed-content/voice)", {"caches/voice-manifest"},
       Opening::voice_manifest_read},
      {"a game installation's saved launch options and their previous copy (game-launch-options/)",
       {"launch/saved-options"}},
      {"mods catalogue's legacy migration record (signed-content/catalog/<game>/legacy-migration.json)",
       {"caches/mods-catalogue"}, Opening::catalogue_read},
      {"error reports: settings, collection window, queue and panic record", {"reports/collection"},
       Opening::reports_start},
      {"install ledger of a restore, cut at each crash point of the previous release's restore",
       cut_folders("ledger/restore-cut-", {"ledger-restore-after-created-dirs", "ledger-restore-after-restore-copy",
                                           "ledger-restore-after-entry", "durable-write-after-temp-synced",
                                           "durable-write-after-replace"}),
       Opening::ledger_restore},
      {"save tool folder (save-tool/<version>), its extraction cut at each crash point of the previous release",
       cut_folders("save_tool/extract-cut-save-tool-", {"after-stage-synced", "after-replace"}),
       Opening::save_tool_preparation},
      {"install ledger of a game adapter's install (Lost Ark font, Throne and Liberty and Aion 2 localization), cut "
       "at each crash point of the previous release",
       cut_folders("game_adapters/",
                   {"aion2-language-cut-aion2-install-after-file",
                    "aion2-language-cut-aion2-install-after-ledger-saved",
                    "aion2-loader-cut-aion2-install-after-file", "aion2-loader-cut-aion2-install-after-ledger-saved",
                    "aion2-overwrite-cut-aion2-install-after-file",
                    "aion2-overwrite-cut-aion2-install-after-ledger-saved",
                    "aion2-overwrite-cut-durable-write-after-temp-synced",
                    "lostark-cut-durable-write-after-temp-synced", "lostark-cut-lostark-install-after-ledger-saved",
                    "tl-single-cut-tl-install-after-file", "tl-single-cut-tl-install-after-ledger-saved",
                    "tl-tree-cut-durable-write-after-temp-synced", "tl-tree-cut-tl-install-after-file",
                    "tl-tree-cut-tl-install-after-ledger-saved"}),
       Opening::adapter_reset},
      {"automatic backup records (pending-backups/, frozen copies, launch stamps), cut at each crash point of the "
       "previous release's record, settle, freeze, attach and launch",
       {"auto_backup/gta6-record-cut-durable-write-after-replace", "auto_backup/gta6-record-cut-auto-backup-record-before-verify",
        "auto_backup/gta6-settle-cut-snapshot-receipt-pending", "auto_backup/gta6-settle-cut-auto-backup-after-snapshot",
        "auto_backup/gta6-settle-cut-auto-backup-after-retention",
        "auto_backup/gta6-freeze-cut-auto-backup-freeze-after-copy",
        "auto_backup/gta6-freeze-cut-auto-backup-freeze-after-source",
        "auto_backup/gta6-freeze-cut-auto-backup-freeze-after-pending",
        "auto_backup/gta6-freeze-cut-durable-write-after-temp-synced",
        "auto_backup/gta6-freeze-cut-backup-source-after-temp-synced",
        "auto_backup/gta6-freeze-cut-auto-backup-freeze-after-rename",
        "auto_backup/pbz-attach-cut-auto-backup-attach-claimed", "auto_backup/pbz-attach-cut-auto-backup-attach-after-detach",
        "auto_backup/pbz-attach-cut-auto-backup-record-before-verify",
        "auto_backup/gta6-launch-record-cut-auto-backup-launch-record-after-detach",
        "auto_backup/gta6-launch-record-cut-auto-backup-record-before-verify",
        "auto_backup/gta6-launch-cut-auto-backup-launch-before-stamp"},
       Opening::auto_backup_take_up},
      {"automatic snapshots of a full store whose retention the previous release cut once it retired the oldest",
       {"auto_backup/gta6-settle-cut-auto-backup-retention-after-retire"}, Opening::retention_take_up},
      {"managed run records (launch-evidence/<id>/latest.json and the launch's record)",
       {"auto_backup/gta6-launch-cut-auto-backup-launch-before-stamp"}, Opening::auto_backup_take_up},
      {"Aion 2 voice install (install ledger records and the loose audio work folder), cut at each crash point of "
       "the previous release",
       cut_folders("voice/aion2-install-cut-aion2-voice-",
                   {"after-records", "mid-extraction", "after-move", "after-commit", "after-stub", "after-companions",
                    "before-archive"}),
       Opening::voice_restore},
      {"runtime program's graphics preference records (vantle-gpu-preferences/) and the program's own hive "
       "(registry/user.reg), whole and cut at each crash point of the previous release's apply and restore",
       {"gpu_preference/gpu-applied", "gpu_preference/gpu-apply-cut-durable-write-after-temp-synced-record",
        "gpu_preference/gpu-apply-cut-durable-write-after-replace-record",
        "gpu_preference/gpu-apply-cut-durable-write-after-temp-synced-hive",
        "gpu_preference/gpu-apply-cut-durable-write-after-replace-hive",
        "gpu_preference/gpu-apply-cut-gpu-preference-after-record", "gpu_preference/gpu-apply-cut-gpu-preference-after-value",
        "gpu_preference/gpu-restore-cut-durable-write-after-temp-synced",
        "gpu_preference/gpu-restore-cut-durable-write-after-replace",
        "gpu_preference/gpu-restore-cut-gpu-preference-restore-after-value"},
       Opening::gpu_preference_sweep},
      {"GTA6 slot rename (task row, staging folder, the generation's blob set), cut at each crash point of the "
       "previous release",
       cut_folders("saves/gta6-rename-cut-",
                   {"snapshot-receipt-pending", "rename-stage-made", "rename-recorded", "blob-set-blobs-staged",
                    "blob-set-count-staged", "blob-set-manifest-staged", "blob-set-committed"}),
       Opening::slot_rename_settle},
      {"GTA6 save profiles (active.json, p/<profile>) and their job, cut at each crash point of the previous release",
       {"saves/gta6-profile-create-cut-profile-job-staged", "saves/gta6-profile-create-cut-profile-job-moved",
        "saves/gta6-profile-create-cut-profile-job-written", "saves/gta6-profile-switch-cut-profile-job-written"},
       Opening::profile_job_settle},
      {"Path of Exile 2 index write (install ledger's backup intent, the index's \".ridod-orig\" copy), cut at each "
       "crash point of the previous release",
       cut_folders("localization/poe2-index-cut-poe-localization-poe2-index-", {"intent", "backup", "verify"}),
       Opening::poe2_restore},
      {"install ledger of the Path of Exile engine's package install, cut at each crash point of the install "
       "step and of the engine's commit",
       cut_folders("localization/poe1-engine-install-cut-",
                   {"poe-engine-install-recorded", "poe-tollmere-commit-original-kept",
                    "poe-tollmere-commit-bundle-written", "poe-tollmere-commit-index-written",
                    "poe-engine-install-engine-returned", "poe-engine-install-saved"}),
       Opening::poe_engine_reset},
      {"the engine's kept original index and written digests (LibGGPK3/_.index.bin.original, .written) of its "
       "traditional-Chinese apply, cut at each crash point of its commit",
       cut_folders("localization/poe1-chinese3-cut-poe-tollmere-commit-",
                   {"original-kept", "bundle-written", "index-written"}),
       Opening::poe_engine_reset},
      {"error reports' running marker (logs/running.json) a run that ended uncleanly left", {"reports/unclean-exit"},
       Opening::reports_unclean_start},
      {"community mod removal that takes the runtime away (mods list, install ledger restore), cut at each crash "
       "point of the previous release",
       cut_folders("community_mods/mods-removal-cut-",
                   {"runtime-removal-after-mods-written", "runtime-removal-after-mods-recorded",
                    "runtime-removal-after-mod-files", "ledger-restore-after-created-dirs", "ledger-restore-after-entry"}),
       Opening::mods_removal_recovery},
      {"a tool's mod taken out of a placed runtime (runtime journal, marker, mods list), cut at each crash point of "
       "the previous release",
       cut_folders("community_mods/tool-mod-removal-cut-",
                   {"runtime-journal-begin-after-copies", "ledger-restore-after-restore-copy", "ledger-restore-after-entry",
                    "tool-mod-removal-after-files", "tool-mod-removal-after-folders", "tool-mod-removal-after-mods-list",
                    "tool-mod-removal-after-marker", "retire-after-move"}),
       Opening::runtime_journal_recovery},
      {"Path of Exile language packages (region pointer and packages), whole and cut at each crash point of the "
       "previous release's preparation",
       {"localization/poe1-package-prepared", "localization/poe1-package-cut-poe-language-package-pointer-staged",
        "localization/poe1-package-cut-poe-language-package-package-moved",
        "localization/poe1-package-cut-poe-language-package-pointer-moved"},
       Opening::language_package_read},
      {"Path of Exile 2 language packages (steam.json and its archives), whole and cut at each crash point of the "
       "previous release's preparation",
       {"localization/poe2-package-prepared", "localization/poe2-package-cut-poe-language-package-pointer-staged",
        "localization/poe2-package-cut-poe-language-package-package-moved",
        "localization/poe2-package-cut-poe-language-package-pointer-moved"},
       Opening::poe2_language_package_read},
      {"bulletin source's signed copy (cache/bulletins/<source>/signed.json)", {"caches/bulletin"},
       Opening::bulletin_read},
      {"tools catalogue's accepted signed copy (signed-content/tools)", {"caches/tools-catalogue"},
       Opening::tools_catalogue_read},
      {"finder rules' accepted signed copy (finder-rules/)", {"caches/finder-rules"}, Opening::finder_rules_load},
      {"block list's accepted copy (block-manifest/<channel>/<key>/accepted.json)", {"caches/block-list"},
       Opening::block_page_open},
      {"block release store (block-releases/<channel>/<game>/<release digest>/)", {"caches/block-list"},
       Opening::block_page_open},
      {"managed download's task row, partial file and checkpoint (download-cache/incoming/<key>/artifact.part, "
       "artifact.part.json)",
       {"downloads/managed-part"}, Opening::download_resume},
    };
    // Every later release's set, in the order they were made.
    for (const auto* set : {"73e305a1", "eae39dab"}) {
      // A new set is added by putting its name in this list, which brings at least the nine common
      // rows and, as the name is not "73e305a1", the first-change row too. The two present sets
      // add 9 + 10 = 19 rows. The name must match the set's folder in the corpus exactly, since it
      // is spelled into each path.
      auto more = release_set_kinds(set);
      // The rows are moved and not copied, which spares copying some hundred strings; `more` is
      // not read afterwards and ends with this round. They go behind the previous release's rows,
      // so those come first in any list drawn from the table.
      out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    // Everything that changes the table has to happen before this point: the result initialises a
    // const object, and no later call runs the lambda again.
    return out;
  }();
  // A reference to the static table and not to a local one, so it outlives the call. Callers
  // should bind it by reference too; taking it by value would copy every row.
  return kinds;
}

// The corpus folders of every kind `opening` opens, each once (a scenario
// may hold the files of several kinds).
inline std::vector<std::string> corpus_opened_by(Opening opening) {
  // The result is a fresh list of strings, not views into the table, and is empty when no row has
  // this opening. That is not reported here, so a test that loops over the result would run over
  // nothing and has to check for that itself.
  std::vector<std::string> out;
  // Walks the rows in table order, which makes the result the same on each run: the previous
  // release's folders first, then those of "73e305a1", then those of "eae39dab".
  for (const auto& row : record_kinds()) {
    // The opening belongs to the row, so all folders of a row are taken or none. The duplicate
    // check below works within one opening alone: a folder named by rows of two openings would be
    // returned for each of the two.
    if (row.opened_by != opening) continue;
    // A row with no folders, which `RecordKind` allows for a kind the previous release never
    // wrote, adds nothing here. Such a kind is therefore not visible in the result and has to be
    // looked up in `record_kinds`.
    for (const auto& folder : row.corpus) {
      // The first mention decides the place and later ones are skipped: `catalogue_read` has two
      // rows that both name "caches/mods-catalogue", and the result is one folder. Without this
      // check a home would be planted and opened twice for the same files. The search runs through
      // the list each time, which is cheap at this table's size and keeps the order that a sorted
      // set would lose.
      if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(folder);
    }
  }
  // Holds folder names alone, without the kinds they came from. A test that needs to name the kind
  // for a failure has to go back to the rows, where one folder can lead to several kinds.
  return out;
}

}  // namespace ridod::program::upgrade_home

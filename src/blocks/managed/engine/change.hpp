// What one managed operation changes in a game folder, computed without
// writing anything: `compute_managed_change` reads the installation's state
// and the game files and answers the `ManagedChangeSummary` (states before
// and after, the writes in order, the files already in place, the receipt,
// byte counts, repair backups) or the reason it refuses.
//
// What this unit promises:
// - An open journal ("active.json") is `Busy` before anything is read.
// - A file is only ever overwritten when the engine owns it (a record whose
//   `written` content is still on disk), when it is absent, when it already
//   has the target content, or when its content was accepted by an earlier
//   plan; a foreign file is refused (`Conflict(external_change)`) unless the
//   caller allows a repair and the item takes the track over, in which case
//   its content is backed up first.
// - Paths that differ only in letter case are one path
//   (`Conflict(unresolved_conflict)` when two entries claim it).
// - The removal pass puts every owned file that the next state no longer
//   selects back to its original (or deletes it); a file the player changed
//   is kept and listed ("external_change"), a protected one listed
//   ("protected_path"), one whose original blob is gone listed
//   ("missing_backup").
// - Disk space: the game's volume and the managed-install folder's volume
//   (one requirement when they are one volume, by device number) must hold
//   the new files, twice the staged bytes and the backups; a shortfall is
//   `DiskFull` with each volume labelled by its drive ("D:"), or "目标磁盘"
//   when it has no drive letter.
// - Records: a change whose journal ("active.json") or committed state
//   ("ledger.json") would pass the records' write cap (8 MiB) is
//   `RecordsTooLarge`, before a byte is staged. Both are measured as the
//   transaction writes them, under an operation id of the longest length a
//   task key has, so a change that passes never fails at its commit for
//   the cap.
// - Equal inputs give equal summaries, so computing twice (at planning and
//   right before writing) detects any change made in between.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/managed/engine/disk_facts.hpp"
#include "blocks/managed/engine/managed_error.hpp"
#include "blocks/managed/engine/managed_records.hpp"

namespace ridod::zip {
class ZipSource;
}

namespace ridod::managed {

// One installation: its scope, its managed-install folder and its layout,
// with the game's per-user LocalAppData (the one the game itself sees, the
// Wine prefix's user's), whose "vantle/mods" the runtime also loads mods
// from; none when the game has no such folder.
struct ManagedInstallContext {
  InstallScope scope;
  std::filesystem::path install_dir;
  Layout layout;
  std::optional<std::filesystem::path> local_app_data;
};

enum class ManagedWriteKind : std::uint8_t { write, restore };
enum class ManagedItemMode : std::uint8_t { full, full_update, addon };

// What the present file must be for one entry of a full update.
struct ManagedFileExpectation {
  enum class Kind : std::uint8_t { none, keep_existing, replace_if_sha256 };
  Kind kind = Kind::none;
  std::string sha256;  // for replace_if_sha256
  friend bool operator==(const ManagedFileExpectation&, const ManagedFileExpectation&) = default;
};

// One planned file of an item.
struct ManagedFileEntry {
  std::string path;
  std::string archive_member;  // write items
  FileStamp target;
  ManagedFileExpectation expectation;
  bool gta6_mod = false;
  friend bool operator==(const ManagedFileEntry&, const ManagedFileEntry&) = default;
};

// One source of a restore item: a file and the artifact recorded for it.
struct RestoreSource {
  std::filesystem::path file;
  Artifact artifact;
  friend bool operator==(const RestoreSource&, const RestoreSource&) = default;
};

// A write item's archive held open from its verification in the download
// store to its use, so a file put in its place afterwards is never read.
// Two plans compare by the artifact they name, never by the handle.
struct HeldArchive {
  std::shared_ptr<const zip::ZipSource> source;
  friend bool operator==(const HeldArchive&, const HeldArchive&) { return true; }
};

struct ManagedPlannedItem {
  ManagedWriteKind kind = ManagedWriteKind::write;
  ManagedItemMode mode = ManagedItemMode::addon;
  std::string item_id;
  std::string version;
  std::optional<Artifact> base;  // for full_update
  Artifact artifact;
  // A write item's downloaded archive; when it is held open, the file is
  // read through that handle alone.
  std::filesystem::path archive;
  HeldArchive held;
  std::uint64_t archive_size = 0;
  std::vector<RestoreSource> restore_sources;
  // The files, already resolved from the item's install plans.
  std::vector<ManagedFileEntry> entries;
  // Set when the item takes over files of the track (the full install).
  bool takeover = false;
  // The adapter id of each of the item's install plans, in plan order: what
  // an add-on install into a vantle slot is checked against before anything
  // is computed.
  std::vector<std::string> plan_adapters;
  friend bool operator==(const ManagedPlannedItem&, const ManagedPlannedItem&) = default;
};

// What a change does with the records of disabled mods: `Disable` keeps
// a record of each named mod it takes out, so it can come back;
// `Forget` drops the records of the named mods (none: of all).
// JSON {"Disable": [ids]}, {"Forget": null} or {"Forget": [ids]}.
struct DisabledModAction {
  enum class Kind : std::uint8_t { disable, forget };
  Kind kind = Kind::disable;
  std::optional<std::set<std::string>> ids;
  friend bool operator==(const DisabledModAction&, const DisabledModAction&) = default;
};

struct ManagedChangeSummary {
  Snapshot prior;
  Snapshot next;
  std::vector<Change> writes;
  std::map<std::string, FileStamp> unchanged;
  Receipt receipt;
  std::uint64_t staging_bytes = 0;
  std::uint64_t backup_bytes = 0;
  std::uint64_t foreign_files_kept = 0;
  std::map<std::string, FileStamp> repair_backups;
  bool signed_resources = false;
  std::optional<DisabledModAction> pbz_change;
  friend bool operator==(const ManagedChangeSummary&, const ManagedChangeSummary&) = default;
};

// The summary's canonical JSON: compact, keys in their fixed order,
// "signed_resources" only when set, "pbz_change" last and only when
// present; and its lowercase SHA-256.
std::string canonical_summary_text(const ManagedChangeSummary& summary);
std::string digest_managed_change(const ManagedChangeSummary& summary);

// The installation's state: the ledger, or a fresh state when the
// installation was never written ("initialized" absent). A missing ledger
// beside "initialized" or "active.json", a damaged one, or one that breaks
// the state's rules (another scope, an invalid artifact or stamp, a file
// keyed by another path, a reference to nothing, a disabled mod still
// selected or outside the mods folder) is `InconsistentState`. Two forms
// the previous release wrote in good faith are settled first, in memory
// (`settle_previous_release_state`); the ledger on disk changes with the
// next transaction.
ManagedResult<Snapshot> load_managed_install_state(const ManagedInstallContext& context);
Snapshot fresh_snapshot(const InstallScope& scope);
bool is_valid_snapshot(const Snapshot& state, const ManagedInstallContext& context);
// The previous release's ledgers read in today's rules:
// - its removal pruned references once, so an implicit dependency of an
//   implicit dependency kept a reference to an item it had removed: such
//   references are dropped, and what is then implicit and referenced by
//   nothing goes as today's removal takes it (its files are no longer
//   selected, so the next change takes them back); an item a track's full
//   install names is kept;
// - it disabled GTA6 items whose files were not plug-ins (an add-on through
//   the graphics core adapter): their files are already out of the game
//   folder, and today's rules hold a disabled record only for plug-ins, so
//   the record is dropped and the item can be installed again.
void settle_previous_release_state(Snapshot& state, const Layout& layout);

// The records of disabled mods the next state keeps are the prior ones
// less those selected again; a change that disables or forgets mods says so
// with a `DisabledModAction` attached afterwards (`apply_disabled_mod_action`),
// which the transaction checks again before it writes.
ManagedResult<ManagedChangeSummary> compute_managed_change(const ManagedInstallContext& context,
                                                           const std::vector<ManagedPlannedItem>& items,
                                                           const std::map<std::string, Selection>& selections,
                                                           const std::map<std::string, FileStamp>& accepted,
                                                           bool allow_repair, bool signed_resources);

// The longest operation id a transaction is given (a task key): what a
// plan's records are measured with before its operation has an id.
inline constexpr std::size_t longest_operation_id = 64;

// The state a transaction of `summary` commits as `operation_id`: the next
// state with the operation and its receipt.
Snapshot committed_state(const ManagedChangeSummary& summary, std::string_view operation_id);
// The journal that transaction writes before its first file: every write,
// all counted as attempted, and the layout a recovery needs.
Decision journal_of(const ManagedInstallContext& context, const ManagedChangeSummary& summary,
                    std::string_view operation_id, std::string prior_checksum, std::string next_checksum);
// `RecordsTooLarge` when that journal or that committed state would pass
// `checked_record_write_cap` under an operation id of the longest length.
ManagedResult<void> check_records_within_cap(const ManagedInstallContext& context,
                                             const ManagedChangeSummary& summary);

// Attaches `action` to a summary computed for the selections that remain.
// `Disable`: no owner may be left unprocessed (`Conflict(external_change)`);
// each id must be selected in the prior state (`InconsistentState`), and
// every file it owns must be one the mod created (a record with an
// `original` replaced a foreign file, and in a vantle slot only plug-in
// records can come back: `Conflict(protected_path)`), all of one artifact
// (`InconsistentState`), and still on disk as written
// (`Conflict(external_change)`); the next state then records the mod's
// artifact, its selection and its paths. `Forget` drops the named records.
// The summary is changed only on success.
ManagedResult<void> apply_disabled_mod_action(const Layout& layout, ManagedChangeSummary& summary,
                                              const DisabledModAction& action);

// Opens the item's archive and checks its digest and that every entry's
// member exists with the planned size; with a staging folder, extracts
// each entry that does not keep the existing file to its staged path
// (`staged_entry_path`).
// Where entry `n` of an item is staged: "<staging>/part-<n mod 16>/<n>".
// The helpers stage consecutive entries side by side, and files made in one
// folder wait for its lock one after another (20,000 staged files in one
// folder took twice as long as in sixteen). Earlier releases staged
// "<staging>/<n>"; the prune removes either.
inline constexpr std::size_t staging_parts = 16;
std::filesystem::path staged_entry_path(const std::filesystem::path& staging, std::size_t n);
ManagedResult<void> stage_item_files(const ManagedPlannedItem& item,
                                     const std::optional<std::filesystem::path>& staging);

// Every write's file still has its `before`, every unchanged file its stamp.
ManagedResult<void> check_change_premises(const Layout& layout, const ManagedChangeSummary& summary);

// A plug-in path (`gta6Mod`) whose mod the runtime would load a second
// time: its disabled form in the same mod folder, the same mod in the other
// mod folder, or in "vantle/mods" of the local application data folder, is
// `Conflict(external_change)`. A layout without a slot is `InvalidPlan`;
// a path outside the mod folders passes.
ManagedResult<void> find_vantle_mod_locations(const Layout& layout,
                                              const std::optional<std::filesystem::path>& game_local_app_data,
                                              std::string_view path);

// The artifact of the full install of the layout's track: the track's own
// entry, else the only full install the state records, else none.
ManagedResult<std::optional<Artifact>> find_track_full_install(const ManagedInstallContext& context);

// Whether the original blob of a record is missing or differs.
ManagedResult<bool> check_original_blob(const std::filesystem::path& install_dir, const FileReceipt& record);

}  // namespace ridod::managed

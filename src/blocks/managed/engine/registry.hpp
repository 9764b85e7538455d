// The managed-install folders as a whole: which installations have an
// unfinished transaction, whether an installation's records verify, and
// setting a damaged installation aside so the next operation starts fresh.
//
// What this unit promises:
// - `resolve_managed_install_dir` is the one way an operation gets an
//   installation's context: it refuses a link anywhere on the data folder,
//   the game folder or the layout's root before anything is read, wants
//   absolute folders, an install id and a well-formed layout
//   (`InvalidPlan` otherwise), and names the scope by the game folder as
//   the file system reports it once opened, so a ledger written through one
//   spelling of the folder is found through any other. Nothing is created.
// - `list_unfinished_installs` finds every folder below
//   "managed-installs/<gta6|pbz>" that holds "active.json" and rebuilds its
//   context from the journal's own scope and layout; a journal that does
//   not verify is listed as damaged and never touched.
// - `fingerprint_unverified_install_state` is present exactly when the
//   installation's records do not verify: a damaged or missing-after-written
//   "ledger.json", or a damaged "active.json" (which would otherwise block
//   the installation for ever while its state reads as sound). It is the
//   SHA-256 of [scope, stamp of "ledger.json" or null, stamp of "active.json"
//   or null], so any change to either file changes it.
// - `retain_damaged_install` renames the folder to "retained-<token>" only
//   while the fingerprint is still the one the user confirmed.
// - Retained artifacts: an installed artifact's archive, its proof and a
//   checked record of the archive's stamp are kept in "retained-mods" under
//   the SHA-256 of the artifact's compact JSON, archive first, then proof,
//   then record, so a crash never leaves a record without its archive;
//   pruning removes only the names no record of the state still holds.
//   Reading one back trusts the checked record only for the artifact's own
//   digest and only while the archive is still there.
// - The reads of one installation (its open journal's operation, its full
//   installs, its Direct3D 12 core) re-read the folder on every call and
//   keep nothing; a journal naming another installation, or a state that
//   does not verify, is `InconsistentState`, never a guess.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/managed/engine/change.hpp"
#include "blocks/managed/engine/file_swap.hpp"
#include "blocks/managed/engine/transaction.hpp"

namespace ridod::managed {

// The context of one installation: its scope {game key of the layout,
// install id, canonical game folder}, its managed-install folder and the
// layout. The game folder is the scope's root; the layout's root is where
// its files go (a GTA6 installation's bound slot, else the game folder).
ManagedResult<ManagedInstallContext> resolve_managed_install_dir(const std::filesystem::path& data_dir,
                                                                 std::string_view install_id,
                                                                 const std::filesystem::path& game_root,
                                                                 const Layout& layout);

struct UnfinishedInstall {
  std::filesystem::path install_dir;
  // None when the journal does not verify.
  std::optional<ManagedInstallContext> context;
  std::string operation_id;
};

ManagedResult<std::vector<UnfinishedInstall>> list_unfinished_installs(const std::filesystem::path& data_dir);

// Runs the standalone recovery of every unfinished installation; answers
// one entry per installation with its outcome or error.
struct RecoveryReport {
  std::filesystem::path install_dir;
  ManagedResult<RecoveryOutcome> outcome;
};
std::vector<RecoveryReport> recover_unfinished_installs(const std::filesystem::path& data_dir,
                                                        const WriteGuards& guards);

ManagedResult<std::optional<std::string>> fingerprint_unverified_install_state(const ManagedInstallContext& context);

ManagedResult<void> retain_damaged_install(const ManagedInstallContext& context, std::string_view fingerprint);

inline constexpr std::uint64_t retained_proof_cap = 16ULL * 1024 * 1024;

struct RetainedPaths {
  std::filesystem::path archive;  // "<name>.zip"
  std::filesystem::path proof;    // "<name>.proof"
  std::filesystem::path record;   // "<name>.json"
};
ManagedResult<RetainedPaths> retained_artifact_paths(const std::filesystem::path& install_dir,
                                                     const Artifact& artifact);
ManagedResult<void> retain_managed_artifact(const ManagedInstallContext& context, const Artifact& artifact,
                                            const std::filesystem::path& archive, std::uint64_t size,
                                            std::string_view proof);
ManagedResult<void> prune_retained_artifacts(const ManagedInstallContext& context);

// An artifact kept aside that still matches its checked record: the
// archive's path, the proof's bytes and the archive's recorded stamp. None
// when there is no record, the record names other content, or the archive
// is gone; a damaged record is `InconsistentState`.
struct RetainedArtifact {
  std::filesystem::path archive;
  std::string proof;
  FileStamp stamp;
  friend bool operator==(const RetainedArtifact&, const RetainedArtifact&) = default;
};
ManagedResult<std::optional<RetainedArtifact>> read_retained_artifact_record(const ManagedInstallContext& context,
                                                                             const Artifact& artifact);

// The operation id of the installation's unfinished transaction, or none.
// A game key other than "gta6" or "pbz" is `InvalidPlan`; a journal that
// does not verify, or names another installation, `InconsistentState`.
ManagedResult<std::optional<std::string>> read_active_operation_id(const std::filesystem::path& data_dir,
                                                                   std::string_view game, std::string_view install_id);

// The state's selections, and its full installs keyed by item id.
struct FullInstalls {
  std::map<std::string, Selection> selections;
  std::map<std::string, Artifact> by_item;
  friend bool operator==(const FullInstalls&, const FullInstalls&) = default;
};
ManagedResult<FullInstalls> read_full_installs_by_track(const ManagedInstallContext& context);

// Whether the Direct3D 12 core a managed install placed in the slot is
// still on disk as written; false without a record or a file. `Busy` for a
// pbz installation and while a transaction is unfinished.
ManagedResult<bool> is_managed_d3d12_core_current(const ManagedInstallContext& context);

// The removal of what `selections` no longer holds, with `action` attached
// (`compute_managed_disable`: `Disable(ids)`): no planned items, nothing
// accepted, no repair.
ManagedResult<ManagedChangeSummary> compute_managed_restore(const ManagedInstallContext& context,
                                                            const std::map<std::string, Selection>& selections,
                                                            const DisabledModAction& action);
ManagedResult<ManagedChangeSummary> compute_managed_disable(const ManagedInstallContext& context,
                                                            const std::map<std::string, Selection>& selections,
                                                            const std::set<std::string>& ids);

// The install of add-on items (no accepted contents, no repair). Into a
// vantle slot every item must be an add-on with at least one install plan,
// each plan through one of the four vantle adapters; the first item that is
// not is `Conflict(unsupported_adapter)` before anything is read. A pbz
// installation is not checked.
ManagedResult<ManagedChangeSummary> compute_managed_addon_install(const ManagedInstallContext& context,
                                                                  const std::vector<ManagedPlannedItem>& items,
                                                                  const std::map<std::string, Selection>& selections);

}  // namespace ridod::managed

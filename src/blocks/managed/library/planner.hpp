// The managed operation planner: turns a block page's install or restore
// request into the items the engine writes and the selections that hold
// afterwards, against the game's artifact library, the installation's
// recorded state and the artifacts in the download store. It writes
// nothing anywhere.
//
// What this unit promises:
// - Three outcomes: refused with a task code (enable and disable are the
//   toggle service's; engine faults are mapped by
//   `engine_error_to_task_error`), blocked with issues (`blockers` not
//   empty: a rejected or unknown item, a missing runtime, conflicting
//   items, an artifact not downloaded or failing verification), or planned.
//   A missing or broken artifact is a blocker, never a refusal.
// - An install takes the dependency closure of the selected items, each
//   requirement met at exactly the version it names (else the plan is
//   blocked as "unresolved_conflict"); items already installed from the
//   accepted artifact are not written again.
//   Conflicts among what would stay selected are listed for the page to
//   choose; the request's choices drop what they leave out.
// - A restore names no artifact: without item ids every selection goes,
//   with them the named ones that are still selected. The records of
//   disabled mods it names (all, naming none) are forgotten with it, for a
//   pbz installation, and for a GTA6 one when it names an item the
//   installation or the library knows.
// - The vantle runtime is no library item: the runtime builds of the page's
//   release (zip artifacts meant for distribution) are offered by their
//   artifact id, and an install naming one writes its package's "Vantle"
//   folder into the slot as the full install of the layout's track. That
//   full install is what a GTA6 mod's runtime requirement then reads, with
//   the runtime's executable still on disk as it was written.
// - A GTA6 install that names mods or library items answers for the mods
//   it leaves in place: each must still be on disk as written, in no game
//   file's place, from the artifact the library accepts; any other blocks
//   the plan as "unresolved_conflict".
// - A plan tells the longest path it places (the room a new slot leaves)
//   and, installing a runtime component, what runtime it meets in the slot.
// - An install that would be planned is put to the game's compatibility
//   declaration last: the game's adapter declares what it knows of the
//   installation, the track's full install and the items, and what that
//   declaration blocks or warns of is the plan's blockers and warnings. Its
//   text is part of what a confirmation pins, so a changed game executable
//   or build changes the plan. A restore declares nothing.
// - Equal requests against an unchanged game, library and store give equal
//   plans, so planning again right before the write detects a change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "blocks/foundation/task_model.hpp"
#include "blocks/managed/engine/change.hpp"
#include "blocks/managed/library/artifact_library.hpp"
#include "blocks/managed/library/install_view.hpp"
#include "blocks/managed/library/plan_conflicts.hpp"
#include "core/payload/task_error.hpp"
#include "games/request_records.hpp"

namespace ridod::managed {

using payload::TaskError;

// One blocker or warning: its code word and the items it concerns.
struct ManagedPlanIssue {
  std::string kind;
  std::set<std::string> item_ids;
  friend bool operator==(const ManagedPlanIssue&, const ManagedPlanIssue&) = default;
};

// Which of the engine's forms computes a plan's change:
// - `change`: the items over the accepted contents, a repair allowed;
// - `addon_install`: add-on items alone, nothing accepted, no repair; into a
//   vantle slot each through the vantle adapters only;
// - `removal`: no items, the selections that remain, and the plan's
//   `action` on the records of disabled mods (`Disable` for a toggle that
//   takes items out, `Forget` for a restore that drops them).
enum class ChangeForm : std::uint8_t { change, addon_install, removal };

// What a plan that installs a runtime component says of the runtime it
// meets: a vantle installation already in the slot checks the game's files
// itself ("vantle_validates_existing", level 0); a slot without one has had
// nobody check them yet ("compatibility_unverified", level 2). The note is
// told, never part of what a confirmation pins.
struct CompatibilityNote {
  std::string text;
  std::uint8_t level = 0;
  friend bool operator==(const CompatibilityNote&, const CompatibilityNote&) = default;
};
inline constexpr std::string_view note_validates_existing = "vantle_validates_existing";
inline constexpr std::string_view note_unverified = "compatibility_unverified";

// The note for a runtime found at `runtime_folder` (none: no vantle
// installation) against the folder the plan installs into: equal as
// Windows path texts (separators folded, letter case and trailing
// separators ignored) or not.
CompatibilityNote compatibility_note_for_runtime(const std::optional<std::filesystem::path>& runtime_folder,
                                                 const std::filesystem::path& target);

// A placement path's length as the game's file system counts it, in UTF-16
// code units: one per character, two for one beyond the basic plane.
std::uint64_t placement_path_units(std::string_view path);
// The longest of the paths; none without any.
std::optional<std::uint64_t> longest_placement_path_units(std::span<const std::string> paths);

// What an install is declared with: the track's full install as the
// installation records it (none without one), the selections that hold
// afterwards and the items the plan writes.
struct CompatibilityQuestion {
  std::optional<Artifact> track_install;
  const std::map<std::string, Selection>& selection;
  std::span<const ManagedPlannedItem> items;
};
// The declaration's verdict: its blockers and warnings as plan issues, and
// the declaration's own text, which the plan's key is taken over.
struct CompatibilityAnswer {
  std::vector<ManagedPlanIssue> warnings;
  std::vector<ManagedPlanIssue> blockers;
  std::string text;
};
// The game adapter's declaration of an install for the installation of
// `context`; a failure refuses the plan with its code.
using DeclareCompatibility =
    std::function<Result<CompatibilityAnswer, TaskError>(const ManagedInstallContext& context,
                                                         const CompatibilityQuestion& question)>;

// What the planner answers for a request: the items to write, the
// selections that hold afterwards and the contents already accepted; a
// blocked plan carries its blockers (and nothing to write).
struct ManagedPlan {
  std::vector<ManagedPlannedItem> items;
  std::map<std::string, Selection> selections;
  std::map<std::string, FileStamp> accepted;
  std::vector<ManagedPlanIssue> blockers;
  // What the compatibility declaration warns of; the plan goes on.
  std::vector<ManagedPlanIssue> warnings;
  // The compatibility declaration's text (empty for a restore, or when
  // nothing was declared); part of the plan's key.
  std::string declaration_text;
  // What the page must choose between before the plan can go on; a plan
  // with conflicts is blocked as "unresolved_conflict".
  std::vector<ManagedConflict> conflicts;
  std::vector<Shortfall> shortfalls;
  ChangeForm form = ChangeForm::change;
  // A removal's action on the records of disabled mods.
  std::optional<DisabledModAction> action;
  // The longest file path the planned items' install segments place (below
  // their adapter's folder), in UTF-16 code units: the room a new GTA6 slot
  // must leave. None when nothing is placed.
  std::optional<std::uint64_t> longest_placement;
  // An install of a GTA6 runtime component: what it meets in the slot.
  std::optional<CompatibilityNote> compatibility_note;
  // The proof of the signed library the items come from (its compact JSON
  // text), kept beside their retained copies; empty when the game's
  // library carries none.
  std::string library_proof;
  bool blocked() const { return !blockers.empty(); }
  friend bool operator==(const ManagedPlan&, const ManagedPlan&) = default;
};

// Whether the plan installs a GTA6 runtime component (the runtime track or
// the Direct3D 12 core it brings): the planner notes what exactly such an
// install meets in the slot, and nothing else.
inline bool plan_has_runtime_component(const ManagedPlan& plan) { return plan.compatibility_note.has_value(); }

// The verified archive of an accepted item's artifact: where it lies and,
// when the store handed it out open, the handle it is read through.
struct LocatedArchive {
  std::filesystem::path path;
  HeldArchive held;
};

// Finds the verified archive of an accepted item's artifact: none when it
// was never downloaded, `failed` when the stored file fails verification,
// or another code that refuses the plan.
using LocateLibraryArtifact =
    std::function<Result<std::optional<LocatedArchive>, TaskError>(const LibraryItem& item)>;

// Who a plan is made for. The download store hands an archive out only
// while this caller's permit admits it: in full for a new operation, as a
// still mounted page for a step of an operation already under way.
enum class PlanPermit : std::uint8_t { permitted, mounted };
struct PlanCaller {
  blocks::BlockCaller caller;
  PlanPermit permit = PlanPermit::permitted;
};

// The runtime components a release offers, by artifact id, each as an
// item the store can hand out: the vantle runtime builds and the Direct3D
// 12 core, which installs its one DLL into the runtime's "bin/D3D12".
inline constexpr std::string_view d3d12_core_component = "microsoft-d3d12core";
using RuntimeComponents = std::map<std::string, LibraryItem>;
RuntimeComponents collect_runtime_components(std::span<const content_rules::DownloadArtifact> artifacts);

// The name a player sees for a runtime component, by its artifact id.
std::string_view runtime_component_display_name(std::string_view artifact_id);

// The plan's change as the engine computes it in the plan's form; the
// same call right before the write gives the same summary while nothing
// changed.
ManagedResult<ManagedChangeSummary> compute_planned_change(const ManagedInstallContext& context,
                                                           const ManagedPlan& plan);

// The engine's error as a task code.
TaskError engine_error_to_task_error(const ManagedInstallError& error);

// The selected ids and, through the accepted items, everything they
// depend on; each id once.
std::set<std::string> collect_item_dependency_closure(const ArtifactLibrary& library,
                                                      const std::set<std::string>& selection);

// The installed items of a state: the selected version and, when a
// record of the item's files or its full install carries it, the artifact.
std::map<std::string, InstalledLibraryItem> installed_library_items(const Snapshot& state);

// `library` is none for a game whose release carries no mod library.
// Without `declare` an install declares nothing: no warnings, no blockers
// of its own, an empty declaration text.
Result<ManagedPlan, TaskError> plan_managed_operation(const ManagedInstallContext& context,
                                                      const transfer::Request& request,
                                                      const std::optional<ArtifactLibrary>& library,
                                                      const LocateLibraryArtifact& locate,
                                                      const RuntimeComponents& runtimes = {},
                                                      const DeclareCompatibility& declare = {});

// The install view of a disabled item whose recorded artifact (`expected`)
// the library in force no longer offers, as the library proof kept with its
// retained copy vouches for it: none when the proof does not hold against
// the block list in force, names another artifact, or the library in force
// no longer lists the item at all; a code for a proof that cannot be read.
using ResolveProvenItem = std::function<Result<std::optional<LibraryInstallView>, TaskError>(
    const std::string& item_id, const Artifact& expected, std::string_view proof)>;

// Keeps aside the archive of each item the plan writes, with the plan's
// library proof, before the write: for a pbz installation every one (with
// no proof when the library has none); into a vantle slot only with a proof,
// and only the items that install through a vantle adapter (a runtime
// component is fetched again, never kept). An item read from its own
// retained copy keeps that copy and its proof. The first failure ends it.
ManagedResult<void> retain_planned_artifacts(const ManagedInstallContext& context, const ManagedPlan& plan);

// Enabling or disabling one managed item (its item id) of an installation.
//
// - Disable: the item goes with every selected item that needs it and every
//   item chosen only for what goes; the plan is a removal whose `Disable`
//   action keeps a record of each one's selection, artifact and paths (the
//   engine refuses a mod that replaced a foreign file or whose files were
//   changed since they were written). An item to go without one artifact
//   that all its files agree on refuses the plan with `unavailable` (the
//   list the page saw has moved on).
// - Enable is an add-on install of what comes back.
// - Enable: the disabled item comes back with whatever it requires that is
//   not selected now; an item already selected is never written again.
//   Each one brought back must still be offered by the library at the
//   artifact its record names, or be vouched for by the library proof of
//   its retained copy through `prove` ("artifact_revoked" otherwise,
//   "missing_artifact" when the library no longer lists it,
//   "unresolved_conflict" when it is neither selected nor disabled), what it
//   installs and requires is that item's, and its archive must be found: the
//   installation's retained copy while its checked record names the
//   artifact's content and the archive is there, else the download store.
//   Declared exclusions between the next selection, or a requirement the
//   next selection holds at another version, give "unresolved_conflict";
//   a GTA6 item needs a runtime its declaration accepts (judged as an
//   install judges it, against the release's `runtimes`).
// - An item that is not in the state the toggle expects refuses the plan
//   with `unavailable`.
Result<ManagedPlan, TaskError> plan_managed_item_toggle(const ManagedInstallContext& context,
                                                        const std::string& item_id, transfer::Intent intent,
                                                        const std::optional<ArtifactLibrary>& library,
                                                        const LocateLibraryArtifact& locate,
                                                        const ResolveProvenItem& prove = {},
                                                        const RuntimeComponents& runtimes = {});

}  // namespace ridod::managed

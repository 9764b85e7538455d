// What the tool block host needs of the external tools' state, and the
// form of it that this program can give today.
//
// The host owns the order of steps and the admissions between them; the
// tools state owns the catalogue and everything about installed tools. The
// interface between them is narrow: a manifest warm-up whose outcome the
// host never looks at, and one operation per tool request, each handed a
// step runner that runs a piece of work under the host's admission guard
// (mount, permit, "tool" grant, page digest, unchanged sign-in), so the
// tools state never takes the mount lock itself and never runs a step for
// a page that has gone.
//
// `CatalogueToolsState` answers from the files the tools service keeps: the
// accepted tools catalogue in "signed-content/tools" of the local data
// folder (verified again on every load), or the built-in empty manifest
// when there is no accepted copy. Every request is checked against the
// mounted page's tool registrations and looked up in that catalogue, with
// the catalogue's refusals ("tool missing from accepted catalog", "tool
// belongs to a different game", "requested tool entry is unavailable").
// What the tool is and does beyond the catalogue (its installation, its
// install or update, its start) is the external tools' answer, handed in
// with the catalogue; without those answers a tool found in the catalogue
// reads as installation "unknown", and installing, updating or opening it
// is refused with the preparation failure "tool preparation unavailable".
//
// With the external tools' stages, an install, update or open is a row of
// short guarded stages with the waits between them: the first stage
// decides, the tool's operation slot is taken, the sign-in and agreement
// gate admits any preparation, a confirming stage checks that what was
// decided still holds and registers the install, the installer runs with
// no lock held, and a last guarded stage verifies or starts the tool. An
// open of the GTA6 map tool while its install runs joins that install and
// starts the tool when it ends, instead of being refused as busy.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "blocks/pages/tool_block.hpp"
#include "content_rules/tools_manifest.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::blocks {

// Runs `operation` under the host's admission guard for this call.
using ToolMountOperation = std::function<Result<json::Value, ToolOpenError>(const BlockMount&)>;
// `prepare` is the host's sign-in and agreement gate (the guard, the
// check when asked for, the guard again).
struct ToolCallStep {
  const ToolCallContext& context;
  std::function<Result<json::Value, ToolOpenError>(const ToolMountOperation&)> guarded;
  std::function<Result<void, ToolOpenError>(ToolPreparationNeeds, const std::function<bool()>&)> prepare;
};

enum class ToolInstallMode : std::uint8_t { install, update };
enum class ToolOpenOutcome : std::uint8_t { running, handed_off };

class ToolsState {
public:
  virtual ~ToolsState() = default;
  // The tools manifest loaded without refresh and kept; its outcome is
  // not the host's concern.
  virtual void warm_manifest() = 0;
  // "tool.state": the tool's state object.
  virtual Result<json::Value, ToolOpenError> read_tool_state(const ToolCallStep& step, const ToolTarget& target) = 0;
  // "tool.install" / "tool.update": {"installedVersion", "changed"}.
  virtual Result<json::Value, ToolOpenError> install_or_update_tool(const ToolCallStep& step, const ToolTarget& target,
                                                                    ToolInstallMode mode) = 0;
  // "tool.open", its tool id and view already checked by the host.
  virtual Result<ToolOpenOutcome, ToolOpenError> open_tool(const ToolCallStep& step,
                                                           const ToolOpenRequest& request) = 0;
};

// 1 to 40 characters: "-"-separated segments of a-z and 0-9, none empty.
bool is_valid_tool_id(std::string_view text);
// 1 to 32 characters of a-z, 0-9 and "-".
bool is_valid_tool_view(std::string_view text);

// The effective minimum version of a request against the page's game
// description: the registration's, or a named view's when higher.
Result<std::string, ToolOpenError> check_tool_open_registration(std::string_view game_key,
                                                                const content_rules::GameDescription& description,
                                                                std::string_view tool_id,
                                                                const std::optional<std::string>& view);

// Whether a request may use the entry: a runtime tool of contract 1, and
// listed unless the request names no view.
enum class ToolEntryUse : std::uint8_t { state_read, operation };
Result<void, ToolOpenError> check_tool_entry_usable(const content_rules::ToolEntry& entry,
                                                    const std::optional<std::string>& view);

// The first entry with the id; another game's entry is refused.
Result<const content_rules::ToolEntry*, ToolOpenError> find_accepted_tool_entry(
    const content_rules::ToolsManifest& catalogue, std::string_view tool_id, std::string_view game_key);

// The catalogue the external tools' state holds, as the program hands it
// to this host: `held` answers the catalogue held right now (none before
// its first load), `warm` loads it from the stored copy when none is held.
// A catalogue the external tools load later is seen by the next call.
// What a stage of an install, update or open knows of its call: the
// request's effective version minimum (from the page's registration) and
// the page's view of the network.
struct ToolStageCall {
  std::string minimum;
  bool online = false;
};

// One install, update or open of a tool between its stages: the tool's
// operation slot and what the stages learnt on the way. Dropped, it gives
// the slot back.
class ToolSlot {
public:
  virtual ~ToolSlot() = default;
};

// What the first stage of an install or update found: the installed
// version already serves (its text kept), or an install is needed; and the
// catalogue entry as it saw it, which the confirmation compares with.
struct ToolInstallPlan {
  bool serves = false;
  std::optional<std::string> installed_version;
  content_rules::ToolEntry snapshot;
};

// What an open does: start the installed tool, install or update it
// first, or wait for the tool's running install and then start it.
enum class ToolOpenPlan : std::uint8_t { launch, install, update, join };
struct BegunToolOpen {
  std::unique_ptr<ToolSlot> slot;
  ToolOpenPlan plan = ToolOpenPlan::launch;
  content_rules::ToolEntry snapshot;
};

// An install run's failure, and whether it failed in its download (where a
// lost connection is the likelier cause).
struct ToolRunFailure {
  ToolOpenError error;
  bool in_download = false;
};

// The external tools' stages of the requests that change or start a tool.
// The host runs each guarded stage under its admission guard (and so
// re-checks the page, its permit and the sign-in before it); the waits
// (the installer run, a joined install, the start's watch) run between
// guarded stages, with no lock held.
class ToolStages {
public:
  virtual ~ToolStages() = default;
  // Guarded: the install need, refused offline when an install is needed.
  virtual Result<ToolInstallPlan, ToolOpenError> prepare_install(const content_rules::ToolEntry& entry,
                                                                 ToolInstallMode mode, const ToolStageCall& call) = 0;
  // The tool's operation slot, not joining a running install.
  virtual Result<std::unique_ptr<ToolSlot>, ToolOpenError> take_slot(const content_rules::ToolEntry& entry) = 0;
  // Guarded: the plan still holds; the install is registered in the slot.
  virtual Result<void, ToolOpenError> confirm_install(ToolSlot& slot, const content_rules::ToolEntry& entry,
                                                      const ToolInstallPlan& plan, ToolInstallMode mode,
                                                      const ToolStageCall& call) = 0;
  // Waits: the install registered in the slot runs to its end.
  virtual Result<void, ToolRunFailure> run_install(ToolSlot& slot) = 0;
  // Guarded: the installed version text, at least the minimum.
  virtual Result<std::string, ToolOpenError> verify_install(const content_rules::ToolEntry& entry,
                                                            const ToolStageCall& call) = 0;
  // Guarded: the slot taken (joining the running install where the game
  // and tool allow it) and what the open does.
  virtual Result<BegunToolOpen, ToolOpenError> begin_open(std::string_view game_key,
                                                          const content_rules::ToolEntry& entry,
                                                          const ToolStageCall& call) = 0;
  // Guarded: the open's install or update still holds and is registered.
  virtual Result<void, ToolOpenError> confirm_open_install(BegunToolOpen& open, const content_rules::ToolEntry& entry,
                                                           const ToolStageCall& call) = 0;
  // Waits: the joined install ends; its failure is the open's.
  virtual Result<void, ToolOpenError> wait_joined_install(ToolSlot& slot) = 0;
  // Guarded: the installed tool checked and started; `prepared` when this
  // request installed or updated it.
  virtual Result<void, ToolOpenError> launch(ToolSlot& slot, const content_rules::ToolEntry& entry,
                                             const std::optional<std::string>& view, bool prepared,
                                             const ToolStageCall& call) = 0;
  // Waits: the started tool watched until it runs on or hands off.
  virtual Result<ToolOpenOutcome, ToolOpenError> watch(ToolSlot& slot) = 0;
  // Whether the agreements are accepted in the local data folder; none
  // when that folder cannot be found.
  virtual std::optional<bool> agreement_accepted() = 0;
};

struct ExternalToolsCatalogue {
  std::function<std::optional<content_rules::ToolsManifest>()> held;
  std::function<void()> warm;
  // The external tools' own answers for an entry that passed the page's
  // checks: its state view, its install or update ({"installedVersion",
  // "changed"}), its start. Unset: the state reads "unknown" and the
  // operations are refused as unavailable.
  std::function<Result<json::Value, ToolOpenError>(const content_rules::ToolEntry&)> state;
  std::function<Result<json::Value, ToolOpenError>(const content_rules::ToolEntry&, ToolInstallMode,
                                                   const ToolStageCall&)>
      install;
  std::function<Result<ToolOpenOutcome, ToolOpenError>(const content_rules::ToolEntry&, const std::optional<std::string>& view,
                                                       const ToolStageCall&)>
      open;
  // The staged install, update and open; when set it answers those
  // requests instead of `install` and `open`.
  std::shared_ptr<ToolStages> stages;
};

class CatalogueToolsState final : public ToolsState {
public:
  // The local data folder, or none when it cannot be resolved.
  using DataFolder = std::function<std::optional<std::filesystem::path>()>;
  // Without `external` this state keeps the first catalogue its warm-up
  // read; with it, it reads the external tools' held catalogue at each use.
  explicit CatalogueToolsState(DataFolder local_data_dir, ExternalToolsCatalogue external = {});
  // The program's own local data folder, resolved at each use.
  static std::shared_ptr<CatalogueToolsState> in_app_data_folder(ExternalToolsCatalogue external = {});

  void warm_manifest() override;
  Result<json::Value, ToolOpenError> read_tool_state(const ToolCallStep& step, const ToolTarget& target) override;
  Result<json::Value, ToolOpenError> install_or_update_tool(const ToolCallStep& step, const ToolTarget& target,
                                                            ToolInstallMode mode) override;
  Result<ToolOpenOutcome, ToolOpenError> open_tool(const ToolCallStep& step, const ToolOpenRequest& request) override;

  // The manifest held now: the external tools' one, else the one kept by
  // the warm-up, if any.
  std::optional<content_rules::ToolsManifest> held_manifest() const;

private:
  // The accepted catalogue: the held one, else loaded for this call alone.
  Result<content_rules::ToolsManifest, ToolOpenError> accepted_catalogue() const;
  // Registration check, catalogue lookup and usability test under the guard.
  Result<json::Value, ToolOpenError> with_entry(
      const ToolCallStep& step, std::string_view tool_id, const std::optional<std::string>& view, ToolEntryUse use,
      const std::function<Result<json::Value, ToolOpenError>(const content_rules::ToolEntry&, const ToolStageCall&)>&
          stage) const;
  // The same with the page's game key handed to the stage.
  Result<json::Value, ToolOpenError> with_game_entry(
      const ToolCallStep& step, std::string_view tool_id, const std::optional<std::string>& view, ToolEntryUse use,
      const std::function<Result<json::Value, ToolOpenError>(std::string_view, const content_rules::ToolEntry&,
                                                             const ToolStageCall&)>& stage) const;
  // The sign-in and agreement gate between two account checks.
  Result<void, ToolOpenError> preparation_gate(const ToolCallStep& step, ToolPreparationNeeds needs) const;
  Result<json::Value, ToolOpenError> staged_install(const ToolCallStep& step, const ToolTarget& target,
                                                    ToolInstallMode mode);
  Result<ToolOpenOutcome, ToolOpenError> staged_open(const ToolCallStep& step, const ToolOpenRequest& request);

  DataFolder local_data_dir_;
  ExternalToolsCatalogue external_;
  mutable std::mutex mutex_;
  std::optional<content_rules::ToolsManifest> held_;
};

// The state view of a catalogue tool whose installation cannot be read.
json::Value unknown_installation_view(const content_rules::ToolEntry& entry);

}  // namespace ridod::blocks

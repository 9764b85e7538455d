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
struct ToolCallStep {
  const ToolCallContext& context;
  std::function<Result<json::Value, ToolOpenError>(const ToolMountOperation&)> guarded;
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

  DataFolder local_data_dir_;
  ExternalToolsCatalogue external_;
  mutable std::mutex mutex_;
  std::optional<content_rules::ToolsManifest> held_;
};

// The state view of a catalogue tool whose installation cannot be read.
json::Value unknown_installation_view(const content_rules::ToolEntry& entry);

}  // namespace ridod::blocks

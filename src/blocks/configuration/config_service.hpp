// The configuration block service: a signed GTA6 block page reads the
// declared configuration files of its installation, previews a change (a
// plan identifier that expires after five minutes), applies and undoes it
// as tasks of the configuration task store, and reads its task rows.
//
// Every call: read the request (invalid_params, the reader's text
// dropped), admit it with the call's permission group ("config_read" for
// read, preview and state; "config" for the others), run it, and ask the
// page-currency check once more before answering (unavailable when the
// page is gone, even after a write).
//
// The neighbours the service asks are narrow function objects: the
// installation resolution (game description, managed install, runtime
// digest), the game-running check (launch's process checks; every doubt
// counts as running) and the shell's folder dialog. An empty one answers
// unavailable (the running check: running).
//
// Apply and undo run start-or-join on the task store keyed by the page's
// requestId, take the installation's exclusive lock without waiting,
// settle the rows an earlier run left unfinished, re-plan against the
// files as they are, and write through the change journal; the row's
// outcome follows the journal's settle (succeeded, partial,
// recovery_pending, failed).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "blocks/configuration/config_journal.hpp"
#include "blocks/configuration/config_requests.hpp"
#include "blocks/foundation/config_tasks.hpp"
#include "blocks/foundation/plan_tickets.hpp"
#include "blocks/permit/preview.hpp"
#include "content_rules/game_description/configuration/config_model.hpp"
#include "core/async/mutex.hpp"
#include "core/async/named_locks.hpp"

namespace ridod::blocks::config {

inline constexpr std::string_view config_game_key = "gta6";
inline constexpr std::size_t max_stored_plans = 64;
inline constexpr std::size_t max_directory_choices = 64;
inline constexpr std::chrono::seconds config_plan_lifetime{300};

// A resolved installation and the configuration build its game declares.
struct ConfigInstallation {
  std::string install_id;
  std::filesystem::path install_path;  // the game root of the journal
  std::filesystem::path game_folder;
  std::filesystem::path runtime_root;
  std::vector<std::string> identity;   // the installation's identifying texts
  std::string fingerprint;             // 64 lowercase hex
  std::vector<content_rules::ConfigFile> files;
  // The resolved game version and build, for the running checks.
  std::string version_id;
  std::string artifact_id;
  std::string runtime_sha256;
  std::vector<std::string> process_names;
};
// Two resolutions describe the same installation.
bool same_installation(const ConfigInstallation& a, const ConfigInstallation& b);

struct ConfigNeighbours {
  std::function<ConfigResult<ConfigInstallation>(const Scope& scope)> resolve_installation;
  std::function<bool(const ConfigInstallation&)> is_game_running;
  // The shell's folder dialog: none when the user chose nothing.
  std::function<std::optional<std::filesystem::path>()> pick_folder;
};

// What the command hands the service along with the request.
struct ConfigPageCall {
  CallerView caller;
  std::uint32_t generation = 0;
  std::string page_sha256;
  std::string install_id;
};
struct ConfigAdmission {
  BlockCaller caller;
  std::function<bool()> still_admitted;  // the page-currency check
};
using ConfigAdmit = std::function<ConfigResult<ConfigAdmission>(const ConfigPageCall&, PermissionGroup)>;

// ---- Planning -----------------------------------------------------------------------
struct ConfigPlan {
  std::vector<ChangeItem> items;
  payload::ConfigReport report;
  Ledger ledger;
  std::string digest;
};
enum class BlockReason { unsupported_build, game_running, changed, parse_error, read_only };
std::string_view block_reason_word(BlockReason reason);
struct NotPlannable {};
using PlanOutcome = std::variant<ConfigPlan, BlockReason, NotPlannable>;

// The admitted relative path of a declared file.
std::string config_file_relative_path(const content_rules::ConfigFile& file);
ConfigResult<const content_rules::ConfigFile*> find_config_file(const ConfigInstallation& installation,
                                                               std::string_view config_id);
// The folder when it may hold a directory key's value: absolute, no link,
// an existing folder that is not a root, apart from the game folder and the
// data folder (neither inside the other), inside the runtime root only in
// its "cache" subfolder.
ConfigResult<std::filesystem::path> validate_config_directory(const ConfigInstallation& installation,
                                                              const std::filesystem::path& data_folder,
                                                              const std::filesystem::path& chosen);
std::string directory_choice_label(std::string_view directory_id);

ConfigResult<PlanOutcome> plan_config_change(const ConfigInstallation& installation, const RootContext& context,
                                             const std::filesystem::path& data_folder, const PreviewArgs& request,
                                             const ConfigNeighbours& neighbours);

// ---- The service -------------------------------------------------------------------
struct StoredPlan {
  std::string plan_id;
  UtcInstant expiry;
  std::string install_id;
  PreviewArgs request;
  payload::ConfigReport report;
};

class ConfigurationService {
public:
  std::filesystem::path data_folder;
  std::shared_ptr<ConfigStore> store;
  std::shared_ptr<async::NamedLockTable> named_locks;
  std::shared_ptr<RegisteredOperations> operations;
  ConfigNeighbours neighbours;
  ConfigAdmit admit;
  std::function<UtcInstant()> now;  // the wall clock unless a test sets it

  async::Mutex<std::map<std::string, StoredPlan>> plans;
};

// One call of the configuration block; blocks its thread (run it on the
// blocking pool).
Result<json::Value, TaskError> handle_config_call(ConfigurationService& service, const ConfigPageCall& page,
                                                  const json::Value& request);

// The tasks; `admission` is the caller's for the group "config".
Result<json::Value, TaskError> run_config_apply_task(ConfigurationService& service, const ConfigAdmission& admission,
                                                     const ApplyArgs& args);
Result<json::Value, TaskError> run_config_undo_task(ConfigurationService& service, const ConfigAdmission& admission,
                                                    const UndoArgs& args);
// Settles the unfinished rows of this installation's root.
ConfigResult<void> settle_interrupted_config_tasks(ConfigurationService& service, const Scope& scope,
                                                   const RootContext& context,
                                                   const ConfigInstallation& installation);

// The admission through the signed host's block-host gate for configuration
// calls (installId of 1 to 128 bytes, the gate, a "gta6" page).
ConfigAdmit admit_configuration_through_gate(std::shared_ptr<const BlockApp> app, std::function<Instant()> now);

}  // namespace ridod::blocks::config

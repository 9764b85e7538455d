// The installed game a logs request works on: where its logs lie, which
// log sources and exit rules its game description declares, and the app's
// data paths. The install record and the managed runtime's record of the
// install belong to other parts of the program; they come in through
// `LogInstallLookups`.
//
// A GTA6 install's runs are also told apart by the save profile they were
// made under: a run record carries the profile texts of the save scope its
// launch was checked under, and the context carries the install's save
// scope now, so a run of another profile (or of a profile state since
// changed) never reads as the install's latest.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocks/foundation/task_model.hpp"
#include "blocks/logs/run_records.hpp"
#include "commands/launch/launch_plans.hpp"
#include "content_rules/game_description/description_model.hpp"

namespace ridod::blocks::logs {

using content_rules::ExitRule;
using content_rules::LogSource;

// What the install lookup knows of the page's install.
struct InstalledGame {
  std::string install_key;
  std::filesystem::path game_root;
  std::string version_id;  // the installed version of the game description
  std::shared_ptr<const content_rules::GameDescription> description;
  std::string description_digest;
};

// What the managed engine knows of the install: its runtime root, when the
// game runs under a managed runtime.
struct ManagedInstallEntry {
  std::optional<std::filesystem::path> runtime_root;
};

// The save scope a GTA6 page launch of the install would be checked under
// now (none: the install keeps no saves here), or the code of a failed
// lookup.
using SaveScopeLookup = std::function<Result<std::optional<launch::PageLaunchSaveScope>, TaskError>(const Scope&)>;

struct LogInstallLookups {
  std::function<Result<InstalledGame, TaskError>(const Scope&)> find_install;
  // None when the managed engine has no entry for the install.
  std::function<Result<std::optional<ManagedInstallEntry>, TaskError>(const Scope&)> find_managed_entry;
  // Asked for GTA6 installs only. Empty where page launches check no save
  // scope (the program keeps no local saves): runs then record no profile.
  SaveScopeLookup find_save_scope;
  // The local data folder (run records live below it) and the user's local
  // application-data folder (a root of log sources).
  std::filesystem::path data_folder;
  std::filesystem::path local_app_data;
};

struct LogInstallContext {
  std::string install_key;
  std::filesystem::path game_root;
  std::filesystem::path local_app_data;
  std::filesystem::path data_folder;
  std::optional<std::filesystem::path> runtime_root;
  std::string description_digest;
  std::size_t version_index = 0;
  std::vector<LogSource> log_sources;
  std::vector<ExitRule> exit_rules;
  // GTA6 only: the install's save scope when the context was resolved.
  std::optional<launch::PageLaunchSaveScope> save_scope;
};

// The context of the page's install, or the code of a failed lookup
// (unavailable when a lookup is missing or the installed version is not in
// the game description).
Result<LogInstallContext, TaskError> resolve_log_install_context(const LogInstallLookups& lookups,
                                                                 const Scope& scope);

// Equal install key, description digest and version, equal paths (two
// absent runtime roots are equal) and equal save scopes, field by field
// (two absent scopes are equal).
bool same_log_install_context(const LogInstallContext& a, const LogInstallContext& b);

// Whether a run's recorded save profile is the install's now. A run that
// names a profile needs a scope with the same three texts (scope,
// revision, store key); a run that names none (one made where no scope
// was checked, or by the previous release, which recorded none) is the
// install's only while no scope is kept or the scope is the untouched
// default: no other profile active and the profile state never changed.
bool run_profile_matches(const std::optional<ProfileToken>& recorded,
                         const std::optional<launch::PageLaunchSaveScope>& scope);

// Whether a run record is one of this install as the context sees it: its
// save profile matches (above), its slot key is that of the runtime root,
// and it was made under the loaded game description. A record of another
// slot, description or profile would show the player another run's
// diagnosis, exit code and performance.
bool run_belongs_to_install(const RunRecord& run, const std::filesystem::path& runtime_root,
                            std::string_view description_digest,
                            const std::optional<launch::PageLaunchSaveScope>& save_scope);

// The install's run record: the one `operation` names (absent: the one
// "latest.json" names), when it belongs to the install; none otherwise.
std::optional<RunRecord> find_install_run(const LogInstallContext& context, const Scope& scope,
                                          const std::optional<std::string>& operation);

}  // namespace ridod::blocks::logs

// The installed game a logs request works on: where its logs lie, which
// log sources and exit rules its game description declares, and the app's
// data paths. The install record and the managed runtime's record of the
// install belong to other parts of the program; they come in through
// `LogInstallLookups`.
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

struct LogInstallLookups {
  std::function<Result<InstalledGame, TaskError>(const Scope&)> find_install;
  // None when the managed engine has no entry for the install.
  std::function<Result<std::optional<ManagedInstallEntry>, TaskError>(const Scope&)> find_managed_entry;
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
};

// The context of the page's install, or the code of a failed lookup
// (unavailable when a lookup is missing or the installed version is not in
// the game description).
Result<LogInstallContext, TaskError> resolve_log_install_context(const LogInstallLookups& lookups,
                                                                 const Scope& scope);

// Equal install key, description digest and version, and equal paths
// (two absent runtime roots are equal).
bool same_log_install_context(const LogInstallContext& a, const LogInstallContext& b);

// Whether a run record is one of this install as the context sees it: the
// record names no save profile (the logs context carries no save scope, and
// this program's page launches record none), its slot key is that of the
// context's runtime root, and it was made under the loaded game
// description. A record of another slot, description or profile would show
// the player another run's diagnosis, exit code and performance.
bool run_belongs_to_install(const RunRecord& run, const std::filesystem::path& runtime_root,
                            std::string_view description_digest);

// The install's run record: the one `operation` names (absent: the one
// "latest.json" names), when it belongs to the install; none otherwise.
std::optional<RunRecord> find_install_run(const LogInstallContext& context, const Scope& scope,
                                          const std::optional<std::string>& operation);

}  // namespace ridod::blocks::logs

// Which GTA6 installation a configuration call works on, and whether the
// game or its vantle runtime runs.
//
// `resolve_config_installation` names the installation in a fixed order,
// the first failure ending it: a "gta6" page (else not_permitted); the
// installation's game version from the local save status; the mounted
// GTA6 package with its game description (else unavailable); the managed
// installation (its state missing: unavailable; none: not_installed; an
// engine code beyond the task codes: busy); the declared version and the
// configuration build of the installed artifact and recorded runtime
// digest (else unavailable); the runtime executable on disk hashing to
// that digest (else unavailable); the save data folder. The fingerprint
// that ends it changes whenever the description, the version, the
// artifact, the runtime digest or one of the installation's paths does.
//
// The facts that belong to the managed mods and the local saves come
// through `ConfigInstallSources`, a narrow seam. The program reads them
// from the managed engine's records on disk (config_install_records.hpp);
// `unbuilt_install_sources` answers the way a machine without a managed
// installation does (not_installed), never a guess.
//
// The running checks never fail: every doubt (a process list that cannot
// be read, a runtime process whose image cannot be read) counts as
// running, so a configuration file is never written under a running game.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocks/configuration/config_service.hpp"
#include "commands/launch/process_rules.hpp"
#include "core/base/io_error.hpp"
#include "platform/process_list.hpp"

namespace ridod::blocks::config {

using launch::vantle_exe_name;

// What the managed mods service knows of a managed installation.
struct ManagedInstallFacts {
  std::filesystem::path runtime_root;  // holds "bin/vantle.exe"
  std::filesystem::path install_path;
  std::filesystem::path game_folder;
  std::vector<std::string> identity;   // three identifying texts
  std::string artifact_id;
  std::string artifact_version;        // the installed runtime package's version
  std::string artifact_sha256;         // and its digest
  std::string runtime_sha256;          // recorded digest of the runtime executable
};

// The managed service's codes: 0 to 8 are the task error codes in their
// order, higher ones the engine's own (an unfinished install, files in use).
using ManagedInstallCode = std::uint32_t;
using ManagedInstallAnswer = Result<std::optional<ManagedInstallFacts>, ManagedInstallCode>;

struct ConfigInstallSources {
  // The local save status of the scope's installation: its game version.
  std::function<ConfigResult<std::string>(const Scope& scope)> local_save_version;
  // The managed installation of the scope; empty when the managed mods
  // state is not registered.
  std::function<ManagedInstallAnswer(const Scope& scope)> managed_install;
  // The game's save data folder for the page's launch scope; none when it
  // names none (the runtime root stands in).
  std::function<ConfigResult<std::optional<std::filesystem::path>>(const Scope& scope,
                                                                   const ManagedInstallFacts& install)>
      save_data_folder;
};

// The sources of a program without the managed mods and local saves
// services: no installation is known (not_installed).
ConfigInstallSources unbuilt_install_sources();

// A managed service code as the configuration block answers it: the task
// codes pass, anything else is busy.
TaskError config_code_of_managed(ManagedInstallCode code);

struct ConfigResolveContext {
  std::shared_ptr<const BlockApp> app;  // its mounted packages hold the description
  ConfigInstallSources sources;
};

ConfigResult<ConfigInstallation> resolve_config_installation(const ConfigResolveContext& context, const Scope& scope);

// The GTA6 package mounted in the app's table (under the table's lock);
// unavailable when there is none.
ConfigResult<std::shared_ptr<const block_manifest::LoadedBlockRelease>> find_mounted_gta6_package(const BlockApp* app);

// ---- Running checks ------------------------------------------------------------------
using ProcessSnapshot = Result<std::vector<platform::RunningProcess>, IoError>;

// The runtime's own checks (see commands/launch/process_rules.hpp).
using launch::is_game_runtime_running;
using launch::runtime_running_in;
using launch::vantle_bin_dir;

// The whole game check over one snapshot: the runtime (an error counts),
// a GTA6 executable running from the game folder, or any process of the
// version's process names wherever it runs from.
bool config_game_running_in(const ConfigInstallation& installation, const ProcessSnapshot& snapshot);
bool is_config_game_running(const ConfigInstallation& installation);

}  // namespace ridod::blocks::config

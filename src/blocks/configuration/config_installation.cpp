/*
 * Turns a page's scope into one checked `ConfigInstallation` and answers whether its game runs.
 * Data flows through `resolve_config_installation` alone: the sources supply the game version and
 * the managed record, the mounted package supplies the declared builds, and the executable on disk
 * has to agree with both. What passes is hashed into a fingerprint and copied into the result,
 * which the running checks then take as their input. Nothing is cached here, so each call reads
 * the sources, the package and the disk again.
 */
#include "blocks/configuration/config_installation.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "commands/launch/process_rules.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/file_read.hpp"
#include "core/json/json.hpp"
#include "core/text/path_text.hpp"
#include "core/text/unicode.hpp"

namespace ridod::blocks::config {
namespace stdfs = std::filesystem;
namespace cr = content_rules;

namespace installation_detail {

// The path's text for the fingerprint, or nothing when it is not Unicode.
std::optional<json::Value> path_value(const stdfs::path& path) {
  const std::string text = path.string();
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return json::Value(text);
}

// Hashes the array's JSON text rather than the joined strings, so element order and borders count:
// ["ab","c"] and ["a","bc"] give different digests although both join to "abc".
ConfigResult<std::string> digest_of(json::Array values) {
  auto text = json::to_json_text(json::Value(std::move(values)));
  if (!text) return fail(TaskError::failed);
  return crypto::sha256_hex(*text);
}

// Every gap on the way, from a null app to an empty table entry, gives the same `unavailable`. The
// result is a shared pointer of its own, so the release stays alive for the caller after the
// table's lock is let go.
ConfigResult<std::shared_ptr<const block_manifest::LoadedBlockRelease>> mounted_gta6_package(const BlockApp* app) {
  if (!app || !app->preview) return fail(TaskError::unavailable);
  auto packages = app->preview->mounted_packages.lock();
  if (!packages) return fail(TaskError::unavailable);
  const auto found = (*packages)->find(std::string(config_game_key));
  if (found == (*packages)->end() || !found->second) return fail(TaskError::unavailable);
  return found->second;
}

}  // namespace installation_detail

using namespace installation_detail;

ConfigInstallSources unbuilt_install_sources() {
  ConfigInstallSources sources;
  // This source is asked first, so with these sources resolving ends here and the two below are
  // not reached. They still give the matching "nothing there" answers for a caller that asks them
  // directly.
  sources.local_save_version = [](const Scope&) -> ConfigResult<std::string> { return fail(TaskError::not_installed); };
  sources.managed_install = [](const Scope&) -> ManagedInstallAnswer { return std::optional<ManagedInstallFacts>(); };
  sources.save_data_folder = [](const Scope&,
                                const ManagedInstallFacts&) -> ConfigResult<std::optional<stdfs::path>> {
    return std::optional<stdfs::path>();
  };
  return sources;
}

ConfigResult<std::shared_ptr<const block_manifest::LoadedBlockRelease>> find_mounted_gta6_package(const BlockApp* app) {
  return mounted_gta6_package(app);
}

TaskError config_code_of_managed(ManagedInstallCode code) {
  // The range is tested before the cast, so a number outside the task codes never becomes a
  // `TaskError` without a name. With codes 0 to 8, code 8 passes unchanged and code 9 becomes
  // busy.
  if (code < payload::task_error_count) return static_cast<TaskError>(code);
  return TaskError::busy;
}

ConfigResult<ConfigInstallation> resolve_config_installation(const ConfigResolveContext& context, const Scope& scope) {
  if (scope.game != config_game_key) return fail(TaskError::not_permitted);
  if (!context.sources.local_save_version) return fail(TaskError::unavailable);
  const std::string version_id = RIDOD_TRY(context.sources.local_save_version(scope));
  auto package = RIDOD_TRY(mounted_gta6_package(context.app.get()));
  if (!context.sources.managed_install) return fail(TaskError::unavailable);
  auto managed = context.sources.managed_install(scope);
  if (!managed) return fail(config_code_of_managed(managed.error()));
  if (!*managed) return fail(TaskError::not_installed);
  // This refers into `managed`, which therefore has to live, unmoved, until the result is filled.
  const ManagedInstallFacts& install = **managed;

  const cr::GameDescription& description = package->game.description;
  const auto version = std::find_if(description.versions.begin(), description.versions.end(),
                                    [&](const cr::GameVersion& v) { return v.versionId == version_id; });
  if (version == description.versions.end()) return fail(TaskError::unavailable);
  const auto& builds = version->configurations.builds;
  // Artifact and digest have to match in the same build entry. A known artifact with another
  // executable digest finds no build, so its file list is never used for a runtime it was not
  // declared for.
  const auto build = std::find_if(builds.begin(), builds.end(), [&](const cr::ConfigBuild& b) {
    return b.artifactId == install.artifact_id && b.binarySha256 == install.runtime_sha256;
  });
  if (build == builds.end()) return fail(TaskError::unavailable);
  // The executable on disk must still be the build the record names.
  auto on_disk =
      fs::sha256_file_hex(install.runtime_root, install.runtime_root / "bin" / std::string(vantle_exe_name));
  if (!on_disk || *on_disk != install.runtime_sha256) return fail(TaskError::unavailable);

  std::optional<stdfs::path> data_folder;
  // An error from the source ends the call. Only a missing source or an answer without a folder
  // falls back to the runtime root.
  if (context.sources.save_data_folder) data_folder = RIDOD_TRY(context.sources.save_data_folder(scope, install));
  if (!data_folder) data_folder = install.runtime_root;

  auto definition = json::to_json_text(package->game.definition);
  if (!definition) return fail(TaskError::failed);
  // The order of these facts is part of the fingerprint: moving, adding or dropping one changes it
  // for every installation, even when nothing on the machine changed.
  json::Array facts;
  facts.push_back(json::Value(crypto::sha256_hex(*definition)));
  facts.push_back(json::Value(version->versionId));
  facts.push_back(json::Value(install.artifact_id));
  facts.push_back(json::Value(install.runtime_sha256));
  for (const stdfs::path* path : {&install.install_path, &install.runtime_root, &install.game_folder}) {
    auto value = path_value(*path);
    if (!value) return fail(TaskError::failed);
    facts.push_back(std::move(*value));
  }
  std::string fingerprint = RIDOD_TRY(digest_of(std::move(facts)));
  // A separate data folder is folded in by hashing the first digest together with the folder. When
  // the folder is the runtime root this step is skipped, so a source that names the root and one
  // that names nothing give the same fingerprint.
  if (*data_folder != install.runtime_root) {
    auto folder = path_value(*data_folder);
    if (!folder) return fail(TaskError::failed);
    json::Array pair;
    pair.push_back(json::Value(fingerprint));
    pair.push_back(std::move(*folder));
    fingerprint = RIDOD_TRY(digest_of(std::move(pair)));
  }

  ConfigInstallation out;
  out.install_id = scope.install.value_or(std::string());
  out.install_path = install.install_path;
  out.game_folder = install.game_folder;
  out.runtime_root = install.runtime_root;
  out.identity = install.identity;
  out.fingerprint = std::move(fingerprint);
  out.files = build->files;
  out.version_id = version->versionId;
  out.artifact_id = install.artifact_id;
  out.runtime_sha256 = install.runtime_sha256;
  out.process_names = version->processNames;
  return out;
}

// ---- Running checks ------------------------------------------------------------------
bool config_game_running_in(const ConfigInstallation& installation, const ProcessSnapshot& snapshot) {
  auto runtime = runtime_running_in(installation.runtime_root, snapshot);
  if (!runtime || *runtime) return true;
  // The runtime check above may have answered without an error, but the code below dereferences
  // the snapshot, so a failed one has to leave here.
  if (!snapshot) return true;
  const std::optional<std::string> folder = installation.game_folder.string();
  if (launch::game_process_running_in(config_game_key, folder, *snapshot)) return true;
  for (const platform::RunningProcess& process : *snapshot) {
    // Both names are lowered, so "Game.EXE" in the process list matches a declared "game.exe".
    const std::string name = text::to_lower(process.name);
    for (const std::string& wanted : installation.process_names) {
      if (text::to_lower(wanted) == name) return true;
    }
  }
  return false;
}

bool is_config_game_running(const ConfigInstallation& installation) {
  // Takes a fresh snapshot on each call. The answer holds for that moment only, so it has to be
  // asked again right before a step that depends on it.
  return config_game_running_in(installation, platform::snapshot_running_processes());
}

}  // namespace ridod::blocks::config

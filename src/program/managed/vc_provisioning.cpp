/*
 * Detects the Visual C++ runtime in a Wine prefix, fetches the pinned installer when one is needed
 * and runs it in that prefix. The download step detects first and hands out an installer path only
 * if a mode was chosen; the path then goes to verify_installer and after that to run_installer.
 * Those two seams share one VcCheckedInstaller: the check leaves the open file there and the run
 * takes it out, so each run needs a check of its own before it. managed_vc_runtime_of ties the
 * seams and the download together for the component repair.
 */
#include "program/managed/vc_provisioning.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "commands/ext_tools/authenticode.hpp"
#include "commands/ext_tools/tool_install.hpp"
#include "core/async/spawn.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/fs/path_safety.hpp"
#include "core/transfer/source.hpp"
#include "platform/fs.hpp"
#include "platform/process_list.hpp"
#include "platform/registry.hpp"
#include "platform/wine_live_registry.hpp"

#ifndef RIDOD_VC_REDIST_ADDRESS
// Used unless the build defines an address of its own. Whatever it serves must still match the
// pinned size and digest.
#define RIDOD_VC_REDIST_ADDRESS "https://aka.ms/vc14/vc_redist.x64.exe"
#endif

namespace ridod::program {
namespace {

constexpr std::string_view vc_provisioning_runtime_key = "SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64";
constexpr std::string_view vc_provisioning_file = "VC_redist.x64.exe";

// Sets the kind of failure alone; the download adds a message where it has one.
blocks::VcRuntimeFailure vc_provisioning_failure(blocks::VcRuntimeError error) {
  return blocks::VcRuntimeFailure{error, 0, {}};
}

// The installer checked by the verify seam, held open until the run seam
// has run it (one provisioning at a time holds it).
struct VcCheckedInstaller {
  // Guards the file and the path together, as the run compares the path before it takes the file.
  std::mutex mutex;
  std::optional<platform::File> file;
  // The text given to the check. The run compares it exactly, so another spelling of the same path
  // is refused.
  std::string path;
};

}  // namespace

// The runtime is kept as a plain pointer, so it has to outlive the provisioning and every function
// made from it.
VcProvisioning program_vc_provisioning(async::Runtime& runtime) {
  VcProvisioning provisioning;
  provisioning.runtime = &runtime;
  if (auto local = fs::resolve_local_data_dir()) provisioning.local_data = *local;
  provisioning.wine_prefix = platform::default_wine_prefix();
  provisioning.address = RIDOD_VC_REDIST_ADDRESS;
  provisioning.pin = ext_tools::vc_redist_pin();
  provisioning.check = [](platform::File& file) { return ext_tools::read_authenticode_signer(file); };
  return provisioning;
}

std::filesystem::path vc_runtime_cache_folder(const std::filesystem::path& local_data) {
  // The version is a part of the path, so a partial download of one version is never resumed as
  // another's.
  return local_data / "vc-runtime" / "14.50.35719.0";
}

blocks::VcRuntimeSeams prefix_vc_runtime_seams(const VcProvisioning& provisioning) {
  blocks::VcRuntimeSeams seams;
  // The seams capture copies of the prefix, pin, check and time limit; the provisioning itself may
  // be gone when they are called.
  const auto prefix = provisioning.wine_prefix;
  seams.read_runtime_key = [prefix]() -> Result<std::optional<blocks::VcRegistryValues>, std::string> {
    // Loaded anew on each call, so a detection after an install does not answer from values read
    // before it.
    auto registry = platform::Registry::load(prefix, std::nullopt);
    // While a game or tool keeps the prefix's server up, the installer's
    // writes are in the server and reach the hive file only at one of its
    // later saves: the key is asked of the server itself. A failed export
    // (no such key, among others) leaves the hive file's answer.
    if (!prefix.empty() && platform::find_wine_server(prefix)) {
      if (auto live = platform::read_live_registry_key(prefix, platform::RegistryRoot::local_machine,
                                                       vc_provisioning_runtime_key, platform::live_export_time_limit)) {
        // The whole subtree is replaced, not merged, so a value the server no longer has does not
        // linger from the hive file.
        registry.replace_subtree(platform::RegistryRoot::local_machine, vc_provisioning_runtime_key, *live);
      }
    }
    // A missing key is a successful answer of "none", not an error: the runtime is simply not
    // recorded in this prefix.
    if (!registry.key_exists(platform::RegistryRoot::local_machine, vc_provisioning_runtime_key)) {
      return std::optional<blocks::VcRegistryValues>();
    }
    blocks::VcRegistryValues values;
    // A value of another type reads as none, like a missing one.
    auto installed = registry.read_dword(platform::RegistryRoot::local_machine, vc_provisioning_runtime_key, "Installed");
    if (installed) values.installed = *installed;
    values.version = registry.read_string(platform::RegistryRoot::local_machine, vc_provisioning_runtime_key, "Version");
    return std::optional(values);
  };
  seams.system_file = [prefix](std::string_view file) -> Result<blocks::FilePresence, std::string> {
    // Links are not followed: a link or a folder under this name counts as absent. Errors other
    // than "not found" are passed on as failures, since they tell nothing about the file.
    auto status = platform::metadata_no_follow(prefix / "drive_c" / "windows" / "system32" / std::string(file));
    if (status) return status->is_regular() ? blocks::FilePresence::present : blocks::FilePresence::absent;
    if (status.error().is_not_found()) return blocks::FilePresence::absent;
    return fail(status.error().display());
  };
  // One holder for each call of prefix_vc_runtime_seams. Copies of the returned seams share it;
  // seams from a second call do not, and cannot run a file that was checked through the first.
  auto checked = std::make_shared<VcCheckedInstaller>();
  seams.verify_installer = [checked, pin = provisioning.pin,
                            check = provisioning.check](const std::string& installer) -> Result<void, blocks::VcRuntimeFailure> {
    auto file = ext_tools::open_pinned_vc_redist(installer, pin, check);
    if (!file) {
      // An unsafe path keeps its own error; a bad download, digest or signature all become
      // download_failed.
      switch (file.error()) {
        case ext_tools::VcRedistRefusal::unsafe_path:
          return fail(vc_provisioning_failure(blocks::VcRuntimeError::unsafe_path));
        case ext_tools::VcRedistRefusal::download:
        case ext_tools::VcRedistRefusal::hash_mismatch:
        case ext_tools::VcRedistRefusal::bad_signature:
          return fail(vc_provisioning_failure(blocks::VcRuntimeError::download_failed));
      }
    }
    // Locked only once the check is done, so a slow check blocks nobody. A new check replaces a
    // file still held from an earlier one.
    std::lock_guard lock(checked->mutex);
    checked->file.emplace(std::move(*file));
    checked->path = installer;
    return {};
  };
  seams.run_installer = [checked, prefix, limit = provisioning.time_limit](
                            const std::string& installer,
                            std::string_view parameters) -> Result<std::uint32_t, blocks::VcRuntimeFailure> {
    std::optional<platform::File> file;
    {
      std::lock_guard lock(checked->mutex);
      // Running without a check, with another path or a second time after one check ends here as
      // launch_failed.
      if (!checked->file || checked->path != installer) {
        return fail(vc_provisioning_failure(blocks::VcRuntimeError::launch_failed));
      }
      file = std::move(checked->file);
      // Moving from the optional leaves it engaged with a moved-from file; without the reset the
      // next run would take that for a checked installer.
      checked->file.reset();
    }
    std::vector<std::string> args;
    std::string_view rest = parameters;
    // Splits at spaces and skips empty pieces: "/quiet  /norestart" with two spaces gives
    // "/quiet", then a rest that starts with a space and adds nothing, then "/norestart". Quotes
    // have no meaning here, so a parameter cannot contain a space.
    while (!rest.empty()) {
      const auto space = rest.find(' ');
      if (space != 0) args.emplace_back(rest.substr(0, space));
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    auto ran = ext_tools::run_installer_program(*file, args, limit, prefix);
    (void)file->close();
    if (!ran) {
      // Code 258 is reported as the time limit having passed, every other code as a failed launch.
      return fail(vc_provisioning_failure(ran.error().code == 258 ? blocks::VcRuntimeError::timed_out
                                                                  : blocks::VcRuntimeError::launch_failed));
    }
    // An exit code other than zero is still a result at this point; the caller judges what it
    // means.
    return static_cast<std::uint32_t>(*ran);
  };
  return seams;
}

Result<std::optional<std::string>, blocks::VcRuntimeFailure> download_vc_runtime_installer(
    const VcProvisioning& provisioning, const blocks::VcRuntimeSeams& seams) {
  using blocks::VcRuntimeError;
  auto detection = blocks::detect_vc_runtime(seams);
  if (!detection) return fail(vc_provisioning_failure(VcRuntimeError::detection_failed));
  auto mode = blocks::choose_vc_installer_mode(*detection);
  if (!mode) return fail(mode.error());
  // No mode means there is nothing to install: the empty optional is a success, and neither the
  // network nor the cache is touched.
  if (!*mode) return std::optional<std::string>();
  if (!provisioning.local_data || provisioning.runtime == nullptr) {
    return fail(vc_provisioning_failure(VcRuntimeError::download_failed));
  }
  const auto folder = vc_runtime_cache_folder(*provisioning.local_data);
  // Covers the installer and the working files named after it, such as
  // "VC_redist.x64.exe.part.json", before any folder is made.
  for (const std::string_view suffix : {"", ".part", ".part.json", ".part.json.tmp"}) {
    const std::string name = std::string(vc_provisioning_file) + std::string(suffix);
    if (!fs::join_checked_relative_path(folder, name)) return fail(vc_provisioning_failure(VcRuntimeError::unsafe_path));
  }
  // Comes before make_directories, so that no folder is created through a link.
  if (!fs::refuse_link_or_reparse_path(folder)) return fail(vc_provisioning_failure(VcRuntimeError::unsafe_path));
  if (auto made = platform::make_directories(folder); !made) {
    return fail(vc_provisioning_failure(VcRuntimeError::download_failed));
  }
  const transfer::DownloadSource source{provisioning.address, "14.50.35719.0", provisioning.pin.size,
                                        provisioning.pin.sha256};
  const transfer::DownloadControl running;
  // Holds the calling thread until the download ends. The control stays at its default and the
  // progress callback is empty, so this call neither pauses nor reports progress.
  auto downloaded = async::block_on(
      *provisioning.runtime,
      transfer::download_resumable(*provisioning.runtime, folder, std::string(vc_provisioning_file), source,
                                   provisioning.download, running, transfer::ProgressCallback()));
  if (!downloaded || !*downloaded) {
    // The download's own text tells a cut connection from a bad file.
    auto failure = vc_provisioning_failure(VcRuntimeError::download_failed);
    // Only the inner result carries a text; when the outer one failed there is none to copy and
    // the message stays empty.
    if (downloaded) failure.message = downloaded->error();
    return fail(std::move(failure));
  }
  // The size and digest were checked by the download; the signer and the
  // path are checked here and again just before the run.
  auto verified = ext_tools::verify_vc_redist_file(**downloaded, provisioning.pin, provisioning.check);
  if (!verified) {
    return fail(vc_provisioning_failure(verified.error() == ext_tools::VcRedistRefusal::unsafe_path
                                            ? VcRuntimeError::unsafe_path
                                            : VcRuntimeError::download_failed));
  }
  return std::optional<std::string>(verified->string());
}

ManagedVcRuntime managed_vc_runtime_of(VcProvisioning provisioning) {
  ManagedVcRuntime out;
  // Built before the provisioning is moved into the download function below; in the other order
  // the seams would be made from a moved-from value.
  out.seams = prefix_vc_runtime_seams(provisioning);
  out.download = [provisioning = std::move(provisioning), seams = out.seams]() {
    return download_vc_runtime_installer(provisioning, seams);
  };
  return out;
}

}  // namespace ridod::program

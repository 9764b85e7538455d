// The Visual C++ runtime put in place for a managed game on this machine:
// the runtime as the Wine prefix records it, the pinned installer fetched
// into the local data folder and run there through Wine.
//
// What this unit promises:
// - Detection reads the prefix's registry (the runtime key's "Installed"
//   and "Version") and its system folder ("windows/system32").
// - The download goes to "vc-runtime/14.50.35719.0/VC_redist.x64.exe"
//   below the local data folder through the resumable downloader, which
//   resumes a partial file and checks the pinned size and digest; every
//   cache name is joined with the relative-path rules first.
// - Before it runs, the installer is checked again (no link on its path,
//   the pinned size, digest and signer) and kept open; the bytes checked
//   are the bytes Wine runs, in the prefix the runtime is read from. A
//   refused file is deleted by the check and never runs.
// - The installer address and the pins are the build's; tests give their
//   own (a served file, a signer of their own).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "blocks/runtimes/vc_runtime.hpp"
#include "commands/ext_tools/vc_redist.hpp"
#include "core/base/result.hpp"
#include "core/transfer/engine.hpp"
#include "program/managed/managed_repair.hpp"

namespace ridod::async {
class Runtime;
}

namespace ridod::program {

struct VcProvisioning {
  async::Runtime* runtime = nullptr;
  // The local data folder the cache lies below; none when unknown (the
  // download then fails without touching anything).
  std::optional<std::filesystem::path> local_data;
  std::filesystem::path wine_prefix;
  std::string address;
  ext_tools::PinnedInstaller pin;
  ext_tools::SignerCheck check;
  transfer::DownloadOptions download;
  std::chrono::milliseconds time_limit{600000};
};

// The program's own: the build's address and pins, the OpenSSL signer
// check, Wine's configured prefix and the local data folder.
VcProvisioning program_vc_provisioning(async::Runtime& runtime);

// "vc-runtime/14.50.35719.0" below the local data folder.
std::filesystem::path vc_runtime_cache_folder(const std::filesystem::path& local_data);

// The runtime's seams on this machine: detection in the prefix, the
// check that keeps the installer open, and its run through Wine.
blocks::VcRuntimeSeams prefix_vc_runtime_seams(const VcProvisioning& provisioning);

// The pinned installer in the cache: its path once downloaded and
// checked; none when the runtime is already current.
Result<std::optional<std::string>, blocks::VcRuntimeFailure> download_vc_runtime_installer(
    const VcProvisioning& provisioning, const blocks::VcRuntimeSeams& seams);

// Both of the above for the managed pages' component repair.
ManagedVcRuntime managed_vc_runtime_of(VcProvisioning provisioning);

}  // namespace ridod::program

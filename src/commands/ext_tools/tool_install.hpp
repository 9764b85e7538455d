// Installing or updating one of the maker's tools: download its installer
// named by the signed catalogue into tools/<id>/dl, check it (size,
// SHA-256, signer), run it from the checked descriptor, and confirm from
// the tool's uninstall entry that exactly the package's version is now
// installed.
//
// Files: tools/<id>/dl/setup-<lowered digest>.exe with its ".part" and
// ".part.json" while it downloads. The folder goes after a success, a
// size or digest mismatch and a refused signature; it stays after a pause,
// an interrupted download or a failed installer run, so a later install
// resumes the download. The resume marker tools/<id>/resume-on-open is
// deleted after a success only.
//
// A PE installer runs through Wine in the configured prefix, anything else
// directly; either way in a process group of its own that is killed whole
// when it runs longer than 600 seconds. Success is the installer's exit
// code, whatever it is, once the installed facts appear within the
// confirmation window; a non-zero code only adds a warning line.
//
// Stop points (pause or exit): before the download, inside it, at the
// verify stage, during and after the digest, at the install stage. Once
// the installer runs nothing stops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "commands/ext_tools/install_registry.hpp"
#include "commands/ext_tools/installer_check.hpp"
#include "content_rules/tools_manifest.hpp"
#include "core/async/runtime.hpp"
#include "core/transfer/engine.hpp"
#include "discovery/installed_apps.hpp"
#include "platform/fs.hpp"

namespace ridod::ext_tools {

inline constexpr std::string_view disk_full_prefix = "磁盘空间不够：";
inline constexpr std::chrono::seconds installer_time_limit{600};

// The named steps of an install; a test build ends the process at the
// step named by RIDOD_CRASH_AT. Whatever a cut leaves, the next install
// finishes: a downloaded installer is checked again, never trusted.
inline constexpr std::string_view crash_install_downloading = "tool-install.downloading";
inline constexpr std::string_view crash_install_downloaded = "tool-install.downloaded";
inline constexpr std::string_view crash_install_verified = "tool-install.verified";
inline constexpr std::string_view crash_install_ran = "tool-install.ran";
inline constexpr std::string_view crash_install_confirmed = "tool-install.confirmed";
inline constexpr std::string_view crash_install_marker_removed = "tool-install.marker-removed";

// What the install needs around it; tests replace the installer run, the
// clock windows and the download client.
struct InstallHooks {
  std::function<discovery::InstallLookup(const content_rules::InstallInfo&)> locate;
  // The tool's uninstall entry: none when there is none.
  std::function<Result<std::optional<discovery::AppUninstallEntry>, std::string>(std::string_view key)> read_entry;
  // Emits one "ext-tool-install" payload.
  std::function<void(json::Value)> emit_progress;
  InstallerSigner signer;
  // Runs the checked installer; its exit code or "installFailed".
  std::function<Result<std::int32_t, ToolInstallError>(platform::File& installer, const std::vector<std::string>& args)>
      run_installer;
  std::function<void(std::string)> log;
  transfer::DownloadOptions download;
  std::chrono::milliseconds confirm_window{10000};
  std::chrono::milliseconds confirm_interval{100};
};

// The program's own installer run: Wine in `wine_prefix` (the prefix the
// tools run in, not Wine's default) for a PE file, the file itself
// otherwise.
Result<std::int32_t, ToolInstallError> run_installer_program(platform::File& installer,
                                                             const std::vector<std::string>& args,
                                                             std::chrono::milliseconds time_limit,
                                                             const std::filesystem::path& wine_prefix);

std::filesystem::path tool_download_folder(const std::filesystem::path& data_folder, std::string_view id);
std::string installer_file_name(const content_rules::PackageInfo& package);

// A failed download's text as the install's failure. `free_space` answers
// the bytes free on the volume of the folder.
ToolInstallError classify_download_failure(const std::string& text, const std::filesystem::path& folder,
                                           const content_rules::PackageInfo& package,
                                           const std::function<std::optional<std::uint64_t>()>& free_space,
                                           const std::string& drive);
// package size - kept partial bytes (under a matching checkpoint) + 64 MiB.
std::uint64_t required_install_space(const std::filesystem::path& folder, const content_rules::PackageInfo& package);

// Runs the installer and waits for the package's version to be installed.
Result<std::int32_t, ToolInstallError> run_installer_and_confirm(const InstallHooks& hooks, platform::File& installer,
                                                                const std::vector<std::string>& args,
                                                                const content_rules::ToolEntry& entry);

// The whole install of a registered task; the version installed or the
// failure. `entry` is a copy of the catalogue's.
asio::awaitable<InstallOutcome> run_tool_install(async::Runtime& runtime, const InstallHooks& hooks,
                                                 std::shared_ptr<ToolInstallRegistry> registry,
                                                 content_rules::ToolEntry entry, std::filesystem::path data_folder,
                                                 std::shared_ptr<ToolInstallTask> task);

// The command's checks before registering: catalogue entry held (exact
// id), contract including 1, and a resume request that matches.
Result<content_rules::ToolEntry, ToolInstallError> check_install_request(
    const std::optional<content_rules::ToolEntry>& entry, const std::filesystem::path& data_folder,
    const std::optional<std::string>& resume_sha256);

}  // namespace ridod::ext_tools

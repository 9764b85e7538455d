// Visual C++ runtime provisioning, as decisions over platform seams:
// whether the installed runtime is current, which way the pinned
// installer must run (install, repair, or not at all because a newer
// runtime is there), and what the installer's exit code means. The
// registry, the system folder, the signer check and the installer run are
// seams; tests give fakes, and where there is no such runtime (Linux) the
// registry key is absent, so the runtime reads as not installed and no
// installer can run.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace ridod::blocks {

using VcVersion = std::array<std::uint32_t, 4>;
inline constexpr VcVersion vc_minimum_version{14, 44, 35211, 0};  // the fourth number is not compared
inline constexpr VcVersion vc_pinned_installer_version{14, 50, 35719, 0};
inline constexpr std::string_view vc_install_parameters = "/install /passive /norestart";
inline constexpr std::string_view vc_repair_parameters = "/repair /passive /norestart";
inline constexpr std::array<std::string_view, 3> vc_runtime_files{"msvcp140.dll", "vcruntime140.dll",
                                                                  "vcruntime140_1.dll"};

// "v14.44.35211.00" -> 14, 44, 35211, 0; anything but four 32-bit decimal
// parts (one leading "v" or "V", a "+" per part allowed) is none.
std::optional<VcVersion> parse_vc_runtime_version(std::string_view text);

struct VcRuntimeDetection {
  bool installed = false;
  bool files_present = false;
  VcVersion version{};
  friend bool operator==(const VcRuntimeDetection&, const VcRuntimeDetection&) = default;
};
bool is_vc_runtime_current(const VcRuntimeDetection& detection);

enum class VcRuntimeError : std::uint8_t {
  detection_failed,
  unsafe_path,
  download_failed,
  busy,
  cancelled_by_user,
  interrupted,
  launch_failed,
  timed_out,
  installer_failed,
  still_outdated,
  newer_installed,
};
struct VcRuntimeFailure {
  VcRuntimeError error = VcRuntimeError::launch_failed;
  std::uint32_t exit_code = 0;   // installer_failed
  VcVersion installed_version{};  // newer_installed
  // download_failed: the download's own failure text, when it gave one.
  std::string message;
  friend bool operator==(const VcRuntimeFailure&, const VcRuntimeFailure&) = default;
};

enum class VcOutcome : std::uint8_t { already, done, restart_required };
enum class VcInstallerMode : std::uint8_t { install, repair };

// The registry values as read: absent key, or the two values (absent,
// another type, or invalid data all read as none).
struct VcRegistryValues {
  std::optional<std::uint32_t> installed;
  std::optional<std::string> version;
};
enum class FilePresence : std::uint8_t { present, absent };

struct VcRuntimeSeams {
  // None: the key is not there. An error: any other failure.
  std::function<Result<std::optional<VcRegistryValues>, std::string>()> read_runtime_key;
  std::function<Result<FilePresence, std::string>(std::string_view file)> system_file;
  // The signer and digest check that keeps the installer open until it ran.
  std::function<Result<void, VcRuntimeFailure>(const std::string& installer)> verify_installer;
  // One run of the verified installer; its exit code.
  std::function<Result<std::uint32_t, VcRuntimeFailure>(const std::string& installer, std::string_view parameters)>
      run_installer;
};

Result<VcRuntimeDetection, std::string> detect_vc_runtime(const VcRuntimeSeams& seams);

// Which way the pinned installer runs for a detected runtime: none when it
// is current; newer_installed when a newer runtime lacks its files.
Result<std::optional<VcInstallerMode>, VcRuntimeFailure> choose_vc_installer_mode(const VcRuntimeDetection& detection);

// A Windows error wrapped as an HRESULT (0x8007xxxx) is its lower 16 bits.
std::uint32_t reduce_installer_exit_code(std::uint32_t code);

// The outcome of an exit code, given a detection after the run (asked only
// for the codes that need it).
Result<VcOutcome, VcRuntimeFailure> decide_installer_outcome(
    std::uint32_t exit_code, const std::function<Result<VcRuntimeDetection, std::string>()>& detect_again);

// The whole install step: detect, choose the mode, verify, ask, run, decide.
// One run at a time: a second concurrent run is busy.
Result<VcOutcome, VcRuntimeFailure> install_vc_runtime(const VcRuntimeSeams& seams, const std::string& installer,
                                                       const std::function<bool()>& may_proceed);

// The seams of a system without this runtime: the key is absent, no file
// is there, and no installer can run.
VcRuntimeSeams absent_vc_runtime_seams();

}  // namespace ridod::blocks

#include "blocks/runtimes/vc_runtime.hpp"

#include <charconv>
#include <tuple>

namespace ridod::blocks {
namespace {

std::atomic<bool> vc_installer_running{false};

bool at_least_minimum(const VcVersion& v) {
  return std::tie(v[0], v[1], v[2]) >= std::tie(vc_minimum_version[0], vc_minimum_version[1], vc_minimum_version[2]);
}

// Newer than the pinned installer by major, minor and build, or equal to
// it with another fourth number: the pinned installer cannot repair it.
bool newer_than_pinned(const VcVersion& v) {
  const auto& p = vc_pinned_installer_version;
  const auto three = std::tie(v[0], v[1], v[2]);
  const auto pinned = std::tie(p[0], p[1], p[2]);
  return three > pinned || (three == pinned && v[3] != 0);
}

VcRuntimeFailure failure(VcRuntimeError error) { return VcRuntimeFailure{error, 0, {}}; }

}  // namespace

std::optional<VcVersion> parse_vc_runtime_version(std::string_view text) {
  if (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
  VcVersion version{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    if (i == 3 && dot != std::string_view::npos) return std::nullopt;
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), version[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return version;
}

bool is_vc_runtime_current(const VcRuntimeDetection& d) {
  return d.installed && d.files_present && at_least_minimum(d.version);
}

Result<VcRuntimeDetection, std::string> detect_vc_runtime(const VcRuntimeSeams& seams) {
  VcRuntimeDetection detection;
  const auto key = RIDOD_TRY(seams.read_runtime_key());
  if (!key || key->installed != 1u || !key->version) return detection;
  const auto version = parse_vc_runtime_version(*key->version);
  if (!version) return detection;
  detection.installed = true;
  detection.version = *version;
  detection.files_present = true;
  for (const auto file : vc_runtime_files) {
    if (RIDOD_TRY(seams.system_file(file)) != FilePresence::present) detection.files_present = false;
  }
  return detection;
}

Result<std::optional<VcInstallerMode>, VcRuntimeFailure> choose_vc_installer_mode(const VcRuntimeDetection& d) {
  if (is_vc_runtime_current(d)) return std::optional<VcInstallerMode>();
  if (d.installed && !d.files_present) {
    if (d.version == vc_pinned_installer_version) return std::optional(VcInstallerMode::repair);
    if (newer_than_pinned(d.version)) return fail(VcRuntimeFailure{VcRuntimeError::newer_installed, 0, d.version});
  }
  return std::optional(VcInstallerMode::install);
}

std::uint32_t reduce_installer_exit_code(std::uint32_t code) {
  return (code >> 16) == 0x8007u ? (code & 0xFFFFu) : code;
}

Result<VcOutcome, VcRuntimeFailure> decide_installer_outcome(
    std::uint32_t exit_code, const std::function<Result<VcRuntimeDetection, std::string>()>& detect_again) {
  const std::uint32_t code = reduce_installer_exit_code(exit_code);
  const auto current_now = [&]() -> Result<bool, VcRuntimeFailure> {
    auto again = detect_again();
    if (!again) return fail(failure(VcRuntimeError::detection_failed));
    return is_vc_runtime_current(*again);
  };
  switch (code) {
    case 0:
      if (RIDOD_TRY(current_now())) return VcOutcome::done;
      return fail(failure(VcRuntimeError::still_outdated));
    case 1223:
    case 1602: return fail(failure(VcRuntimeError::cancelled_by_user));
    case 1638:
      if (RIDOD_TRY(current_now())) return VcOutcome::already;
      return fail(VcRuntimeFailure{VcRuntimeError::installer_failed, 1638, {}});
    case 3010: return VcOutcome::restart_required;
    default: return fail(VcRuntimeFailure{VcRuntimeError::installer_failed, code, {}});
  }
}

Result<VcOutcome, VcRuntimeFailure> install_vc_runtime(const VcRuntimeSeams& seams, const std::string& installer,
                                                       const std::function<bool()>& may_proceed) {
  if (vc_installer_running.exchange(true)) return fail(failure(VcRuntimeError::busy));
  struct ClearFlag {
    ~ClearFlag() { vc_installer_running.store(false); }
  } clear;
  auto detection = detect_vc_runtime(seams);
  if (!detection) return fail(failure(VcRuntimeError::detection_failed));
  const auto mode = RIDOD_TRY(choose_vc_installer_mode(*detection));
  if (!mode) return VcOutcome::already;
  RIDOD_TRY_VOID(seams.verify_installer(installer));
  if (!may_proceed()) return fail(failure(VcRuntimeError::interrupted));
  const auto code = RIDOD_TRY(seams.run_installer(
      installer, *mode == VcInstallerMode::repair ? vc_repair_parameters : vc_install_parameters));
  return decide_installer_outcome(code, [&] { return detect_vc_runtime(seams); });
}

VcRuntimeSeams absent_vc_runtime_seams() {
  VcRuntimeSeams seams;
  seams.read_runtime_key = []() -> Result<std::optional<VcRegistryValues>, std::string> {
    return std::optional<VcRegistryValues>();
  };
  seams.system_file = [](std::string_view) -> Result<FilePresence, std::string> { return FilePresence::absent; };
  seams.verify_installer = [](const std::string&) -> Result<void, VcRuntimeFailure> {
    return fail(failure(VcRuntimeError::launch_failed));
  };
  seams.run_installer = [](const std::string&, std::string_view) -> Result<std::uint32_t, VcRuntimeFailure> {
    return fail(failure(VcRuntimeError::launch_failed));
  };
  return seams;
}

}  // namespace ridod::blocks

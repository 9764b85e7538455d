// What a managed GTA6 install has placed under the vantle runtime, read
// from the installation's state: the runtime's track, version, artifact and
// executable digest, and whether the Direct3D 12 core and the two DLSS
// libraries it wrote are still on disk as written.
//
// Recorded files are looked up by their upper-cased path, the key the state
// keeps them under, so a path written in any letter case finds its record.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "blocks/managed/engine/change.hpp"

namespace ridod::managed {

inline constexpr std::string_view dlss_names[] = {"nvngx_dlss.dll", "nvngx_dlssg.dll"};

struct VantleFootprint {
  std::filesystem::path runtime_root;
  std::string track;
  std::string version;
  Artifact artifact;
  std::string exe_sha256;
  bool d3d12_intact = false;
  bool dlss_intact = false;
  friend bool operator==(const VantleFootprint&, const VantleFootprint&) = default;
};

// True when the state records the path and the file on disk is present with
// exactly the recorded `written` content.
ManagedResult<bool> is_recorded_file_intact(const Layout& layout, const std::map<std::string, FileReceipt>& files,
                                            std::string_view managed_path);

// None for a layout without the vantle runtime, without a single full
// install or without the runtime executable's record of that install; `Busy`
// while a transaction is under way; `InconsistentState` for two runtime
// tracks or a full install without its selection.
ManagedResult<std::optional<VantleFootprint>> collect_managed_install_footprint(const ManagedInstallContext& context);

// The footprint only while the runtime executable in the slot is still the
// build the install recorded; a replaced or unreadable "bin/vantle.exe"
// gives none, since nothing else the footprint says can then be trusted.
ManagedResult<std::optional<VantleFootprint>> read_verified_vantle_footprint(const ManagedInstallContext& context);

}  // namespace ridod::managed

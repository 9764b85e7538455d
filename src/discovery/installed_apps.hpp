// A per-user installed Windows program found through its uninstall entry
// (HKEY_CURRENT_USER "Software\Microsoft\Windows\CurrentVersion\Uninstall"
// and the entry's key, as the Wine prefix's hives and the program's own
// hives hold it). The entry's install location is a Windows path; it is
// mapped to a native folder through the prefix's drive table, and the
// program counts as installed only when its executable is an existing file
// in that folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "discovery/path_helpers.hpp"

namespace ridod::discovery {

inline constexpr std::string_view uninstall_entries_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// The values "DisplayVersion", "InstallLocation" and "MainBinaryName",
// each absent when missing or not a text value.
struct AppUninstallEntry {
  std::optional<std::string> display_version;
  std::optional<std::string> install_location;
  std::optional<std::string> main_binary_name;
  friend bool operator==(const AppUninstallEntry&, const AppUninstallEntry&) = default;
};
enum class AppUninstallEntryFailure : std::uint8_t { no_such_entry, read_error };
Result<AppUninstallEntry, AppUninstallEntryFailure> read_uninstall_entry(const DiscoveryMachine& machine,
                                                                   std::string_view key);

enum class AppInstallState : std::uint8_t { not_installed = 0, installed = 1, unreadable = 2 };

struct InstallLookup {
  AppInstallState state = AppInstallState::not_installed;
  // The entry exists but leads to no existing executable.
  bool incomplete = false;
  std::optional<std::string> version;
  // Present only when installed: the native folder and executable.
  std::optional<std::filesystem::path> folder;
  std::optional<std::filesystem::path> executable;
  friend bool operator==(const InstallLookup&, const InstallLookup&) = default;
};

// Trimmed, one pair of enclosing double quotes removed, trimmed again;
// empty counts as absent.
std::optional<std::string> clean_uninstall_text(const std::optional<std::string>& text);

// `executable_name` is the caller's (a catalogue's "exe"); without one the
// entry's main binary name is used, ".exe" added when it lacks it.
InstallLookup locate_installed_app(const DiscoveryMachine& machine, std::string_view key,
                                   const std::optional<std::string>& executable_name);

}  // namespace ridod::discovery

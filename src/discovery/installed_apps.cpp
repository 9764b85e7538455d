/*
 * Looks up one uninstall entry in the current user's registry and checks on disk whether the
 * program it describes is there. The lookup reads the raw values, strips white space and quotes
 * from them, settles on an executable name, maps the install location to a native folder and tests
 * for a regular file. The path to test is built only when the folder is absolute and the name is a
 * bare ".exe" name.
 */
#include "discovery/installed_apps.hpp"

#include <algorithm>
#include <system_error>

namespace ridod::discovery {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Folds only A to Z, so the bytes of multi-byte characters stay as they are.
std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

bool ends_with_exe(std::string_view name) { return lowered(name).ends_with(".exe"); }

// A bare file name: no quote, separator or drive colon, ending in ".exe".
bool is_plain_exe_name(std::string_view name) {
  return !name.empty() && name.find_first_of("\"/:\\") == std::string_view::npos && ends_with_exe(name);
}

}  // namespace

Result<AppUninstallEntry, AppUninstallEntryFailure> read_uninstall_entry(const DiscoveryMachine& machine,
                                                                   std::string_view key) {
  const std::string subkey = std::string(uninstall_entries_key) + "\\" + std::string(key);
  // An empty key or one with its own separators would name another entry.
  if (key.empty() || key.find('\\') != std::string_view::npos) return fail(AppUninstallEntryFailure::no_such_entry);
  if (!machine.registry.key_exists(platform::RegistryRoot::current_user, subkey)) {
    return fail(AppUninstallEntryFailure::no_such_entry);
  }
  // No failure is returned past this point: an entry that lacks values still succeeds.
  AppUninstallEntry entry;
  entry.display_version = machine.registry.read_string(platform::RegistryRoot::current_user, subkey, "DisplayVersion");
  entry.install_location =
      machine.registry.read_string(platform::RegistryRoot::current_user, subkey, "InstallLocation");
  entry.main_binary_name =
      machine.registry.read_string(platform::RegistryRoot::current_user, subkey, "MainBinaryName");
  return entry;
}

std::optional<std::string> clean_uninstall_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view value = trimmed(*text);
  // The size check keeps a lone quote from serving as both ends: `" C:\App "` gives `C:\App`,
  // while `"` stays as it is.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = trimmed(value.substr(1, value.size() - 2));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

InstallLookup locate_installed_app(const DiscoveryMachine& machine, std::string_view key,
                                   const std::optional<std::string>& executable_name) {
  InstallLookup lookup;
  auto entry = read_uninstall_entry(machine, key);
  if (!entry) {
    lookup.state = entry.error() == AppUninstallEntryFailure::no_such_entry ? AppInstallState::not_installed
                                                                          : AppInstallState::unreadable;
    return lookup;
  }
  // Filled before the executable check, so an incomplete result can still carry a version.
  lookup.version = clean_uninstall_text(entry->display_version);
  const auto location = clean_uninstall_text(entry->install_location);
  std::optional<std::string> name = executable_name;
  if (!name) {
    // "tool" becomes "tool.exe" and "Tool.EXE" is kept; a name from the caller gets neither
    // cleaning nor a suffix.
    if (auto main = clean_uninstall_text(entry->main_binary_name)) name = ends_with_exe(*main) ? *main : *main + ".exe";
  }
  // The location is a Windows path of the prefix; only a drive path maps to
  // a native folder.
  std::optional<std::filesystem::path> folder;
  if (location) folder = map_windows_path(machine, *location);
  // A separator in the name could lead out of the folder, so "..\a.exe" is turned down here.
  if (folder && folder->is_absolute() && name && is_plain_exe_name(*name)) {
    const auto executable = *folder / *name;
    // With an error code the query does not throw; a failed query ends as incomplete.
    std::error_code ec;
    const auto status = std::filesystem::status(executable, ec);
    if (!ec && std::filesystem::is_regular_file(status)) {
      lookup.state = AppInstallState::installed;
      lookup.folder = std::move(folder);
      lookup.executable = executable;
      return lookup;
    }
  }
  lookup.state = AppInstallState::not_installed;
  lookup.incomplete = true;
  return lookup;
}

}  // namespace ridod::discovery

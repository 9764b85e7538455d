#include "blocks/game/installations.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "content_rules/game_description/description_validation.hpp"
#include "core/crypto/sha256.hpp"
#include "core/text/path_text.hpp"
#include "core/text/unicode.hpp"
#include "discovery/environment.hpp"
#include "discovery/finders.hpp"
#include "discovery/folder_recognition.hpp"
#include "discovery/path_helpers.hpp"
#include "games/slots/gta6_slots.hpp"
#include "platform/fs.hpp"

namespace ridod::blocks::game {
namespace {

constexpr std::size_t launch_finder = 1;
constexpr std::size_t launch_executable = 2;

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The final component of a path written with either separator.
std::string_view final_component(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Canonical folder when it passes the version's folder rule.
std::optional<std::string> folder_passing_rule(std::string_view folder, const GameVersion& version) {
  auto canonical = canonicalize_game_directory(folder);
  if (!canonical) return std::nullopt;
  return discovery::resolve_folder_by_rule(*canonical, version.folder);
}

// The executable checks of a registered launch.
bool executable_passes(std::string_view game_key, std::string_view folder, const std::string& path) {
  if (!is_path_inside_installation(game_key, folder, path)) return false;
  if (discovery::probe_plain_entry(std::filesystem::path(path), false) != discovery::Probe::yes) return false;
  auto canonical = platform::canonicalize(std::filesystem::path(path));
  if (!canonical || !text::is_valid_utf8(canonical->string())) return false;
  return is_path_inside_installation(game_key, folder, canonical->string());
}

const GameVersion* find_version(const GameDescription& description, std::string_view version_id) {
  for (const auto& version : description.versions) {
    if (version.versionId == version_id) return &version;
  }
  return nullptr;
}

// Registered versions whose installations include this normalized root.
std::vector<std::string> registered_versions_at(const VersionRegistry& registry, const std::string& root) {
  std::vector<std::string> out;
  for (const auto& [version_id, installs] : registry) {
    if (installs.contains(root)) out.push_back(version_id);
  }
  return out;
}

// The entry of a folder the page chose for a version, or "invalid".
Selection chosen_folder_entry(const VersionRegistry& registry, const GameDescription& description,
                              const GameVersion& version, std::string_view folder) {
  if (auto passed = folder_passing_rule(folder, version)) {
    return installation_entry(registry, description, version, *passed);
  }
  return Selection{version.versionId, std::nullopt, std::nullopt, InstallState::invalid, false};
}

Selection without_installation(std::string version_id, InstallState state) {
  return Selection{std::move(version_id), std::nullopt, std::nullopt, state, false};
}

}  // namespace

GameBlockError block_error(ErrorCode code, std::string_view message) { return launch::game_error(code, message); }

std::optional<std::string> canonicalize_game_directory(std::string_view folder) {
  return discovery::normalize_install_root(folder);
}

std::string normalized_install_root(std::string_view game_key, std::string_view folder) {
  const auto canonical = canonicalize_game_directory(folder);
  const std::string_view text = canonical ? std::string_view(*canonical) : folder;
  return text::normalize_install_path_for_game(game_key, text::normalize_windows_path_text(text));
}

std::string installation_identifier(std::string_view game_key, std::string_view version_id, std::string_view folder) {
  // One rule for the host and for the game-path fallback of the slot records.
  return games::installation_identifier(game_key, version_id, folder);
}

Result<ManagedLaunchReference, GameBlockError> managed_launch_reference(const GameDescription& description,
                                                                        std::uint64_t account_generation,
                                                                        std::string_view install_id) {
  if (description.gameKey != "gta6") {
    return fail(block_error(ErrorCode::unavailable, "the managed launch is unavailable for this game"));
  }
  if (install_id.empty()) return fail(block_error(ErrorCode::not_installed, "no verified installation"));
  return ManagedLaunchReference{description.gameKey, std::string(install_id), account_generation};
}

bool is_path_inside_installation(std::string_view game_key, std::string_view folder, std::string_view path) {
  const auto root = text::normalize_install_path_for_game(game_key, text::normalize_windows_path_text(folder));
  const auto inner = text::normalize_windows_path_text(path);
  return !root.empty() && inner.size() > root.size() + 1 && inner.compare(0, root.size(), root) == 0 &&
         inner[root.size()] == '\\';
}

bool file_name_in_list(const std::vector<std::string>& names, std::string_view path) {
  const auto name = final_component(path);
  if (name.empty() || !text::is_valid_utf8(name)) return false;
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return ascii_iequal(n, name); });
}

std::vector<std::string> collect_description_process_names(const GameDescription& description) {
  std::vector<std::string> names;
  for (const auto& version : description.versions) {
    names.insert(names.end(), version.processNames.begin(), version.processNames.end());
  }
  if (description.gameKey == "gta6") names.emplace_back("vantle.exe");
  return names;
}

Result<const GameVersion*, GameBlockError> resolve_registered_version(const GameDescription& description,
                                                                      std::string_view version_id) {
  if (const auto* version = find_version(description, version_id)) return version;
  return fail(block_error(ErrorCode::invalid_params, "version is not registered for this game"));
}

std::vector<FoundInstall> discover_description_installs(const GameDescription& description) {
  return discover_description_installs(description, discovery::read_discovery_machine());
}

std::vector<FoundInstall> discover_description_installs(const GameDescription& description,
                                                        std::shared_ptr<const discovery::DiscoveryMachine> machine) {
  std::vector<content_rules::FinderRule> gathered;
  for (const auto& version : description.versions) {
    for (const auto& rule : version.findRules.rules) {
      if (rule.kind != "folderScan") gathered.push_back(rule);
    }
  }
  if (gathered.empty()) return {};
  const discovery::FinderRuleMap model{{"description", gathered}};
  const auto env = discovery::collect_discovery_environment(std::move(machine), model);
  std::vector<FoundInstall> out;
  for (const auto& version : description.versions) {
    std::vector<content_rules::FinderRule> rules;
    for (const auto& rule : version.findRules.rules) {
      if (rule.kind != "folderScan") rules.push_back(rule);
    }
    for (auto& install : discovery::find_installs_for_rules(rules, env)) {
      out.push_back(FoundInstall{version.versionId, std::move(install.path), std::move(install.launch)});
    }
  }
  return out;
}

VersionRegistry load_version_registry(const GameDescription& description, const InstallFinder& finder) {
  VersionRegistry registry;
  if (!finder) return registry;
  for (auto& found : finder(description)) {
    const auto* version = find_version(description, found.version_id);
    if (version == nullptr) continue;
    auto canonical = folder_passing_rule(found.folder, *version);
    if (!canonical) continue;
    auto root = normalized_install_root(description.gameKey, *canonical);
    registry[found.version_id].insert_or_assign(std::move(root),
                                                InstallFacts{*canonical, std::move(found.launch_target)});
  }
  return registry;
}

std::string_view install_state_text(InstallState state) {
  switch (state) {
    case InstallState::ready: return "ready";
    case InstallState::missing: return "missing";
    case InstallState::select_required: return "select_required";
    case InstallState::invalid: return "invalid";
  }
  return "invalid";
}

json::Value write_game_selection(const Selection& selection) {
  json::Object view;
  view.insert_or_assign("versionId", selection.version_id);
  view.insert_or_assign("installId", selection.install_id ? json::Value(*selection.install_id) : json::Value(nullptr));
  view.insert_or_assign("directory", selection.directory ? json::Value(*selection.directory) : json::Value(nullptr));
  view.insert_or_assign("installState", std::string(install_state_text(selection.install_state)));
  view.insert_or_assign("canLaunch", selection.can_launch);
  return view;
}

std::optional<LaunchTarget> registered_launch(const VersionRegistry& registry, const GameDescription& description,
                                              const GameVersion& version, std::string_view folder) {
  const auto& game_key = description.gameKey;
  const auto kind = version.launch.form.index();
  if (kind == launch_executable) {
    const auto& entry = std::get<launch_executable>(version.launch.form).entry;
    const auto path = (std::filesystem::path(std::string(folder)) / entry).string();
    if (!file_name_in_list(version.processNames, path) || !executable_passes(game_key, folder, path)) {
      return std::nullopt;
    }
    return LaunchTarget{launch::ExeTarget{path, {}}};
  }
  if (kind != launch_finder) return std::nullopt;
  const auto installs = registry.find(version.versionId);
  if (installs == registry.end()) return std::nullopt;
  const auto facts = installs->second.find(normalized_install_root(game_key, folder));
  if (facts == installs->second.end() || !facts->second.launch_target) return std::nullopt;
  const auto& target = *facts->second.launch_target;
  if (!launch::check_launch_target_allowed(target, std::filesystem::path(std::string(folder)))) return std::nullopt;
  if (const auto* exe = std::get_if<launch::ExeTarget>(&target)) {
    if (!file_name_in_list(version.processNames, exe->exe) || !executable_passes(game_key, folder, exe->exe)) {
      return std::nullopt;
    }
  }
  return target;
}

Selection installation_entry(const VersionRegistry& registry, const GameDescription& description,
                             const GameVersion& version, std::string_view folder) {
  Selection selection;
  selection.version_id = version.versionId;
  selection.install_id = installation_identifier(description.gameKey, version.versionId, folder);
  selection.directory = std::string(folder);
  selection.install_state = InstallState::ready;
  selection.can_launch = registered_launch(registry, description, version, folder).has_value();
  return selection;
}

Result<Selection, GameBlockError> resolve_game_selection(const VersionRegistry& registry,
                                                         const GameDescription& description, const Settings& settings,
                                                         const std::optional<std::string>& explicit_version) {
  const auto& game_key = description.gameKey;
  // A current folder chosen without a version: the registered versions
  // installed exactly there.
  const bool loose_current = settings.current && !settings.current->version_id;
  std::optional<std::string> loose_folder;
  std::vector<std::string> at_current;
  if (loose_current) {
    loose_folder = canonicalize_game_directory(settings.current->directory);
    if (loose_folder) at_current = registered_versions_at(registry, normalized_install_root(game_key, *loose_folder));
  }

  std::optional<std::string> chosen = explicit_version;
  if (!chosen && at_current.size() == 1) chosen = at_current.front();
  if (!chosen && settings.selected_version_id && find_version(description, *settings.selected_version_id)) {
    chosen = settings.selected_version_id;
  }
  if (!chosen) {
    std::vector<std::string> with_installs;
    for (const auto& [id, installs] : registry) {
      if (!installs.empty()) with_installs.push_back(id);
    }
    if (with_installs.size() == 1) chosen = with_installs.front();
  }
  const auto default_version = content_rules::effective_default_version_id(description);
  if (!chosen) chosen = default_version;
  if (!chosen) return fail(block_error(ErrorCode::unavailable, "game has no available version"));
  const auto* version = find_version(description, *chosen);
  if (version == nullptr) return fail(block_error(ErrorCode::invalid_params, "version is not registered for this game"));

  if (settings.current && settings.current->version_id == *chosen) {
    return chosen_folder_entry(registry, description, *version, settings.current->directory);
  }
  if (std::find(at_current.begin(), at_current.end(), *chosen) != at_current.end()) {
    // A folder chosen without a version that holds several registered
    // versions does not say which one the player meant.
    if (at_current.size() > 1) return without_installation(*chosen, InstallState::select_required);
    return installation_entry(registry, description, *version, *loose_folder);
  }
  if (const auto remembered = settings.remembered.find(*chosen); remembered != settings.remembered.end()) {
    return chosen_folder_entry(registry, description, *version, remembered->second);
  }
  if (const auto installs = registry.find(*chosen); installs != registry.end()) {
    if (installs->second.size() == 1) {
      return installation_entry(registry, description, *version, installs->second.begin()->second.folder);
    }
    return without_installation(*chosen, installs->second.empty() ? InstallState::missing
                                                                   : InstallState::select_required);
  }
  if (loose_current && at_current.empty() && chosen == default_version) {
    return without_installation(*chosen, InstallState::invalid);
  }
  return without_installation(*chosen, InstallState::missing);
}

std::size_t folder_length_utf16(std::string_view folder) {
  if (folder.starts_with("\\\\?\\")) folder.remove_prefix(4);
  std::size_t units = 0;
  for (std::size_t i = 0; i < folder.size(); ++i) {
    const auto byte = static_cast<unsigned char>(folder[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation bytes
    units += byte >= 0xF0 ? 2 : 1;        // four-byte sequences are surrogate pairs
  }
  return units;
}

std::size_t longest_rule_path(const std::vector<GameVersion>& versions, const std::optional<std::string>& version_id,
                              std::size_t start) {
  std::size_t longest = start;
  for (const auto& version : versions) {
    if (version_id && version.versionId != *version_id) continue;
    for (const auto& group : version.folder.anyOf) {
      for (const auto& marker : group) longest = std::max(longest, folder_length_utf16(marker.path));
    }
    for (const auto& marker : version.folder.exclude) longest = std::max(longest, folder_length_utf16(marker.path));
  }
  return longest;
}

Result<std::vector<std::string>, GameBlockError> find_versions_at_directory(const VersionRegistry& registry,
                                                                            const GameDescription& description,
                                                                            const DirectoryArgs& choice) {
  (void)registry;
  if (choice.version_id && find_version(description, *choice.version_id) == nullptr) {
    return std::vector<std::string>{};
  }
  const auto canonical = canonicalize_game_directory(choice.directory);
  const std::string_view measured = canonical ? std::string_view(*canonical) : std::string_view(choice.directory);
  if (description.gameKey == "gta6") {
    const auto tail = std::max(longest_rule_path(description.versions, choice.version_id, 0), min_reserved_tail);
    if (folder_length_utf16(measured) + 1 + tail > folder_path_limit) {
      return fail(block_error(ErrorCode::path_too_long, "the selected game directory path is too long"));
    }
  }
  if (!canonical) return std::vector<std::string>{};
  const auto root = normalized_install_root(description.gameKey, *canonical);
  std::set<std::string> found;
  for (const auto& version : description.versions) {
    if (choice.version_id && version.versionId != *choice.version_id) continue;
    auto passed = discovery::resolve_folder_by_rule(*canonical, version.folder);
    if (passed && normalized_install_root(description.gameKey, *passed) == root) found.insert(version.versionId);
  }
  return std::vector<std::string>(found.begin(), found.end());
}

Result<VerifiedInstallation, GameBlockError> select_game_target(const VersionRegistry& registry,
                                                                const GameDescription& description,
                                                                const Settings& settings,
                                                                const std::optional<VerifiedInstallation>& last_verified,
                                                                std::string_view version_id,
                                                                std::string_view install_id) {
  if (find_version(description, version_id) == nullptr) {
    return fail(block_error(ErrorCode::invalid_params, "version is not registered for this game"));
  }
  if (install_id.empty() || install_id.size() > max_install_id_bytes) {
    return fail(block_error(ErrorCode::invalid_params, "invalid installation identifier"));
  }
  auto resolved = resolve_game_selection(registry, description, settings, std::nullopt);
  if (!resolved) return fail(std::move(resolved).error());
  if (resolved->version_id != version_id) {
    return fail(block_error(ErrorCode::invalid_params, "version selection changed"));
  }
  std::optional<std::string> folder = resolved->directory;
  if (!folder) {
    if (settings.current &&
        (settings.current->version_id == version_id ||
         (!settings.current->version_id && description.versions.size() == 1))) {
      folder = settings.current->directory;
    } else if (const auto remembered = settings.remembered.find(std::string(version_id));
               remembered != settings.remembered.end()) {
      folder = remembered->second;
    } else if (last_verified && last_verified->version_id == version_id && last_verified->install_id == install_id &&
               !last_verified->folder.empty()) {
      folder = last_verified->folder;
    }
  }
  const auto canonical = folder ? canonicalize_game_directory(*folder) : std::nullopt;
  if (!canonical) return fail(block_error(ErrorCode::not_installed, "no verified installation"));
  auto identifier = installation_identifier(description.gameKey, version_id, *canonical);
  if (identifier != install_id) {
    return fail(block_error(ErrorCode::invalid_params, "installation selection changed"));
  }
  return VerifiedInstallation{std::string(version_id), std::move(identifier), *canonical};
}

Result<VerifiedInstallation, GameBlockError> confirm_selected_installation(const SelectionView& view,
                                                                           std::string_view version_id,
                                                                           std::string_view install_id) {
  const auto& selection = view.selection;
  if (selection && selection->version_id != version_id) {
    return fail(block_error(ErrorCode::invalid_params, "version selection changed"));
  }
  if (!selection || view.uncertain) {
    return fail(block_error(ErrorCode::unavailable, "game installation or running state is uncertain"));
  }
  if (!selection->directory || !selection->install_id) {
    return fail(block_error(ErrorCode::not_installed, "the selected installation is unavailable"));
  }
  if (*selection->install_id != install_id) {
    return fail(block_error(ErrorCode::invalid_params, "installation selection changed"));
  }
  for (const auto& session : view.running) {
    const bool matches = session.install_id ? *session.install_id == *selection->install_id
                         : session.version_id ? *session.version_id == selection->version_id
                                              : true;
    if (matches) return fail(block_error(ErrorCode::busy, "this installation is already running"));
  }
  return VerifiedInstallation{selection->version_id, *selection->install_id, *selection->directory};
}

Result<VerifiedInstallation, payload::TaskError> check_selection_names_installation(
    const GameDescription& description, const std::optional<Selection>& selection, std::string_view install_id) {
  using payload::TaskError;
  if (!selection || !selection->directory) return fail(TaskError::not_installed);
  if (!selection->install_id || *selection->install_id != install_id) return fail(TaskError::not_permitted);
  const GameVersion* version = find_version(description, selection->version_id);
  if (version == nullptr) return fail(TaskError::unavailable);
  auto folder = folder_passing_rule(*selection->directory, *version);
  if (!folder) return fail(TaskError::not_installed);
  auto identifier = installation_identifier(description.gameKey, version->versionId, *folder);
  if (identifier != install_id) return fail(TaskError::unavailable);
  return VerifiedInstallation{version->versionId, std::move(identifier), std::move(*folder)};
}

}  // namespace ridod::blocks::game

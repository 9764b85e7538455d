/*
 * Answers which running processes belong to a game, by matching executable names without regard to
 * ASCII case and then image paths against the installation folder in normalized form.
 * compute_game_process_events compares successive snapshots through a map its caller keeps, while
 * the other process checks judge a single snapshot. For a process without an image path,
 * game_process_running_in counts it as running, the event code asks whose it is, and
 * runtime_running_in reports an error unless another process matches. The folder helpers decide
 * which folder may be offered for a game version.
 */
#include "commands/launch/process_rules.hpp"

#include <algorithm>
#include <system_error>

#include "core/text/path_text.hpp"
#include "discovery/folder_recognition.hpp"

namespace ridod::launch {
namespace {

constexpr std::array<std::string_view, 1> pbz_names = {"PBZ.exe"};
constexpr std::array<std::string_view, 3> poe1_names = {"PathOfExile.exe", "PathOfExileSteam.exe",
                                                        "PathOfExileEGS.exe"};
// "PathOfExile.exe" is also in the poe1 list, so a name alone cannot tell the two games apart; the
// image path does.
constexpr std::array<std::string_view, 6> poe2_names = {"PathOfExile.exe",          "PathOfExile_x64.exe",
                                                        "PathOfExileSteam.exe",     "PathOfExile_x64Steam.exe",
                                                        "PathOfExileEGS.exe",       "PathOfExile_x64EGS.exe"};
constexpr std::array<std::string_view, 1> aion2_names = {"AION2.exe"};
constexpr std::array<std::string_view, 1> lostark_names = {"LOSTARK.exe"};
constexpr std::array<std::string_view, 1> tl_names = {"TL.exe"};

// The folder's game text followed by one separator.
std::string folder_prefix(std::string_view game_key, std::string_view folder) {
  // The closing separator keeps a sibling folder out: with "C:\Games\PoE" as the folder,
  // "C:\Games\PoE2\a.exe" would otherwise match.
  return text::normalize_install_path_for_game(game_key, text::normalize_windows_path_text(folder)) + "\\";
}

bool has_game_name(std::span<const std::string_view> names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return equal_ascii_nocase(n, name); });
}

}  // namespace

std::span<const std::string_view> list_game_process_names(std::string_view game_key) {
  if (game_key == "pbz") return pbz_names;
  if (game_key == "gta6") return gta6_executable_names;
  if (game_key == "poe1") return poe1_names;
  if (game_key == "poe2") return poe2_names;
  if (game_key == "aion2") return aion2_names;
  if (game_key == "lostark") return lostark_names;
  if (game_key == "throneAndLiberty") return tl_names;
  // An unknown key gives an empty list, which the callers read as nothing to look for.
  return {};
}

bool equal_ascii_nocase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string comparable_path_text(std::string_view path) { return text::normalize_windows_path_text(path); }

bool is_path_inside_installation(std::string_view game_key, std::string_view install_folder,
                                 std::string_view image_path) {
  const std::string prefix = folder_prefix(game_key, install_folder);
  const std::string image = comparable_path_text(image_path);
  return image.size() >= prefix.size() && image.compare(0, prefix.size(), prefix) == 0;
}

bool game_process_running_in(std::string_view game_key, const std::optional<std::string>& install_folder,
                             std::span<const platform::RunningProcess> snapshot) {
  const auto names = list_game_process_names(game_key);
  if (snapshot.empty() || names.empty()) return false;
  for (const platform::RunningProcess& process : snapshot) {
    if (!has_game_name(names, process.name)) continue;
    // Without a folder or an image path the name alone decides, so a process whose place is
    // unknown counts as running.
    if (!install_folder || !process.image) return true;
    if (is_path_inside_installation(game_key, *install_folder, process.image->string())) return true;
  }
  return false;
}

bool find_known_gta6_launcher_processes(std::string_view game_key,
                                        const Result<std::vector<platform::RunningProcess>, IoError>& snapshot) {
  if (game_key != "gta6") return false;
  // A failed snapshot counts as a hit, since it cannot show that nothing is running.
  if (!snapshot) return true;
  return std::any_of(snapshot->begin(), snapshot->end(), [](const platform::RunningProcess& p) {
    return has_game_name(gta6_executable_names, p.name);
  });
}

// Collects the current matches by installation root and pid, then reports what differs from the
// map of the last call. With pid 10 before and pid 12 now, it reports 10 exited, then 12 started.
// The caller passes the same map back each time; an empty one makes all current matches count as
// started.
std::vector<GameProcessEvent> compute_game_process_events(std::span<const WatchedInstall> installs,
                                                          std::span<const platform::RunningProcess> snapshot,
                                                          std::optional<std::uint32_t> own_user_id,
                                                          WatchMatches& previous) {
  WatchMatches matches;
  for (const WatchedInstall& install : installs) {
    const auto names = list_game_process_names(install.game);
    if (names.empty()) continue;
    const std::string root_key = comparable_path_text(install.install_root);
    const std::string prefix = folder_prefix(install.game, install.install_root);
    for (const platform::RunningProcess& process : snapshot) {
      if (process.pid == 0 || !has_game_name(names, process.name)) continue;
      if (process.image) {
        const std::string image = comparable_path_text(process.image->string());
        if (image.size() < prefix.size() || image.compare(0, prefix.size(), prefix) != 0) continue;
      } else if (!own_user_id || !process.user_id || *own_user_id != *process.user_id) {
        // Without an image path the folder cannot be tested; a process of another or unknown user
        // is passed over.
        continue;
      }
      // If two entries share a root, the first one listed keeps the pid, which prevents a second
      // event for it.
      matches.try_emplace({root_key, process.pid}, install);
    }
  }
  std::vector<GameProcessEvent> events;
  for (const auto& [key, install] : previous) {
    // The install comes from the old map, so an exit is reported even after its installation left
    // the list.
    if (!matches.contains(key)) events.push_back({install, key.second, ProcessState::exited});
  }
  for (const auto& [key, install] : matches) {
    if (!previous.contains(key)) events.push_back({install, key.second, ProcessState::started});
  }
  // Replaced last, because both loops above still read the old matches.
  previous = std::move(matches);
  return events;
}

json::Value game_process_event_view(const GameProcessEvent& event) {
  json::Object view;
  view.insert_or_assign("game", event.install.game);
  // The key is written even without a region, so the view has the same keys for all events.
  view.insert_or_assign("region", event.install.region ? json::Value(*event.install.region) : json::Value());
  view.insert_or_assign("installRoot", event.install.install_root);
  view.insert_or_assign("pid", static_cast<std::uint64_t>(event.pid));
  view.insert_or_assign("state", event.state == ProcessState::started ? "started" : "exited");
  return view;
}

// ---- Folder lookups ---------------------------------------------------------------

std::string normalized_install_root(std::string_view game_key, std::string_view folder) {
  const auto canonical = discovery::normalize_install_root(folder);
  // A folder that discovery cannot settle is compared by the text given.
  const std::string text = canonical ? *canonical : std::string(folder);
  return text::normalize_install_path_for_game(game_key, text::normalize_windows_path_text(text));
}

std::optional<FolderCandidate> version_folder_candidate(const VersionFolderContext& context,
                                                        std::string_view normalized_root, std::string_view folder) {
  if (context.chosen != nullptr) {
    const auto chosen_elsewhere = [&](const std::string& directory, const std::string& version) {
      // The comparison works if normalized_root was made by normalized_install_root with the same
      // game key. A folder chosen for this very version is no conflict.
      return version != context.version_id && normalized_install_root(context.game_key, directory) == normalized_root;
    };
    const auto& current = context.chosen->current;
    // A current choice without a version id cannot be laid to another version, so it does not
    // refuse the folder.
    if (current && current->version_id && chosen_elsewhere(current->directory, *current->version_id)) {
      return std::nullopt;
    }
    for (const auto& [version, directory] : context.chosen->remembered) {
      if (chosen_elsewhere(directory, version)) return std::nullopt;
    }
  }
  if (context.rule == nullptr) return std::nullopt;
  auto canonical = discovery::resolve_folder_by_rule(folder, *context.rule);
  if (!canonical) return std::nullopt;
  return FolderCandidate{std::string(normalized_root), std::move(*canonical)};
}

std::vector<std::string> finder_process_names(
    const std::map<std::string, std::vector<content_rules::FinderRule>>& rules) {
  std::vector<std::string> names;
  for (const auto& [game, list] : rules) {
    for (const auto& rule : list) {
      if (rule.kind != "process") continue;
      for (std::string name : rule.exes) {
        for (char& c : name) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        names.push_back(std::move(name));
      }
    }
  }
  return names;
}

// ---- The vantle runtime ------------------------------------------------------

Result<std::filesystem::path, IoError> vantle_bin_dir(const std::filesystem::path& runtime_root) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(runtime_root, ec);
  if (ec) return fail(IoError::from_os(ec.value(), ec.message()));
  // The result ends in the executable's file name, so it can be compared with a process image as a
  // whole.
  return absolute / "bin" / std::string(vantle_exe_name);
}

Result<bool, IoError> runtime_running_in(const std::filesystem::path& runtime_root,
                                         const Result<std::vector<platform::RunningProcess>, IoError>& snapshot) {
  if (!snapshot) return fail(snapshot.error());
  auto expected_path = vantle_bin_dir(runtime_root);
  // If the absolute path cannot be had, the path as given is compared instead.
  const std::filesystem::path expected =
      expected_path ? *expected_path : runtime_root / "bin" / std::string(vantle_exe_name);
  const std::string expected_text = text::normalize_windows_path_text(expected.string());
  bool undecided = false;
  for (const platform::RunningProcess& process : *snapshot) {
    if (!equal_ascii_nocase(process.name, vantle_exe_name)) continue;
    if (!process.image) {
      // Noted rather than answered at once, because a later process may match exactly, and a sure
      // yes outranks the doubt.
      undecided = true;
      continue;
    }
    if (text::normalize_windows_path_text(process.image->string()) == expected_text) return true;
  }
  if (undecided) {
    return fail(IoError::custom(IoErrorKind::permission_denied, "a vantle process could not be examined"));
  }
  return false;
}

Result<bool, IoError> is_game_runtime_running(const std::filesystem::path& runtime_root) {
  // The snapshot is taken anew for each call, and its failure comes back as this function's error.
  return runtime_running_in(runtime_root, platform::snapshot_running_processes());
}

}  // namespace ridod::launch

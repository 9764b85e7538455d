#include "full_home/full_home.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "blocks/cloud_saves/host/upload_outcomes.hpp"
#include "blocks/foundation/task_kinds.hpp"
#include "blocks/foundation/task_store.hpp"
#include "commands/community_mods/state_file.hpp"
#include "commands/ext_tools/tool_launch.hpp"
#include "content_rules/builtin_finder_rules.hpp"
#include "content_rules/finder_rules.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/log/log_sink.hpp"
#include "core/log/log_text.hpp"
#include "core/json/json.hpp"
#include "discovery/environment.hpp"
#include "program/upgrade/record_kinds.hpp"
#include "support/upgrade_corpus.hpp"

namespace ridod::bench {

namespace stdfs = std::filesystem;

std::filesystem::path HomeFolders::local_data() const { return xdg_data() / std::string(fs::app_identifier); }
std::filesystem::path HomeFolders::roaming_data() const { return xdg_config() / std::string(fs::app_identifier); }

namespace {

bool write_text(const stdfs::path& path, std::string_view text) {
  std::error_code ec;
  stdfs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

// The game keys and Steam app ids the built-in finder rules look for in
// Steam's libraries.
std::vector<std::pair<std::string, std::string>> known_steam_apps() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [game, rules] : content_rules::read_builtin_finder_rules(content_rules::builtin_finder_rules_text())) {
    for (const auto& rule : rules) {
      if (rule.kind == "steam" && rule.app_id) out.emplace_back(game, *rule.app_id);
    }
  }
  return out;
}

std::string steam_manifest(const std::string& app_id, const std::string& folder) {
  return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + app_id + "\"\n\t\"name\"\t\t\"" + folder + "\"\n\t\"installdir\"\t\t\"" +
         folder + "\"\n\t\"StateFlags\"\t\t\"4\"\n}\n";
}

// Steam's own files: the main library names every library, each holds
// manifests of games the program does not know and its share of the ones
// it does.
std::string plant_steam_libraries(const HomeFolders& home) {
  const auto main_library = home.xdg_data() / "Steam";
  std::vector<stdfs::path> libraries{main_library};
  for (std::size_t i = 1; i < steam_library_count; ++i) libraries.push_back(home.home / ("SteamLibrary" + std::to_string(i)));
  std::string folders = "\"libraryfolders\"\n{\n";
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    folders += "\t\"" + std::to_string(i) + "\"\n\t{\n\t\t\"path\"\t\t\"" + libraries[i].string() + "\"\n\t}\n";
  }
  folders += "}\n";
  if (!write_text(main_library / "steamapps" / "libraryfolders.vdf", folders)) return "libraryfolders.vdf";
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    const auto apps = libraries[i] / "steamapps";
    for (std::size_t n = 0; n < other_steam_apps_per_library; ++n) {
      const std::string app_id = std::to_string(900000 + i * 10000 + n);
      const std::string folder = "Other Game " + app_id;
      if (!write_text(apps / ("appmanifest_" + app_id + ".acf"), steam_manifest(app_id, folder))) return "a manifest";
      std::error_code ec;
      stdfs::create_directories(apps / "common" / folder, ec);
    }
  }
  const auto known = known_steam_apps();
  for (std::size_t k = 0; k < known.size(); ++k) {
    const auto& [game, app_id] = known[k];
    const auto apps = libraries[k % libraries.size()] / "steamapps";
    const std::string folder = game + "-" + app_id;
    if (!write_text(apps / ("appmanifest_" + app_id + ".acf"), steam_manifest(app_id, folder))) return "a manifest";
    std::error_code ec;
    stdfs::create_directories(apps / "common" / folder, ec);
  }
  return {};
}

// The Wine prefix's start menu and desktop, as full as the shortcut walk
// reads: its budget of entries, in folders down to its depth.
std::string plant_wine_prefix(const HomeFolders& home) {
  const auto user = home.home / ".wine" / "drive_c" / "users" / "player";
  const stdfs::path roots[] = {user / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs",
                               user / "Desktop"};
  constexpr std::size_t per_folder = 100;
  for (std::size_t n = 0; n < wine_shortcut_entries; ++n) {
    const auto& root = roots[n % 2];
    stdfs::path folder = root;
    const std::size_t group = n / per_folder;
    for (int level = 0; level < static_cast<int>(group % static_cast<std::size_t>(discovery::shortcut_walk_depth)); ++level) {
      folder /= "Group " + std::to_string(group) + "-" + std::to_string(level);
    }
    if (!write_text(folder / ("Program " + std::to_string(n) + ".url"), "[InternetShortcut]\r\nURL=about:blank\r\n")) {
      return "the Wine prefix";
    }
  }
  return {};
}

void plant_tree(const stdfs::path& from, const stdfs::path& to) {
  if (stdfs::exists(from)) testing::plant_corpus_tree(from, to);
}

// One corpus folder where the release that wrote it left it, the game and
// runtime folders its records name excepted.
void plant_corpus_folder(const std::string& folder, const HomeFolders& home) {
  const auto from = testing::upgrade_corpus_dir() / folder;
  const auto area = testing::corpus_area(folder);
  if (area == "managed") return;
  if (area == "cloud") {
    plant_tree(from, home.local_data());
    return;
  }
  if (folder.starts_with("install_ledger/")) {
    plant_tree(from / "data", home.roaming_data());
    return;
  }
  plant_tree(from / "data", home.local_data());
  plant_tree(from / "roaming", home.roaming_data());
}

std::vector<std::string> managed_scenario_names() {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(testing::upgrade_corpus_dir() / "managed")) {
    names.push_back(entry.path().filename().string());
  }
  for (const auto& set : testing::release_sets()) {
    for (auto& name : testing::managed_scenarios_of(set)) names.push_back(std::move(name));
  }
  return names;
}

std::string plant_previous_releases(const HomeFolders& home) {
  std::error_code ec;
  for (const auto& scenario : managed_scenario_names()) {
    plant_tree(testing::managed_scenario_folder(scenario) / "data", home.local_data());
  }
  for (const auto& row : program::upgrade_home::record_kinds()) {
    if (row.opened_by != program::upgrade_home::Opening::program_start) continue;
    for (const auto& folder : row.corpus) plant_corpus_folder(folder, home);
  }
  return stdfs::exists(home.local_data(), ec) ? std::string() : "the previous releases' records";
}

std::vector<std::string> game_keys() {
  std::vector<std::string> keys;
  for (const auto& [game, rules] : content_rules::read_builtin_finder_rules(content_rules::builtin_finder_rules_text())) {
    keys.push_back(game);
  }
  return keys;
}

payload::Scope save_scope(const std::string& game) {
  payload::Scope scope;
  scope.game = game;
  scope.install = "full-home-" + game;
  return scope;
}

std::string write_save_task_rows(const HomeFolders& home) {
  auto store = blocks::open_save_store(home.local_data());
  if (!store) return "the save task journal";
  for (const auto& game : game_keys()) {
    for (std::size_t n = 0; n < blocks::finished_rows_per_scope; ++n) {
      const std::string key = "auto-" + std::to_string(n);
      blocks::Work plan{key, {}};
      plan.kind.tag = blocks::SaveWorkKind::Tag::auto_save;
      payload::SaveTaskState done{"succeeded", std::nullopt, std::nullopt};
      if (!blocks::record_finished_save_task(**store, save_scope(game), key, std::move(plan), std::move(done))) {
        return "a save task row";
      }
    }
  }
  return {};
}

std::string write_installed_mods(const HomeFolders& home) {
  community_mods::State state;
  for (std::size_t n = 0; n < installed_mod_count; ++n) {
    community_mods::Entry entry;
    entry.game = "pbz";
    entry.install_id = "full-home-pbz-" + std::to_string(n % 4);
    entry.mod_id = "mod-" + std::to_string(n);
    entry.installed_version = "1.0." + std::to_string(n % 10);
    entry.desired_enabled = n % 3 != 0;
    entry.applied_enabled = entry.desired_enabled;
    entry.receipt_id = "receipt-" + std::to_string(n);
    entry.mod_folder = "mod-" + std::to_string(n);
    state.entries.push_back(std::move(entry));
  }
  return community_mods::write_mods_state(state, home.local_data()) ? std::string() : "the mods state";
}

std::string tool_id(std::size_t n) { return "tool-" + std::to_string(n); }

std::string record_tool_launches(const HomeFolders& home) {
  ext_tools::LastLaunches launches;
  const std::optional<stdfs::path> roaming = home.roaming_data();
  for (std::size_t n = 0; n < ext_tools::last_launch_max_tools; ++n) {
    launches.record(roaming, tool_id(n), ext_tools::rejected_launch_value("已在运行"), "2026-12-01T10:00:00Z");
  }
  return launches.records(roaming).size() == ext_tools::last_launch_max_tools ? std::string() : "the tools' launches";
}

stdfs::path cloud_game_folder(const HomeFolders& home) {
  return home.local_data() / "cloud-saves" / std::string(cloud_account) / "gta6";
}

// The cloud records a player's uploads leave listed: the snapshots refused
// as too large and those skipped for their integrity, each list as long as
// the bookkeeping keeps it (`blocks::cloud_host::upload_record_list_cap`), written by
// the upload's own outcome writer with one failure more than it keeps.
std::string record_cloud_lists(const HomeFolders& home) {
  const auto game_dir = cloud_game_folder(home);
  std::error_code ec;
  stdfs::create_directories(game_dir, ec);
  for (std::size_t n = 0; n <= blocks::cloud_host::upload_record_list_cap; ++n) {
    for (std::string_view reason : {"too_large", "integrity"}) {
      payload::Queued entry;
      entry.store = "gta6";
      entry.snapshot_id = crypto::sha256_hex(std::string(reason) + "-snapshot-" + std::to_string(n));
      entry.digest = crypto::sha256_hex(std::string(reason) + "-" + std::to_string(n));
      entry.normal = true;
      (void)blocks::cloud_host::record_upload_failure(game_dir, entry, reason, std::nullopt, std::nullopt);
    }
  }
  auto progress = blocks::cloud_host::read_cloud_progress(game_dir);
  return progress && progress->oversized && progress->oversized->size() == blocks::cloud_host::upload_record_list_cap
             ? std::string()
             : "the cloud records";
}

// The daily logs as the sink keeps them: a file for each day it keeps
// (the day of a line and `log::log_retention_seconds` back), each as full as
// the sink lets a file grow (`log::max_log_file_bytes`), of lines of
// `log_line_bytes`.
std::string write_kept_logs(const HomeFolders& home) {
  auto sink = log::open_log_sink(home.roaming_data());
  if (!sink) return "the logs folder";
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string message;
  while (message.size() < log_line_bytes) message += "[fixture] a line of the kind the program writes; ";
  for (std::int64_t back = log::log_retention_seconds; back >= 0; back -= 86400) {
    const std::int64_t at = now - back;
    const auto file = (*sink)->logs_folder() / (log::log_date_string(at) + ".log");
    const std::uint64_t line = log::log_timestamp(at).size() + message.size() + 2;
    for (;;) {
      std::error_code ec;
      const std::uint64_t size = stdfs::exists(file, ec) ? stdfs::file_size(file, ec) : 0;
      if (size + line > log::max_log_file_bytes) break;
      if (!log::append_daily_log(**sink, at, message, false)) return "a log line";
    }
  }
  return {};
}

std::size_t files_below(const stdfs::path& root) {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) ++count;
  }
  return count;
}

}  // namespace

std::string make_full_home(const HomeFolders& home) {
  std::error_code ec;
  stdfs::create_directories(home.local_data(), ec);
  stdfs::create_directories(home.roaming_data(), ec);
  if (ec) return "the home's folders";
  using Step = std::string (*)(const HomeFolders&);
  for (Step step : {&plant_steam_libraries, &plant_wine_prefix, &plant_previous_releases, &write_save_task_rows,
                    &write_installed_mods, &record_tool_launches, &write_kept_logs, &record_cloud_lists}) {
    if (auto failed = step(home); !failed.empty()) return failed;
  }
  return {};
}

FullHomeCounts full_home_target() {
  FullHomeCounts target;
  target.steam_manifests = steam_library_count * other_steam_apps_per_library + known_steam_apps().size();
  target.save_task_rows = game_keys().size() * blocks::finished_rows_per_scope;
  target.installed_mods = installed_mod_count;
  target.tool_launches = ext_tools::last_launch_max_tools;
  target.log_days = static_cast<std::size_t>(log::log_retention_seconds / 86400) + 1;
  target.cloud_records = 2 * blocks::cloud_host::upload_record_list_cap;
  return target;
}

FullHomeCounts read_back_full_home(const HomeFolders& home) {
  FullHomeCounts found;
  std::error_code ec;
  for (const auto& entry : stdfs::recursive_directory_iterator(home.home, ec)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("appmanifest_") && name.ends_with(".acf")) ++found.steam_manifests;
  }
  if (auto store = blocks::open_save_store(home.local_data())) {
    if (auto rows = (*store)->list_rows()) {
      for (const auto& row : *rows) {
        if (row.scope.install && row.scope.install->starts_with("full-home-")) ++found.save_task_rows;
      }
    }
  }
  if (auto state = community_mods::read_mods_state(home.local_data())) found.installed_mods = state->entries.size();
  found.tool_launches = ext_tools::LastLaunches().records(home.roaming_data()).size();
  found.planted_files = files_below(home.local_data()) + files_below(home.roaming_data());
  if (auto progress = blocks::cloud_host::read_cloud_progress(cloud_game_folder(home))) {
    if (progress->oversized) found.cloud_records += progress->oversized->size();
    if (progress->skipped_uploads && progress->skipped_uploads->is_array()) {
      found.cloud_records += progress->skipped_uploads->as_array().size();
    }
  }
  for (const auto& entry : stdfs::directory_iterator(home.roaming_data() / "logs", ec)) {
    if (log::log_file_date(entry.path())) ++found.log_days;
  }
  return found;
}

}  // namespace ridod::bench

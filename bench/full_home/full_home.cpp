/*
 * Fills a home folder with Steam libraries, Wine prefixes and the program's own records up to the
 * bounds the program keeps, then counts what is there. make_full_home runs the planting steps in a
 * fixed order; a step returns an empty text when it worked and the name of what failed otherwise.
 * full_home_target works out the expected counts from the same constants, and read_back_full_home
 * finds the real ones, largely through the program's own readers. Planting and counting share the
 * helpers that derive paths and ids, so a change to one of those moves both sides together.
 */
#include "full_home/full_home.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "blocks/configuration/config_journal.hpp"
#include "blocks/foundation/task_model.hpp"
#include "blocks/saves/auto_backup/auto_backup.hpp"
#include "blocks/saves/local/gta6_profiles.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "blocks/cloud_saves/host/upload_outcomes.hpp"
#include "blocks/foundation/task_kinds.hpp"
#include "blocks/foundation/task_store.hpp"
#include "commands/community_mods/state_file.hpp"
#include "commands/ext_tools/tool_launch.hpp"
#include "commands/mods_catalog/catalog_sources.hpp"
#include "commands/reports/model/finish.hpp"
#include "commands/reports/model/queue_records.hpp"
#include "commands/reports/report_queue.hpp"
#include "commands/reports/reports_state.hpp"
#include "commands/signed_sources/signed_sources.hpp"
#include "content_rules/builtin_finder_rules.hpp"
#include "content_rules/finder_rules.hpp"
#include "content_rules/mods_catalog.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/log/diagnostics_files.hpp"
#include "core/log/log_sink.hpp"
#include "core/log/log_text.hpp"
#include "core/json/json.hpp"
#include "discovery/environment.hpp"
#include "discovery/path_helpers.hpp"
#include "program/upgrade/record_kinds.hpp"
#include "saves/save_bench_tool.hpp"
#include "saves/snapshot/pending_backup.hpp"
#include "saves/snapshot/snapshot_listing.hpp"
#include "saves/snapshot/snapshot_writer.hpp"
#include "saves/steam/steam_players.hpp"
#include "support/maker_services/maker_key.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/upgrade_corpus.hpp"

namespace ridod::bench {

namespace stdfs = std::filesystem;

// The steps that write the program's records and the counts that read them take their folders from
// these two, one below the XDG data folder and one below the XDG config folder, under the same
// application name.
std::filesystem::path HomeFolders::local_data() const { return xdg_data() / std::string(fs::app_identifier); }
std::filesystem::path HomeFolders::roaming_data() const { return xdg_config() / std::string(fs::app_identifier); }

// An error while making the folders is not looked at here, because the file then fails to open and
// the stream stays failed through the write. The flush before the return brings out a write error
// that would otherwise surface only in the destructor, where nobody sees it.
bool write_fixture_text(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  stdfs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out.flush());
}

namespace {


// The game keys and Steam app ids the built-in finder rules look for in
// Steam's libraries.
std::vector<std::pair<std::string, std::string>> known_steam_apps() {
  // The position of an entry in this list decides which library its game goes to, so planting and
  // lookup must both walk the list in this order. A game with two Steam rules appears twice, once
  // for each app id.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [game, rules] : content_rules::read_builtin_finder_rules(content_rules::builtin_finder_rules_text())) {
    for (const auto& rule : rules) {
      if (rule.kind == "steam" && rule.app_id) out.emplace_back(game, *rule.app_id);
    }
  }
  return out;
}

// The folder goes in both as the name and as the installdir, so callers pass the bare folder name
// below steamapps/common and not a path. The text is inserted as it is, without escaping, so it
// must hold no quote or backslash.
std::string steam_manifest(const std::string& app_id, const std::string& folder) {
  return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + app_id + "\"\n\t\"name\"\t\t\"" + folder + "\"\n\t\"installdir\"\t\t\"" +
         folder + "\"\n\t\"StateFlags\"\t\t\"4\"\n}\n";
}

// The main library comes first and counts towards steam_library_count: a count of 3 gives Steam,
// SteamLibrary1 and SteamLibrary2. The order matters, as the index is written to
// libraryfolders.vdf and also picks the library of a known game.
std::vector<stdfs::path> steam_libraries(const HomeFolders& home) {
  std::vector<stdfs::path> libraries{home.xdg_data() / "Steam"};
  for (std::size_t i = 1; i < steam_library_count; ++i) libraries.push_back(home.home / ("SteamLibrary" + std::to_string(i)));
  return libraries;
}

// The install folder of the `k`th game the rules know by a Steam app id.
stdfs::path known_steam_game_folder(const std::vector<stdfs::path>& libraries, std::size_t k, const std::string& game,
                                    const std::string& app_id) {
  // Games are dealt out to the libraries in turn: with 3 libraries, k = 4 lands in the one at
  // index 1. The app id in the folder name keeps two entries of the same game apart.
  return libraries[k % libraries.size()] / "steamapps" / "common" / (game + "-" + app_id);
}

// Steam's own files: the main library names every library, each holds
// manifests of games the program does not know and its share of the ones
// it does.
std::string plant_steam_libraries(const HomeFolders& home) {
  const auto libraries = steam_libraries(home);
  const auto& main_library = libraries.front();
  std::string folders = "\"libraryfolders\"\n{\n";
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    folders += "\t\"" + std::to_string(i) + "\"\n\t{\n\t\t\"path\"\t\t\"" + libraries[i].string() + "\"\n\t}\n";
  }
  folders += "}\n";
  if (!write_fixture_text(main_library / "steamapps" / "libraryfolders.vdf", folders)) return "libraryfolders.vdf";
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    const auto apps = libraries[i] / "steamapps";
    for (std::size_t n = 0; n < other_steam_apps_per_library; ++n) {
      // The ids of different libraries do not meet as long as a library holds at most 10000 of
      // these apps: library 2 and n = 5 give 920005, and library 3 starts at 930000.
      const std::string app_id = std::to_string(900000 + i * 10000 + n);
      const std::string folder = "Other Game " + app_id;
      if (!write_fixture_text(apps / ("appmanifest_" + app_id + ".acf"), steam_manifest(app_id, folder))) return "a manifest";
      std::error_code ec;
      // The install folder is made as well, so the manifest points at a folder that exists.
      stdfs::create_directories(apps / "common" / folder, ec);
    }
  }
  const auto known = known_steam_apps();
  for (std::size_t k = 0; k < known.size(); ++k) {
    const auto& [game, app_id] = known[k];
    const auto folder = known_steam_game_folder(libraries, k, game, app_id);
    // The game lies in steamapps/common/<name>, so two parents up is the steamapps folder, where
    // its manifest belongs beside the others of that library.
    const auto apps = folder.parent_path().parent_path();
    if (!write_fixture_text(apps / ("appmanifest_" + app_id + ".acf"), steam_manifest(app_id, folder.filename().string()))) {
      return "a manifest";
    }
    std::error_code ec;
    stdfs::create_directories(folder, ec);
  }
  return {};
}

// A prefix's start menu and desktop holding `entries` shortcuts, in
// folders down to the walk's depth.
bool plant_prefix_shortcuts(const stdfs::path& prefix, std::size_t entries) {
  // The running number is part of the file name, so no shortcut overwrites another and the number
  // of files equals `entries`. Even numbers go to the start menu and odd ones to the desktop,
  // which splits a group of 100 evenly between them.
  const auto user = prefix / "drive_c" / "users" / "player";
  const stdfs::path roots[] = {user / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs",
                               user / "Desktop"};
  constexpr std::size_t per_folder = 100;
  for (std::size_t n = 0; n < entries; ++n) {
    const auto& root = roots[n % 2];
    stdfs::path folder = root;
    const std::size_t group = n / per_folder;
    // The depth cycles from 0 to one less than the walk's depth. For n = 250 the group is 2, so
    // with a walk depth above 2 the file lies in "Group 2-0/Group 2-1"; a group whose remainder is
    // 0 lies directly in the root.
    for (int level = 0; level < static_cast<int>(group % static_cast<std::size_t>(discovery::shortcut_walk_depth)); ++level) {
      folder /= "Group " + std::to_string(group) + "-" + std::to_string(level);
    }
    if (!write_fixture_text(folder / ("Program " + std::to_string(n) + ".url"), "[InternetShortcut]\r\nURL=about:blank\r\n")) {
      return false;
    }
  }
  return true;
}

// The prefix the program scans (~/.wine), as full as the shortcut walk
// reads: its budget of entries.
std::string plant_wine_prefix(const HomeFolders& home) {
  return plant_prefix_shortcuts(home.home / ".wine", wine_shortcut_entries) ? std::string() : "the Wine prefix";
}

// Prefixes a player keeps beside ~/.wine: one in a games folder of the
// home, one below the data folder, where prefix managers put them.
std::vector<stdfs::path> further_prefixes(const HomeFolders& home) {
  // The target multiplies this constant by the shortcuts of one prefix. Raising it without adding
  // a path to the list below would set a target the planted home cannot reach, so the build stops
  // instead.
  static_assert(further_wine_prefixes == 2, "one prefix of each kind");
  return {home.home / "Games" / "launcher-prefix", home.xdg_data() / "wine-prefixes" / "launchers"};
}

std::string plant_further_prefixes(const HomeFolders& home) {
  for (const auto& prefix : further_prefixes(home)) {
    if (!plant_prefix_shortcuts(prefix, further_prefix_shortcuts)) return "a further Wine prefix";
  }
  return {};
}

// A source that does not exist is passed over without an error, which lets callers name both a
// `data` and a `roaming` tree without checking which of them a corpus folder has.
void plant_tree(const stdfs::path& from, const stdfs::path& to) {
  if (stdfs::exists(from)) testing::plant_corpus_tree(from, to);
}

// One corpus folder where the release that wrote it left it, the game and
// runtime folders its records name excepted.
void plant_corpus_folder(const std::string& folder, const HomeFolders& home) {
  // The area decides where a folder goes. Managed folders are left out here because
  // plant_previous_releases plants them by scenario name, and a cloud folder is copied whole, as
  // it has no `data` level to step into.
  const auto from = testing::upgrade_corpus_dir() / folder;
  const auto area = testing::corpus_area(folder);
  if (area == "managed") return;
  if (area == "cloud") {
    plant_tree(from, home.local_data());
    return;
  }
  // The `data` tree of an install ledger belongs in the roaming folder, unlike that of the other
  // areas, so this test has to come before the general case below.
  if (folder.starts_with("install_ledger/")) {
    plant_tree(from / "data", home.roaming_data());
    return;
  }
  plant_tree(from / "data", home.local_data());
  plant_tree(from / "roaming", home.roaming_data());
}

// Scenarios come from two places: the folders in the corpus's own managed area and those the
// release sets list. The directory iterator throws if the managed area is missing, so that case
// does not come back as a step's text.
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
  // Of the remaining record kinds, just those opened when the program starts are planted. They go
  // into the same data folders as the managed scenarios above, so the result is one home with the
  // traces of many releases.
  for (const auto& row : program::upgrade_home::record_kinds()) {
    if (row.opened_by != program::upgrade_home::Opening::program_start) continue;
    for (const auto& folder : row.corpus) plant_corpus_folder(folder, home);
  }
  return stdfs::exists(home.local_data(), ec) ? std::string() : "the previous releases' records";
}

// Games without a Steam rule are listed too, unlike in known_steam_apps. The save task writer and
// the target both count by this list, so a new game in the rules raises both.
std::vector<std::string> game_keys() {
  std::vector<std::string> keys;
  for (const auto& [game, rules] : content_rules::read_builtin_finder_rules(content_rules::builtin_finder_rules_text())) {
    keys.push_back(game);
  }
  return keys;
}

// The "full-home-" prefix marks the fixture's own rows. read_back_full_home counts by it, so that
// rows planted from earlier releases do not add to the figure; changing the prefix here means
// changing it there.
payload::Scope save_scope(const std::string& game) {
  payload::Scope scope;
  scope.game = game;
  scope.install = "full-home-" + game;
  return scope;
}

// A scope belongs to one game and gets finished_rows_per_scope rows under the distinct keys
// auto-0, auto-1 and so on. The store is opened on the folder that already holds the previous
// releases' records.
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

// The state is built from nothing and not read from the folder first, so what is written holds
// exactly installed_mod_count entries. The reading back counts all entries without a filter, which
// is why this step runs after the previous releases are planted.
std::string write_installed_mods(const HomeFolders& home) {
  community_mods::State state;
  for (std::size_t n = 0; n < installed_mod_count; ++n) {
    community_mods::Entry entry;
    entry.game = "pbz";
    entry.install_id = "full-home-pbz-" + std::to_string(n % 4);
    entry.mod_id = "mod-" + std::to_string(n);
    entry.installed_version = "1.0." + std::to_string(n % 10);
    // Every third mod is switched off, starting with mod-0, mod-3 and mod-6. The applied value
    // copies the desired one, so no entry describes a change still waiting to be carried out.
    entry.desired_enabled = n % 3 != 0;
    entry.applied_enabled = entry.desired_enabled;
    entry.receipt_id = "receipt-" + std::to_string(n);
    entry.mod_folder = "mod-" + std::to_string(n);
    state.entries.push_back(std::move(entry));
  }
  return community_mods::write_mods_state(state, home.local_data()) ? std::string() : "the mods state";
}

std::string tool_id(std::size_t n) { return "tool-" + std::to_string(n); }

// The ids differ, so the launches do not replace one another, and the loop stops exactly at the
// number of tools the record takes.
std::string record_tool_launches(const HomeFolders& home) {
  ext_tools::LastLaunches launches;
  const std::optional<stdfs::path> roaming = home.roaming_data();
  for (std::size_t n = 0; n < ext_tools::last_launch_max_tools; ++n) {
    launches.record(roaming, tool_id(n), ext_tools::rejected_launch_value("已在运行"), "2026-12-01T10:00:00Z");
  }
  // Recording gives no result that is checked in the loop, so the number of records found
  // afterwards is what tells whether the step worked.
  return launches.records(roaming).size() == ext_tools::last_launch_max_tools ? std::string() : "the tools' launches";
}

// Writing and reading back must agree on this path, account and game included, or the cloud counts
// would come out as 0.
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
  // The bound is inclusive, so a cap of 3 would give four failures for each reason, n from 0 to 3.
  // That leaves the lists trimmed to their cap, not merely filled up to it.
  for (std::size_t n = 0; n <= blocks::cloud_host::upload_record_list_cap; ++n) {
    for (std::string_view reason : {"too_large", "integrity"}) {
      payload::Queued entry;
      entry.store = "gta6";
      // The reason and the number are both hashed in, so no two entries share a snapshot id or a
      // digest and none can be taken for a repeat of another.
      entry.snapshot_id = crypto::sha256_hex(std::string(reason) + "-snapshot-" + std::to_string(n));
      entry.digest = crypto::sha256_hex(std::string(reason) + "-" + std::to_string(n));
      entry.normal = true;
      (void)blocks::cloud_host::record_upload_failure(game_dir, entry, reason, std::nullopt, std::nullopt);
    }
  }
  // The results of the single writes were dropped above, so success is judged by reading the
  // progress file and finding the list of oversized snapshots at its full length.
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
  // The message grows by whole phrases until it has at least log_line_bytes, so a line can be
  // longer than that by up to one phrase less a byte.
  std::string message;
  while (message.size() < log_line_bytes) message += "[fixture] a line of the kind the program writes; ";
  // The days run from the oldest to today with both ends included. A retention of 7 days would
  // give 8 files, which is where the extra day in full_home_target comes from.
  for (std::int64_t back = log::log_retention_seconds; back >= 0; back -= 86400) {
    const std::int64_t at = now - back;
    // This must be the file append_daily_log writes for the same time, because the loop below ends
    // only as this file grows towards its bound.
    const auto file = (*sink)->logs_folder() / (log::log_date_string(at) + ".log");
    const std::uint64_t line = log::log_timestamp(at).size() + message.size() + 2;
    for (;;) {
      std::error_code ec;
      // The size is read from the disk again before each line, and a file that is not there yet
      // counts as 0. Stopping before the line that would pass the bound leaves the file less than
      // one line short of full.
      const std::uint64_t size = stdfs::exists(file, ec) ? stdfs::file_size(file, ec) : 0;
      if (size + line > log::max_log_file_bytes) break;
      if (!log::append_daily_log(**sink, at, message, false)) return "a log line";
    }
  }
  return {};
}

// ---- Local save snapshots ------------------------------------------------------------
// The fixture's own GTA6 managed runtime folder, in a slot as one lies
// beside a game folder: its saves and configuration files.
stdfs::path gta6_runtime_root(const HomeFolders& home) { return home.home / "Games" / "GTA6-RIDOD" / "Vantle"; }

// The id depends on the game alone, so it need not be stored anywhere: planting and reading back
// compute the same 32 hex digits and so reach the same folders.
std::string fixture_install_id(std::string_view game) {
  return crypto::sha256_hex("full-home-install-" + std::string(game)).substr(0, 32);
}

// The index k must be the one plant_steam_libraries used, so the list is walked from its start in
// the same way. Without a Steam rule for this game there is no folder, and save_stores then
// returns one store fewer.
std::optional<stdfs::path> pbz_game_root(const HomeFolders& home) {
  const auto libraries = steam_libraries(home);
  const auto known = known_steam_apps();
  for (std::size_t k = 0; k < known.size(); ++k) {
    if (known[k].first == saves::pbz_game_key) return known_steam_game_folder(libraries, k, known[k].first, known[k].second);
  }
  return std::nullopt;
}

// The Steam player whose VevidovORO saves the home holds.
std::uint32_t pbz_owner() { return saves::account_id_from_steam_id64(pbz_steam_player); }

// A store of snapshots, as the saves page resolves it, the save set its
// snapshots are taken of, and the files of the game's save folder that
// change between its snapshots.
struct SaveStore {
  // This says where the snapshots are kept and under which game key. For GTA6 it can belong to
  // another runtime folder than the files the snapshots are taken from.
  blocks::saves_local::SaveRoot root;
  std::vector<saves::SaveTarget> members;
  std::vector<std::pair<stdfs::path, std::string>> files;
  stdfs::path changing;  // the file each automatic snapshot finds changed
};

// The profile's save root is used when the lookup finds one; otherwise the root that is resolved
// without a profile takes its place, so a caller gets a root in either case.
blocks::saves_local::SaveRoot gta6_root(const HomeFolders& home, const stdfs::path& runtime) {
  auto root = blocks::saves_local::gta6_profile_save_root(home.local_data(), fixture_install_id("gta6"), runtime);
  return root ? *root : blocks::saves_local::gta6_save_root(home.local_data(), fixture_install_id("gta6"), runtime);
}

std::vector<SaveStore> save_stores(const HomeFolders& home) {
  std::vector<SaveStore> stores;
  const auto own = gta6_root(home, gta6_runtime_root(home));
  // When the home names a GTA6 runtime, the snapshots go to the store of that runtime, but the
  // save set and the files still come from the fixture's own folder. That way the fixture writes
  // no saves into the runtime it was given.
  SaveStore g{home.gta6_runtime ? gta6_root(home, *home.gta6_runtime) : own, own.set.targets, {}, {}};
  const auto data = own.data_folder;
  g.files = {{data / "saves" / "slot.sav", "GTA6 slot"}, {data / "saves" / "extra.sav", "GTA6 extra slot"},
             {data / "storage" / "profile.bin", "GTA6 profile"}};
  g.changing = data / "saves" / "slot.sav";
  stores.push_back(std::move(g));
  // The second store exists only if the finder rules place the game in a Steam library.
  // write_save_snapshots compares the number of stores with snapshot_stores, so its absence is
  // reported there.
  if (const auto game_root = pbz_game_root(home)) {
    SaveStore p{blocks::saves_local::pbz_save_root(home.local_data(), fixture_install_id(saves::pbz_game_key),
                                                   *game_root, pbz_owner()),
                {},
                {},
                {}};
    p.members = p.root.set.targets;
    const auto player = saves::pbz_player_folder(*game_root, pbz_owner());
    // The game's program file is planted too, as a stub holding just the two letters a Windows
    // executable starts with.
    p.files = {{player / "slot.sav", "VevidovORO slot"}, {*game_root / std::string(saves::pbz_process_name), "MZ"}};
    p.changing = player / "slot.sav";
    stores.push_back(std::move(p));
  }
  return stores;
}

// One snapshot of the store's saves by the program's snapshot writer; the
// receipt's content digest, or none.
std::optional<std::string> write_snapshot(const SaveStore& store, const SaveBenchTool& tool, saves::Reason reason,
                                          const std::optional<std::string>& previous) {
  // The request is put together from the store, so both games pass through the same code. The
  // members are copied as pairs of key and folder, and the snapshots folder has to exist before
  // the call.
  saves::SnapshotRequest request;
  request.game_key = store.root.game_key;
  for (const auto& target : store.members) request.members.push_back({target.key, target.folder});
  request.require_all_members = store.root.require_all;
  request.steam_times = store.root.game_key == saves::pbz_game_key ? saves::SteamTimesPolicy::recorded
                                                                   : saves::SteamTimesPolicy::none;
  request.snapshots_folder = store.root.snapshots_folder;
  // A newly generated operation id is hashed and cut to 32 hex digits, so each snapshot gets an id
  // of its own even when the saves and the reason are the same.
  request.snapshot_id = crypto::sha256_hex(blocks::generate_operation_id()).substr(0, 32);
  request.reason = reason;
  // The content digest of the snapshot before this one is handed on here. None means that the
  // request names no earlier snapshot, as for the first run and for the manual ones.
  request.previous_content_sha256 = previous;
  request.tool_host = tool.host;
  auto written = saves::write_save_snapshot(request, tool.handle);
  if (!written) {
    std::fprintf(stderr, "a %s snapshot failed: %s\n", store.root.game_key.c_str(), written.error().detail.c_str());
    return std::nullopt;
  }
  // The writer can succeed with something other than a receipt. That also comes back as none, so
  // the caller treats a run that gave no receipt as a failed step and the counts stay dependable.
  const auto* receipt = std::get_if<saves::Receipt>(&*written);
  if (!receipt) return std::nullopt;
  return receipt->content_sha256;
}

std::string write_save_snapshots(const HomeFolders& home) {
  // One tool is opened and used for all stores. It must stay open until the last snapshot is
  // written, since each request takes its host and handle.
  auto tool = open_save_bench_tool(RIDOD_SAVE_TOOL_STAND_IN_EXE);
  if (!tool) return "the save tool";
  const auto stores = save_stores(home);
  // The target multiplies by snapshot_stores, so a missing store is caught here by name and not
  // later as a wrong total.
  if (stores.size() != snapshot_stores) return "the save stores";
  for (const auto& store : stores) {
    for (const auto& [file, text] : store.files) {
      if (!write_fixture_text(file, text)) return "a save file";
    }
    std::error_code ec;
    // create_directories returns false without an error when the folder is already there, so just
    // the combination of false and an error is a failure.
    if (!stdfs::create_directories(store.root.snapshots_folder, ec) && ec) return "a snapshots folder";
    // Each game run leaves saves changed, so each run's snapshot is a new one.
    std::optional<std::string> previous;
    // The bound is inclusive, so one more snapshot is taken than is kept: with 5 kept, runs 0 to 5
    // make six, and the retention below then has exactly one to remove.
    for (std::size_t run = 0; run <= blocks::auto_backup::kept_automatic_snapshots; ++run) {
      if (!write_fixture_text(store.changing, "after run " + std::to_string(run))) return "a save file";
      previous = write_snapshot(store, *tool, saves::Reason::post_exit, previous);
      if (!previous) return "an automatic snapshot";
    }
    // Requiring exactly 1 shows that the retention ran and removed no more than it should. It also
    // means the folder must hold no automatic snapshots from before, so this step needs a fresh
    // home and does not pass when repeated on a filled one.
    auto retired = blocks::auto_backup::retire_old_automatic_snapshots(store.root.snapshots_folder);
    if (!retired || *retired != 1) return "the snapshots' retention";
    // The manual snapshots are taken after the retention has run, and they add to the automatic
    // ones: the store ends with kept_automatic_snapshots plus manual_snapshots_per_store, as the
    // target expects.
    for (std::size_t n = 0; n < manual_snapshots_per_store; ++n) {
      if (!write_fixture_text(store.changing, "kept by hand " + std::to_string(n))) return "a save file";
      if (!write_snapshot(store, *tool, saves::Reason::manual, std::nullopt)) return "a manual snapshot";
    }
  }
  return {};
}

// ---- Configuration backups -----------------------------------------------------------
std::optional<blocks::config::RootContext> config_context(const HomeFolders& home) {
  // The same context serves the writing and the counting of backups. It joins the folder with the
  // ledger and the backups to the runtime folder that holds the file being changed.
  const auto runtime = gta6_runtime_root(home);
  auto root = blocks::config::config_root_path(home.local_data(), fixture_install_id("gta6"), runtime);
  if (!root) return std::nullopt;
  return blocks::config::RootContext{*root, runtime};
}

// The controls file changed by the page once more than the journal keeps
// backups of: each change is written and settled as the configuration
// service does, and the settle's pruning keeps the newest.
std::string write_config_backups(const HomeFolders& home) {
  namespace config = blocks::config;
  const auto context = config_context(home);
  if (!context) return "the configuration folder";
  constexpr std::string_view file = "controls.ini";
  // With a limit of 3 the loop would make four changes, n from 0 to 3, so the pruning has one
  // backup to drop and the number left equals the limit.
  for (std::size_t n = 0; n <= config::kept_backup_journals; ++n) {
    // The file and the ledger are read again in every round, because the round before changed
    // both. The `before` content given to the change must be what lies on the disk at that moment.
    auto before = config::read_config_file_at(context->game_root, file);
    auto ledger = config::read_config_ledger(context->root);
    if (!before || !ledger) return "the configuration ledger";
    // The value rises with each round, 10 and then 11 and so on, so every change really alters the
    // file.
    const payload::SavedKey written{"MouseSensitivity", std::to_string(10 + n)};
    // The key was not in the file before the first change.
    config::FileHistory history{"controls", {{written.name, config::KeyHistory{std::nullopt, written}}}};
    // The history of the file replaces the one from the round before, so the ledger holds one
    // entry for it however many rounds have run.
    ledger->files.insert_or_assign(std::string(file), std::move(history));
    const std::string content = "[Controls]\r\n" + written.name + "=" + written.value + "\r\n";
    const std::string operation = blocks::generate_operation_id();
    if (!config::write_config_changes(*context, operation, {config::ChangeItem{std::string(file), *before, content}},
                                      std::move(*ledger), nullptr)) {
      return "a configuration change";
    }
    // The change is settled before the next one begins. Both an error and a settle that reports
    // false fail the step, since the pruning that keeps the backups at their limit is part of the
    // settle.
    auto settled = config::settle_config_operation(*context, operation, [] { return false; });
    if (!settled || !*settled) return "a configuration change's settle";
  }
  return {};
}

// ---- Error reports ---------------------------------------------------------------------
// The longest stack a valid report carries.
constexpr std::size_t report_where_bytes = 16384;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A failed operation's report as the program files one, as large as its
// fields go once it is finished: the stack at its field's bound (the
// finishing step cuts the log tail to its own length and leaves the
// stack alone).
reports::Report fixture_report(std::size_t n, const std::string& install_id) {
  // The fields that vary are the code, which takes the report's number, and the install id given
  // by the caller; the rest is the same for all reports.
  reports::Report r;
  r.app = std::string(reports::program_app_id);
  r.version = "2.10.4";
  r.commit = std::string(40, '0');
  r.channel = "stable";
  r.os = {"Debian 12", "x64"};
  r.kind = reports::Kind::op_failed;
  r.op = "mods_install";
  r.code = "E" + std::to_string(n);
  r.message = "install failed: the package did not verify";
  r.where = "ridod::community_mods::run_install_step\n";
  std::string tail;
  while (tail.size() < 16000) tail += "[mods] install step failed; retrying the package download\n";
  r.log_tail = tail;
  r.at = "2026-12-01T10:00:00Z";
  r.install_id = install_id;
  // This has to leave the stack in place, because the loop after it reads and extends `where`
  // without testing that it is set.
  reports::finish_error_report(r, {});
  // Whole frames are added while the next one still fits. The stack therefore never passes
  // report_where_bytes and ends less than one frame below it.
  constexpr std::string_view frame = "  at ridod::community_mods::run_install_step (mod_operations.cpp)\n";
  while (r.where->size() + frame.size() <= report_where_bytes) *r.where += frame;
  return r;
}

// One report more than the queue holds is written, so the queue has to drop one and ends exactly
// at its bound. The window and the report times are all based on one reading of the clock, taken
// before the loop.
std::string write_queued_reports(const HomeFolders& home) {
  const std::int64_t now = unix_now();
  auto queue = reports::open_report_queue(home.roaming_data(), reports::WindowContinues::yes, now);
  auto install_id = log::load_or_create_install_id(home.roaming_data());
  if (!queue || !install_id) return "the reports queue";
  for (std::size_t n = 0; n <= reports::queue_max_files; ++n) {
    const auto report = fixture_report(n, *install_id);
    // A fixture that no longer fits the limits of its fields is named here as a bad report, apart
    // from errors of the queue itself.
    if (!reports::report_fields_valid(report)) return "a report";
    // Queued one after the other, the newest now.
    const std::int64_t at = now - static_cast<std::int64_t>(reports::queue_max_files - n);
    if (!reports::write_report_to_queue(*queue, report, at, std::nullopt)) {
      return "a queued report";
    }
  }
  // The queue's book is checked, not the files. Whether the items can also be read from the disk
  // is found out by count_queued_reports.
  return queue->book.queued.size() == reports::queue_max_files ? std::string() : "the reports queue's bound";
}

// ---- The mods catalogue ------------------------------------------------------------------
// The stand-in's item every catalogue entry is made from, and its folder.
constexpr std::string_view catalogue_entry_id = "lantern-lights";
constexpr std::string_view catalogue_entry_folder = "LanternLights";
// The copy's sequence number: ahead of any the stand-in publishes (it
// numbers its documents by the second it starts), so a refresh while the
// benchmark runs finds nothing newer and the page keeps showing this copy.
constexpr std::uint64_t catalogue_seq = 4102444800;
// The most items the catalogue's reader takes in one document; with the
// stand-in's entry this bound comes before the document's 4 MiB.
constexpr std::size_t catalogue_mods_cap = 1000;
// The stand-in's own catalogue entry, read from the document it signs.
std::optional<std::string> stand_in_catalogue_entry() {
  testing::maker::MakerServices::Options options;
  options.maker_key = testing::maker::load_or_make_maker_key(RIDOD_MAKER_KEY_FILE);
  if (!options.maker_key) return std::nullopt;
  testing::maker::MakerServices services(std::move(options));
  auto document = json::from_text<json::Value>(services.mods_catalogue().v2_text);
  if (!document || !document->is_object()) return std::nullopt;
  const json::Value* mods = document->as_object().find("mods");
  if (!mods || !mods->is_array()) return std::nullopt;
  // The entry is taken from the parsed document and turned back into text, so the copies made from
  // it are complete JSON objects. None is returned if no item has the id.
  for (const auto& mod : mods->as_array()) {
    const json::Value* id = mod.as_object().find("id");
    if (id && id->is_string() && id->as_string() == catalogue_entry_id) return json::to_text(mod);
  }
  return std::nullopt;
}

// The search goes on behind the inserted text. That is needed because a replacement can contain
// what it replaces: after "lantern-lights" has become "lantern-lights-00007", searching from the
// same place would find it again without end. `from` must not be empty.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The entry under an id and a mod folder of its own (its addresses name
// its id, as every item's do).
std::string numbered_entry(const std::string& entry, std::size_t n) {
  // Five digits with leading zeros keep the copies equally long, so entry 7 gets the suffix 00007.
  // The numbers stay below catalogue_mods_cap, which leaves ample room in the buffer.
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%05zu", n);
  // Entry 7 becomes "lantern-lights-00007" with the folder "LanternLights00007". Neither name
  // occurs in the other, so the second replacement does not touch what the first one put in.
  return replace_all(replace_all(entry, catalogue_entry_id, std::string(catalogue_entry_id) + "-" + suffix),
                     catalogue_entry_folder, std::string(catalogue_entry_folder) + suffix);
}

// The full catalogue: as many of the entry, renumbered, as the reader
// takes (its count of items, or its bytes, whichever comes first).
struct CatalogueDocument {
  // The finished document and the number of entries in it. The count is kept beside the text so
  // that the target can use it without parsing.
  std::string text;
  std::size_t mods = 0;
};
CatalogueDocument full_catalogue(const std::string& entry) {
  CatalogueDocument document{R"({"kind":"ridod.mods-catalog","schema":1,"game":"pbz","seq":)" +
                                 std::to_string(catalogue_seq) + R"(,"issuedAt":"2026-12-01T10:00:00Z","mods":[)",
                             0};
  // The closing brackets are counted in before an entry is accepted, so they still fit after the
  // last one.
  constexpr std::string_view end = "]}";
  for (; document.mods < catalogue_mods_cap; ++document.mods) {
    const std::string next = (document.mods == 0 ? "" : ",") + numbered_entry(entry, document.mods);
    // The test comes before the entry is added, so the text is never cut inside one. A document of
    // exactly the largest size is accepted; an entry that would pass it ends the list.
    if (document.text.size() + next.size() + end.size() > content_rules::max_mods_catalog_bytes) break;
    document.text += next;
  }
  document.text += end;
  return document;
}

std::string write_mods_catalogue(const HomeFolders& home) {
  // The key file has to exist already. Testing for it before load_or_make_maker_key is reached
  // makes a missing file a failed step whose text names the path.
  if (!stdfs::exists(RIDOD_MAKER_KEY_FILE)) return "the maker key (" + std::string(RIDOD_MAKER_KEY_FILE) + ")";
  const auto entry = stand_in_catalogue_entry();
  auto key = testing::maker::load_or_make_maker_key(RIDOD_MAKER_KEY_FILE);
  if (!entry || !key) return "the stand-in's catalogue entry";
  const auto document = full_catalogue(*entry);
  // The signature covers these exact bytes, so the document must be complete before it is signed
  // and must not be changed afterwards.
  const signed_sources::Signed pair{document.text, key->sign(document.text, "mods catalog")};
  // Folder, game and channel must be the same as in count_catalogue_mods, which otherwise looks
  // for its copy in another place and finds 0.
  const auto source = mods_catalog::mods_catalog_signed_source(home.local_data(), saves::pbz_game_key,
                                                               signed_sources::ReleaseChannel::production);
  // The pair goes through the acceptance the program itself uses, with its verifier. A document
  // with a wrong signature or shape is thus refused here, and the text returned gives the kind of
  // refusal.
  auto accepted = signed_sources::accept_signed_document(
      source, signed_sources::CacheLayout::v2, pair,
      signed_sources::mods_catalog_verifier(std::string(saves::pbz_game_key), content_rules::ManifestPolicy{}));
  if (!accepted) return "the catalogue's accepted copy (" + std::string(signed_sources::kind_name(accepted.error())) + ")";
  return {};
}

std::size_t count_catalogue_mods(const HomeFolders& home) {
  auto loaded = mods_catalog::load_mods_catalog_from_caches(home.local_data(), saves::pbz_game_key,
                                                            signed_sources::ReleaseChannel::production,
                                                            content_rules::ManifestPolicy{});
  // Three cases count as 0: a failed load, no copy in the caches, and a catalogue with even one
  // rejected item. A single bad entry therefore makes the count miss its target plainly and not by
  // one.
  if (!loaded || !*loaded || !(*loaded)->catalog.rejected.empty()) return 0;
  return (*loaded)->catalog.mods.size();
}

std::size_t catalogue_target() {
  const auto entry = stand_in_catalogue_entry();
  return entry ? full_catalogue(*entry).mods : 0;
}

// ---- Reading back ----------------------------------------------------------------------
std::size_t count_config_backups(const HomeFolders& home) {
  // The folder is found through the same context as in the writing. A missing backups folder gives
  // an empty iteration, so the result is 0 and not an exception.
  const auto context = config_context(home);
  if (!context) return 0;
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(context->root / "backups", ec)) {
    const auto journal = blocks::config::read_config_journal(entry.path());
    // A file counts if it can be read as a journal, holds one, and is named after the operation in
    // it, so stray or renamed files do not add to the number.
    if (journal && *journal && entry.path().stem() == (*journal)->operation) ++count;
  }
  return count;
}

std::size_t count_queued_reports(const HomeFolders& home) {
  // The queue is opened anew from the disk, and an entry of its book counts only if its item can
  // be read as well. A book that lists more than the files hold gives a lower number.
  auto queue = reports::open_report_queue(home.roaming_data(), reports::WindowContinues::yes, unix_now());
  if (!queue) return 0;
  std::size_t count = 0;
  for (const auto& [id, queued] : queue->book.queued) count += reports::read_report_queue_item(*queue, id) ? 1 : 0;
  return count;
}

// The machine as a home with `prefix` configured describes it.
std::shared_ptr<const discovery::DiscoveryMachine> home_machine(const HomeFolders& home,
                                                                const std::optional<stdfs::path>& prefix) {
  // The lookup answers from the home alone and gives none for every other name, so variables of
  // the user who runs the benchmark do not reach the discovery. WINEPREFIX is set just when a
  // prefix is passed.
  return discovery::read_discovery_machine([&](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return home.home.string();
    if (name == "XDG_DATA_HOME") return home.xdg_data().string();
    if (name == "XDG_CONFIG_HOME") return home.xdg_config().string();
    if (name == "WINEPREFIX" && prefix) return prefix->string();
    return std::nullopt;
  });
}

// The slash is added before comparing, so /home/p/.wine2 does not count as below /home/p/.wine,
// while the folder itself does. Only the root is normalised here; the folder must come in that
// form.
bool below(const std::string& folder, const stdfs::path& root) {
  const std::string text = root.lexically_normal().string();
  return folder == text || folder.starts_with(text + "/");
}

// The further prefixes' shortcuts as the walk reads them once a prefix is
// configured, and the folders of the home's own scan that reach them.
void count_further_prefix_shortcuts(const HomeFolders& home, FullHomeCounts& found) {
  const auto prefixes = further_prefixes(home);
  for (const auto& prefix : prefixes) {
    const auto machine = home_machine(home, prefix);
    std::vector<std::string> folders;
    // The machine also lists folders outside this prefix, such as those of the home's own scan.
    // They are dropped before the walk, or their shortcuts would be counted again for each prefix.
    for (auto& folder : discovery::shortcut_folders(*machine)) {
      if (below(folder, prefix)) folders.push_back(std::move(folder));
    }
    found.further_prefix_shortcuts += discovery::scan_shortcuts(*machine, folders).size();
  }
  // A scanned folder inside a prefix, or one that holds a prefix, would
  // read its shortcuts.
  for (const auto& folder : discovery::shortcut_folders(*home_machine(home, std::nullopt))) {
    // The test goes both ways and counts pairs: a scanned folder that holds both prefixes, like
    // the home itself, adds 2. The target is 0, so any such folder shows.
    for (const auto& prefix : prefixes) {
      found.further_prefix_folders_scanned += below(folder, prefix) || below(prefix.string(), folder) ? 1 : 0;
    }
  }
}

std::size_t files_below(const stdfs::path& root) {
  // A missing root gives 0, and an error while stepping ends the walk with the count reached so
  // far, so nothing is thrown. Links to folders are not followed, which is the iterator's default.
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
  // The order matters: the previous releases' records go in before the steps that write the
  // program's current ones, so those find older data in place and what they write is not covered
  // by a corpus file afterwards.
  for (Step step : {&plant_steam_libraries, &plant_wine_prefix, &plant_further_prefixes, &plant_previous_releases,
                    &write_save_task_rows, &write_save_snapshots, &write_config_backups, &write_installed_mods,
                    &write_mods_catalogue, &record_tool_launches, &write_kept_logs, &write_queued_reports,
                    &record_cloud_lists}) {
    // The first failure ends the run and its text goes to the caller. What the earlier steps
    // planted stays on the disk.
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
  // The division gives the whole days of the retention, and the extra one is today's file: 7 days
  // give 8.
  target.log_days = static_cast<std::size_t>(log::log_retention_seconds / 86400) + 1;
  // The two lists, the oversized and the skipped uploads, are both filled to the same cap and
  // counted together.
  target.cloud_records = 2 * blocks::cloud_host::upload_record_list_cap;
  target.save_snapshots = snapshot_stores * (blocks::auto_backup::kept_automatic_snapshots + manual_snapshots_per_store);
  target.config_backups = blocks::config::kept_backup_journals;
  target.queued_reports = reports::queue_max_files;
  target.catalog_mods = catalogue_target();
  target.further_prefix_shortcuts = further_wine_prefixes * further_prefix_shortcuts;
  target.further_prefix_folders_scanned = 0;
  return target;
}

// Whatever cannot be opened or read leaves its count at 0, so a fault shows up as a difference
// from the target and not as an error of this function.
FullHomeCounts read_back_full_home(const HomeFolders& home) {
  FullHomeCounts found;
  std::error_code ec;
  // One walk over the whole home finds the manifests of all libraries, and also those of the known
  // games. A library counts only if it lies below home.home, the XDG data folder's included.
  for (const auto& entry : stdfs::recursive_directory_iterator(home.home, ec)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("appmanifest_") && name.ends_with(".acf")) ++found.steam_manifests;
  }
  if (auto store = blocks::open_save_store(home.local_data())) {
    if (auto rows = (*store)->list_rows()) {
      for (const auto& row : *rows) {
        // The store also holds rows from the previous releases, so only those with the install
        // prefix given by save_scope are counted.
        if (row.scope.install && row.scope.install->starts_with("full-home-")) ++found.save_task_rows;
      }
    }
  }
  if (auto state = community_mods::read_mods_state(home.local_data())) found.installed_mods = state->entries.size();
  // A new object is used, so the records come from the roaming folder and not from the memory of
  // the one that wrote them.
  found.tool_launches = ext_tools::LastLaunches().records(home.roaming_data()).size();
  found.planted_files = files_below(home.local_data()) + files_below(home.roaming_data());
  if (auto progress = blocks::cloud_host::read_cloud_progress(cloud_game_folder(home))) {
    if (progress->oversized) found.cloud_records += progress->oversized->size();
    // This list is kept as plain JSON, so its shape is tested before its size is taken.
    if (progress->skipped_uploads && progress->skipped_uploads->is_array()) {
      found.cloud_records += progress->skipped_uploads->as_array().size();
    }
  }
  for (const auto& entry : stdfs::directory_iterator(home.roaming_data() / "logs", ec)) {
    // Files whose name does not yield a log date are passed over, so anything else in the logs
    // folder does not count as a day.
    if (log::log_file_date(entry.path())) ++found.log_days;
  }
  // The stores are worked out again from the home and not handed over from the planting, so this
  // depends on save_stores giving the same snapshot folders both times.
  for (const auto& store : save_stores(home)) {
    if (auto listed = saves::list_snapshot_folder(store.root.snapshots_folder)) found.save_snapshots += listed->size();
  }
  found.config_backups = count_config_backups(home);
  found.queued_reports = count_queued_reports(home);
  found.catalog_mods = count_catalogue_mods(home);
  count_further_prefix_shortcuts(home, found);
  return found;
}

}  // namespace ridod::bench

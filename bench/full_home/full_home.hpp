// A player's home after years of use, made once with the program's own
// writers, for the benchmark that starts the program in it beside an empty
// home: the stores below filled to the most the program keeps of them,
// many games found, and the previous releases' records in place.
//
// What it holds, and where each size comes from (the constant the code
// keeps, or the fixture's own choice where the program sets no bound):
// - Steam: `steam_library_count` libraries named by "libraryfolders.vdf",
//   each with `other_steam_apps_per_library` manifests of games the
//   program does not know (Steam's own form, as Steam writes it), and every
//   game the built-in finder rules name by a Steam app id, spread over the
//   libraries, each with its folder.
// - Wine: the prefix the program scans (~/.wine), whose start menu and
//   desktop hold as many entries as the shortcut walk's budget
//   (`discovery::shortcut_walk_budget`), in folders as deep as the walk
//   goes (`discovery::shortcut_walk_depth`).
// - The previous releases: every corpus folder of tests/upgrade_corpus the
//   program opens at its start, of the release before last and of every
//   later release's set, planted where those releases left them (the
//   managed scenarios' data folders too). The game folders those records
//   name lie outside the home and are left out: the records then name
//   folders that are gone, as they do for a player who removed a game.
// - Local saves' task rows: `blocks::finished_rows_per_scope` finished
//   automatic saves of every game, written with
//   `blocks::record_finished_save_task`.
// - Community mods: `installed_mod_count` entries in "mods/state.json",
//   written with `community_mods::write_mods_state`.
// - Tools: `ext_tools::last_launch_max_tools` last-launch records, written
//   with `ext_tools::LastLaunches::record`.
// - Logs: a daily log for every day the sink keeps
//   (`log::log_retention_seconds` back and the day itself), each grown to
//   the sink's file limit (`log::max_log_file_bytes`), written with
//   `log::append_daily_log` in lines of `log_line_bytes`.
// - Cloud: the signed-in account's GTA6 records listing as many snapshots refused as
//   too large, and as many skipped for their integrity, as the bookkeeping
//   keeps (`blocks::cloud_host::upload_record_list_cap`), written with
//   `blocks::cloud_host::record_upload_failure`. On the maker's side, the
//   same account's cloud catalogue of GTA6 holds `cloud_snapshot_count`
//   snapshots (the full home's stand-in is started with
//   "--cloud-snapshots gta6=N"; the empty home's holds none).
// - Local save snapshots: one store for each game whose saves the program
//   backs up, GTA6 (the members "saves" and "storage" of a managed
//   runtime folder, "~/Games/GTA6-RIDOD/Vantle", as a slot holds one) and
//   VevidovORO (the one Steam player's folder below the game's Steam
//   install, which gets its "PBZ.exe"), each over a small save folder of
//   the game's own shape. The
//   GTA6 store is that of `HomeFolders::gta6_runtime` when it is given
//   (its saves are read from the fixture's own folder all the same, so a
//   runtime the homes share is never written). Each store holds the automatic snapshots retention keeps
//   (`blocks::auto_backup::kept_automatic_snapshots`: one more is written
//   and the program's retention, `retire_old_automatic_snapshots`, takes
//   it away again) and `manual_snapshots_per_store` manual ones, which
//   retention never removes and nothing else bounds. Every snapshot is
//   written by the one snapshot writer, `saves::write_save_snapshot`,
//   with the save tool's stand-in, into the store the saves page lists
//   (`saves_local::gta6_profile_save_root`, `saves_local::pbz_save_root`).
// - Configuration: the fixture's own GTA6 runtime folder's "controls.ini"
//   changed one time more than the backups kept per installation
//   (`blocks::config::kept_backup_journals`), each change written and
//   settled by the configuration journal (`write_config_changes`,
//   `settle_config_operation`, whose pruning keeps the cap).
// - Error reports: the waiting reports at the queue's count bound
//   (`reports::queue_max_files`), one more written than the queue keeps,
//   with `reports::write_report_to_queue`. Each is as large as a finished
//   report goes (its stack at the 16 KiB a valid report carries, the short
//   log tail the finishing step keeps), so the 200 files are about 4 MiB:
//   the queue's byte bound (`reports::queue_max_bytes`, 5 MiB) is not
//   reached by valid reports before its count.
// - The community mods catalogue: the accepted copy of "pbz"'s signed
//   catalogue as large as the catalogue's reader takes it: its 1,000
//   items (the bound the reader puts on a document's items, reached
//   before its 4 MiB, `content_rules::max_mods_catalog_bytes`), each the
//   stand-in's own "lantern-lights" entry under an id and folder of its
//   own, signed with the stand-in's maker key (the key the benchmark's
//   build trusts) and stored by `signed_sources::accept_signed_document`,
//   as a refresh stores what it fetched. Its sequence number is ahead of
//   any the stand-in publishes, so a refresh keeps it.
// - Further Wine prefixes: `further_wine_prefixes` prefixes where players
//   keep them beside ~/.wine (one in "~/Games", one below the data
//   folder), each holding `further_prefix_shortcuts`
//   start-menu and desktop entries. The program reads one configured
//   prefix (WINEPREFIX, else ~/.wine), so these are planted and are not
//   read: the read-back checks both that the shortcut walk reads them
//   when a prefix names them, and that the home's own scan names none of
//   their folders.
//
// `read_back_full_home` reads each of them again with the program's
// readers and answers what it found, so the benchmark refuses a home that
// did not come out as meant before it times anything.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/environment.hpp"

namespace ridod::bench {

// The fixture's own choices, where no store of the program has a bound.
inline constexpr std::size_t steam_library_count = 6;
inline constexpr std::size_t other_steam_apps_per_library = 300;
// No count of installed mods is bounded; the diagnostics summary names at
// most this many, so a home past it is beyond what the program reports on.
inline constexpr std::size_t installed_mod_count = 1000;
// The length of the fixture's log lines. The sink keeps lines of up to
// `log::max_log_message_bytes`, but redacting one that long takes most of a
// second, so the fixture fills the files with lines of a usual length.
inline constexpr std::size_t log_line_bytes = 1024;
// The account whose cloud records the fixture lists: the stand-in's own
// account, which the benchmark signs in with (its "accountId"), so the
// GTA6 page's cloud card reads them from "cloud-saves/<account>/gta6".
inline constexpr std::string_view cloud_account = "7";
// The snapshots a long-used account keeps in the cloud for one game. The
// program bounds no count of its own: the control plane's quota names how
// many of an archive kind a game may have (`maxCount`), an automatic
// upload past it replaces one, and the stand-in's quota names 10 of GTA6's
// one kind (`CloudSavesStandIn::max_snapshots_per_kind`). The catalogue's
// page size is the control plane's too; the stand-in's is kept.
inline constexpr std::size_t cloud_snapshot_count = 10;
// The Steam player (his 64-bit Steam id) whose VevidovORO saves the home
// holds.
inline constexpr std::string_view pbz_steam_player = "76561198000000099";
// The Wine prefix's start menu and desktop entries: the shortcut walk's
// whole budget.
inline constexpr std::size_t wine_shortcut_entries = discovery::shortcut_walk_budget;
// Manual snapshots kept per save store: no retention removes them and no
// bound caps them, so this is the fixture's choice of a long-used store.
inline constexpr std::size_t manual_snapshots_per_store = 10;
// The games whose saves the program backs up (GTA6 and VevidovORO), one
// store each.
inline constexpr std::size_t snapshot_stores = 2;
// The Wine prefixes beside ~/.wine, and the shortcuts in each.
inline constexpr std::size_t further_wine_prefixes = 2;
inline constexpr std::size_t further_prefix_shortcuts = 200;

// The folders of a home as the program finds them from its environment.
struct HomeFolders {
  std::filesystem::path home;
  // The managed runtime folder ("Vantle") of the GTA6 installation the
  // home's library finds, when the benchmark gives its homes one: the
  // GTA6 snapshots then go to that installation's store, the one its
  // saves card lists. Without it they go to the store of the fixture's
  // own runtime folder in the home, which no installation names.
  std::optional<std::filesystem::path> gta6_runtime;
  std::filesystem::path local_data() const;    // XDG_DATA_HOME's program folder
  std::filesystem::path roaming_data() const;  // XDG_CONFIG_HOME's program folder
  std::filesystem::path xdg_data() const { return home / ".local" / "share"; }
  std::filesystem::path xdg_config() const { return home / ".config"; }
};

// Writes `text` as the file at `path`, its folders made first; whether it
// was written whole. The fixture's own files (Steam's, the Wine prefix's,
// a game's) are written with it, where the program has no writer.
bool write_fixture_text(const std::filesystem::path& path, std::string_view text);

// Makes the full home below `home` (which must not exist yet); the text of
// the first step that failed, or empty.
std::string make_full_home(const HomeFolders& home);

// What the program's readers find in a home.
struct FullHomeCounts {
  std::size_t steam_manifests = 0;
  std::size_t save_task_rows = 0;
  std::size_t installed_mods = 0;
  std::size_t tool_launches = 0;
  std::size_t log_days = 0;
  std::size_t cloud_records = 0;
  std::size_t save_snapshots = 0;
  std::size_t config_backups = 0;
  std::size_t queued_reports = 0;
  std::size_t catalog_mods = 0;
  // The shortcut walk's entries in the further prefixes when a prefix
  // names them, and the folders of theirs the home's own scan names.
  std::size_t further_prefix_shortcuts = 0;
  std::size_t further_prefix_folders_scanned = 0;
  std::size_t planted_files = 0;
};
FullHomeCounts read_back_full_home(const HomeFolders& home);

// The counts a made home must match, by the words the benchmark prints.
struct CountRow {
  std::string_view name;
  std::size_t FullHomeCounts::*field;
};
inline constexpr CountRow full_home_count_rows[] = {
    {"Steam manifests", &FullHomeCounts::steam_manifests},
    {"save task rows", &FullHomeCounts::save_task_rows},
    {"save snapshots", &FullHomeCounts::save_snapshots},
    {"configuration backups", &FullHomeCounts::config_backups},
    {"installed mods", &FullHomeCounts::installed_mods},
    {"catalogue mods", &FullHomeCounts::catalog_mods},
    {"tool launches", &FullHomeCounts::tool_launches},
    {"days of logs", &FullHomeCounts::log_days},
    {"queued reports", &FullHomeCounts::queued_reports},
    {"cloud records", &FullHomeCounts::cloud_records},
    {"further prefixes' shortcuts", &FullHomeCounts::further_prefix_shortcuts},
    {"further prefixes' folders scanned", &FullHomeCounts::further_prefix_folders_scanned},
};

// The counts `make_full_home` means to write, to compare the read-back with.
FullHomeCounts full_home_target();

}  // namespace ridod::bench

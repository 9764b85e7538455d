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
// - Cloud: one account's GTA6 records listing as many snapshots refused as
//   too large, and as many skipped for their integrity, as the bookkeeping
//   keeps (`blocks::cloud_host::upload_record_list_cap`), written with
//   `blocks::cloud_host::record_upload_failure`.
//
// `read_back_full_home` reads each of them again with the program's
// readers and answers what it found, so the benchmark refuses a home that
// did not come out as meant before it times anything.
#pragma once

#include <cstddef>
#include <filesystem>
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
// The account whose cloud records the fixture lists.
inline constexpr std::string_view cloud_account = "76561198000000099";
// The Wine prefix's start menu and desktop entries: the shortcut walk's
// whole budget.
inline constexpr std::size_t wine_shortcut_entries = discovery::shortcut_walk_budget;

// The folders of a home as the program finds them from its environment.
struct HomeFolders {
  std::filesystem::path home;
  std::filesystem::path local_data() const;    // XDG_DATA_HOME's program folder
  std::filesystem::path roaming_data() const;  // XDG_CONFIG_HOME's program folder
  std::filesystem::path xdg_data() const { return home / ".local" / "share"; }
  std::filesystem::path xdg_config() const { return home / ".config"; }
};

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
  std::size_t planted_files = 0;
};
FullHomeCounts read_back_full_home(const HomeFolders& home);

// The counts `make_full_home` means to write, to compare the read-back with.
FullHomeCounts full_home_target();

}  // namespace ridod::bench

// A Wine prefix's per-user uninstall entries as its running server holds
// them, shared by every reader of the process.
//
// While any Windows program runs in a prefix, Wine keeps the prefix's
// server alive, and the registry lives in that server: a program's writes
// reach the hive file "user.reg" only when the server saves, which can be
// many seconds later. An installer's fresh uninstall entry would then be
// missing from the files the program reads, and a tool it just installed
// would read as not installed. So while the server runs, the per-user
// uninstall subtree (`live_uninstall_subtree` below HKEY_CURRENT_USER,
// where the tools' installers write) is taken from the server itself
// through Wine's own "reg export", started with an argument list into a
// private folder.
//
// One export costs a Wine process (about a tenth of a second while the
// server runs), and the program looks entries up once per card, start and
// discovery pass. The view is therefore taken once and shared by every
// reader of the process until one of these makes it stale:
//  - the program itself ran an installer or uninstaller in the prefix
//    (`note_prefix_registry_written`), so the next read sees its writes;
//  - the server it was taken from stopped (another one, or none, runs):
//    with none, the server saved on its way out and the files are whole;
//  - it is older than `live_view_max_age`, so a program started outside
//    this one shows up within a few seconds.
// A failed export is kept as well (the readers use the files) so that a
// prefix whose export fails does not start a Wine process per lookup.
// Readers that ask while the view is being taken wait for that export.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/process_list.hpp"
#include "platform/registry.hpp"

namespace ridod::platform {

// The key, below HKEY_CURRENT_USER, whose subtree the view holds.
inline constexpr std::string_view live_uninstall_subtree = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Three seconds: a page refresh asks every card's state within a burst far
// shorter than that, so the burst costs one export; an installer run
// outside the program shows within that time; and while the program keeps
// asking, it starts at most one Wine process every three seconds.
inline constexpr std::chrono::milliseconds live_view_max_age{3000};

// How long one export may take before it counts as failed.
inline constexpr std::chrono::milliseconds live_export_time_limit{5000};

// When and from which server a view was taken, and the prefix's write count
// (see `note_prefix_registry_written`) at its start.
struct LiveViewStamp {
  WineServerIdentity server;
  std::chrono::steady_clock::time_point taken;
  std::uint64_t writes = 0;
};

enum class LiveViewVerdict : std::uint8_t {
  // No server runs: the hive files are the whole state.
  hive_files,
  // The held view is still the server's state.
  keep,
  // Take a new view.
  refresh,
};

// The policy above, apart from the processes and the clock.
LiveViewVerdict judge_live_view(const std::optional<LiveViewStamp>& held,
                                const std::optional<WineServerIdentity>& server,
                                std::chrono::steady_clock::time_point now, std::uint64_t writes);

// The key `subkey` of `root`, with its subkeys, as the running Wine server
// of `prefix` holds it now: "wine reg export" run for that prefix
// (WINEPREFIX set) into a private temporary folder. None when the export
// fails or does not end within `time_limit` (a missing key fails too).
std::optional<std::vector<RegistryKeyRecord>> read_live_registry_key(const std::filesystem::path& prefix,
                                                                     RegistryRoot root, std::string_view subkey,
                                                                     std::chrono::milliseconds time_limit);

// The records of the uninstall subtree (paths below HKEY_CURRENT_USER) as
// the prefix's running server holds them, from the shared view; none when
// no server runs for the prefix or its export failed.
std::shared_ptr<const std::vector<RegistryKeyRecord>> live_uninstall_records(const std::filesystem::path& prefix);

// The program ran (or is about to run) a Windows program that writes the
// prefix's uninstall entries: the next read takes a new view.
void note_prefix_registry_written(const std::filesystem::path& prefix);

// How many exports the shared view has started in this process.
std::uint64_t live_registry_exports_started();

}  // namespace ridod::platform

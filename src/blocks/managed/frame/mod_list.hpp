// The mod list of a VevidovORO installation as its block page shows and
// toggles it: one row per managed item, per disabled managed item and per
// package the player dropped into "VevidovORO/Content/Paks/~mods", each
// with a stable id, a state and whether it may be toggled, and a revision
// over the whole list that a toggle request sends back.
//
// What this unit promises:
// - It only reads: no file of the game or the installation changes.
// - A managed item is "enabled" only while every file it wrote is on disk
//   as written and its files agree on one artifact; otherwise "unknown"
//   and not toggleable. An item that replaced a game file is not
//   toggleable. A disabled item is "disabled" while none of its files is
//   back in the game folder.
// - A package is the player's ("user") unless a ledger file claims its path
//   without letter case; links and junctions are never followed.
// - The revision is stable for an unchanged installation and moves with
//   any row, the ledger or the root; a ledger rewritten while the list is
//   read answers "plan_changed" ("Mod 列表已变，请刷新后重试").
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/managed/engine/change.hpp"
#include "blocks/managed/engine/view_records.hpp"
#include "core/json/json.hpp"
#include "core/payload/task_error.hpp"

namespace ridod::managed {

inline constexpr std::string_view list_moved_text = "Mod 列表已变，请刷新后重试";

// One managed item as the ledger records it.
struct ManagedModRecord {
  std::string version;
  std::vector<std::string> paths;
  std::optional<Artifact> artifact;  // the one all its files agree on
  friend bool operator==(const ManagedModRecord&, const ManagedModRecord&) = default;
};

// What the game folder says of a managed item's files.
struct ManagedModScan {
  bool intact = true;
  bool toggleable = true;
  friend bool operator==(const ManagedModScan&, const ManagedModScan&) = default;
};

ManagedResult<std::map<std::string, ManagedModRecord>> build_managed_mod_list(const ManagedInstallContext& context);
ManagedResult<std::map<std::string, ManagedModScan>> scan_managed_mod_files(const ManagedInstallContext& context);

// The row id of a managed item: SHA-256 of "pbz-managed", NUL, the item id.
std::string pbz_managed_item_id(std::string_view item_id);

struct ManagedModListView {
  std::string install_id;
  std::string revision;
  std::vector<ModListItem> items;
  friend bool operator==(const ManagedModListView&, const ManagedModListView&) = default;
};

// A refusal as the block error carries it.
struct ModListFailure {
  payload::TaskError code = payload::TaskError::failed;
  std::optional<std::string> reason;
  std::optional<std::string> message;
};

Result<ManagedModListView, ModListFailure> list_pbz_managed_mods(const ManagedInstallContext& context);

// The list row id of a managed item of a game: SHA-256 of the game key,
// "-managed", NUL, the item id.
std::string derive_managed_item_id(std::string_view game_key, std::string_view item_id);

// Where a GTA6 managed item lies, told by its files' paths below the slot:
// {"relativePath", "root"}. A proxy DLL among them ("bin/" and exactly
// "dxgi.dll", "winmm.dll" or "xinput1_4.dll") makes it "vantle-bin-proxy"
// at that name; otherwise the first file below "mods/", "bin/mods/",
// "bin/plugins/" or "bin/" (tried in that order) names "vantle-mods",
// "vantle-bin-mods", "vantle-bin-plugins" or "vantle-bin-proxy" and its path
// below that folder. Paths are taken as written (the slot's length, then a
// "/"); none when no file lies in those folders.
std::optional<json::Value> locate_vantle_item(std::string_view slot, const std::vector<std::string>& paths);

// The installation's state as its ledger holds it, in the canonical text
// its checksum is taken over; two reads that give the same bytes read the
// same state.
ManagedResult<std::string> snapshot_managed_install_state(const ManagedInstallContext& context);

// The rows of an installation's managed items, selected and disabled, the
// paths its selected items hold (upper-cased) and the ledger state they were
// read at (its canonical text and its checksum). A pbz row lies at {"root":
// "pbz-mods"}, a GTA6 one where `locate_vantle_item` places it (an item
// whose files lie in none of those folders answers "plan_changed"). In a
// GTA6 slot only the files marked as plug-ins make an item's row: an item
// that wrote none (the graphics core, say) is not listed.
struct ManagedRows {
  std::vector<ModListItem> rows;
  std::set<std::string> claimed;
  std::string snapshot;
  std::string checksum;
};
Result<ManagedRows, ModListFailure> read_managed_rows(const ManagedInstallContext& context);
// "plan_changed" when the ledger's state is no longer the very text the
// rows were read at.
Result<void, ModListFailure> check_managed_rows_current(const ManagedInstallContext& context, const ManagedRows& rows);

// {"installId", "revision", "items"}.
json::Value write_managed_mod_list_view(const ManagedModListView& view);

}  // namespace ridod::managed

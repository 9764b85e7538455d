// The maker's tools catalogue as the program holds it, and the one load
// that fills it.
//
// Everything the program does with the maker's tools starts from one held
// catalogue (`ExtToolsState`). A full load (`load_tools_catalogue`) finds
// it, in this order: the catalogue already held (unless a refresh is
// asked for), the download service (refresh only: the v2 series, else the
// v1 series while v2 is not in use), the accepted copy in the data folder,
// and last the built-in empty catalogue. The answer says which of these
// it came from ("remote", "lastAccepted", "builtin").
//
// What the load promises:
// - loads never overlap (an asynchronous lock, held across the network);
// - only a load that answers replaces the held catalogue; a failed load
//   leaves the held catalogue, the error-report switch and everything else
//   as they were;
// - every load that replaces the held catalogue hands the catalogue's
//   error-report switch to `apply_error_reports` (the shell emits the
//   switch's effect to the page);
// - a stored copy older than the built-in catalogue never wins over it.
//
// The readers (`current_tool_entries`, `current_feature_flags`) answer
// from the held catalogue and otherwise read the data folder for that one
// call, storing nothing. `cached_tool_entry` looks only at the held
// catalogue: before the first load every tool id is unknown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "commands/ext_tools/install_registry.hpp"
#include "commands/ext_tools/removal_guard.hpp"
#include "commands/ext_tools/tool_launch.hpp"
#include "commands/signed_sources/signed_sources.hpp"
#include "content_rules/tools_manifest.hpp"
#include "core/async/rw_lock.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::ext_tools {

using signed_sources::ToolFeatureFlags;

enum class CatalogueSource : std::uint8_t { remote = 0, last_accepted = 1, builtin = 2 };
// "remote", "lastAccepted", "builtin".
std::string_view catalogue_source_word(CatalogueSource source);

// How the held catalogue was obtained.
enum class CatalogueAcceptance : std::uint8_t { legacy_v1 = 0, accepted = 1, builtin = 2 };

struct CatalogueCacheEntry {
  content_rules::ToolsManifest catalogue;
  signed_sources::ReleaseChannel channel = signed_sources::ReleaseChannel::production;
  CatalogueSource source = CatalogueSource::builtin;
  CatalogueAcceptance accepted = CatalogueAcceptance::builtin;
};

// The answer of a full load.
struct ToolsCatalogueView {
  std::vector<content_rules::ToolEntry> tools;
  std::vector<std::string> resume_tools;
  std::uint64_t seq = 0;
  ToolFeatureFlags features;
  CatalogueSource source = CatalogueSource::builtin;
};

inline constexpr std::uint32_t tool_contract_version = 1;
inline constexpr std::string_view unknown_tool_text = "清单里没有这个工具";
inline constexpr std::string_view builtin_broken_text = "内置清单坏了";

// The app-wide state of the maker's tools: the held catalogue, the lock
// that keeps loads apart, and the icons already fetched.
class ExtToolsState {
public:
  ExtToolsState();
  ExtToolsState(const ExtToolsState&) = delete;
  ExtToolsState& operator=(const ExtToolsState&) = delete;

  std::optional<CatalogueCacheEntry> held_entry() const;
  void replace_entry(CatalogueCacheEntry entry);

  const std::shared_ptr<async::AsyncRwLock>& load_lock() const { return load_lock_; }

  // The icon cache: a location maps to its data address or to nothing (a
  // failed fetch is remembered as nothing).
  std::optional<std::optional<std::string>> cached_icon(const std::string& location) const;
  void store_icon(const std::string& location, std::optional<std::string> value);

  // The install registry: installs, block-page operations, tool starts.
  const std::shared_ptr<ToolInstallRegistry>& registry() const { return registry_; }
  LastLaunches& last_launches() { return last_launches_; }
  // The automatic removals tried in this run and those under way.
  const std::shared_ptr<ToolRemovalSets>& removal_sets() const { return removal_sets_; }
  // Whether this run's first consent start-up succeeded; its lock is held
  // for a whole start-up, before the consent files' own lock.
  std::mutex& consent_mutex() { return consent_mutex_; }
  bool& consent_initialised() { return consent_initialised_; }

private:
  mutable std::mutex entry_mutex_;
  std::optional<CatalogueCacheEntry> entry_;
  std::shared_ptr<async::AsyncRwLock> load_lock_;
  mutable std::mutex icon_mutex_;
  std::map<std::string, std::optional<std::string>> icons_;
  std::shared_ptr<ToolInstallRegistry> registry_ = ToolInstallRegistry::create();
  LastLaunches last_launches_;
  std::shared_ptr<ToolRemovalSets> removal_sets_ = std::make_shared<ToolRemovalSets>();
  std::mutex consent_mutex_;
  bool consent_initialised_ = false;
};

// What a load needs from the program around it.
struct CatalogueHooks {
  // The local data folder, or the text "获取应用数据目录失败: …".
  std::function<Result<std::filesystem::path, std::string>()> data_folder;
  // Whether a tool's install is to resume when it is opened (none: never).
  std::function<bool(const std::filesystem::path& data_folder, const content_rules::ToolEntry&)> resume_marker;
  // Switches error reporting after every load that replaced the catalogue.
  std::function<void(bool error_reports)> apply_error_reports;
  // The pause and token of the one retry after a signature failure.
  signed_sources::RetryPolicy retry;
};

enum class CatalogueRefresh : std::uint8_t { held_or_stored, from_network };

// The full load; the failure is the text the commands reject with. The
// state and hooks must outlive the task.
asio::awaitable<Result<ToolsCatalogueView, std::string>> load_tools_catalogue(ExtToolsState& state,
                                                                             const CatalogueHooks& hooks,
                                                                             CatalogueRefresh refresh);

// The held catalogue of the production channel; none before a load.
std::optional<content_rules::ToolsManifest> held_production_catalogue(const ExtToolsState& state);
// What a block page's tool requests may act on: the held production
// catalogue when it is an accepted copy; a held one of any other origin
// (the older series' copy, the built-in one) counts as empty, with the
// flags it had. None before a load.
std::optional<content_rules::ToolsManifest> held_accepted_production_catalogue(const ExtToolsState& state);

// Whether the held catalogue still lists exactly this entry: a catalogue
// is held, it did not come from the built-in copy, and one of its tools
// equals `entry` in every field (nested records, lists and optional values
// included). An entry read from an older catalogue, or one whose tool has
// changed in any way since, is not current.
bool is_current_catalogue_entry(const ExtToolsState& state, const content_rules::ToolEntry& entry);

// The held catalogue's entries, else those the data folder holds (none:
// empty). Never fails.
std::vector<content_rules::ToolEntry> current_tool_entries(const ExtToolsState& state,
                                                           const CatalogueHooks& hooks);
// The held catalogue's switches, else those of the data folder: its
// failure is the data-folder text or the bare error-kind name.
Result<ToolFeatureFlags, std::string> current_feature_flags(const ExtToolsState& state, const CatalogueHooks& hooks);
// A copy of the held catalogue's first entry with exactly that id.
Result<content_rules::ToolEntry, std::string> cached_tool_entry(const ExtToolsState& state, std::string_view id);

// "[ridod-tidewell] tools.json: ignored optional <field> for <id>" or
// "... dropped <id> (<field>)" for one parse issue ("?" without an id).
std::string catalogue_issue_line(const content_rules::ManifestIssue& issue);

// The JSON forms the page reads.
json::Value feature_flags_value(const ToolFeatureFlags& flags);
json::Value tool_entry_value(const content_rules::ToolEntry& entry);
json::Value catalogue_view_value(const ToolsCatalogueView& view);

// The same forms as compact written text, every record's keys in the
// order the page's tool records are written (a value tree would sort
// them): the view's features, seq, source, tools, resumeTools, contract;
// each tool's id, kind, game, name, summary, ... listed, listedFrom; its
// install's gameMod, purgeOnUninstall, uninstallKey, exe, package. Keys
// of absent values are left out, never written as null.
std::string tool_entry_text(const content_rules::ToolEntry& entry);
std::string catalogue_view_text(const ToolsCatalogueView& view);

}  // namespace ridod::ext_tools

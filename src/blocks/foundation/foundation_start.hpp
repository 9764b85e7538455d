// The block foundation start: once per process, during setup, it brings up
// the app-wide tables the block hosts share, the task stores and the block
// hosts, in a fixed order. A host that cannot start is named in one log line
// and the others go on.
//
// Hosts that live in other parts of the program plug in through
// `FoundationHooks`: each hook has its fixed place in the order below, and
// an empty hook is a host that does not exist yet.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "blocks/foundation/plan_tickets.hpp"
#include "blocks/foundation/task_kinds.hpp"
#include "core/async/named_locks.hpp"

namespace ridod::blocks {

inline constexpr std::string_view preview_identifier = "com.ridod.lanternhall.tavix.preview";
inline constexpr std::string_view production_identifier = "com.ridod.tidewell";
inline constexpr std::chrono::seconds preview_permit_lifetime{604800};

// The app-wide preview state handed to block preview commands and gates.
struct BlockPreview {
  std::string preview_instance_id;
  std::filesystem::path permit_path;
  std::chrono::system_clock::time_point permit_expiry;
  std::filesystem::path preferences_folder;
  std::shared_ptr<DownloadHost> download_host;  // absent when its store failed
  bool main_mode = true;
};

struct ConfigHostState {
  std::shared_ptr<ConfigStore> store;
};
struct LogsHostState {
  std::filesystem::path data_folder;
  std::shared_ptr<LogExportStore> store;
};

// What the start registers; each is registered at most once per process.
struct FoundationState {
  std::shared_ptr<async::NamedLockTable> named_locks;
  std::shared_ptr<RegisteredOperations> config_operations;
  std::optional<std::filesystem::path> game_launch_options_folder;
  std::shared_ptr<BlockPreview> preview;
  std::shared_ptr<CacheStore> cache_store;
  std::shared_ptr<ConfigHostState> config_host;
  std::shared_ptr<LogsHostState> logs_host;
  bool managed_host = false;
};

struct FoundationHooks {
  // The local data folder (the known folder joined with the identifier,
  // checked); an error text when it cannot be resolved.
  std::function<Result<std::filesystem::path, std::string>()> resolve_data_folder;
  std::function<void(const std::filesystem::path&)> open_cloud_save_host;
  std::function<void(const std::filesystem::path&)> open_local_save_service;
  std::function<void()> start_cloud_backup_engine;
  // The two background jobs (graphics preferences, save start-up), handed
  // to the blocking pool without waiting.
  std::function<void(const std::filesystem::path&)> start_background_jobs;
  std::function<bool()> check_block_manifest;
  std::function<bool()> has_main_window;
  std::function<DownloadHostSettings(const std::filesystem::path&, const FoundationState&)> download_settings;
  // Opens the managed service and registers its host; answers its code.
  std::function<Result<void, TaskError>(const std::filesystem::path&, FoundationState&, bool not_production)>
      open_managed_host;
  // Asks the shell to set up the main window's block web view; false when
  // the request could not be delivered (then with the shell's error text).
  std::function<Result<void, std::string>()> set_up_main_block_webview;
};

// Never fails as a whole; stops early (with a log line saying why) when the
// data folder cannot be resolved, the block manifest is not accepted or the
// main window is missing.
void start_block_foundation(std::string_view app_identifier, FoundationHooks& hooks, FoundationState& state);

Result<void, TaskError> open_configuration_host(const std::filesystem::path& data_folder, FoundationState& state);
Result<void, TaskError> open_logs_host(const std::filesystem::path& data_folder, FoundationState& state);
Result<void, TaskError> open_cache_cleanup_host(const std::filesystem::path& data_folder, FoundationState& state);

}  // namespace ridod::blocks

/*
 * Brings up the block hosts in a fixed order and records what opened in the shared state. The data
 * folder comes first because later steps build their paths from it. The lock table, the services
 * and the manifest check follow, then the window check, the preview state with its download host,
 * and the task stores. An early return undoes nothing, so whatever was started before it stays up.
 */
#include "blocks/foundation/foundation_start.hpp"

#include "core/log/log.hpp"
#include "platform/system.hpp"

namespace ridod::blocks {

namespace {

void log_host_failure(std::string_view line, TaskError code) {
  log::write_log_line(std::string(line) + std::string(task_error_name(code)));
}

}  // namespace

Result<void, TaskError> open_configuration_host(const std::filesystem::path& data_folder, FoundationState& state) {
  auto store = open_config_store(data_folder);
  if (!store) return fail(store.error());
  // The store is already open at this point. A repeated call gives up the new store and answers
  // busy, leaving the registered host as it was; the two functions below work the same way.
  if (state.config_host) return fail(TaskError::busy);
  state.config_host = std::make_shared<ConfigHostState>(ConfigHostState{std::move(*store)});
  return ok;
}

Result<void, TaskError> open_logs_host(const std::filesystem::path& data_folder, FoundationState& state) {
  auto store = open_log_export_store(data_folder);
  if (!store) return fail(store.error());
  if (state.logs_host) return fail(TaskError::busy);
  state.logs_host = std::make_shared<LogsHostState>(LogsHostState{data_folder, std::move(*store)});
  return ok;
}

Result<void, TaskError> open_cache_cleanup_host(const std::filesystem::path& data_folder, FoundationState& state) {
  auto store = open_cache_cleanup_store(data_folder);
  if (!store) return fail(store.error());
  if (state.cache_store) return fail(TaskError::busy);
  state.cache_store = std::move(*store);
  return ok;
}

void start_block_foundation(std::string_view app_identifier, FoundationHooks& hooks, FoundationState& state) {
  // Only an exact match counts as preview; every other identifier takes the full start.
  const bool preview = app_identifier == preview_identifier;

  // An empty resolver becomes an ordinary failure, so both cases end in the same log line and
  // return.
  auto data_folder = hooks.resolve_data_folder ? hooks.resolve_data_folder()
                                                : Result<std::filesystem::path, std::string>(fail(std::string("no resolver")));
  if (!data_folder) {
    log::write_log_line("[blocks] block foundation not started: local data folder unavailable: " + data_folder.error());
    return;
  }
  const std::filesystem::path folder = *data_folder;

  // A table that is already there is kept, so its holders go on sharing the same locks.
  if (!state.named_locks) state.named_locks = std::make_shared<async::NamedLockTable>();
  if (hooks.open_cloud_save_host) hooks.open_cloud_save_host(folder);

  if (!preview) {
    if (hooks.open_local_save_service) hooks.open_local_save_service(folder);
    if (hooks.start_cloud_backup_engine) hooks.start_cloud_backup_engine();
    if (hooks.start_background_jobs) hooks.start_background_jobs(folder);
    // An empty check counts as a refusal, whereas the empty service hooks above are just skipped.
    const bool accepted = hooks.check_block_manifest && hooks.check_block_manifest();
    if (!accepted) {
      log::write_log_line("[blocks] block foundation stopped: block manifest not accepted");
      return;
    }
  }

  if (!hooks.has_main_window || !hooks.has_main_window()) return;

  if (!state.config_operations) state.config_operations = std::make_shared<RegisteredOperations>();
  if (!state.game_launch_options_folder) state.game_launch_options_folder = folder / "game-launch-options";

  auto block_preview = std::make_shared<BlockPreview>();
  block_preview->preview_instance_id = generate_operation_id();
  block_preview->permit_path = folder / "tavix-preview-permit";
  // The lifetime runs from this start: 604800 seconds, or seven days.
  block_preview->permit_expiry = platform::wall_now() + preview_permit_lifetime;
  block_preview->preferences_folder = folder / "block-preferences";
  block_preview->main_mode = !preview;
  DownloadHostSettings download_settings;
  if (hooks.download_settings) download_settings = hooks.download_settings(folder, state);
  // Settings that bring no locks of their own get the shared table.
  if (!download_settings.locks) download_settings.locks = state.named_locks;
  // A store that fails to open leaves download_host null, which also keeps the managed host below
  // from being opened.
  if (auto host = open_download_store(folder, std::move(download_settings), !preview)) {
    block_preview->download_host = std::move(*host);
  }
  // A preview registered earlier wins and the new one is dropped, so the code below reads
  // state.preview and not block_preview.
  if (!state.preview) state.preview = block_preview;

  if (!preview) {
    if (auto opened = open_cache_cleanup_host(folder, state); !opened) {
      log_host_failure("[blocks] cache maintenance unavailable: ", opened.error());
    }
    if (auto opened = open_configuration_host(folder, state); !opened) {
      log_host_failure("[blocks] configuration host unavailable: ", opened.error());
    }
    if (auto opened = open_logs_host(folder, state); !opened) {
      log_host_failure("[blocks] logs host unavailable: ", opened.error());
    }
    if (state.preview && state.preview->download_host) {
      // Starting from a failure makes an empty hook log the same line as a host that could not
      // open.
      Result<void, TaskError> managed = fail(TaskError::unavailable);
      if (hooks.open_managed_host) {
        // The last argument is true for every identifier but the production one.
        managed = hooks.open_managed_host(folder, state, app_identifier != production_identifier);
      }
      if (managed) {
        state.managed_host = true;
      } else {
        log_host_failure("[blocks] signed managed host unavailable: ", managed.error());
      }
    }
  }

  // Reached by preview and full starts alike, even when hosts above failed to open.
  Result<void, std::string> webview = fail(std::string("shell unavailable"));
  if (hooks.set_up_main_block_webview) webview = hooks.set_up_main_block_webview();
  if (!webview) log::write_log_line("[blocks] preview WebView unavailable: " + webview.error());
}

}  // namespace ridod::blocks

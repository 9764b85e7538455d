#include "program/signed_content/compose.hpp"

#include <chrono>
#include <span>
#include <vector>

#include "blocks/cache/cache_host.hpp"
#include "blocks/configuration/config_install_records.hpp"
#include "blocks/configuration/config_installation.hpp"
#include "blocks/configuration/config_service.hpp"
#include "blocks/foundation/foundation_start.hpp"
#include "blocks/logs/logs_host.hpp"
#include "blocks/pages/page_admission.hpp"
#include "blocks/pages/page_assets.hpp"
#include "blocks/pages/preview_page.hpp"
#include "blocks/pages/save_thumbnail.hpp"
#include "blocks/permit/preview.hpp"
#include "blocks/preferences/preferences_store.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/log/log.hpp"
#include "program/signed_content/block_page_commands.hpp"
#include "program/signed_content/program_install_lookups.hpp"
#include "program/signed_content/session_commands.hpp"
#include "program/signed_content/signed_commands.hpp"
#include "program/tools/compose.hpp"
#include "shell/core/app_context.hpp"
#include "shell/core/block_frame.hpp"
#include "shell/core/permissions.hpp"

namespace ridod::program {
namespace {

blocks::Instant block_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The mounted page of the registered block app while its permit is current.
std::optional<blocks::BlockMount> mounted_block_page(const program::SignedCommandStates& states) {
  const auto app = states.block_app();
  if (!app) return std::nullopt;
  return blocks::current_mounted_page(*app, block_now());
}

// A preview build's page (no package): its compiled-in files, with the SDK
// as "ridod.js" under the same guard as the injected copy, so it never runs
// twice.
std::span<const blocks::BuiltInPageFile> built_in_preview_files() {
  static const std::string sdk = shell::block_sdk_injection(shell::block_sdk_script);
  static const std::vector<blocks::BuiltInPageFile> files = blocks::preview_page_files(sdk);
  return files;
}

// The saves block's published slot images, read from the registry its
// thumbnail request publishes in.
const blocks::PublishedSlotImages& published_slot_images() {
  static const blocks::PublishedSlotImages store =
      blocks::published_slot_images_of(blocks::published_slot_image_registry());
  return store;
}

}  // namespace

void open_signed(ProgramContext& ctx) {
  ctx.states().signed_states = std::make_shared<program::SignedCommandStates>();
  ctx.states().sessions = std::make_shared<program::SessionCommandState>();
  ctx.states().foundation = std::make_shared<blocks::FoundationState>();
}

bool register_signed_feature(ProgramContext& ctx) {
  auto& states = ctx.states();
  return program::register_signed_commands(ctx.dispatcher(), states.signed_states, ctx.runtime()) &&
         program::register_session_commands(ctx.dispatcher(), states.sessions, ctx.runtime()) &&
         program::register_preferences_commands(ctx.dispatcher(), states.signed_states, ctx.runtime()) &&
         program::register_config_watch_commands(ctx.dispatcher(), states.signed_states, ctx.runtime(),
                                               ctx.view_scripts()) &&
         program::register_block_page_commands(ctx.dispatcher(), states.signed_states, ctx.runtime(),
                                             tools_block_catalogue(ctx));
}

void compose_sessions(ProgramContext& ctx) {
  // The cloud account generation lives in the local data folder; without
  // one no sign-in gets a generation (nothing is queued or uploaded).
  (void)ctx.states().sessions->start_sessions(
      [sink = ctx.emitter(std::string(shell::main_label))](json::Value payload) {
        sink("auth://token-rotation", std::move(payload));
      },
      ctx.folders().app_data);
}

void add_signed_foundation_hooks(ProgramContext& ctx, blocks::FoundationHooks& hooks,
                                 std::function<void()> before_block_app) {
  hooks.resolve_data_folder = [] { return fs::resolve_app_data_dir(); };
  // The accepted block manifest is loaded by the block list state; the
  // check here is the one of the identity.
  hooks.check_block_manifest = [&ctx] { return ctx.app().identifier == blocks::production_identifier; };
  hooks.has_main_window = [&ctx] { return ctx.shell().has_main_window(); };
  hooks.set_up_main_block_webview = [&ctx, before = std::move(before_block_app)]() -> Result<void, std::string> {
    const auto& local = ctx.folders().app_data;
    // The request reached the main thread; only a set-up that could not run
    // is this line. The foundation keeps its own line for an undelivered one.
    if (!local) {
      log::write_log_line("[blocks] block WebView unavailable: " + ctx.folders().app_data_error);
      return ok;
    }
    if (before) before();
    auto& states = ctx.states();
    const auto& foundation = *states.foundation;
    program::SignedBlockStart start;
    start.app_identifier = ctx.app().identifier;
    start.local_data_dir = *local;
    start.block_list_key = program::built_in_block_list_key();
    start.download_host = program::built_in_block_download_host();
    start.now = std::chrono::system_clock::now();
    start.sign_in = states.sessions->sign_in();
    // The configuration block's service is made right after the
    // foundation start from the states opened by then.
    start.hosts.configuration = foundation.config_host && foundation.config_host->store && foundation.named_locks &&
                                foundation.config_operations;
    // So is the logs block's host, on the logs store opened by then:
    // without it no page is offered its logs.
    start.hosts.logs = foundation.logs_host && foundation.named_locks;
    // And the cache block's host, on the clean-up store and lock table
    // opened by then (`compose_cache_host`): without it no GTA6 page is
    // offered the cache group and every cache call answers unavailable.
    start.hosts.cache = foundation.cache_store && foundation.named_locks;
    // The local saves block's task store; without it no page is offered
    // its save words and every save call answers unavailable.
    start.hosts.local_saves = states.local_saves != nullptr;
    // The managed mods service the foundation started: pages of the
    // managed games are offered its groups.
    start.hosts.managed = states.signed_states->managed_service() != nullptr;
    start.hosts.cloud_saves = states.cloud_host != nullptr && states.local_saves != nullptr;
    // The download store was opened before this step; the download
    // block host is started on it right after the foundation start.
    start.downloads = foundation.preview && foundation.preview->download_host;
    start.list_updated = [sink = ctx.emitter(std::string(shell::main_label))] {
      sink("block-list-updated", json::Value());
    };
    // The block scheme and the SDK script were set up with the main
    // view: signed pages may be mounted from the app's first answer.
    start.pages_mountable = ctx.shell().has_main_window();
    program::start_signed_block_app(*states.signed_states, start, &ctx.runtime());
    return ok;
  };
}

void compose_cache_host(ProgramContext& ctx) {
  // The cache block works on the store and lock table opened above; it
  // finds the page's install through the game library, the managed
  // runtime's folder in the engine's records of the local data folder,
  // and asks the process list what runs.
  const auto& foundation = *ctx.states().foundation;
  if (!foundation.cache_store || !foundation.named_locks) return;
  auto cache = std::make_shared<blocks::CacheBlockHost>();
  cache->store = foundation.cache_store;
  cache->named_locks = foundation.named_locks;
  if (const auto& local = ctx.folders().app_data) {
    cache->neighbours =
        program::program_cache_neighbours(ctx.states().signed_states, *local, ctx.folders().local_app_data);
  }
  cache->admit = blocks::admit_through_block_host_gate(ctx.states().signed_states->block_app(), block_now);
  ctx.states().signed_states->set_cache_block_host(std::move(cache));
}

void compose_logs_host(ProgramContext& ctx, blocks::logs::SaveScopeLookup save_scope) {
  // The logs block reads the runs and logs of the install the mounted
  // page names, found by the game library's finders over the page's game
  // description; an export asks where to save through the window's save
  // dialog.
  const auto& foundation = *ctx.states().foundation;
  if (!foundation.logs_host || !foundation.named_locks) return;
  auto logs = std::make_shared<blocks::logs::LogsBlockHost>();
  logs->services.store = foundation.logs_host->store;
  logs->services.named_locks = foundation.named_locks;
  logs->services.lookups = program::program_page_install_lookups(ctx.states().signed_states,
                                                               foundation.logs_host->data_folder,
                                                               ctx.folders().local_app_data);
  logs->services.lookups.find_save_scope = std::move(save_scope);
  logs->services.save_dialog =
      [&ctx](const blocks::logs::SaveDialogRequest& request) -> std::optional<blocks::logs::SaveDialogChoice> {
    auto chosen = ctx.pick_save_file(
        {request.title, request.proposed_name, request.filter_name, request.filter_extension});
    if (!chosen) return std::nullopt;
    return blocks::logs::SaveDialogChoice{chosen->kind == shell::SaveFileChoice::Kind::path
                                              ? blocks::logs::SaveDialogChoice::Kind::path
                                              : blocks::logs::SaveDialogChoice::Kind::address,
                                          std::move(chosen->text)};
  };
  logs->open_folder = ctx.folder_opener();
  ctx.states().signed_states->set_logs_block_host(std::move(logs));
}

void compose_configuration_hosts(ProgramContext& ctx) {
  // The configuration block works on the configuration task store, the
  // lock table and the plan tickets opened above. It resolves the page's
  // installation from the mounted GTA6 package and the managed engine's
  // records in the local data folder (slot binding and install ledger).
  // The running check reads the process list; the folder dialog runs on
  // the main thread while the call waits in the blocking pool.
  auto& states = ctx.states();
  const auto& foundation = *states.foundation;
  if (foundation.preview) {
    states.signed_states->set_preferences_store(
        std::make_shared<blocks::preferences::PreferencesStore>(foundation.preview->preferences_folder));
  }
  if (!foundation.config_host || !foundation.config_host->store || !foundation.named_locks ||
      !foundation.config_operations) {
    return;
  }
  const auto& local = ctx.folders().app_data;
  if (!local) return;
  auto service = std::make_shared<blocks::config::ConfigurationService>();
  service->data_folder = *local;
  service->store = foundation.config_host->store;
  service->named_locks = foundation.named_locks;
  service->operations = foundation.config_operations;
  service->admit = blocks::config::admit_configuration_through_gate(states.signed_states->block_app(), block_now);
  service->neighbours.resolve_installation =
      [resolution = blocks::config::ConfigResolveContext{
           states.signed_states->block_app(),
           blocks::config::recorded_install_sources(*local, states.signed_states->block_app())}](
          const payload::Scope& scope) { return blocks::config::resolve_config_installation(resolution, scope); };
  service->neighbours.is_game_running = [](const blocks::config::ConfigInstallation& installation) {
    return blocks::config::is_config_game_running(installation);
  };
  service->neighbours.pick_folder = [&ctx] { return ctx.pick_folder({}); };
  states.signed_states->set_config_service(std::move(service));
}

void stop_signed(ProgramContext& ctx) {
  if (ctx.states().signed_states) ctx.states().signed_states->stop_block_list();
}

void on_signed_window_event(ProgramContext& ctx, bool focus_gained) {
  (void)ctx.states().signed_states->on_window_event(ctx.runtime(), shell::main_label, focus_gained);
}

shell::BlockSchemeAnswer answer_block_scheme(ProgramContext& ctx, std::string_view method, std::string_view uri,
                                             std::optional<std::string_view> fetch_dest,
                                             std::optional<std::string_view> accept) {
  const auto page = mounted_block_page(*ctx.states().signed_states);
  std::optional<blocks::ThumbnailPage> shown;
  if (page) shown = blocks::ThumbnailPage{page->game_key, page->generation};
  // Held until the answer copied the bytes.
  const blocks::ImageBytes thumbnail = blocks::find_save_thumbnail_bytes(
      uri, blocks::resource_context_of_headers(fetch_dest, accept), shown, shell::blocks_origin,
      published_slot_images());
  std::optional<blocks::BlockAssetAnswer> thumbnail_answer;
  if (thumbnail) thumbnail_answer = blocks::thumbnail_answer(thumbnail);
  auto answer = blocks::answer_block_request(
      thumbnail_answer, page, method == "GET" ? blocks::RequestMethod::get : blocks::RequestMethod::other, uri,
      shell::blocks_origin, shell::app_origin, built_in_preview_files());
  shell::BlockSchemeAnswer out;
  out.status = static_cast<int>(answer.status);
  out.reason = std::move(answer.reason);
  out.content_type = std::move(answer.content_type);
  for (auto& [name, value] : answer.headers) out.headers.emplace_back(std::move(name), std::move(value));
  out.body.assign(reinterpret_cast<const char*>(answer.body.data()), answer.body.size());
  return out;
}

bool block_frame_navigation_allowed(const ProgramContext& ctx, std::string_view uri) {
  const auto entry =
      blocks::block_frame_entry_address(mounted_block_page(*ctx.states().signed_states), shell::blocks_origin);
  return entry && *entry == uri;
}

}  // namespace ridod::program

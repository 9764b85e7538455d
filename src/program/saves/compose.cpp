#include "program/saves/compose.hpp"

#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "blocks/cloud_saves/host/upload_worker.hpp"
#include "blocks/foundation/foundation_start.hpp"
#include "commands/sessions/sessions.hpp"
#include "blocks/game/game_host.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "core/log/log.hpp"
#include "program/saves/auto_backup_wiring.hpp"
#include "program/saves/cloud_host_commands.hpp"
#include "program/saves/cloud_launch_check.hpp"
#include "program/saves/cloud_save_commands.hpp"
#include "program/saves/cloud_start_context.hpp"
#include "program/saves/local_save_commands.hpp"
#include "program/saves/page_launch_scope.hpp"
#include "program/saves/recorded_game_root.hpp"
#include "program/saves/save_start.hpp"
#include "program/signed_content/program_install_lookups.hpp"
#include "program/signed_content/session_commands.hpp"
#include "program/signed_content/signed_commands.hpp"
#include "shell/core/permissions.hpp"

namespace ridod::program {
namespace {

blocks::saves_local::ConfirmDialog confirm_in_main_window(ProgramContext& ctx) {
  return [&ctx](const blocks::saves_local::ConfirmRequest& request) {
    return ctx.confirm({request.title, request.message, request.confirm_label});
  };
}

}  // namespace

void open_saves(ProgramContext& ctx) {
  auto& states = ctx.states();
  states.local_save_states = std::make_shared<program::LocalSaveStates>();
  // Automatic backups around GTA6 page launches, on the local saves service.
  states.auto_backups = std::make_shared<program::ProgramAutoBackups>(states.local_save_states);
  states.cloud_host_states = std::make_shared<program::CloudHostStates>();
}

bool register_saves_feature(ProgramContext& ctx) {
  auto& states = ctx.states();
  return program::register_local_save_commands(ctx.dispatcher(), states.local_save_states, ctx.runtime(),
                                             ctx.view_scripts()) &&
         program::register_cloud_host_commands(ctx.dispatcher(), states.cloud_host_states, ctx.runtime(),
                                             ctx.view_scripts()) &&
         program::register_cloud_save_commands(
             ctx.dispatcher(),
             program::CloudSaveCommandServices{program::gta6_cloud_availability_of(states.signed_states),
                                             [&ctx] { return ctx.folders().app_data; }},
             ctx.runtime());
}

void compose_cloud_availability(ProgramContext& ctx) {
  auto& states = ctx.states();
  if (!states.sessions->sessions()) return;
  program::CloudAvailabilityWatcher::Sources sources;
  sources.available = program::gta6_cloud_availability_of(states.signed_states);
  sources.identity = program::signed_in_identity_of(states.sessions->sessions());
  sources.announce = [sink = ctx.emitter(std::string(shell::main_label))](bool available) {
    sink(program::cloud_availability_event, program::cloud_availability_payload(available));
  };
  states.cloud_watcher = std::make_shared<program::CloudAvailabilityWatcher>(std::move(sources));
}

void add_saves_foundation_hooks(ProgramContext& ctx, blocks::FoundationHooks& hooks) {
  // Without the cloud-save host's task store no page is offered the
  // cloud-save words.
  hooks.open_cloud_save_host = [&ctx](const std::filesystem::path& folder) {
    ctx.states().cloud_host = blocks::cloud_host::open_cloud_host_service(folder);
    if (!ctx.states().cloud_host) log::write_log_line("[blocks] cloud save task history unavailable");
  };
}

void open_local_saves(ProgramContext& ctx) {
  if (!ctx.folders().app_data) return;
  ctx.states().local_saves = program::open_program_local_saves(*ctx.folders().app_data, ctx.states().foundation->named_locks);
}

void compose_save_code(ProgramContext& ctx) {
  program::start_save_code(ctx.runtime(), ctx.states().foundation->named_locks);
}

namespace {

program::PageLaunchSaveScopeSource program_page_launch_save_scope(ProgramContext& ctx) {
  auto& states = ctx.states();
  const auto& local = ctx.folders().app_data;
  if (!local || !states.local_saves) return {};
  return program::page_launch_save_scope_source(
      *local, program::installed_game_folder_finder(
                  program::program_page_install_sources(states.signed_states, *local, ctx.folders().local_app_data)));
}

}  // namespace

blocks::logs::SaveScopeLookup run_records_save_scope(ProgramContext& ctx) {
  return program::run_save_scope_lookup(program_page_launch_save_scope(ctx));
}

void fill_game_host_save_seams(ProgramContext& ctx, blocks::game::GameHostServices& services) {
  auto& states = ctx.states();
  const auto& foundation = *states.foundation;
  // A GTA6 page launch records its backup before the game starts.
  services.prepare_launch_backup = program::ProgramAutoBackups::launch_hook(states.auto_backups);
  // A GTA6 page launch starts on the saves its page showed.
  if (auto source = program_page_launch_save_scope(ctx)) {
    services.page_launch_save_scope = std::move(source);
    services.finish_pending_profile_restore = program::finish_page_launch_restore(states.local_saves);
  }
  // A backup whose record missed its run's end learns it from the run records.
  if (foundation.logs_host) states.auto_backups->set_run_evidence_folder(foundation.logs_host->data_folder);
  // Before a GTA6 page launch the cloud may offer a newer save.
  if (const auto& local = ctx.folders().app_data) {
    program::CloudLaunchCheckStart check;
    check.data_folder = *local;
    check.sessions = states.sessions->sessions();
    check.local_saves = states.local_saves;
    check.cloud_host = states.cloud_host_states;
    check.available = program::gta6_cloud_availability_of(states.signed_states);
    check.install =
        program::program_cloud_install_sources(states.signed_states, *local, foundation.game_launch_options_folder);
    check.signed_states = states.signed_states;
    check.locks = foundation.named_locks;
    check.host_instance = states.game_host_identity;
    check.run_in_background = ctx.blocking_runner();
    check.emit = [&ctx](const std::string& id, bool active) {
      bool delivered = false;
      ctx.shell_cell().with_host([&](shell::ShellHost& host) {
        host.emit(blocks::cloud_host::launch_check_event, blocks::cloud_host::launch_check_payload(id, active),
                  shell::main_label);
        delivered = true;
      });
      return delivered;
    };
    check.ask = [&ctx](const blocks::cloud_host::LaunchDialog& dialog) {
      return ctx.choose({dialog.title, dialog.message, dialog.buttons});
    };
    services.cloud_launch_check = program::make_cloud_launch_check(std::move(check));
  }
  // A launch's pending record carries the signed-in account where its
  // cloud hand-off may use it.
  states.auto_backups->set_signed_in_account([sessions = states.sessions->sessions()]() -> std::uint64_t {
    if (!sessions) return 0;
    const auto identity = sessions->identity();
    return identity.signed_in ? identity.account_id : 0;
  });
  // A launch's pending record carries its cloud origin, built under the
  // sign-in and the machine's cloud account generation.
  states.auto_backups->set_origin_session(program::program_origin_session(
      states.sessions->sessions(), states.sessions->cloud_accounts(), states.game_host_identity));
  // A VevidovORO launch waiting for a running restore tells the page.
  states.auto_backups->set_event_sink(ctx.emitter(std::string(shell::main_label)));
}

void compose_saves(ProgramContext& ctx) {
  auto& states = ctx.states();
  const auto& foundation = *states.foundation;
  const auto& local = ctx.folders().app_data;
  // The local saves block: calls admitted through the block host gate,
  // the page's GTA6 installation from the managed engine's records,
  // confirmations in the main window's dialog.
  if (states.local_saves && local) {
    program::LocalSaveStart start;
    start.local_data_dir = *local;
    start.app = states.signed_states->block_app();
    start.preview_identity = states.game_host_identity;
    start.game_pages = states.game_host_slot;
    start.confirm = confirm_in_main_window(ctx);
    start.pick_folder = [&ctx](const blocks::saves_local::FolderPickRequest& request) {
      return ctx.pick_folder({request.title, request.start});
    };
    start.game_used = [sink = ctx.emitter(std::string(shell::main_label))](const std::string& game_key) {
      sink("block-game-used", json::Value(game_key));
    };
    // Settled GTA6 run snapshots go to the cloud upload queue.
    program::CloudUploadStart uploads{*local, states.sessions->sessions(), {}, states.local_saves,
                                    start.preview_identity,
                                    program::program_cloud_install_sources(states.signed_states, *local)};
    uploads.run_job = ctx.blocking_runner();
    uploads.available = program::gta6_cloud_availability_of(states.signed_states);
    states.cloud_uploads = program::start_program_cloud_uploads(*states.auto_backups, std::move(uploads));
    if (states.cloud_watcher) {
      states.cloud_watcher->set_upload_pass(program::program_upload_pass(states.cloud_uploads, ctx.runtime()));
    }
    program::ProgramAutoBackups::serve_saves_page(states.auto_backups, *states.local_saves);
    program::start_program_local_saves(*states.local_save_states, states.local_saves, ctx.runtime(), std::move(start));
    // Runs a stopped program left are backed up now, off the main thread,
    // and the work folders of restores cut off at their finish go.
    ctx.post_blocking([backups = states.auto_backups] { (void)backups->take_up_left_records(); });
    ctx.post_blocking([service = states.local_saves] { (void)blocks::saves_local::finish_cut_off_restores(*service); });
  }
  // The cloud-save block: calls admitted through the same gate, the page's
  // GTA6 installation through the local saves service, trash confirmations
  // in the main window's dialog.
  if (states.cloud_host && states.local_saves) {
    program::CloudHostStart start;
    start.app = states.signed_states->block_app();
    start.sessions = states.sessions->sessions();
    start.local_saves = states.local_saves;
    start.confirm = confirm_in_main_window(ctx);
    start.run_job = ctx.blocking_runner();
    if (local) {
      start.install =
          program::program_cloud_install_sources(states.signed_states, *local, foundation.game_launch_options_folder);
    }
    start.signed_states = states.signed_states;
    start.host_instance = states.game_host_identity;
    program::start_program_cloud_host(*states.cloud_host_states, states.cloud_host, std::move(start));
  }
}

void stop_saves(ProgramContext& ctx) {
  if (ctx.states().cloud_uploads) ctx.states().cloud_uploads->stop();
  ctx.states().cloud_watcher.reset();
}

}  // namespace ridod::program

/*
 * Carries a game page's call to the block host and supplies the callbacks that host works with.
 * `desktop_game_host_services` fills one services object, and `GameBlockStates` holds the current
 * one beside a slot that stays the same for its whole life. A call is checked on the dispatching
 * thread, then run on the blocking pool with the slot and the services held at that moment, and
 * answered from there through its resolver. Graphics preferences are handled beside this: a sweep
 * at start, and a sweep plus a write when `prefer_discrete_gpu` is called.
 */
#include "program/game/game_block_commands.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include <asio/post.hpp>

#include "blocks/game/game_host.hpp"
#include "blocks/game/gpu_preference.hpp"
#include "blocks/pages/hardware_facts.hpp"
#include "core/log/log.hpp"
#include "commands/launch/launch_target.hpp"
#include "core/async/runtime.hpp"
#include "core/crypto/random_id.hpp"
#include "core/fs/data_dirs.hpp"
#include "games/slots/gta6_slots.hpp"
#include "platform/system.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/process_list.hpp"
#include "program/context/page_calls.hpp"
#include "program/signed_content/block_caller.hpp"
#include "program/game/managed_runtime_facts.hpp"
#include "program/signed_content/signed_commands.hpp"

namespace ridod::program {
using shell::CommandCall;
using shell::command_argument;
using shell::Dispatcher;
namespace {

// Errors of the block host reach the page in the form `write_game_block_error` gives them;
// envelope and argument errors are passed on as they stand.
json::Value game_rejection(const blocks::game::GameBlockError& error) {
  return blocks::game::write_game_block_error(error);
}

}  // namespace

bool has_hybrid_gpus(const blocks::AdapterList& list) {
  // Both flags must be set by the end: an integrated adapter followed by a discrete one gives
  // true, while two discrete ones, a single adapter or an empty list give false.
  bool integrated = false;
  bool discrete = false;
  for (const auto& adapter : list.adapters) {
    integrated = integrated || adapter.kind == blocks::GpuKind::integrated;
    discrete = discrete || adapter.kind == blocks::GpuKind::discrete;
  }
  return integrated && discrete;
}

namespace {

// The sweep on the blocking pool, nobody waiting, then on a hybrid machine
// the discrete adapter for the program in its canonical folder.
void prefer_discrete_gpu_for(async::Runtime& runtime, const std::filesystem::path& program) {
  auto data = fs::resolve_local_data_dir();
  if (!data) return;
  auto hives = blocks::game::gpu_preference_hives_of(*data);
  // Only the sweep is queued; the adapter check and the write below run on the caller's thread.
  // The queued work holds its own copies of the hives and the folder, because this function may
  // return before it starts.
  asio::post(runtime.blocking_executor(),
             [hives, folder = *data] { blocks::game::sweep_vantle_gpu_preferences(hives, folder); });
  if (!has_hybrid_gpus(blocks::list_display_adapters("/sys"))) return;
  // `/opt/v/run` gives `/opt/v`; a bare name such as `run` has no parent path and is passed on
  // unchanged.
  const auto parent = program.has_parent_path() ? program.parent_path() : program;
  auto canonical = fs::canonicalize_real_directory(parent);
  if (!canonical) {
    log::write_log_line("[blocks] could not set the Vantle graphics preference: " + canonical.error().display());
    return;
  }
  // The preference is written for `vantle.exe` in that folder, whatever file name `program` had. A
  // failure is only logged: nothing is returned, so the caller goes on without hearing of it.
  auto applied = blocks::game::apply_vantle_gpu_preference(hives, *data, *canonical / "vantle.exe");
  if (!applied) log::write_log_line("[blocks] could not set the Vantle graphics preference: " + applied.error().message);
}

}  // namespace

void start_gpu_preference_sweep(async::Runtime& runtime) {
  auto data = fs::resolve_local_data_dir();
  if (!data) return;
  asio::post(runtime.blocking_executor(), [folder = *data] {
    blocks::game::sweep_vantle_gpu_preferences(blocks::game::gpu_preference_hives_of(folder), folder);
  });
}

GameBlockStates::GameBlockStates() : slot_(std::make_shared<blocks::game::GameHostSlot>()) {
  // The preview host's identity: one random text per run, so a scope
  // recorded in one run never matches in the next.
  auto identity = crypto::random_hex_id();
  slot_->preview_identity = identity ? std::move(*identity) : std::string("preview");
}

// Swaps only the pointer. A call that already took the former services keeps them alive through
// its own pointer and finishes with them.
void GameBlockStates::set_services(std::shared_ptr<const blocks::game::GameHostServices> services) {
  std::lock_guard lock(mutex_);
  services_ = std::move(services);
}

std::shared_ptr<const blocks::game::GameHostServices> GameBlockStates::services() const {
  std::lock_guard lock(mutex_);
  // While no services are set, one shared default object is returned, so a caller gets a valid
  // pointer and finds the members in their default state.
  if (services_) return services_;
  static const auto none = std::make_shared<const blocks::game::GameHostServices>();
  return none;
}

std::shared_ptr<const blocks::game::GameHostServices> desktop_game_host_services(
    std::shared_ptr<async::NamedLockTable> coordinator, std::optional<std::filesystem::path> launch_options_folder,
    async::Runtime& runtime,
    std::function<void(std::string_view event, json::Value payload)> emit_to_main) {
  auto services = std::make_shared<blocks::game::GameHostServices>();
  services->find_installs = [](const blocks::game::GameDescription& description) {
    return blocks::game::discover_description_installs(description);
  };
  services->snapshot_processes = [] { return platform::snapshot_running_processes(); };
  services->windows = platform::x11_window_system();
  services->ports = launch::desktop_launch_ports();
  services->coordinator = std::move(coordinator);
  // The store is made only when a folder is given; otherwise `saved_options` keeps its default
  // value.
  if (launch_options_folder) {
    services->saved_options = std::make_shared<launch::SavedOptionsStore>(std::move(*launch_options_folder));
  }
  // An empty `emit_to_main` drops the event here, where calling it would throw
  // `std::bad_function_call`.
  services->announce_game_used = [emit_to_main](std::string_view game_key) {
    if (emit_to_main) emit_to_main("block-game-used", json::Value(game_key));
  };
  services->folder_search = [emit_to_main](const blocks::game::GameDescription& description,
                                           const blocks::game::ScanArgs& args,
                                           const std::function<bool()>& mount_current) {
    return blocks::game::run_block_folder_search(description, args, mount_current, emit_to_main);
  };
  // A GTA6 installation's slot, as the managed mods service claimed it.
  services->managed_slot = [](std::string_view install_id,
                              const std::filesystem::path& game_root) -> std::optional<std::filesystem::path> {
    // Both folders are resolved anew at each call, and lacking either one leaves the slot unknown.
    auto app_data = fs::resolve_local_data_dir();
    auto local_app_data = platform::local_app_data_folder();
    if (!app_data || !local_app_data) return std::nullopt;
    return games::resolve_gta6_slot_folder(*app_data, *local_app_data, game_root, install_id,
                                           games::slot_build_of(fs::app_identifier));
  };
  // The runtime channel of a slot, as the managed engine recorded its
  // runtime there.
  services->managed_runtime_channel = [](std::string_view install_id,
                                         const std::filesystem::path& slot) -> std::optional<launch::ChannelRecord> {
    auto app_data = fs::resolve_local_data_dir();
    if (!app_data) return std::nullopt;
    return recorded_runtime_channel(*app_data, install_id, slot);
  };
  // The runtime is held by reference here and in `run_in_background`, so it must outlive the
  // services and every copy of these callbacks.
  services->prefer_discrete_gpu = [&runtime](const std::filesystem::path& program) {
    prefer_discrete_gpu_for(runtime, program);
  };
  services->run_in_background = [&runtime](std::function<void()> work) {
    asio::post(runtime.blocking_executor(), std::move(work));
  };
  return services;
}

bool register_game_block_commands(Dispatcher& d, std::shared_ptr<SignedCommandStates> states,
                                  std::shared_ptr<GameBlockStates> games, async::Runtime& runtime) {
  return d.register_deferred_command("block_preview_game", [states, games, &runtime](CommandCall call) {
    // Each check that fails rejects and returns at once, so the resolver is answered a single time
    // and nothing has been queued by then.
    auto envelope = program::read_page_call(call, {});
    if (!envelope) return call.resolver.reject(envelope.error());
    auto settings = command_argument<json::Value>(call, "settings");
    if (!settings) return call.resolver.reject(settings.error());
    auto request = command_argument<json::Value>(call, "request");
    if (!request) return call.resolver.reject(request.error());
    auto app = states->block_app();
    if (!app) {
      return call.resolver.reject(
          game_rejection(blocks::game::block_error(payload::ErrorCode::unavailable, "preview is unavailable")));
    }
    // The caller is judged before any work is posted, so a call from elsewhere takes no place on
    // the blocking pool.
    if (!blocks::is_main_app_origin_caller(*app, block_caller_view(call.caller))) {
      return call.resolver.reject(game_rejection(blocks::game::block_error(
          payload::ErrorCode::not_permitted, "game command requires the preview host")));
    }
    // The work owns all it needs, since `call` may be gone when it runs: the app is moved in and
    // kept alive until the answer, and the resolver is copied because the rejections above use it
    // through `call`.
    asio::post(runtime.blocking_executor(),
               [app = std::move(app), games, generation = envelope->generation, page_sha256 = std::move(envelope->page_sha256),
                settings = std::move(*settings), request = std::move(*request), resolver = call.resolver] {
                 // An exception leaving the posted work would skip the resolver and leave the page
                 // waiting, so it is turned into a `failed` rejection.
                 try {
                   // The time is taken when the work starts, not when the call arrived, so waiting
                   // in the pool's queue does not age it. The cast fixes the unit, as the tick of
                   // `system_clock` differs between standard libraries.
                   const auto now =
                       std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
                   auto answer = blocks::game::run_game_block_call(*app, games->slot(), games->services(),
                                                                   generation, page_sha256, settings, request, now);
                   if (!answer) return resolver.reject(game_rejection(answer.error()));
                   resolver.resolve(std::move(*answer));
                 } catch (const std::exception&) {
                   resolver.reject(game_rejection(
                       blocks::game::block_error(payload::ErrorCode::failed, "native game worker failed")));
                 }
               });
  });
}

}  // namespace ridod::program

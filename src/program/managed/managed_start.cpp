/*
 * Opens the managed service at most once per SignedCommandStates and gives the rest of the program
 * two probes into it. start_managed_service first fills a set of hooks from the caller's parts and
 * the program's own lookups, then moves them into the opened service, puts the service into the
 * states and wakes it; that order matters, as a hook set later would not reach the service. The
 * states own the service, so the probes and the mounted-page lookup hold the states weakly and
 * lock them anew on each call. A probe that finds no service answers as if nothing was
 * interrupted.
 */
#include "program/managed/managed_start.hpp"

#include <cstdlib>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "blocks/game/game_host.hpp"
#include "blocks/game/gpu_preference.hpp"
#include "blocks/pages/hardware_facts.hpp"
#include "blocks/managed/engine/managed_paths.hpp"
#include "blocks/managed/frame/managed_service.hpp"
#include "commands/community_mods/operation/mod_operations.hpp"
#include "core/async/runtime.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/log/log.hpp"
#include "games/slots/gta6_slots.hpp"
#include "program/managed/managed_components.hpp"
#include "program/managed/managed_repair.hpp"
#include "platform/fs.hpp"
#include "platform/process_list.hpp"
#include "platform/system.hpp"
#include "program/managed/managed_library_hooks.hpp"
#include "program/saves/save_start.hpp"
#include "program/signed_content/program_install_lookups.hpp"
#include "program/signed_content/signed_commands.hpp"

namespace ridod::program {

Result<void, payload::TaskError> start_managed_service(std::shared_ptr<SignedCommandStates> states,
                                                       const std::filesystem::path& data_folder,
                                                       async::Runtime& runtime, ManagedStartParts parts) {
  // A second start on the same states ends here with busy, before any hook is built or folder
  // looked up.
  if (states->managed_service()) return fail(payload::TaskError::busy);
  std::filesystem::path local_app_data;
  // An unknown folder does not stop the start: the path stays empty, and slot_context below turns
  // that into "no slot".
  if (auto folder = platform::local_app_data_folder()) local_app_data = *folder;
  const auto lookups = program_page_install_lookups(states, data_folder, local_app_data);
  managed::ManagedServiceHooks hooks;
  // The service gets the game folder alone out of the found installation; the finder's own error
  // is passed on unchanged.
  hooks.find_install_root = [lookups](const payload::Scope& scope) -> Result<std::filesystem::path, payload::TaskError> {
    if (!lookups.find_install) return fail(payload::TaskError::unavailable);
    auto found = lookups.find_install(scope);
    if (!found) return fail(found.error());
    return found->game_root;
  };
  hooks.game_idle = [](const managed::ManagedInstallContext& context) {
    return managed::no_game_process_below(context.layout.root);
  };
  // The main window takes the game key itself, as every other sender
  // names it; only the two managed games are announced.
  hooks.game_used = [emit = parts.emit_main](const std::string& game_key) {
    if (!emit || (game_key != "pbz" && game_key != "gta6")) return;
    emit("block-game-used", json::Value(game_key));
  };
  hooks.open_folder = parts.open_folder;
  // The community-mods operations' own slot: a managed write into a "pbz"
  // game never runs beside one of them.
  hooks.begin_mod_operation = []() -> std::optional<std::shared_ptr<void>> {
    // The guard moves to the heap and leaves as a shared_ptr<void>, which still destroys it as a
    // Guard. It therefore lives until the last copy of the pointer is dropped; nullopt means the
    // slot could not be taken.
    auto taken = mod_operations::mod_operation_slot().try_take();
    if (!taken) return std::nullopt;
    return std::shared_ptr<void>(std::make_shared<mod_operations::ModOperationSlot::Guard>(std::move(*taken)));
  };
  // Slots lie beside the game folder or below LocalAppData; their bindings
  // are in the local data folder.
  hooks.slot_context = [local_app_data](const std::filesystem::path& game_root,
                                        const std::string& install_id) -> std::optional<games::SlotContext> {
    // The data folder is resolved again on each call, while LocalAppData is the value captured at
    // the start.
    auto app_data = fs::resolve_local_data_dir();
    if (!app_data || local_app_data.empty()) return std::nullopt;
    return games::build_slot_context(*app_data, local_app_data, game_root, install_id,
                                     games::slot_build_of(fs::app_identifier));
  };
  // The preference records and the program's own hives are in the local
  // data folder, as the managed start that set the preference found them.
  hooks.forget_gpu_preference = [](const std::filesystem::path& runtime_root) {
    auto data = fs::resolve_local_data_dir();
    if (!data) return;
    blocks::game::remove_vantle_gpu_preference(blocks::game::gpu_preference_hives_of(*data), *data, runtime_root);
  };
  hooks.repair = [vc_runtime = parts.vc_runtime, window = parts.main_window_available](
                     const managed::ManagedInstallContext& context, managed::RepairKind kind,
                     const std::function<bool()>& still_current) -> Result<std::string, payload::TaskError> {
    // The runtime parts are asked for at each repair, not once at the start. Without that function
    // a default ManagedVcRuntime goes in, which has neither seams nor a download to offer.
    return run_managed_component_repair(context, kind, still_current, vc_runtime ? vc_runtime() : ManagedVcRuntime{},
                                        window);
  };
  // A shared pointer here would close a ring from the states to the service, to its hooks and back
  // to the states, and none of them would be freed. Asking the states on each call also lets a
  // page mounted after the start be seen.
  const auto app = [weak = std::weak_ptr<SignedCommandStates>(states)]() -> std::shared_ptr<const blocks::BlockApp> {
    const auto held = weak.lock();
    return held ? held->block_app() : nullptr;
  };
  // The offered components' source is made once, here, from the page lookup; the Visual C++ seams
  // are fetched anew for each reading.
  hooks.components = [vc_runtime = parts.vc_runtime, offered = managed::offered_runtime_components(app)](
                         const managed::ManagedInstallContext& context,
                         const std::function<bool()>& still_current) {
    ManagedComponentsSources sources;
    sources.vc_runtime = (vc_runtime ? vc_runtime() : ManagedVcRuntime{}).seams;
    sources.adapters = [] { return blocks::list_display_adapters("/sys"); };
    sources.offered_runtimes = offered;
    return read_managed_components(context, sources, still_current);
  };
  hooks.signed_out = parts.signed_out;
  hooks.local_backup_folders = parts.local_backup_folders;
  // The program's local saves, refreshed on the runtime's own tasks; the
  // runtime outlives the managed service it serves.
  hooks.refresh_local_saves = [&runtime, data_folder] { (void)start_local_saves_refresh(runtime, data_folder); };
  // The game's LocalAppData is the Wine prefix's, for the user Wine runs as.
  hooks.local_app_data = []() -> std::optional<std::filesystem::path> {
    // With USER set to "player" the folder is "drive_c/users/player/AppData/Local" below the
    // prefix. An unset or empty USER gives none, since the path would otherwise lose its user
    // part. The last component is looked at without following links, so a link in its place gives
    // none too.
    const char* user = std::getenv("USER");
    if (user == nullptr || *user == '\0') return std::nullopt;
    const auto folder = platform::default_wine_prefix() / "drive_c" / "users" / user / "AppData" / "Local";
    auto status = platform::metadata_no_follow(folder);
    if (!status || !status->is_directory()) return std::nullopt;
    return folder;
  };
  // The service is kept by the states: the hooks hold them weakly.
  managed::install_managed_library_hooks(hooks, app, data_folder);
  // Passes run on the blocking pool in both branches. A zero delay posts at once; any other delay
  // goes through a timer whose handler does nothing but post, so a long pass does not hold the
  // runtime's own executor.
  hooks.post_pass = [&runtime](std::chrono::milliseconds delay, std::function<void()> pass) {
    if (delay.count() == 0) {
      asio::post(runtime.blocking_executor(), std::move(pass));
      return;
    }
    // The handler keeps a copy of this pointer. Without it the timer would be destroyed when the
    // hook returns, which cancels the wait, and the pass would be dropped by the error check
    // below.
    auto timer = std::make_shared<asio::steady_timer>(runtime.executor(), delay);
    timer->async_wait([timer, &runtime, pass = std::move(pass)](const std::error_code& error) mutable {
      if (!error) asio::post(runtime.blocking_executor(), std::move(pass));
    });
  };
  // On failure the states still hold no service, so a later start is not refused as busy.
  auto service = managed::open_managed_service(data_folder, std::move(hooks));
  if (!service) return fail(service.error());
  // Set before the wake, so that the probes can already find the service when the first pass runs.
  states->set_managed_service(*service);
  // The first pass settles tasks a restart cut off.
  (*service)->wake();
  return ok;
}

std::function<bool(std::string_view install_id)> managed_install_unfinished_probe(
    std::shared_ptr<SignedCommandStates> states) {
  return [weak = std::weak_ptr<SignedCommandStates>(states)](std::string_view install_id) {
    const auto held = weak.lock();
    const auto service = held ? held->managed_service() : nullptr;
    if (!service || install_id.empty()) return false;
    // The game folder is not known here, so the layout gets an empty root; it serves only to name
    // the installation's folder below the data folder.
    const auto layout = managed::layout_for_game("gta6", std::filesystem::path());
    if (!layout) return false;
    const auto journal = managed::managed_install_folder(service->data_folder, *layout, install_id) / "active.json";
    auto status = platform::metadata_no_follow(journal);
    // Only a plain "not found" counts as finished. A journal that is there, or one whose status
    // cannot be read, such as for a denied permission, counts as unfinished.
    return status.has_value() || !status.error().is_not_found();
  };
}

std::function<blocks::game::ManagedInterruption(std::string_view install_id)> managed_install_interruption_probe(
    std::shared_ptr<SignedCommandStates> states) {
  using blocks::game::ManagedInterruption;
  // Unlike the probe above, which only looks for the journal, this call has the service act on the
  // interrupted change, so it can take longer and change files.
  return [weak = std::weak_ptr<SignedCommandStates>(states)](std::string_view install_id) {
    const auto held = weak.lock();
    const auto service = held ? held->managed_service() : nullptr;
    if (!service || install_id.empty()) return ManagedInterruption::none;
    switch (managed::settle_interrupted_install(*service, "gta6", install_id)) {
      case managed::InterruptedInstall::none: return ManagedInterruption::none;
      case managed::InterruptedInstall::unfinished: return ManagedInterruption::unfinished;
      case managed::InterruptedInstall::files_in_use: return ManagedInterruption::files_in_use;
    }
    // Reached only by a value outside the three cases; it is reported as unfinished rather than as
    // nothing left.
    return ManagedInterruption::unfinished;
  };
}

}  // namespace ridod::program

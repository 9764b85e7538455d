/*
 * Puts the local saves service behind the page's save commands and gives it the functions it needs
 * from the rest of the program. The service is opened over its task store first; the start step
 * then fills in its admission check and its neighbours, and hands it to the shared state as its
 * last act. The command handlers look the service up in that state on each call, so they can be
 * registered earlier and answer "unavailable" until it is there. The neighbours share one set of
 * install lookups, one machine reader and one fallback to the recorded slot, which lets the save
 * root and the game-running check follow the same order of sources.
 */
#include "program/saves/local_save_commands.hpp"

#include <atomic>

#include <asio/post.hpp>

#include "blocks/configuration/config_install_records.hpp"
#include "blocks/download/staging.hpp"
#include "blocks/configuration/config_installation.hpp"
#include "blocks/game/game_host.hpp"
#include "blocks/signed_host/admission.hpp"
#include "content_rules/address_rules.hpp"
#include "core/async/runtime.hpp"
#include "core/async/spawn.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "program/context/page_calls.hpp"
#include "saves/tool/save_tool_install.hpp"
#include "program/signed_content/block_caller.hpp"
#include "shell/core/ipc.hpp"
#include "program/signed_content/logs_install_lookups.hpp"
#include "program/saves/recorded_game_root.hpp"
#include "blocks/pages/save_thumbnail.hpp"
#include "core/crypto/random_id.hpp"
#include "shell/core/app_context.hpp"
#include "discovery/path_helpers.hpp"
#include "games/slots/gta6_slots.hpp"
#include "blocks/saves/local/gta6_profiles.hpp"
#include "blocks/saves/local/restore_resume.hpp"
#include "commands/cloud_save_settings/cloud_save_settings.hpp"

namespace ridod::program {
using shell::CommandAnswer;
using shell::CommandCall;
using shell::Resolver;
using shell::open_watch_channel;
using shell::Dispatcher;
using shell::blocks_origin;
namespace {

namespace local = blocks::saves_local;

// Starts the page's save watch and answers the command with its id or
// the error reply.
asio::awaitable<void> answer_save_watch(async::Runtime& runtime, std::shared_ptr<local::LocalSaveService> service,
                                        local::SavePageCall page, local::SaveWatchChannel channel, Resolver resolver) {
  // The parameters are taken by value and moved on from the coroutine's own frame, because the
  // command handler that spawned it has returned by the time the watch starts. The runtime is only
  // a reference and has to outlive the coroutine.
  auto id = co_await local::start_save_watch(runtime, std::move(service), std::move(page), std::move(channel));
  if (!id) {
    resolver.reject(local::local_save_error_value(id.error()));
    co_return;
  }
  resolver.resolve(json::Value(std::move(*id)));
}
using payload::TaskError;

}  // namespace

// Joins the save library of one version with the artifacts of the whole description. A version id
// that is not in the description gives an empty list, not an error.
std::vector<local::SaveLibraryItem> gta6_save_library_items(const content_rules::GameDescription& description,
                                                            const std::string& version_id) {
  std::vector<local::SaveLibraryItem> items;
  for (const auto& version : description.versions) {
    // The loop does not stop at the first match, so two versions with the same id would both add
    // their entries, in the description's order.
    if (version.versionId != version_id) continue;
    for (const auto& entry : version.saveLibrary) {
      local::SaveLibraryItem item;
      item.node_id = entry.nodeId;
      item.artifact_id = entry.artifactId;
      item.title = entry.title;
      item.mission_title = entry.missionTitle;
      // Written only when the description declares a progress, so an undeclared one is left at the
      // item's default and is not set from a made-up value.
      if (entry.progressPercent) item.progress_percent = entry.progressPercent->value;
      // The first resource of that id in "zip" form; others are passed over.
      for (const auto& artifact : description.artifacts) {
        // All three tests must hold. With artifacts a1 (resource, "7z"), a1 (resource, "zip") and
        // a1 (resource, "zip") again, an entry naming a1 passes over the first, takes the second
        // and never reaches the third.
        if (artifact.artifactId != entry.artifactId || artifact.purpose != content_rules::ArtifactPurpose::resource ||
            artifact.format != "zip")
          continue;
        item.archive = local::SaveLibraryArchive{artifact.artifactId, artifact.version, artifact.sha256, artifact.size};
        break;
      }
      // Added even when no artifact matched: the entry keeps its titles and progress, and its
      // archive stays as the item was constructed.
      items.push_back(std::move(item));
    }
  }
  return items;
}

// The first service set stays for good, and later calls change nothing. A null service leaves the
// place open for a later one.
void LocalSaveStates::set_service(std::shared_ptr<local::LocalSaveService> service) {
  std::lock_guard lock(mutex_);
  if (!service_) service_ = std::move(service);
}

// Returns a copy of the shared pointer taken under the lock, so the caller holds the service alive
// after the lock is released.
std::shared_ptr<local::LocalSaveService> LocalSaveStates::service() const {
  std::lock_guard lock(mutex_);
  return service_;
}

bool register_local_save_commands(Dispatcher& d, std::shared_ptr<LocalSaveStates> states, async::Runtime& runtime,
                                  RunSaveScript run_in_view) {
  // Gathered with &= and not &&, so each command is still registered after an earlier one was
  // refused; the result is true only when all were accepted.
  bool all = true;
  all &= d.register_deferred_command("block_preview_save", [states, &runtime](CommandCall call) {
    auto envelope = program::read_page_call(
        call, {program::PageField::seq, program::PageField::install_id, program::PageField::request});
    if (!envelope) return call.resolver.reject(envelope.error());
    // Looked up per call and not captured at registration, since the service is set only when the
    // local saves start.
    auto service = states->service();
    if (!service) return call.resolver.reject(local::local_save_error_value(TaskError::unavailable));
    // The page hash and install id are moved out of the envelope here and its request further
    // down. These are separate fields, so the envelope must not be read for them again after this
    // point.
    local::SavePageCall page{block_caller_view(call.caller), envelope->generation, std::move(envelope->page_sha256),
                             std::move(envelope->install_id)};
    // The save call is made inside the posted function, which owns the service pointer, the page
    // and the request; nothing in it refers to this handler's locals.
    program::post_page_call(
        runtime, call.resolver,
        [service, page = std::move(page), request = std::move(envelope->request)]() -> Result<json::Value, json::Value> {
          auto answer = local::handle_local_save_call(service, page, request);
          if (!answer) return fail(local::local_save_error_value(answer.error()));
          return std::move(*answer);
        },
        local::local_save_error_value(TaskError::failed));
  });
  all &= d.register_deferred_command("block_preview_save_watch", [states, &runtime,
                                                                 run_in_view](CommandCall call) {
    auto envelope = program::read_page_call(call, {program::PageField::seq, program::PageField::install_id});
    if (!envelope) return call.resolver.reject(envelope.error());
    // Opened before the service is looked up, so a call with an unusable channel gets the
    // channel's error even while the service is unavailable.
    auto opened = open_watch_channel(call, run_in_view);
    if (!opened) return call.resolver.reject(opened.error());
    auto service = states->service();
    if (!service) return call.resolver.reject(local::local_save_error_value(TaskError::unavailable));
    // The row sender below captures its own copy of this handle, so rows can still be sent after
    // the handler has returned.
    auto channel = std::move(*opened);
    const local::SavePageCall page{block_caller_view(call.caller), envelope->generation, std::move(envelope->page_sha256),
                                   std::move(envelope->install_id)};
    // The watch may wait for the install's lock: it answers when it has
    // started, from a task of the runtime.
    auto handle = async::spawn(runtime.executor(),
                               answer_save_watch(runtime, std::move(service), page,
                                                 [channel](const json::Value& row) { return channel->send(row); },
                                                 call.resolver));
    (void)handle;  // detached: it answers the call once
  });
  all &= d.register_command("block_preview_save_unwatch", [states](const CommandCall& call) -> CommandAnswer {
    auto id = command_argument<std::string>(call, "subscriptionId");
    if (!id) return fail(id.error());
    // This command takes a bare subscription id and reads no page envelope, so the caller is
    // tested here: both the main window's label and the app's own origin are required. A missing
    // id is reported before this test.
    if (call.caller.label != "main" || call.caller.frame_origin != blocks::app_origin)
      return fail(local::local_save_error_value(TaskError::not_permitted));
    auto service = states->service();
    if (!service) return fail(local::local_save_error_value(TaskError::unavailable));
    auto removed = local::unwatch_save_subscription(*service, *id);
    if (!removed) return fail(local::local_save_error_value(removed.error()));
    return json::Value();
  });
  return all;
}

std::shared_ptr<local::LocalSaveService> open_program_local_saves(const std::filesystem::path& local_data_dir,
                                                                  std::shared_ptr<async::NamedLockTable> locks) {
  // Without a store or a lock table there is no service. The null result is passed on as it is:
  // the start step returns at once for it, and the save commands go on answering "unavailable".
  auto store = blocks::open_save_store(local_data_dir);
  if (!store || !locks) {
    log::write_log_line("[blocks] local save task history unavailable");
    return nullptr;
  }
  return local::open_local_save_service(local_data_dir, std::move(*store), std::move(locks));
}

void start_program_local_saves(LocalSaveStates& states, std::shared_ptr<local::LocalSaveService> service,
                               async::Runtime& runtime, LocalSaveStart start) {
  // Leaves the shared state unset, so nothing half-configured can be reached by a command.
  if (!service) return;
  service->admit = local::admit_local_saves_through_gate(
      start.app,
      [] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); },
      // Held weakly: the game page's host reaches the local saves, so a
      // strong hold here would keep both alive for ever.
      [weak_pages = std::weak_ptr<blocks::game::GameHostSlot>(start.game_pages)](
          const std::string& game_key, std::uint32_t generation,
          const std::string& install_id) -> Result<void, TaskError> {
        // Fails once the game pages' host is gone, and the call is then refused, since the page's
        // selected installation can no longer be checked.
        const auto pages = weak_pages.lock();
        if (!pages) return fail(TaskError::unavailable);
        RIDOD_TRY(blocks::game::check_selected_installation(*pages, game_key, generation, install_id));
        return ok;
      });
  // Filled here and used twice below, first copied from and then moved; the start's app and data
  // folder are copied, because later closures need them too.
  PageInstallSources installs;
  installs.block_app = [app = start.app] { return app; };
  installs.find_installs = start.find_installs ? std::move(start.find_installs)
                                                : [](const blocks::game::GameDescription& description) {
                                                    return blocks::game::discover_description_installs(description);
                                                  };
  installs.data_folder = start.local_data_dir;
  // One reader shared by the neighbour of that name, the import search and the VevidovORO save
  // root. It is a function and not a stored machine, so each use asks again; a null answer has to
  // be handled by each.
  std::function<std::shared_ptr<const discovery::DiscoveryMachine>()> steam_machine =
      start.steam_machine ? std::move(start.steam_machine)
                          : [] { return discovery::read_discovery_machine(); };
  service->neighbours.steam_machine = steam_machine;
  // The GTA6 import search: the environment first, then what the prefix
  // gives its Windows programs; Windows paths through its drive table.
  service->neighbours.import_machine = [steam_machine]() -> local::ImportMachine {
    // Both lookups below hold this one reading, so the environment and the drive table come from
    // the same state of the machine. With no machine the import search gets neither lookup.
    auto machine = steam_machine();
    if (!machine) return {};
    local::ImportMachine import;
    import.environment = [machine](std::string_view name) { return machine->env_var(name); };
    import.native_path = [machine](std::string_view text) -> std::optional<std::filesystem::path> {
      // Only drive paths go through the drive table. Of other text, an absolute path such as
      // /home/u/saves is kept as it is, and a relative one such as saves/u gives none, because it
      // would depend on the program's working folder.
      if (discovery::is_windows_drive_path(text)) return discovery::map_windows_path(*machine, text);
      std::filesystem::path path(text);
      if (!path.is_absolute()) return std::nullopt;
      return path;
    };
    return import;
  };
  service->neighbours.pick_folder = std::move(start.pick_folder);
  // Slot pictures go to the asset route's registry under a random name.
  service->neighbours.publish_picture = [](local::PublishedPicture picture, std::uint32_t generation,
                                           std::function<bool()> page_current) -> Result<std::string, TaskError> {
    // Drawn before anything is published, so a failure here leaves no picture in the registry.
    auto name = crypto::random_hex_id();
    if (!name) return fail(TaskError::failed);
    // Read once, so the expiry and the time handed to the registry are based on the same instant.
    const auto now = std::chrono::steady_clock::now();
    blocks::published_slot_image_registry().publish(
        blocks::PublishedThumbnail{*name, now + blocks::published_thumbnail_lifetime, std::move(page_current),
                                   std::make_shared<const std::vector<std::uint8_t>>(std::move(picture.png)),
                                   generation},
        now);
    // The address carries the generation before the name: generation 7 and name ab12 give the
    // blocks origin, a slash, the thumbnail marker and then 7/ab12.
    return std::string(blocks_origin) + "/" + std::string(blocks::save_thumbnail_marker) + std::to_string(generation) +
           "/" + *name;
  };
  // A GTA6 installation without a slot of its own runs from the slot
  // recorded for its game folder, and so do its saves.
  const auto slot_folders = program_slot_folders_under(start.local_data_dir);
  // Has to come before the page install lookups below, which are given `installs` by move.
  const auto find_game = installed_game_folder_finder(installs);
  // Used both by the save root's fallback and as the bound runtime root, so the two name the same
  // folder for an install.
  const auto recorded_runtime = [local_data = start.local_data_dir, slot_folders,
                                 find_game](const std::string& install_id) {
    return effective_gta6_runtime_root(local_data, slot_folders, find_game, install_id);
  };
  const auto find_page_install = page_install_lookups(std::move(installs)).find_install;
  service->neighbours.resolve_root =
      [local_data = start.local_data_dir, find_page_install, recorded_runtime,
       steam_machine,
       resolution = blocks::config::ConfigResolveContext{
           start.app, blocks::config::recorded_install_sources(start.local_data_dir, start.app)}](
          const payload::Scope& scope) -> Result<local::SaveRoot, TaskError> {
    // VevidovORO keeps its saves in its install folder, per Steam player.
    if (scope.game == "pbz" && scope.install) {
      auto installed = RIDOD_TRY(find_page_install(scope));
      // The kept installation record the automatic backups check theirs against.
      std::vector<std::string> process_names;
      // Without a description, or with a version it does not list, the names stay empty and the
      // root is still resolved.
      if (installed.description) {
        for (const auto& version : installed.description->versions)
          if (version.versionId == installed.version_id) process_names = version.processNames;
      }
      (void)local::refresh_pbz_installation(local_data, *scope.install, installed.game_root, process_names);
      // The outcome of the refresh above is dropped, so a record that could not be refreshed does
      // not stop the saves from being found. A missing machine does stop it, because the root is
      // resolved from it.
      auto machine = steam_machine();
      if (!machine) return fail(TaskError::unavailable);
      return local::resolve_pbz_save_root(*machine, local_data, *scope.install, installed.game_root);
    }
    // GTA6 under its managed runtime.
    if (scope.game != "gta6" || !scope.install) return fail(TaskError::not_installed);
    auto installation = blocks::config::resolve_config_installation(resolution, scope);
    // Only "not_installed" leads to the recorded slot. Any other failure, "busy" for instance,
    // skips this branch and is returned below, so a managed install that cannot be read just now
    // is not answered with another folder's saves.
    if (!installation && installation.error() == TaskError::not_installed) {
      const auto recorded = recorded_runtime(*scope.install);
      if (!recorded) return fail(TaskError::not_installed);
      return local::gta6_profile_save_root(local_data, *scope.install, *recorded);
    }
    if (!installation) return fail(installation.error());
    // The saves of the active save profile.
    return local::gta6_profile_save_root(local_data, *scope.install, installation->runtime_root);
  };
  // What the game-running check looks at: a VevidovORO install's
  // executables as its game version names them; a GTA6 install's game
  // folder and managed runtime folder.
  service->neighbours.game_facts =
      [find_page_install, slot_folders, find_game,
       resolution = blocks::config::ConfigResolveContext{
           start.app, blocks::config::recorded_install_sources(start.local_data_dir, start.app)}](
          const payload::Scope& scope, const local::SaveRoot&) -> Result<local::SaveGameFacts, TaskError> {
    // A VevidovORO install fills only the process names and leaves both folders empty; a GTA6
    // install fills the two folders and leaves the names empty.
    local::SaveGameFacts facts;
    if (scope.game == "pbz" && scope.install) {
      auto installed = RIDOD_TRY(find_page_install(scope));
      if (installed.description) {
        for (const auto& version : installed.description->versions)
          if (version.versionId == installed.version_id) facts.process_names = version.processNames;
      }
      return facts;
    }
    if (scope.game != "gta6" || !scope.install) return fail(TaskError::not_installed);
    // Follows the same order as the save root: the managed installation first, then the recorded
    // slot on "not_installed" alone. Changing one without the other could make the running check
    // look at a different runtime than the one the saves are in.
    auto installation = blocks::config::resolve_config_installation(resolution, scope);
    if (!installation && installation.error() == TaskError::not_installed) {
      const auto game = find_game(*scope.install);
      // A recorded root is looked up only for a game that was found, so once `recorded` holds a
      // value `game` does too, and its folder can be read below.
      const auto recorded = game ? recorded_gta6_runtime_root(slot_folders, *game, *scope.install) : std::nullopt;
      if (!recorded) return fail(TaskError::not_installed);
      facts.game_folder = game->folder;
      facts.runtime_root = *recorded;
      return facts;
    }
    if (!installation) return fail(installation.error());
    facts.game_folder = installation->game_folder;
    facts.runtime_root = installation->runtime_root;
    return facts;
  };
  // The save library of the installation's game version, and its
  // archives as the download block verified them.
  service->neighbours.save_library =
      [resolution = blocks::config::ConfigResolveContext{
           start.app, blocks::config::recorded_install_sources(start.local_data_dir, start.app)}](
          const payload::Scope& scope) -> Result<std::vector<local::SaveLibraryItem>, TaskError> {
    // Another game has an empty library, which is a success. For GTA6 there is no fallback to the
    // recorded slot here: the entries are chosen by the version id, which comes from the managed
    // installation.
    if (scope.game != "gta6") return std::vector<local::SaveLibraryItem>{};
    auto installation = blocks::config::resolve_config_installation(resolution, scope);
    if (!installation) return fail(installation.error());
    auto package = blocks::config::find_mounted_gta6_package(resolution.app.get());
    if (!package) return fail(package.error());
    return gta6_save_library_items((*package)->game.description, installation->version_id);
  };
  service->neighbours.open_library_archive =
      [staging_root = start.local_data_dir / std::string(blocks::staging_folder_name)](
          const local::SaveAdmission& admission,
          const local::SaveLibraryArchive& archive) -> Result<std::optional<platform::File>, TaskError> {
    // Rebuilt from the archive's four fields. Purpose and format are fixed to the values the
    // library list selected its artifacts by, so the two places have to change together.
    content_rules::DownloadArtifact artifact;
    artifact.artifactId = archive.artifact_id;
    artifact.version = archive.version;
    artifact.sha256 = archive.sha256;
    artifact.size = archive.size;
    artifact.purpose = content_rules::ArtifactPurpose::resource;
    artifact.format = "zip";
    auto opened = blocks::open_verified_artifact_for_local_saves(blocks::HandOutCaller{admission.caller, "gta6"},
                                                                 staging_root, "gta6", artifact);
    if (!opened) return fail(opened.error());
    // Three answers are kept apart: a failure is returned as an error, no verified file is a
    // success holding nothing, and otherwise the open file is moved out to the caller.
    if (!*opened) return std::optional<platform::File>{};
    return std::optional<platform::File>(std::move((*opened)->file));
  };
  // Holds the runtime by reference, as the job runner below does, so the runtime must outlive the
  // service.
  service->neighbours.open_tool = [&runtime, local_data = start.local_data_dir]()
      -> saves::SaveResult<saves::SaveToolHandle> {
    saves::SaveToolPlace place;
    place.pins = saves::built_save_tool_pins(content_rules::download_host());
    place.data_folder = local_data;
    auto tool = saves::ensure_save_tool_blocking(runtime, std::move(place));
    // Whatever the cause, the caller sees the one kind "unavailable"; only the detail text of the
    // original error is carried over.
    if (!tool) return fail(saves::SaveError::of(saves::SaveErrorKind::unavailable, tool.error().detail));
    return std::move(*tool);
  };
  service->neighbours.bound_runtime_root = recorded_runtime;
  // A changed active profile may change whether cloud saves are offered.
  service->neighbours.save_profiles_changed = [] { cloud_settings::CloudWakeSignal::instance().wake(); };
  // A profile job's identity is built from the program's sign-in, taken
  // with the preview host's identity.
  service->neighbours.session_context = [sessions = start.app ? start.app->sessions : nullptr,
                                         host_instance = start.preview_identity] {
    return local::capture_save_session_context(sessions.get(), host_instance);
  };
  service->neighbours.confirm = std::move(start.confirm);
  service->neighbours.game_used = std::move(start.game_used);
  // Posting only queues the job, so the call returns without having run it, and the job must own
  // what it uses.
  service->neighbours.run_job = [&runtime](std::function<void()> job) {
    asio::post(runtime.blocking_executor(), std::move(job));
  };
  // Has to stay last. From here on the commands can reach the service from other threads, and the
  // admission check and neighbours above are written without a lock, so setting it earlier would
  // let a call meet functions not yet filled in.
  states.set_service(std::move(service));
}

}  // namespace ridod::program

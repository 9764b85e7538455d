#include "shell/cloud_launch_check.hpp"

#include <algorithm>

#include "blocks/cloud_saves/bundle/save_root_entries.hpp"
#include "blocks/cloud_saves/host/cloud_catalog.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "shell/cloud_profile_identity.hpp"
#include "commands/cloud_save_settings/cloud_save_settings.hpp"
#include "commands/sessions/sessions.hpp"
#include "platform/fs.hpp"
#include "saves/store/save_locks.hpp"
#include "saves/store/save_tree.hpp"
#include "shell/cloud_bundle_wiring.hpp"
#include "shell/cloud_host_commands.hpp"
#include "shell/cloud_start_context.hpp"

namespace ridod::shell {
namespace {

namespace host = blocks::cloud_host;
namespace stdfs = std::filesystem;

// What the check captured before it began: the installation's save root,
// its cloud profile and its local snapshots. The launch stays wanted while
// they and the sign-in stay the same.
struct CloudLaunchContext {
  payload::Scope scope;
  std::uint64_t sign_in = 0;
  blocks::saves_local::SaveRoot root;
  std::vector<std::string> snapshots;
  stdfs::path install_folder;
  // The save files as listed just before the player is asked.
  std::optional<cloud_bundle::SaveRootEntries> listed;
  // The install's cloud-start context and the request it was built for.
  CloudStartRequest request;
  CloudStartContext start;
};

std::vector<std::string> launch_snapshot_names(const stdfs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The save backup is offered while cloud saves are available: the mounted
// signed GTA6 release declares it.
std::function<bool()> launch_save_backup_offered(const CloudLaunchCheckStart& start) {
  return [available = start.available] { return available && available().has_value(); };
}

bool launch_sign_in_same(const CloudLaunchCheckStart& start, const CloudLaunchContext& context) {
  if (!start.sessions) return false;
  const auto identity = start.sessions->identity();
  return identity.signed_in && identity.account_id == context.scope.account && identity.generation == context.sign_in;
}

// The installation's save root, and with it its cloud profile (named by the
// root's key), is the one the check began with.
bool launch_root_same(const CloudLaunchCheckStart& start, const CloudLaunchContext& context) {
  if (!start.local_saves || !start.local_saves->neighbours.resolve_root) return false;
  auto root = start.local_saves->neighbours.resolve_root(context.scope);
  return root && *root == context.root;
}

bool launch_context_same(const CloudLaunchCheckStart& start, const CloudLaunchContext& context) {
  if (!launch_root_same(start, context)) return false;
  auto again = build_cloud_start_context(program_cloud_start_sources(start.local_saves, launch_save_backup_offered(start), start.install), context.request);
  return again && *again == context.start;
}

bool launch_game_running(const CloudLaunchContext& context) {
  auto running = saves::is_gta6_game_running(
      context.install_folder, context.root.data_folder,
      [](const stdfs::path& game_root) -> Result<bool, IoError> {
        return saves::is_process_running_in_folder(game_root, {"game_scarlett_master.exe"});
      });
  return !running || *running;
}

host::LocalSaveTime launch_newest_local_save(const CloudLaunchContext& context) {
  auto entries = cloud_bundle::collect_save_root_entries(context.root.set.targets);
  if (!entries) return fail("the save set cannot be listed: " + entries.error().detail);
  return cloud_bundle::newest_save_root_entry(*entries);
}

// The local save set must be listable; the listing is kept for the
// restore the player may choose.
bool launch_list_local_saves(CloudLaunchContext& context) {
  auto entries = cloud_bundle::collect_save_root_entries(context.root.set.targets);
  if (!entries) return false;
  context.listed = std::move(*entries);
  return true;
}

void run_program_launch_check(const std::shared_ptr<const CloudLaunchCheckStart>& shared,
                              const blocks::game::VerifiedInstallation& installation) {
  const CloudLaunchCheckStart& start = *shared;
  if (!start.sessions || !start.local_saves || !start.cloud_host) return;
  const auto identity = start.sessions->identity();
  if (!identity.signed_in || identity.generation == 0) return;
  auto settings = cloud_settings::read_cloud_save_settings(start.data_folder);
  if (!settings || !settings->automatic_cloud_backup) return;
  if (!cloud_settings::user_consent_state(start.data_folder)) return;
  if (!start.available || !start.available()) return;
  auto service = start.cloud_host->service();
  if (!service || !start.local_saves->neighbours.resolve_root) return;
  auto context = std::make_shared<CloudLaunchContext>();
  context->scope.account = identity.account_id;
  context->scope.game = "gta6";
  context->scope.install = installation.install_id;
  context->sign_in = identity.generation;
  context->install_folder = installation.folder;
  auto root = start.local_saves->neighbours.resolve_root(context->scope);
  if (!root) return;
  context->root = std::move(*root);
  context->snapshots = launch_snapshot_names(context->root.snapshots_folder);
  context->request = CloudStartRequest{"gta6", identity.account_id, identity.generation, installation.install_id,
                                       installation.folder};
  auto captured = build_cloud_start_context(program_cloud_start_sources(start.local_saves, launch_save_backup_offered(start), start.install), context->request);
  if (!captured) return;
  context->start = std::move(*captured);
  auto game_dir = host::resolve_cloud_game_dir(start.data_folder, context->scope.account, "gta6");
  if (!game_dir) return;

  host::LaunchCheckNeighbours n;
  n.still_wanted = [shared, context] {
    return launch_sign_in_same(*shared, *context) && launch_root_same(*shared, *context);
  };
  n.still_applies = [shared] {
    return cloud_settings::automatic_cloud_backup_enabled(shared->data_folder) && shared->available &&
           shared->available().has_value();
  };
  n.local_gates_clear = [context] {
    std::error_code ec;
    const auto status = stdfs::symlink_status(context->root.journal_path, ec);
    return status.type() == stdfs::file_type::not_found;
  };
  n.newest_local_save_time = [context] { return launch_newest_local_save(*context); };
  n.start_listing = [shared, service, context](std::shared_ptr<host::LaunchListingSender> sender) {
    auto list = [shared, service, context, sender] {
      if (!launch_sign_in_same(*shared, *context)) {
        sender->send(fail(cloud_control::ControlPlaneError::of(cloud_control::ControlErrorClass::not_signed_in)));
        return;
      }
      if (!service->neighbours.make_client) return;
      auto client = service->neighbours.make_client("gta6", [shared, context] { return launch_sign_in_same(*shared, *context); });
      if (!client) {
        sender->send(fail(client.error()));
        return;
      }
      // Every page read is also the account's catalogue summary, recorded
      // while the launch is still wanted.
      auto on_page = host::cloud_catalog_hook(host::CloudStateTarget{
          shared->data_folder, host::cloud_sign_in_of(shared->sessions), context->scope.account, "gta6",
          [shared, context] { return launch_sign_in_same(*shared, *context) && launch_root_same(*shared, *context); }});
      sender->send(host::list_launch_candidates(*client, "gta6", on_page));
    };
    if (shared->run_in_background) shared->run_in_background(std::move(list));
    else list();
  };
  n.emit = start.emit;
  n.ask = start.ask;
  const auto restore_precheck = [shared, context] {
    return launch_sign_in_same(*shared, *context) && launch_root_same(*shared, *context) &&
           cloud_start_precheck(context->start, program_cloud_start_sources(shared->local_saves, launch_save_backup_offered(*shared), shared->install), context->request) ==
               CloudStartRecheck::ok &&
           launch_newest_local_save(*context).has_value();
  };
  // Before the player is asked, the local save set is listed once more and
  // kept: the restore the player chooses must find it unchanged.
  n.precheck = [restore_precheck, context] { return restore_precheck() && launch_list_local_saves(*context); };
  // A chosen backup is downloaded, imported as a local snapshot and
  // restored into the save folders, the current saves kept first.
  n.restore = [shared, service, context, precheck = restore_precheck](const cloud_control::CatalogItem& item) {
    LaunchRestoreOrder order;
    order.local_saves = shared->local_saves;
    order.cloud_host = service;
    order.root = context->root;
    order.install_folder = context->install_folder;
    for (const auto& member : context->start.members) order.member_ids.push_back(member.name);
    order.data_folder = shared->data_folder;
    order.still_wanted = [shared, context] {
      return launch_sign_in_same(*shared, *context) && launch_root_same(*shared, *context);
    };
    order.precheck = precheck;
    order.game_running = [context] { return launch_game_running(*context); };
    order.bucket_host = shared->bucket_host;
    order.listed = context->listed;
    return restore_cloud_backup_for_launch(order, item);
  };
  n.read_progress = [dir = *game_dir] { return host::read_cloud_progress(dir); };
  n.record_decision = [shared, context, dir = *game_dir](const host::LaunchDecision& decision) {
    // The decision belongs to the sign-in the check began with: it is
    // written under the operation lock and the sign-in's lock.
    (void)host::run_cloud_commit(
        host::cloud_sign_in_of(shared->sessions), context->scope.account,
        [shared, context] { return launch_sign_in_same(*shared, *context) && launch_context_same(*shared, *context); },
        [&] { (void)host::write_launch_decision(dir, decision); });
  };
  host::run_cloud_launch_check(start.cloud_host->launch_checks(), n);
}

}  // namespace

CloudLaunchCheck make_cloud_launch_check(CloudLaunchCheckStart start) {
  // The check's cloud-start context names the install's cloud profile.
  if (!start.install.save_identity)
    start.install.save_identity =
        program_cloud_save_identity(CloudProfileSource{start.data_folder, start.sessions, start.local_saves, start.host_instance});
  return [shared = std::make_shared<const CloudLaunchCheckStart>(std::move(start))](
             std::string_view game_key, const blocks::game::VerifiedInstallation& installation) {
    if (game_key != "gta6") return;
    try {
      run_program_launch_check(shared, installation);
    } catch (const std::exception&) {
      // The check never stops the launch.
    }
  };
}

}  // namespace ridod::shell

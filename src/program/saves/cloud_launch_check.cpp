#include "program/saves/cloud_launch_check.hpp"

#include <algorithm>

#include "blocks/cloud_saves/bundle/save_root_entries.hpp"
#include "blocks/cloud_saves/host/cloud_catalog.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "program/saves/cloud_profile_identity.hpp"
#include "commands/cloud_save_settings/cloud_save_settings.hpp"
#include "commands/sessions/sessions.hpp"
#include "platform/fs.hpp"
#include "core/async/named_locks.hpp"
#include "saves/store/save_journal.hpp"
#include "saves/store/save_locks.hpp"
#include "saves/store/save_tree.hpp"
#include "program/saves/auto_backup_wiring.hpp"
#include "program/saves/cloud_bundle_wiring.hpp"
#include "program/saves/cloud_host_commands.hpp"
#include "program/saves/cloud_start_context.hpp"

namespace ridod::program {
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

// The cloud-start context's sources under the check's grant.
CloudStartSources launch_start_sources(const CloudLaunchCheckStart& start, const SaveBackupGrant& grant) {
  return program_granted_cloud_start_sources(start.local_saves, grant, start.install);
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

// The launch is still wanted while the sign-in, the save root and the
// install's current cloud save identity are all the ones it began with.
bool launch_still_wanted(const CloudLaunchCheckStart& start, const CloudLaunchContext& context) {
  if (!launch_sign_in_same(start, context) || !launch_root_same(start, context) || !start.install.save_identity)
    return false;
  auto identity = start.install.save_identity(context.scope);
  return identity && *identity == context.start.identity;
}

bool launch_context_same(const CloudLaunchCheckStart& start, const SaveBackupGrant& grant,
                         const CloudLaunchContext& context) {
  if (!launch_root_same(start, context)) return false;
  auto again = build_cloud_start_context(launch_start_sources(start, grant), context.request);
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

// Whether an unfinished restore recorded in `restores` (one "restore.json"
// per store) names the save folder: one of its targets is the folder or
// lies inside it, paths compared after normalisation. A record that cannot
// be read names nothing; a folder of records that cannot be listed counts
// as naming it.
bool launch_restore_names_folder(const stdfs::path& restores, const stdfs::path& save_folder) {
  std::error_code ec;
  const auto status = stdfs::symlink_status(restores, ec);
  if (status.type() == stdfs::file_type::not_found) return false;
  if (ec || status.type() != stdfs::file_type::directory) return true;
  const auto wanted = save_folder.lexically_normal();
  stdfs::directory_iterator it(restores, ec);
  if (ec) return true;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return true;
    auto journal = saves::read_save_journal(it->path() / std::string(saves::journal_file_name));
    if (!journal || !*journal) continue;
    for (const auto& target : (*journal)->targets) {
      const auto inside = stdfs::path(target).lexically_normal().lexically_relative(wanted);
      if (!inside.empty() && *inside.begin() != "..") return true;
    }
  }
  return ec.value() != 0;
}

// The launch request of the signed-in cloud account; none while nobody is
// signed in (account generation 0).
std::optional<CloudStartRequest> launch_check_request(const CloudLaunchCheckStart& start,
                                                      const blocks::game::VerifiedInstallation& installation,
                                                      std::string_view page_block_id) {
  if (!start.sessions) return std::nullopt;
  const auto identity = start.sessions->identity();
  if (!identity.signed_in || identity.generation == 0) return std::nullopt;
  return CloudStartRequest{"gta6", identity.account_id, identity.generation, installation.install_id,
                           installation.folder, std::string(page_block_id)};
}

// Whether the check applies: automatic backups on, consented to, and the
// page's block granting the install its save backups, in that order.
bool launch_check_applies(const CloudLaunchCheckStart& start, const SaveBackupGrant& grant,
                          const CloudStartRequest& request) {
  auto settings = cloud_settings::read_cloud_save_settings(start.data_folder);
  if (!settings || !settings->automatic_cloud_backup) return false;
  if (!cloud_settings::user_consent_state(start.data_folder)) return false;
  return grant && grant(request);
}

enum class LaunchSettle : std::uint8_t { settled, skipped, cancelled };

// The installation's unfinished restores settled under its lock and its
// save-files lock, both tried without waiting and both given up before the
// answer; a lock held elsewhere skips the step.
LaunchSettle settle_restores_before_check(const CloudLaunchCheckStart& start, const CloudStartRequest& request) {
  if (!start.locks || !start.local_saves || !start.local_saves->neighbours.resolve_root || !request.install_id)
    return LaunchSettle::skipped;
  payload::Scope scope;
  scope.account = request.account;
  scope.game = request.game_key;
  scope.install = request.install_id;
  auto root = start.local_saves->neighbours.resolve_root(scope);
  if (!root) return LaunchSettle::skipped;
  std::optional<async::NamedExclusiveGuard> installation;
  std::optional<async::NamedExclusiveGuard> files;
  const auto release = [&] {
    files.reset();
    installation.reset();
  };
  const auto hold = [&] {
    auto taken = async::try_lock_named_exclusive(*start.locks, saves::gta6_scope_lock, *request.install_id);
    if (!taken) return false;
    auto saves_taken = saves::try_lock_gta6_save_files(start.locks.get(), root->data_folder);
    if (!saves_taken) return false;
    installation.emplace(std::move(*taken));
    files.emplace(std::move(*saves_taken));
    return true;
  };
  if (!hold()) return LaunchSettle::skipped;
  const bool go_on = archive_abandoned_gta6_restores(*start.local_saves, scope, *root, release, hold);
  release();
  return go_on ? LaunchSettle::settled : LaunchSettle::cancelled;
}

void run_program_launch_check(const std::shared_ptr<const CloudLaunchCheckStart>& shared, const SaveBackupGrant& grant,
                              const blocks::game::VerifiedInstallation& installation, std::string_view page_block_id) {
  const CloudLaunchCheckStart& start = *shared;
  if (!start.local_saves || !start.cloud_host) return;
  const auto found = launch_check_request(start, installation, page_block_id);
  if (!found || !launch_check_applies(start, grant, *found)) return;
  const CloudStartRequest& request = *found;
  auto service = start.cloud_host->service();
  if (!service || !start.local_saves->neighbours.resolve_root) return;
  auto context = std::make_shared<CloudLaunchContext>();
  context->scope.account = request.account;
  context->scope.game = "gta6";
  context->scope.install = installation.install_id;
  context->sign_in = request.generation;
  context->install_folder = installation.folder;
  auto root = start.local_saves->neighbours.resolve_root(context->scope);
  if (!root) return;
  context->root = std::move(*root);
  context->snapshots = launch_snapshot_names(context->root.snapshots_folder);
  context->request = request;
  auto captured = build_cloud_start_context(launch_start_sources(start, grant), context->request);
  if (!captured) return;
  context->start = std::move(*captured);
  auto game_dir = host::resolve_cloud_game_dir(start.data_folder, context->scope.account, "gta6");
  if (!game_dir) return;

  host::LaunchCheckNeighbours n;
  n.still_wanted = [shared, context] { return launch_still_wanted(*shared, *context); };
  // Settings and consent read again, then the block's grant asked again.
  n.still_applies = [shared, grant, context] {
    return cloud_settings::automatic_cloud_backup_enabled(shared->data_folder) && grant(context->request);
  };
  // No operation journal at the install's journal path (one that cannot
  // be looked at counts as present), and no unfinished restore of any
  // store naming the save folder.
  n.local_gates_clear = [context] {
    std::error_code ec;
    const auto status = stdfs::symlink_status(context->start.journal_path, ec);
    if (status.type() != stdfs::file_type::not_found) return false;
    const auto restores = context->start.journal_path.parent_path().parent_path();
    return !launch_restore_names_folder(restores, context->start.restore_folder);
  };
  n.newest_local_save_time = [context] { return launch_newest_local_save(*context); };
  n.start_listing = [shared, service, context](std::shared_ptr<host::LaunchListingSender> sender) {
    auto list = [shared, service, context, sender] {
      if (!launch_sign_in_same(*shared, *context)) {
        sender->send(fail(cloud_control::ControlPlaneError::of(cloud_control::ControlErrorClass::not_signed_in)));
        return;
      }
      if (!launch_still_wanted(*shared, *context)) {
        sender->send(fail(cloud_control::ControlPlaneError::of(cloud_control::ControlErrorClass::superseded)));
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
          [shared, context] { return launch_still_wanted(*shared, *context); }});
      sender->send(host::list_launch_candidates(*client, "gta6", on_page));
    };
    if (shared->run_in_background) shared->run_in_background(std::move(list));
    else list();
  };
  n.emit = start.emit;
  n.ask = start.ask;
  const auto restore_precheck = [shared, grant, context] {
    return launch_sign_in_same(*shared, *context) && launch_root_same(*shared, *context) &&
           cloud_start_precheck(context->start, launch_start_sources(*shared, grant), context->request) ==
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
    order.still_wanted = [shared, context] { return launch_still_wanted(*shared, *context); };
    order.precheck = precheck;
    order.game_running = [context] { return launch_game_running(*context); };
    order.bucket_host = shared->bucket_host;
    order.listed = context->listed;
    return restore_cloud_backup_for_launch(order, item);
  };
  n.read_progress = [dir = *game_dir] { return host::read_cloud_progress(dir); };
  n.record_decision = [shared, grant, context, dir = *game_dir](const host::LaunchDecision& decision) {
    // The decision belongs to the sign-in the check began with: it is
    // written under the operation lock and the sign-in's lock.
    (void)host::run_cloud_commit(
        host::cloud_sign_in_of(shared->sessions), context->scope.account,
        [shared, grant, context] {
          return launch_sign_in_same(*shared, *context) && launch_context_same(*shared, grant, *context);
        },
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
  // The block's grant over the same install sources; without the block
  // app's states, cloud saves being available stands for it.
  SaveBackupGrant grant;
  if (start.signed_states) {
    grant = program_save_backup_grant(start.signed_states, start.install);
  } else {
    grant = [available = start.available](const CloudStartRequest& request) {
      return request.install_id && !request.install_id->empty() && available && available().has_value();
    };
  }
  return [shared = std::make_shared<const CloudLaunchCheckStart>(std::move(start)), grant = std::move(grant)](
             std::string_view game_key, const blocks::game::VerifiedInstallation& installation,
             std::string_view page_block_id) {
    using Step = blocks::game::CloudLaunchStep;
    if (game_key != "gta6") return Step::went_on;
    try {
      const auto request = launch_check_request(*shared, installation, page_block_id);
      if (!request || !launch_check_applies(*shared, grant, *request)) return Step::went_on;
      switch (settle_restores_before_check(*shared, *request)) {
        case LaunchSettle::cancelled: return Step::cancelled;
        case LaunchSettle::skipped: return Step::went_on;
        case LaunchSettle::settled: break;
      }
      run_program_launch_check(shared, grant, installation, page_block_id);
    } catch (const std::exception&) {
      // The check never stops the launch.
    }
    return Step::went_on;
  };
}

}  // namespace ridod::program

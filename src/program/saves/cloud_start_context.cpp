/*
 * Gathers what a GTA6 cloud start depends on (sign-in identity, install, save folders, save
 * members, snapshot names) and later checks that none of it has changed. The context is read
 * through the functions in CloudStartSources, which the factories below fill from the local save
 * service, the signed states and the install lookups. A precheck takes an earlier context, builds
 * a second one from the same request, compares the two and then asks whether the game runs. Each
 * build asks the grant again, so a permission lost in between shows up as a changed context. A
 * source function that was not set refuses the start instead of skipping its check.
 */
#include "program/saves/cloud_start_context.hpp"

#include <algorithm>
#include <system_error>

#include "blocks/configuration/config_install_records.hpp"
#include "blocks/logs/log_install_context.hpp"
#include "blocks/permit/permit.hpp"
#include "saves/store/save_locks.hpp"
#include "platform/system.hpp"
#include "program/signed_content/program_install_lookups.hpp"
#include "program/signed_content/signed_commands.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using payload::TaskError;

// "a/b/.." normalises to "a/" : the trailing separator is not a difference.
stdfs::path start_context_normal(const stdfs::path& p) {
  auto normal = p.lexically_normal();
  // A bare root such as "C:\" has no relative path and is left whole.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// Compares text only: the disk is not read, links are not resolved and a difference in letter case
// counts as a different path.
bool start_context_same_path(const stdfs::path& a, const stdfs::path& b) {
  return start_context_normal(a) == start_context_normal(b);
}

// The snapshot folder's entries by name; a folder not made yet has none.
Result<std::vector<std::string>, TaskError> start_context_snapshots(const stdfs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  const auto status = stdfs::symlink_status(folder, ec);
  // Tested before `ec`, because a missing folder may set the error code as well and must still
  // give an empty list.
  if (status.type() == stdfs::file_type::not_found) return names;
  // symlink_status does not follow links, so a snapshot folder that is itself a link is refused
  // like a plain file.
  if (ec || status.type() != stdfs::file_type::directory) return fail(TaskError::unavailable);
  stdfs::directory_iterator it(folder, ec);
  if (ec) return fail(TaskError::unavailable);
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(TaskError::unavailable);
    names.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check. Without this test a partly read folder would pass for a complete list.
  if (ec) return fail(TaskError::unavailable);
  // Directory order is unspecified; sorting lets two readings of the same folder compare equal
  // element by element.
  std::sort(names.begin(), names.end());
  return names;
}

// The facts of the grant, as the block app mounted now and the install's
// sources give them. The mount's lock is held only while the mount is read:
// the install lookup reads the mount itself.
SaveBackupGrantFacts start_context_grant_facts(const blocks::BlockApp& app, const CloudInstallSources& install,
                                               const CloudStartRequest& request) {
  // Facts are filled in step by step, and an early return leaves the later ones empty.
  // block_grants_save_backup_permission reads an empty fact as a refusal, so no error has to be
  // reported from here.
  SaveBackupGrantFacts facts;
  payload::Scope scope;
  scope.account = request.account;
  scope.game = request.game_key;
  scope.install = request.install_id;
  facts.identity_readable = install.save_identity && install.save_identity(scope).has_value();
  if (!app.preview || !app.block_list) return facts;
  const auto listed = app.block_list->snapshot();
  // One corrected time serves both the permit check and the block list check, so the two are
  // judged at the same moment.
  const auto now = listed.corrected_now();
  {
    auto guard = app.preview->mount.lock();
    if (!guard) return facts;
    const auto& mount = **guard;
    if (!mount || mount->game_key != "gta6" || !mount->signed_release) return facts;
    const auto permit = blocks::current_block_permit(*mount, app, now);
    // The end is exclusive: a permit that expires exactly at `now` no longer counts.
    if (!permit || !(now < permit->expires_at)) return facts;
    facts.block = SaveBackupGrantFacts::LoadedBlock{mount->release_id, permit->primary.features};
  }
  if (!install.install_entry) return facts;
  auto entry = install.install_entry(scope);
  if (!entry || !*entry) return facts;
  SaveBackupGrantFacts::ListedInstall listing;
  if (install.managed_install) {
    auto managed = install.managed_install(scope);
    // A failed lookup and an answer without an install both leave the install unregistered.
    listing.registered = managed && managed->has_value();
  }
  // The list has to be loaded, present, unexpired and not disabling GTA6. It is the snapshot taken
  // before the mount was locked, not a fresh reading.
  listing.enabled = listed.load == block_manifest::BlockListLoad::loaded && listed.current &&
                    now < listed.current->expires_at() && !listed.current->is_disabled("gta6");
  facts.install = listing;
  return facts;
}

}  // namespace

// The id the page sent must equal the release id of the block mounted now, so a request from a
// page of another release is refused even when the mounted one declares the feature.
bool block_grants_save_backup_permission(const SaveBackupGrantFacts& facts, std::string_view page_block_id) {
  if (!facts.identity_readable || !facts.block || page_block_id.empty() || facts.block->id != page_block_id)
    return false;
  const auto& features = facts.block->features;
  if (std::find(features.begin(), features.end(), "platform.save_backup") == features.end()) return false;
  return facts.install && facts.install->registered && facts.install->enabled;
}

SaveBackupGrant program_save_backup_grant(std::shared_ptr<SignedCommandStates> states, CloudInstallSources install) {
  // The returned grant holds the states weakly: it does not prolong their life, and once they are
  // gone it answers false.
  const std::weak_ptr<SignedCommandStates> weak = states;
  return [weak, install = std::move(install)](const CloudStartRequest& request) {
    if (request.game_key != "gta6" || !request.install_id || request.install_id->empty()) return false;
    auto held = weak.lock();
    const auto app = held ? held->block_app() : nullptr;
    if (!app) return false;
    return block_grants_save_backup_permission(start_context_grant_facts(*app, install, request), request.block_id);
  };
}

// Folders are compared in normalised form, everything else by its own equality. A new field of the
// context must be added here, or a change to it goes unnoticed by the prechecks.
bool operator==(const CloudStartContext& a, const CloudStartContext& b) {
  if (a.identity != b.identity || a.install_id != b.install_id || a.snapshots != b.snapshots ||
      a.entry_version != b.entry_version || a.entry_options != b.entry_options)
    return false;
  if (!start_context_same_path(a.install_folder, b.install_folder) ||
      !start_context_same_path(a.entry_folder, b.entry_folder) ||
      !start_context_same_path(a.managed_game_folder, b.managed_game_folder) ||
      !start_context_same_path(a.managed_runtime_root, b.managed_runtime_root) ||
      !start_context_same_path(a.save_folder, b.save_folder) ||
      !start_context_same_path(a.snapshots_folder, b.snapshots_folder) ||
      !start_context_same_path(a.journal_path, b.journal_path) ||
      !start_context_same_path(a.restore_folder, b.restore_folder))
    return false;
  // The four-iterator form also answers false for lists of different length. Order counts: the
  // same members listed in another order are a changed context.
  return std::equal(a.members.begin(), a.members.end(), b.members.begin(), b.members.end(),
                    [](const CloudStartMember& x, const CloudStartMember& y) {
                      return x.name == y.name && start_context_same_path(x.folder, y.folder);
                    });
}

// The order of the checks decides which error the caller sees when several things are wrong, and
// the first failure ends the build. Nothing is written to disk here.
Result<CloudStartContext, TaskError> build_cloud_start_context(const CloudStartSources& sources,
                                                               const CloudStartRequest& request) {
  if (request.game_key != "gta6") return fail(TaskError::unavailable);
  if (!sources.grants_save_backup || !sources.grants_save_backup(request)) return fail(TaskError::unavailable);
  payload::Scope scope;
  scope.account = request.account;
  scope.game = request.game_key;
  scope.install = request.install_id;
  if (!sources.save_identity || !sources.save_root) return fail(TaskError::unavailable);
  auto identity = sources.save_identity(scope);
  if (!identity) return fail(identity.error());
  // Both grants made in this file already refuse a missing or empty install id, which ends as
  // `unavailable` above; this answer is reached only with a grant that lets such a request
  // through.
  if (!request.install_id || request.install_id->empty()) return fail(TaskError::not_installed);
  auto root = sources.save_root(scope);
  if (!root) return fail(root.error());
  // The save root is looked up by scope, so its install is compared with the requested one before
  // its folders are used.
  if (root->install_id != *request.install_id) return fail(TaskError::unavailable);
  if (!sources.install.managed_install) return fail(TaskError::unavailable);
  auto managed = sources.install.managed_install(scope);
  if (!managed) {
    // The install code shares its low range with TaskError: program_cloud_install_sources casts
    // `unavailable` into it, and it comes back unchanged here. Codes from task_error_count upwards
    // have no TaskError and are answered as `busy`.
    if (managed.error() < payload::task_error_count) return fail(static_cast<TaskError>(managed.error()));
    return fail(TaskError::busy);
  }
  if (!*managed) return fail(TaskError::not_installed);
  if (!sources.install.install_entry) return fail(TaskError::unavailable);
  auto entry = sources.install.install_entry(scope);
  if (!entry) return fail(entry.error());
  if (!*entry) return fail(TaskError::unavailable);
  // The declared members, each at the save root's folder of its id.
  std::vector<CloudStartMember> members;
  for (const auto& id : (*entry)->member_ids) {
    const auto target = std::find_if(root->set.targets.begin(), root->set.targets.end(),
                                     [&](const saves::SaveTarget& t) { return t.key == id; });
    // One declared member without a save target fails the whole build, so a context never holds
    // only part of the members.
    if (target == root->set.targets.end()) return fail(TaskError::unavailable);
    members.push_back({id, target->folder});
  }
  // Reached when the entry declares no members, for example when its version has no save sync.
  if (members.empty()) return fail(TaskError::unavailable);
  auto snapshots = start_context_snapshots(root->snapshots_folder);
  if (!snapshots) return fail(snapshots.error());
  CloudStartContext context;
  context.identity = std::move(*identity);
  context.install_id = *request.install_id;
  context.install_folder = request.install_folder;
  context.entry_folder = (*entry)->folder;
  context.entry_version = (*entry)->version_id;
  context.entry_options = (*entry)->options;
  context.managed_game_folder = (*managed)->game_folder;
  context.managed_runtime_root = (*managed)->runtime_root;
  context.save_folder = root->data_folder;
  context.snapshots_folder = root->snapshots_folder;
  context.members = std::move(members);
  context.snapshots = std::move(*snapshots);
  context.journal_path = root->journal_path;
  context.restore_folder = root->data_folder;
  return context;
}

CloudStartSources program_cloud_start_sources(std::shared_ptr<blocks::saves_local::LocalSaveService> local_saves,
                                              std::function<bool()> save_backup_offered, CloudInstallSources install) {
  CloudStartSources sources;
  // Copied before `install` is moved from on the next line; the other way round the function could
  // be empty.
  sources.save_identity = install.save_identity;
  sources.install = std::move(install);
  // An unset `offered` refuses each request.
  sources.grants_save_backup = [offered = std::move(save_backup_offered)](const CloudStartRequest& request) {
    return request.install_id && !request.install_id->empty() && offered && offered();
  };
  // Captures the service by shared pointer, so it lives at least as long as these sources.
  sources.save_root = [local_saves](const payload::Scope& scope) -> Result<blocks::saves_local::SaveRoot, TaskError> {
    if (!local_saves || !local_saves->neighbours.resolve_root) return fail(TaskError::unavailable);
    return local_saves->neighbours.resolve_root(scope);
  };
  // The game from the install folder, or the runtime from the install's
  // "bin" folder; the runtime below the save folder (where the earlier
  // check looked) counts too.
  sources.game_running = [](const stdfs::path& install_folder, const stdfs::path& save_folder) -> Result<bool, std::string> {
    const auto rules = [](const stdfs::path& game_root) -> Result<bool, IoError> {
      return saves::is_process_running_in_folder(game_root, {"game_scarlett_master.exe"});
    };
    // A listing failure is passed on as an error rather than as "not running"; the prechecks then
    // treat it as a running game.
    auto at_install = saves::is_gta6_game_running(install_folder, install_folder, rules);
    if (!at_install) return fail(std::string("the game processes cannot be listed"));
    if (*at_install) return true;
    auto below_saves = saves::is_gta6_game_running(std::nullopt, save_folder, {});
    if (!below_saves) return fail(std::string("the game processes cannot be listed"));
    return *below_saves;
  };
  return sources;
}

CloudStartSources program_granted_cloud_start_sources(std::shared_ptr<blocks::saves_local::LocalSaveService> local_saves,
                                                      SaveBackupGrant grant, CloudInstallSources install) {
  // The null offer makes a grant that refuses everything, which the next line replaces. If the
  // given `grant` is empty too, the build answers `unavailable`.
  auto sources = program_cloud_start_sources(std::move(local_saves), nullptr, std::move(install));
  sources.grants_save_backup = std::move(grant);
  return sources;
}

CloudInstallSources program_cloud_install_sources(std::shared_ptr<SignedCommandStates> states,
                                                  std::filesystem::path data_folder,
                                                  std::optional<std::filesystem::path> launch_options_folder) {
  CloudInstallSources install;
  // Taken before `states` is moved into the page lookups further down.
  const std::weak_ptr<SignedCommandStates> weak = states;
  install.managed_install = [weak, data_folder](const payload::Scope& scope) -> blocks::config::ManagedInstallAnswer {
    auto held = weak.lock();
    if (!held) return fail(static_cast<blocks::config::ManagedInstallCode>(TaskError::unavailable));
    // The recorded sources are made anew on each call, so they use the block app as it stands
    // then, not as it stood at setup.
    const auto sources = blocks::config::recorded_install_sources(data_folder, held->block_app());
    if (!sources.managed_install) return fail(static_cast<blocks::config::ManagedInstallCode>(TaskError::unavailable));
    return sources.managed_install(scope);
  };
  std::filesystem::path local_app_data;
  if (auto folder = platform::local_app_data_folder()) local_app_data = *folder;
  const auto lookups = program_page_install_lookups(std::move(states), data_folder, local_app_data);
  std::shared_ptr<const launch::SavedOptionsStore> saved;
  if (launch_options_folder) saved = std::make_shared<const launch::SavedOptionsStore>(std::move(*launch_options_folder));
  install.install_entry = [find = lookups.find_install, saved](
                              const payload::Scope& scope) -> Result<std::optional<CloudInstallEntry>, TaskError> {
    if (!find) return fail(TaskError::unavailable);
    auto found = find(scope);
    if (!found) {
      // Not installed is an answer here, not an error: the entry comes back empty. The grant then
      // finds no listed install, and build_cloud_start_context turns it into `unavailable`.
      if (found.error() == TaskError::not_installed) return std::optional<CloudInstallEntry>();
      return fail(found.error());
    }
    CloudInstallEntry entry{found->game_root, found->version_id, {}, {}};
    if (saved)
      entry.options =
          launch::SavedOptionsStore::read_with_fallback(saved->options_path(scope.game, found->game_root.string()));
    if (found->description) {
      for (const auto& version : found->description->versions) {
        // Only the installed version's members count. With versions "1" and "2" described and "2"
        // installed, the members of "1" are passed over.
        if (version.versionId != found->version_id || !version.saveSync) continue;
        for (const auto& member : version.saveSync->members) entry.member_ids.push_back(member.memberId);
      }
    }
    return std::optional<CloudInstallEntry>(std::move(entry));
  };
  return install;
}

namespace {

// The re-check once the context is built again: `own` (when given) is a
// snapshot the caller itself takes.
CloudStartRecheck start_context_recheck(const CloudStartContext& expected, const CloudStartSources& sources,
                                        const CloudStartRequest& request, const std::string* own) {
  auto again = build_cloud_start_context(sources, request);
  // The reason for the failure is dropped: a lost grant, a missing install and an unreadable
  // snapshot folder all read as a changed context.
  if (!again) return CloudStartRecheck::context_changed;
  if (own != nullptr) {
    auto& names = again->snapshots;
    // The caller's own snapshot is taken out of both lists, so the result is the same before and
    // after it is made. With "a" expected and own "b", a folder now holding "a" and "b" still
    // matches, while an extra "c" is a change.
    names.erase(std::remove(names.begin(), names.end(), *own), names.end());
    auto wanted = expected;
    wanted.snapshots.erase(std::remove(wanted.snapshots.begin(), wanted.snapshots.end(), *own), wanted.snapshots.end());
    if (!(*again == wanted)) return CloudStartRecheck::context_changed;
  } else if (!(*again == expected)) {
    return CloudStartRecheck::context_changed;
  }
  // Fails closed: with no way to ask, or when the processes cannot be listed, the game counts as
  // running. This comes after the comparison, so a changed context is reported first.
  if (!sources.game_running) return CloudStartRecheck::game_running;
  auto running = sources.game_running(expected.install_folder, expected.save_folder);
  if (!running || *running) return CloudStartRecheck::game_running;
  return CloudStartRecheck::ok;
}

}  // namespace

// Strict form: any snapshot added or removed since `expected` was built is a change.
CloudStartRecheck cloud_start_precheck(const CloudStartContext& expected, const CloudStartSources& sources,
                                       const CloudStartRequest& request) {
  return start_context_recheck(expected, sources, request, nullptr);
}

// For a caller that makes the snapshot named `own` itself between building the context and
// checking it; other snapshot names must still match.
CloudStartRecheck cloud_start_precheck_taking(const CloudStartContext& expected, const CloudStartSources& sources,
                                              const CloudStartRequest& request, const std::string& own) {
  return start_context_recheck(expected, sources, request, &own);
}

}  // namespace ridod::program

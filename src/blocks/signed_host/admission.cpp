/*
 * Turns a call relayed from a block page into an admitted one, holding its permit, sign-in
 * identity and call data, or into a single error. admit_block_host_call copies what it needs from
 * the mount under the lock and passes it to gate, which looks at the mount again and checks the
 * permit. Configuration calls enter through admit_configuration_call, which adds its own limits
 * around that path. No two locks are held at once in this code, and nothing is remembered between
 * calls; a later re-check is compared through is_same_admitted_call.
 */
#include "blocks/signed_host/admission.hpp"

#include <algorithm>

namespace ridod::blocks {
namespace {

// The configuration host serves only a GTA6 package whose game description
// declares a configuration build in some version; whatever page calls, the
// package looked at is the one mounted for "gta6".
bool gta6_configuration_declared(const BlockApp& app) {
  if (!app.hosts.configuration || !app.preview) return false;
  // A lock that cannot be taken counts as "not declared", so the gate answers unavailable here,
  // not failed.
  auto packages = app.preview->mounted_packages.lock();
  if (!packages) return false;
  const auto found = (*packages)->find("gta6");
  if (found == (*packages)->end() || !found->second) return false;
  const auto& description = found->second->game.description;
  // Being filed under "gta6" is not enough; the description must name that game too.
  if (description.gameKey != "gta6") return false;
  return std::any_of(description.versions.begin(), description.versions.end(),
                     [](const auto& version) { return !version.configurations.builds.empty(); });
}

bool host_state_present(const BlockApp& app, BlockHostKind kind) {
  switch (kind) {
    case BlockHostKind::managed:
    case BlockHostKind::managed_watch: return app.hosts.managed;
    case BlockHostKind::configuration: return gta6_configuration_declared(app);
    case BlockHostKind::cache: return app.hosts.cache && app.hosts.managed;
    case BlockHostKind::local_saves: return app.hosts.local_saves;
    case BlockHostKind::logs: return app.hosts.logs;
    case BlockHostKind::cloud_saves:
    // These two kinds have no host state to look for here, so the rest of the gate decides.
    case BlockHostKind::download: return true;
  }
  return false;
}

// The kind's gate, run with the re-check of the mount.
Result<AdmittedBlockHostCall, TaskError> gate(const BlockApp& app, BlockHostKind kind, BlockHostCall call,
                                              Instant now) {
  if (!host_state_present(app, kind)) return fail(TaskError::unavailable);
  std::optional<BlockMount> mount;
  {
    // The mount is copied out so that the permit is verified without holding the lock.
    auto guard = app.preview->mount.lock();
    if (!guard) return fail(TaskError::failed);
    mount = **guard;
  }
  // The page may have been replaced since the admission looked.
  if (!mount || mount->game_key != call.game_key || mount->release_id != call.release_id ||
      mount->generation != call.generation)
    return fail(TaskError::unavailable);
  auto result = verify_block_permit_current(*mount, app, now);
  // The permit points into result and is moved out only at the end, so result must stay alive and
  // unchanged until then.
  auto* permit = std::get_if<BlockPermit>(&result);
  if (!permit || !block_manifest::is_gated_host_api_version(permit_interface_version(result, &*mount)))
    return fail(TaskError::unavailable);
  // A matching generation is not enough: the page must also have been opened with the digest the
  // permit names.
  if (call.page_sha256 != permit->primary.page.sha256) return fail(TaskError::unavailable);
  const auto word = required_permission_word(call.group);
  const auto& groups = permit->primary.permission_groups;
  // Words are matched whole and none implies another: a permit with only "managed" does not admit
  // a managed_read call, which needs "managedread".
  if (std::find(groups.begin(), groups.end(), word) == groups.end()) return fail(TaskError::not_permitted);
  if (!app.sessions) return fail(TaskError::unavailable);
  const auto identity = app.sessions->read();
  // Tested after the permission word, so a page that lacks the group gets not_permitted, whether
  // or not anyone is signed in.
  if (group_needs_account(call.group) && !identity.signed_in) return fail(TaskError::not_logged_in);
  const auto group = call.group;
  return AdmittedBlockHostCall{std::move(*permit), identity, std::move(call), group};
}

}  // namespace

std::string_view required_permission_word(PermissionGroup group) {
  switch (group) {
    case PermissionGroup::download_read: return "downloadread";
    case PermissionGroup::download: return "download";
    case PermissionGroup::managed_read:
    // Two groups share this word but differ in shape: managed_read calls carry an installId,
    // managed_library calls must not.
    case PermissionGroup::managed_library: return "managedread";
    case PermissionGroup::managed: return "managed";
    case PermissionGroup::save_read: return "saveread";
    case PermissionGroup::save: return "save";
    case PermissionGroup::save_cloud_read: return "savecloudread";
    case PermissionGroup::save_cloud: return "savecloud";
    case PermissionGroup::config_read: return "configread";
    case PermissionGroup::config: return "config";
    case PermissionGroup::logs_read: return "logsread";
    case PermissionGroup::logs: return "logs";
    case PermissionGroup::cache: return "cache";
  }
  return "";
}

// Lists the exceptions, so a newly added group needs an installId unless it is named here.
bool group_needs_install_id(PermissionGroup group) {
  return group != PermissionGroup::download_read && group != PermissionGroup::download &&
         group != PermissionGroup::managed_library;
}

bool group_needs_account(PermissionGroup group) {
  switch (group) {
    case PermissionGroup::download_read:
    case PermissionGroup::download:
    case PermissionGroup::managed:
    case PermissionGroup::save_cloud_read:
    case PermissionGroup::save_cloud:
    case PermissionGroup::config_read:
    case PermissionGroup::config: return true;
    // Groups not listed work signed out, among them save and save_read. A newly added group lands
    // here too, so one that needs an account must be listed above.
    default: return false;
  }
}

Result<AdmittedBlockHostCall, TaskError> admit_block_host_call(const BlockApp& app, BlockHostKind kind,
                                                               const CallerView& caller, std::uint32_t generation,
                                                               std::string_view page_sha256,
                                                               std::optional<std::string> install_id,
                                                               PermissionGroup group, Instant now) {
  if (!is_main_app_origin_caller(app, caller)) return fail(TaskError::not_permitted);
  // Refuses both mismatches: a managed call without an installId, and a download call with one. An
  // empty string counts as present.
  if (group_needs_install_id(group) != install_id.has_value()) return fail(TaskError::invalid_params);
  if (!app.preview) return fail(TaskError::unavailable);
  BlockHostCall call;
  {
    auto guard = app.preview->mount.lock();
    if (!guard) return fail(TaskError::failed);
    const auto& mount = **guard;
    if (!mount || mount->generation != generation) return fail(TaskError::unavailable);
    call.game_key = mount->game_key;
    call.release_id = mount->release_id;
    // Sharing ownership keeps the release alive for the call even if the page is replaced once the
    // lock is gone.
    call.signed_release = mount->signed_release;
  }
  // For cloud_saves and download the caller stays empty, so code that handles an admitted call
  // must not assume it is set.
  if (kind != BlockHostKind::cloud_saves && kind != BlockHostKind::download) call.caller = caller;
  call.generation = generation;
  call.page_sha256 = std::string(page_sha256);
  call.install_id = std::move(install_id);
  call.group = group;
  return gate(app, kind, std::move(call), now);
}

bool is_same_admitted_call(const AdmittedBlockHostCall& first,
                           const Result<AdmittedBlockHostCall, TaskError>& again) {
  // A failed re-check never matches. Generation, page digest, installId and group are not compared
  // here.
  return again && again->call.game_key == first.call.game_key && again->call.release_id == first.call.release_id &&
         again->identity == first.identity;
}

Result<AdmittedBlockHostCall, TaskError> admit_configuration_call(const BlockApp& app, const CallerView& caller,
                                                                  std::uint32_t generation,
                                                                  std::string_view page_sha256,
                                                                  std::optional<std::string> install_id,
                                                                  PermissionGroup group, Instant now) {
  // Runs before the caller check, so a bad installId gives invalid_params whoever calls. A group
  // that takes no installId, such as download, passes this line but is refused with the same error
  // by the admission.
  if (!install_id || install_id->empty() || install_id->size() > 128) return fail(TaskError::invalid_params);
  auto admitted =
      admit_block_host_call(app, BlockHostKind::configuration, caller, generation, page_sha256, install_id, group, now);
  if (!admitted) return admitted;
  // The gate looks at the package mounted for "gta6" whatever page is calling, so a page of
  // another game could get this far; this line turns it away.
  if (admitted->call.game_key != "gta6") return fail(TaskError::not_permitted);
  return admitted;
}

}  // namespace ridod::blocks

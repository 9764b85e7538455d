/*
 * Moves GTA6 saves between local snapshots and cloud archives, with a save tool opened afresh for
 * each operation. One factory returns a callback that packs a snapshot folder into an archive.
 * Another returns a callback that turns a downloaded archive into a local snapshot and leaves the
 * live saves alone. The launch restore goes further: it downloads into a staging folder, takes two
 * locks, imports the archive as a snapshot and restores that snapshot into the save root. Both
 * import paths hand the importer a check that looks again at whether the operation may still go
 * on, so state captured at the start is not relied on later.
 */
#include "program/saves/cloud_bundle_wiring.hpp"

#include "blocks/cloud_saves/bundle/cloud_bundle.hpp"
#include "blocks/cloud_saves/bundle/cloud_import.hpp"
#include "blocks/cloud_saves/transfer/checkpointed_download.hpp"
#include "blocks/cloud_saves/transfer/journal.hpp"
#include "blocks/cloud_saves/transfer/object_store.hpp"
#include "blocks/cloud_saves/transfer/staging.hpp"
#include "core/crypto/random_id.hpp"
#include "core/fs/path_safety.hpp"
#include "games/game_operations.hpp"
#include "platform/fs.hpp"
#include "saves/store/save_locks.hpp"

namespace ridod::program {
namespace {

namespace host = blocks::cloud_host;
namespace local = blocks::saves_local;

// Keeps the open handle beside the host derived from it. Callers put a pointer to `handle` into
// their `BundleTool`, so this object has to stay in place until the build or import has returned.
struct OpenedBundleTool {
  saves::SaveToolHandle handle;
  saves::SaveToolHost host;
};

// A missing opener, a failed open and a handle that yields no host all give the same
// storage-unavailable code, so callers cannot tell them apart.
Result<OpenedBundleTool, std::string> open_bundle_tool(const local::LocalSaveService& service) {
  const std::string unavailable(cloud_transfer::storage_unavailable_code);
  if (!service.neighbours.open_tool) return fail(unavailable);
  auto handle = service.neighbours.open_tool();
  if (!handle) return fail(unavailable);
  auto tool_host = saves::save_tool_host_of(*handle);
  if (!tool_host) return fail(unavailable);
  return OpenedBundleTool{std::move(*handle), std::move(*tool_host)};
}

// The run's staging folder goes whatever happens.
struct LaunchStagingFolder {
  // Stays empty until the folder has really been created; an early return before that leaves the
  // destructor nothing to delete.
  std::filesystem::path path;
  ~LaunchStagingFolder() {
    // The recursive delete runs only when the path check reports a complete chain of plain
    // folders; with any other answer the folder is left where it is. The result is dropped because
    // a destructor has nobody to report it to.
    if (!path.empty() && fs::check_path_chain_plain_dirs(path) == fs::PathChainState::complete)
      (void)platform::remove_tree(path);
  }
};

// The save members the install's version declares, in the declaration's
// order; a declaration that cannot be found is an archive that cannot be
// made.
Result<std::vector<std::string>, std::string> declared_bundle_members(const CloudInstallSources& install,
                                                                      const payload::Scope& owner) {
  const std::string invalid(cloud_transfer::object_invalid_code);
  if (!install.install_entry) return fail(invalid);
  auto entry = install.install_entry(owner);
  // A failed lookup, an answer without an entry and an entry with no members all count as an
  // undeclared version. An empty list must not get through, since it would name nothing to pack.
  if (!entry || !*entry || (*entry)->member_ids.empty()) return fail(invalid);
  return (*entry)->member_ids;
}

}  // namespace

host::BuildCloudBundle program_cloud_bundle_builder(std::shared_ptr<local::LocalSaveService> local_saves,
                                                    CloudInstallSources install) {
  // The lambda owns copies of its sources, so it can outlive this call. Members are looked up
  // before the tool is opened, so an undeclared version fails without starting the tool.
  return [local_saves, install](const std::filesystem::path& snapshot_folder, const payload::Scope& owner,
                                const std::filesystem::path& work_folder) -> Result<host::BuiltBundle, std::string> {
    if (!local_saves) return fail(std::string(cloud_transfer::storage_unavailable_code));
    auto members = declared_bundle_members(install, owner);
    if (!members) return fail(std::move(members).error());
    auto tool = open_bundle_tool(*local_saves);
    if (!tool) return fail(std::move(tool).error());
    const cloud_bundle::BundleTool bundle_tool{&tool->handle, tool->host, local_saves->neighbours.tool_time_limit};
    auto built = cloud_bundle::build_cloud_bundle(snapshot_folder, "gta6", *members, work_folder, bundle_tool);
    // Callers expect a backup code as text, so the save error is translated here rather than
    // passed on.
    if (!built) return fail(cloud_bundle::backup_code_for_save_error(built.error()));
    return host::BuiltBundle{built->path, built->size, built->sha256, built->verified};
  };
}

std::function<Result<void, host::ImportFault>(const host::CloudImportRequest&)> program_cloud_importer(
    std::shared_ptr<local::LocalSaveService> local_saves, CloudInstallSources install) {
  return [local_saves, install](const host::CloudImportRequest& request) -> Result<void, host::ImportFault> {
    if (!local_saves || !local_saves->neighbours.resolve_root || !install.managed_install)
      return fail(host::ImportFault::storage);
    const payload::Scope scope = request.admission.caller.binding.scope;
    auto root = local_saves->neighbours.resolve_root(scope);
    if (!root) return fail(host::ImportFault::storage);
    // The install's cloud-start context, captured before anything is
    // written: its declared members are the ones imported, and every step
    // asks again that it is the same (the page still admitted standing for
    // the block's grant of the save backup).
    // The game runs from the managed installation's game folder.
    auto managed = install.managed_install(scope);
    if (!managed || !*managed) return fail(host::ImportFault::storage);
    // The 0 stands where the other requests of the program put the sign-in generation. The same
    // request object is reused by the guard below, so the later comparison asks exactly the
    // question asked here.
    const CloudStartRequest start_request{scope.game, scope.account, 0, scope.install, (*managed)->game_folder};
    // An admission without a `still_admitted` callback counts as still admitted. The launch
    // restore below takes the opposite view of its own missing callbacks.
    const auto start_sources = program_cloud_start_sources(
        local_saves,
        [admission = request.admission] { return !admission.still_admitted || admission.still_admitted(); }, install);
    auto start = build_cloud_start_context(start_sources, start_request);
    if (!start) return fail(host::ImportFault::storage);
    auto tool = open_bundle_tool(*local_saves);
    if (!tool) return fail(host::ImportFault::storage);
    cloud_bundle::ImportOrder order;
    order.archive = request.archive;
    order.staging = request.staging;
    order.game_key = root->game_key;
    for (const auto& member : start->members) order.member_ids.push_back(member.name);
    order.tool = cloud_bundle::BundleTool{&tool->handle, tool->host, local_saves->neighbours.tool_time_limit};
    // Only a legacy archive carries the catalogue's size and digest into the import, together with
    // the live save targets; for the other kind these fields keep their defaults.
    if (request.item.archive_kind == cloud_control::ArchiveKind::gta6_legacy) {
      order.kind = cloud_bundle::ImportKind::legacy;
      order.expected_size = request.item.size_bytes;
      order.expected_sha256 = request.item.sha256;
      order.live_targets = root->set.targets;
    }
    // The snapshot counts only while the page and its save root stay the
    // ones the download was admitted under, and the install's context
    // stays the captured one (the snapshot being taken aside).
    cloud_bundle::SnapshotTarget target;
    target.snapshots_folder = root->snapshots_folder;
    target.snapshot_id = request.snapshot_id;
    // Everything is captured by value, including the root and the context as first seen, so each
    // run compares the present state with that fixed starting point and not with the previous
    // run's.
    target.guard = [local_saves, admission = request.admission, scope, expected = *root, start_sources, start_request,
                    context = *start, own = request.snapshot_id]() -> saves::SaveResult<void> {
      if (admission.still_admitted && !admission.still_admitted())
        return fail(saves::SaveError::of(saves::SaveErrorKind::scope_changed, "page gone"));
      auto again = local_saves->neighbours.resolve_root(scope);
      // The whole save root is compared, so a root that still resolves but differs in any compared
      // part ends the import just as a missing one does.
      if (!again || !(*again == expected))
        return fail(saves::SaveError::of(saves::SaveErrorKind::scope_changed, "save root changed"));
      switch (cloud_start_precheck_taking(context, start_sources, start_request, own)) {
        case CloudStartRecheck::ok: return {};
        case CloudStartRecheck::game_running:
          return fail(saves::SaveError::of(saves::SaveErrorKind::game_running, "the game runs"));
        case CloudStartRecheck::context_changed: break;
      }
      return fail(saves::SaveError::of(saves::SaveErrorKind::scope_changed, "the install's context changed"));
    };
    auto imported = cloud_bundle::import_archive_as_snapshot(order, target);
    if (imported) return {};
    switch (imported.error().kind) {
      case cloud_bundle::ImportFailure::game_running: return fail(host::ImportFault::game_running);
      // A changed context is reported as a storage fault, not as a bad archive; `invalid` is kept
      // for the remaining import failures.
      case cloud_bundle::ImportFailure::context_changed: return fail(host::ImportFault::storage);
      default: break;
    }
    return fail(host::ImportFault::invalid);
  };
}

// Cheap refusals come first, then the download, then the locks, and the live saves are touched
// last. A failure after the import does not take the new snapshot back here; only the staging
// folder goes.
Result<std::string, std::string> restore_cloud_backup_for_launch(const LaunchRestoreOrder& order,
                                                                 const cloud_control::CatalogItem& item) {
  // A missing callback means not wanted, so an order without one is refused. The lambda refers to
  // `order`, so its copies are valid only while the caller's order lives.
  const auto wanted = [&order] { return order.still_wanted && order.still_wanted(); };
  if (!order.local_saves || !order.cloud_host) return fail(std::string("unavailable"));
  if (item.game_key != "gta6" || item.state != cloud_control::CloudBackupState::ready ||
      !host::is_lower_hex_32(item.backup_id))
    return fail(std::string("BACKUP_NOT_FOUND"));
  if (item.archive_kind != cloud_control::ArchiveKind::ludusavi_full_zip &&
      item.archive_kind != cloud_control::ArchiveKind::gta6_legacy)
    return fail(std::string("BACKUP_NOT_FOUND"));
  if (!wanted()) return fail(std::string("context_changed"));
  if (!order.precheck || !order.precheck()) return fail(std::string("context_changed"));

  const std::filesystem::path launch_root = order.data_folder / "cloud-launch";
  // Only an unsafe chain is refused here; a folder that does not exist yet passes and is created
  // by the next step.
  if (fs::check_path_chain_plain_dirs(launch_root) == fs::PathChainState::unsafe) return fail(std::string("invalid"));
  if (auto made = platform::make_directories(launch_root); !made) return fail(std::string("io"));
  // Declared ahead of the locks and the tool, so it is destroyed after them: the tool is closed
  // and the locks are released before the folder is removed.
  LaunchStagingFolder staging;
  auto made = cloud_transfer::create_random_staging_dir(launch_root);
  if (!made) return fail(std::string("io"));
  staging.path = *made;

  const auto& n = order.cloud_host->neighbours;
  if (!n.make_client) return fail(std::string("failed"));
  auto client = n.make_client("gta6", wanted);
  if (!client) return fail(std::string("failed"));
  auto http = cloud_transfer::build_save_http_client();
  if (!http) return fail(std::string("failed"));
  cloud_transfer::CloudTransferContext context;
  context.gate = wanted;
  const std::filesystem::path archive = staging.path / "backup.zip";
  // The checkpoint lies in this run's own random folder, so it serves this download only and a
  // later launch starts afresh.
  auto fetched = cloud_transfer::download_backup_with_checkpoint(*client, *http, staging.path / "download.json", archive,
                                                                 item.backup_id, context, order.bucket_host);
  if (!fetched) return fail(std::string("failed"));
  // Both values must match the catalogue: with 1000 bytes listed, a 999-byte file is refused
  // whatever its digest.
  if (fetched->size != item.size_bytes || fetched->sha256 != item.sha256) return fail(std::string("BACKUP_OBJECT_INVALID"));
  if (!wanted()) return fail(std::string("context_changed"));

  // The game's operation, then its save files; released in reverse.
  auto operation = async::game_operation_lock("gta6", order.install_folder);
  // Any other alternative of the variant means the lock was not obtained, and the launch restore
  // gives up instead of waiting.
  if (!std::holds_alternative<async::StartedGameOperation>(operation)) return fail(std::string("failed"));
  auto files = saves::try_lock_gta6_save_files(order.local_saves->named_locks.get(), order.root.data_folder);
  if (!files) return fail(std::string("failed"));

  auto tool = open_bundle_tool(*order.local_saves);
  if (!tool) return fail(std::string("failed"));
  // Two separate ids: the first names the snapshot folder and is used again to read its record and
  // restore it, the second identifies the restore operation.
  auto snapshot_id = crypto::random_hex_id();
  auto operation_id = crypto::random_hex_id();
  if (!snapshot_id || !operation_id) return fail(std::string("failed"));
  // Every step that may change the saves asks again: the launch still
  // wanted and the game not started meanwhile.
  const saves::CurrencyCheck check = [&order, wanted]() -> saves::SaveResult<void> {
    if (!wanted()) return fail(saves::SaveError::of(saves::SaveErrorKind::scope_changed, "the launch is not wanted"));
    // Without a `game_running` callback the game is taken to be running, so the saves cannot be
    // changed on an unknown state.
    if (!order.game_running || order.game_running())
      return fail(saves::SaveError::of(saves::SaveErrorKind::game_running, "the game runs"));
    return {};
  };
  cloud_bundle::ImportOrder import;
  import.archive = archive;
  import.staging = staging.path;
  import.game_key = "gta6";
  import.member_ids = order.member_ids;
  // With no declared members the root's target keys stand in: targets keyed "a" and "b" give the
  // members "a" and "b".
  if (import.member_ids.empty())
    for (const auto& target : order.root.set.targets) import.member_ids.push_back(target.key);
  import.tool = cloud_bundle::BundleTool{&tool->handle, tool->host, order.local_saves->neighbours.tool_time_limit};
  if (item.archive_kind == cloud_control::ArchiveKind::gta6_legacy) {
    import.kind = cloud_bundle::ImportKind::legacy;
    import.expected_size = item.size_bytes;
    import.expected_sha256 = item.sha256;
    import.live_targets = order.root.set.targets;
  }
  auto imported = cloud_bundle::import_archive_as_snapshot(
      import, cloud_bundle::SnapshotTarget{order.root.snapshots_folder, *snapshot_id, check});
  if (!imported) return fail("import: " + imported.error().detail);
  // The record is read before the restore, so a snapshot without a readable one stops the run
  // while the live saves are still untouched. Its digest is the answer returned at the end.
  auto receipt = saves::read_snapshot_record(order.root.snapshots_folder / *snapshot_id);
  if (!receipt) return fail(std::string("import: no record"));
  if (!wanted()) return fail(std::string("context_changed"));
  auto restored = local::restore_snapshot_into_save_root(*order.local_saves, order.root, *snapshot_id, *operation_id,
                                                         check, order.listed);
  if (!restored) return fail("restore: " + restored.error().detail);
  // A call that succeeds can still report another outcome; only `committed` counts as restored and
  // lets the game be marked as used.
  if (*restored != saves::SaveOutcome::committed) return fail(std::string("restore not committed"));
  if (order.local_saves->neighbours.game_used) order.local_saves->neighbours.game_used("gta6");
  return receipt->content_sha256;
}

}  // namespace ridod::program

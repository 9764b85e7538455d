// The page's save calls of the local saves service: reads, previews,
// writes and their dispatch.
#include "blocks/saves/local/local_saves.hpp"
#include "blocks/saves/local/local_saves_detail.hpp"

#include <algorithm>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "blocks/foundation/in_flight_wait.hpp"
#include "blocks/saves/local/automatic_backup.hpp"
#include "blocks/saves/local/gta6_save_library.hpp"
#include "blocks/saves/local/import_copy.hpp"
#include "blocks/saves/local/slot_rename.hpp"
#include "blocks/signed_host/admission.hpp"
#include "blocks/signed_host/page_caller.hpp"
#include "core/base/utc_time.hpp"
#include "core/crypto/random_id.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/path_safety.hpp"
#include "core/log/log.hpp"
#include "core/text/path_text.hpp"
#include "platform/fs.hpp"
#include "saves/snapshot/pending_backup.hpp"
#include "saves/snapshot/save_profiles.hpp"
#include "blocks/saves/local/gta6_profiles.hpp"
#include "blocks/saves/local/profile_jobs.hpp"
#include "saves/snapshot/snapshot_listing.hpp"
#include "saves/snapshot/snapshot_unpack.hpp"
#include "saves/snapshot/snapshot_writer.hpp"
#include "saves/store/blob_set_writer.hpp"
#include "saves/store/save_locks.hpp"
#include "saves/tool/save_tool_answers.hpp"

namespace ridod::blocks::saves_local {

using namespace local_saves_detail;

// ---- Calls -----------------------------------------------------------------------------
namespace {

// Picks the permission group that handle_local_save_call asks service.admit for. A call that
// changes saves needs the save group, the others get by with save_read. A preview of a library or
// profile source is admitted a second time there, under save, whatever this function answers for
// it.
PermissionGroup group_of(payload::SaveCallKind kind) {
  return payload::save_call_changes_saves(kind) ? PermissionGroup::save : PermissionGroup::save_read;
}

// Tells three states apart: a recorded journal gives true, a journal that reads as empty or whose
// folder chain is incomplete gives false, and any other read error is a failure. Keeping the error
// apart matters because the previews and writes go on after false, so an unreadable journal must
// not pass for a missing one.
Result<bool, TaskError> journal_present(const SaveRoot& root) {
  auto journal = saves::read_save_journal(root.journal_path);
  if (!journal) {
    // A journal folder that does not exist yet holds no journal.
    if (fs::check_path_chain_plain_dirs(root.journal_path.parent_path()) == fs::PathChainState::incomplete)
      return false;
    return fail(TaskError::failed);
  }
  return journal->has_value();
}

// Uses symlink_status, which does not follow links, so a link that points to a folder does not
// count as a folder. With the error_code overload a missing or unreadable path gives false instead
// of throwing.
bool folder_exists(const stdfs::path& folder) {
  std::error_code ec;
  return stdfs::is_directory(stdfs::symlink_status(folder, ec));
}

// Steam's cloud record against the owner's files; none outside VevidovORO.
saves::SteamCloudFacts cloud_facts_of(const LocalSaveService& service, const SaveRoot& root) {
  // Two different empty answers leave this function. No value at all means that Steam's cloud has
  // no part in these saves, while the default record below means that it does but the machine
  // cannot be looked at. A restore compares the facts of its preview with fresh ones, so the two
  // should not be merged.
  if (root.game_key != pbz_key || root.steam_owner == 0) return std::nullopt;
  auto machine = service.neighbours.steam_machine ? service.neighbours.steam_machine() : nullptr;
  if (!machine) return saves::SteamCloudRecord{};
  // Stays without a value when the file times cannot be collected. The cloud facts are still read
  // then, with the local side passed on as unknown.
  std::optional<std::map<std::string, std::uint64_t>> local;
  if (auto times = saves::collect_steam_times(root.set.targets)) local = std::move(*times);
  return saves::read_steam_cloud_facts(*machine, root.steam_owner, local);
}

// A VevidovORO page while nobody is known to own the saves: the players to
// choose from for a read, fixed answers for the calls that have one, and
// unavailable for the rest.
Result<json::Value, TaskError> answer_without_owner(LocalSaveService& service, const SaveAdmission& admission,
                                                    const SaveRoot& root, payload::SaveCallKind kind) {
  using K = payload::SaveCallKind;
  switch (kind) {
    case K::retry: return json::Value(json::Object{{"queued", json::Value(false)}});
    case K::preview:
      return json::Value(json::Object{{"changes", json::Value(json::Array{})},
                                      {"cloud", json::Value()},
                                      {"expiresAt", json::Value()},
                                      {"planId", json::Value()},
                                      {"reason", json::Value("unknown_owner")},
                                      {"state", json::Value("blocked")}});
    case K::state: return json::Value(json::Object{{"tasks", json::Value(json::Array{})}});
    // The read is the one kind that goes on after the switch; what follows needs the Steam
    // machine, which the fixed answers above do without.
    case K::read: break;
    default: return fail(TaskError::unavailable);
  }
  auto machine = service.neighbours.steam_machine ? service.neighbours.steam_machine() : nullptr;
  if (!machine) return fail(TaskError::unavailable);
  auto choices = RIDOD_TRY(saves::list_pbz_owner_choices(*machine, service.data_folder, root.game_root));
  // The root was resolved with no owner. If an active user is found by now, that root is out of
  // date, so the call is refused instead of offering a choice that is already settled.
  const std::uint32_t now = RIDOD_TRY(saves::find_steam_active_user_saves(*machine, service.data_folder, root.game_root));
  if (now != 0) return fail(TaskError::unavailable);
  if (!page_current(admission)) return fail(TaskError::unavailable);
  // Decides two fields together. With at least one choice, presence is "unknown" and the reason
  // "unknown_owner"; with an empty list, presence is "not_created" and the reason null, since
  // there is no player whose saves could be meant.
  const bool any = !choices.as_array().empty();
  return json::Value(json::Object{{"abandonedRestores", json::Value(json::Array{})},
                                  {"automaticBackup", json::Value()},
                                  {"cloud", json::Value()},
                                  {"ownerChoices", std::move(choices)},
                                  {"ownerScope", json::Value()},
                                  {"presence", json::Value(any ? "unknown" : "not_created")},
                                  {"reason", any ? json::Value("unknown_owner") : json::Value()},
                                  {"snapshots", json::Value(json::Array{})}});
}

// The page names the player whose saves are meant: a token from its list,
// or a player folder picked in the folder dialog.
Result<json::Value, TaskError> pick_player(LocalSaveService& service, const SaveAdmission& admission,
                                           const SaveRoot& root, const std::optional<std::string>& choice) {
  if (root.game_key != pbz_key) return fail(TaskError::not_permitted);
  // The owner is already known. A call without a token has nothing left to pick and is answered as
  // selected, while a token belongs to a list shown when nobody was known and is refused.
  if (root.steam_owner != 0) {
    if (choice) return fail(TaskError::unavailable);
    return json::Value(json::Object{{"selected", json::Value(true)}});
  }
  auto machine = service.neighbours.steam_machine ? service.neighbours.steam_machine() : nullptr;
  if (!machine) return fail(TaskError::unavailable);
  const stdfs::path steam = root.game_root / stdfs::path(std::string(saves::pbz_steam_save_folder));
  std::optional<stdfs::path> picked;
  // The dialog runs before the save file lock is taken, so the files are not held while the player
  // looks for a folder. It opens in the Steam saves folder, which must therefore exist as a
  // complete chain of plain folders. An empty answer means that the player cancelled.
  if (!choice) {
    if (fs::check_path_chain_plain_dirs(steam) != fs::PathChainState::complete) return fail(TaskError::not_installed);
    if (!service.neighbours.pick_folder) return fail(TaskError::unavailable);
    picked = service.neighbours.pick_folder(FolderPickRequest{std::string(pbz_player_dialog_title), steam});
    if (!picked) return fail(TaskError::cancelled);
    if (!picked->is_absolute()) return fail(TaskError::invalid_params);
  }
  if (!service.named_locks) return fail(TaskError::unavailable);
  auto files = saves::try_lock_pbz_save_files(service.named_locks.get(), root.game_root);
  if (!files) return fail(save_lock_code(files.error()));
  // Time has passed since the call was admitted, perhaps with a dialog open. With the lock held,
  // the page is checked again and the installation resolved again, so that the owner is not
  // recorded for a game folder that has changed meanwhile.
  if (!page_current(admission)) return fail(TaskError::unavailable);
  auto again = RIDOD_TRY(resolve(service, admission.caller.binding.scope));
  if (again.game_root != root.game_root) return fail(TaskError::unavailable);
  std::uint32_t account = 0;
  if (choice) {
    // The token is a hash of an account and the game folder. It is not turned back into an
    // account: each current candidate is hashed the same way and compared. Account 0 stands for no
    // match, so a token whose candidate has gone since the list was shown ends as unavailable.
    const auto candidates = RIDOD_TRY(saves::list_pbz_owner_candidates(service.data_folder, root.game_root));
    for (std::uint32_t candidate : candidates) {
      if (saves::hash_pbz_install_id(candidate, root.game_root) == *choice) account = candidate;
    }
    if (account == 0) return fail(TaskError::unavailable);
  } else {
    // The picked folder must lie directly in the Steam saves folder. Its parent is compared as
    // normalized Windows path text, so that another spelling of the same path can match, and its
    // chain must be made of plain folders. A folder one level deeper has another parent and is
    // refused as invalid_params.
    if (text::normalize_windows_path_text(picked->parent_path().string()) !=
            text::normalize_windows_path_text(steam.string()) ||
        fs::check_path_chain_plain_dirs(*picked) != fs::PathChainState::complete)
      return fail(TaskError::invalid_params);
    // The folder's own name is read as a SteamID64. In Steam's numbering 76561197960265729 belongs
    // to account 1. A result of 0 means that the name gave no account.
    account = saves::account_id_from_steam_id64(picked->filename().string());
    if (account == 0) return fail(TaskError::invalid_params);
  }
  // Written while the lock in files is still held, so the lookup of the account and its recording
  // belong to one locked step.
  RIDOD_TRY_VOID(saves::remember_pbz_owner(*machine, service.data_folder, root.game_root, account));
  return json::Value(json::Object{{"selected", json::Value(true)}});
}

// Who a slot listing belongs to: the page and its installation.
std::string slot_owner_key(const SavePageCall& page) {
  // Joins label, origin, generation, page hash and install id with line breaks; a missing origin
  // counts as empty text. A change in one of these parts yields another key, so slots and import
  // sources listed under the old key have a different owner. The rename preview must build the
  // same key to find a slot that answer_slots listed.
  return page.caller.label + '\n' + page.caller.origin.value_or("") + '\n' + std::to_string(page.generation) + '\n' +
         page.page_sha256 + '\n' + page.install_id;
}

// Declared ahead of its definition because answer_slots needs it for the slots of an import
// source.
ImportSourceOwner import_source_owner(const SavePageCall& page, const SaveAdmission& admission);

// The GTA6 page's slots in its "saves" folder, and a listed slot's picture.
Result<json::Value, TaskError> answer_slots(LocalSaveService& service, const SavePageCall& page,
                                            const SaveAdmission& admission, const SaveRoot& root,
                                            const payload::SaveCall& call) {
  if (root.game_key != gta6_key) return fail(TaskError::not_permitted);
  if (call.kind == payload::SaveCallKind::thumbnail && !saves::is_lower_hex_32(call.slot_id))
    return fail(TaskError::invalid_params);
  // Finds the member with the key "saves" in whichever root it is given. It captures nothing, so
  // saves_now can hold a copy and use it on a freshly resolved root; a root without that member
  // gives unavailable.
  auto saves_of = [](const SaveRoot& r) -> Result<stdfs::path, TaskError> {
    for (const auto& target : r.set.targets)
      if (target.key == "saves") return target.folder;
    return fail(TaskError::unavailable);
  };
  const stdfs::path saves_folder = RIDOD_TRY(saves_of(root));
  const SlotPageOwner owner{slot_owner_key(page), admission.still_admitted};
  const payload::Scope scope = admission.caller.binding.scope;
  // Resolves the installation anew on each call, so the slot functions can ask where the folder is
  // now instead of relying on saves_folder, which was found earlier. The scope is copied, but the
  // service is held by reference, so the function must not be kept beyond this call.
  auto saves_now = [&service, scope, saves_of]() -> Result<stdfs::path, TaskError> {
    auto again = RIDOD_TRY(resolve(service, scope));
    return saves_of(again);
  };
  if (call.kind == payload::SaveCallKind::slots && call.source_id) {
    // The slots of a listed import source: its "saves" folder, which must
    // still be the listed folder after the walk.
    const auto find = [&]() -> Result<stdfs::path, TaskError> {
      auto source = RIDOD_TRY(find_import_source(*service.import_sources, import_source_owner(page, admission),
                                                 admission.caller.group, root.game_key, *call.source_id,
                                                 admission.still_admitted, service_now(service)));
      // The folder's present identity is compared with the one recorded when the source was
      // listed. Another folder put at the same path therefore gives unavailable, as does an
      // identity that cannot be read.
      auto identity = import_folder_identity(source.folder);
      if (!identity || !(*identity == source.identity)) return fail(TaskError::unavailable);
      return source.folder / "saves";
    };
    const stdfs::path source_saves = RIDOD_TRY(find());
    // Passes no install id, since these slots come from an import source and not from the page's
    // own installation, whose listing below does pass it. The function find goes along so that the
    // source can be looked up once more.
    return list_gta6_save_slots(*service.slots, owner, std::nullopt, source_saves, find);
  }
  if (call.kind == payload::SaveCallKind::slots)
    return list_gta6_save_slots(*service.slots, owner, root.install_id, saves_folder, saves_now);
  if (!service.neighbours.publish_picture) return fail(TaskError::unavailable);
  // The picture is published through the neighbour with the page's generation and its admission
  // check, so the publishing side can tell whether the page it is meant for is still there. The
  // callback holds references to locals and is for use during this call.
  return read_gta6_slot_thumbnail(*service.slots, owner, call.slot_id, saves_now,
                                  [&](PublishedPicture picture) -> Result<std::string, TaskError> {
                                    return service.neighbours.publish_picture(std::move(picture), page.generation,
                                                                              admission.still_admitted);
                                  });
}

// One entry of the save library as the profiles view shows it.
json::Value save_library_item_value(const SaveLibraryItem& item) {
  json::Object object{{"artifactId", json::Value(item.artifact_id)},
                      {"nodeId", json::Value(item.node_id)},
                      {"title", json::Value(item.title)}};
  // The optional fields are left out when there is no value; they are not sent as null. The page
  // has to test for their presence.
  if (item.mission_title) object.insert_or_assign("missionTitle", json::Value(*item.mission_title));
  if (item.progress_percent) object.insert_or_assign("progressPercent", *item.progress_percent);
  return json::Value(std::move(object));
}

// The save-library archive of an item listed for the installation: its
// title a short text, a "zip" resource of at most 512 MiB.
saves::SaveResult<std::pair<SaveLibraryItem, SaveLibraryArchive>> find_gta6_save_library_archive(
    const LocalSaveService& service, const payload::Scope& scope, const std::string& artifact_id) {
  if (!service.neighbours.save_library) return fail(SaveError::of(E::unavailable, "no save library"));
  auto items = service.neighbours.save_library(scope);
  if (!items) return fail(SaveError::of(E::unavailable, "the save library is not known"));
  const auto item = std::find_if(items->begin(), items->end(),
                                 [&](const SaveLibraryItem& i) { return i.artifact_id == artifact_id; });
  // An unknown artifact and one whose title is not a valid short text get the same unavailable
  // error. The order of the checks matters: the archive is looked at after the item is known to
  // exist, and its size after the archive is.
  if (item == items->end() || !is_valid_short_text_id(item->title))
    return fail(SaveError::of(E::unavailable, "not an item of the save library"));
  if (!item->archive) return fail(SaveError::of(E::unavailable, "the item has no archive"));
  if (item->archive->size > save_library_size_limit)
    return fail(SaveError::of(E::integrity, "the library archive is too large"));
  // Returns copies of the item and its archive, because the list they were found in ends with this
  // function.
  return std::pair{*item, *item->archive};
}

// The curated save unpacked into a fresh "save-library-preview-<hex>"
// folder of the local data folder and checked as a GTA6 save set.
saves::SaveResult<ProfileLibrarySave> prepare_library_save(const LocalSaveService& service,
                                                           const SaveAdmission& admission,
                                                           const std::string& artifact_id, stdfs::path& work) {
  auto [item, archive] = RIDOD_TRY(find_gta6_save_library_archive(service, admission.caller.binding.scope, artifact_id));
  if (!service.neighbours.open_library_archive) return fail(SaveError::of(E::unavailable, "no downloads"));
  auto opened = service.neighbours.open_library_archive(admission, archive);
  // The result has two layers. An error means that the archive was refused and becomes an
  // integrity error; a success without a value means that it is not downloaded yet and becomes
  // unavailable, which answer_profile_preview passes on as such.
  if (!opened) return fail(SaveError::of(E::integrity, "the library archive was refused"));
  if (!*opened) return fail(SaveError::of(E::unavailable, "the library archive is not downloaded"));
  auto work_id = crypto::random_hex_id();
  if (!work_id) return fail(SaveError::of(E::unavailable, "no random source"));
  if (auto made = platform::make_directories(service.data_folder); !made)
    return fail(SaveError::of_io(made.error(), "local data folder"));
  // The path is handed out through the parameter before the folder is made and filled. If
  // unpacking fails halfway, the caller still knows what to remove; after a failure further up,
  // work is still empty.
  work = service.data_folder / (std::string(save_library_preview_prefix) + *work_id);
  if (auto made = platform::make_directory(work); !made) return fail(SaveError::of_io(made.error(), "preview folder"));
  ProfileLibrarySave save;
  save.artifact_id = item.artifact_id;
  save.title = item.title;
  save.prepared = work;
  save.trees = RIDOD_TRY(extract_gta6_save_archive(std::move(**opened), work));
  return save;
}

// The installation's save profiles, read under the shared side of its
// scope lock from the disk as it is now.
Result<json::Value, TaskError> answer_profiles(LocalSaveService& service, const SaveAdmission& admission,
                                               const SaveRoot& root) {
  if (!service.named_locks) return fail(TaskError::unavailable);
  // The shared side lets several readers in together but keeps them apart from an exclusive
  // holder. This is a try: a lock that cannot be had becomes an error through lock_code.
  auto guard = async::try_lock_named_shared(*service.named_locks, saves::gta6_scope_lock, root.install_id);
  if (!guard) return fail(lock_code(guard.error()));
  if (!page_current(admission)) return fail(TaskError::unavailable);
  // The root was resolved before the lock was held. It is resolved again under the lock and must
  // be equal, otherwise the ledger could be read from a profile folder that no longer belongs to
  // the installation.
  auto again = RIDOD_TRY(resolve(service, admission.caller.binding.scope));
  if (!(again == root) || !root.profile_state_folder) return fail(TaskError::unavailable);
  saves::SaveProfileState state(*root.profile_state_folder, root.default_profile_scope);
  auto ledger = state.load();
  if (!ledger) return fail(TaskError::unavailable);
  json::Array library;
  // Without a save library neighbour the view gets an empty list. A neighbour that is there but
  // fails makes the whole call fail, so an empty list is not shown in place of an error.
  if (service.neighbours.save_library) {
    for (const auto& item : RIDOD_TRY(service.neighbours.save_library(admission.caller.binding.scope)))
      library.push_back(save_library_item_value(item));
  }
  auto view = write_gta6_profiles_view(*ledger, std::move(library));
  if (!page_current(admission)) return fail(TaskError::unavailable);
  return view;
}

// A GTA6 page whose installation's saves cannot be located (no
// configuration, no recorded slot) still shows the snapshots the install
// has: those of the stores its save tasks were written for, and of the
// stores that name it in their folder (which outlast their trimmed rows).
// Nothing else of the saves is known.
Result<json::Value, TaskError> answer_gta6_fallback_read(LocalSaveService& service, const SaveAdmission& admission) {
  const payload::Scope& scope = admission.caller.binding.scope;
  auto rows = RIDOD_TRY(service.store->list_rows());
  // Collects store keys from two places, the task rows and the folders that name the installation.
  // A store found in both is listed once, because the set drops duplicates.
  std::set<std::string> keys;
  for (const auto& row : rows) {
    if (row.scope.game != gta6_key || row.scope.install != scope.install) continue;
    // A store key is one SHA-256 in hexadecimal, never a path.
    if (row.plan.key.size() == 64 && saves::is_lower_hex_32(row.plan.key.substr(0, 32)) &&
        saves::is_lower_hex_32(row.plan.key.substr(32)))
      keys.insert(row.plan.key);
  }
  if (scope.install) {
    for (auto& key : stores_naming_installation(service.data_folder, *scope.install)) keys.insert(std::move(key));
  }
  std::vector<stdfs::path> folders;
  for (const auto& key : keys) folders.push_back(service.data_folder / "local-saves" / "snapshots" / key);
  // No located snapshot folder can be given here, so the first argument is empty and the list is
  // built from the collected stores. answer_read does the opposite: it passes its own folder and
  // no others.
  auto listed = saves::list_snapshot_folders(std::nullopt, folders);
  if (!listed) {
    auto code = payload::parse_task_error(listed.error());
    return fail(code ? *code : TaskError::failed);
  }
  json::Array snapshots;
  for (const auto& entry : *listed) snapshots.push_back(saves::write_snapshot_list_entry_value(entry));
  if (!page_current(admission)) return fail(TaskError::unavailable);
  return json::Value(json::Object{{"abandonedRestores", json::Value(json::Array{})},
                                  {"automaticBackup", json::Value()},
                                  {"cloud", json::Value()},
                                  {"presence", json::Value("unknown")},
                                  {"reason", json::Value("not_installed")},
                                  {"snapshots", json::Value(std::move(snapshots))}});
}

Result<json::Value, TaskError> answer_read(LocalSaveService& service, const SaveAdmission& admission,
                                           const SaveRoot& root) {
  const payload::Scope& scope = admission.caller.binding.scope;
  // Recovery runs before anything is looked at, so that the journal, the folders and the snapshots
  // below are read after interrupted tasks have been dealt with. If it fails, the read fails too.
  RIDOD_TRY_VOID(recover_local_save_tasks(service, scope, root));
  // The located saves' store is noted as this installation's, for a later
  // page that can no longer locate them.
  note_store_installation(root);
  // Declared outside the branch so that the guard lives until the answer is built. For GTA6 the
  // whole read, from the snapshot list to the page check, happens under the shared lock; other
  // games are read without it.
  std::optional<async::NamedSharedGuard> shared;
  if (root.game_key == gta6_key) {
    if (!service.named_locks) return fail(TaskError::unavailable);
    auto guard = async::try_lock_named_shared(*service.named_locks, saves::gta6_scope_lock, root.install_id);
    if (!guard) return fail(lock_code(guard.error()));
    shared.emplace(std::move(*guard));
    // Resolved again now that the lock is held; a root that differs from the first one would mix
    // facts of two states of the installation in one answer.
    auto again = RIDOD_TRY(resolve(service, scope));
    if (!(again == root)) return fail(TaskError::unavailable);
  }
  auto listed = saves::list_snapshot_folders(root.snapshots_folder, {});
  if (!listed) {
    // The listing reports its error as text. Text that names a known task error keeps that code,
    // anything else becomes failed.
    auto code = payload::parse_task_error(listed.error());
    return fail(code ? *code : TaskError::failed);
  }
  json::Array snapshots;
  for (const auto& entry : *listed) snapshots.push_back(saves::write_snapshot_list_entry_value(entry));
  std::string presence = "ready";
  json::Value reason;
  // A pending journal decides the presence before the folders are counted: while a recovery is
  // outstanding, a missing folder says nothing reliable about the player's saves.
  if (RIDOD_TRY(journal_present(root))) {
    presence = "recovery_pending";
    reason = json::Value("recovery_pending");
  } else {
    std::size_t present = 0;
    // Take a set of two members. None present gives "not_created", one present gives "incomplete"
    // with "missing_pair" when the set requires all, and both present leave "ready". Where the set
    // does not require all, one present member is enough for "ready".
    for (const auto& target : root.set.targets) present += folder_exists(target.folder) ? 1 : 0;
    if (present == 0) {
      presence = "not_created";
    } else if (present != root.set.targets.size() && root.require_all) {
      presence = "incomplete";
      reason = json::Value("missing_pair");
    }
  }
  auto abandoned =
      saves::write_abandoned_restore_list(saves::list_abandoned_restore_records(root.journal_path.parent_path(),
                                                                                root.set.targets));
  if (!abandoned) return fail(TaskError::failed);
  if (!page_current(admission)) return fail(TaskError::unavailable);
  // The neighbour knows the live state of the automatic backup. Without one, the status is worked
  // out from the data folder and the store key, which is the name of the snapshot folder.
  json::Value automatic = service.neighbours.automatic_backup
                              ? service.neighbours.automatic_backup(root)
                              : write_save_retry_status(compute_automatic_backup_status(
                                    service.data_folder, root.snapshots_folder.filename().string()));
  json::Object answer{{"abandonedRestores", std::move(*abandoned)},
                      {"automaticBackup", std::move(automatic)},
                      {"cloud", saves::write_cloud_facts_value(cloud_facts_of(service, root))},
                      {"presence", json::Value(presence)},
                      {"reason", std::move(reason)},
                      {"snapshots", json::Value(std::move(snapshots))}};
  // Whose saves these are: the owner scope the call is bound to (the page
  // moves its watch when it changes).
  if (const auto& owner = admission.caller.binding.scope.local_player; owner)
    answer.insert_or_assign("ownerScope", json::Value(*owner));
  return json::Value(std::move(answer));
}

Result<json::Value, TaskError> answer_state(LocalSaveService& service, const SaveAdmission& admission,
                                            const SaveRoot& root, const std::optional<std::string>& operation_id) {
  // Recovery runs first, so the rows listed below already carry what it settled; a page polling
  // for an old task can otherwise be told a state that is out of date.
  RIDOD_TRY_VOID(recover_local_save_tasks(service, admission.caller.binding.scope, root));
  std::optional<std::string_view> wanted;
  // The view points into operation_id, which the caller keeps alive for the whole call. Without an
  // id the wanted filter stays empty and the caller's rows are asked for without it.
  if (operation_id) wanted = *operation_id;
  auto rows = RIDOD_TRY(service.store->rows_for_caller(admission.caller, wanted));
  json::Array tasks;
  for (const auto& row : rows) {
    // One row that cannot be written fails the entire answer, so the page does not get a list with
    // a task silently missing.
    auto value = payload::write_save_task_value(row);
    if (!value) return fail(TaskError::failed);
    tasks.push_back(std::move(*value));
  }
  if (!page_current(admission)) return fail(TaskError::unavailable);
  return json::Value(json::Object{{"tasks", json::Value(std::move(tasks))}});
}

// The files of the snapshot against the live ones, sorted by path.
std::vector<std::pair<std::string, std::string>> list_changes(const RootTreeMap& live, const RootTreeMap& after) {
  // Keyed by full path, so each path has one action and the result comes out sorted. The keys are
  // taken from both sides because a member may exist on one side alone.
  std::map<std::string, std::string> changes;
  std::set<std::string> keys;
  for (const auto& [key, tree] : live) keys.insert(key);
  for (const auto& [key, tree] : after) keys.insert(key);
  for (const auto& key : keys) {
    const saves::Tree empty;
    const auto live_found = live.find(key);
    const auto after_found = after.find(key);
    // A member that is missing, or present without a tree, is treated as having no files. That
    // turns a member the snapshot lacks into a "remove" for each of its live files, and one that
    // is not on disk yet into an "add" for each new file.
    const saves::Tree& now = live_found != live.end() && live_found->second ? *live_found->second : empty;
    const saves::Tree& next = after_found != after.end() && after_found->second ? *after_found->second : empty;
    // Example for the member "saves": live holds a and b, the snapshot holds b with another digest
    // and a new c. This loop gives "replace" for saves/b and "add" for saves/c, the next one
    // "remove" for saves/a. A file with equal digests is not listed.
    for (const auto& [path, digest] : next.files) {
      auto found = now.files.find(path);
      if (found == now.files.end()) changes[key + "/" + path] = "add";
      else if (!(found->second == digest)) changes[key + "/" + path] = "replace";
    }
    for (const auto& [path, digest] : now.files) {
      if (!next.files.contains(path)) changes[key + "/" + path] = "remove";
    }
  }
  std::vector<std::pair<std::string, std::string>> out;
  // The map is keyed by path, but the pairs go out as action first and path second;
  // store_restore_plan unpacks them in that order.
  for (auto& [path, action] : changes) out.emplace_back(action, path);
  return out;
}

std::string blocked_reason(const SaveError& error) {
  std::string word = job_code_word(error, "target_changed");
  return word;
}

// Whether a rename of the install is still "writing" or waits for recovery.
Result<bool, TaskError> has_unfinished_rename_task(LocalSaveService& service, const payload::Scope& scope) {
  // Reads the rows of the whole store and keeps those of exactly this scope. The rename preview
  // turns true into a blocked answer, and start_rename, which asks again at confirmation, into
  // busy.
  auto rows = RIDOD_TRY(service.store->list_rows());
  for (const auto& row : rows) {
    if (row.scope != scope || row.plan.kind.tag != SaveWorkKind::Tag::rename) continue;
    if (row.snapshot.state.status == "writing" || row.snapshot.state.status == "recovery_pending") return true;
  }
  return false;
}

// Keeps the plan for the write call that consumes it and answers "ready":
// expired plans (and their work folders) go first; with 64 live plans the
// new one is refused busy and its own work folder removed.
Result<json::Value, TaskError> store_restore_plan(LocalSaveService& service, RestorePlan plan, json::Value cloud) {
  // One reading of the clock serves both the new plan's expiry and the sweep of old ones. This
  // function takes over the plan's work folder: each failing return removes it, so callers must
  // not clean up after handing the plan in.
  const auto now = service_now(service);
  plan.expires_at = now + restore_plan_lifetime;
  auto plan_id = draw_id();
  if (!plan_id) {
    remove_work_folder(plan.work_folder);
    return fail(plan_id.error());
  }
  // The changes and the expiry text are taken from the plan now, because the plan is moved into
  // the map before the answer is written.
  json::Array changes;
  for (const auto& [action, path] : plan.changes)
    changes.push_back(json::Value(json::Object{{"action", json::Value(action)}, {"path", json::Value(path)}}));
  const std::string expires =
      format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(plan.expires_at), UtcSuffix::z);
  {
    auto plans = service.plans.lock();
    if (!plans) {
      remove_work_folder(plan.work_folder);
      return fail(TaskError::failed);
    }
    for (auto it = (*plans)->begin(); it != (*plans)->end();) {
      // A plan that expires exactly now counts as expired. The write path agrees: it demands that
      // the present time be less than the expiry, so a plan swept here would have been refused
      // there as well.
      if (it->second.expires_at <= now) {
        remove_work_folder(it->second.work_folder);
        it = (*plans)->erase(it);
      } else {
        ++it;
      }
    }
    // Counted after the sweep, so expired plans take up no room. Live plans are not pushed out to
    // make space, since a player may be about to confirm one of them.
    if ((*plans)->size() >= max_restore_plans) {
      remove_work_folder(plan.work_folder);
      return fail(TaskError::busy);
    }
    (*plans)->insert_or_assign(*plan_id, std::move(plan));
  }
  return json::Value(json::Object{{"changes", json::Value(std::move(changes))},
                                  {"cloud", std::move(cloud)},
                                  {"expiresAt", json::Value(expires)},
                                  {"planId", json::Value(*plan_id)},
                                  {"reason", json::Value()},
                                  {"state", json::Value("ready")}});
}

// A rename preview: the slot the page was shown, its next generation with
// the new name, kept as a plan for the confirmation.
Result<json::Value, TaskError> answer_rename_preview(LocalSaveService& service, const SavePageCall& page,
                                                     const SaveAdmission& admission, const SaveRoot& root,
                                                     const payload::source::Rename& source) {
  if (root.game_key != gta6_key) return fail(TaskError::not_permitted);
  const payload::Scope& scope = admission.caller.binding.scope;
  RIDOD_TRY_VOID(recover_local_save_tasks(service, scope, root));
  // An unfinished rename is reported as a blocked preview and not as a call error, so the page
  // gets a reason it can show. The check follows recovery, which may just have settled such a
  // task.
  if (RIDOD_TRY(has_unfinished_rename_task(service, scope))) return blocked_answer("recovery_pending");
  if (!saves::is_valid_profile_label(source.display_name) || !saves::is_lower_hex_32(source.slot_id))
    return fail(TaskError::invalid_params);
  const auto member = saves_member_of(root);
  if (!member) return blocked_answer("unavailable");
  auto locks = RIDOD_TRY(take_install_locks(service, root));
  if (RIDOD_TRY(journal_present(root))) return fail(TaskError::busy);
  // The body is a function of its own so that its steps can leave with a SaveError; the one place
  // after it turns any of them into a blocked answer. The locks taken above are held throughout
  // and end with this preview, which is why start_rename checks the slot again.
  auto plan_body = [&]() -> saves::SaveResult<saves::Rename> {
    // The slot is looked up under the key of this very page, so an id listed to another page or
    // generation does not match. The installation is then revalidated before the new generation is
    // planned from the slot.
    auto slot = find_published_slot(*service.slots, slot_owner_key(page), source.slot_id, *member);
    if (!slot) return fail(SaveError::of(E::unavailable, "slot not listed to the page"));
    RIDOD_TRY_VOID(revalidate(service, scope, root));
    auto rename = RIDOD_TRY(plan_slot_rename(*member, *slot, source.display_name));
    if (!page_current(admission)) return fail(SaveError::of(E::unavailable, "page gone"));
    return rename;
  };
  auto planned = plan_body();
  if (!planned) return blocked_answer(blocked_reason(planned.error()));
  RestorePlan plan;
  plan.scope = scope;
  plan.root = root;
  // The player is shown a single replaced file, the manifest in "saves". No work folder is set,
  // because a rename has nothing unpacked.
  plan.changes = {{"replace", "saves/manifest"}};
  plan.rename = std::move(*planned);
  return store_restore_plan(service, std::move(plan), json::Value());
}

// Maps the sources that are profile jobs to their kind. Rename, snapshot and import sources give
// no value, which lets answer_preview go on with its own handling of the latter two.
std::optional<ProfileJobKind> profile_kind_of(const payload::Source& source) {
  if (std::holds_alternative<payload::source::Library>(source.variant)) return ProfileJobKind::library;
  if (std::holds_alternative<payload::source::ExitExperience>(source.variant)) return ProfileJobKind::exit_experience;
  if (std::holds_alternative<payload::source::ProfileCreate>(source.variant)) return ProfileJobKind::profile_create;
  if (std::holds_alternative<payload::source::ProfileSwitch>(source.variant)) return ProfileJobKind::profile_switch;
  if (std::holds_alternative<payload::source::TrainerSandbox>(source.variant)) return ProfileJobKind::trainer_sandbox;
  return std::nullopt;
}

// A profile job's preview: the action checked against the profile state
// as it is now, kept as a plan for the confirmation. Nothing changes in
// the save folders, so the plan lists no change.
Result<json::Value, TaskError> answer_profile_preview(LocalSaveService& service, const SaveAdmission& admission,
                                                      const SaveRoot& root, const payload::Source& source,
                                                      ProfileJobKind kind) {
  if (root.game_key != gta6_key || !root.profile_state_folder) return fail(TaskError::not_permitted);
  saves::SaveProfileState profile_state(*root.profile_state_folder, root.default_profile_scope);
  auto ledger = profile_state.load();
  if (!ledger) return fail(TaskError::unavailable);
  // The active scope may be missing from the list of profiles. Then active is the end of the list
  // and in_library is false, so the dereference must stay behind the comparison.
  const auto active = std::find_if(ledger->profiles.begin(), ledger->profiles.end(),
                                   [&](const saves::SaveProfile& p) { return p.scope == ledger->active; });
  const bool in_library = active != ledger->profiles.end() && active->kind == payload::ProfileKind::library;
  ProfileJob job;
  job.kind = kind;
  if (kind == ProfileJobKind::trainer_sandbox) return fail(TaskError::not_permitted);
  // While a library profile is active, leaving it is the one job allowed; outside of one, leaving
  // is the one job that cannot be done. For example, a switch asked for inside a library profile
  // is not_permitted, and the same switch from an ordinary profile goes on to the checks below.
  if (in_library && kind != ProfileJobKind::exit_experience) return fail(TaskError::not_permitted);
  if (!in_library && kind == ProfileJobKind::exit_experience) return fail(TaskError::unavailable);
  if (const auto* change = std::get_if<payload::source::ProfileSwitch>(&source.variant)) {
    const auto target = std::find_if(ledger->profiles.begin(), ledger->profiles.end(),
                                     [&](const saves::SaveProfile& p) { return p.scope == change->scope; });
    // The target must differ from the active profile, exist in the ledger and not be a library
    // profile. All three failures look the same to the page: unavailable.
    if (change->scope == ledger->active || target == ledger->profiles.end() ||
        target->kind == payload::ProfileKind::library)
      return fail(TaskError::unavailable);
    job.target_scope = change->scope;
  }
  if (const auto* create = std::get_if<payload::source::ProfileCreate>(&source.variant)) {
    // The name is checked before the limit, so a bad name is reported as invalid_params even when
    // the ledger is full. The limit is tested with "at least": a ledger already holding
    // max_save_profiles refuses one more, here and for a library save below.
    if (!saves::is_valid_profile_label(create->display_name)) return fail(TaskError::invalid_params);
    if (ledger->profiles.size() >= saves::max_save_profiles) return fail(TaskError::unavailable);
    job.label = create->display_name;
  }
  const auto* library = std::get_if<payload::source::Library>(&source.variant);
  if (library && ledger->profiles.size() >= saves::max_save_profiles) return fail(TaskError::unavailable);
  const payload::Scope& scope = admission.caller.binding.scope;
  RIDOD_TRY_VOID(recover_local_save_tasks(service, scope, root));
  auto locks = RIDOD_TRY(take_install_locks(service, root));
  if (RIDOD_TRY(journal_present(root))) return fail(TaskError::busy);
  if (auto checked = revalidate(service, scope, root); !checked) return fail(admission_code(checked.error()));
  if (kind != ProfileJobKind::exit_experience) {
    // Counts the members whose folder chain is complete. With a set of two that requires all, zero
    // or two present may pass and one fails, because half a pair must not become a profile. An
    // unsafe chain fails at once. Leaving a library profile skips this test.
    std::size_t present = 0;
    for (const auto& target : root.set.targets) {
      const auto chain = fs::check_path_chain_plain_dirs(target.folder);
      if (chain == fs::PathChainState::unsafe) return fail(TaskError::failed);
      present += chain == fs::PathChainState::complete ? 1 : 0;
    }
    if (root.require_all && present != 0 && present != root.set.targets.size()) return fail(TaskError::failed);
  }
  if (!page_current(admission)) return fail(TaskError::unavailable);
  RestorePlan plan;
  if (library) {
    // The curated save is unpacked and checked now; the job copies it.
    stdfs::path work;
    // work is filled in by the callee. Up to the moment it is handed to the plan, each way out of
    // this block has to remove it.
    auto prepared = prepare_library_save(service, admission, library->artifact_id, work);
    // The live saves are measured only if the preparation succeeded; otherwise its error is
    // carried over, so that one test below covers both steps. The error reported is then that of
    // the step that failed first.
    auto live = prepared ? saves::measure_save_set_trees(root.set) : saves::SaveResult<RootTreeMap>(fail(prepared.error()));
    if (!prepared || !live) {
      remove_work_folder(work);
      const SaveError& error = prepared ? live.error() : prepared.error();
      if (error.kind == E::unavailable) return fail(TaskError::unavailable);
      if (error.kind == E::game_running) return fail(TaskError::busy);
      return fail(TaskError::failed);
    }
    if (!page_current(admission)) {
      remove_work_folder(work);
      return fail(TaskError::unavailable);
    }
    // From here the plan carries the folder, and store_restore_plan removes it if the plan cannot
    // be kept.
    plan.work_folder = work;
    plan.before = std::move(*live);
    job.library = std::move(*prepared);
  }
  plan.scope = scope;
  plan.root = root;
  plan.profile = std::move(job);
  // The token is computed from the ledger before the next statement moves the ledger into the
  // plan. Swapping the two would compute it from a moved-from value.
  plan.profile_identity = save_profile_identity_token(root.install_id,
                                                     profile_job_sign_in(service, admission.caller.binding), *ledger);
  plan.profile_state = std::move(*ledger);
  return store_restore_plan(service, std::move(plan), json::Value());
}

// The page and the install an import source was listed to.
ImportSourceOwner import_source_owner(const SavePageCall& page, const SaveAdmission& admission) {
  return ImportSourceOwner{slot_owner_key(page), admission.caller.binding.scope};
}

// The installation's own data folder: the parent of its first member.
stdfs::path import_anchor_of(const SaveRoot& root) {
  // A set without targets gives an empty path instead of calling front() on an empty list, which
  // would be undefined behaviour. For a first member D/saves the result is D.
  if (root.set.targets.empty()) return {};
  return root.set.targets.front().folder.parent_path();
}

// The import sources of a GTA6 page.
Result<json::Value, TaskError> answer_import_sources(LocalSaveService& service, const SavePageCall& page,
                                                     const SaveAdmission& admission, const SaveRoot& root) {
  if (root.game_key != gta6_key) return fail(TaskError::not_permitted);
  // Without the neighbour a default ImportMachine is used, so the call still goes to the listing
  // and does not fail here.
  const ImportMachine machine = service.neighbours.import_machine ? service.neighbours.import_machine() : ImportMachine{};
  return list_import_sources(*service.import_sources, import_source_owner(page, admission), machine,
                             import_anchor_of(root), root.set, admission.still_admitted, service_now(service));
}

// An import plan: the other launcher's members measured and copied into
// the preview folder (the copy proved against the trees), so that the
// restore works from the copy the player saw.
saves::SaveResult<RestorePlan> plan_import(LocalSaveService& service, const SaveAdmission& admission,
                                           const SaveRoot& root, const ImportFolder& source, stdfs::path& work) {
  // Checks the source against the snapshot folder and the journal's folder. The preview folder is
  // made inside the snapshot folder, so a source that contains it would be copied into itself. An
  // overlap that cannot be determined counts as one.
  for (const stdfs::path& own : {root.snapshots_folder, root.journal_path.parent_path()}) {
    auto overlap = import_folders_overlap(source.folder, own);
    if (!overlap || *overlap) return fail(SaveError::of(E::integrity, "the import folder overlaps the store"));
  }
  // The source was listed or picked earlier, before recovery and the locks. Comparing identities
  // catches a folder that was replaced at the same path since then.
  auto identity = import_folder_identity(source.folder);
  if (!identity || !(*identity == source.identity))
    return fail(SaveError::of(E::source_changed, "the import folder changed"));
  // Gives the installation's own members, but placed under the source folder, so that the trees
  // measured from it carry the same keys as the live ones and can be compared with them.
  const saves::SaveSet moved = RIDOD_TRY(rebase_save_set_onto_data_folder(source.folder, root.set));
  // The tool is not used for copying. Opening it here makes the plan fail early if it cannot be
  // proved, before a folder is made or a file copied.
  const ProvedTool tool = RIDOD_TRY(open_proved_tool(service));
  (void)tool;
  if (fs::check_path_chain_plain_dirs(root.snapshots_folder) == fs::PathChainState::unsafe)
    return fail(SaveError::of(E::integrity, "snapshot folder unsafe"));
  if (auto made = platform::make_directories(root.snapshots_folder); !made)
    return fail(SaveError::of_io(made.error(), "create the snapshot folder"));
  RestorePlan plan;
  const RootTreeMap source_trees = RIDOD_TRY(saves::measure_save_set_trees(moved));
  std::size_t present = 0;
  std::map<std::string, stdfs::path> sources;
  RootTreeMap present_trees;
  // Every member gets an entry in plan.after, an empty one if the source lacks it, so that
  // list_changes sees the removal. The maps sources and present_trees hold only members that
  // exist, as these are what gets copied. The tree is moved last because the earlier lines still
  // copy it.
  for (const auto& target : moved.targets) {
    auto found = source_trees.find(target.key);
    std::optional<saves::Tree> tree;
    if (found != source_trees.end()) tree = found->second;
    if (tree) {
      ++present;
      sources[target.key] = target.folder;
      present_trees[target.key] = tree;
    }
    plan.after[target.key] = std::move(tree);
  }
  if (present == 0) return fail(SaveError::of(E::not_created, "the import folder holds no member"));
  // With two members and one found, a set that requires all ends as missing_pair, while one that
  // does not goes on with the single member. Both tests come before the preview folder is made.
  if (root.require_all && present != moved.targets.size())
    return fail(SaveError::of(E::missing_pair, "the import folder holds part of the pair"));
  auto work_id = crypto::random_hex_id();
  if (!work_id) return fail(SaveError::of_text("no random source"));
  // Set before the folder is created, so that answer_preview can remove it after any later
  // failure.
  work = root.snapshots_folder / (std::string(preview_folder_prefix) + *work_id);
  if (auto made = platform::make_directory(work); !made) return fail(SaveError::of_io(made.error(), "preview folder"));
  if (auto copied = saves::materialize_save_root_trees(present_trees, sources, work / "unpacked"); !copied)
    return fail(SaveError::of_tree(std::move(copied).error()));
  // Copying may take a while, so the installation is revalidated before the live side is measured.
  // Measuring last keeps the list of changes close to what the player has on disk.
  RIDOD_TRY_VOID(revalidate(service, admission.caller.binding.scope, root));
  plan.before = RIDOD_TRY(saves::measure_save_set_trees(root.set));
  plan.changes = list_changes(plan.before, plan.after);
  if (!page_current(admission)) return fail(SaveError::of(E::unavailable, "page gone"));
  plan.scope = admission.caller.binding.scope;
  plan.root = root;
  plan.source = RestoreSource::import_folder;
  plan.work_folder = work;
  return plan;
}

Result<json::Value, TaskError> answer_preview(LocalSaveService& service, const SavePageCall& page,
                                              const SaveAdmission& admission, const SaveRoot& root,
                                              const payload::Source& source) {
  if (const auto* rename = std::get_if<payload::source::Rename>(&source.variant))
    return answer_rename_preview(service, page, admission, root, *rename);
  // Rename and profile sources leave here with previews of their own. Past this point the source
  // must be a snapshot or an import, exactly one of the two, as both pointers look into the same
  // variant.
  if (auto kind = profile_kind_of(source)) return answer_profile_preview(service, admission, root, source, *kind);
  const auto* snapshot = std::get_if<payload::source::Snapshot>(&source.variant);
  const auto* import = std::get_if<payload::source::Import>(&source.variant);
  if (!snapshot && !import) return fail(TaskError::not_permitted);
  if (snapshot && !saves::is_lower_hex_32(snapshot->snapshot_id)) return fail(TaskError::invalid_params);
  const payload::Scope& scope = admission.caller.binding.scope;
  // Another launcher's saves: a listed source, or a folder the player picks.
  std::optional<ImportFolder> import_folder;
  std::optional<std::string> picked_refusal;
  if (import) {
    if (root.game_key != gta6_key) return fail(TaskError::not_permitted);
    if (!page_current(admission)) return fail(TaskError::unavailable);
    if (import->source_id) {
      import_folder = RIDOD_TRY(find_import_source(*service.import_sources, import_source_owner(page, admission),
                                                   admission.caller.group, root.game_key, *import->source_id,
                                                   admission.still_admitted, service_now(service)));
    } else {
      if (!service.neighbours.pick_folder) return fail(TaskError::unavailable);
      // The player picks before the locks are taken, so an open dialog does not hold up other work
      // on the installation. The page is checked again afterwards because it may have gone in the
      // meantime.
      auto picked = service.neighbours.pick_folder(FolderPickRequest{save_import_copy().pick_directory, {}});
      if (!picked) return fail(TaskError::cancelled);
      if (!picked->is_absolute()) return fail(TaskError::invalid_params);
      if (!page_current(admission)) return fail(TaskError::unavailable);
      auto resolved = resolve_picked_import_folder(*picked, import_anchor_of(root), root.set);
      // A refused pick is remembered as a word and not answered at once. Recovery, the locks and
      // the journal check come first, and a failure there takes precedence over the blocked
      // answer.
      if (resolved) import_folder = *resolved;
      else picked_refusal = resolved.error() == PickedImportRefusal::nothing_found ? "not_created"
                            : resolved.error() == PickedImportRefusal::io        ? "failed"
                                                                                 : "unavailable";
    }
  }
  RIDOD_TRY_VOID(recover_local_save_tasks(service, scope, root));
  auto locks = RIDOD_TRY(take_install_locks(service, root));
  if (RIDOD_TRY(journal_present(root))) return fail(TaskError::busy);

  if (picked_refusal) return blocked_answer(*picked_refusal);
  stdfs::path work;
  // Both kinds of plan write their folder's path to work through the reference, so the single
  // clean-up after the body covers every failure inside it. The locks stay held until the preview
  // returns.
  auto plan_body = [&]() -> saves::SaveResult<RestorePlan> {
    RIDOD_TRY_VOID(revalidate(service, scope, root));
    if (import_folder) return plan_import(service, admission, root, *import_folder, work);
    // snapshot is set here: an import either has its folder and left on the line before, or was
    // refused and answered above. The id was checked as lower-case hexadecimal, so it adds one
    // plain folder name to the path.
    const stdfs::path folder = root.snapshots_folder / snapshot->snapshot_id;
    auto receipt = saves::read_snapshot_record(folder);
    if (!receipt) return fail(SaveError::of(E::unavailable, "no such snapshot"));
    const ProvedTool tool = RIDOD_TRY(open_proved_tool(service));
    if (fs::check_path_chain_plain_dirs(root.snapshots_folder) == fs::PathChainState::unsafe)
      return fail(SaveError::of(E::integrity, "snapshot folder unsafe"));
    if (auto made = platform::make_directories(root.snapshots_folder); !made)
      return fail(SaveError::of_io(made.error(), "create the snapshot folder"));
    RestorePlan plan;
    std::size_t present = 0;
    // Goes by the installation's members and not by the keys in the record, so plan.after has an
    // entry for each member and ignores keys the installation does not know. A missing member
    // stays empty and shows up as removals.
    for (const auto& target : root.set.targets) {
      auto found = receipt->tree.find(target.key);
      std::optional<saves::Tree> tree;
      if (found != receipt->tree.end()) tree = found->second;
      present += tree ? 1 : 0;
      plan.after[target.key] = std::move(tree);
    }
    if (present == 0) return fail(SaveError::of(E::not_created, "the snapshot holds no member"));
    if (root.require_all && present != root.set.targets.size())
      return fail(SaveError::of(E::missing_pair, "the snapshot holds part of the pair"));
    auto work_id = crypto::random_hex_id();
    if (!work_id) return fail(SaveError::of_text("no random source"));
    work = root.snapshots_folder / (std::string(preview_folder_prefix) + *work_id);
    if (auto made = platform::make_directory(work); !made) return fail(SaveError::of_io(made.error(), "preview folder"));
    RIDOD_TRY_VOID(unpack_snapshot(service, *receipt, folder, root.game_key, work, tool.handle, tool.host));
    // Unpacking takes time, so the installation is revalidated before the live trees, the cloud
    // record and the folder facts are read. These form the state the player is about to confirm.
    RIDOD_TRY_VOID(revalidate(service, scope, root));
    plan.before = RIDOD_TRY(saves::measure_save_set_trees(root.set));
    // Kept in the plan because the write compares it with a fresh reading after the confirmation
    // and refuses the restore if they differ.
    plan.cloud = cloud_facts_of(service, root);
    plan.folder_facts = RIDOD_TRY(read_pbz_folder_facts(root));
    plan.changes = list_changes(plan.before, plan.after);
    if (!page_current(admission)) return fail(SaveError::of(E::unavailable, "page gone"));
    plan.scope = scope;
    plan.root = root;
    plan.snapshot_id = snapshot->snapshot_id;
    plan.work_folder = work;
    return plan;
  };
  auto planned = plan_body();
  if (!planned) {
    remove_work_folder(work);
    return blocked_answer(blocked_reason(planned.error()));
  }
  // The plan is kept.
  if (!page_current(admission)) {
    remove_work_folder(work);
    return fail(TaskError::unavailable);
  }
  // Written out before the plan is moved in the next statement.
  json::Value cloud = saves::write_cloud_facts_value(planned->cloud);
  return store_restore_plan(service, std::move(*planned), std::move(cloud));
}

// Describes what a request asks for and goes to start_or_join beside the request id. Restores of
// two plans differ by the plan id and deletes by the snapshot id, whereas any two manual snapshots
// give the same value, {"kind": "manual"}. Note that a remove call is written as "delete".
json::Value fingerprint_of(const payload::SaveCall& call) {
  switch (call.kind) {
    case payload::SaveCallKind::restore:
      return json::Value(json::Object{{"kind", json::Value("restore")}, {"plan", json::Value(call.plan_id)}});
    case payload::SaveCallKind::remove:
      return json::Value(
          json::Object{{"kind", json::Value("delete")}, {"snapshotId", json::Value(call.snapshot_id)}});
    default: break;
  }
  return json::Value(json::Object{{"kind", json::Value("manual")}});
}

// A confirmed rename plan becomes a rename task.
Result<json::Value, TaskError> start_rename(const std::shared_ptr<LocalSaveService>& shared,
                                            const SaveAdmission& admission, const SaveRoot& root,
                                            SaveStore::Registration registration, RestorePlan plan,
                                            std::shared_ptr<InstallLocks> locks) {
  LocalSaveService& service = *shared;
  const payload::Scope& scope = admission.caller.binding.scope;
  // Asked again at confirmation, since another rename may have started after this plan was made;
  // the preview gave up its locks when it returned.
  if (RIDOD_TRY(has_unfinished_rename_task(service, scope))) return fail(TaskError::busy);
  const auto member = saves_member_of(root);
  if (!member) return fail(TaskError::unavailable);
  const saves::CurrencyCheck check = currency_check(service, admission, root);
  // The slot is checked before the dialog, so the player is not asked about a rename that cannot
  // go ahead, and once more after it, because the slot can change while the dialog is open.
  if (auto slot = check_rename_slot(*plan.rename, *member, check); !slot) return fail(admission_code(slot.error()));
  if (!service.neighbours.confirm) return fail(TaskError::unavailable);
  if (!service.neighbours.confirm(rename_confirmation(plan.rename->display))) return fail(TaskError::cancelled);
  // The expiry is tested after the dialog too, so a plan cannot outlive its time by waiting for an
  // answer.
  if (!(service_now(service) < plan.expires_at)) return fail(TaskError::unavailable);
  if (auto slot = check_rename_slot(*plan.rename, *member, check); !slot) return fail(admission_code(slot.error()));
  auto value = rename_value(*plan.rename);
  if (!value) return fail(TaskError::invalid_params);
  SaveWorkKind kind;
  kind.tag = SaveWorkKind::Tag::rename;
  kind.rename = std::move(*value);
  auto accepted = RIDOD_TRY(service.store->accept(std::move(registration), admission.caller,
                                                  Work{root.snapshots_folder.filename().string(), std::move(kind)},
                                                  writing_outcome()));
  // The id is copied out because the accepted task is moved into the job on the next line. The job
  // context also takes a share of the locks, so they are not released when this function returns.
  const std::string id = accepted.operation_id;
  start_job(shared, JobContext{nullptr, admission, root, std::move(accepted), std::move(plan), std::move(locks)});
  return operation_answer(id);
}

Result<json::Value, TaskError> start_local_save_write(const std::shared_ptr<LocalSaveService>& shared,
                                                      const SaveAdmission& admission, const SaveRoot& root,
                                                      const payload::SaveCall& call) {
  LocalSaveService& service = *shared;
  if (call.kind == payload::SaveCallKind::restore && !saves::is_lower_hex_32(call.plan_id))
    return fail(TaskError::invalid_params);
  if (call.kind == payload::SaveCallKind::remove && !saves::is_lower_hex_32(call.snapshot_id))
    return fail(TaskError::invalid_params);
  if (!service.store) return fail(TaskError::unavailable);
  // Three outcomes, told apart by index. Index 1 is a row that is answered straight away, index 2
  // a running call to wait for, and index 0 a registration that makes this call the one to do the
  // work. The first two return before the locks, so a repeated request does not compete with the
  // task it repeats.
  auto started =
      RIDOD_TRY(service.store->start_or_join(admission.caller, call.request_id, "", fingerprint_of(call)));
  if (auto* row = std::get_if<1>(&started)) return answer_save_write(call.kind, *row);
  if (auto* joined = std::get_if<2>(&started)) {
    auto row = RIDOD_TRY(wait_joined(admission.caller, std::move(*joined)));
    return answer_save_write(call.kind, row);
  }
  auto registration = std::move(std::get<0>(started));
  // The locks sit in a shared pointer because a started job needs them beyond this call. If no job
  // starts, the last share goes with the return and frees them. A restore asks for them with a use
  // of its own.
  auto locks = std::make_shared<InstallLocks>(RIDOD_TRY(take_install_locks(
      service, root, call.kind == payload::SaveCallKind::restore ? InstallLockUse::restore : InstallLockUse::other)));
  if (!page_current(admission)) return fail(TaskError::unavailable);
  if (RIDOD_TRY(journal_present(root))) return fail(TaskError::busy);
  const std::string store_key = root.snapshots_folder.filename().string();

  if (call.kind == payload::SaveCallKind::snapshot) {
    // A snapshot needs no confirmation. The default SaveWorkKind stands for it in the store, and
    // the job gets no plan.
    auto accepted = RIDOD_TRY(service.store->accept(std::move(registration), admission.caller,
                                                    Work{store_key, SaveWorkKind{}}, writing_outcome()));
    const std::string id = accepted.operation_id;
    start_job(shared, JobContext{nullptr, admission, root, std::move(accepted), std::nullopt, locks});
    return operation_answer(id);
  }

  if (call.kind == payload::SaveCallKind::restore) {
    RestorePlan plan;
    {
      auto plans = service.plans.lock();
      if (!plans) return fail(TaskError::failed);
      auto found = (*plans)->find(call.plan_id);
      if (found == (*plans)->end()) return fail(TaskError::unavailable);
      // The plan must belong to the same scope, be unexpired and have been made for an equal root.
      // If one of these fails, the plan stays in the map and is left to its expiry.
      if (!(found->second.scope == admission.caller.binding.scope) || !(service_now(service) < found->second.expires_at) ||
          !(found->second.root == root))
        return fail(TaskError::unavailable);
      // Taking the plan out under the lock makes it usable once: of two calls with the same plan
      // id, the second finds nothing. As this comes before the dialog, a cancelled confirmation
      // uses up the plan too, and a new preview is needed.
      plan = std::move(found->second);
      (*plans)->erase(found);
    }
    // From here the plan is consumed: its work folder goes with any end
    // but a started job, which removes it itself.
    struct WorkFolderGuard {
      // A copy of the path, so the guard still knows the folder after the plan has been moved
      // away. An empty path means there is nothing to remove, as with a rename plan.
      stdfs::path folder;
      ~WorkFolderGuard() { remove_work_folder(folder); }
    } work_guard{plan.work_folder};
    if (plan.rename) return start_rename(shared, admission, root, std::move(registration), std::move(plan), locks);
    // The confirmed work becomes the store's writing row and its job, which
    // now owns the prepared folder (a library save's, say).
    const auto accept_and_start = [&](SaveWorkKind::Tag tag) -> Result<json::Value, TaskError> {
      SaveWorkKind kind;
      kind.tag = tag;
      auto accepted = RIDOD_TRY(service.store->accept(std::move(registration), admission.caller,
                                                      Work{store_key, std::move(kind)}, writing_outcome()));
      const std::string id = accepted.operation_id;
      // Cleared after the store has accepted the task and before the job starts. Earlier, a
      // refused accept would leave the folder behind; if it were not cleared at all, the guard
      // would delete the files the job is working with.
      work_guard.folder.clear();
      start_job(shared, JobContext{nullptr, admission, root, std::move(accepted), std::move(plan), locks});
      return operation_answer(id);
    };
    if (plan.profile) {
      // Revalidated on both sides of the dialog: before it, so that the player is not asked in
      // vain, and after it, because the installation may have changed while the question was open.
      // The expiry is read last for the same reason.
      if (auto checked = revalidate(service, admission.caller.binding.scope, root); !checked)
        return fail(admission_code(checked.error()));
      if (!service.neighbours.confirm) return fail(TaskError::unavailable);
      if (!service.neighbours.confirm(profile_confirmation(plan.profile->kind))) return fail(TaskError::cancelled);
      if (auto checked = revalidate(service, admission.caller.binding.scope, root); !checked)
        return fail(admission_code(checked.error()));
      if (!(service_now(service) < plan.expires_at)) return fail(TaskError::unavailable);
      return accept_and_start(SaveWorkKind::Tag::profile);
    }
    if (auto checked = revalidate(service, admission.caller.binding.scope, root); !checked)
      return fail(admission_code(checked.error()));
    if (!service.neighbours.confirm) return fail(TaskError::unavailable);
    if (!service.neighbours.confirm(restore_confirmation(plan))) return fail(TaskError::cancelled);
    if (!(service_now(service) < plan.expires_at)) return fail(TaskError::unavailable);
    // Steam's cloud record changed since the preview: what the player
    // confirmed no longer holds.
    if (!saves::steam_cloud_facts_equal(plan.cloud, cloud_facts_of(service, root))) return fail(TaskError::unavailable);
    return accept_and_start(SaveWorkKind::Tag::restore);
  }

  // A delete.
  const stdfs::path snapshot = root.snapshots_folder / call.snapshot_id;
  SaveWorkKind kind;
  kind.tag = SaveWorkKind::Tag::delete_snapshot;
  kind.snapshot = call.snapshot_id;
  // A snapshot that is already gone is a success with "removed" false. The task is stored as
  // finished in one step, without a dialog, so a repeated delete does not trouble the player.
  if (!saves::read_snapshot_record(snapshot)) {
    auto finished = RIDOD_TRY(service.store->accept(
        std::move(registration), admission.caller, Work{store_key, std::move(kind)},
        save_outcome("succeeded", json::Value(json::Object{{"removed", json::Value(false)}}), std::nullopt)));
    return answer_save_write(call.kind, finished);
  }
  if (!service.neighbours.confirm) return fail(TaskError::unavailable);
  if (!service.neighbours.confirm(delete_confirmation(root.game_key))) return fail(TaskError::cancelled);
  if (auto checked = revalidate(service, admission.caller.binding.scope, root); !checked)
    return fail(admission_code(checked.error()));
  auto accepted = RIDOD_TRY(
      service.store->accept(std::move(registration), admission.caller, Work{store_key, kind}, writing_outcome()));
  const std::string id = save_folder_id(accepted.operation_id);
  payload::SaveTaskState state;
  // The snapshot is first moved aside, inside the same folder, to a name made of the task's id and
  // the parked suffix. It disappears from its own name in one step, and the slower removal of its
  // files happens later under the parked name.
  const stdfs::path parked = root.snapshots_folder / (id + std::string(parked_suffix));
  // Looked up again because the snapshot may have vanished while the dialog was open. That counts
  // as done, with "removed" false; a folder that is not plain or a move that fails ends the task
  // as failed.
  if (!saves::read_snapshot_record(snapshot)) {
    state = save_outcome("succeeded", json::Value(json::Object{{"removed", json::Value(false)}}), std::nullopt);
  } else if (!is_plain_folder(root.snapshots_folder)) {
    state = save_outcome("failed", std::nullopt, "integrity");
  } else if (auto moved = saves::move_folder_without_replace(snapshot, parked); !moved) {
    state = save_outcome("failed", std::nullopt, job_code_word(moved.error(), "source_changed"));
  } else {
    state = save_outcome("succeeded", json::Value(json::Object{{"removed", json::Value(true)}}), std::nullopt);
  }
  auto stored = service.store->update_row(expected_of(accepted), std::move(state), true);
  // Runs whether or not the row could be stored, and before the error is returned, so a failing
  // store does not leave the parked folder lying about. The outcome is written first, so the
  // recorded result does not wait for the files to go.
  remove_parked(root, id);
  if (!stored) return fail(stored.error());
  // The update can come back with something other than a row, in which case there is no outcome to
  // answer with and the call fails.
  const auto* row = std::get_if<payload::SaveTaskSnapshot>(&*stored);
  if (!row) return fail(TaskError::failed);
  return answer_save_write(call.kind, *row);
}

}  // namespace

Result<void, TaskError> bind_scope_to_save_owner(const LocalSaveService& service, SaveAdmission& admission,
                                                 const SaveRoot& root) {
  // Saves without a Steam owner keep the scope and the admission check the page came with; the
  // function then changes nothing.
  if (root.game_key != pbz_key || root.steam_owner == 0) return ok;
  if (service.data_folder.empty()) return fail(TaskError::unavailable);
  admission.caller.binding.scope.local_player = saves::hash_pbz_install_id(root.steam_owner, root.game_root);
  // Wraps the earlier check in a stricter one: the page must still be admitted and the same Steam
  // user still active. Everything is captured by value because the admission is copied into jobs
  // that run after this call. From then on, each page_current on this admission also notices a
  // change of player.
  admission.still_admitted = [page = std::move(admission.still_admitted), steam = service.neighbours.steam_machine,
                              data = service.data_folder, game_root = root.game_root, owner = root.steam_owner] {
    if (page && !page()) return false;
    // A service that looks at no Steam has its players from elsewhere.
    if (!steam) return true;
    auto machine = steam();
    if (!machine) return false;
    auto now = saves::find_steam_active_user_saves(*machine, data, game_root);
    // An error while asking Steam counts as no longer admitted, as does another active user.
    return now && *now == owner;
  };
  // Runs the new check once at once, so a player who changed since the root was resolved is
  // noticed before any work starts.
  if (!page_current(admission)) return fail(TaskError::unavailable);
  return ok;
}

Result<json::Value, TaskError> handle_local_save_call(const std::shared_ptr<LocalSaveService>& shared,
                                                      const SavePageCall& page, const json::Value& request) {
  if (!shared) return fail(TaskError::unavailable);
  LocalSaveService& service = *shared;
  auto call = payload::read_save_call(request);
  if (!call) return fail(TaskError::invalid_params);
  // A restore names a plan and is exempt here; start_local_save_write compares the plan's scope
  // and root with those of this call instead. The other kinds must name the installation the page
  // was opened for.
  if (call->kind != payload::SaveCallKind::restore && call->install_id != page.install_id)
    return fail(TaskError::not_permitted);
  if (page.install_id.empty() || page.install_id.size() > 128) return fail(TaskError::invalid_params);
  if (!service.admit) return fail(TaskError::unavailable);
  auto admission = RIDOD_TRY(service.admit(page, group_of(call->kind)));
  // Library, exit, create, switch and trainer sources need the save group even for a preview. The
  // second admission is checked and then dropped; the rest of the call goes on with the first one.
  if (call->kind == payload::SaveCallKind::preview && call->source &&
      !std::holds_alternative<payload::source::Snapshot>(call->source->variant) &&
      !std::holds_alternative<payload::source::Rename>(call->source->variant) &&
      !std::holds_alternative<payload::source::Import>(call->source->variant)) {
    auto second = RIDOD_TRY(service.admit(page, PermissionGroup::save));
    if (!page_current(second)) return fail(TaskError::unavailable);
    if (std::holds_alternative<payload::source::TrainerSandbox>(call->source->variant))
      return fail(TaskError::not_permitted);
  }
  if (!service.store) return fail(TaskError::unavailable);
  const payload::Scope& scope = admission.caller.binding.scope;
  // Kept as a result and not unwrapped at once, so that a GTA6 read of an installation that cannot
  // be located can still answer with its snapshots. The other failures leave through RIDOD_TRY
  // below.
  auto resolved = resolve(service, scope);
  if (!resolved && resolved.error() == TaskError::not_installed && scope.game == gta6_key &&
      call->kind == payload::SaveCallKind::read)
    return answer_gta6_fallback_read(service, admission);
  auto root = RIDOD_TRY(std::move(resolved));
  if (!page_current(admission)) return fail(TaskError::unavailable);
  if (call->kind == payload::SaveCallKind::profiles) {
    // Save profiles belong to GTA6 pages only.
    if (scope.game == pbz_key || root.game_key != gta6_key) return fail(TaskError::not_permitted);
    return answer_profiles(service, admission, root);
  }
  // Must come before the next line: picking a player is how an unknown owner becomes known, and
  // answer_without_owner would refuse the call as unavailable.
  if (call->kind == payload::SaveCallKind::pick_player) return pick_player(service, admission, root, call->choice);
  if (root.game_key == pbz_key && root.steam_owner == 0) return answer_without_owner(service, admission, root, call->kind);
  // From here the scope names the player, so tasks, plans and the read's ownerScope are tied to
  // the owner and not just to the installation. It has to run before the switch, whose handlers
  // copy the admission.
  RIDOD_TRY_VOID(bind_scope_to_save_owner(service, admission, root));
  switch (call->kind) {
    case payload::SaveCallKind::retry: {
      if (!service.neighbours.retry_backup) return fail(TaskError::unavailable);
      auto answer = RIDOD_TRY(service.neighbours.retry_backup(root));
      if (!page_current(admission)) return fail(TaskError::unavailable);
      return answer;
    }
    case payload::SaveCallKind::slots:
    case payload::SaveCallKind::thumbnail: return answer_slots(service, page, admission, root, *call);
    case payload::SaveCallKind::read: return answer_read(service, admission, root);
    case payload::SaveCallKind::state: return answer_state(service, admission, root, call->operation_id);
    case payload::SaveCallKind::preview: return answer_preview(service, page, admission, root, *call->source);
    case payload::SaveCallKind::import_sources: return answer_import_sources(service, page, admission, root);
    case payload::SaveCallKind::snapshot:
    case payload::SaveCallKind::restore:
    case payload::SaveCallKind::remove: {
      auto answer = RIDOD_TRY(start_local_save_write(shared, admission, root, *call));
      // The page may have gone while a dialog was open or a joined task was awaited. The answer is
      // then withheld, but a task that has been accepted keeps its row and its job.
      if (!page_current(admission)) return fail(TaskError::unavailable);
      return answer;
    }
    default: break;
  }
  // Profiles, players, slots, pictures, import sources and retries are
  // not offered by this host.
  return fail(TaskError::unavailable);
}

}  // namespace ridod::blocks::saves_local

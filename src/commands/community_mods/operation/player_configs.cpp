/*
 * Carries the player's edits over a placement by merging, per mod, the copies already kept in the
 * user folder with the changed files found in the game folder. `stage_player_mod_configs` reads
 * the kept index, lets the capture replace or drop copies, and turns the merged map into planned
 * writes and, for a mod to be placed, a complete staged folder. The user folders are only read at
 * that point: `written_paths` lists what the plan will touch, so it can be journaled first, and
 * `apply_player_config_writes` then carries the plan out. The staged folder lasts as long as the
 * stage's shared owner.
 */
#include "commands/community_mods/operation/player_configs.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "commands/community_mods/failure_records.hpp"
#include "commands/community_mods/mod_plan.hpp"
#include "commands/community_mods/transaction/receipts.hpp"
#include "commands/community_mods/transaction/stored_files.hpp"
#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/file_checks.hpp"
#include "content_rules/identifier_rules.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "core/log/log.hpp"
#include "core/text/path_text.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::player_configs {

namespace stdfs = std::filesystem;
using community_mods::Index;
using content_rules::ModEntry;
using content_rules::ModFile;

namespace {

// Two calls in one process can read the same clock value; the atomic counter still gives them
// different folder names.
std::atomic<std::uint64_t> player_config_stage_sequence{0};

// Gives paths from the index, the receipt and the release one spelling, so that `cfg\a.ini` and
// `cfg/a.ini` meet under one map key. Letter case is kept.
std::string player_config_slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// Accepts 1 to 64 ASCII letters, digits, '-' or '_'. With no dot, slash or colon allowed, the name
// stays a single folder and can never be "..".
bool player_config_folder_valid(std::string_view folder) {
  if (folder.empty() || folder.size() > 64) return false;
  return std::all_of(folder.begin(), folder.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Looks at the path itself rather than a link's target, so a link whose target is gone still
// counts as existing.
bool player_config_exists(const stdfs::path& path) {
  auto status = platform::metadata_no_follow(path);
  return static_cast<bool>(status);
}

// `file` is the shipped file's record (path, size, hash) and `bytes` is the player's version, so
// the size and hash in `file` normally do not describe `bytes`.
struct KeptPlayerCopy {
  ModFile file;
  std::string bytes;
};

// A mod with no index yet reads as an empty one, so callers need no separate first-time case.
// Every path is checked to stay under "files" before a caller joins or reads it.
Result<Index, RuntimeStatus> read_player_config_index(const stdfs::path& user) {
  const auto path = user / "index.json";
  if (!player_config_exists(path)) return Index{};
  const auto text = RIDOD_TRY(fs::read_regular_file_capped(path, max_index_bytes));
  auto index = community_mods::read_index(text);
  if (!index) return fail(classify_failure_owned_text(std::move(index).error()));
  if (index->files.size() > max_index_entries || index->upstream.size() > max_index_entries) {
    return fail(classify_failure_text(config_list_too_long_text));
  }
  // Paths are compared after the slashes are unified; two spellings of one path would otherwise
  // collapse into a single copy in the caller's map.
  std::set<std::string> seen;
  for (const auto& file : index->files) {
    const auto normal = player_config_slashes(file.path);
    RIDOD_TRY_VOID(fs::join_checked_relative_path(user / "files", normal));
    if (!seen.insert(normal).second) return fail(classify_failure_text(config_path_repeated_text));
  }
  for (const auto& file : index->upstream) {
    RIDOD_TRY_VOID(fs::join_checked_relative_path(user / "files", player_config_slashes(file.path)));
  }
  // An index without upstream files may have no folder name, so the name is checked only when the
  // list has entries.
  if (!index->upstream.empty() && !player_config_folder_valid(index->folder)) {
    return fail(classify_failure_text(config_folder_mismatch_text));
  }
  return std::move(*index);
}

// `size` is tested alone first, so the sum cannot wrap: both parts are then at most 67108864. A
// total of 67000000 takes a file of 108864 bytes exactly to the limit and passes; one byte more
// fails and leaves `total` as it was.
Result<void, RuntimeStatus> add_to_player_config_total(std::uint64_t& total, std::uint64_t size, std::string_view text) {
  if (size > max_mod_bytes || total + size > max_mod_bytes) return fail(classify_failure_text(text));
  total += size;
  return ok;
}

// Null tells the caller that the operation does not keep this mod installed.
const ModEntry* player_config_target(const std::vector<ModEntry>& targets, std::string_view id) {
  for (const auto& t : targets) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// The player's current bytes of the mod's placed files that differ from
// the shipped ones, over the copies kept so far.
Result<void, RuntimeStatus> capture_player_files(const StageInputs& in, const community_mods::Entry& entry,
                                                 std::map<std::string, KeptPlayerCopy>& copies) {
  const auto receipt = RIDOD_TRY(mod_transaction::read_verified_mod_receipt(in.data_folder, entry.receipt_id));
  // The receipt's hashes decide what counts as edited. Those of another mod, game or version would
  // make untouched files look like the player's work, so a mismatch ends the call.
  if (receipt.id != entry.mod_id || receipt.game != in.game || receipt.version != entry.installed_version) {
    return fail(classify_failure_text(config_receipt_scope_text));
  }
  const std::string key = in.game + "-runtime";
  const auto root_text = ledger::path_text(in.root);
  // With base "A/B" and mod folder "M" the prefix is "A/B/ue4ss/Mods/M/"; with an empty base it
  // starts at "ue4ss/", without a leading slash.
  const std::string prefix = (in.base.empty() ? std::string() : in.base + "/") + "ue4ss/Mods/" + entry.mod_folder + "/";
  std::uint64_t total = 0;
  for (const auto& file : receipt.install.files) {
    const auto normal = player_config_slashes(file.path);
    const auto target = RIDOD_TRY(fs::join_checked_relative_path(in.root, prefix + normal));
    auto status = platform::metadata_follow(target);
    // A file that is gone from the game folder, or is not a regular file, is passed over and any
    // copy kept earlier stays in the map. The same holds below for a file the ledger does not
    // record.
    if (!status || !status->is_regular()) continue;
    const auto target_text = ledger::path_text(target);
    const bool ours = std::any_of(in.ledger.entries.begin(), in.ledger.entries.end(), [&](const ledger::Entry& e) {
      return ledger::entry_of_install(e, key, root_text) && text::paths_equal_normalized(e.path, target_text);
    });
    if (!ours) continue;
    // The size is counted before the read, so a file over the limit is not loaded. Unchanged files
    // count towards the total too.
    RIDOD_TRY_VOID(add_to_player_config_total(total, status->size, captured_files_too_large_text));
    auto bytes = RIDOD_TRY(fs::read_regular_file_capped(target, max_mod_bytes));
    // Equal bytes mean the player went back to the shipped file, so an older kept copy must not be
    // put over it again. The size is compared first, which spares the hash when it already
    // differs.
    if (bytes.size() == file.size && crypto::sha256_hex(bytes) == file.sha256) {
      copies.erase(normal);
    } else {
      copies[normal] = KeptPlayerCopy{file, std::move(bytes)};
    }
  }
  return ok;
}

// Builds the full folder for one mod under `staging`, named by its id, from this operation's
// package if there is one, else from the stored version.
Result<stdfs::path, RuntimeStatus> stage_one_mod(const StageInputs& in, const ModEntry& target,
                                                 const std::map<std::string, KeptPlayerCopy>& copies,
                                                 const stdfs::path& staging) {
  stdfs::path source;
  if (auto found = in.downloaded.find(target.id); found != in.downloaded.end()) {
    source = found->second;
  } else {
    source = RIDOD_TRY(mod_transaction::verify_stored_mod_version(in.data_folder, target));
  }
  // Either source is checked against the target release before any of its files is copied.
  RIDOD_TRY_VOID(mod_transaction::verify_managed_mod_files(source, target));
  const auto folder = RIDOD_TRY(fs::join_checked_relative_path(staging, target.id));
  std::uint64_t total = 0;
  // Only paths the target release lists are staged. A kept copy of a path the release no longer
  // has is not placed, but it stays in the user folder.
  for (const auto& file : target.install.files) {
    const auto normal = player_config_slashes(file.path);
    std::string bytes;
    if (auto copy = copies.find(normal); copy != copies.end()) {
      bytes = copy->second.bytes;
    } else {
      bytes = RIDOD_TRY(fs::read_regular_file_capped(RIDOD_TRY(fs::join_checked_relative_path(source, normal)),
                                                     max_mod_bytes));
    }
    RIDOD_TRY_VOID(add_to_player_config_total(total, bytes.size(), staged_files_too_large_text));
    RIDOD_TRY_VOID(fs::write_file_synced(RIDOD_TRY(fs::join_checked_relative_path(folder, normal)), bytes));
  }
  return folder;
}

}  // namespace

Result<stdfs::path, RuntimeStatus> mods_user_dir(const stdfs::path& data_folder, std::string_view root_id,
                                                 std::string_view mod_id) {
  if (!content_rules::is_valid_mod_id(mod_id)) return fail(classify_failure_text(community_mods::mod_id_invalid_text));
  const auto top = RIDOD_TRY(fs::join_checked_relative_path(data_folder, "mods/user"));
  const auto root = RIDOD_TRY(fs::join_checked_relative_path(top, root_id));
  return fs::join_checked_relative_path(root, mod_id);
}

Result<PlayerConfigStage, RuntimeStatus> stage_player_mod_configs(const StageInputs& in) {
  // The clock reading keeps a later run given the same process id from
  // meeting a folder an earlier one left.
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  const auto name = "user-" + std::to_string(platform::current_process_id()) + "-" +
                    std::to_string(std::max<std::int64_t>(0, since_epoch.count())) + "-" +
                    std::to_string(player_config_stage_sequence.fetch_add(1));
  const auto staging_top = RIDOD_TRY(fs::join_checked_relative_path(in.data_folder, "mods/staging"));
  PlayerConfigStage stage;
  stage.staging_dir = RIDOD_TRY(fs::join_checked_relative_path(staging_top, name));
  // This runs before any folder is created, so nothing is made through a link in the path.
  RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(stage.staging_dir));
  if (auto made = platform::make_directories(staging_top); !made) return fail(classify_failure_io_error(made.error()));
  if (auto made = platform::make_directory(stage.staging_dir); !made) {
    return fail(classify_failure_io_error(made.error()));
  }
  // Taken as soon as the folder exists: from here on each early return drops `stage`, and with it
  // the folder.
  stage.owner = std::make_shared<StagingFolder>(stage.staging_dir);

  const auto root_id = community_mods::mod_root_id(in.root);
  std::set<std::string> ids;
  for (const auto& t : in.targets) ids.insert(t.id);
  // Mods recorded for this root but absent from the targets are included, so the edits of a mod
  // that is about to leave are captured too.
  for (const auto& e : in.current.entries) {
    if (e.game == in.game && e.install_id == root_id) ids.insert(e.mod_id);
  }

  for (const auto& id : ids) {
    // Such a mod gets neither writes nor a staged folder here, even if `place` names it.
    if (in.set_aside.contains(id)) continue;
    const auto user = RIDOD_TRY(mods_user_dir(in.data_folder, root_id, id));
    const auto files_dir = user / "files";
    const auto index = RIDOD_TRY(read_player_config_index(user));
    std::map<std::string, KeptPlayerCopy> copies;
    std::uint64_t kept = 0;
    for (const auto& file : index.files) {
      const auto normal = player_config_slashes(file.path);
      const auto path = RIDOD_TRY(fs::join_checked_relative_path(files_dir, normal));
      auto bytes = RIDOD_TRY(fs::read_regular_file_capped(path, max_mod_bytes));
      RIDOD_TRY_VOID(add_to_player_config_total(kept, bytes.size(), config_copies_too_large_text));
      copies[normal] = KeptPlayerCopy{file, std::move(bytes)};
      // Every kept copy starts as a removal, and the loop over the merged copies below overwrites
      // the same key with contents for those that remain. With a.ini and b.ini kept and a.ini back
      // to its shipped bytes, a.ini stays a removal and b.ini is written.
      stage.writes[path] = std::nullopt;
    }
    const auto current = std::find_if(in.current.entries.begin(), in.current.entries.end(), [&](const auto& e) {
      return e.game == in.game && e.install_id == root_id && e.mod_id == id;
    });
    // Runs after the kept copies are loaded, so that the bytes now in the game folder win over an
    // older copy of the same path.
    if (current != in.current.entries.end()) RIDOD_TRY_VOID(capture_player_files(in, *current, copies));

    const auto* target = player_config_target(in.targets, id);
    Index next;
    if (target != nullptr) {
      next.upstream = target->install.files;
      next.folder = target->install.mod_folder;
    }
    // Counted again over the merged copies: 40 MiB kept and 40 MiB captured under other paths each
    // pass their own check but fail together.
    std::uint64_t total = 0;
    for (const auto& [path, copy] : copies) {
      RIDOD_TRY_VOID(add_to_player_config_total(total, copy.bytes.size(), config_copies_too_large_text));
      next.files.push_back(copy.file);
      stage.writes[RIDOD_TRY(fs::join_checked_relative_path(files_dir, path))] = copy.bytes;
    }
    // A mod that leaves keeps the index of the player's copies it still
    // has, with the release they were kept for, so the edits come back when
    // the mod is installed again; with no copy left the index goes.
    if (target == nullptr && !next.files.empty()) {
      next.upstream = index.upstream;
      next.folder = index.folder;
    }
    // An installed mod gets an index even without any copies, which records the release's files
    // and folder.
    if (target != nullptr || !next.files.empty()) {
      stage.writes[user / "index.json"] = community_mods::write_index_text(next);
    } else {
      stage.writes[user / "index.json"] = std::nullopt;
    }

    // A target that is not being placed has only its user folder brought up to date.
    if (target != nullptr && in.place.contains(id)) {
      stage.staged[id] = RIDOD_TRY(stage_one_mod(in, *target, copies, stage.staging_dir));
    }
  }
  return stage;
}

// Removals are listed as well as writes, since both change a file the journal has to know.
std::vector<stdfs::path> written_paths(const PlayerConfigStage& stage) {
  std::vector<stdfs::path> out;
  out.reserve(stage.writes.size());
  for (const auto& [path, bytes] : stage.writes) out.push_back(path);
  return out;
}

// The first error stops the loop with the earlier paths already changed; putting them back is left
// to the transaction's journal.
Result<void, RuntimeStatus> apply_player_config_writes(const PlayerConfigStage& stage) {
  for (const auto& [path, bytes] : stage.writes) {
    if (bytes) RIDOD_TRY_VOID(fs::write_file_synced(path, *bytes));
    else RIDOD_TRY_VOID(fs::remove_file_checked(path));
  }
  return ok;
}

StagingFolder::~StagingFolder() {
  // A default-made object owns no folder.
  if (folder_.empty()) return;
  if (auto removed = mod_transaction::remove_dir_tree_checked(folder_); !removed) {
    // A destructor cannot return the failure, so it is only logged and the folder stays behind.
    log::write_log_line("[mods] staging folder left: " + removed.error().detail.message.value_or(removed.error().display()));
  }
}

}  // namespace ridod::player_configs

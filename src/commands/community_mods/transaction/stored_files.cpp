/*
 * Checks stored mod files against their declaration, and saves, checks and puts back the state
 * entries of one game root. A root is identified by its game key plus an id computed from its
 * path, and that pair names the transaction folder and filters the entries. A snapshot travels
 * from selection through writing, reading and checking to restoring; reading only parses it, so
 * the scope check has to run before its ids are relied on. Nothing is cached between calls: each
 * works on its arguments and the disk, and the first failing step ends it with that failure.
 */
#include "commands/community_mods/transaction/stored_files.hpp"

#include "commands/community_mods/failure_records.hpp"
#include "commands/community_mods/mod_plan.hpp"
#include "commands/community_mods/state_file.hpp"
#include "commands/community_mods/transaction/receipts.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"

namespace ridod::mod_transaction {

namespace stdfs = std::filesystem;

namespace {

// Only the bytes A to Z change, for example 'Q' (81) to 81 - 65 + 97 = 113, 'q'. Bytes of
// non-ASCII characters pass through untouched, so names that differ in the case of such letters
// stay different.
char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string fold_ascii_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = fold_ascii(c);
  return out;
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  }
  return true;
}

// Walks the tree with an explicit stack instead of recursion and records each non-directory item
// relative to `top`, folded and with forward slashes: "Sub/A.dll" under `top` becomes "sub/a.dll".
// Directories are descended into but not recorded, so an extra empty folder causes no mismatch.
Result<void, RuntimeStatus> collect_found_files(const stdfs::path& top, std::set<std::string>& found) {
  std::vector<stdfs::path> stack{top};
  while (!stack.empty()) {
    const auto folder = stack.back();
    stack.pop_back();
    RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(folder));
    auto listing = platform::list_directory(folder);
    if (!listing) return fail(classify_failure_io_error(listing.error()));
    for (const auto& item : *listing) {
      const auto path = folder / item.name;
      // Checked before the item's type is used, so a linked directory is refused rather than
      // pushed and walked outside the tree.
      RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(path));
      if (item.type == platform::FileType::directory) {
        stack.push_back(path);
        continue;
      }
      const auto relative = path.lexically_relative(top);
      if (relative.empty() || relative.begin()->string() == "..") return fail(classify_failure_prefix_error());
      found.insert(fold_ascii_text(relative.generic_string()));
    }
  }
  return ok;
}

}  // namespace

// The key becomes the front of a folder name, so separators, dots and dashes are refused along
// with the empty key. Without dashes in it, the first "-" of the folder name is where the key
// ends.
bool is_valid_mod_game_key(std::string_view game) {
  if (game.empty()) return false;
  for (const char c : game) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

bool path_exists(const stdfs::path& path) { return static_cast<bool>(platform::metadata_no_follow(path)); }

Result<void, RuntimeStatus> verify_managed_mod_files(const stdfs::path& folder, const content_rules::ModEntry& entry) {
  RIDOD_TRY_VOID(community_mods::validate_mod_package_declaration(entry));
  std::set<std::string> declared;
  for (const auto& file : entry.install.files) {
    const auto path = RIDOD_TRY(fs::join_checked_relative_path(folder, file.path));
    const auto bytes = RIDOD_TRY(fs::read_regular_file_capped(path, file.size));
    // The size test catches a file shorter than declared before any hashing. The hash is compared
    // without case because the declared hex digits may be in either case.
    if (bytes.size() != file.size || !same_ignoring_ascii_case(crypto::sha256_hex(bytes), file.sha256)) {
      return fail(classify_failure_text(file_check_mismatch_text));
    }
    declared.insert(fold_ascii_text(file.path));
  }
  std::set<std::string> found;
  RIDOD_TRY_VOID(collect_found_files(folder, found));
  // The loop above proves that the declared files are present and intact; this comparison is what
  // catches additional files in the folder.
  if (found != declared) return fail(classify_failure_text(file_list_mismatch_text));
  return ok;
}

Result<stdfs::path, RuntimeStatus> verify_stored_mod_version(const stdfs::path& data_folder,
                                                             const content_rules::ModEntry& entry) {
  // Runs before the id and version are used to build a path, although the file check validates the
  // declaration again.
  RIDOD_TRY_VOID(community_mods::validate_mod_package_declaration(entry));
  const auto folder = RIDOD_TRY(community_mods::resolve_mod_store_dir(data_folder, entry.id, entry.version));
  RIDOD_TRY_VOID(verify_managed_mod_files(folder, entry));
  return folder;
}

Result<stdfs::path, RuntimeStatus> mod_transaction_dir(const stdfs::path& data_folder, std::string_view game,
                                                       const stdfs::path& root) {
  if (!is_valid_mod_game_key(game)) return fail(classify_failure_text(game_key_invalid_text));
  const auto folder = RIDOD_TRY(fs::join_checked_relative_path(data_folder, "mods/transactions"));
  return fs::join_checked_relative_path(folder, std::string(game) + "-" + community_mods::mod_root_id(root));
}

// Both game and root id must match, and the relative order of the entries is kept.
std::vector<Entry> select_root_state_entries(const std::vector<Entry>& entries, std::string_view game,
                                             const stdfs::path& root) {
  const auto root_id = community_mods::mod_root_id(root);
  std::vector<Entry> out;
  for (const auto& entry : entries) {
    if (entry.game == game && entry.install_id == root_id) out.push_back(entry);
  }
  return out;
}

Result<void, RuntimeStatus> write_mod_state_snapshot(const stdfs::path& path, const std::vector<Entry>& entries) {
  json::Writer w;
  w.begin_object();
  w.key("entries");
  w.begin_array();
  for (const auto& entry : entries) community_mods::write_entry(w, entry);
  w.end_array();
  w.end_object();
  auto text = std::move(w).finish();
  if (!text) return fail(classify_failure_owned_text(text.error().display()));
  RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(path));
  // The same limit caps the read of the snapshot, so an oversized one is refused here, before
  // anything is written, instead of at recovery time.
  if (text->size() > max_metadata_bytes) return fail(classify_failure_text(metadata_too_large_text));
  return fs::write_file_atomically(path, *text);
}

Result<std::vector<Entry>, RuntimeStatus> read_mod_state_snapshot(const stdfs::path& transaction_dir) {
  const auto bytes = RIDOD_TRY(fs::read_regular_file_capped(transaction_dir / "state.bin", max_metadata_bytes));
  auto state = community_mods::read_state(bytes);
  if (!state) return fail(classify_failure_owned_text(std::move(state).error()));
  return std::move(state->entries);
}

Result<void, RuntimeStatus> check_mod_state_snapshot(const std::vector<Entry>& snapshot, std::string_view game,
                                                     std::string_view root_id, const stdfs::path& data_folder) {
  std::set<std::string> seen;
  for (const auto& entry : snapshot) {
    // The insert is reached only for an entry of the right scope, and it reports false for a
    // repeated mod id: a second entry for the same mod fails the whole snapshot.
    if (entry.game != game || entry.install_id != root_id || !seen.insert(entry.mod_id).second) {
      return fail(classify_failure_text(snapshot_scope_text));
    }
    // The resolved paths are dropped; these two calls matter for their failures. An id, version or
    // receipt id that cannot form a valid store path stops the recovery before it changes
    // anything.
    RIDOD_TRY_VOID(community_mods::resolve_mod_store_dir(data_folder, entry.mod_id, entry.installed_version));
    RIDOD_TRY_VOID(mod_receipt_path(data_folder, entry.receipt_id));
  }
  return ok;
}

// Drops the root's present entries and appends the snapshot, leaving other roots alone: state [A1,
// B1, A2] with snapshot [A0] for root A gives [B1, A0]. Running it again gives the same list,
// which keeps an interrupted rollback repeatable.
Result<void, RuntimeStatus> restore_mod_state_snapshot(const stdfs::path& data_folder, std::string_view game,
                                                       std::string_view root_id, const std::vector<Entry>& snapshot,
                                                       bool state_existed) {
  auto state = RIDOD_TRY(community_mods::read_mods_state(data_folder));
  std::vector<Entry> kept;
  for (auto& entry : state.entries) {
    if (!(entry.game == game && entry.install_id == root_id)) kept.push_back(std::move(entry));
  }
  kept.insert(kept.end(), snapshot.begin(), snapshot.end());
  // An empty list is still written when the file existed before. If it did not exist, the file is
  // retired only when no other root has entries in it.
  if (state_existed || !kept.empty()) {
    return community_mods::write_mods_state(community_mods::State{std::move(kept)}, data_folder);
  }
  return fs::retire_file(community_mods::mods_state_path(data_folder));
}

Result<void, RuntimeStatus> remove_dir_tree_checked(const stdfs::path& folder) {
  RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(folder));
  // An absent folder counts as success, so a repeated recovery gets past a deletion it already
  // made.
  if (!path_exists(folder)) return ok;
  auto removed = platform::remove_tree(folder);
  if (!removed) return fail(classify_failure_io_error(removed.error()));
  return ok;
}

// `current` is searched without a filter on game or root, so it must hold the entries of all
// roots; with only this root's entries, a version another root uses would be deleted. Example: the
// snapshot has mod m at 1.0 with receipt r1, and the root now has 1.1 with r2. Folder 1.0 and r1
// both go, but if another root has m at 1.0 with r3, the folder stays and only r1 goes.
Result<void, RuntimeStatus> release_superseded_mod_content(const stdfs::path& data_folder, std::string_view game,
                                                           const stdfs::path& root, const std::vector<Entry>& snapshot,
                                                           const std::vector<Entry>& current,
                                                           const PendingModClaims& claims) {
  const auto root_id = community_mods::mod_root_id(root);
  for (const auto& old : snapshot) {
    if (old.game != game || old.install_id != root_id) continue;
    const bool version_used =
        claims.versions.contains({old.mod_id, old.installed_version}) ||
        std::any_of(current.begin(), current.end(), [&](const Entry& e) {
          return e.mod_id == old.mod_id && e.installed_version == old.installed_version;
        });
    if (!version_used) {
      const auto folder =
          RIDOD_TRY(community_mods::resolve_mod_store_dir(data_folder, old.mod_id, old.installed_version));
      RIDOD_TRY_VOID(remove_dir_tree_checked(folder));
    }
    // Decided by receipt id alone, so a receipt can go while its version stays, or stay while its
    // version goes.
    const bool receipt_used =
        claims.receipts.contains(old.receipt_id) ||
        std::any_of(current.begin(), current.end(), [&](const Entry& e) { return e.receipt_id == old.receipt_id; });
    if (!receipt_used) {
      const auto path = RIDOD_TRY(mod_receipt_path(data_folder, old.receipt_id));
      RIDOD_TRY_VOID(fs::remove_file_checked(path));
    }
  }
  return ok;
}

}  // namespace ridod::mod_transaction

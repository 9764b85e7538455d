#include "core/fs/data_dirs.hpp"

#include <vector>

#include "core/fs/owner_only_tree.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"
#include "platform/local_socket.hpp"
#include "platform/owner_only.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace ridod::fs {
namespace {

// The deepest existing part of an absolute path canonicalized (links
// followed), the missing rest appended again. `no_part_exists` when not
// even the root is there; else the I/O error that stopped the walk.
struct RealPlaceFailure {
  std::optional<IoError> io;
  bool no_part_exists() const { return !io; }
};

Result<std::filesystem::path, RealPlaceFailure> real_place_of(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> missing;
  std::filesystem::path existing = path;
  if (!existing.has_filename()) existing = existing.parent_path();
  for (;;) {
    auto status = platform::metadata_follow(existing);
    if (status) break;
    if (!status.error().is_not_found()) return fail(RealPlaceFailure{std::move(status).error()});
    if (!existing.has_relative_path()) return fail(RealPlaceFailure{});
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  auto canonical = canonicalize_real_directory(existing);
  if (!canonical) return fail(RealPlaceFailure{std::move(canonical).error()});
  std::filesystem::path real = std::move(*canonical);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) real /= *it;
  return real;
}

Result<std::filesystem::path, IoError> real_place_or_error(const std::filesystem::path& path) {
  auto real = real_place_of(path);
  if (!real) {
    if (real.error().no_part_exists()) {
      return fail(IoError::custom(IoErrorKind::not_found, std::string(app_data_dir_missing_text)));
    }
    return fail(std::move(*real.error().io));
  }
  return std::move(*real);
}

// What is at `path` itself, a link not followed; none when nothing is.
Result<std::optional<platform::OwnedEntry>, IoError> entry_at(const std::filesystem::path& path) {
  auto parent = platform::Dir::open(path.parent_path());
  if (!parent) {
    if (parent.error().is_not_found()) return std::optional<platform::OwnedEntry>();
    return fail(std::move(parent).error());
  }
  auto entry = platform::owned_entry_at(*parent, path.filename().string());
  if (!entry) {
    if (entry.error().is_not_found()) return std::optional<platform::OwnedEntry>();
    return fail(std::move(entry).error());
  }
  return std::optional<platform::OwnedEntry>(*entry);
}

IoError of_another_user() {
  return IoError::custom(IoErrorKind::permission_denied, std::string(app_data_dir_of_another_user_text));
}

// A folder of the program that is there must be this user's: another
// user's is never used (they could read and replace whatever is kept in it).
Result<void, IoError> refuse_folder_of_another_user(const std::filesystem::path& real) {
  auto entry = RIDOD_TRY(entry_at(real));
  if (entry && entry->owner == platform::EntryOwner::another_user) return fail(of_another_user());
  return ok;
}

Result<std::filesystem::path, IoError> own_folder_below(Result<std::filesystem::path, IoError> base) {
  if (!base) return fail(std::move(base).error());
  auto real = RIDOD_TRY(real_place_or_error(*base / std::string(app_identifier)));
  RIDOD_TRY_VOID(refuse_folder_of_another_user(real));
  return real;
}

Result<std::filesystem::path, IoError> base_of(ProgramFolder which) {
  switch (which) {
    case ProgramFolder::local: return platform::local_app_data_folder();
    case ProgramFolder::roaming: return platform::roaming_app_data_folder();
    case ProgramFolder::cache: return platform::user_cache_folder();
  }
  return platform::local_app_data_folder();
}

// Where the entry at the program's name leads when it is the player's own
// link to a real folder of the player's (a data folder moved to another disk
// and linked back); none when it leads elsewhere.
std::optional<std::filesystem::path> own_folder_linked_from(const std::filesystem::path& link) {
  auto target = canonicalize_real_directory(link);
  if (!target) return std::nullopt;
  auto entry = entry_at(*target);
  if (!entry || !*entry || (*entry)->owner != platform::EntryOwner::current_user) return std::nullopt;
  return std::move(*target);
}

}  // namespace

Result<std::filesystem::path, IoError> canonicalize_real_directory(const std::filesystem::path& path) {
  auto canonical = platform::canonicalize(path);
  if (!canonical) return fail(std::move(canonical).error());
  auto status = platform::metadata_follow(*canonical);
  if (!status) return fail(std::move(status).error());
  if (!status->is_directory()) {
    return fail(IoError::custom(IoErrorKind::not_a_directory, "not a directory"));
  }
  return std::move(*canonical);
}

Result<std::filesystem::path, RuntimeStatus> check_app_data_dir(const std::filesystem::path& path) {
  if (!path.is_absolute()) return fail(classify_failure_text(app_data_dir_invalid_text));
  for (const auto& part : path) {
    if (part == "..") return fail(classify_failure_text(app_data_dir_invalid_text));
  }
  auto real = real_place_of(path);
  if (!real) {
    if (real.error().no_part_exists()) return fail(classify_failure_text(app_data_dir_missing_text));
    return fail(classify_failure_io_error(std::move(*real.error().io)));
  }
  RIDOD_TRY_VOID(refuse_link_or_reparse_path(*real));
  return std::move(*real);
}

Result<std::filesystem::path, RuntimeStatus> resolve_local_data_dir() {
  auto known = platform::local_app_data_folder();
  // The lookup's text may name an operating-system code; it is read from
  // the text as for any error of the shell.
  if (!known) return fail(classify_failure_text(known.error().display()));
  auto checked = RIDOD_TRY(check_app_data_dir(*known / std::string(app_identifier)));
  if (auto own = refuse_folder_of_another_user(checked); !own) return fail(classify_failure_io_error(own.error()));
  return checked;
}

Result<std::filesystem::path, std::string> resolve_app_data_dir() {
  auto local = resolve_local_data_dir();
  if (!local) return fail(std::string(app_data_dir_failed_prefix) + local.error().display());
  return std::move(*local);
}

Result<std::filesystem::path, IoError> resolve_roaming_data_dir() {
  return own_folder_below(platform::roaming_app_data_folder());
}

Result<std::filesystem::path, IoError> resolve_cache_data_dir() {
  return own_folder_below(platform::user_cache_folder());
}

ProgramRoots resolve_program_roots() {
  ProgramRoots roots;
  if (auto local = resolve_local_data_dir()) roots.local = std::move(*local);
  if (auto roaming = resolve_roaming_data_dir()) roots.roaming = std::move(*roaming);
  if (auto cache = resolve_cache_data_dir()) roots.cache = std::move(*cache);
  return roots;
}

Result<std::filesystem::path, IoError> program_folder_entry(ProgramFolder which) {
  auto base = RIDOD_TRY(base_of(which));
  auto real_base = RIDOD_TRY(real_place_or_error(base));
  return real_base / std::string(app_identifier);
}

Result<ProgramFolderOpening, IoError> make_program_folder(const std::filesystem::path& folder) {
  auto before = RIDOD_TRY(entry_at(folder));
  if (!before) {
    RIDOD_TRY_VOID(platform::make_directories(folder.parent_path()));
    // Made 0700 by the one call that makes it, whatever the umask.
    RIDOD_TRY_VOID(platform::ensure_private_folder(folder));
    return ProgramFolderOpening{ProgramFolderState::made, std::nullopt};
  }
  if (before->owner == platform::EntryOwner::current_user) {
    if (before->type != platform::FileType::symlink) {
      // A real folder of this user is required and made 0700 again.
      RIDOD_TRY_VOID(platform::ensure_private_folder(folder));
      return ProgramFolderOpening{ProgramFolderState::made_private_again, std::nullopt};
    }
    if (auto target = own_folder_linked_from(folder)) {
      RIDOD_TRY_VOID(platform::ensure_private_folder(*target));
      return ProgramFolderOpening{ProgramFolderState::made_private_again, std::nullopt};
    }
    // The player's link to nothing, or to something not a folder, is
    // refused as it is; one to another user's folder is set aside below.
    auto target = canonicalize_real_directory(folder);
    if (!target) return fail(std::move(target).error());
  }
  // Another user's entry at the program's name, or the player's link into
  // another user's folder. The superuser leaves it: run in a player's home
  // it would set the player's own folders aside as "another user's".
  if (platform::current_user_id() == 0) return fail(of_another_user());
  auto parent = RIDOD_TRY(platform::Dir::open(folder.parent_path()));
  auto aside = set_entry_aside_in_place(parent, folder.filename().string());
  if (!aside) {
    return fail(IoError::custom(IoErrorKind::permission_denied, std::string(app_data_dir_of_another_user_text) +
                                                                    ", and it cannot be set aside: " +
                                                                    aside.error().display()));
  }
  RIDOD_TRY_VOID(platform::ensure_private_folder(folder));
  return ProgramFolderOpening{ProgramFolderState::set_aside_and_made, std::move(*aside)};
}

}  // namespace ridod::fs

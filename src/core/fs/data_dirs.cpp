#include "core/fs/data_dirs.hpp"

#include <vector>

#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"
#include "platform/local_socket.hpp"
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

Result<std::filesystem::path, IoError> own_folder_below(Result<std::filesystem::path, IoError> base) {
  if (!base) return fail(std::move(base).error());
  auto real = real_place_of(*base / std::string(app_identifier));
  if (!real) {
    if (real.error().no_part_exists()) {
      return fail(IoError::custom(IoErrorKind::not_found, std::string(app_data_dir_missing_text)));
    }
    return fail(std::move(*real.error().io));
  }
  return std::move(*real);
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
  return check_app_data_dir(*known / std::string(app_identifier));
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

Result<ProgramFolderState, IoError> make_program_folder(const std::filesystem::path& folder) {
  auto before = platform::metadata_no_follow(folder);
  if (!before && !before.error().is_not_found()) return fail(std::move(before).error());
  if (!before) {
    RIDOD_TRY_VOID(platform::make_directories(folder.parent_path()));
  }
  // Made 0700 by the one call that makes it, whatever the umask; then a
  // real folder of this user is required and made 0700 again.
  RIDOD_TRY_VOID(platform::ensure_private_folder(folder));
  return before ? ProgramFolderState::made_private_again : ProgramFolderState::made;
}

}  // namespace ridod::fs

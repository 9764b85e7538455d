#include "core/fs/data_dirs.hpp"

#include <vector>

#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"
#include "platform/owner_only.hpp"
#include "platform/system.hpp"

namespace ridod::fs {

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
  // Walk up to the deepest ancestor that exists, keeping the missing names.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path existing = path;
  if (!existing.has_filename()) existing = existing.parent_path();
  for (;;) {
    auto status = platform::metadata_follow(existing);
    if (status) break;
    if (!status.error().is_not_found()) return fail(classify_failure_io_error(std::move(status).error()));
    if (!existing.has_relative_path()) return fail(classify_failure_text(app_data_dir_missing_text));
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  auto canonical = canonicalize_real_directory(existing);
  if (!canonical) return fail(classify_failure_io_error(std::move(canonical).error()));
  std::filesystem::path checked = std::move(*canonical);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) checked /= *it;
  RIDOD_TRY_VOID(refuse_link_or_reparse_path(checked));
  return checked;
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
  auto known = platform::roaming_app_data_folder();
  if (!known) return fail(std::move(known).error());
  return *known / std::string(app_identifier);
}

Result<DataFolderState, IoError> make_data_folder_private(const std::filesystem::path& folder) {
  auto status = platform::metadata_no_follow(folder);
  if (!status) {
    if (status.error().is_not_found()) return DataFolderState::missing;
    return fail(std::move(status).error());
  }
  RIDOD_TRY_VOID(platform::restrict_to_current_user(folder, platform::OwnerOnlyKind::folder));
  return DataFolderState::private_to_user;
}

}  // namespace ridod::fs

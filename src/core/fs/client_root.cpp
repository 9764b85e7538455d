/*
 * Resolves a folder path to its canonical form and accepts it only if that is a directory, passing
 * on the platform's error when either lookup fails.
 */
#include "core/fs/client_root.hpp"

#include "platform/fs.hpp"

namespace ridod::fs {

Result<std::filesystem::path, IoError> check_client_root(const std::filesystem::path& path) {
  auto canonical = platform::canonicalize(path);
  if (!canonical) return fail(canonical.error());
  auto status = platform::metadata_follow(*canonical);
  if (!status) return fail(status.error());
  if (!status->is_directory())
    return fail(IoError::custom(IoErrorKind::not_a_directory, std::string(client_root_not_a_directory)));
  return std::move(*canonical);
}

}  // namespace ridod::fs

/*
 * Draws a random name, checks the path it would have under the root for links, and only then
 * creates the root and the new folder.
 */
#include "blocks/cloud_saves/transfer/staging.hpp"

#include "core/crypto/random_id.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"

namespace ridod::cloud_transfer {

Result<std::filesystem::path, IoError> create_random_staging_dir(const std::filesystem::path& root) {
  auto name = crypto::random_hex_id();
  if (!name) return fail(IoError::custom(IoErrorKind::other, "随机编号生成失败"));
  const auto candidate = root / *name;
  // Whatever the check found, the cause is not the caller's business.
  if (!fs::refuse_link_or_reparse_path(candidate))
    return fail(IoError::custom(IoErrorKind::invalid_data, "untrusted staging path"));
  if (auto made = platform::make_directories(root); !made) return fail(std::move(made).error());
  // A failure here leaves the root in place, since nothing removes it again.
  if (auto made = platform::make_directory(candidate); !made) return fail(std::move(made).error());
  return candidate;
}

}  // namespace ridod::cloud_transfer

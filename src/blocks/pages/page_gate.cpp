/*
 * Decides in one pass, under the mount lock, whether a host call belongs to the mounted page, and
 * hands back a copy of that mount.
 */
#include "blocks/pages/page_gate.hpp"

#include <algorithm>

namespace ridod::blocks {

Result<BlockMount, payload::TaskError> gate_page_host_call(const BlockApp& app, std::uint32_t generation,
                                                          std::string_view page_sha256, std::string_view grant,
                                                          Instant now) {
  using payload::TaskError;
  if (!app.preview) return fail(TaskError::unavailable);
  // Held until return, so the page cannot be swapped between the generation check and the permit
  // check.
  auto mount = app.preview->mount.lock();
  if (!mount) return fail(TaskError::failed);
  const auto& page = **mount;
  if (!page || page->generation != generation) return fail(TaskError::unavailable);
  const auto result = verify_block_permit_current(*page, app, now);
  const auto* permit = std::get_if<BlockPermit>(&result);
  // A null permit must be ruled out first, since the digest is read through it.
  if (!permit || permit->primary.page.sha256 != page_sha256) return fail(TaskError::unavailable);
  const auto& groups = permit->primary.permission_groups;
  if (!page->signed_release || std::find(groups.begin(), groups.end(), grant) == groups.end())
    return fail(TaskError::not_permitted);
  if (!block_manifest::is_gated_host_api_version(page->signed_release->page.manifest.min_api_version))
    return fail(TaskError::unavailable);
  // Copied while the lock is still held; page refers to the shared mount.
  return *page;
}

}  // namespace ridod::blocks

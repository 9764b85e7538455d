// Page admission: the one command through which the front end mounts a
// game's block page, asks whether the mounted page is still allowed, and
// lets it go. At most one page is mounted for the whole window, under a
// generation that only grows:
//
//   - a mount records its generation and drops the old page at once, then
//     prepares the signed release without holding a lock, and mounts only
//     when no newer mount and no release of its generation came meanwhile,
//     and when the sign-in and the game's account grant it was prepared
//     under still hold (otherwise the preparation failed as an account
//     change);
//   - a request whose generation is not above every generation seen is
//     refused, so a late answer can never replace a newer page;
//   - every refusal is a reply ("unavailable", "notOffered", ...), never a
//     command error, and a page whose permit is not current is never left
//     mounted.
//
// The page's files stay in memory in the verified release; the asset
// server and the host gates read the mount through `current_mounted_page`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "blocks/permit/permit.hpp"
#include "commands/block_manifest/release_install.hpp"

namespace ridod::blocks {

enum class PermitMode : std::uint8_t { peek, prefetch_page, mount, mount_fallback, current, release, unknown };
// Exact lower-case words; anything else is `unknown`.
PermitMode read_permit_mode(std::string_view word);

// The text form of a preparation failure in the log: the variant's name,
// and for a variant with a text the text quoted in parentheses, as in
// AssetTimeout("manifest").
std::string page_preparation_failure_text(const block_manifest::BlockPageFailure& failure);

// The mounted page while its permit is current; none otherwise.
std::optional<BlockMount> current_mounted_page(const BlockApp& app, Instant now);

// What page admission needs of the application besides the block app: the
// release preparation (runtime, block list, sign-in, data folder).
struct PageAdmissionContext {
  std::shared_ptr<const BlockApp> app;
  block_manifest::BlockReleaseApp release_app;
};

// block_preview_permit after its arguments were read: the reply text
// ("kind" first). Never fails.
asio::awaitable<std::string> run_block_preview_permit(PageAdmissionContext context, CallerView caller,
                                                      std::string game, std::uint32_t generation, std::string mode);

}  // namespace ridod::blocks

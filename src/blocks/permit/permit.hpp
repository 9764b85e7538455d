// Block permits: what the signed block list (or, in the preview build, the
// local permit file) currently grants the mounted page of a game, the
// release id that binds a mounted page to its permit, and the offer a page
// receives when it asks for its permit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "blocks/permit/preview.hpp"
#include "commands/block_manifest/model.hpp"
#include "core/text/block_asset_path.hpp"

namespace ridod::blocks {

using block_manifest::ArtifactRef;
using block_manifest::Release;

struct BlockPermit {
  Release primary;
  std::optional<Release> fallback;
  std::uint64_t seq = 0;
  Instant expires_at{};
  bool cached = false;
};
struct PermitDisabled {
  std::uint64_t seq = 0;
};
struct PermitExpired {
  std::uint64_t seq = 0;
  Instant expires_at{};
};
// A permit, one of two refusals, or none (monostate).
using PermitResult = std::variant<std::monostate, BlockPermit, PermitDisabled, PermitExpired>;

// The thirteen task-group words a release may hold.
const std::vector<std::string_view>& task_group_words();

ArtifactRef synthetic_artifact_ref(std::string_view game_key, std::string_view file_name, std::uint64_t size);
std::string block_release_id(const BlockPermit& permit, const std::vector<std::string>& features,
                             std::string_view interface_version);
// The signed page's declared version, else "1.2.0" when the permit holds
// "download", else "1.0.0".
std::string permit_interface_version(const PermitResult& result, const BlockMount* mount);

// The preview build's synthetic permit from the permit file's mode word.
PermitResult read_preview_block_permit(const BlockApp& app, std::string_view game_key, bool skip, Instant now);

// The game's offer in the accepted block list, whatever release is
// mounted: a permit for its assignment (the rollout of the chosen cohort,
// else the default), disabled, expired or none, at the list's corrected now.
PermitResult lookup_game_offer(const BlockApp& app, std::string_view game_key,
                               const std::optional<block_manifest::CohortChoice>& cohort);

// The permit the accepted block list now gives the mounted signed release
// (the rollout of the chosen cohort, else the default), at the list's
// corrected now.
PermitResult current_signed_block_permit(const BlockApp& app, const block_manifest::LoadedBlockRelease& loaded,
                                         const std::optional<block_manifest::CohortChoice>& cohort);

// The permit of the mount when it still has the release id the page was
// mounted under; a refusal as it stands; none otherwise.
PermitResult verify_block_permit_current(const BlockMount& mount, const BlockApp& app, Instant now);
std::optional<BlockPermit> current_block_permit(const BlockMount& mount, const BlockApp& app, Instant now);

enum class OfferKind : std::uint8_t { available, not_offered, changed, allowed, disabled, expired, unavailable };

struct BlockPermitOffer {
  OfferKind kind = OfferKind::unavailable;
  std::uint64_t seq = 0;
  std::string expires_at;  // RFC 3339
  bool eligible = false;
  std::string game;
  std::string page_sha256;
  std::string release_id;
  std::string entry;
  std::vector<std::string> features;
  std::vector<std::string> tool_ids;
  std::vector<std::string> enabled_task_groups;
  std::string interface_version;
  std::vector<std::string> permission_groups;
};
// "kind" first, then the keys of that kind in their order.
std::string write_block_permit_offer(const BlockPermitOffer& offer);

BlockPermitOffer build_block_permit_view(std::string_view game_key, PermitResult result,
                                         std::string_view interface_version);
BlockPermitOffer grant_block_permit(const BlockMount& mount, const BlockApp& app, const PermitResult& result);

}  // namespace ridod::blocks

namespace ridod::blocks {

// The rollout cohort under which a signed page of the game is served for
// the signed-in login, from what the page recorded for the account.
std::optional<block_manifest::CohortChoice> choose_rollout_cohort(const BlockApp& app,
                                                                  std::optional<std::uint64_t> login,
                                                                  std::string_view game_key, Instant now);

// Block-relative asset paths follow the one rule of the text library.
using text::normalize_block_asset_path;

}  // namespace ridod::blocks

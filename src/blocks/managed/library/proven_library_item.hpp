// A library item as a library proof vouches for it: the item a disabled
// mod was installed from, after the game's library in force has moved on
// to another artifact of it.
//
// A retained copy of an installed artifact keeps the proof of the signed
// library it came from (the document as verified, its signature, the key
// and sequence it was signed under). That proof is worth only what the
// block list in force still says of it: it must be read whole, its key
// must still sign this game's libraries in the accepted list (read afresh
// from disk), its signature must verify, and the item it lists must be the
// very artifact the caller expects. Then the item may come back as it was,
// from its retained archive, without a download the library no longer
// offers.
//
// What this unit promises:
// - `resolve_proven_library_item` answers the item's install view, or none
//   for every reason the proof does not hold: the game's library in force
//   lists no such item (none at all, or not this item id), text follows
//   the proof document (blanks, tabs, carriage returns and line feeds
//   excepted), the accepted list does not back the proof (another channel,
//   another game, a key it no longer holds, an expired or disabled list, a
//   bad signature), the proven library refuses or lacks the item, or the
//   item's artifact differs from `expected` in any of its three texts.
// - Only a proof that cannot be read as a proof document is an error,
//   `failed`: there is nothing to judge.
// - Nothing is written and nothing is kept between calls.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "blocks/managed/engine/managed_records.hpp"
#include "blocks/managed/library/artifact_library.hpp"
#include "blocks/managed/library/install_view.hpp"
#include "commands/block_manifest/block_list.hpp"
#include "core/payload/task_error.hpp"

namespace ridod::managed {

// The game's block as the caller found it with the managed permission:
// its library in force (none without one) and the download artifacts of
// its game description, which library items may name.
struct ProofBlock {
  const std::optional<ArtifactLibrary>& library;
  std::span<const content_rules::DownloadArtifact> artifacts;
};

// The accepted block list a proof is checked against, and the local clock.
struct ProofAuthority {
  const block_manifest::BlockListState* block_list = nullptr;
  block_manifest::Instant local_now{};
};

Result<std::optional<LibraryInstallView>, payload::TaskError> resolve_proven_library_item(
    std::string_view game_key, const ProofBlock& block, const std::string& item_id, const Artifact& expected,
    std::string_view proof_bytes, const ProofAuthority& authority);

}  // namespace ridod::managed

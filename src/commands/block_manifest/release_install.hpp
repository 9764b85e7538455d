// Installation of the block release that the accepted list assigns to a
// game: the installed primary (or fallback) is looked for first; in a full
// installation the primary is downloaded into a staging folder, verified,
// promoted by a rename and the game folder pruned of what the list no
// longer assigns. Work begun under one list goes on only while the list in
// force still covers it with the same signing keys and the same sign-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "commands/block_manifest/block_list.hpp"
#include "commands/block_manifest/release_store.hpp"
#include "commands/block_manifest/sign_in.hpp"

namespace ridod::async {
class Runtime;
class AsyncRwLock;
}  // namespace ridod::async

namespace ridod::block_manifest {

enum class InstallMode : std::uint8_t {
  full = 0,                // primary then fallback; downloads the primary; prunes
  installed_primary = 1,   // installed primary only
  installed_any = 2,       // installed primary or fallback
  installed_fallback = 3,  // installed fallback only
};

inline constexpr std::chrono::seconds artifact_fetch_limit{60};

// Whether work begun under `started` may go on under `now_in_force`: same
// channel, the candidate still named, and (unless both come from the same
// list) every planned artifact's key the same key in both lists.
bool block_signing_keys_agree(const ReleaseAssignment& started, const ReleaseAssignment& now_in_force,
                              std::string_view game_key, const Release& candidate,
                              const std::vector<PlannedArtifact>& plan);

struct InstallContext {
  async::Runtime& runtime;
  const BlockListState& state;
  const SignInState& sessions;
  // The process-wide install lock (one full installation at a time).
  std::shared_ptr<async::AsyncRwLock> install_lock;
  std::filesystem::path root;  // block_releases_dir
};

// The process-wide install lock.
std::shared_ptr<async::AsyncRwLock> block_release_install_lock();

asio::awaitable<PageResult<std::unique_ptr<LoadedBlockRelease>>> install_block_release(
    const InstallContext& context, std::string game_key, InstallMode mode, SignInIdentity identity,
    std::optional<CohortChoice> cohort);

// How long a full preparation waits for a fresh block list before an
// installed fallback may open the page.
inline constexpr std::chrono::seconds default_fresh_list_wait{3};

// What page preparation hands over of the application. A null state is
// one this run did not register.
struct BlockReleaseApp {
  async::Runtime& runtime;
  std::shared_ptr<BlockListState> block_list;
  std::shared_ptr<SignInState> sessions;
  // The local data folder; none when it cannot be resolved.
  std::optional<std::filesystem::path> local_data_dir;
  std::shared_ptr<async::AsyncRwLock> install_lock = block_release_install_lock();
  std::chrono::milliseconds fresh_list_wait = default_fresh_list_wait;
};

// The release a block page opens with. Mode byte 0 starts a one-shot list
// refresh (never cancelled on the caller's behalf), opens an installed
// primary at once, and otherwise waits for the fresh list (at most
// `fresh_list_wait` before an installed fallback is tried) and runs a full
// installation. Bytes 1 to 3 run the installation of that mode alone; any
// other byte is Unavailable.
asio::awaitable<PageResult<std::unique_ptr<LoadedBlockRelease>>> ensure_block_release(
    BlockReleaseApp app, std::string game_key, std::optional<CohortChoice> cohort, std::uint8_t mode);

// One artifact into a staging folder: the file through the resumable
// engine, then its ".minisig".
asio::awaitable<PageResult<void>> fetch_block_release_artifact(async::Runtime& runtime, std::filesystem::path staging,
                                                               PlannedArtifact planned);
// The same under the 60-second limit: NetworkAsset / NetworkAssetTimeout
// with the file name.
asio::awaitable<PageResult<void>> fetch_block_release_artifact_timed(async::Runtime& runtime,
                                                                     std::filesystem::path staging,
                                                                     PlannedArtifact planned,
                                                                     std::chrono::milliseconds limit = artifact_fetch_limit);

}  // namespace ridod::block_manifest

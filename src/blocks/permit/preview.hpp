// The app-managed state of block pages and what the block hosts ask of the
// rest of the application: the mounted page, the sign-in state, which
// block hosts exist, the block list, and the preview build's synthetic
// pieces.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/block_manifest/block_list.hpp"
#include "commands/block_manifest/release_store.hpp"
#include "commands/block_manifest/sign_in.hpp"
#include "core/async/mutex.hpp"

namespace ridod::blocks {

using block_manifest::Instant;

struct PageDownloadArtifacts;

// The page mounted in the main window.
struct BlockMount {
  std::string game_key;
  std::uint32_t generation = 0;
  std::string release_id;  // 64 lowercase hex characters
  // The verified release of a signed mount; none for a synthetic mount of
  // the preview build.
  std::shared_ptr<const block_manifest::LoadedBlockRelease> signed_release;
  // The signed page's download table and asset map (normalised request
  // path -> path inside the page archive); none for a synthetic mount.
  std::shared_ptr<const PageDownloadArtifacts> downloads;
};

// Where mounting stands: the generation of the signed mount being
// prepared, and the highest generation any mount request carried.
// Generations only grow, so a late request never replaces a newer page.
// The signed mount being prepared: its game and generation.
struct PendingMount {
  std::string key;
  std::uint32_t number = 0;
  friend bool operator==(const PendingMount&, const PendingMount&) = default;
};

// The pending mount when there is one and it is the one a request names:
// the same game key byte for byte and the same generation.
std::optional<PendingMount> match_pending_block_mount(const std::optional<PendingMount>& pending, std::string_view key,
                                                      std::uint32_t number);

struct MountProgress {
  std::optional<PendingMount> pending_mount;
  std::uint32_t highest_generation = 0;
};

// The rollout facts a page reported for an account.
struct AccountRollout {
  std::uint64_t seq = 0;
  block_manifest::ReleaseChannel channel = block_manifest::ReleaseChannel::production;
  std::vector<std::string> cohort_ids;
  Instant expires_at{};
  friend bool operator==(const AccountRollout&, const AccountRollout&) = default;
};

struct HostAccount {
  std::string player_key;
  std::optional<AccountRollout> rollout;
  std::uint64_t login = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const HostAccount&, const HostAccount&) = default;
};

struct HostAccountTable {
  async::Mutex<std::map<std::string, HostAccount>> accounts;
  std::atomic<std::uint64_t> generation{0};
};

// blocks::Preview. The preview build has no running flag and no host
// account table.
struct Preview {
  bool running = true;
  std::filesystem::path permit_file;  // local data folder / "tavix-preview-permit"
  Instant preview_expiry{};           // start + 7 days
  async::Mutex<std::optional<BlockMount>> mount;
  // Every change of `mount` made by page admission happens under this
  // lock, taken before the mount lock; readers need only the mount lock.
  async::Mutex<MountProgress> progress;
  // Set once the main web view took the block setup (the block scheme and
  // the SDK script); until then signed pages are not mounted.
  std::atomic<bool> sdk_ready{false};
  // The release of the last successful signed mount of each game.
  async::Mutex<std::map<std::string, std::shared_ptr<const block_manifest::LoadedBlockRelease>>> mounted_packages;
  bool has_download_host = false;
  std::unique_ptr<HostAccountTable> host_accounts;
};

// The application identifier of the preview build.
inline constexpr std::string_view preview_app_identifier = "com.ridod.lanternhall.tavix.preview";
inline constexpr std::string_view preview_permit_file_name = "tavix-preview-permit";
inline constexpr std::chrono::seconds preview_lifetime{604800};

// Created at block foundation start: running and with the host account
// table unless the identifier is the preview build's.
std::unique_ptr<Preview> make_preview(std::string_view app_identifier, const std::filesystem::path& local_data_dir,
                                      Instant start, bool has_download_host);

// The sign-in state as the block hosts read it.
using block_manifest::SignInIdentity;
using block_manifest::SignInState;

// Which block host states the application set up.
struct HostStates {
  bool managed = false;
  bool configuration = false;
  bool cache = false;
  bool local_saves = false;
  bool cloud_saves = false;
  bool logs = false;
};

// The calling web view of a command: its label and the origin of its
// current address (none when the address cannot be read).
struct CallerView {
  std::string label;
  std::optional<std::string> origin;
};
inline constexpr std::string_view app_origin = "ridod://localhost";

// The application as the block hosts see it.
struct BlockApp {
  std::shared_ptr<Preview> preview;
  std::shared_ptr<block_manifest::BlockListState> block_list;
  std::shared_ptr<SignInState> sessions;
  HostStates hosts;
  // The preview page template's SHA-256 and the built-in GTA6 game
  // description, for synthetic permits.
  std::function<std::string()> preview_template_sha256;
  std::function<std::string()> bundled_gta6_game_description;
  // The process-wide cloud-save availability signal.
  std::function<void()> cloud_save_availability_changed;
};

// True only with a registered Preview, the label "main" and exactly the
// app's own origin.
bool is_main_app_origin_caller(const BlockApp& app, const CallerView& caller);

}  // namespace ridod::blocks

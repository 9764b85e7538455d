// The block release store: one folder per game under "block-releases",
// one verified folder per release named by the release's digest, staging
// ("incoming-") and retired ("retired-") folders, and the checks that
// turn a release folder into a loaded release.
//
// A loaded release pins its folder for its whole life: while it lives no
// retire or prune of this process removes or renames that folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/block_manifest/block_list.hpp"
#include "commands/block_manifest/model.hpp"
#include "content_rules/minisign.hpp"
#include "content_rules/page_package.hpp"
#include "content_rules/submitted_documents.hpp"
#include "core/base/result.hpp"
#include "platform/fs.hpp"

namespace ridod::block_manifest {

inline constexpr std::uint64_t game_description_cap = 4194304;
inline constexpr std::uint64_t page_package_cap = 2097152;
inline constexpr std::uint64_t library_cap = 4194304;

enum class BlockPageFailureKind : std::uint8_t {
  unavailable,
  revoked,
  account_changed,
  integrity,
  incompatible,
  network,
  network_asset,
  network_asset_timeout,
  cache,
};

struct BlockPageFailure {
  BlockPageFailureKind kind = BlockPageFailureKind::unavailable;
  std::string file;  // integrity, network_asset, network_asset_timeout
  // "Unavailable", "Integrity(page.zip)", ...
  std::string word() const;
  friend bool operator==(const BlockPageFailure&, const BlockPageFailure&) = default;
};
BlockPageFailure page_failure(BlockPageFailureKind kind, std::string file = {});
template <class T>
using PageResult = Result<T, BlockPageFailure>;

struct PlannedArtifact {
  BlockArtifactType kind = BlockArtifactType::page_package;
  std::string key_id;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::uint64_t number = 0;
  std::optional<std::string> version;  // none for the mod library
};

struct VerifiedBlockFile {
  std::string bytes;
  std::string signature;
  content_rules::MinisignKeyInfo key;
};

// Keeps a folder open and marks it in use for this process.
class FolderPin {
public:
  static Result<std::unique_ptr<FolderPin>, IoError> open(const std::filesystem::path& folder);
  ~FolderPin();
  FolderPin(const FolderPin&) = delete;
  FolderPin& operator=(const FolderPin&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  FolderPin(platform::Dir dir, platform::FileIdentity identity, std::filesystem::path path);
  platform::Dir dir_;
  platform::FileIdentity identity_;
  std::filesystem::path path_;
};
// Whether a folder of this process is pinned by a loaded release.
bool is_folder_pinned(const std::filesystem::path& folder);

struct VerifiedFileNote {
  BlockArtifactType kind = BlockArtifactType::page_package;
  std::string key_id;
  std::string fingerprint;
};

struct LoadedBlockRelease {
  std::string game_key;
  Release release;
  Release primary;
  content_rules::SubmittedGameDocument game;
  content_rules::CheckedPage page;
  std::optional<content_rules::VerifiedLibrary> library;
  std::optional<std::string> library_text;
  // The library's minisign signature text, as verified with it: with the
  // text, the key id and the sequence it makes the library's proof.
  std::optional<std::string> library_signature;
  std::vector<VerifiedFileNote> files;
  std::uint64_t seq = 0;
  Instant expires_at{};
  ReleaseChannel channel = ReleaseChannel::production;
  std::unique_ptr<FolderPin> pin;
};

std::filesystem::path block_releases_dir(const std::filesystem::path& local_data_dir);
std::filesystem::path block_release_dir_for(const std::filesystem::path& root, ReleaseChannel channel,
                                            std::string_view game_key);
std::string block_release_digest(const Release& release);

PageResult<std::vector<PlannedArtifact>> plan_block_release_artifacts(ReleaseChannel channel,
                                                                      std::string_view game_key,
                                                                      const Release& release,
                                                                      std::string_view download_host);
PageResult<VerifiedBlockFile> verify_block_release_file(const std::filesystem::path& folder,
                                                        std::string_view game_key, const PlannedArtifact& planned,
                                                        const std::vector<Registration>& keys);
PageResult<void> check_block_artifact_header(const content_rules::Header& header, const PlannedArtifact& planned);
PageResult<content_rules::CheckedPage> check_block_page_package(const VerifiedBlockFile& file,
                                                                std::string_view game_key, const Release& release,
                                                                const PlannedArtifact& planned);
PageResult<std::unique_ptr<LoadedBlockRelease>> load_block_release_dir(const std::filesystem::path& folder,
                                                                       std::string_view game_key,
                                                                       const Release& release,
                                                                       const ReleaseAssignment& assignment,
                                                                       const std::vector<PlannedArtifact>& plan);
PageResult<VerifiedBlockFile> check_cached_page_package(const std::filesystem::path& folder,
                                                        std::string_view game_key, const Release& release,
                                                        const ReleaseAssignment& assignment,
                                                        const PlannedArtifact& planned);
PageResult<std::filesystem::path> block_release_incoming_dir(const std::filesystem::path& game_folder);
PageResult<void> retire_block_release_dir(const std::filesystem::path& game_folder,
                                          const std::filesystem::path& release_folder);
bool prune_block_releases(const std::filesystem::path& game_folder, const std::set<std::string>& keep);
bool same_block_release(const Release& a, const Release& b);

}  // namespace ridod::block_manifest

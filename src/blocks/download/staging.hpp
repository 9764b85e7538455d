// The artifact staging store: where the artifacts block pages ask for are
// downloaded, verified and kept for other blocks.
//
// Under the root ("download-cache" in the local data folder), <key> being
// the artifact's storage key:
//   registrations/<key>             the ArtifactKey record
//   incoming/<key>/artifact(.part…) the download and its resume files
//   verified/<key>/artifact         the verified artifact
//
// Promises:
// - Nothing reaches verified/ without its size and SHA-256 checked; a file
//   that fails the check is removed with its resume files, so the next
//   attempt starts from zero. Other failures keep the partial file and its
//   checkpoint for a resume.
// - Every path is tested for links before use; a link anywhere on the way
//   is a staging error (outcome 5), never followed.
// - Staging, pruning and clean-up of one artifact are exclusive through
//   the named try-lock (game key, storage key); a busy artifact is never
//   waited for (outcome 9).
// - A hand-out opens the verified file, verifies it through the open handle
//   and checks that the path still names the same file afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "blocks/download/download_outcome.hpp"
#include "blocks/foundation/task_kinds.hpp"
#include "content_rules/game_description/description_model.hpp"
#include "core/async/named_locks.hpp"
#include "core/async/runtime.hpp"
#include "core/base/result.hpp"
#include "core/http/client.hpp"
#include "core/transfer/control.hpp"
#include "platform/fs.hpp"

namespace ridod::blocks {

using content_rules::DownloadArtifact;

inline constexpr std::string_view staging_folder_name = "download-cache";
inline constexpr std::string_view area_incoming = "incoming";
inline constexpr std::string_view area_verified = "verified";
inline constexpr std::uint64_t max_page_integer = 9007199254740991ULL;

// Lowercase hex SHA-256 of the compact JSON array of the four texts.
std::string artifact_storage_key(const ArtifactKey& key);

// root/area/<key>/artifact; 5 for a root that is not absolute or a path
// with a link on it.
Result<std::filesystem::path, DownloadOutcome> resolve_artifact_path(const std::filesystem::path& root,
                                                                     std::string_view area, const ArtifactKey& key);

// The foundation's view of the store: where the incoming files of a plan lie.
DownloadHostSettings make_download_settings(const std::filesystem::path& root,
                                            std::shared_ptr<async::NamedLockTable> locks);

// 255 written or present, 5 file error, 10 serialisation error.
DownloadOutcome register_artifact(const std::filesystem::path& root, const ArtifactKey& key);

// Yes or no, or 5 on an I/O error.
Result<bool, DownloadOutcome> verified_artifact_exists(const std::filesystem::path& root, const ArtifactKey& key);

struct PartialArtifact {
  bool fits = false;
  std::uint64_t size = 0;
};
PartialArtifact measure_partial_artifact(const std::filesystem::path& root, const ArtifactKey& key,
                                         std::uint64_t expected_size);

// The artifact and its three resume files; 255, or 5 at the first failure.
DownloadOutcome remove_incoming_files(const std::filesystem::path& artifact);

// Whether a staged file's content is read again for its digest. A live
// transfer has hashed every byte as it wrote them and checked the digest
// before it named the file "artifact" in its private incoming folder; a
// second pass over a large artifact would only cost the player the time
// of reading it again. A file found already verified, or written by the
// fixture run, is hashed.
enum class DigestCheck : std::uint8_t { hash_content, taken_by_transfer };

// Size and SHA-256 of a staged file, read through one handle: 255, 5 (bad
// size bound, path, link, folder, read error) or 6 (size or digest wrong).
// With `taken_by_transfer` every check runs but the content's hash.
DownloadOutcome verify_staged_artifact(const std::filesystem::path& path, std::uint64_t expected_size,
                                       std::string_view sha256, DigestCheck check = DigestCheck::hash_content);
// The same on an open file (the hand-out keeps the handle).
DownloadOutcome verify_open_artifact(platform::File& file, std::uint64_t expected_size, std::string_view sha256);

// The client of one artifact: redirects only over https, to port 443, to
// the artifact's own hosts, at most five; 15 s to connect, 60 s between
// reads.
Result<http::Client, std::string> build_artifact_client(const DownloadArtifact& artifact);

// Looks an artifact up again for a game: the record, none when it is not
// declared, or a code.
using ResolvePageArtifact =
    std::function<Result<std::optional<DownloadArtifact>, TaskError>(std::string_view game_key,
                                                                     std::string_view artifact_id)>;

// Removes the registrations of `game_key` whose artifact the game no
// longer declares with the same version and digest, with their files.
// Never fails: any problem skips the entry.
void prune_registrations(const std::filesystem::path& root, async::NamedLockTable& locks, std::string_view game_key,
                         const ResolvePageArtifact& resolve);

// The verified file of an artifact an earlier download registered, none,
// or a code (5 for paths with links).
Result<std::optional<std::filesystem::path>, DownloadOutcome> find_verified_artifact_file(
    const std::filesystem::path& root, std::string_view game_key, const DownloadArtifact& artifact);

// ---- Hand-out to other blocks ----------------------------------------------------

struct VerifiedArtifact {
  platform::File file;  // open for reading; the consumer reads the archive from it
  ArtifactKey key;
  std::uint64_t size = 0;
};
// Where the calling block finds the verified file of an artifact: a path,
// none, or its own code.
using LocateVerifiedArtifact = std::function<Result<std::optional<std::filesystem::path>, TaskError>()>;

// The shared routine of the hand-outs: the caller's permit must admit the
// use (else unavailable) and its game must be the artifact's (else
// not_permitted); the located file is opened, verified through the open
// handle (else failed) and located again, which must give the same file
// while the permit still admits (else unavailable). None when there is
// no verified file.
Result<std::optional<VerifiedArtifact>, TaskError> open_verified_artifact(const std::function<bool()>& admitted,
                                                                          std::string_view caller_game_key,
                                                                          const ArtifactKey& request,
                                                                          std::uint64_t expected_size,
                                                                          const LocateVerifiedArtifact& locate);

// The hand-outs the other blocks call. Each passes the caller it admitted
// (its binding and permit) and the game of its page.
struct HandOutCaller {
  BlockCaller caller;
  std::string game_key;
};

// How much of the permit a hand-out asks for: the page still mounted, or
// still mounted and still holding its permit.
enum class PermitStrictness : std::uint8_t { mounted, mounted_and_permitted };

// The local saves block: the artifact its game declares, found through the
// registration an earlier download wrote under `staging_root`. The caller
// must still hold its permit.
Result<std::optional<VerifiedArtifact>, TaskError> open_verified_artifact_for_local_saves(
    const HandOutCaller& caller, const std::filesystem::path& staging_root, std::string_view request_game_key,
    const DownloadArtifact& artifact);

// The managed block, with the locator of its own and the strictness of its
// step: a new operation asks for the permit, a step of an operation already
// under way only for the mounted page.
Result<std::optional<VerifiedArtifact>, TaskError> open_verified_artifact_for_managed(
    const HandOutCaller& caller, PermitStrictness strictness, const ArtifactKey& request, std::uint64_t expected_size,
    const LocateVerifiedArtifact& locate);

// ---- The staging job -------------------------------------------------------------

// What the task run lends the staging job.
struct StagingHooks {
  // 255 while the task's page and artifact still hold, else 8.
  std::function<DownloadOutcome()> identity;
  // 255 go on, 0 pause, 1 cancel, 8 rejected.
  std::function<DownloadOutcome()> may_continue;
  // The verification phase begins: 255 go on, else the outcome to end with.
  std::function<DownloadOutcome()> enter_verification;
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  // The run's stop byte (0 go on, 1 pause, 2 stop), which the transfer
  // watches while it waits.
  const transfer::DownloadControl* control = nullptr;
};

enum class TransferMode : std::uint8_t { live, synthetic };

struct StagingJob {
  async::Runtime* runtime = nullptr;
  std::filesystem::path root;
  std::shared_ptr<async::NamedLockTable> locks;
  ArtifactKey key;
  DownloadArtifact artifact;
  bool online = true;
  TransferMode mode = TransferMode::live;
  ResolvePageArtifact resolve;
  // The transfer's retry delays (2, 5 and 10 s; tests shorten them).
  std::array<std::chrono::steady_clock::duration, 3> retry_delays{std::chrono::seconds(2), std::chrono::seconds(5),
                                                                  std::chrono::seconds(10)};
};

asio::awaitable<DownloadOutcome> stage_artifact(StagingJob job, StagingHooks hooks);

// ---- Synthetic fixtures (the preview build) --------------------------------------

struct FixtureArtifact {
  std::string_view game_key;
  std::string_view artifact_id;
  std::string_view content;
};
inline constexpr FixtureArtifact synthetic_fixtures[] = {
    {"pbz", "sample-pbz-zip", "PBZ synthetic download bytes"},
    {"gta6", "sample-gta6-zip", "GTA6 synthetic download bytes"},
};
inline constexpr std::chrono::milliseconds fixture_step{65};

// The fixture's artifact record, or none for any other pair.
std::optional<DownloadArtifact> find_fixture_artifact(std::string_view game_key, std::string_view artifact_id);

asio::awaitable<DownloadOutcome> run_fixture_download(std::string_view game_key,
                                                      const std::filesystem::path& incoming_artifact,
                                                      const StagingHooks& hooks);

}  // namespace ridod::blocks

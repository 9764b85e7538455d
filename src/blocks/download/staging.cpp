/*
 * Stages one artifact at a time: it prunes stale entries, takes the artifact's lock, writes a
 * registration, transfers into the incoming area, verifies, and moves the file to the verified
 * area. The steps pass outcome bytes along, and the first one that is not success ends the run.
 * The hooks are asked again after each long wait, because the task may have been paused, cancelled
 * or replaced meanwhile. The hand-out functions work from the verified area and check a file again
 * before giving out its open handle. State lives on disk under names derived from the artifact
 * key, and the lock table keeps two jobs off the same names.
 */
#include "blocks/download/staging.hpp"

#include <array>
#include <vector>

#include <asio/post.hpp>

#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "core/http/client.hpp"
#include "core/http/profiles.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/transfer/engine.hpp"
#include "content_rules/game_description/description_rules.hpp"

namespace ridod::blocks {
namespace stdfs = std::filesystem;

namespace staging_detail {

// Byte limit for reading one registration. An entry that cannot be read within it is skipped by
// pruning and counts as not registered in the lookup.
constexpr std::uint64_t registration_cap = 16384;
// One MiB (1048576 bytes): the read buffer for hashing, so memory use does not grow with the
// artifact.
constexpr std::size_t hash_piece = 1 << 20;

bool is_disk_full(const IoError& error) {
  // An error without an OS code counts as not full, and the caller then reports a general file
  // error.
  const auto code = error.os_code();
  return code && (*code == 39 || *code == 112);
}

bool path_is_clean(const stdfs::path& path) { return static_cast<bool>(fs::refuse_link_or_reparse_path(path)); }

}  // namespace staging_detail

// The JSON array keeps the borders between the texts: "ab", "c" and "a", "bc" would be equal if
// simply joined, but give different arrays and so different keys. The order of the four strings is
// part of the on-disk layout; changing it would make existing registrations and folders
// unfindable. Hashing also keeps page-supplied text out of file names.
std::string artifact_storage_key(const ArtifactKey& key) {
  json::Writer w;
  w.begin_array();
  w.string(key.game_key);
  w.string(key.artifact_id);
  w.string(key.version);
  w.string(key.sha256);
  w.end_array();
  return crypto::sha256_hex(w.text());
}

Result<stdfs::path, DownloadOutcome> resolve_artifact_path(const stdfs::path& root, std::string_view area,
                                                           const ArtifactKey& key) {
  // A relative root would depend on the process's current directory, so it is refused before any
  // path is built.
  if (!root.is_absolute()) return fail(outcome_cache_io);
  stdfs::path path = root / std::string(area) / artifact_storage_key(key) / "artifact";
  if (!staging_detail::path_is_clean(path)) return fail(outcome_cache_io);
  return path;
}

DownloadHostSettings make_download_settings(const stdfs::path& root, std::shared_ptr<async::NamedLockTable> locks) {
  DownloadHostSettings settings;
  settings.locks = std::move(locks);
  // The root is captured by value because the settings outlive this call's reference. Whatever
  // outcome the path lookup gives, the foundation sees only TaskError::failed.
  settings.resolve_incoming = [root](const ArtifactKey& key) -> Result<IncomingArtifact, TaskError> {
    auto path = resolve_artifact_path(root, area_incoming, key);
    if (!path) return fail(TaskError::failed);
    return IncomingArtifact{artifact_storage_key(key), std::move(*path)};
  };
  return settings;
}

DownloadOutcome register_artifact(const stdfs::path& root, const ArtifactKey& key) {
  const stdfs::path path = root / "registrations" / artifact_storage_key(key);
  if (!staging_detail::path_is_clean(path)) return outcome_cache_io;
  // Presence alone settles it; the old record is not read, since its name is already derived from
  // the same four texts.
  if (auto status = platform::metadata_no_follow(path); status) return outcome_success;
  auto text = json::to_json_text(key);
  if (!text) return outcome_other;
  if (!platform::make_directories(path.parent_path())) return outcome_cache_io;
  if (!fs::write_file_atomically(path, *text)) return outcome_cache_io;
  return outcome_success;
}

Result<bool, DownloadOutcome> verified_artifact_exists(const stdfs::path& root, const ArtifactKey& key) {
  auto path = RIDOD_TRY(resolve_artifact_path(root, area_verified, key));
  auto status = platform::metadata_no_follow(path);
  // Something at the path that is not a regular file, such as a folder, answers false, just like a
  // missing file. Only a lookup error other than not-found becomes a failure.
  if (status) return status->is_regular();
  if (status.error().is_not_found()) return false;
  return fail(outcome_cache_io);
}

PartialArtifact measure_partial_artifact(const stdfs::path& root, const ArtifactKey& key,
                                         std::uint64_t expected_size) {
  auto path = resolve_artifact_path(root, area_incoming, key);
  if (!path) return {};
  auto status = platform::metadata_no_follow(path->parent_path() / "artifact.part");
  if (!status || !status->is_regular()) return {};
  // With 100 bytes expected, a part of 40 gives fits = true and size 40; a part of 120 gives fits
  // = false but still reports 120. The early returns above give false and 0.
  return PartialArtifact{status->size <= expected_size, status->size};
}

DownloadOutcome remove_incoming_files(const stdfs::path& artifact) {
  const stdfs::path folder = artifact.parent_path();
  const std::array<stdfs::path, 4> files = {artifact, folder / "artifact.part", folder / "artifact.part.json",
                                            folder / "artifact.part.json.tmp"};
  // Stops at the first failure, so the files later in the list stay. The folder itself is left for
  // the caller.
  for (const auto& file : files) {
    if (!fs::remove_file_checked(file)) return outcome_cache_io;
  }
  return outcome_success;
}

// Works on the handle alone, so the bytes checked are those of the opened file even if its path is
// replaced meanwhile. It leaves the read position at the end; a caller that goes on reading must
// seek back.
DownloadOutcome verify_open_artifact(platform::File& file, std::uint64_t expected_size, std::string_view sha256) {
  auto status = file.metadata();
  if (!status || !status->is_regular()) return outcome_cache_io;
  // A wrong size is found here without reading any content.
  if (status->size != expected_size) return outcome_integrity;
  if (!file.seek(0)) return outcome_cache_io;
  crypto::Sha256 digest;
  std::vector<std::byte> buffer(staging_detail::hash_piece);
  std::uint64_t count = 0;
  // Reading one byte past the expected size reveals a file that grew after the metadata was taken:
  // with 10 expected and 12 now present, the count reaches 11 and the result is 6. Callers must
  // bound expected_size first so that this addition cannot wrap.
  const std::uint64_t limit = expected_size + 1;
  while (count < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - count));
    auto read = file.read(std::span<std::byte>(buffer.data(), want));
    if (!read) return outcome_cache_io;
    // End of file. For 2.5 MiB read in full pieces, the loop takes 1 MiB, 1 MiB and 0.5 MiB, then
    // asks for the one extra byte and gets 0.
    if (*read == 0) break;
    digest.update(std::string_view(reinterpret_cast<const char*>(buffer.data()), *read));
    count += *read;
  }
  if (count != expected_size) return outcome_integrity;
  // Compared as text, so the expected digest must be in the same hex form that finish_hex
  // produces.
  return digest.finish_hex() == sha256 ? outcome_success : outcome_integrity;
}

DownloadOutcome verify_staged_artifact(const stdfs::path& path, std::uint64_t expected_size, std::string_view sha256,
                                       DigestCheck check) {
  // An empty artifact is never valid. The upper bound also keeps the limit in verify_open_artifact
  // from overflowing.
  if (expected_size < 1 || expected_size > max_page_integer) return outcome_cache_io;
  if (!path.is_absolute() || !staging_detail::path_is_clean(path)) return outcome_cache_io;
  auto file = platform::File::open(path, platform::OpenOptions{platform::OpenMode::read, true, false});
  if (!file) return outcome_cache_io;
  if (check == DigestCheck::hash_content) return verify_open_artifact(*file, expected_size, sha256);
  // Reached only with taken_by_transfer: the file must still be regular and of the right size, but
  // its content is not read.
  auto status = file->metadata();
  if (!status || !status->is_regular()) return outcome_cache_io;
  return status->size == expected_size ? outcome_success : outcome_integrity;
}

Result<http::Client, std::string> build_artifact_client(const DownloadArtifact& artifact) {
  auto client = http::Client::create(http::artifact_profile(artifact.redirectHosts));
  // The transfer's client factory reports failures as text, so only the message is kept.
  if (!client) return fail(client.error().message);
  return std::move(*client);
}

// Walks the registrations, since they hold the full key; the folder names under incoming and
// verified are hashes that cannot be turned back into a game.
void prune_registrations(const stdfs::path& root, async::NamedLockTable& locks, std::string_view game_key,
                         const ResolvePageArtifact& resolve) {
  const stdfs::path folder = root / "registrations";
  if (!staging_detail::path_is_clean(folder)) return;
  auto entries = platform::list_directory(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    const stdfs::path path = folder / entry.name;
    auto text = fs::read_regular_file_capped(path, staging_detail::registration_cap);
    if (!text) continue;
    auto record = json::from_text<ArtifactKey>(*text);
    if (!record || record->game_key != game_key) continue;
    const std::string key = artifact_storage_key(*record);
    // Recomputes the name from the record. A record filed under another name would otherwise cause
    // the removal of files that belong to the properly named entry.
    if (entry.name != key) continue;
    // Taken before the declaration is looked up and held to the end of this pass, so no job can
    // start on the artifact while its files are removed. An entry in use is skipped and looked at
    // again by a later prune.
    auto guard = async::try_lock_named_exclusive(locks, record->game_key, key);
    if (!guard) continue;
    // A failed lookup keeps the entry, because it does not show that the artifact is gone. A
    // successful one keeps it only on equal version and digest: a record for 1.0.0 goes when the
    // game now declares 1.1.0. Without a resolver nothing is looked up and every entry that got
    // this far is removed.
    if (resolve) {
      auto found = resolve(record->game_key, record->artifact_id);
      if (!found) continue;
      if (*found && (*found)->version == record->version && (*found)->sha256 == record->sha256) continue;
    }
    // Both paths are resolved before the first deletion, so a link on either one leaves the whole
    // entry untouched.
    auto incoming = resolve_artifact_path(root, area_incoming, *record);
    auto verified = resolve_artifact_path(root, area_verified, *record);
    if (!incoming || !verified) continue;
    // The registration goes last. If deleting a file fails here, the record stays and a later
    // prune can find the leftovers again; removing the folders is only attempted, and its result
    // is ignored.
    if (remove_incoming_files(*incoming) != outcome_success) continue;
    if (!fs::remove_file_checked(*verified)) continue;
    (void)platform::remove_directory(incoming->parent_path());
    (void)platform::remove_directory(verified->parent_path());
    (void)fs::remove_file_checked(path);
  }
}

// Finds the file through its registration and does not hash it; open_verified_artifact does that.
// A link is an error, while a missing, unreadable or mismatching record, an invalid artifact or a
// missing file all give none.
Result<std::optional<stdfs::path>, DownloadOutcome> find_verified_artifact_file(const stdfs::path& root,
                                                                                std::string_view game_key,
                                                                                const DownloadArtifact& artifact) {
  const ArtifactKey wanted{std::string(game_key), artifact.artifactId, artifact.version, artifact.sha256};
  const stdfs::path registration = root / "registrations" / artifact_storage_key(wanted);
  if (!staging_detail::path_is_clean(registration)) return fail(outcome_cache_io);
  auto text = fs::read_regular_file_capped(registration, staging_detail::registration_cap);
  if (!text) return std::optional<stdfs::path>();
  auto record = json::from_text<ArtifactKey>(*text);
  if (!record) return std::optional<stdfs::path>();
  if (record->artifact_id != wanted.artifact_id || record->version != wanted.version ||
      record->sha256 != wanted.sha256) {
    return std::optional<stdfs::path>();
  }
  // A value here means that an invalid field was found, so the condition reads the opposite way to
  // most checks in this function.
  if (content_rules::find_invalid_download_artifact_field(artifact)) return std::optional<stdfs::path>();
  auto path = RIDOD_TRY(resolve_artifact_path(root, area_verified, wanted));
  auto status = platform::metadata_no_follow(path);
  if (!status || !status->is_regular()) return std::optional<stdfs::path>();
  return std::optional<stdfs::path>(std::move(path));
}

Result<std::optional<VerifiedArtifact>, TaskError> open_verified_artifact(const std::function<bool()>& admitted,
                                                                          std::string_view caller_game_key,
                                                                          const ArtifactKey& request,
                                                                          std::uint64_t expected_size,
                                                                          const LocateVerifiedArtifact& locate) {
  // Admission comes before everything else, so a caller without a permit learns nothing about the
  // file, not even whether it exists.
  if (!admitted || !admitted()) return fail(TaskError::unavailable);
  if (caller_game_key != request.game_key) return fail(TaskError::not_permitted);
  if (!locate) return fail(TaskError::unavailable);
  auto found = RIDOD_TRY(locate());
  if (!found) return std::optional<VerifiedArtifact>();
  if (expected_size < 1 || expected_size > max_page_integer || !staging_detail::path_is_clean(*found)) {
    return fail(TaskError::failed);
  }
  // The handle opened here is the one handed out; the checks below tie it to the content first and
  // then to the path.
  auto file = platform::File::open(*found, platform::OpenOptions{platform::OpenMode::read, true, false});
  if (!file) return fail(TaskError::failed);
  if (verify_open_artifact(*file, expected_size, request.sha256) != outcome_success) return fail(TaskError::failed);
  auto opened = file->metadata();
  // Hashing can take long, so the location and the permit are both asked for a second time. A
  // different path, no path or a lost permit ends in unavailable.
  auto again = locate();
  if (!opened || !again || !*again || **again != *found || !admitted()) return fail(TaskError::unavailable);
  auto now = platform::metadata_no_follow(**again);
  // An equal path is not enough, since another file may have been put under the same name. The
  // file identity must match that of the open handle.
  if (!now || !now->is_regular() || !(now->identity == opened->identity)) return fail(TaskError::unavailable);
  // Hashing moved the read position to the end; the consumer must start at the first byte.
  if (!file->seek(0)) return fail(TaskError::failed);
  return std::optional<VerifiedArtifact>(VerifiedArtifact{std::move(*file), request, expected_size});
}

Result<std::optional<VerifiedArtifact>, TaskError> open_verified_artifact_for_local_saves(
    const HandOutCaller& caller, const stdfs::path& staging_root, std::string_view request_game_key,
    const DownloadArtifact& artifact) {
  const ArtifactKey request{std::string(request_game_key), artifact.artifactId, artifact.version, artifact.sha256};
  // True asks for the strict form, the same as mounted_and_permitted in the managed hand-out.
  const auto admitted = [&caller] { return caller.caller.admission(true); };
  // Captures by reference, which holds because open_verified_artifact calls it only before
  // returning. It runs twice, and each run reads the registration again.
  const LocateVerifiedArtifact locate = [&]() -> Result<std::optional<stdfs::path>, TaskError> {
    auto found = find_verified_artifact_file(staging_root, request.game_key, artifact);
    if (!found) return fail(TaskError::failed);
    return std::move(*found);
  };
  return open_verified_artifact(admitted, caller.game_key, request, artifact.size, locate);
}

Result<std::optional<VerifiedArtifact>, TaskError> open_verified_artifact_for_managed(
    const HandOutCaller& caller, PermitStrictness strictness, const ArtifactKey& request, std::uint64_t expected_size,
    const LocateVerifiedArtifact& locate) {
  // The strictness is fixed once and applies to both admission checks, the one before opening the
  // file and the one after hashing.
  const bool strict = strictness == PermitStrictness::mounted_and_permitted;
  const auto admitted = [&caller, strict] { return caller.caller.admission(strict); };
  return open_verified_artifact(admitted, caller.game_key, request, expected_size, locate);
}

// ---- Fixtures ----------------------------------------------------------------------

std::optional<DownloadArtifact> find_fixture_artifact(std::string_view game_key, std::string_view artifact_id) {
  for (const auto& fixture : synthetic_fixtures) {
    if (fixture.game_key != game_key || fixture.artifact_id != artifact_id) continue;
    DownloadArtifact artifact;
    artifact.artifactId = std::string(fixture.artifact_id);
    artifact.version = "1.0.0";
    artifact.purpose = content_rules::ArtifactPurpose::resource;
    artifact.format = "fixture";
    // The invalid top-level domain is reserved and never resolves, so this record cannot lead to a
    // real download.
    artifact.url = "https://fixtures.invalid/download-fixture";
    // Size and digest come from the content itself, so a completed fixture run passes the same
    // verification as a real artifact.
    artifact.size = fixture.content.size();
    artifact.sha256 = crypto::sha256_hex(fixture.content);
    artifact.upstreamLicense.source = "Synthetic preview fixture";
    artifact.upstreamLicense.evidenceUrl = "https://fixtures.invalid/fixture-license";
    artifact.upstreamLicense.redistribution = "Synthetic preview only";
    return artifact;
  }
  return std::nullopt;
}

namespace staging_detail {
// The stop byte and the outcomes are numbered differently: stop 1 becomes outcome_paused (0), and
// 2 or any other value becomes outcome_cancelled (1). Casting one to the other would be wrong. A
// job without a control never stops here.
DownloadOutcome stop_outcome(const StagingHooks& hooks) {
  const auto value = hooks.control ? hooks.control->load() : 0;
  if (value == 0) return outcome_success;
  return value == 1 ? outcome_paused : outcome_cancelled;
}
}  // namespace staging_detail

// The game key view, the path and the hooks are used across suspensions, so the caller must keep
// them alive until the run ends.
asio::awaitable<DownloadOutcome> run_fixture_download(std::string_view game_key, const stdfs::path& incoming_artifact,
                                                      const StagingHooks& hooks) {
  std::string_view content;
  for (const auto& fixture : synthetic_fixtures) {
    if (fixture.game_key == game_key) content = fixture.content;
  }
  if (content.empty()) co_return outcome_rejected;
  const stdfs::path part = incoming_artifact.parent_path() / "artifact.part";
  if (!platform::make_directories(part.parent_path())) co_return outcome_cache_io;
  std::size_t start = 0;
  if (auto existing = platform::read_file(part); existing) {
    // Resumes only from a part that is a true beginning of the content. A part holding the first 7
    // of 28 bytes starts at 7; a longer or different one starts at 0 and is overwritten.
    if (existing->size() <= content.size() && content.starts_with(*existing)) start = existing->size();
  } else if (!existing.error().is_not_found()) {
    co_return outcome_cache_io;
  }
  // The bound is inclusive, so the last pass writes the whole content and reports full progress. A
  // fresh 28-byte fixture takes 29 passes, the first writing an empty file, and at 65 ms each that
  // is at least 1885 ms. A complete part still gets one pass.
  for (std::size_t n = start; n <= content.size(); ++n) {
    if (auto stop = staging_detail::stop_outcome(hooks); stop != outcome_success) co_return stop;
    // Writes the whole prefix again each time, so a stop between passes leaves a part that the
    // next run can resume from.
    if (!fs::write_file_synced(part, content.substr(0, n))) co_return outcome_cache_io;
    if (hooks.progress) hooks.progress(n, content.size());
    co_await async::sleep_for(fixture_step);
  }
  if (hooks.enter_verification) {
    if (auto entered = hooks.enter_verification(); entered != outcome_success) co_return entered;
  }
  // Asked once more because a stop may have arrived during the last sleep or the verification
  // callback.
  if (auto stop = staging_detail::stop_outcome(hooks); stop != outcome_success) co_return stop;
  if (!fs::move_file_replace_checked(part, incoming_artifact)) co_return outcome_cache_io;
  co_return outcome_success;
}

// ---- The staging job ---------------------------------------------------------------

namespace staging_detail {

// The transfer into the incoming folder, ended by an outcome.
asio::awaitable<DownloadOutcome> transfer_artifact(const StagingJob& job, const StagingHooks& hooks,
                                                   const stdfs::path& incoming) {
  if (job.mode == TransferMode::synthetic) co_return co_await run_fixture_download(job.key.game_key, incoming, hooks);
  // The expected size and digest travel with the request, which is what later allows the content
  // hash to be skipped for a live file.
  transfer::DownloadSource source{job.artifact.url, job.artifact.version, job.artifact.size, job.artifact.sha256};
  transfer::DownloadOptions options;
  options.retry_delays = job.retry_delays;
  options.validator_mode = true;
  options.no_redirects = true;
  // The verification phase begins only when the task agrees (a pause that
  // came after the last byte still wins).
  options.verification_gate = std::make_shared<const transfer::VerificationGate>(
      [&hooks]() -> std::optional<std::string> {
        // No text lets the transfer go on. A text fails it and comes back as the result's error,
        // where the classifier at the end turns it into an outcome again, so these texts must be
        // ones it recognises.
        if (!hooks.enter_verification) return std::nullopt;
        switch (hooks.enter_verification()) {
          case outcome_success: return std::nullopt;
          case outcome_paused: return std::string(transfer::text_paused);
          case outcome_cancelled: return std::string(transfer::text_cancelled);
          case outcome_rejected: return std::string(verification_rejected_text);
          default: return std::string("download verification phase failed");
        }
      });
  auto artifact = job.artifact;
  // The factory owns a copy of the artifact and ignores its flag, so each client it builds has the
  // same settings.
  options.client_factory = std::make_shared<const transfer::ClientFactory>(
      [artifact](bool) { return build_artifact_client(artifact); });
  // Stands in when the job has no control. It is static so that the reference stays valid across
  // suspensions.
  static const transfer::DownloadControl running;
  const transfer::DownloadControl& control = hooks.control ? *hooks.control : running;
  auto progress = hooks.progress;
  transfer::ProgressCallback report = [progress](std::uint64_t done, std::uint64_t total) {
    if (progress) progress(done, total);
  };
  stdfs::path folder = incoming.parent_path();
  // Must equal the last path component built by resolve_artifact_path, or the later verification
  // would look for a file that is not there.
  std::optional<std::string> file_name = std::string("artifact");
  auto result = co_await transfer::download_resumable(*job.runtime, std::move(folder), std::move(file_name), source,
                                                      options, control, std::move(report));
  if (result) co_return outcome_success;
  co_return classify_download_failure_text(result.error());
}

// Steps 9 and the re-resolution after a good result.
asio::awaitable<DownloadOutcome> verify_in_pool(const StagingJob& job, stdfs::path path,
                                                DigestCheck check = DigestCheck::hash_content) {
  // Named before the await: a lambda temporary inside a co_await
  // expression is destroyed twice by the compiler this tree is built with.
  auto verify = [size = job.artifact.size, sha256 = job.key.sha256, path, check]() {
    // Runs on the blocking pool, as hashing a large file would hold up the coroutine's executor.
    // The lambda owns copies of what it needs.
    return verify_staged_artifact(path, size, sha256, check);
  };
  auto verified = co_await async::run_blocking(*job.runtime, std::move(verify));
  if (verified != outcome_success) co_return verified;
  if (job.resolve) {
    auto again = job.resolve(job.key.game_key, job.key.artifact_id);
    // Stricter than pruning: the whole record must be unchanged, so a new URL with the same
    // version and digest is rejected too. A failed lookup also counts as rejected.
    if (!again || !*again || !(**again == job.artifact)) co_return outcome_rejected;
  }
  co_return outcome_success;
}

// Requires the artifact's lock to be held by the caller for the whole run. Hooks that are not set
// count as go on.
asio::awaitable<DownloadOutcome> stage_locked(const StagingJob& job, const StagingHooks& hooks) {
  const auto identity = [&hooks] { return hooks.identity ? hooks.identity() : outcome_success; };
  const auto may_continue = [&hooks] { return hooks.may_continue ? hooks.may_continue() : outcome_success; };
  auto verified_path = resolve_artifact_path(job.root, area_verified, job.key);
  if (!verified_path) co_return verified_path.error();
  // Registered before any file is written, because pruning and the lookup find files only through
  // this record.
  if (auto registered = register_artifact(job.root, job.key); registered != outcome_success) co_return registered;
  if (auto go = may_continue(); go != outcome_success) co_return go;

  auto exists = verified_artifact_exists(job.root, job.key);
  if (!exists) co_return exists.error();
  if (*exists) {
    // A file already in the verified area is hashed again rather than taken on its name, and a
    // good one ends the run without a transfer, even offline.
    auto checked = co_await verify_in_pool(job, *verified_path);
    if (checked == outcome_success) {
      if (hooks.enter_verification) {
        if (auto entered = hooks.enter_verification(); entered != outcome_success) co_return entered;
      }
      co_return may_continue();
    }
    // Only a proven mismatch allows the deletion below; after a read error, for example, the file
    // stays.
    if (checked != outcome_integrity) co_return checked;
    if (auto stop = stop_outcome(hooks); stop != outcome_success) co_return stop;
    if (identity() != outcome_success) co_return outcome_rejected;
    if (!fs::remove_file_checked(*verified_path)) co_return outcome_cache_io;
    // Offline, the bad file is gone and the run ends with 6. Online, control falls through to a
    // fresh download.
    if (!job.online) co_return outcome_integrity;
  } else if (!job.online) {
    co_return outcome_offline;
  }

  auto incoming = resolve_artifact_path(job.root, area_incoming, job.key);
  if (!incoming) co_return incoming.error();
  const stdfs::path folder = incoming->parent_path();
  if (folder.empty()) co_return outcome_other;
  // The path check above covered only the final name, so each resume file is tested for links on
  // its own.
  for (const char* name : {"artifact.part", "artifact.part.json", "artifact.part.json.tmp"}) {
    if (!path_is_clean(folder / name)) co_return outcome_cache_io;
  }
  const DownloadOutcome transferred = co_await transfer_artifact(job, hooks, *incoming);
  // Bytes with a wrong digest are useless for a resume, so they are removed. If that fails, 5
  // replaces 6, because the next attempt would not start from zero.
  if (transferred == outcome_integrity) {
    co_return remove_incoming_files(*incoming) == outcome_success ? outcome_integrity : outcome_cache_io;
  }
  if (transferred != outcome_success) co_return transferred;
  // The transfer may have taken long, so stop and identity are checked before the verification,
  // and again after it before the move.
  if (auto stop = stop_outcome(hooks); stop != outcome_success) co_return stop;
  if (identity() != outcome_success) co_return outcome_rejected;
  // The live transfer passed the gate already; the fixture run called the
  // verification callback itself. The live transfer also checked the
  // digest of every byte it wrote, so only the fixture's file is hashed.
  const DigestCheck digest =
      job.mode == TransferMode::synthetic ? DigestCheck::hash_content : DigestCheck::taken_by_transfer;
  auto checked = co_await verify_in_pool(job, *incoming, digest);
  if (checked == outcome_integrity) {
    co_return remove_incoming_files(*incoming) == outcome_success ? outcome_integrity : outcome_cache_io;
  }
  if (checked != outcome_success) co_return checked;
  if (auto stop = stop_outcome(hooks); stop != outcome_success) co_return stop;
  if (identity() != outcome_success) co_return outcome_rejected;
  // The verified folder is created only now, so a run that fails earlier leaves no empty one
  // behind.
  if (auto made = platform::make_directories(verified_path->parent_path()); !made) {
    co_return is_disk_full(made.error()) ? outcome_disk_full : outcome_cache_io;
  }
  // This move makes the artifact visible to the hand-outs, so it must stay behind every check
  // above.
  if (!fs::move_file_replace_checked(*incoming, *verified_path)) co_return outcome_cache_io;
  // A pause or cancel arriving this late still decides the outcome, but the file remains in the
  // verified area; the next run finds it there and need not transfer it again.
  co_return may_continue();
}

}  // namespace staging_detail

// Job and hooks are taken by value so that they live in this coroutine's frame; the inner
// coroutines hold only references to them.
asio::awaitable<DownloadOutcome> stage_artifact(StagingJob job, StagingHooks hooks) {
  if (hooks.identity && hooks.identity() != outcome_success) co_return outcome_rejected;
  if (!job.runtime || !job.locks) co_return outcome_other;
  // The certificates the transfer's handshake needs are read on the
  // blocking pool while the registration below is written and flushed,
  // instead of after it.
  if (job.mode == TransferMode::live && job.online) {
    asio::post(job.runtime->blocking_executor(), [] { http::preload_trust_store(); });
  }
  // Runs before this job takes its own lock, because pruning would find that lock busy and skip
  // the job's own entry.
  prune_registrations(job.root, *job.locks, job.key.game_key, job.resolve);
  // The guard stays in this frame until stage_locked has finished. A lock held elsewhere gives 9
  // at once, and any other lock error gives 10.
  auto guard = async::try_lock_named_exclusive(*job.locks, job.key.game_key, artifact_storage_key(job.key));
  if (!guard) co_return guard.error() == async::LockError::busy ? outcome_busy : outcome_other;
  co_return co_await staging_detail::stage_locked(job, hooks);
}

}  // namespace ridod::blocks

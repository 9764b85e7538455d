// The download block host: a signed block page's downloads as persistent
// rows of the download task store, each run by one detached task that
// stages its artifact, and followed by the page through watch channels.
//
// Promises:
// - A page sees and changes only rows of its own binding; every decision
//   about a running download is taken under the RunningDownloads lock,
//   which is always taken before the task store's own lock.
// - A run writes at most one progress row per 250 ms (forced only when the
//   status changes or the count goes back), one verifying row and exactly
//   one final row; a run whose entry was replaced or removed writes none.
// - A run ends with "ready" only for the success outcome; every other
//   outcome is a pause, a cancel or a failure with its reason.
// - After a restart, a row left active without a run shows as paused and
//   can be resumed from its partial file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "blocks/download/download_outcome.hpp"
#include "blocks/download/staging.hpp"
#include "blocks/foundation/task_kinds.hpp"
#include "blocks/permit/preview.hpp"
#include "core/async/mutex.hpp"
#include "core/async/runtime.hpp"
#include "core/json/value.hpp"
#include "core/transfer/control.hpp"

namespace ridod::blocks {

using payload::DownloadStatus;
using payload::DownloadTaskSnapshot;
using payload::DownloadTaskState;

// {"code": code, "message": the host's text for the code}
json::Value download_error_value(TaskError code);

// ---- Requests --------------------------------------------------------------------
enum class DownloadRequestName : std::uint8_t { state, start, pause, resume, retry, cancel };
struct DownloadRequest {
  DownloadRequestName name = DownloadRequestName::state;
  std::optional<std::string> operation_id;  // state (optional), pause/resume/retry/cancel
  std::string artifact_id;                  // start
  std::string request_id;                   // start, cancel
  std::string install_id;                   // cancel
};
// {"name", "args"} in either order (other keys ignored) or [name, args];
// args records refuse unknown and missing keys. Any failure: invalid_params.
Result<DownloadRequest, TaskError> parse_download_request(const json::Value& request);

// ---- Admission -------------------------------------------------------------------
struct DownloadPageCall {
  CallerView caller;
  std::uint32_t generation = 0;
  std::string page_sha256;
};
// An admitted page call: the caller record the store reads (its binding
// and group), the page's game, and the re-run of the page's gate.
struct DownloadGrant {
  BlockCaller caller;
  std::string game_key;
  std::function<bool()> still_current;
  bool current() const { return caller.admission(true) && (!still_current || still_current()); }
};
using DownloadAdmit = std::function<Result<DownloadGrant, TaskError>(const DownloadPageCall&, PermissionGroup)>;

// The admission through the signed host's block-host gate.
DownloadAdmit admit_downloads_through_block_host_gate(std::shared_ptr<const BlockApp> app,
                                                      std::function<Instant()> now);

// ---- The host --------------------------------------------------------------------
// One run's shared handle; its control byte is the run's stop flag (0 go
// on, 1 pause requested, 2 stop).
struct DownloadRun {
  transfer::DownloadControl control;
  // The last progress (done, total) that the row throttle turned away; the
  // run's watch writes it on its next tick, so a transfer that stalls after
  // a burst still shows the burst. Used under the RunningDownloads lock.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> held_progress;
};
enum class EntryState : std::uint8_t { running = 0, pause_requested = 1, verifying = 2, paused = 3 };
struct RunningEntry {
  std::shared_ptr<DownloadRun> run;
  EntryState state = EntryState::running;
};
using RunningDownloads = std::map<std::string, RunningEntry, std::less<>>;

// The installation check of a cancel: continue, or the refusal's code.
using CheckCancelInstall = std::function<Result<void, TaskError>(std::string_view game_key, std::string_view install_id)>;

struct DownloadHostOptions {
  std::chrono::milliseconds grant_period{250};
  std::chrono::milliseconds paused_watch{3000};
  std::array<std::chrono::steady_clock::duration, 3> retry_delays{std::chrono::seconds(2), std::chrono::seconds(5),
                                                                  std::chrono::seconds(10)};
};

struct DownloadBlockHost : std::enable_shared_from_this<DownloadBlockHost> {
  std::shared_ptr<DownloadHost> base;  // the foundation's store and incoming-file settings
  TransferMode mode = TransferMode::live;
  std::filesystem::path root;  // the staging store
  async::Runtime* runtime = nullptr;
  ResolvePageArtifact resolve;  // live mode; the fixtures in synthetic mode
  DownloadAdmit admit;
  CheckCancelInstall check_cancel_install;  // none: unavailable
  DownloadHostOptions options;
  async::Mutex<RunningDownloads> running{RunningDownloads{}};

  DownloadStore& store() const { return *base->store; }
  // The artifact a page's game declares under an id (the fixtures in
  // synthetic mode).
  Result<std::optional<DownloadArtifact>, TaskError> resolve_page_artifact(std::string_view game_key,
                                                                          std::string_view artifact_id) const;
};

// The request of one staging: the page's binding, the artifact as resolved
// at the start, its key and the online flag.
struct StagingRequest {
  Binding binding;
  DownloadArtifact artifact;
  ArtifactKey key;
  bool online = true;
};
Result<StagingRequest, TaskError> resolve_requested_artifact(const DownloadBlockHost& host, const DownloadGrant& grant,
                                                             std::string_view artifact_id);

Result<std::vector<DownloadTaskSnapshot>, TaskError> handle_download_state(DownloadBlockHost& host,
                                                                           const DownloadGrant& grant,
                                                                           std::optional<std::string> operation_id);
Result<std::string, TaskError> handle_download_start(DownloadBlockHost& host, const DownloadGrant& grant,
                                                     std::string_view artifact_id, std::string_view request_id,
                                                     bool online);
enum class ControlKind : std::uint8_t { pause = 0, resume = 1, retry = 2 };
Result<std::string, TaskError> control_download_task(DownloadBlockHost& host, const DownloadGrant& grant,
                                                     ControlKind kind, std::string_view operation_id, bool online);
// Blocking: run it in the blocking pool.
Result<std::string, TaskError> cancel_download_task(DownloadBlockHost& host, const DownloadGrant& grant,
                                                    std::string_view install_id, std::string_view operation_id,
                                                    std::string_view request_id);

// One whole call after the admission: the answer value or the refusal.
asio::awaitable<Result<json::Value, TaskError>> carry_out_download_request(std::shared_ptr<DownloadBlockHost> host,
                                                                           DownloadGrant grant,
                                                                           DownloadRequest request, bool online);

// ---- Runs and watches ---------------------------------------------------------------
DownloadOutcome download_identity_still_valid(const DownloadBlockHost& host, const DownloadGrant& grant,
                                              const StagingRequest& request);
// Starts the detached run of a row; the entry replaces any earlier one.
// Call with the RunningDownloads lock held (its map passed in).
void spawn_download_task(DownloadBlockHost& host, RunningDownloads& running, const DownloadGrant& grant,
                         const StagingRequest& request, const std::string& operation_id);

// Sends each changed row of the grant's binding as a DownloadTaskView text
// until the grant lapses, the sink refuses or the channel closes.
using RowSink = std::function<bool(const std::string& text)>;
asio::awaitable<void> watch_download_rows(std::shared_ptr<DownloadBlockHost> host, DownloadGrant grant,
                                          async::BroadcastReceiver<DownloadStore::Event> receiver, RowSink sink);

// The page's form of a row: the eight keys in their order.
json::Value download_view_value(const DownloadTaskSnapshot& snapshot);

}  // namespace ridod::blocks

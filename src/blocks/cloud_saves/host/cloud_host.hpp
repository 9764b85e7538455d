// The cloud-save host of the GTA6 block page: the page's calls
// ("savecloud.list", "savecloud.state", "savecloud.delete",
// "savecloud.undodelete", "savecloud.download", "savecloud.upload"), its
// task watches and the launch check's skip flags.
//
// What the unit promises:
// - Every call passes the same checks in the same order before any work,
//   and the first refusal is the answer: the request's form
//   (invalid_params), the main window at the app's origin and an install
//   id of 1 to 128 bytes (not_permitted), the block host's admission under
//   the action's group (its code), the page's GTA6 cloud identity (a page
//   of another game: unavailable), the install's cloud admission (its
//   code), the registered service (unavailable).
// - Before dispatch, unfinished tasks of the request's install bound to
//   another cloud profile are failed ("unavailable", "interrupted").
// - The state answer lists the request's tasks as task views with the
//   last upload time and the upload failure with its page text; a state
//   file that cannot be read answers unavailable (the list answer then
//   leaves the three state keys out instead).
// - The trash call asks the user first; Cancel sends nothing. Its
//   idempotency key is the SHA-256 of the scope, the action word, the
//   request id and the cloud id, so the same inputs give the same key and
//   undoing differs from trashing. A trash that went through lifts a
//   capacity pause of the automatic uploads (space was freed); an undo
//   does not.
// - No lock is held across a control-plane request or a dialog.
// - A watch sends every task of the request at once, then each task that
//   changes; it ends when unwatched, when the page's admission or cloud
//   profile lapses (looked at every 500 ms), or when the page's channel
//   refuses a message. A watch that fell behind sends the whole picture.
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

#include "blocks/cloud_saves/control/client.hpp"
#include "blocks/cloud_saves/host/cloud_commit.hpp"
#include "blocks/foundation/task_kinds.hpp"
#include "blocks/foundation/watch_subscriptions.hpp"
#include "blocks/permit/preview.hpp"
#include "core/async/mutex.hpp"
#include "core/async/named_locks.hpp"
#include "core/json/value.hpp"
#include "core/payload/task_error.hpp"
#include "core/payload/task_scope.hpp"

namespace ridod::async {
class Runtime;
}

namespace ridod::blocks::cloud_host {

using payload::PermissionGroup;
using payload::TaskError;

inline constexpr std::chrono::milliseconds cloud_watch_interval{500};
// How long a call that finds its task still being registered waits.
inline constexpr std::chrono::seconds running_task_wait{30};
inline constexpr std::string_view trash_dialog_title = "删除云存档";
inline constexpr std::string_view trash_dialog_message = "要将选中的云存档移到回收站吗？30 天内可以找回。";

// ---- The page's request ---------------------------------------------------------------
enum class CloudAction { list, state, delete_backup, undo_delete, download, upload };
enum class ListView { active, trash };

struct CloudCall {
  CloudAction action = CloudAction::state;
  std::string install_id;
  // List
  std::optional<std::string> cursor;
  ListView view = ListView::active;
  // State
  std::optional<std::string> operation_id;
  // Selection and upload
  std::string cloud_id;
  std::string request_id;
  std::string snapshot_id;
};

// {"name": word, "args": record}, or [word, record]; strict (unlisted,
// repeated or missing keys are refused). The text says why.
Result<CloudCall, std::string> read_savecloud_call(const json::Value& request);
std::string_view cloud_action_word(CloudAction action);
// "savecloud.list" and "savecloud.state" read; the rest change.
PermissionGroup permission_group_of(CloudAction action);

// ---- Policy --------------------------------------------------------------------------
// The page text of an automatic upload's failure reason; none for a
// reason without a text.
std::optional<std::string_view> upload_failure_message(std::optional<std::string_view> reason);
TaskError task_error_for_control_error(const cloud_control::ControlPlaneError& error);
// 1 to 64 of A-Z, a-z, 0-9, "-" and "_".
bool is_request_id(std::string_view id);
bool is_lower_hex_32(std::string_view id);
// The idempotency key of a trash or undo request (see above).
std::string trash_idempotency_key(const payload::Scope& scope, CloudAction action, std::string_view request_id,
                                  std::string_view cloud_id);
// The seven keys of a task's view, in order.
json::Value cloud_task_view(const payload::CloudSaveTaskSnapshot& task);

// ---- The state file "progress.json" ---------------------------------------------------
// Every key optional; unlisted keys refused. Only what the host's answers
// read is typed; the rest is kept as written.
struct Progress {
  std::optional<std::string> last_published_tree;
  std::optional<bool> last_published_normal;
  std::optional<std::string> last_cloud_id;
  std::optional<std::int64_t> retry_not_before;
  std::optional<json::Value> retry;
  std::optional<json::Value> catalog;
  std::optional<std::string> last_exit;
  std::optional<std::string> last_upload_at;
  std::optional<std::string> upload_failure;
  std::optional<std::string> dismissed_cloud_id;
  std::optional<std::vector<std::string>> oversized;
  std::optional<json::Value> skipped_uploads;
  friend bool operator==(const Progress&, const Progress&) = default;
};
const json::RecordForm<Progress>& json_record(json::Tag<Progress>);

// "cloud-saves/<account>/<game>" of the local data folder; only "gta6"
// has one.
Result<std::filesystem::path, TaskError> resolve_cloud_game_dir(const std::filesystem::path& data_folder,
                                                                std::uint64_t account, std::string_view game_key);
// What is wrong with the untyped members of a state: a `retry` that is
// not {"paused": null|"capacity"|"other", "failures": 0..255} (`failures`
// required, no other key), a `catalog` that is not null or {"observedAt",
// "usedBytes", "usedCount"?} with the first two required, or a
// `skippedUploads` that is not a list of entries with a `snapshotId` and
// a `reason` text (their other keys passed over). None when it is sound.
std::optional<std::string> progress_form_fault(const Progress& progress);
// A `retry` with no pause and no failures.
json::Value lifted_retry();
// The file's text of a state: all twelve keys, the defaults written where
// nothing is set (false, a `retry` with no pause and no failures, empty
// lists); a state of a refused form is not written.
Result<std::string, std::string> progress_file_text(Progress progress);
// The empty state when the file is missing; an error text otherwise (a
// state of a refused form too).
Result<Progress, std::string> read_cloud_progress(const std::filesystem::path& game_dir);

// ---- Admission and neighbours ---------------------------------------------------------
struct CloudPageCall {
  CallerView caller;
  std::uint32_t generation = 0;
  std::uint64_t seq = 0;
  std::string page_sha256;
};

struct CloudAdmission {
  BlockCaller caller;  // its binding's scope: account, game, install
  std::function<bool()> still_admitted;
};

// Where a download's import lands: the install's folder (the key of the
// game's operation lock), its save folder (the key of the save-files lock)
// and the lock table.
struct DownloadRestoreTarget {
  std::filesystem::path install_folder;
  std::filesystem::path save_folder;
  std::shared_ptr<async::NamedLockTable> locks;
};
// The import of a downloaded archive as a new local snapshot.
struct CloudImportRequest {
  CloudAdmission admission;
  std::filesystem::path staging;
  std::filesystem::path archive;
  cloud_control::CatalogItem item;
  std::string snapshot_id;
};
enum class ImportFault : std::uint8_t { game_running, storage, invalid };

// The shell's confirmation dialog: true when the user chose OK.
struct CloudConfirm {
  std::string title;
  std::string message;
};

struct CloudHostNeighbours {
  // The block host's admission of the page under the group.
  std::function<Result<CloudAdmission, TaskError>(const CloudPageCall&, std::string_view install_id,
                                                  PermissionGroup group)>
      admit;
  // The page's GTA6 cloud identity: the profile token it works under.
  std::function<Result<ProfileToken, TaskError>(const CloudAdmission&)> identity;
  // The install's cloud admission (save status, save context, the block's
  // grant of the save backup).
  std::function<Result<void, TaskError>(const CloudAdmission&)> check_request;
  // Whether the token is still the scope's current cloud profile.
  std::function<bool(const CloudAdmission&, const ProfileToken&)> profile_current;
  // The signed-in account, when someone is signed in.
  std::function<std::optional<std::uint64_t>()> signed_in_account;
  // The sign-in the host's state commits look at and hold.
  CloudSignIn sign_in;
  // The control-plane client of the game, asking `gate` before each request.
  std::function<cloud_control::ControlResult<cloud_control::CloudControlClient>(
      const std::string& game_key, cloud_control::OperationGate gate)>
      make_client;
  std::function<bool(const CloudConfirm&)> confirm;
  // Runs a job on the blocking pool; without one the job runs in the call.
  std::function<void(std::function<void()>)> run_job;
  // The sign-in's generation (0 when nobody is signed in).
  std::function<std::uint64_t()> sign_in_generation;
  // The install's folders for a download's import; its code when unknown.
  std::function<Result<DownloadRestoreTarget, TaskError>(const CloudAdmission&)> restore_target;
  // Imports a downloaded archive as a new local snapshot; none: unavailable.
  std::function<Result<void, ImportFault>(const CloudImportRequest&)> import_backup;
};

// The cloud watches' subscriptions.
class CloudWatchTable : public WatchSubscriptions {};

// What a manual upload needs beyond the neighbours (upload_manual.hpp).
struct ManualUploadServices;

struct CloudHostService {
  std::filesystem::path data_folder;
  std::filesystem::path downloads_folder;
  std::shared_ptr<CloudSaveStore> store;
  CloudHostNeighbours neighbours;
  std::shared_ptr<CloudWatchTable> watches = std::make_shared<CloudWatchTable>();
  // None: "savecloud.upload" answers unavailable.
  std::shared_ptr<const ManualUploadServices> uploads;
};

// Opens the task store "cloud-save-tasks.json"; none when it cannot be
// opened (every later call then answers unavailable).
std::shared_ptr<CloudHostService> open_cloud_host_service(const std::filesystem::path& data_folder);

// One call; blocks its thread (run it on the blocking pool).
Result<json::Value, TaskError> run_savecloud_call(const std::shared_ptr<CloudHostService>& service,
                                                  const CloudPageCall& page, const json::Value& request);

using CloudWatchChannel = std::function<bool(const json::Value& view)>;
Result<std::string, TaskError> start_cloud_watch(async::Runtime& runtime, std::shared_ptr<CloudHostService> service,
                                                 const CloudPageCall& page, std::string_view install_id,
                                                 CloudWatchChannel channel);
Result<void, TaskError> remove_cloud_save_subscription(const std::shared_ptr<CloudHostService>& service,
                                                       const CallerView& caller, const std::string& id);

// The TaskError's JSON value (its word).
json::Value block_error_code_value(TaskError code);

// ---- The launch check's skip flags -----------------------------------------------------
// One entry per running launch check, from its start to its end; the page
// may ask to skip it by id.
class LaunchCheckRegistry {
public:
  void begin(const std::string& id);
  // Begins the entry only when no other is running; false otherwise.
  bool begin_alone(const std::string& id);
  void end(const std::string& id);
  // Sets the skip flag of a running check; false when there is none.
  bool skip(const std::string& id);
  bool skipped(const std::string& id);

private:
  std::mutex mutex_;
  std::map<std::string, bool> entries_;
};
// The body of the skip command: acts only for the main window at the
// app's origin and an id of 32 lowercase hexadecimal characters.
void skip_cloud_check(LaunchCheckRegistry& registry, const CallerView& caller, std::string_view id);

}  // namespace ridod::blocks::cloud_host

// The seven task kinds: each kind's plan record, its store type, how it is
// opened and what it does with rows left unfinished by a restart.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "blocks/foundation/managed_states.hpp"
#include "blocks/foundation/task_store.hpp"
#include "core/async/named_locks.hpp"
#include "core/json/enum_identifiers.hpp"
#include "core/payload/task_records.hpp"
#include "games/request_records.hpp"

namespace ridod::blocks {

// ---- Downloads -----------------------------------------------------------------
// The artifact a download fetches; equal when all four texts are equal.
struct ArtifactKey {
  std::string game_key;
  std::string artifact_id;
  std::string version;
  std::string sha256;
  friend bool operator==(const ArtifactKey&, const ArtifactKey&) = default;
};
const json::RecordForm<ArtifactKey>& json_record(json::Tag<ArtifactKey>);

using DownloadStore = TaskStore<ArtifactKey, payload::DownloadTaskState>;

// Where a plan's partial download lies: the artifact folder's name (the
// scope of its named lock) and the artifact file in the incoming area.
struct IncomingArtifact {
  std::string folder_name;
  std::filesystem::path artifact;
};

struct DownloadHostSettings {
  std::shared_ptr<async::NamedLockTable> locks;
  std::function<Result<IncomingArtifact, TaskError>(const ArtifactKey&)> resolve_incoming;
};

struct DownloadHost {
  std::shared_ptr<DownloadStore> store;
  DownloadHostSettings settings;
  bool main_mode = true;
};

// The first state of a new download row.
payload::DownloadTaskState first_download_state(const ArtifactKey& plan);
json::Value download_fingerprint(std::string_view artifact_id);
json::Value download_cancel_fingerprint(std::string_view install_id, std::string_view operation_id);
inline constexpr std::string_view download_cancel_prefix = "cancel:";

// Loads the download journal, pauses every download that was running and
// retries the clean-up of cancelled downloads.
Result<std::shared_ptr<DownloadHost>, TaskError> open_download_store(const std::filesystem::path& data_folder,
                                                                     DownloadHostSettings settings, bool main_mode);

// Another row of the same plan still needs the partial files.
bool has_other_active_download(const std::vector<RowListing<ArtifactKey, payload::DownloadTaskState>>& rows,
                               std::string_view operation_id, const ArtifactKey& plan);

// Removes the partial files of a plan unless another download needs them.
// When the artifact is locked by another operation nothing is removed and
// busy is answered: the files are still there.
Result<void, TaskError> discard_incoming_unless_shared(DownloadHost& host, const ArtifactKey& plan,
                                                       std::string_view operation_id);

// The compact text of a download view sent to preview pages.
Result<std::string, std::string> write_download_row_text(const payload::DownloadTaskSnapshot& view);

// ---- Managed writes ------------------------------------------------------------------
// The plan is the request with its approval; the state carries the typed
// write report, so a journal with a malformed report is set aside.
using ManagedStore = TaskStore<transfer::Accepted, ManagedState>;
Result<std::shared_ptr<ManagedStore>, TaskError> open_managed_store(const std::filesystem::path& data_folder);

// ---- Local saves ---------------------------------------------------------------------
// What a local-save task does. `rename` and `delete_snapshot` carry their data.
struct SaveWorkKind {
  enum class Tag { manual, auto_save, restore, profile, rename, delete_snapshot };
  Tag tag = Tag::manual;
  json::Value rename;        // the save store's rename record, for `rename`
  std::string snapshot;      // for `delete_snapshot`
  friend bool operator==(const SaveWorkKind&, const SaveWorkKind&) = default;
};
}  // namespace ridod::blocks

namespace ridod::json {
// "manual", "auto", "restore", "profile", {"rename":{"rename":…}} or
// {"delete":{"snapshot":…}}.
template <>
struct Codec<blocks::SaveWorkKind> {
  static std::string expected();
  static JsonResult<blocks::SaveWorkKind> read_text(TextReader& r);
  static JsonResult<blocks::SaveWorkKind> read_value(Value& v, const ReadContext& ctx);
  static void write(Writer& w, const blocks::SaveWorkKind& kind);
};
}  // namespace ridod::json

namespace ridod::blocks {

struct Work {
  std::string key;
  SaveWorkKind kind;
  friend bool operator==(const Work&, const Work&) = default;
};
const json::RecordForm<Work>& json_record(json::Tag<Work>);

using SaveStore = TaskStore<Work, payload::SaveTaskState>;
inline constexpr std::string_view auto_save_prefix = "auto:";
// The journal lies in "local-saves" of the local data folder.
Result<std::shared_ptr<SaveStore>, TaskError> open_save_store(const std::filesystem::path& local_data_folder);
// Files an automatic save that has already finished; once per key.
Result<void, TaskError> record_finished_save_task(SaveStore& store, const Scope& scope, std::string_view key,
                                                  Work plan, payload::SaveTaskState state);

// ---- Cloud saves ---------------------------------------------------------------------
struct ProfileToken {
  std::string scope;
  std::string revision;
  std::string store_key;
  friend bool operator==(const ProfileToken&, const ProfileToken&) = default;
};
const json::RecordForm<ProfileToken>& json_record(json::Tag<ProfileToken>);

struct TransferPlan {
  std::optional<ProfileToken> profile;
  std::optional<std::string> cloud_id;
  std::string snapshot_id;
  std::string version_id;
  std::string declaration_sha256;
  friend bool operator==(const TransferPlan&, const TransferPlan&) = default;
};
const json::RecordForm<TransferPlan>& json_record(json::Tag<TransferPlan>);

using CloudSaveStore = TaskStore<TransferPlan, payload::CloudSaveTaskState>;
Result<std::shared_ptr<CloudSaveStore>, TaskError> open_cloud_save_store(const std::filesystem::path& data_folder);
// Ends as failed ({"code":"unavailable","reason":"interrupted"}) every
// unfinished row of `scope` that belongs to another profile than `current`.
Result<std::size_t, TaskError> fail_rows_of_other_profiles(CloudSaveStore& store, const Scope& scope,
                                                           const std::optional<ProfileToken>& current);

// ---- Configuration writes ----------------------------------------------------------------
// The plan of a configuration task (`Accepted`): the typed change report, so
// that a journal with a malformed report is set aside; the slot it writes
// through; the target's stamp, stored and never interpreted here. Its
// outcomes, final decision and settling: config_tasks.hpp.
struct ConfigAccepted {
  payload::ConfigReport report;
  std::string slot_id;
  std::string target_stamp;
  friend bool operator==(const ConfigAccepted&, const ConfigAccepted&) = default;
};
const json::RecordForm<ConfigAccepted>& json_record(json::Tag<ConfigAccepted>);

using ConfigStore = TaskStore<ConfigAccepted, payload::TaskOutcome<>>;
Result<std::shared_ptr<ConfigStore>, TaskError> open_config_store(const std::filesystem::path& data_folder);

// ---- Log exports ---------------------------------------------------------------------------
// Log exports have no plan: the journal holds null.
using LogExportStore = TaskStore<json::Value, payload::TaskFileSummary>;
Result<std::shared_ptr<LogExportStore>, TaskError> open_log_export_store(const std::filesystem::path& data_folder);

// ---- Cache clean-ups ----------------------------------------------------------------------
using CacheStore = TaskStore<payload::CacheScope, payload::CacheClearOutcome>;
// Loads the journal and closes every row still "clearing" as "partial"
// with the reason "interrupted".
Result<std::shared_ptr<CacheStore>, TaskError> open_cache_cleanup_store(const std::filesystem::path& data_folder);

}  // namespace ridod::blocks

// The stage report of a cloud-save upload: while a backup is prepared and
// sent, the flow reports its phase and byte counts to the cloud-save
// host's upload task, and each report tells the flow whether it may go on.
//
// The step is pure over the host: it reaches the cloud-save host only
// through the three calls of `CloudUploadHost`: the manual upload plays it
// over its task row, tests with a fake.
//
// What this unit promises:
// - An upload that is no longer current (cancelled, signed out or signed
//   in as someone else, or its install moved to another cloud-save
//   profile) stops with the host's end marker before anything is stored.
// - The phase "saving" is the stage "registering", any other phase
//   "transferring"; the host is told whether the stage changed since the
//   task record last stored, and a new record replaces the stored one.
// - A host that cannot store the update stops the upload with its result.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ridod::blocks::cloud_host {

inline constexpr std::string_view cloud_stage_registering = "registering";
inline constexpr std::string_view cloud_stage_transferring = "transferring";
inline constexpr std::string_view backup_storage_unavailable_code = "BACKUP_STORAGE_UNAVAILABLE";

struct CloudUploadTask {
  std::string stage;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  friend bool operator==(const CloudUploadTask&, const CloudUploadTask&) = default;
};

// Why an upload stops: the host's end marker (no longer current), or a
// result code such as "BACKUP_STORAGE_UNAVAILABLE".
struct CloudUploadStop {
  bool end_marker = false;
  std::string code;
  friend bool operator==(const CloudUploadStop&, const CloudUploadStop&) = default;
};

struct CloudAccountIdentity {
  std::string first;
  std::string second;
  friend bool operator==(const CloudAccountIdentity&, const CloudAccountIdentity&) = default;
};

class CloudUploadHost {
public:
  virtual ~CloudUploadHost() = default;
  // The signed-in cloud-save account, or none.
  virtual std::optional<CloudAccountIdentity> current_account_identity() = 0;
  // True while the install's current cloud-save profile is `profile`.
  virtual bool is_current_profile(std::string_view install, std::string_view profile) = 0;
  // Stores the stage of the upload; the task's new record, or a stop.
  virtual std::variant<CloudUploadTask, CloudUploadStop> update_upload_task(std::string_view upload_id,
                                                                            const CloudUploadTask& stage,
                                                                            bool stage_changed) = 0;
};

struct CloudUploadContext {
  std::function<bool()> may_go_on;  // the operation's cancellation check
  CloudUploadHost* host = nullptr;
  CloudAccountIdentity account;     // the account the upload was started for
  std::string install;
  std::string profile;
  std::string upload_id;
  std::optional<CloudUploadTask> stored_task;  // the record last stored
};

struct CloudUploadContinue {};
using CloudStageOutcome = std::variant<CloudUploadContinue, CloudUploadStop>;

std::string_view cloud_upload_stage_of(std::string_view phase);

CloudStageOutcome report_cloud_transfer_stage(CloudUploadContext& context, std::string_view phase,
                                              std::uint64_t bytes_done, std::uint64_t bytes_total);

}  // namespace ridod::blocks::cloud_host

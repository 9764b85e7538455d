// The JSON records that cross the cloud-save control plane: the answers it
// gives (upload plan and status, signed parts, the completion result, the
// catalogue with its quotas, the deletion answer) and the bodies the
// client sends (create, sign, complete, resume).
//
// What the readers promise:
// - A record is read whole or not at all: a missing required key, a key
//   given twice, a value of the wrong type or out of its width (u32, u64,
//   plain digits only) rejects the record and with it the whole answer.
//   Keys are matched exactly, case included; unknown keys are skipped.
// - Texts (timestamps included) are held exactly as received.
// - An unknown snapshot state or archive kind reads as the third value of
//   its enumeration; an unknown upload phase rejects the record.
// - The completion answer is a catalogue item when it reads as one, else
//   an upload status, else it is refused with "data did not match any
//   variant of untagged enum UploadResult".
// - An error body never fails: only a code of 1 to 64 characters of A-Z,
//   0-9 and "_" counts, and details that do not read are dropped.
//
// What the writers promise: compact JSON with the keys in the order below;
// a body carrying an unknown upload origin is not produced ("the enum
// variant UploadOrigin::Unknown cannot be serialized").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/enum_identifiers.hpp"
#include "core/json/json.hpp"
#include "core/payload/cloud_save_records.hpp"

namespace ridod::cloud_control {

using payload::ArchiveKind;
using payload::CloudUploadPhase;
using payload::DownloadPlan;
using payload::UploadOrigin;
using CloudBackupState = payload::CatalogItemState;
using HeaderMap = std::map<std::string, std::string>;

struct UploadPlan {
  std::string upload_id;
  CloudUploadPhase state = CloudUploadPhase::initializing;
  std::uint64_t part_size_bytes = 0;
  std::uint32_t part_count = 0;
  friend bool operator==(const UploadPlan&, const UploadPlan&) = default;
};
const json::RecordForm<UploadPlan>& json_record(json::Tag<UploadPlan>);

struct UploadStatus {
  std::string upload_id;
  CloudUploadPhase state = CloudUploadPhase::initializing;
  std::vector<std::uint32_t> received_part_numbers;  // absent: empty; null refused
  std::optional<std::string> backup_id;
  friend bool operator==(const UploadStatus&, const UploadStatus&) = default;
};
const json::RecordForm<UploadStatus>& json_record(json::Tag<UploadStatus>);

struct SignedPart {
  std::uint32_t part_number = 0;
  std::string url;
  HeaderMap headers;  // a repeated name keeps its later value
  friend bool operator==(const SignedPart&, const SignedPart&) = default;
};
const json::RecordForm<SignedPart>& json_record(json::Tag<SignedPart>);

struct SignedParts {
  std::vector<SignedPart> parts;
  friend bool operator==(const SignedParts&, const SignedParts&) = default;
};
const json::RecordForm<SignedParts>& json_record(json::Tag<SignedParts>);

struct ErrorDetails {
  std::optional<std::uint64_t> missing_bytes;
  std::optional<std::uint64_t> max_object_bytes;
  std::optional<std::uint32_t> missing_count;
  friend bool operator==(const ErrorDetails&, const ErrorDetails&) = default;
};
const json::RecordForm<ErrorDetails>& json_record(json::Tag<ErrorDetails>);

struct Quota {
  std::uint64_t max_bytes = 0;
  std::uint64_t max_object_bytes = 0;
  std::uint64_t used_bytes = 0;
  std::uint64_t reserved_bytes = 0;
  std::uint64_t trash_used_bytes = 0;
  std::uint64_t trash_max_bytes = 0;
  friend bool operator==(const Quota&, const Quota&) = default;
};
const json::RecordForm<Quota>& json_record(json::Tag<Quota>);

struct ArchiveQuota {
  ArchiveKind archive_kind = ArchiveKind::unsupported;
  std::uint32_t max_count = 0;
  std::uint32_t used_count = 0;
  std::uint32_t reserved_count = 0;
  friend bool operator==(const ArchiveQuota&, const ArchiveQuota&) = default;
};
const json::RecordForm<ArchiveQuota>& json_record(json::Tag<ArchiveQuota>);

struct GameQuota {
  std::string game_key;
  std::vector<ArchiveQuota> by_archive_kind;
  friend bool operator==(const GameQuota&, const GameQuota&) = default;
};
const json::RecordForm<GameQuota>& json_record(json::Tag<GameQuota>);

struct CatalogItem {
  std::string backup_id;
  std::string game_key;
  ArchiveKind archive_kind = ArchiveKind::unsupported;
  std::string created_at;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::optional<UploadOrigin> origin;
  std::optional<std::string> note;
  std::string format;
  CloudBackupState state = CloudBackupState::unknown;
  bool pinned = false;
  std::uint64_t state_version = 0;
  std::optional<std::string> deleted_at;
  std::optional<std::string> undo_until;
  friend bool operator==(const CatalogItem&, const CatalogItem&) = default;
};
const json::RecordForm<CatalogItem>& json_record(json::Tag<CatalogItem>);

// The notice of how long the service keeps backups, which an upload
// names by its version.
struct RetentionNotice {
  std::string version;
  friend bool operator==(const RetentionNotice&, const RetentionNotice&) = default;
};
const json::RecordForm<RetentionNotice>& json_record(json::Tag<RetentionNotice>);

struct CatalogPage {
  std::vector<CatalogItem> items;
  std::optional<std::string> next_cursor;
  Quota quota;
  std::optional<GameQuota> game_quota;
  std::optional<RetentionNotice> retention_notice;
  friend bool operator==(const CatalogPage&, const CatalogPage&) = default;
};
const json::RecordForm<CatalogPage>& json_record(json::Tag<CatalogPage>);

struct DeletedSnapshot {
  std::string backup_id;
  CloudBackupState state = CloudBackupState::unknown;
  std::string undo_until;
  friend bool operator==(const DeletedSnapshot&, const DeletedSnapshot&) = default;
};
const json::RecordForm<DeletedSnapshot>& json_record(json::Tag<DeletedSnapshot>);

// The completion answer: the snapshot the upload became, or the session's
// status.
using UploadResult = std::variant<CatalogItem, UploadStatus>;
inline constexpr std::string_view upload_result_mismatch_text =
    "data did not match any variant of untagged enum UploadResult";

// ---- Request bodies ----

struct CloudUploadRequest {
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::string format = "zip";
  UploadOrigin origin = UploadOrigin::manual;
  std::string note;
  std::optional<std::string> replaces;                  // left out when none
  std::optional<std::uint64_t> replace_state_version;   // left out when none
  std::optional<std::string> retention_notice_version;  // left out when none
  friend bool operator==(const CloudUploadRequest&, const CloudUploadRequest&) = default;
};
const json::RecordForm<CloudUploadRequest>& json_record(json::Tag<CloudUploadRequest>);

// Keys in byte order of their names: "contentMd5", "partNumber".
struct PartDigest {
  std::string content_md5;
  std::uint32_t part_number = 0;
  friend bool operator==(const PartDigest&, const PartDigest&) = default;
};
const json::RecordForm<PartDigest>& json_record(json::Tag<PartDigest>);

struct SignPartsRequest {
  std::vector<PartDigest> parts;
};
const json::RecordForm<SignPartsRequest>& json_record(json::Tag<SignPartsRequest>);

struct CloudUploadCheck {
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::uint64_t crc64 = 0;  // written as decimal text
};

struct DownloadResumeRequest {
  std::uint64_t received_bytes = 0;
};
const json::RecordForm<DownloadResumeRequest>& json_record(json::Tag<DownloadResumeRequest>);

// ---- Readers of a whole answer text (the envelope around the record) ----

json::JsonResult<UploadPlan> read_upload_plan_answer(std::string_view text);
json::JsonResult<UploadStatus> read_upload_status_answer(std::string_view text);
json::JsonResult<SignedParts> read_signed_parts_answer(std::string_view text);
Result<UploadResult, std::string> read_upload_result_answer(std::string_view text);
json::JsonResult<DownloadPlan> read_download_plan_answer(std::string_view text);
json::JsonResult<DeletedSnapshot> read_deleted_snapshot_answer(std::string_view text);
json::JsonResult<CatalogItem> read_catalog_item_answer(std::string_view text);
json::JsonResult<CatalogPage> read_catalog_page_answer(std::string_view text);

// ---- Writers ----

Result<std::string, std::string> write_upload_request(const CloudUploadRequest& request);
std::string write_sign_parts_request(const SignPartsRequest& request);
std::string write_upload_check(const CloudUploadCheck& check);
std::string write_download_resume_request(const DownloadResumeRequest& request);

// ---- Error bodies ----

inline constexpr std::string_view storage_unavailable_code = "BACKUP_STORAGE_UNAVAILABLE";
inline constexpr std::string_view not_found_code = "BACKUP_NOT_FOUND";

struct ErrorBody {
  std::optional<std::string> code;  // only a well-formed code
  std::optional<ErrorDetails> details;
};
// 1 to 64 characters, each A-Z, 0-9 or "_".
bool is_error_code(std::string_view code);
// Looks at the body's top-level "code" and "details" one by one.
ErrorBody read_error_body(std::string_view text);

}  // namespace ridod::cloud_control

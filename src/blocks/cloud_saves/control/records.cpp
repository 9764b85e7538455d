/*
 * Binds the wire records to their JSON keys, and turns whole answer texts into typed values and
 * request values into body text. Each json_record overload holds one static table of fields; a
 * record nested in another is handled through its own table. The answer readers unwrap the
 * envelope and apply a table, the writers run a table the other way, and read_error_body picks out
 * its keys by hand so that a partly unreadable error still yields something. Answer tables skip
 * unknown keys, request tables refuse them. Apart from the tables, no state is kept.
 */
#include "blocks/cloud_saves/control/records.hpp"

#include <algorithm>

namespace ridod::cloud_control {

using json::Casing;
using json::RecordForm;
using json::UnknownKeys;

// The Tag argument only selects the overload by record type. The table is a function-local static:
// it is built once, on first use, even when several threads arrive together, and the returned
// reference stays good until the program's statics are destroyed. The other json_record functions
// rest on the same rule. Casing::camel derives the key from the declared name, so "upload_id" is
// matched as "uploadId".
const RecordForm<UploadPlan>& json_record(json::Tag<UploadPlan>) {
  static const auto declared = RecordForm<UploadPlan>("UploadPlan", Casing::camel, UnknownKeys::skip)
                                   .field("upload_id", &UploadPlan::upload_id)
                                   .field("state", &UploadPlan::state)
                                   .field("part_size_bytes", &UploadPlan::part_size_bytes)
                                   .field("part_count", &UploadPlan::part_count);
  return declared;
}

const RecordForm<UploadStatus>& json_record(json::Tag<UploadStatus>) {
  // A status that lacks the list of received parts still reads, so a caller cannot tell an omitted
  // list from one sent empty.
  static const auto declared = RecordForm<UploadStatus>("UploadStatus", Casing::camel, UnknownKeys::skip)
                                   .field("upload_id", &UploadStatus::upload_id)
                                   .field("state", &UploadStatus::state)
                                   .field("received_part_numbers", &UploadStatus::received_part_numbers,
                                          json::defaulted_field)
                                   .field("backup_id", &UploadStatus::backup_id);
  return declared;
}

// The headers land in a std::map: a caller walks them in byte order of their names, not in the
// order received, and names that differ only in case stay separate entries.
const RecordForm<SignedPart>& json_record(json::Tag<SignedPart>) {
  static const auto declared = RecordForm<SignedPart>("SignedPart", Casing::camel, UnknownKeys::skip)
                                   .field("part_number", &SignedPart::part_number)
                                   .field("url", &SignedPart::url)
                                   .field("headers", &SignedPart::headers);
  return declared;
}

const RecordForm<SignedParts>& json_record(json::Tag<SignedParts>) {
  static const auto declared =
      RecordForm<SignedParts>("SignedParts", Casing::camel, UnknownKeys::skip).field("parts", &SignedParts::parts);
  return declared;
}

// The array form of the details lists missingBytes, missingCount and
// maxObjectBytes, so that is the declared order.
const RecordForm<ErrorDetails>& json_record(json::Tag<ErrorDetails>) {
  // Position matters as well as name: the array [100, 2, 500] reads as 100 missing bytes, a
  // missing count of 2 and a largest object of 500 bytes. The struct declares its members in
  // another order, so do not align this table with it.
  static const auto declared = RecordForm<ErrorDetails>("ErrorDetails", Casing::camel, UnknownKeys::skip)
                                   .field("missing_bytes", &ErrorDetails::missing_bytes)
                                   .field("missing_count", &ErrorDetails::missing_count)
                                   .field("max_object_bytes", &ErrorDetails::max_object_bytes);
  return declared;
}

const RecordForm<Quota>& json_record(json::Tag<Quota>) {
  static const auto declared = RecordForm<Quota>("Quota", Casing::camel, UnknownKeys::skip)
                                   .field("max_bytes", &Quota::max_bytes)
                                   .field("max_object_bytes", &Quota::max_object_bytes)
                                   .field("used_bytes", &Quota::used_bytes)
                                   .field("reserved_bytes", &Quota::reserved_bytes)
                                   .field("trash_used_bytes", &Quota::trash_used_bytes)
                                   .field("trash_max_bytes", &Quota::trash_max_bytes);
  return declared;
}

const RecordForm<ArchiveQuota>& json_record(json::Tag<ArchiveQuota>) {
  static const auto declared = RecordForm<ArchiveQuota>("ArchiveQuota", Casing::camel, UnknownKeys::skip)
                                   .field("archive_kind", &ArchiveQuota::archive_kind)
                                   .field("max_count", &ArchiveQuota::max_count)
                                   .field("used_count", &ArchiveQuota::used_count)
                                   .field("reserved_count", &ArchiveQuota::reserved_count);
  return declared;
}

const RecordForm<GameQuota>& json_record(json::Tag<GameQuota>) {
  static const auto declared = RecordForm<GameQuota>("GameQuota", Casing::camel, UnknownKeys::skip)
                                   .field("game_key", &GameQuota::game_key)
                                   .field("by_archive_kind", &GameQuota::by_archive_kind);
  return declared;
}

// This table also decides what read_upload_result_answer takes for a finished upload. Making a
// required field optional or defaulted here widens what counts as an item there.
const RecordForm<CatalogItem>& json_record(json::Tag<CatalogItem>) {
  static const auto declared = RecordForm<CatalogItem>("CatalogItem", Casing::camel, UnknownKeys::skip)
                                   .field("backup_id", &CatalogItem::backup_id)
                                   .field("game_key", &CatalogItem::game_key)
                                   .field("archive_kind", &CatalogItem::archive_kind)
                                   .field("created_at", &CatalogItem::created_at)
                                   .field("size_bytes", &CatalogItem::size_bytes)
                                   .field("sha256", &CatalogItem::sha256)
                                   .field("origin", &CatalogItem::origin)
                                   .field("note", &CatalogItem::note)
                                   .field("format", &CatalogItem::format)
                                   .field("state", &CatalogItem::state)
                                   .field("pinned", &CatalogItem::pinned)
                                   .field("state_version", &CatalogItem::state_version)
                                   .field("deleted_at", &CatalogItem::deleted_at)
                                   .field("undo_until", &CatalogItem::undo_until);
  return declared;
}

const RecordForm<RetentionNotice>& json_record(json::Tag<RetentionNotice>) {
  static const auto declared = RecordForm<RetentionNotice>("RetentionNotice", Casing::camel, UnknownKeys::skip)
                                   .field("version", &RetentionNotice::version);
  return declared;
}

// Items and quotas are read through their own tables, so one malformed item rejects the whole page
// rather than being dropped from it. The retention notice is defaulted: a page without that key
// still reads and holds none.
const RecordForm<CatalogPage>& json_record(json::Tag<CatalogPage>) {
  static const auto declared = RecordForm<CatalogPage>("CatalogPage", Casing::camel, UnknownKeys::skip)
                                   .field("items", &CatalogPage::items)
                                   .field("next_cursor", &CatalogPage::next_cursor)
                                   .field("quota", &CatalogPage::quota)
                                   .field("game_quota", &CatalogPage::game_quota)
                                   .field("retention_notice", &CatalogPage::retention_notice, json::defaulted_field);
  return declared;
}

const RecordForm<DeletedSnapshot>& json_record(json::Tag<DeletedSnapshot>) {
  static const auto declared = RecordForm<DeletedSnapshot>("DeletedSnapshot", Casing::camel, UnknownKeys::skip)
                                   .field("backup_id", &DeletedSnapshot::backup_id)
                                   .field("state", &DeletedSnapshot::state)
                                   .field("undo_until", &DeletedSnapshot::undo_until);
  return declared;
}

// The three trailing fields leave their key out when empty instead of writing null. A plain new
// upload therefore has five keys: sizeBytes, sha256, format, origin and note. Declaration order is
// also the order of the written keys.
const RecordForm<CloudUploadRequest>& json_record(json::Tag<CloudUploadRequest>) {
  static const auto declared =
      RecordForm<CloudUploadRequest>("CloudUploadRequest", Casing::camel, UnknownKeys::refuse)
          .field("size_bytes", &CloudUploadRequest::size_bytes)
          .field("sha256", &CloudUploadRequest::sha256)
          .field("format", &CloudUploadRequest::format)
          .field("origin", &CloudUploadRequest::origin)
          .field("note", &CloudUploadRequest::note)
          .field("replaces", &CloudUploadRequest::replaces, {.skip_if_none = true})
          .field("replace_state_version", &CloudUploadRequest::replace_state_version, {.skip_if_none = true})
          .field("retention_notice_version", &CloudUploadRequest::retention_notice_version, {.skip_if_none = true});
  return declared;
}

const RecordForm<PartDigest>& json_record(json::Tag<PartDigest>) {
  static const auto declared = RecordForm<PartDigest>("PartDigest", Casing::camel, UnknownKeys::refuse)
                                   .field("content_md5", &PartDigest::content_md5)
                                   .field("part_number", &PartDigest::part_number);
  return declared;
}

const RecordForm<SignPartsRequest>& json_record(json::Tag<SignPartsRequest>) {
  static const auto declared = RecordForm<SignPartsRequest>("SignPartsRequest", Casing::camel, UnknownKeys::refuse)
                                   .field("parts", &SignPartsRequest::parts);
  return declared;
}

namespace {

// The written shape of CloudUploadCheck, with crc64 as text. Many JSON readers hold numbers as
// doubles, which are exact only up to 2^53, so a full 64-bit checksum sent as a number could lose
// its low digits.
struct UploadCheckForm {
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::string crc64;
};
// Kept in the same unnamed namespace as its struct, so that argument-dependent lookup through the
// Tag finds it. The record carries the public type's name, not the helper's.
const RecordForm<UploadCheckForm>& json_record(json::Tag<UploadCheckForm>) {
  static const auto declared = RecordForm<UploadCheckForm>("CloudUploadCheck", Casing::camel, UnknownKeys::refuse)
                                   .field("size_bytes", &UploadCheckForm::size_bytes)
                                   .field("sha256", &UploadCheckForm::sha256)
                                   .field("crc64", &UploadCheckForm::crc64);
  return declared;
}

// Folds a write failure into an empty string and drops the reason. Since a written record has at
// least its braces, an empty result means that no body was produced.
template <class T>
std::string written_or_empty(const T& value) {
  auto text = json::to_json_text(value);
  return text ? std::move(*text) : std::string();
}

}  // namespace

const RecordForm<DownloadResumeRequest>& json_record(json::Tag<DownloadResumeRequest>) {
  static const auto declared =
      RecordForm<DownloadResumeRequest>("DownloadResumeRequest", Casing::camel, UnknownKeys::refuse)
          .field("received_bytes", &DownloadResumeRequest::received_bytes);
  return declared;
}

// The readers of single-shape answers share this path: the record's table is applied inside the
// envelope and the JSON error is handed on unchanged, which leaves its classification to the
// caller.
json::JsonResult<UploadPlan> read_upload_plan_answer(std::string_view text) {
  return payload::read_data_envelope<UploadPlan>(text);
}
json::JsonResult<UploadStatus> read_upload_status_answer(std::string_view text) {
  return payload::read_data_envelope<UploadStatus>(text);
}
json::JsonResult<SignedParts> read_signed_parts_answer(std::string_view text) {
  return payload::read_data_envelope<SignedParts>(text);
}
json::JsonResult<DownloadPlan> read_download_plan_answer(std::string_view text) {
  return payload::read_data_envelope<DownloadPlan>(text);
}
json::JsonResult<DeletedSnapshot> read_deleted_snapshot_answer(std::string_view text) {
  return payload::read_data_envelope<DeletedSnapshot>(text);
}
json::JsonResult<CatalogItem> read_catalog_item_answer(std::string_view text) {
  return payload::read_data_envelope<CatalogItem>(text);
}
json::JsonResult<CatalogPage> read_catalog_page_answer(std::string_view text) {
  return payload::read_data_envelope<CatalogPage>(text);
}

// Tells the two completion answers apart by shape alone, since no field names the variant. The
// text is parsed afresh for each attempt.
Result<UploadResult, std::string> read_upload_result_answer(std::string_view text) {
  // The item has to be tried first: a body that satisfies both tables counts as an item. A status
  // holding just uploadId, state and backupId fails here for want of gameKey and others, and
  // reaches the second attempt.
  if (auto item = payload::read_data_envelope<CatalogItem>(text)) return UploadResult(std::move(*item));
  if (auto status = payload::read_data_envelope<UploadStatus>(text)) return UploadResult(std::move(*status));
  // Both specific errors are discarded, so malformed JSON and a well-formed body of the wrong
  // shape give the same text.
  return fail(std::string(upload_result_mismatch_text));
}

// Unlike the other writers this one reports failure, because the origin enumeration has a value
// that cannot be written. The caller must look at the result before using the body.
Result<std::string, std::string> write_upload_request(const CloudUploadRequest& request) {
  auto text = json::to_json_text(request);
  if (!text) return fail(text.error().display());
  return std::move(*text);
}

std::string write_sign_parts_request(const SignPartsRequest& request) { return written_or_empty(request); }

// Converts to the written shape first: a crc64 of 255 becomes the text "255", and the largest
// value, 18446744073709551615, keeps all its 20 digits.
std::string write_upload_check(const CloudUploadCheck& check) {
  return written_or_empty(UploadCheckForm{check.size_bytes, check.sha256, std::to_string(check.crc64)});
}

std::string write_download_resume_request(const DownloadResumeRequest& request) {
  return written_or_empty(request);
}

// Plain range comparisons keep the test independent of the locale and defined for negative char
// values. "BACKUP_NOT_FOUND" passes with 16 characters; the same code in lowercase does not, nor
// does an empty text.
bool is_error_code(std::string_view code) {
  return !code.empty() && code.size() <= 64 && std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Collects what can be used and reports no failure: text that is not JSON, or whose top level is
// not an object, gives a body with neither member set.
ErrorBody read_error_body(std::string_view text) {
  ErrorBody body;
  auto value = json::from_text<json::Value>(text);
  if (!value || !value->is_object()) return body;
  const auto& object = value->as_object();
  // Code and details are judged separately, so an ill-formed code is left unset without costing
  // the caller the details, and the reverse.
  if (const json::Value* code = object.find("code"); code && code->is_string() && is_error_code(code->as_string())) {
    body.code = code->as_string();
  }
  // Both the object and the array form are let through to the ErrorDetails table; null, text or a
  // number is ignored here.
  if (const json::Value* details = object.find("details"); details && (details->is_object() || details->is_array())) {
    if (auto read = json::from_value<ErrorDetails>(*details)) body.details = std::move(*read);
  }
  return body;
}

}  // namespace ridod::cloud_control

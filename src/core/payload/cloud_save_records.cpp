/*
 * Declares how the cloud-save records map to JSON and keeps the upload queue's entries in order.
 * Records the program stores itself are read strictly, while the control plane's answers tolerate
 * unknown keys. The queue functions change a vector in memory only; a caller reads the whole
 * array, edits it and writes the whole array back.
 */
#include "core/payload/cloud_save_records.hpp"

namespace ridod::payload {

const json::RecordForm<LaunchLogin>& json_record(json::Tag<LaunchLogin>) {
  static const auto declared = json::RecordForm<LaunchLogin>("LaunchLogin", json::Casing::snake, json::UnknownKeys::refuse)
                                   .field("host_instance", &LaunchLogin::host_instance)
                                   .field("login_revision", &LaunchLogin::login_revision);
  return declared;
}

// For the last two fields absence is the one way to say none: the writer skips them and the reader
// refuses null.
const json::RecordForm<CloudOrigin>& json_record(json::Tag<CloudOrigin>) {
  static const auto declared =
      json::RecordForm<CloudOrigin>("CloudOrigin", json::Casing::snake, json::UnknownKeys::refuse)
          .field("scope", &CloudOrigin::scope)
          .field("store_key", &CloudOrigin::store_key)
          .field("durable_revision", &CloudOrigin::durable_revision)
          .field("launch_login", &CloudOrigin::launch_login, {.defaulted = true, .skip_if_none = true, .refuse_null = true})
          .field("account_generation", &CloudOrigin::account_generation,
                 {.defaulted = true, .skip_if_none = true, .refuse_null = true});
  return declared;
}

const json::RecordForm<PreparedReceipt>& json_record(json::Tag<PreparedReceipt>) {
  static const auto declared =
      json::RecordForm<PreparedReceipt>("PreparedReceipt", json::Casing::snake, json::UnknownKeys::refuse)
          .field("tree_sha256", &PreparedReceipt::tree_sha256)
          .field("size", &PreparedReceipt::size)
          .field("sha256", &PreparedReceipt::sha256);
  return declared;
}

// These entries persist in a file and are read strictly. A new field without the defaulted option
// would make queues written earlier unreadable, and so would removing a field, since its key would
// then be unknown.
const json::RecordForm<Queued>& json_record(json::Tag<Queued>) {
  static const auto declared =
      json::RecordForm<Queued>("Queued", json::Casing::snake, json::UnknownKeys::refuse)
          .field("profile", &Queued::profile, {.defaulted = true, .skip_if_none = true, .refuse_null = true})
          .field("store", &Queued::store)
          .field("account_id", &Queued::account_id)
          .field("snapshot_id", &Queued::snapshot_id)
          .field("digest", &Queued::digest)
          .field("normal", &Queued::normal)
          .field("unobserved", &Queued::unobserved)
          .field("prior_authorized", &Queued::prior_authorized);
  return declared;
}

json::JsonResult<std::string> write_prepared_receipt(const PreparedReceipt& receipt) {
  return json::to_json_text(receipt, json::Style::compact);
}

json::JsonResult<PreparedReceipt> read_prepared_receipt(std::string_view text) {
  return json::from_text<PreparedReceipt>(text);
}

json::JsonResult<std::string> write_pending_queue(const std::vector<Queued>& entries) {
  return json::to_json_text(entries, json::Style::compact);
}

// One bad entry fails the whole read. Several entries of one kind are not rejected here; the next
// queue_upload_entry of that kind drops them all.
json::JsonResult<std::vector<Queued>> read_pending_queue(std::string_view text) {
  return json::from_text<std::vector<Queued>>(text);
}

void queue_upload_entry(std::vector<Queued>& entries, Queued entry) {
  // Must run before the append, or the new entry would match and be dropped too. With A normal and
  // B not, queuing a normal C leaves B, C.
  std::erase_if(entries, [&](const Queued& queued) { return queued.normal == entry.normal; });
  entries.push_back(std::move(entry));
}

// Both values must match, so finishing an older upload leaves a newer entry of the same kind
// queued. No match changes nothing. The id must not view a string inside entries, because erasing
// moves those strings during the comparison.
void take_off_queued_entry(std::vector<Queued>& entries, std::string_view snapshot_id, bool normal) {
  std::erase_if(entries, [&](const Queued& queued) { return queued.snapshot_id == snapshot_id && queued.normal == normal; });
}

// Unknown keys are skipped, so the control plane can add some without breaking this reader.
const json::RecordForm<DownloadPlan>& json_record(json::Tag<DownloadPlan>) {
  static const auto declared = json::RecordForm<DownloadPlan>("DownloadPlan", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("download_id", &DownloadPlan::download_id)
                                   .field("size_bytes", &DownloadPlan::size_bytes)
                                   .field("url", &DownloadPlan::url)
                                   .field("headers", &DownloadPlan::headers, {.refuse_null = true})
                                   .field("backup_id", &DownloadPlan::backup_id)
                                   .field("sha256", &DownloadPlan::sha256);
  return declared;
}

// From {"data":{"downloadId":"d1"}} this returns a plan with download_id d1 and every other field
// empty.
json::JsonResult<DownloadPlan> read_download_plan_envelope(std::string_view text) {
  return read_data_envelope<DownloadPlan>(text);
}

}  // namespace ridod::payload

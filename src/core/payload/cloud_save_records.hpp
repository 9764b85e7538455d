// Two record files of the cloud-save engine, and the cloud origin of a save
// profile that one of them carries.
//
// `PreparedReceipt` is "prepared.json" of an upload's staging folder: what
// the prepared archive holds ({"tree_sha256", "size", "sha256"}).
// `Queued` is one entry of the host's "pending.json" array; a new entry goes
// to the end and the whole array is rewritten.
//
// All three are written compactly with their keys in declared order, every
// key always present unless said otherwise. Their readers expect exactly
// the keys written: an unknown key, a key met twice or a missing required
// key is refused with the JSON reader's error. Every digest and identifier
// is an opaque text here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/payload/task_scope.hpp"

namespace ridod::payload {

struct LaunchLogin {
  std::string host_instance;
  std::uint64_t login_revision = 0;
  friend bool operator==(const LaunchLogin&, const LaunchLogin&) = default;
};
const json::RecordForm<LaunchLogin>& json_record(json::Tag<LaunchLogin>);

// {"scope", "store_key", "durable_revision", "launch_login",
// "account_generation"}; the last two are left out when there is none.
struct CloudOrigin {
  Scope scope;
  std::string store_key;
  std::uint64_t durable_revision = 0;
  std::optional<LaunchLogin> launch_login;
  std::optional<std::string> account_generation;
  friend bool operator==(const CloudOrigin&, const CloudOrigin&) = default;
};
const json::RecordForm<CloudOrigin>& json_record(json::Tag<CloudOrigin>);

struct PreparedReceipt {
  std::string tree_sha256;
  std::uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const PreparedReceipt&, const PreparedReceipt&) = default;
};
const json::RecordForm<PreparedReceipt>& json_record(json::Tag<PreparedReceipt>);

// {"profile", "store", "account_id", "snapshot_id", "digest", "normal",
// "unobserved", "prior_authorized"}: "profile" is left out when there is
// none; "account_id" is null when there is none.
struct Queued {
  std::optional<CloudOrigin> profile;
  std::string store;
  std::optional<std::uint64_t> account_id;
  std::string snapshot_id;
  std::string digest;
  bool normal = false;
  bool unobserved = false;
  bool prior_authorized = false;
  friend bool operator==(const Queued&, const Queued&) = default;
};
const json::RecordForm<Queued>& json_record(json::Tag<Queued>);

// The control plane's answer to a download or resume request:
// {"downloadId", "sizeBytes", "url", "headers", "backupId", "sha256"}, only
// `downloadId` required; `headers` absent means none, null is refused.
struct DownloadPlan {
  std::string download_id;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> url;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> backup_id;
  std::optional<std::string> sha256;
  friend bool operator==(const DownloadPlan&, const DownloadPlan&) = default;
};
const json::RecordForm<DownloadPlan>& json_record(json::Tag<DownloadPlan>);

// The control plane's envelope of every successful answer: an object whose
// `data` holds the answer record (other keys skipped, `data` once and
// required), or an array of exactly that one record.
template <class T>
struct DataEnvelope {
  T data;
};
template <class T>
const json::RecordForm<DataEnvelope<T>>& json_record(json::Tag<DataEnvelope<T>>) {
  static const auto declared =
      json::RecordForm<DataEnvelope<T>>("Envelope", json::Casing::camel, json::UnknownKeys::skip)
          .field("data", &DataEnvelope<T>::data);
  return declared;
}
// The answer record of an envelope text, read by T's own reader; the
// upload answers' reader wraps its record the same way.
template <class T>
json::JsonResult<T> read_data_envelope(std::string_view text) {
  auto envelope = json::from_text<DataEnvelope<T>>(text);
  if (!envelope) return fail(std::move(envelope).error());
  return std::move(envelope->data);
}
json::JsonResult<DownloadPlan> read_download_plan_envelope(std::string_view text);

json::JsonResult<std::string> write_prepared_receipt(const PreparedReceipt& receipt);
json::JsonResult<PreparedReceipt> read_prepared_receipt(std::string_view text);

// The whole "pending.json": an array of entries in queue order.
json::JsonResult<std::string> write_pending_queue(const std::vector<Queued>& entries);
json::JsonResult<std::vector<Queued>> read_pending_queue(std::string_view text);

// The queue holds at most one entry per value of `normal`: queuing drops
// every entry of the new one's kind, then appends it; taking an entry off
// drops every entry with its snapshot id and kind.
void queue_upload_entry(std::vector<Queued>& entries, Queued entry);
void take_off_queued_entry(std::vector<Queued>& entries, std::string_view snapshot_id, bool normal);

}  // namespace ridod::payload

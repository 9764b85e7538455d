#include "commands/feedback/feedback_store.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <mutex>

#include "core/base/utc_time.hpp"
#include "core/json/json.hpp"
#include "core/log/diagnostics_files.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::feedback {

namespace {

namespace stdfs = std::filesystem;

constexpr std::int64_t max_i64 = std::numeric_limits<std::int64_t>::max();

std::mutex& store_lock() {
  static std::mutex lock;
  return lock;
}

std::string_view status_name(FeedbackDeliveryState state) {
  return *payload::json_enum(json::Tag<FeedbackDeliveryState>{}).identifier(state);
}
std::string_view category_name(FeedbackCategory category) {
  return *payload::json_enum(json::Tag<FeedbackCategory>{}).identifier(category);
}

constexpr std::array<std::string_view, 3> drop_reason_names{"queueLimit", "expired", "rejected"};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<std::int64_t> id_number(std::string_view id) {
  std::int64_t n = 0;
  const auto [ptr, ec] = std::from_chars(id.data(), id.data() + 20, n);
  if (ec != std::errc() || ptr != id.data() + 20) return std::nullopt;
  return n;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::min() : max_i64;
  return out;
}

std::string io_text(const IoError& error) { return error.display(); }

// ---- JSON forms

void write_manifest(json::Writer& w, const StoredManifest& stored) {
  w.begin_object();
  w.key("schema");
  w.unsigned_int(stored.schema);
  w.key("files");
  w.begin_array();
  for (const auto& file : stored.manifest.files) {
    w.begin_object();
    w.key("name");
    w.string(file.name);
    w.key("about");
    w.string(file.about);
    w.end_object();
  }
  w.end_array();
  w.key("tools");
  w.begin_array();
  for (const auto& tool : stored.manifest.tools) {
    w.begin_object();
    w.key("id");
    w.string(tool.id);
    w.key("status");
    w.value(json::Value(*payload::json_enum(json::Tag<payload::ToolCheckOutcome>{})
                             .identifier(static_cast<payload::ToolCheckOutcome>(tool.status))));
    w.key("dropped");
    w.begin_array();
    for (const auto& d : tool.dropped) w.string(d);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("missing");
  w.begin_array();
  for (const auto& m : stored.manifest.missing) w.string(m);
  w.end_array();
  w.end_object();
}

void write_summary(json::Writer& w, const Summary& s) {
  w.begin_object();
  w.key("localId");
  w.string(s.local_id);
  if (s.feedback_id) {
    w.key("feedbackId");
    w.string(*s.feedback_id);
  }
  w.key("at");
  w.string(s.at);
  w.key("category");
  w.string(category_name(s.category));
  w.key("status");
  w.string(status_name(s.status));
  if (s.reason) {
    w.key("reason");
    w.string(drop_reason_name(*s.reason));
  }
  if (s.manifest) {
    w.key("manifest");
    write_manifest(w, *s.manifest);
  }
  w.end_object();
}

// Reads a record's members from an object, or from an array of its values
// in declared order.
struct FieldReader {
  const json::Object* object = nullptr;
  const json::Array* array = nullptr;
  std::vector<std::string_view> keys;

  const json::Value* get(std::string_view key) const {
    if (object != nullptr) return object->find(key);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return i < array->size() ? &(*array)[i] : nullptr;
    }
    return nullptr;
  }
};

std::optional<FieldReader> fields_of(const json::Value& v, std::vector<std::string_view> keys) {
  FieldReader r;
  r.keys = std::move(keys);
  if (v.is_object()) {
    r.object = &v.as_object();
    return r;
  }
  if (v.is_array()) {
    r.array = &v.as_array();
    return r;
  }
  return std::nullopt;
}

const json::Value* present(const json::Value* v) { return v != nullptr && !v->is_null() ? v : nullptr; }

template <class E>
std::optional<E> read_enum(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  json::Value copy = *v;
  auto read = payload::json_enum(json::Tag<E>{}).read_value(copy);
  if (!read) return std::nullopt;
  return *read;
}

std::optional<std::string> read_string(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<std::uint64_t> read_unsigned(const json::Value* v) {
  if (v == nullptr || v->kind() != json::Kind::unsigned_int) return std::nullopt;
  return v->as_unsigned();
}

std::optional<std::int64_t> read_signed(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->kind() == json::Kind::signed_int) return v->as_signed();
  if (v->kind() == json::Kind::unsigned_int && v->as_unsigned() <= static_cast<std::uint64_t>(max_i64)) {
    return static_cast<std::int64_t>(v->as_unsigned());
  }
  return std::nullopt;
}

Result<Summary, std::string> read_summary_value(const json::Value& v) {
  const auto f = fields_of(v, {"localId", "feedbackId", "at", "category", "status", "reason", "manifest"});
  const auto bad = [] { return fail(std::string(record_format_text)); };
  if (!f) return bad();
  Summary s;
  auto id = read_string(f->get("localId"));
  auto at = read_string(f->get("at"));
  auto category = read_enum<FeedbackCategory>(f->get("category"));
  auto status = read_enum<FeedbackDeliveryState>(f->get("status"));
  if (!id || !at || !category || !status) return bad();
  s.local_id = std::move(*id);
  s.at = std::move(*at);
  s.category = *category;
  s.status = *status;
  if (const auto* fid = present(f->get("feedbackId"))) {
    auto text = read_string(fid);
    if (!text) return bad();
    s.feedback_id = std::move(*text);
  }
  if (const auto* reason = present(f->get("reason"))) {
    if (!reason->is_string()) return bad();
    const auto it = std::find(drop_reason_names.begin(), drop_reason_names.end(), reason->as_string());
    if (it == drop_reason_names.end()) return bad();
    s.reason = static_cast<FeedbackDropReason>(it - drop_reason_names.begin());
  }
  if (const auto* manifest = present(f->get("manifest"))) {
    auto m = read_manifest_value(*manifest);
    if (!m) return bad();
    s.manifest = std::move(*m);
  }
  return s;
}

Result<Record, std::string> read_record_value(const json::Value& v) {
  const auto f = fields_of(v, {"summary", "at", "post", "upload", "attempt", "next_attempt", "anonymous_retry_used"});
  const auto bad = [] { return fail(std::string(record_format_text)); };
  if (!f) return bad();
  const json::Value* summary = f->get("summary");
  if (summary == nullptr) return bad();
  auto s = read_summary_value(*summary);
  if (!s) return fail(s.error());
  Record r;
  r.summary = std::move(*s);
  auto at = read_signed(f->get("at"));
  const json::Value* post = f->get("post");
  auto attempt = read_unsigned(f->get("attempt"));
  auto next = read_signed(f->get("next_attempt"));
  if (!at || post == nullptr || !attempt || *attempt > 0xFFFFFFFFu || !next) return bad();
  r.at = *at;
  r.post = *post;
  r.attempt = static_cast<std::uint32_t>(*attempt);
  r.next_attempt = *next;
  if (const auto* upload = present(f->get("upload"))) {
    const auto u = fields_of(*upload, {"url", "expiresAt"});
    if (!u) return bad();
    auto url = read_string(u->get("url"));
    auto expires = read_string(u->get("expiresAt"));
    if (!url || !expires) return bad();
    r.upload = Upload{std::move(*url), std::move(*expires)};
  }
  if (const auto* used = present(f->get("anonymous_retry_used"))) {
    if (!used->is_bool()) return bad();
    r.anonymous_retry_used = used->as_bool();
  }
  return r;
}

// ---- Files

Result<stdfs::path, std::string> record_path(const stdfs::path& base, std::string_view id) {
  if (!is_valid_feedback_id(id)) return fail(std::string(store_id_invalid_text));
  auto path = feedback_record_path_unchecked(base, id);
  RIDOD_TRY_VOID(log::check_diagnostics_path(path));
  return path;
}

Result<Record, std::string> read_record(const stdfs::path& base, std::string_view id) {
  const auto path = RIDOD_TRY(record_path(base, id));
  const auto text = RIDOD_TRY(log::read_diagnostics_file_capped(path, record_read_cap));
  auto record = read_record_text(text);
  if (!record) return record;
  if (record->summary.local_id != id) return fail(std::string(record_id_mismatch_text));
  return record;
}

Result<void, std::string> write_record(const stdfs::path& base, const Record& record) {
  const auto path = RIDOD_TRY(record_path(base, record.summary.local_id));
  return log::write_diagnostics_file_atomically(path, write_record_text(record));
}

Result<void, std::string> delete_package(const stdfs::path& base, std::string_view id) {
  const auto path = RIDOD_TRY(feedback_package_path(base, id));
  auto removed = platform::remove_file(path);
  if (!removed && removed.error().kind() != IoErrorKind::not_found) return fail(io_text(removed.error()));
  return ok;
}

// Entries of a folder whose stem is a valid id and whose extension is
// exactly `extension`; newest first.
Result<std::vector<std::string>, std::string> list_ids(const stdfs::path& folder, std::string_view extension) {
  RIDOD_TRY_VOID(log::check_diagnostics_path(folder));
  auto entries = platform::list_directory(folder);
  if (!entries) {
    if (entries.error().kind() == IoErrorKind::not_found) return std::vector<std::string>{};
    return fail(io_text(entries.error()));
  }
  std::vector<std::string> ids;
  for (const auto& entry : *entries) {
    const std::string_view name = entry.name;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || name.substr(dot + 1) != extension) continue;
    const auto stem = name.substr(0, dot);
    if (is_valid_feedback_id(stem)) ids.emplace_back(stem);
  }
  std::sort(ids.begin(), ids.end(), std::greater<>());
  return ids;
}

stdfs::path history_folder(const stdfs::path& base) { return base / "feedback/history"; }
stdfs::path queue_folder(const stdfs::path& base) { return base / "feedback/queue"; }

Result<void, std::string> prune_queue(const stdfs::path& base, std::int64_t now) {
  const auto ids = RIDOD_TRY(list_ids(queue_folder(base), "zip"));
  std::vector<QueuedPackage> queued;
  for (const auto& id : ids) {
    auto record = read_record(base, id);
    if (!record || record->summary.status != FeedbackDeliveryState::queued) {
      RIDOD_TRY_VOID(delete_package(base, id));
      continue;
    }
    const auto path = RIDOD_TRY(feedback_package_path(base, id));
    auto status = platform::metadata_no_follow(path);
    if (!status) return fail(io_text(status.error()));
    queued.push_back(QueuedPackage{id, record->at, status->size});
  }
  for (const auto& id : select_queue_drops(std::move(queued), now)) {
    auto record = RIDOD_TRY(read_record(base, id));
    record.summary.status =
        record.summary.feedback_id ? FeedbackDeliveryState::without_diagnostics : FeedbackDeliveryState::discarded;
    record.summary.reason = saturating_sub(now, record.at) >= queue_age_limit ? FeedbackDropReason::expired
                                                                              : FeedbackDropReason::queue_limit;
    record.upload.reset();
    RIDOD_TRY_VOID(write_record(base, record));
    RIDOD_TRY_VOID(delete_package(base, id));
  }
  return ok;
}

bool is_dropped(FeedbackDeliveryState state) {
  return state == FeedbackDeliveryState::without_diagnostics || state == FeedbackDeliveryState::discarded;
}

}  // namespace

std::string_view drop_reason_name(FeedbackDropReason reason) {
  return drop_reason_names[static_cast<std::size_t>(reason)];
}

json::Value manifest_value(const StoredManifest& manifest) {
  json::Writer w;
  write_manifest(w, manifest);
  return *json::from_text<json::Value>(w.text());
}

Result<StoredManifest, std::string> read_manifest_value(const json::Value& value) {
  return diagnostics::read_package_manifest(value);
}

std::string write_summary_text(const Summary& summary) {
  json::Writer w;
  write_summary(w, summary);
  return w.text();
}

std::string write_record_text(const Record& r) {
  json::Writer w;
  w.begin_object();
  w.key("summary");
  write_summary(w, r.summary);
  w.key("at");
  w.signed_int(r.at);
  w.key("post");
  w.value(r.post);
  w.key("upload");
  if (r.upload) {
    w.begin_object();
    w.key("url");
    w.string(r.upload->url);
    w.key("expiresAt");
    w.string(r.upload->expires_at);
    w.end_object();
  } else {
    w.null();
  }
  w.key("attempt");
  w.unsigned_int(r.attempt);
  w.key("next_attempt");
  w.signed_int(r.next_attempt);
  w.key("anonymous_retry_used");
  w.boolean(r.anonymous_retry_used);
  w.end_object();
  return w.text();
}

Result<Record, std::string> read_record_text(std::string_view text) {
  json::TextReader reader(text);
  auto value = reader.value(json::DuplicateKeys::refuse);
  if (!value || reader.peek_non_ws()) return fail(std::string(record_format_text));
  return read_record_value(*value);
}

bool is_valid_feedback_id(std::string_view id) {
  if (id.size() != 53 || id[20] != '-') return false;
  for (std::size_t i = 0; i < 20; ++i) {
    if (id[i] < '0' || id[i] > '9') return false;
  }
  for (std::size_t i = 21; i < 53; ++i) {
    if (!is_hex(id[i])) return false;
  }
  return true;
}

stdfs::path feedback_record_path_unchecked(const stdfs::path& base, std::string_view id) {
  return history_folder(base) / (std::string(id) + ".json");
}

Result<stdfs::path, std::string> feedback_package_path(const stdfs::path& base, std::string_view id) {
  if (!is_valid_feedback_id(id)) return fail(std::string(store_id_invalid_text));
  auto path = queue_folder(base) / (std::string(id) + ".zip");
  RIDOD_TRY_VOID(log::check_diagnostics_path(path));
  return path;
}

std::size_t count_recent_feedback(const std::vector<std::string>& ids, std::int64_t now) {
  std::size_t count = 0;
  for (const auto& id : ids) {
    const auto n = id_number(id);
    if (n && saturating_sub(now, 3600) < *n / 1000) ++count;
  }
  return count;
}

std::vector<std::string> select_queue_drops(std::vector<QueuedPackage> entries, std::int64_t now) {
  std::stable_sort(entries.begin(), entries.end(), [](const QueuedPackage& a, const QueuedPackage& b) {
    return a.at != b.at ? a.at < b.at : a.id < b.id;
  });
  std::vector<std::string> drops;
  std::vector<QueuedPackage> kept;
  for (auto& e : entries) {
    if (saturating_sub(now, e.at) >= queue_age_limit) {
      drops.push_back(e.id);
    } else {
      kept.push_back(std::move(e));
    }
  }
  std::uint64_t total = 0;
  for (const auto& e : kept) total = total > UINT64_MAX - e.size ? UINT64_MAX : total + e.size;
  std::size_t first = 0;
  std::size_t remaining = kept.size();
  while (remaining > 0 && (remaining > queue_count_limit || total > queue_bytes_limit)) {
    drops.push_back(kept[first].id);
    total = total == UINT64_MAX ? UINT64_MAX : total - kept[first].size;
    ++first;
    --remaining;
  }
  return drops;
}

Result<Record, std::string> create_feedback_record(const stdfs::path& base, FeedbackCategory category,
                                                   std::int64_t now) {
  std::lock_guard guard(store_lock());
  const auto ids = RIDOD_TRY(list_ids(history_folder(base), "json"));
  if (count_recent_feedback(ids, now) >= hourly_creation_limit) return fail(std::string(hourly_limit_text));
  std::int64_t number = 0;
  bool any = false;
  for (const auto& id : ids) {
    if (const auto n = id_number(id)) {
      const std::int64_t next = *n == max_i64 ? max_i64 : *n + 1;
      number = any ? std::max(number, next) : next;
      any = true;
    }
  }
  std::int64_t millis = 0;
  if (__builtin_mul_overflow(now, std::int64_t{1000}, &millis)) millis = now < 0 ? 0 : max_i64;
  number = std::max(number, millis);
  if (number < 0) number = 0;
  std::array<std::uint8_t, 16> random{};
  if (!platform::fill_random(random)) return fail(std::string(log::diagnostics_random_failure_text));
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (const auto b : random) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  std::string decimal = std::to_string(number);
  std::string id = std::string(20 - decimal.size(), '0') + decimal + "-" + hex;

  if (now < -62135596800LL || now > 253402300799LL) return fail(std::string(time_invalid_text));
  Record record;
  record.summary.local_id = id;
  record.summary.at = format_rfc3339(UtcTime{now, 0}, UtcSuffix::z);
  record.summary.category = category;
  record.summary.status = FeedbackDeliveryState::queued;
  record.at = now;
  record.post = json::Value();
  record.next_attempt = now;
  RIDOD_TRY_VOID(write_record(base, record));
  return record;
}

Result<void, std::string> store_feedback_package(const stdfs::path& base, const Record& record,
                                                 std::string_view package, std::int64_t now) {
  if (package.size() > package_size_limit) return fail(std::string(package_too_large_text));
  std::lock_guard guard(store_lock());
  RIDOD_TRY_VOID(write_record(base, record));
  const auto path = RIDOD_TRY(feedback_package_path(base, record.summary.local_id));
  RIDOD_TRY_VOID(log::write_diagnostics_file_atomically(path, package));
  return prune_queue(base, now);
}

Result<Record, std::string> load_feedback_record(const stdfs::path& base, std::string_view id) {
  std::lock_guard guard(store_lock());
  return read_record(base, id);
}

Result<void, std::string> update_feedback_record(const stdfs::path& base, const Record& record) {
  std::lock_guard guard(store_lock());
  auto stored = read_record(base, record.summary.local_id);
  if (stored && record.summary.status == FeedbackDeliveryState::queued && is_dropped(stored->summary.status)) {
    // The prune dropped the package meanwhile: the drop stands.
    Record kept = record;
    kept.summary.status = record.summary.feedback_id ? FeedbackDeliveryState::without_diagnostics
                                                     : stored->summary.status;
    kept.summary.reason = stored->summary.reason;
    kept.upload.reset();
    return write_record(base, kept);
  }
  return write_record(base, record);
}

Result<void, std::string> finish_feedback_record(const stdfs::path& base, const Record& record) {
  std::lock_guard guard(store_lock());
  RIDOD_TRY_VOID(write_record(base, record));
  return delete_package(base, record.summary.local_id);
}

Result<Record, std::string> strip_feedback_account(const stdfs::path& base, const Record& given) {
  std::lock_guard guard(store_lock());
  auto stored = RIDOD_TRY(read_record(base, given.summary.local_id));
  if (stored.summary.status != FeedbackDeliveryState::queued) return stored;
  Record record = given;
  bool account_present = record.post.is_object() && record.post.as_object().contains("account");
  if (record.summary.manifest) {
    for (const auto& file : record.summary.manifest->manifest.files) {
      if (file.name == diagnostics::account_entry_name) account_present = true;
    }
  }
  if (record.post.is_object()) record.post.as_object().erase("account");
  const auto path = RIDOD_TRY(feedback_package_path(base, record.summary.local_id));
  if (account_present && platform::metadata_no_follow(path)) {
    auto stripped = [&]() -> Result<std::optional<diagnostics::DiagnosticsPackage>, std::string> {
      const auto bytes = RIDOD_TRY(log::read_diagnostics_file_capped(path, package_size_limit));
      return diagnostics::strip_account_from_diagnostics_package(
          std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
    }();
    if (stripped && *stripped) {
      const auto& package = **stripped;
      RIDOD_TRY_VOID(log::write_diagnostics_file_atomically(
          path, std::string_view(reinterpret_cast<const char*>(package.zip.data()), package.zip.size())));
      const std::uint32_t schema = record.summary.manifest ? record.summary.manifest->schema : 1;
      record.summary.manifest = StoredManifest{schema == 0 ? 1 : schema, package.manifest};
    } else if (!stripped) {
      // The package cannot be trusted to be free of the account: it goes.
      RIDOD_TRY_VOID(delete_package(base, record.summary.local_id));
      if (record.summary.manifest) {
        record.summary.manifest->manifest.files.clear();
      } else {
        record.summary.manifest = StoredManifest{0, {}};
      }
      record.summary.manifest->manifest.missing.emplace_back("diagnosticsUnavailable");
    }
  }
  RIDOD_TRY_VOID(write_record(base, record));
  return record;
}

Result<std::vector<std::string>, std::string> due_feedback_ids(const stdfs::path& base, std::int64_t now) {
  std::lock_guard guard(store_lock());
  RIDOD_TRY_VOID(prune_queue(base, now));
  const auto ids = RIDOD_TRY(list_ids(history_folder(base), "json"));
  std::vector<std::string> due;
  for (const auto& id : ids) {
    auto record = read_record(base, id);
    if (record && record->summary.status == FeedbackDeliveryState::queued && record->summary.manifest &&
        record->next_attempt <= now) {
      due.push_back(id);
    }
  }
  return due;
}

Result<std::vector<std::string>, std::string> recover_feedback_queue(const stdfs::path& base) {
  std::lock_guard guard(store_lock());
  const auto ids = RIDOD_TRY(list_ids(history_folder(base), "json"));
  for (const auto& id : ids) {
    auto record = read_record(base, id);
    if (!record || record->summary.status != FeedbackDeliveryState::queued) continue;
    const auto path = RIDOD_TRY(feedback_package_path(base, id));
    auto status = platform::metadata_no_follow(path);
    if (record->summary.manifest && status && status->is_regular()) continue;
    record->summary.status =
        record->summary.feedback_id ? FeedbackDeliveryState::without_diagnostics : FeedbackDeliveryState::failed;
    record->upload.reset();
    RIDOD_TRY_VOID(write_record(base, *record));
    RIDOD_TRY_VOID(delete_package(base, id));
  }
  return ids;
}

Result<std::vector<Summary>, std::string> list_feedback_summaries(const stdfs::path& base, std::int64_t now) {
  std::lock_guard guard(store_lock());
  RIDOD_TRY_VOID(prune_queue(base, now));
  const auto ids = RIDOD_TRY(list_ids(history_folder(base), "json"));
  std::vector<Summary> out;
  for (std::size_t i = 0; i < ids.size() && i < list_length; ++i) {
    if (auto record = read_record(base, ids[i])) out.push_back(std::move(record->summary));
  }
  return out;
}

Result<void, std::string> remove_feedback_staging_dir(const stdfs::path& local_base, std::string_view id) {
  if (!is_valid_feedback_id(id)) return fail(std::string(staging_id_invalid_text));
  const auto path = local_base / "feedback" / std::string(id);
  RIDOD_TRY_VOID(log::check_diagnostics_path(path));
  auto removed = platform::remove_tree(path);
  if (!removed && removed.error().kind() != IoErrorKind::not_found) return fail(io_text(removed.error()));
  return ok;
}

}  // namespace ridod::feedback

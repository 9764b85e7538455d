#include "commands/feedback/delivery.hpp"

#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>

#include "commands/block_manifest/instant.hpp"
#include "core/base/utc_time.hpp"
#include "core/http/url.hpp"
#include "core/json/json.hpp"
#include "core/log/diagnostics_files.hpp"
#include "core/text/unicode.hpp"
#include "platform/system.hpp"

namespace ridod::feedback {

namespace {

constexpr std::int64_t max_seconds = std::numeric_limits<std::int64_t>::max();
constexpr std::uint32_t max_attempt = std::numeric_limits<std::uint32_t>::max();

std::mutex& in_flight_lock() {
  static std::mutex lock;
  return lock;
}
std::set<std::string, std::less<>>& in_flight_ids() {
  static std::set<std::string, std::less<>> ids;
  return ids;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? max_seconds : std::numeric_limits<std::int64_t>::min();
  return out;
}

SendSent sent_outcome(const Record& record) {
  return SendSent{record.summary.local_id, record.summary.feedback_id.value_or(""),
                  record.summary.status == FeedbackDeliveryState::sent ? "uploaded" : "missing"};
}

FeedbackSendResult finish_rejected(const DeliveryContext& c, Record record) {
  record.summary.reason = FeedbackDropReason::rejected;
  record.summary.status = FeedbackDeliveryState::failed;
  record.upload.reset();
  if (auto finished = finish_feedback_record(c.base, record); !finished) return fail(finished.error());
  return fail(std::string(rejected_text));
}

FeedbackSendResult finish_without_diagnostics(const DeliveryContext& c, Record record) {
  record.summary.status = FeedbackDeliveryState::without_diagnostics;
  record.upload.reset();
  if (auto finished = finish_feedback_record(c.base, record); !finished) return fail(finished.error());
  return FeedbackSendOutcome(sent_outcome(record));
}

FeedbackSendResult schedule_retry(const DeliveryContext& c, Record record, const std::optional<std::string>& retry_after) {
  record.next_attempt = next_retry_time(record.attempt, c.now, retry_after, record.upload);
  if (record.attempt < max_attempt) ++record.attempt;
  if (auto saved = update_feedback_record(c.base, record); !saved) return fail(saved.error());
  auto loaded = load_feedback_record(c.base, record.summary.local_id);
  if (!loaded) return fail(loaded.error());
  if (loaded->summary.status == FeedbackDeliveryState::without_diagnostics) {
    return FeedbackSendOutcome(sent_outcome(*loaded));
  }
  if (loaded->summary.status == FeedbackDeliveryState::discarded) return fail(std::string(discarded_text));
  return FeedbackSendOutcome(SendQueued{loaded->summary.local_id});
}

void normalize_post(json::Value& post) {
  if (!post.is_object()) post = json::Value(json::Object{});
  auto& object = post.as_object();
  const json::Value* commit = object.find("commit");
  std::optional<std::string> commit_text;
  if (commit != nullptr && commit->is_string()) commit_text = commit->as_string();
  object.insert_or_assign("commit", json::Value(normalize_commit_hash(commit_text)));
  const json::Value* os = object.find("os");
  if (os == nullptr || !os->is_object() || !os->as_object().contains("version")) {
    std::string version = "unknown";
    if (os != nullptr && os->is_object()) {
      const json::Value* build = os->as_object().find("build");
      if (build != nullptr && build->is_string()) version = "10.0." + build->as_string();
    }
    json::Object replaced;
    replaced.insert_or_assign("arch", json::Value("x64"));
    replaced.insert_or_assign("version", json::Value(std::move(version)));
    object.insert_or_assign("os", json::Value(std::move(replaced)));
  }
}

bool post_account_matches(const json::Value& post, std::uint64_t account) {
  if (!post.is_object()) return false;
  const json::Value* value = post.as_object().find("account");
  return value != nullptr && value->kind() == json::Kind::unsigned_int && value->as_unsigned() == account;
}

bool is_feedback_id_text(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The 201 body: feedbackId (text, required) and upload (any value).
struct Created {
  std::string feedback_id;
  json::Value upload;
};
std::optional<Created> read_created(std::string_view body) {
  json::TextReader reader(body);
  auto value = reader.value(json::DuplicateKeys::refuse);
  if (!value || reader.peek_non_ws() || !value->is_object()) return std::nullopt;
  const json::Value* id = value->as_object().find("feedbackId");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  Created created{id->as_string(), json::Value()};
  if (const json::Value* upload = value->as_object().find("upload")) created.upload = *upload;
  return created;
}

std::optional<Upload> read_optional_upload(const json::Value& v) {
  if (v.is_object()) {
    const json::Value* url = v.as_object().find("url");
    const json::Value* expires = v.as_object().find("expiresAt");
    if (url != nullptr && url->is_string() && expires != nullptr && expires->is_string()) {
      return Upload{url->as_string(), expires->as_string()};
    }
    return std::nullopt;
  }
  if (v.is_array() && v.as_array().size() == 2 && v.as_array()[0].is_string() && v.as_array()[1].is_string()) {
    return Upload{v.as_array()[0].as_string(), v.as_array()[1].as_string()};
  }
  return std::nullopt;
}

std::optional<std::int64_t> rfc3339_seconds(std::string_view text) {
  const auto time = parse_rfc3339(text);
  if (!time) return std::nullopt;
  return time->seconds;
}

FeedbackSendResult upload_step(const DeliveryContext& c, Record record) {
  if (!record.upload) return finish_without_diagnostics(c, std::move(record));
  if (!check_feedback_upload_url(record.upload->url, api_host_of(c.handle.base))) {
    return finish_without_diagnostics(c, std::move(record));
  }
  const auto expires = rfc3339_seconds(record.upload->expires_at);
  if (!expires || c.now >= *expires) return finish_without_diagnostics(c, std::move(record));
  auto path = feedback_package_path(c.base, record.summary.local_id);
  if (!path) return fail(path.error());
  auto package = log::read_diagnostics_file_capped(*path, package_size_limit + 1);
  if (!package || package->size() > package_size_limit) return finish_without_diagnostics(c, std::move(record));
  auto answer = put_feedback_package(c.handle, record.upload->url, std::move(*package));
  if (!answer) {
    if (answer.error() == ApiError::network) return schedule_retry(c, std::move(record), std::nullopt);
    return finish_without_diagnostics(c, std::move(record));
  }
  if (answer->status == 200 || answer->status == 409) {
    record.summary.status = FeedbackDeliveryState::sent;
    record.upload.reset();
    if (auto finished = finish_feedback_record(c.base, record); !finished) return fail(finished.error());
    return FeedbackSendOutcome(sent_outcome(record));
  }
  if (answer->status == 429 || answer->status >= 500) return schedule_retry(c, std::move(record), answer->retry_after);
  return finish_without_diagnostics(c, std::move(record));
}

void write_error_line(const DeliveryContext& c, std::string_view line) {
  if (c.error_line) {
    c.error_line(line);
    return;
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace

FeedbackClaim::~FeedbackClaim() {
  if (id_.empty()) return;
  std::lock_guard lock(in_flight_lock());
  in_flight_ids().erase(id_);
}

std::optional<FeedbackClaim> claim_feedback_in_flight(std::string_view id) {
  std::lock_guard lock(in_flight_lock());
  if (!in_flight_ids().emplace(id).second) return std::nullopt;
  return FeedbackClaim(std::string(id));
}

json::Value feedback_send_result_value(const FeedbackSendOutcome& outcome) {
  json::Object out;
  if (const auto* queued = std::get_if<SendQueued>(&outcome)) {
    out.insert_or_assign("kind", json::Value("queued"));
    out.insert_or_assign("localId", json::Value(queued->local_id));
  } else {
    const auto& sent = std::get<SendSent>(outcome);
    out.insert_or_assign("kind", json::Value("sent"));
    out.insert_or_assign("localId", json::Value(sent.local_id));
    out.insert_or_assign("feedbackId", json::Value(sent.feedback_id));
    out.insert_or_assign("diagnostics", json::Value(sent.diagnostics));
  }
  return json::Value(std::move(out));
}

std::string normalize_commit_hash(const std::optional<std::string>& text) {
  if (text && text->size() == 40) {
    std::string lower;
    for (const char c : *text) {
      if (c >= '0' && c <= '9') lower += c;
      else if (c >= 'a' && c <= 'f') lower += c;
      else if (c >= 'A' && c <= 'F') lower += static_cast<char>(c - 'A' + 'a');
      else return std::string(40, '0');
    }
    return lower;
  }
  return std::string(40, '0');
}

bool check_feedback_upload_url(std::string_view url, std::string_view api_host) {
  if (url.size() > 16384 || !text::is_valid_utf8(url)) return false;
  std::size_t i = 0;
  while (i < url.size()) {
    const auto c = text::next_utf8_scalar(url, i);
    if (!c) return false;
    const char32_t ch = *c;
    if (ch <= 0x20 || (ch >= 0x7F && ch <= 0xA0) || ch == 0x1680 || (ch >= 0x2000 && ch <= 0x200A) ||
        ch == 0x2028 || ch == 0x2029 || ch == 0x202F || ch == 0x205F || ch == 0x3000 || ch == U'\\') {
      return false;
    }
  }
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return false;
  const std::string_view rest = url.substr(scheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos || authority != api_host) return false;
  const auto parsed = http::parse_url(url);
  if (!parsed || parsed->fragment || !parsed->password.empty() || !parsed->username.empty()) return false;
  return parsed->scheme == "https" && parsed->host == api_host && !parsed->port;
}

std::optional<std::int64_t> parse_retry_after(std::string_view text, std::int64_t now) {
  if (text.empty()) return std::nullopt;
  bool digits = true;
  for (const char c : text) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    std::int64_t seconds = 0;
    for (const char c : text) {
      if (seconds > (max_seconds - (c - '0')) / 10) {
        seconds = max_seconds;
        break;
      }
      seconds = seconds * 10 + (c - '0');
    }
    return saturating_add(now, seconds);
  }
  const auto instant = block_manifest::parse_http_date(text);
  if (!instant) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(*instant).time_since_epoch().count();
}

std::int64_t next_retry_time(std::uint32_t attempt, std::int64_t now, const std::optional<std::string>& retry_after,
                             const std::optional<Upload>& upload) {
  const std::int64_t delay = attempt == 0 ? 60 : attempt == 1 ? 300 : 1800;
  const std::int64_t earliest = saturating_add(now, delay);
  std::int64_t hint = now;
  if (retry_after) {
    if (const auto parsed = parse_retry_after(*retry_after, now)) hint = *parsed;
  }
  std::int64_t next = std::max(earliest, hint);
  if (upload) {
    if (const auto expires = rfc3339_seconds(upload->expires_at)) next = std::min(next, *expires);
  }
  return next;
}

FeedbackSendResult deliver_feedback_entry(const DeliveryContext& c, std::string_view id) {
  auto loaded = load_feedback_record(c.base, id);
  if (!loaded) return fail(loaded.error());
  Record record = std::move(*loaded);
  switch (record.summary.status) {
    case FeedbackDeliveryState::queued: break;
    case FeedbackDeliveryState::sent:
    case FeedbackDeliveryState::without_diagnostics: return FeedbackSendOutcome(sent_outcome(record));
    case FeedbackDeliveryState::discarded: return fail(std::string(discarded_text));
    case FeedbackDeliveryState::failed: return fail(std::string(already_failed_text));
  }
  if (record.summary.feedback_id) return upload_step(c, std::move(record));

  normalize_post(record.post);
  const auto snapshot = c.sessions ? c.sessions->snapshot() : sessions::SessionSnapshot{};
  std::optional<std::string> token;
  ApiClientHandle handle = c.handle;
  if (snapshot.access_token && post_account_matches(record.post, snapshot.account_id) &&
      !record.anonymous_retry_used) {
    token = snapshot.access_token;
    handle = c.handle.attached(c.sessions, snapshot);
  } else {
    auto stripped = strip_feedback_account(c.base, record);
    if (!stripped) return fail(stripped.error());
    record = std::move(*stripped);
    if (record.summary.status != FeedbackDeliveryState::queued) {
      if (record.summary.feedback_id) return FeedbackSendOutcome(sent_outcome(record));
      return fail(std::string(discarded_text));
    }
  }

  for (;;) {
    auto answer = post_feedback_json(handle, record.post, token);
    if (!answer) {
      if (answer.error() == ApiError::network) return schedule_retry(c, std::move(record), std::nullopt);
      return finish_rejected(c, std::move(record));
    }
    const std::uint16_t status = answer->status;
    if (status == 401 && !record.anonymous_retry_used) {
      record.anonymous_retry_used = true;
      auto stripped = strip_feedback_account(c.base, record);
      if (!stripped) return fail(stripped.error());
      record = std::move(*stripped);
      if (record.summary.status != FeedbackDeliveryState::queued) return fail(std::string(discarded_text));
      token.reset();
      handle = c.handle;
      continue;
    }
    if (status == 429 || status >= 500) return schedule_retry(c, std::move(record), answer->retry_after);
    if (status == 403) {
      write_error_line(c, "[feedback] create rejected: HTTP 403");
      return finish_rejected(c, std::move(record));
    }
    if (status != 201) return finish_rejected(c, std::move(record));
    auto created = read_created(answer->body);
    if (!created || !is_feedback_id_text(created->feedback_id)) return finish_rejected(c, std::move(record));
    record.summary.feedback_id = created->feedback_id;
    record.upload = read_optional_upload(created->upload);
    if (auto saved = update_feedback_record(c.base, record); !saved) return fail(saved.error());
    auto reloaded = load_feedback_record(c.base, record.summary.local_id);
    if (!reloaded) return fail(reloaded.error());
    if (reloaded->summary.status == FeedbackDeliveryState::without_diagnostics) {
      return FeedbackSendOutcome(sent_outcome(*reloaded));
    }
    return upload_step(c, std::move(*reloaded));
  }
}

std::int64_t unix_now() {
  return std::chrono::floor<std::chrono::seconds>(platform::wall_now()).time_since_epoch().count();
}

Result<DeliveryPassReport, std::string> run_delivery_pass(const std::filesystem::path& base,
                                                          const std::string& api_base,
                                                          const std::shared_ptr<sessions::Sessions>& sessions,
                                                          const std::function<std::int64_t()>& now,
                                                          std::stop_token stop) {
  const auto due = RIDOD_TRY(due_feedback_ids(base, now()));
  DeliveryPassReport report;
  report.due = due.size();
  if (due.empty()) return report;
  auto handle = build_api_client(api_base);
  if (!handle) return fail(std::string("反馈网络初始化失败"));
  handle->stop = stop;
  for (const auto& id : due) {
    if (stop.stop_requested()) break;
    auto claim = claim_feedback_in_flight(id);
    if (!claim) continue;
    DeliveryContext context{base, *handle, sessions, now(), {}};
    (void)deliver_feedback_entry(context, id);
    ++report.delivered;
  }
  return report;
}

void prepare_feedback_store(const std::optional<std::filesystem::path>& base,
                            const std::optional<std::filesystem::path>& local_base) {
  if (!base || !local_base) return;
  auto ids = recover_feedback_queue(*base);
  if (!ids) return;
  for (const auto& id : *ids) (void)remove_feedback_staging_dir(*local_base, id);
}

void run_feedback_delivery(const DeliveryLoop& loop, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  const auto wait = [&] {
    std::unique_lock lock(mutex);
    (void)wake.wait_for(lock, stop, loop.interval, [] { return false; });
    return !stop.stop_requested();
  };
  while (wait()) {
    auto base = loop.resolve_base();
    if (!base) return;
    (void)run_delivery_pass(*base, loop.api_base, loop.sessions ? loop.sessions() : nullptr, loop.now, stop);
  }
}

}  // namespace ridod::feedback

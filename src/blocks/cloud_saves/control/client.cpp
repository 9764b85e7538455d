/*
 * Turns typed cloud save operations into authorised HTTP calls and their answers into typed
 * records or classified errors. Each operation checks or builds its address and body, then passes
 * a call to a shared runner, which lets the exchange step do the sending and afterwards judges the
 * status. The gate is asked around token fetches and sends and once more before a result is handed
 * out, so work that was overtaken ends as superseded. The token source and gate are callables
 * given at creation, and calls block until the answer is read.
 */
#include "blocks/cloud_saves/control/client.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "commands/cloud_save_auth/retry_after.hpp"

#ifndef RIDOD_CLOUD_BUCKET_HOST
#define RIDOD_CLOUD_BUCKET_HOST "saves.bucket.ridod.invalid"
#endif
#ifndef RIDOD_API_ORIGIN
// Addresses are made by appending "/v1/..." to the origin, so a value defined by the build must
// not end in a slash, or the path would begin with two.
#define RIDOD_API_ORIGIN "https://api.ridod.invalid"
#endif

namespace ridod::cloud_control {
namespace {




// application/x-www-form-urlencoded, as a URL's query serialiser writes it.
std::string form_encoded(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // A plain char may be signed; without the cast, a byte above 0x7F could turn negative and
    // index outside the digit table below.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High half first: byte 0xC3 becomes "%C3", since 0xC3 >> 4 is 12 and 0xC3 & 15 is 3.
      out.push_back(digits[u >> 4]);
      out.push_back(digits[u & 15]);
    }
  }
  return out;
}

// Accepts 1 to 1024 bytes, counted before URL encoding, without control characters. Other bytes
// pass, because the cursor is percent-encoded before it enters the address.
bool is_acceptable_cursor(std::string_view cursor) {
  if (cursor.empty() || cursor.size() > 1024) return false;
  for (std::size_t i = 0; i < cursor.size(); ++i) {
    const auto u = static_cast<unsigned char>(cursor[i]);
    if (u < 0x20 || u == 0x7f) return false;
    // U+0080 to U+009F are encoded as C2 80 .. C2 9F.
    if (u == 0xC2 && i + 1 < cursor.size()) {
      // C2 85 is refused as a control character, while C2 A0, a no-break space, passes.
      const auto next = static_cast<unsigned char>(cursor[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

// Builds the error for an answer the service gave. When the body yields no code, the
// storage-unavailable code stands in, so callers that compare codes still have one to look at.
ControlPlaneError service_error_of(int status, std::string_view body, std::optional<std::uint32_t> retry_after) {
  auto read = read_error_body(body);
  ControlPlaneError error;
  error.kind = ControlErrorClass::service;
  error.status = static_cast<std::uint16_t>(status);
  error.code = read.code ? std::move(*read.code) : std::string(storage_unavailable_code);
  error.details = std::move(read.details);
  error.retry_after_seconds = retry_after;
  return error;
}

}  // namespace

std::string_view control_error_class_name(ControlErrorClass kind) {
  switch (kind) {
    case ControlErrorClass::service: return "Service";
    case ControlErrorClass::not_signed_in: return "NotSignedIn";
    case ControlErrorClass::no_service: return "NoService";
    case ControlErrorClass::superseded: return "Superseded";
    case ControlErrorClass::invalid_request: return "InvalidRequest";
    case ControlErrorClass::network: return "Network";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new class is left without a name.
  return "Network";
}

// The key is written into a header as it stands, so the narrow character set also keeps line
// breaks and spaces out of it.
bool is_idempotency_key(std::string_view key) {
  return key.size() >= 16 && key.size() <= 100 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_';
         });
}

// The key goes unescaped into URL paths, so only ASCII letters and digits are let through. "gta6"
// passes; "GTA6" and "6gta" fail on their first character.
bool is_game_key(std::string_view key) {
  if (key.empty() || key.size() > 32 || !(key.front() >= 'a' && key.front() <= 'z')) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Exactly 32 lowercase hex digits; uppercase is refused. Since ids are joined into the path
// without escaping, this check also keeps "/" and "?" out of the address.
bool is_control_id(std::string_view id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string built_control_origin() { return RIDOD_API_ORIGIN; }
std::string built_bucket_host() { return RIDOD_CLOUD_BUCKET_HOST; }

http::ClientProfile control_client_profile() {
  http::ClientProfile profile;
  profile.user_agent = std::nullopt;
  profile.connect_timeout = std::chrono::seconds(5);
  profile.total_timeout = std::chrono::seconds(45);
  // No redirect is followed, so the bearer token and the idempotency key go only to the address
  // the call was built for.
  profile.max_redirects = 0;
  return profile;
}

// Takes its parts as given. The checks on game key, token source and gate are made in create, so
// code that constructs a client directly must bring values that would pass them.
CloudControlClient::CloudControlClient(std::string game_key, CloudTokenSource tokens, OperationGate gate,
                                       std::string origin, std::shared_ptr<const http::Client> http)
    : game_key_(std::move(game_key)),
      tokens_(std::move(tokens)),
      gate_(std::move(gate)),
      origin_(std::move(origin)),
      http_(std::move(http)) {}

ControlResult<CloudControlClient> CloudControlClient::create(std::string game_key, CloudTokenSource tokens,
                                                             OperationGate gate, std::string origin) {
  // An unset token source or gate is refused here because exchange calls both without testing
  // them.
  if (!is_game_key(game_key) || !tokens || !gate) return fail(ControlPlaneError::of(ControlErrorClass::invalid_request));
  auto http = http::Client::create(control_client_profile());
  if (!http) return fail(ControlPlaneError::of(ControlErrorClass::network));
  return CloudControlClient(std::move(game_key), std::move(tokens), std::move(gate), std::move(origin),
                            std::make_shared<const http::Client>(std::move(*http)));
}

// Only the id is checked. The collection and the extra segments are joined unescaped, so they must
// be fixed path words: "uploads" with {"parts", "sign"} ends in "/uploads/<id>/parts/sign".
ControlResult<std::string> CloudControlClient::item_url(std::string_view collection, std::string_view id,
                                                        std::initializer_list<std::string_view> extra) const {
  if (!is_control_id(id)) return fail(ControlPlaneError::of(ControlErrorClass::invalid_request));
  std::string url = origin_ + "/v1/save-backups/games/" + game_key_ + "/" + std::string(collection) + "/" +
                    std::string(id);
  for (const auto segment : extra) url += "/" + std::string(segment);
  return url;
}

// Sends the call once, and a second time only after a 401, with a newly requested token. A second
// 401 is not retried but returned as an ordinary answer, which run then reports as a service
// error.
ControlResult<CloudControlClient::Answer> CloudControlClient::exchange(const Call& call) const {
  const auto superseded = [] { return fail(ControlPlaneError::of(ControlErrorClass::superseded)); };
  if (call.key && !is_idempotency_key(*call.key)) return fail(ControlPlaneError::of(ControlErrorClass::invalid_request));
  // Holds everything except the authorisation header. Both attempts are copied from it, so the
  // repeat carries the same idempotency key and body and differs only in its token.
  http::Request kept;
  kept.method = call.method;
  kept.url = call.url;
  if (call.key) kept.headers.push_back({"Idempotency-Key", *call.key});
  if (call.body) kept.headers.push_back({"Content-Type", "application/json"});
  kept.headers.push_back({"Accept", "application/json"});
  kept.headers.push_back({"Cache-Control", "no-store"});
  if (call.body) kept.body = *call.body;
  kept.body_cap = control_answer_cap;

  const auto send = [&](const std::string& token) -> ControlResult<http::Response> {
    http::Request copy = kept;
    copy.headers.push_back({"Authorization", "Bearer " + token});
    auto sent = http_->send_blocking(std::move(copy));
    if (!sent) return fail(ControlPlaneError::of(ControlErrorClass::network));
    return std::move(*sent);
  };

  // The gate is asked again after the token arrives, because the operation may have been overtaken
  // while the token was being fetched; nothing is sent in that case.
  if (!gate_()) return superseded();
  auto token = tokens_(false);
  if (!token) return fail(std::move(token).error());
  if (!gate_()) return superseded();
  auto response = send(*token);
  if (!response) return fail(std::move(response).error());
  if (!gate_()) return superseded();
  if (response->status() == 401) {
    if (!gate_()) return superseded();
    // True is passed only here, after the service has turned down the token obtained with false.
    auto fresh = tokens_(true);
    if (!fresh) return fail(std::move(fresh).error());
    if (!gate_()) return superseded();
    response = send(*fresh);
    if (!response) return fail(std::move(response).error());
  }
  Answer answer;
  answer.status = response->status();
  answer.retry_after = cloud_save_auth::retry_after_seconds_now(response->header("Retry-After"));
  // A body that cannot be read, or one above the cap, becomes a network error even though a status
  // has already arrived.
  auto body = response->read_all_blocking();
  if (!body) return fail(ControlPlaneError::of(ControlErrorClass::network));
  if (body->size() > control_answer_cap) return fail(ControlPlaneError::of(ControlErrorClass::network));
  answer.body = std::move(*body);
  return answer;
}

// Maps an answer to a result: 2xx goes through the reader, 404 is split in two, and any other
// status becomes a service error. T must be named by the caller, while the reader's type is
// deduced.
template <class T, class Reader>
ControlResult<T> CloudControlClient::run(const Call& call, Reader read) const {
  auto answer = exchange(call);
  if (!answer) return fail(std::move(answer).error());
  // This value stays when a 2xx body is not accepted by the reader. A network error therefore does
  // not prove that the service left the request undone.
  ControlResult<T> result = fail(ControlPlaneError::of(ControlErrorClass::network));
  if (answer->status >= 200 && answer->status <= 299) {
    auto record = read(answer->body);
    if (record) result = std::move(*record);
  } else if (answer->status == 404) {
    // A 404 counts as the service's own answer only if its body is a JSON object with the
    // not-found code. Anything else, such as an HTML page from a server without this route,
    // becomes no_service, which backup uploads may retry.
    auto value = json::from_text<json::Value>(answer->body);
    const json::Value* code = value && value->is_object() ? value->as_object().find("code") : nullptr;
    if (code && code->is_string() && code->as_string() == not_found_code) {
      result = fail(service_error_of(answer->status, answer->body, answer->retry_after));
    } else {
      result = fail(ControlPlaneError::of(ControlErrorClass::no_service));
    }
  } else {
    result = fail(service_error_of(answer->status, answer->body, answer->retry_after));
  }
  // An answer that arrives after the operation moved on is dropped.
  if (!gate_()) return fail(ControlPlaneError::of(ControlErrorClass::superseded));
  return result;
}

ControlResult<UploadPlan> CloudControlClient::create_upload(const CloudUploadRequest& request,
                                                            std::string_view key) const {
  // A request the writer refuses ends here, before the gate or the token source is asked.
  auto body = write_upload_request(request);
  if (!body) return fail(ControlPlaneError::of(ControlErrorClass::invalid_request));
  // There is no upload id yet, so the address is built directly instead of through item_url; the
  // game key in it was checked in create.
  Call call{"POST", origin_ + "/v1/save-backups/games/" + game_key_ + "/uploads", std::string(key), std::move(*body)};
  return run<UploadPlan>(call, read_upload_plan_answer);
}

ControlResult<SignedParts> CloudControlClient::sign_upload_parts(std::string_view upload_id,
                                                                 const std::vector<PartDigest>& parts,
                                                                 std::string_view key) const {
  // One call signs 1 to 8 parts, so an upload with 20 parts needs at least three calls.
  if (parts.empty() || parts.size() > 8) return fail(ControlPlaneError::of(ControlErrorClass::invalid_request));
  auto url = item_url("uploads", upload_id, {"parts", "sign"});
  if (!url) return fail(std::move(url).error());
  Call call{"POST", std::move(*url), std::string(key), write_sign_parts_request(SignPartsRequest{parts})};
  return run<SignedParts>(call, read_signed_parts_answer);
}

// Sent without an idempotency key, as it only reads; the POST and DELETE calls here all carry one.
ControlResult<UploadStatus> CloudControlClient::get_upload_status(std::string_view upload_id) const {
  auto url = item_url("uploads", upload_id, {});
  if (!url) return fail(std::move(url).error());
  return run<UploadStatus>(Call{"GET", std::move(*url), std::nullopt, std::nullopt}, read_upload_status_answer);
}

ControlResult<UploadStatus> CloudControlClient::cancel_upload(std::string_view upload_id, std::string_view key) const {
  auto url = item_url("uploads", upload_id, {});
  if (!url) return fail(std::move(url).error());
  // The key is passed even when empty, and exchange then refuses it as invalid_request instead of
  // sending the call without the header.
  return run<UploadStatus>(Call{"DELETE", std::move(*url), std::string(key), std::nullopt}, read_upload_status_answer);
}

ControlResult<UploadResult> CloudControlClient::complete_upload(std::string_view upload_id,
                                                                const CloudUploadCheck& check,
                                                                std::string_view key) const {
  auto url = item_url("uploads", upload_id, {"complete"});
  if (!url) return fail(std::move(url).error());
  return run<UploadResult>(Call{"POST", std::move(*url), std::string(key), write_upload_check(check)},
                           read_upload_result_answer);
}

// Takes the backup's id, whereas resume_download takes the download's id. Both read the same kind
// of plan, so a caller can handle a resumed download like a new one.
ControlResult<DownloadPlan> CloudControlClient::request_download(std::string_view backup_id,
                                                                 std::string_view key) const {
  auto url = item_url("snapshots", backup_id, {"downloads"});
  if (!url) return fail(std::move(url).error());
  return run<DownloadPlan>(Call{"POST", std::move(*url), std::string(key), std::nullopt}, read_download_plan_answer);
}

ControlResult<DownloadPlan> CloudControlClient::resume_download(std::string_view download_id,
                                                                std::uint64_t received_bytes,
                                                                std::string_view key) const {
  auto url = item_url("downloads", download_id, {"resume"});
  if (!url) return fail(std::move(url).error());
  // The byte count is sent as the caller gives it, so it must match what the caller really holds.
  return run<DownloadPlan>(Call{"POST", std::move(*url), std::string(key),
                                write_download_resume_request(DownloadResumeRequest{received_bytes})},
                           read_download_plan_answer);
}

ControlResult<DeletedSnapshot> CloudControlClient::delete_snapshot(std::string_view backup_id,
                                                                   std::string_view key) const {
  auto url = item_url("snapshots", backup_id, {});
  if (!url) return fail(std::move(url).error());
  return run<DeletedSnapshot>(Call{"DELETE", std::move(*url), std::string(key), std::nullopt},
                              read_deleted_snapshot_answer);
}

// Takes the same backup id as delete_snapshot and answers with the catalog item, so the caller can
// show the entry again without listing anew.
ControlResult<CatalogItem> CloudControlClient::undo_delete_snapshot(std::string_view backup_id,
                                                                    std::string_view key) const {
  auto url = item_url("snapshots", backup_id, {"undo-delete"});
  if (!url) return fail(std::move(url).error());
  return run<CatalogItem>(Call{"POST", std::move(*url), std::string(key), std::nullopt}, read_catalog_item_answer);
}

// Fetches a single page; going through further pages is up to the caller, who passes a cursor for
// each.
ControlResult<CatalogPage> CloudControlClient::list_snapshots(bool trash, const std::optional<std::string>& cursor) const {
  if (cursor && !is_acceptable_cursor(*cursor)) return fail(ControlPlaneError::of(ControlErrorClass::invalid_request));
  // Here the game is a query parameter and not part of the path, unlike in the other calls.
  std::string url = origin_ + "/v1/save-backups/snapshots?gameKey=" + form_encoded(game_key_);
  if (trash) url += "&view=trash";
  // Encoding keeps the cursor one parameter: "a b+c" is sent as "a+b%2Bc", and an "&" inside it
  // cannot start another.
  if (cursor) url += "&cursor=" + form_encoded(*cursor);
  return run<CatalogPage>(Call{"GET", std::move(url), std::nullopt, std::nullopt}, read_catalog_page_answer);
}

}  // namespace ridod::cloud_control

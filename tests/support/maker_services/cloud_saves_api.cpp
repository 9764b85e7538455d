/*
 * Plays the cloud save service for tests: it issues short-lived credentials, answers the control
 * calls for uploads, snapshots and downloads, and, once an object store is attached, fronts the
 * bucket by relaying bytes to that store. Routes grow with the data: serve() adds the fixed ones,
 * creating an upload adds its own, completing it adds the snapshot's, and asking for a download
 * adds its resume address. Shared state sits behind one mutex; helpers ending in _locked, and
 * store_call(), run with it already held. serve() has to come before anything that registers a
 * route, and use_object_store() before the uploads whose bytes are to be kept.
 */
#include "support/maker_services/cloud_saves_api.hpp"

#include <chrono>

#include "core/crypto/digests.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/json.hpp"
#include "support/maker_services/maker_services.hpp"

namespace ridod::testing::maker {
namespace {

// Wall-clock seconds since the Unix epoch, the unit of the expiry that credentials() hands out and
// control() checks. A steady clock would not do, because the value is also sent to the client as
// expiresAt.
std::int64_t stand_in_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Reply cloud_json(int status, const json::Value& body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = json::to_text(body);
  return r;
}

// Errors carry their code at the top level of the body, while successes are wrapped in "data" by
// cloud_data(), so a client can tell the two apart by shape as well as by status.
Reply cloud_error(int status, std::string_view code) {
  json::Object body;
  body.insert_or_assign("code", json::Value(std::string(code)));
  return cloud_json(status, json::Value(std::move(body)));
}

Reply cloud_data(json::Object data) {
  json::Object envelope;
  envelope.insert_or_assign("data", json::Value(std::move(data)));
  return cloud_json(200, json::Value(std::move(envelope)));
}

// Text that is not JSON and JSON that is not an object, such as [1], both come back as nullopt, so
// callers need a single check. The result must outlive any pointer that find() returns into it.
std::optional<json::Object> body_object(const ServedRequest& request) {
  auto value = json::from_text<json::Value>(request.body);
  if (!value || !value->is_object()) return std::nullopt;
  return value->as_object();
}

// A missing member and one of another kind look the same to the caller: a quoted "5" is text and
// gives nullopt, not 5.
std::optional<std::uint64_t> unsigned_member(const json::Object& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr || v->kind() != json::Kind::unsigned_int) return std::nullopt;
  return v->as_unsigned();
}

// An empty string counts as present. That is why create_upload() takes an empty note, and why
// complete_upload() has to test crc64 for emptiness itself.
std::optional<std::string> text_member(const json::Object& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// The public view of a snapshot, used both for listings and as the base of the completion answer.
// The store's object key is left out, so a client reaches the bytes through a download plan.
json::Object snapshot_object(const CloudSavesStandIn::Snapshot& s) {
  json::Object o;
  o.insert_or_assign("backupId", json::Value(s.backup_id));
  o.insert_or_assign("gameKey", json::Value(s.game_key));
  o.insert_or_assign("archiveKind", json::Value(s.archive_kind));
  o.insert_or_assign("createdAt", json::Value(s.created_at));
  o.insert_or_assign("sizeBytes", json::Value(s.size_bytes));
  o.insert_or_assign("sha256", json::Value(s.sha256));
  o.insert_or_assign("origin", json::Value(s.origin));
  o.insert_or_assign("note", json::Value(s.note));
  o.insert_or_assign("format", json::Value("zip"));
  o.insert_or_assign("state", json::Value(s.state));
  o.insert_or_assign("pinned", json::Value(false));
  o.insert_or_assign("stateVersion", json::Value(s.state_version));
  // The dates are constants, so answers do not depend on when a test runs. delete_snapshot() sends
  // the same undoUntil, and the two must stay equal for a listing to agree with the deletion's
  // answer.
  if (s.state == "deletePending") {
    o.insert_or_assign("deletedAt", json::Value("2026-01-03T00:00:00Z"));
    o.insert_or_assign("undoUntil", json::Value("2026-02-03T00:00:00Z"));
  }
  return o;
}

// One upload has two shapes. Without parts it is the answer to creation, which tells the client
// how to cut the file; with parts it is the answer to a status read or a cancel, which tells it
// what has arrived.
json::Object upload_object(const CloudSavesStandIn::Upload& u, bool with_parts) {
  json::Object o;
  o.insert_or_assign("uploadId", json::Value(u.upload_id));
  o.insert_or_assign("state", json::Value(u.state));
  if (with_parts) {
    json::Array parts;
    // The numbers keep the order of u.received, which put_part() fills as parts arrive, so they
    // need not be ascending.
    for (auto n : u.received) parts.emplace_back(json::Value(static_cast<std::uint64_t>(n)));
    o.insert_or_assign("receivedPartNumbers", json::Value(std::move(parts)));
    // The backup id is set by complete_upload(), so its presence shows that the upload has become
    // a snapshot.
    if (u.backup_id) o.insert_or_assign("backupId", json::Value(*u.backup_id));
  } else {
    o.insert_or_assign("partSizeBytes", json::Value(u.part_size));
    o.insert_or_assign("partCount", json::Value(static_cast<std::uint64_t>(u.part_count)));
  }
  return o;
}

// Capital digits are refused as well as wrong lengths. The digest is later compared as plain text,
// so accepting two spellings of one hash would make equal digests look different.
bool is_lower_hex_text(std::string_view text, std::size_t size) {
  if (text.size() != size) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

void CloudSavesStandIn::serve(TestHttpsServer& server, std::string_view session_bearer, std::string bucket_host) {
  {
    // These fields are filled before the first route is added, because a request may arrive as
    // soon as its route exists and the handlers read them.
    std::lock_guard lock(mutex_);
    server_ = &server;
    session_bearer_ = std::string(session_bearer);
    bucket_host_ = std::move(bucket_host);
  }
  server.handle(std::string(credentials_path), [this](const ServedRequest& r) { return credentials(r); });
  const std::string games = std::string(control_base) + "/games/";
  // The game is captured by value, since the handler outlives the loop variable. Creation is
  // keyed, so a client that repeats a request after losing the answer gets the first upload back
  // instead of a second one.
  for (const std::string game : {"gta6", "pbz"}) {
    server.handle(games + game + "/uploads", [this, game](const ServedRequest& r) {
      return control(r, [this, game](const ServedRequest& q) { return create_upload(q, game); }, true);
    });
  }
  server.handle("/__maker/cloud-saves", [this](const ServedRequest& r) { return control_address(r); });
  // Listing changes nothing, so it passes false and needs no Idempotency-Key.
  server.handle(std::string(control_base) + "/snapshots",
                [this](const ServedRequest& r) { return control(r, [this](const ServedRequest& q) { return list(q); }, false); });
}

// Queued replies are used once each, oldest first. credentials() takes one before it looks at the
// request, so even a malformed request receives it.
void CloudSavesStandIn::queue_credential_reply(Reply reply) {
  std::lock_guard lock(mutex_);
  credential_replies_.push_back(std::move(reply));
}
// This queue is shared by the routes that go through control(): the next such request takes the
// reply, whatever its operation and before its credential is checked.
void CloudSavesStandIn::queue_control_reply(Reply reply) {
  std::lock_guard lock(mutex_);
  control_replies_.push_back(std::move(reply));
}
// Applies to uploads created from now on, as each upload keeps the part size it was created with.
// The size must be at least 1, because create_upload() divides by it.
void CloudSavesStandIn::set_part_size(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  part_size_ = bytes;
}
// Read anew for each listing. It must be at least 1: with zero, a page would hold nothing and its
// cursor would point back to the same place.
void CloudSavesStandIn::set_page_size(std::size_t items) {
  std::lock_guard lock(mutex_);
  page_size_ = items;
}
// Affects credentials issued later; those already out keep their expiry. A lifetime of zero gives
// a credential that is already expired, since control() wants the expiry to be later than now.
void CloudSavesStandIn::set_credential_lifetime(std::int64_t seconds) {
  std::lock_guard lock(mutex_);
  credential_lifetime_ = seconds;
}
// Changes only what a status read reports. The ETags are left alone, so whether complete_upload()
// finds all its parts does not change. An unknown id is ignored.
void CloudSavesStandIn::set_received_parts(const std::string& upload_id, std::vector<std::uint32_t> parts) {
  std::lock_guard lock(mutex_);
  if (auto it = uploads_.find(upload_id); it != uploads_.end()) it->second.received = std::move(parts);
}
// The routes are registered first because the ids are read from the snapshot, which the push then
// moves from. A snapshot added without an object key can be listed and planned for download, but
// get_object() answers 404 for its bytes.
void CloudSavesStandIn::add_snapshot(Snapshot snapshot) {
  std::lock_guard lock(mutex_);
  register_snapshot_locked(snapshot.backup_id, snapshot.game_key);
  snapshots_.push_back(std::move(snapshot));
}
// The limit is tested against this call's count alone; snapshots already present are not added to
// it. On false nothing has been added.
bool CloudSavesStandIn::seed_snapshots(const std::string& game, std::size_t count) {
  if (count > max_snapshots_per_kind) return false;
  for (std::size_t n = 0; n < count; ++n) {
    Snapshot s;
    {
      // The lock covers just the id, because add_snapshot() takes the mutex itself.
      std::lock_guard lock(mutex_);
      s.backup_id = next_id_locked("snapshot");
    }
    s.game_key = game;
    // Sizes differ by position, 4096 for the first, 8192 for the second, so a test can tell
    // entries apart. There are no real bytes behind them, so the digest is made from the id, which
    // keeps it well formed and different for each.
    s.size_bytes = 4096 * (n + 1);
    s.sha256 = crypto::sha256_hex(s.backup_id);
    s.origin = "auto";
    s.note = "ridod:automatic-save:v1";
    // Newest first in the order they were made: day 28 back to day 19 at
    // the most (the cap keeps the day two digits long).
    s.created_at = "2026-01-" + std::to_string(28 - n) + "T03:04:05Z";
    add_snapshot(std::move(s));
  }
  return true;
}
// Counts credentials, not requests: one request that names the tool twice adds two.
std::uint64_t CloudSavesStandIn::credentials_issued() const {
  std::lock_guard lock(mutex_);
  return issued_;
}
// Cancelled and completed uploads stay in the map and are counted. Refused creations and replayed
// answers add nothing.
std::uint64_t CloudSavesStandIn::uploads_created() const {
  std::lock_guard lock(mutex_);
  return uploads_.size();
}
// Returns a copy, so a test can inspect it after the lock is gone while requests go on changing
// the original.
std::optional<CloudSavesStandIn::Upload> CloudSavesStandIn::upload(const std::string& upload_id) const {
  std::lock_guard lock(mutex_);
  auto it = uploads_.find(upload_id);
  if (it == uploads_.end()) return std::nullopt;
  return it->second;
}
std::vector<CloudSavesStandIn::Snapshot> CloudSavesStandIn::snapshots() const {
  std::lock_guard lock(mutex_);
  return snapshots_;
}

// All kinds share one counter, and the id is the first 32 hex digits of a hash of kind and count.
// When the counter reaches 3 for a download, "download3" is hashed. The same sequence of calls
// therefore gives the same ids in every run.
std::string CloudSavesStandIn::next_id_locked(std::string_view kind) {
  return crypto::sha256_hex(std::string(kind) + std::to_string(++ids_)).substr(0, 32);
}

Reply CloudSavesStandIn::credentials(const ServedRequest& request) {
  std::lock_guard lock(mutex_);
  if (!credential_replies_.empty()) {
    Reply r = std::move(credential_replies_.front());
    credential_replies_.pop_front();
    return r;
  }
  if (request.method != "POST") return cloud_error(405, "METHOD_NOT_ALLOWED");
  // A missing header compares unequal to the expected text, so it is refused in the same way as a
  // wrong one.
  if (request.header("Authorization") != session_bearer_) return cloud_error(401, "UNAUTHORIZED");
  if (request.header("X-RIDOD-Client") != std::optional<std::string>("desktop/2.10.4")) {
    return cloud_error(400, "CLIENT_REQUIRED");
  }
  auto body = body_object(request);
  const json::Value* tools = body ? body->find("tools") : nullptr;
  // A missing or unreadable body, a missing member and a member that is not an array all end here.
  // An empty array passes and is answered with an empty list.
  if (tools == nullptr || !tools->is_array()) return cloud_error(400, "INVALID_REQUEST");
  json::Array issued;
  for (const auto& tool : tools->as_array()) {
    // Names that are not known here are skipped, not refused, so a request that names nothing else
    // gets a 200 with no credentials in it.
    if (!tool.is_string() || tool.as_string() != "lanternhall-save-backup") continue;
    const auto n = ++issued_;
    // The running number makes each credential different, which matters because credentials_ is
    // keyed by the text: equal ones would share a single expiry.
    std::string credential = "eyJhbGciOiJFZERTQSJ9.eyJzdWIiOiI" + std::to_string(n) + "In0.c2ln" + std::to_string(n);
    const auto expires = stand_in_now() + credential_lifetime_;
    credentials_[credential] = expires;
    json::Object ticket;
    ticket.insert_or_assign("aud", json::Value("lanternhall-save-backup"));
    ticket.insert_or_assign("credential", json::Value(credential));
    ticket.insert_or_assign("expiresAt", json::Value(static_cast<std::uint64_t>(expires)));
    issued.emplace_back(json::Value(std::move(ticket)));
  }
  json::Object data;
  data.insert_or_assign("credentials", json::Value(std::move(issued)));
  return cloud_data(std::move(data));
}

// The common gate in front of the control operations. In order: a queued reply, the credential
// check, then for keyed calls the replay lookup; after those the operation runs, and its success
// is remembered under the key.
Reply CloudSavesStandIn::control(const ServedRequest& request,
                                 const std::function<Reply(const ServedRequest&)>& operation, bool keyed) {
  std::string replay_key;
  {
    std::lock_guard lock(mutex_);
    // A queued reply leaves before anything is remembered, so a client that gets a queued 503 and
    // retries with the same key has its operation carried out then.
    if (!control_replies_.empty()) {
      Reply r = std::move(control_replies_.front());
      control_replies_.pop_front();
      return r;
    }
    const auto auth = request.header("Authorization");
    const std::string prefix = "Bearer ";
    bool live = false;
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    if (auth && auth->rfind(prefix, 0) == 0) {
      auto it = credentials_.find(auth->substr(prefix.size()));
      // The comparison is strict: a credential whose expiry equals the current second no longer
      // counts as live.
      live = it != credentials_.end() && it->second > stand_in_now();
    }
    if (!live) return cloud_error(401, "CREDENTIAL_INVALID");
    if (keyed) {
      const auto key = request.header("Idempotency-Key");
      if (!key) return cloud_error(400, "IDEMPOTENCY_KEY_REQUIRED");
      // Method and path are part of the lookup key, so one Idempotency-Key value used on two
      // different routes names two separate operations.
      replay_key = request.method + " " + request.path + " " + *key;
      if (auto it = replays_.find(replay_key); it != replays_.end()) {
        // The same key with another body is a conflict. With the same body the stored answer is
        // returned and the operation is not run again, so a repeated completion does not create a
        // second snapshot.
        if (it->second.first != request.body) return cloud_error(409, "IDEMPOTENCY_KEY_REUSED");
        return it->second.second;
      }
    }
  }
  // Called with the mutex released, because the operations lock it themselves.
  Reply reply = operation(request);
  // Failures are not remembered. An operation that ended in 503 or 409 can be tried again under
  // the same key and is then evaluated afresh.
  if (keyed && reply.status >= 200 && reply.status < 300) {
    std::lock_guard lock(mutex_);
    replays_.emplace(replay_key, std::make_pair(request.body, reply));
  }
  return reply;
}

// Adds the status, signing and completion addresses of one upload. The handlers hold the id and
// not a reference to the upload, so they look it up under the lock on each request.
void CloudSavesStandIn::register_upload_locked(const std::string& upload_id, const std::string& game) {
  (void)game;
  const std::string base = std::string(control_base) + "/games/" + game + "/uploads/" + upload_id;
  server_->handle(base, [this, upload_id](const ServedRequest& r) {
    // Status and cancel share one address and the method decides between them. DELETE changes
    // state and so needs an Idempotency-Key; a status read does not.
    const bool cancel = r.method == "DELETE";
    return control(r, [this, upload_id, cancel](const ServedRequest&) { return upload_status(upload_id, cancel); },
                   cancel);
  });
  server_->handle(base + "/parts/sign", [this, upload_id](const ServedRequest& r) {
    return control(r, [this, upload_id](const ServedRequest& q) { return sign_parts(q, upload_id); }, true);
  });
  server_->handle(base + "/complete", [this, upload_id](const ServedRequest& r) {
    return control(r, [this, upload_id](const ServedRequest& q) { return complete_upload(q, upload_id); }, true);
  });
}

void CloudSavesStandIn::register_snapshot_locked(const std::string& backup_id, const std::string& game) {
  // Without a store there are no bytes to serve, so no object address is added. This is decided
  // once, at registration, so attaching a store later does not give earlier snapshots an address.
  // The path uses the backup id, as the address in a download plan does, while the object in the
  // store is named after the upload.
  if (store_) {
    server_->handle("/" + game + "/" + backup_id,
                    [this, backup_id](const ServedRequest& r) { return get_object(r, backup_id); });
  }
  const std::string base = std::string(control_base) + "/games/" + game + "/snapshots/" + backup_id;
  server_->handle(base, [this, backup_id](const ServedRequest& r) {
    return control(r, [this, backup_id](const ServedRequest&) { return delete_snapshot(backup_id, false); }, true);
  });
  server_->handle(base + "/undo-delete", [this, backup_id](const ServedRequest& r) {
    return control(r, [this, backup_id](const ServedRequest&) { return delete_snapshot(backup_id, true); }, true);
  });
  // Passing no starting offset asks for a fresh download with an id of its own; resumes come in
  // through the address that request_download() adds.
  server_->handle(base + "/downloads", [this, backup_id](const ServedRequest& r) {
    return control(r, [this, backup_id](const ServedRequest&) { return request_download(backup_id, std::nullopt); },
                   true);
  });
}

Reply CloudSavesStandIn::create_upload(const ServedRequest& request, const std::string& game) {
  if (request.method != "POST") return cloud_error(405, "METHOD_NOT_ALLOWED");
  auto body = body_object(request);
  if (!body) return cloud_error(400, "BACKUP_INPUT_INVALID");
  const auto size = unsigned_member(*body, "sizeBytes");
  const auto sha = text_member(*body, "sha256");
  const auto format = text_member(*body, "format");
  const auto origin = text_member(*body, "origin");
  const auto note = text_member(*body, "note");
  // A size of zero is refused, which guarantees at least one part further on. The note must be
  // there but may be empty.
  if (!size || *size == 0 || !sha || !is_lower_hex_text(*sha, 64) || format != std::optional<std::string>("zip") ||
      !origin || (*origin != "auto" && *origin != "manual") || !note) {
    return cloud_error(400, "BACKUP_INPUT_INVALID");
  }
  std::lock_guard lock(mutex_);
  // A file of exactly the maximum size is accepted.
  if (*size > max_object_bytes_) {
    auto r = cloud_error(413, "BACKUP_TOO_LARGE");
    // The body is replaced to add the limit as a detail; the status and Content-Type set by
    // cloud_error() stay.
    r.body = R"({"code":"BACKUP_TOO_LARGE","details":{"maxObjectBytes":)" + std::to_string(max_object_bytes_) + "}}";
    return r;
  }
  Upload u;
  u.upload_id = next_id_locked("upload");
  u.game_key = game;
  u.size_bytes = *size;
  u.sha256 = *sha;
  u.part_size = part_size_;
  // Division rounded up. With 10 bytes and a part size of 4, (10 + 3) / 4 gives 3 parts of 4, 4
  // and 2 bytes; with 8 bytes, 11 / 4 gives 2 full parts and no empty third.
  u.part_count = static_cast<std::uint32_t>((*size + part_size_ - 1) / part_size_);
  u.origin = *origin;
  u.note = *note;
  // The store's own multipart upload is opened before any route or entry is made, so when the
  // store fails the client gets 503 and no half-made upload is left in uploads_.
  if (store_) {
    auto started = store_call("POST", "/" + store_bucket_ + "/" + game + "/" + u.upload_id + "?uploads", {});
    const auto begin = started ? started->body.find("<UploadId>") : std::string::npos;
    const auto end = started ? started->body.find("</UploadId>") : std::string::npos;
    if (!started || started->status != 200 || begin == std::string::npos || end == std::string::npos) {
      return cloud_error(503, "BACKUP_STORAGE_UNAVAILABLE");
    }
    // The 10 skipped characters are the length of the opening <UploadId> tag, so what remains is
    // the text between the tags.
    u.store_upload_id = started->body.substr(begin + 10, end - begin - 10);
    // Parts go to the bucket address and not through control(), so they carry no bearer
    // credential; put_part() checks the signature from the signed address instead.
    server_->handle("/" + game + "/" + u.upload_id,
                    [this, id = u.upload_id](const ServedRequest& r) { return put_part(r, id); });
  }
  // The routes exist before the entry does, but the mutex is held until this method returns, so a
  // handler that looks the id up has to wait until the entry is in place.
  register_upload_locked(u.upload_id, game);
  // Built before the upload is moved into the map, since the move empties it.
  auto answer = cloud_data(upload_object(u, false));
  uploads_.emplace(u.upload_id, std::move(u));
  return answer;
}

Reply CloudSavesStandIn::sign_parts(const ServedRequest& request, const std::string& upload_id) {
  if (request.method != "POST") return cloud_error(405, "METHOD_NOT_ALLOWED");
  auto body = body_object(request);
  const json::Value* parts = body ? body->find("parts") : nullptr;
  // One request may ask for 1 to 8 parts, so a longer upload has to be signed in several rounds.
  if (parts == nullptr || !parts->is_array() || parts->as_array().empty() || parts->as_array().size() > 8) {
    return cloud_error(400, "BACKUP_INPUT_INVALID");
  }
  std::lock_guard lock(mutex_);
  // at() finds the entry because this route is added only for uploads that are created, and
  // entries are not removed from uploads_.
  const auto& u = uploads_.at(upload_id);
  if (u.state != "uploading") return cloud_error(409, "BACKUP_STATE_CONFLICT");
  json::Array signed_parts;
  for (const auto& part : parts->as_array()) {
    // One bad entry refuses the whole request, including parts already worked out before it.
    if (!part.is_object()) return cloud_error(400, "BACKUP_INPUT_INVALID");
    const auto number = unsigned_member(part.as_object(), "partNumber");
    const auto md5 = text_member(part.as_object(), "contentMd5");
    // An MD5 digest is 16 bytes, which Base64 writes as 24 characters. Part numbers start at 1 and
    // end at the part count.
    if (!number || *number < 1 || *number > u.part_count || !md5 || md5->size() != 24) {
      return cloud_error(400, "BACKUP_INPUT_INVALID");
    }
    // The last part may be short. For 10 bytes in parts of 4, part 3 begins at 8 and its length is
    // the smaller of 4 and 2, which is 2.
    const auto begin = (*number - 1) * u.part_size;
    const auto length = std::min(u.part_size, u.size_bytes - begin);
    json::Object headers;
    headers.insert_or_assign("Content-MD5", json::Value(*md5));
    headers.insert_or_assign("Content-Length", json::Value(std::to_string(length)));
    json::Object entry;
    entry.insert_or_assign("partNumber", json::Value(*number));
    // The signature is the first 16 hex digits of a hash over the upload id and the part's MD5.
    // put_part() computes it again from the Content-MD5 header it receives, so both places must
    // build it alike, and the address works only with the digest it was signed for.
    entry.insert_or_assign("url", json::Value("https://" + bucket_host_ + "/" + u.game_key + "/" + upload_id +
                                              "?partNumber=" + std::to_string(*number) + "&X-Signature=" +
                                              crypto::sha256_hex(upload_id + *md5).substr(0, 16)));
    entry.insert_or_assign("headers", json::Value(std::move(headers)));
    signed_parts.emplace_back(json::Value(std::move(entry)));
  }
  json::Object data;
  data.insert_or_assign("parts", json::Value(std::move(signed_parts)));
  return cloud_data(std::move(data));
}

Reply CloudSavesStandIn::upload_status(const std::string& upload_id, bool cancel) {
  std::lock_guard lock(mutex_);
  auto& u = uploads_.at(upload_id);
  // Cancelling changes the state and nothing else: sign_parts() then refuses new addresses, while
  // the entry remains, so later status reads still get an answer. The store is not told.
  if (cancel) u.state = "canceled";
  return cloud_data(upload_object(u, true));
}

Reply CloudSavesStandIn::complete_upload(const ServedRequest& request, const std::string& upload_id) {
  if (request.method != "POST") return cloud_error(405, "METHOD_NOT_ALLOWED");
  auto body = body_object(request);
  if (!body) return cloud_error(400, "BACKUP_INPUT_INVALID");
  std::lock_guard lock(mutex_);
  auto& u = uploads_.at(upload_id);
  const auto crc = text_member(*body, "crc64");
  // Comparing optionals lets a missing or mistyped member fail like a wrong value. The CRC can
  // only be tested for presence here; its value is checked against the stored bytes, which needs a
  // store.
  if (unsigned_member(*body, "sizeBytes") != std::optional<std::uint64_t>(u.size_bytes) ||
      text_member(*body, "sha256") != std::optional<std::string>(u.sha256) || !crc || crc->empty()) {
    return cloud_error(409, "BACKUP_SIZE_MISMATCH");
  }
  std::string object_key;
  if (store_) {
    object_key = u.game_key + "/" + upload_id;
    std::string parts = "<CompleteMultipartUpload>";
    // Each part from 1 to the part count needs the ETag recorded when it was stored. The first gap
    // ends the attempt with 409 before the store is asked to join anything, so the client can send
    // the missing part and complete again.
    for (std::uint32_t n = 1; n <= u.part_count; ++n) {
      auto it = u.etags.find(n);
      if (it == u.etags.end()) return cloud_error(409, "BACKUP_UPLOAD_INCOMPLETE");
      parts += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + it->second + "</ETag></Part>";
    }
    parts += "</CompleteMultipartUpload>";
    auto done = store_call("POST", "/" + store_bucket_ + "/" + object_key + "?uploadId=" + u.store_upload_id,
                           std::move(parts), {{"Content-Type", "application/xml"}});
    if (!done || done->status != 200) return cloud_error(503, "BACKUP_STORAGE_UNAVAILABLE");
    // The joined object is read back, so the check covers the bytes as the store holds them and
    // not merely what the client claimed. The client's CRC-64 is decimal text, hence the
    // conversion before comparing.
    auto stored = store_digest("/" + store_bucket_ + "/" + object_key);
    if (!stored) return cloud_error(503, "BACKUP_STORAGE_UNAVAILABLE");
    if (stored->size != u.size_bytes || stored->sha256 != u.sha256 || *crc != std::to_string(stored->crc64)) {
      return cloud_error(409, "BACKUP_CHECKSUM_MISMATCH");
    }
  }
  Snapshot s;
  // Stays empty when there is no store, and get_object() takes an empty key to mean that there is
  // nothing to serve.
  s.object_key = object_key;
  s.backup_id = next_id_locked("snapshot");
  s.game_key = u.game_key;
  s.size_bytes = u.size_bytes;
  s.sha256 = u.sha256;
  s.origin = u.origin;
  s.note = u.note;
  // Leaving "uploading" makes sign_parts() refuse further parts, and the backup id recorded next
  // shows up in later status reads.
  u.state = "ready";
  u.backup_id = s.backup_id;
  register_snapshot_locked(s.backup_id, s.game_key);
  auto answer = snapshot_object(s);
  answer.insert_or_assign("uploadId", json::Value(upload_id));
  // The snapshot is moved last, after its routes and the answer have been made from it.
  snapshots_.push_back(std::move(s));
  return cloud_data(std::move(answer));
}

// Serves both fresh downloads and resumes: `from` is the number of bytes the client already has,
// and resumed_id the download it goes on with. Without `from` a new download id is made.
Reply CloudSavesStandIn::request_download(const std::string& backup_id, std::optional<std::uint64_t> from,
                                          std::optional<std::string> resumed_id) {
  std::lock_guard lock(mutex_);
  std::string download_id;
  const Snapshot* found = nullptr;
  for (const auto& s : snapshots_) {
    // The pointer stays valid because the mutex is held and snapshots_ is not changed in this
    // method.
    if (s.backup_id == backup_id) found = &s;
  }
  // A snapshot in the trash is answered like an unknown one, so it must be restored before it can
  // be downloaded.
  if (found == nullptr || found->state != "ready") return cloud_error(404, "BACKUP_NOT_FOUND");
  // A resume goes on with the download it names, as the service does.
  if (from && resumed_id && downloads_.contains(*resumed_id)) {
    download_id = *resumed_id;
  } else {
    download_id = next_id_locked("download");
    // get_object() goes through these entries to decide whether a signature belongs to the backup
    // asked for, so an address works only after its id has been recorded here.
    downloads_[download_id] = {backup_id, found->size_bytes};
  }
  const std::string resume =
      std::string(control_base) + "/games/" + found->game_key + "/downloads/" + download_id + "/resume";
  // The resume handler calls this method again with the same download id. As the signature is made
  // from that id, a resumed plan carries the same address as the first and differs only in its
  // headers.
  server_->handle(resume, [this, backup_id, download_id](const ServedRequest& r) {
    return control(
        r,
        [this, backup_id, download_id](const ServedRequest& q) {
          auto body = body_object(q);
          const auto received = body ? unsigned_member(*body, "receivedBytes") : std::nullopt;
          if (!received) return cloud_error(400, "BACKUP_INPUT_INVALID");
          return request_download(backup_id, received, download_id);
        },
        true);
  });
  json::Object plan;
  plan.insert_or_assign("downloadId", json::Value(download_id));
  plan.insert_or_assign("backupId", json::Value(backup_id));
  // Always the full size of the backup, on a resume too, so the client can check the finished file
  // and not just the remainder.
  plan.insert_or_assign("sizeBytes", json::Value(found->size_bytes));
  plan.insert_or_assign("sha256", json::Value(found->sha256));
  plan.insert_or_assign("url", json::Value("https://" + bucket_host_ + "/" + found->game_key + "/" + backup_id +
                                           "?X-Signature=" + crypto::sha256_hex(download_id).substr(0, 16)));
  json::Object headers;
  // With 1000 bytes received the header is "bytes=1000-", everything from the 1001st byte on. With
  // zero received no range is sent and the whole object is fetched.
  if (from && *from > 0) headers.insert_or_assign("Range", json::Value("bytes=" + std::to_string(*from) + "-"));
  plan.insert_or_assign("headers", json::Value(std::move(headers)));
  return cloud_data(std::move(plan));
}

// Two moves between two states: ready to deletePending, and back with undo. Asking for a move from
// the wrong state gives 409. A repeat under the same Idempotency-Key does not get this far,
// because control() replays the first answer.
Reply CloudSavesStandIn::delete_snapshot(const std::string& backup_id, bool undo) {
  std::lock_guard lock(mutex_);
  for (auto& s : snapshots_) {
    if (s.backup_id != backup_id) continue;
    if (undo) {
      if (s.state != "deletePending") return cloud_error(409, "BACKUP_STATE_CONFLICT");
      s.state = "ready";
      // The version rises on the way back as well, so a snapshot deleted and restored differs by
      // two from the one first seen, although its state is the same.
      ++s.state_version;
      return cloud_data(snapshot_object(s));
    }
    if (s.state != "ready") return cloud_error(409, "BACKUP_STATE_CONFLICT");
    s.state = "deletePending";
    ++s.state_version;
    json::Object data;
    data.insert_or_assign("backupId", json::Value(backup_id));
    data.insert_or_assign("state", json::Value("deletePending"));
    data.insert_or_assign("undoUntil", json::Value("2026-02-03T00:00:00Z"));
    return cloud_data(std::move(data));
  }
  return cloud_error(404, "BACKUP_NOT_FOUND");
}

Reply CloudSavesStandIn::list(const ServedRequest& request) {
  if (request.method != "GET") return cloud_error(405, "METHOD_NOT_ALLOWED");
  const auto game = query_value(request.target, "gameKey");
  const bool trash = query_value(request.target, "view") == "trash";
  const auto cursor = query_value(request.target, "cursor");
  std::size_t start = 0;
  if (!cursor.empty()) {
    // A cursor is the letter c followed by the index of the first item wanted. With 5 matching
    // snapshots and pages of 2, the pages begin at 0, 2 and 4, and the cursors handed out are c2
    // and c4.
    if (cursor.size() < 2 || cursor[0] != 'c') return cloud_error(400, "BACKUP_INPUT_INVALID");
    start = std::stoul(cursor.substr(1));
  }
  std::lock_guard lock(mutex_);
  // Pointers into snapshots_, valid while the lock is held; they spare a copy of every match when
  // just one page is sent.
  std::vector<const Snapshot*> view;
  std::uint64_t used = 0;
  std::uint64_t trash_used = 0;
  // The byte totals are summed before the filter, so they span all games and both views, while the
  // list keeps one game and one view.
  for (const auto& s : snapshots_) {
    (s.state == "ready" ? used : trash_used) += s.size_bytes;
    // Comparing the two truths picks the view: with trash set, snapshots pending deletion match;
    // without it, all the others do. The order is that in which they were added.
    if (s.game_key == game && (s.state == "deletePending") == trash) view.push_back(&s);
  }
  json::Array items;
  // An index past the end gives an empty page and no further cursor, not an error.
  for (std::size_t i = start; i < view.size() && i < start + page_size_; ++i) {
    items.emplace_back(json::Value(snapshot_object(*view[i])));
  }
  json::Object quota;
  quota.insert_or_assign("maxBytes", json::Value(std::uint64_t{10737418240ull}));
  quota.insert_or_assign("maxObjectBytes", json::Value(max_object_bytes_));
  quota.insert_or_assign("usedBytes", json::Value(used));
  quota.insert_or_assign("reservedBytes", json::Value(std::uint64_t{0}));
  quota.insert_or_assign("trashUsedBytes", json::Value(trash_used));
  quota.insert_or_assign("trashMaxBytes", json::Value(std::uint64_t{1073741824ull}));
  json::Object kind;
  kind.insert_or_assign("archiveKind", json::Value("ludusaviFullZip"));
  kind.insert_or_assign("maxCount", json::Value(std::uint64_t{max_snapshots_per_kind}));
  // Counts the whole filtered view, not the page. In the trash view it is therefore the number of
  // trashed snapshots.
  kind.insert_or_assign("usedCount", json::Value(static_cast<std::uint64_t>(view.size())));
  kind.insert_or_assign("reservedCount", json::Value(std::uint64_t{0}));
  json::Array kinds;
  kinds.emplace_back(json::Value(std::move(kind)));
  json::Object game_quota;
  game_quota.insert_or_assign("gameKey", json::Value(game));
  game_quota.insert_or_assign("byArchiveKind", json::Value(std::move(kinds)));
  json::Object page;
  page.insert_or_assign("items", json::Value(std::move(items)));
  // A cursor is sent only if something follows. For 5 items in pages of 2, the page from 4 tests 4
  // + 2 < 5, which is false, and so the listing ends.
  if (start + page_size_ < view.size()) page.insert_or_assign("nextCursor", json::Value("c" + std::to_string(start + page_size_)));
  page.insert_or_assign("quota", json::Value(std::move(quota)));
  page.insert_or_assign("gameQuota", json::Value(std::move(game_quota)));
  // The member is present even when no notice is set, so the page has the same members either way.
  page.insert_or_assign("retentionNotice", retention_notice_
                                               ? json::Value(json::Object{{"version", json::Value(*retention_notice_)}})
                                               : json::Value());
  return cloud_data(std::move(page));
}

// Attaches the store and creates its bucket. Origin and bucket name are set before the first
// store_call(), which builds its address from the origin. If creating the client fails nothing has
// changed; if creating the bucket fails, false is returned with the store already attached.
bool CloudSavesStandIn::use_object_store(std::string origin, std::string bucket) {
  http::ClientProfile profile;
  profile.user_agent = std::nullopt;
  profile.connect_timeout = std::chrono::seconds(5);
  profile.total_timeout = std::chrono::seconds(60);
  auto client = http::Client::create(std::move(profile));
  if (!client) return false;
  std::lock_guard lock(mutex_);
  store_.emplace(std::move(*client));
  store_origin_ = std::move(origin);
  store_bucket_ = std::move(bucket);
  auto made = store_call("PUT", "/" + store_bucket_, {});
  return made && made->status == 200;
}

void CloudSavesStandIn::set_crc64_answer(Crc64Answer answer) {
  std::lock_guard lock(mutex_);
  crc64_answer_ = answer;
}

// Taken once each, oldest first, by the part uploads and object downloads of this bucket. Single
// puts and the yardstick routes do not look at this queue.
void CloudSavesStandIn::queue_bucket_reply(Reply reply) {
  std::lock_guard lock(mutex_);
  bucket_replies_.push_back(std::move(reply));
}

// Counts parts the store accepted through put_part(). A part sent twice counts twice here, though
// it appears once in the upload's received list.
std::uint64_t CloudSavesStandIn::parts_stored() const {
  std::lock_guard lock(mutex_);
  return parts_stored_;
}

// Checked when an upload is created, so uploads under way are not affected. Listings report the
// same value in their quota.
void CloudSavesStandIn::set_max_object_bytes(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  max_object_bytes_ = bytes;
}

void CloudSavesStandIn::set_retention_notice(std::optional<std::string> version) {
  std::lock_guard lock(mutex_);
  retention_notice_ = std::move(version);
}

// The threshold is compared with the total stored so far, not with parts stored after this call:
// with 3 already stored, a value of 3 holds the very next part.
void CloudSavesStandIn::hold_parts_after(std::uint64_t stored) {
  std::lock_guard lock(mutex_);
  hold_parts_after_ = stored;
}

void CloudSavesStandIn::release_held_parts() {
  {
    std::lock_guard lock(mutex_);
    hold_parts_after_.reset();
    // A count and not a flag: a waiting part compares it with the value it saw on arrival, so it
    // is freed even if a new hold is set before it wakes up.
    ++hold_releases_;
  }
  parts_released_.notify_all();
}

// One exchange with the store, with the answer read whole. nullopt means that no complete answer
// arrived; a refusal by the store is still an answer, so callers must look at the status. It takes
// no lock: callers hold mutex_, which lets store requests through one at a time, and store_ must
// be set.
std::optional<CloudSavesStandIn::StoreAnswer> CloudSavesStandIn::store_call(const std::string& method,
                                                                            const std::string& target, std::string body,
                                                                            http::Headers headers) const {
  http::Request request;
  request.method = method;
  request.url = store_origin_ + target;
  request.body = std::move(body);
  request.headers = std::move(headers);
  // moto reads a body sent as a form as no body at all.
  if (method == "PUT") request.headers.push_back({"Content-Type", "application/octet-stream"});
  auto response = store_->send_blocking(std::move(request));
  if (!response) return std::nullopt;
  StoreAnswer answer;
  answer.status = response->status();
  // Headers that are not sent leave their fields empty, and get_object() relies on that to decide
  // whether to pass on a Content-Range.
  if (const auto* etag = response->header("ETag")) answer.etag = *etag;
  if (const auto* range = response->header("Content-Range")) answer.content_range = *range;
  auto read = response->read_all_blocking();
  if (!read) return std::nullopt;
  answer.body = std::move(*read);
  return answer;
}

// Any status but 200, or a break in the stream, gives nullopt, so a digest of part of an object is
// never taken for the whole.
std::optional<CloudSavesStandIn::StoredDigest> CloudSavesStandIn::store_digest(const std::string& target) const {
  http::Request request;
  request.url = store_origin_ + target;
  auto response = store_->send_blocking(std::move(request));
  if (!response || response->status() != 200) return std::nullopt;
  // Hashed piece by piece as the object arrives: a completed object runs
  // to hundreds of MiB and is only looked at, never kept.
  crypto::Sha256 sha;
  crypto::Crc64 crc;
  StoredDigest digest;
  for (;;) {
    // There are three outcomes: a failed read, an empty result at the end of the object, and a
    // piece to hash.
    auto piece = response->next_piece_blocking();
    if (!piece) return std::nullopt;
    if (!*piece) break;
    sha.update(**piece);
    crc.update(**piece);
    digest.size += (*piece)->size();
  }
  digest.sha256 = sha.finish_hex();
  digest.crc64 = crc.value();
  return digest;
}

// nullopt is the normal case and tells the caller to go on with the request; a queued reply is
// handed out once and replaces the handling.
std::optional<Reply> CloudSavesStandIn::bucket_fault_locked() {
  if (bucket_replies_.empty()) return std::nullopt;
  Reply r = std::move(bucket_replies_.front());
  bucket_replies_.pop_front();
  return r;
}

namespace {

// Bucket errors are XML with a Code element, the form S3-style stores use, unlike the JSON errors
// of the control routes.
Reply store_refusal(int status, std::string_view code) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/xml");
  r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + std::string(code) + "</Code></Error>";
  return r;
}

}  // namespace

Reply CloudSavesStandIn::control_address(const ServedRequest& request) {
  const auto number = [&](std::string_view name) -> std::optional<std::uint64_t> {
    const std::string text = query_value(request.target, name);
    // Nineteen digits at most: the largest such number, just under 10^19, still fits in 64 bits,
    // whose limit is about 1.8 x 10^19, so the conversion cannot overflow.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19) return std::nullopt;
    return std::stoull(text);
  };
  if (request.method == "POST") {
    const std::string bucket = query_value(request.target, "bucket");
    const std::string control = query_value(request.target, "control");
    const std::string max_object = query_value(request.target, "maxObjectBytes");
    const std::string hold = query_value(request.target, "holdPartsAfter");
    // All values are checked before any switch is thrown, so a request with one unknown value
    // changes nothing.
    if ((!bucket.empty() && bucket != "BadDigest" && bucket != "503") || (!control.empty() && control != "503") ||
        (!max_object.empty() && !number("maxObjectBytes")) || (!hold.empty() && !number("holdPartsAfter"))) {
      return cloud_error(400, "UNKNOWN_SWITCH");
    }
    // The setters used from here on lock the mutex themselves, which is why this method takes it
    // only afterwards, for the counts.
    if (bucket == "BadDigest") queue_bucket_reply(store_refusal(400, "BadDigest"));
    if (bucket == "503") {
      Reply r = store_refusal(503, "ServiceUnavailable");
      r.headers.emplace_back("Retry-After", "1");
      queue_bucket_reply(std::move(r));
    }
    if (control == "503") {
      Reply r = cloud_error(503, "BACKUP_STORAGE_UNAVAILABLE");
      r.headers.emplace_back("Retry-After", "1");
      queue_control_reply(std::move(r));
    }
    if (const auto bytes = number("maxObjectBytes")) set_max_object_bytes(*bytes);
    if (const auto stored = number("holdPartsAfter")) hold_parts_after(*stored);
    // Comes after the hold, so a request that carries both ends with no hold in force.
    if (query_value(request.target, "release") == "1") release_held_parts();
  }
  std::lock_guard lock(mutex_);
  std::uint64_t ready = 0;
  for (const auto& s : snapshots_) ready += s.state == "ready" ? 1 : 0;
  json::Object counts;
  counts.insert_or_assign("partsStored", json::Value(parts_stored_));
  counts.insert_or_assign("uploadsCreated", json::Value(static_cast<std::uint64_t>(uploads_.size())));
  counts.insert_or_assign("readySnapshots", json::Value(ready));
  return cloud_json(200, json::Value(std::move(counts)));
}

// Opens an address for an object sent in one piece, outside the upload bookkeeping: no entry in
// uploads_ and no effect on the counts. A store must be attached by the time the first PUT
// arrives.
void CloudSavesStandIn::accept_single_put(const std::string& object_key) {
  std::lock_guard lock(mutex_);
  server_->handle("/" + object_key,
                  [this, object_key](const ServedRequest& r) { return put_single_object(r, object_key); });
}

Reply CloudSavesStandIn::put_single_object(const ServedRequest& request, const std::string& object_key) {
  std::lock_guard lock(mutex_);
  if (request.method != "PUT") return store_refusal(405, "MethodNotAllowed");
  const auto md5 = request.header("Content-MD5");
  // The digest is recomputed from the body received, so damaged bytes are refused before they
  // reach the store.
  if (!md5 || *md5 != crypto::content_md5(request.body)) return store_refusal(400, "BadDigest");
  auto stored = store_call("PUT", "/" + store_bucket_ + "/" + object_key, request.body);
  if (!stored) return store_refusal(503, "ServiceUnavailable");
  Reply r;
  r.status = stored->status;
  // A refusal by the store is passed on with its status and body, and without an ETag or checksum
  // that would suggest the object was kept.
  if (stored->status != 200) {
    r.body = stored->body;
    return r;
  }
  r.headers.emplace_back("ETag", stored->etag);
  r.headers.emplace_back("x-oss-hash-crc64ecma", std::to_string(crypto::crc64(request.body)));
  return r;
}

// Opens a multipart upload in the store directly, with no signing and no entry in uploads_. It
// returns false when no store is attached or the store does not open the upload, and in that case
// no route is added.
bool CloudSavesStandIn::accept_multipart_yardstick(const std::string& object_key) {
  std::lock_guard lock(mutex_);
  if (!store_) return false;
  auto started = store_call("POST", "/" + store_bucket_ + "/" + object_key + "?uploads", {});
  const auto begin = started ? started->body.find("<UploadId>") : std::string::npos;
  const auto end = started ? started->body.find("</UploadId>") : std::string::npos;
  if (!started || started->status != 200 || begin == std::string::npos || end == std::string::npos) return false;
  // Shared ownership keeps the upload's state alive in the handler after this method returns.
  // yardstick_request() changes it under the mutex.
  auto yardstick = std::make_shared<YardstickUpload>();
  yardstick->store_upload_id = started->body.substr(begin + 10, end - begin - 10);
  server_->handle("/yardstick/" + object_key, [this, object_key, yardstick](const ServedRequest& r) {
    return yardstick_request(r, object_key, *yardstick);
  });
  return true;
}

Reply CloudSavesStandIn::yardstick_request(const ServedRequest& request, const std::string& object_key,
                                           YardstickUpload& upload) {
  std::lock_guard lock(mutex_);
  const std::string object = "/" + store_bucket_ + "/" + object_key;
  if (request.method == "PUT") {
    // A part: the same checks, relay and answer as a part of an upload.
    const auto md5 = request.header("Content-MD5");
    if (!md5 || *md5 != crypto::content_md5(request.body)) return store_refusal(400, "BadDigest");
    const std::string number = query_value(request.target, "partNumber");
    // Digits only, and at most five of them, so the conversion further down can neither fail nor
    // exceed 32 bits.
    if (number.empty() || number.size() > 5 || number.find_first_not_of("0123456789") != std::string::npos)
      return store_refusal(400, "InvalidArgument");
    auto stored = store_call("PUT", object + "?partNumber=" + number + "&uploadId=" + upload.store_upload_id,
                             request.body);
    if (!stored) return store_refusal(503, "ServiceUnavailable");
    Reply r;
    r.status = stored->status;
    if (stored->status != 200) {
      r.body = stored->body;
      return r;
    }
    // Recorded after the store has accepted the part; sending a part again replaces its ETag, and
    // the completion then names the newer one.
    upload.etags[static_cast<std::uint32_t>(std::stoul(number))] = stored->etag;
    r.headers.emplace_back("ETag", stored->etag);
    r.headers.emplace_back("x-oss-hash-crc64ecma", std::to_string(crypto::crc64(request.body)));
    return r;
  }
  if (request.method != "POST") return store_refusal(405, "MethodNotAllowed");
  // The completion: the store joins the parts, and the joined object is
  // read back whole for its length, SHA-256 and CRC-64, as an upload's
  // completion does; they are the answer.
  std::string parts = "<CompleteMultipartUpload>";
  // Lists whichever parts have arrived. No part count is agreed on beforehand here, so unlike
  // complete_upload() there is no test for gaps.
  for (const auto& [number, etag] : upload.etags)
    parts += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>" + etag + "</ETag></Part>";
  parts += "</CompleteMultipartUpload>";
  auto done = store_call("POST", object + "?uploadId=" + upload.store_upload_id, std::move(parts),
                         {{"Content-Type", "application/xml"}});
  if (!done || done->status != 200) return store_refusal(503, "ServiceUnavailable");
  auto stored = store_digest(object);
  if (!stored) return store_refusal(503, "ServiceUnavailable");
  Reply r;
  // One line of text: length, SHA-256 and decimal CRC-64, separated by spaces, for the sender to
  // compare with its own figures.
  r.body = std::to_string(stored->size) + " " + stored->sha256 + " " + std::to_string(stored->crc64) + "\n";
  return r;
}

void CloudSavesStandIn::accept_yardstick_read(const std::string& object_key) {
  std::lock_guard lock(mutex_);
  server_->handle("/yardstick-read/" + object_key, [this, object_key](const ServedRequest& request) {
    // This lock is taken when a request arrives, long after the outer one, which guards just the
    // registration, has been released.
    std::lock_guard held(mutex_);
    if (request.method != "GET") return store_refusal(405, "MethodNotAllowed");
    // Relayed as a completed backup's download is: the store's answer
    // taken whole, then sent.
    auto stored = store_call("GET", "/" + store_bucket_ + "/" + object_key, {});
    if (!stored) return store_refusal(503, "ServiceUnavailable");
    Reply r;
    r.status = stored->status;
    r.body = std::move(stored->body);
    return r;
  });
}

// Takes one part of an upload: hold, queued fault, signature and digest come first, then the bytes
// go to the store, and the part is recorded only if the store kept it.
Reply CloudSavesStandIn::put_part(const ServedRequest& request, const std::string& upload_id) {
  std::unique_lock lock(mutex_);
  if (hold_parts_after_ && parts_stored_ >= *hold_parts_after_) {
    // Parts go up one at a time (the lock is held while one is stored), so
    // the count a test reads while parts are held is exact.
    const auto releases = hold_releases_;
    // Waiting gives up the mutex, so the counts can be read and the release can get through.
    // Released or timed out after a minute, the part is answered with 503 and not stored, so the
    // client has to send it again.
    parts_released_.wait_for(lock, std::chrono::minutes(1), [&] { return hold_releases_ != releases; });
    return store_refusal(503, "ServiceUnavailable");
  }
  if (auto fault = bucket_fault_locked()) return std::move(*fault);
  if (request.method != "PUT") return store_refusal(405, "MethodNotAllowed");
  auto it = uploads_.find(upload_id);
  if (it == uploads_.end()) return store_refusal(404, "NoSuchUpload");
  auto& u = it->second;
  const auto md5 = request.header("Content-MD5");
  const std::string number_text = query_value(request.target, "partNumber");
  const std::string signature = query_value(request.target, "X-Signature");
  // The signature is checked against the header and the header against the body. A changed header
  // therefore gives 403, and changed bytes under the right header give 400.
  if (!md5 || signature != crypto::sha256_hex(upload_id + *md5).substr(0, 16)) {
    return store_refusal(403, "SignatureDoesNotMatch");
  }
  if (*md5 != crypto::content_md5(request.body)) return store_refusal(400, "BadDigest");
  std::uint32_t number = 0;
  // stoul() throws for an empty or non-numeric text; catching it here turns that into a proper
  // answer.
  try {
    number = static_cast<std::uint32_t>(std::stoul(number_text));
  } catch (...) {
    return store_refusal(400, "InvalidArgument");
  }
  auto stored = store_call("PUT",
                           "/" + store_bucket_ + "/" + u.game_key + "/" + upload_id + "?partNumber=" + number_text +
                               "&uploadId=" + u.store_upload_id,
                           request.body);
  if (!stored) return store_refusal(503, "ServiceUnavailable");
  if (stored->status != 200) {
    Reply relayed;
    relayed.status = stored->status;
    relayed.body = stored->body;
    return relayed;
  }
  // A part sent again replaces its ETag, which the completion must quote, while its number is
  // listed once.
  u.etags[number] = stored->etag;
  if (std::find(u.received.begin(), u.received.end(), number) == u.received.end()) u.received.push_back(number);
  ++parts_stored_;
  Reply r;
  r.headers.emplace_back("ETag", stored->etag);
  const auto crc = crypto::crc64(request.body);
  // Any other setting leaves the header out, for a store that reports no checksum. The wrong value
  // flips the lowest bit, 6 becoming 7, so it is sure to differ from the true one.
  if (crc64_answer_ == Crc64Answer::exact) r.headers.emplace_back("x-oss-hash-crc64ecma", std::to_string(crc));
  if (crc64_answer_ == Crc64Answer::wrong) r.headers.emplace_back("x-oss-hash-crc64ecma", std::to_string(crc ^ 1));
  return r;
}

Reply CloudSavesStandIn::get_object(const ServedRequest& request, const std::string& backup_id) {
  std::lock_guard lock(mutex_);
  if (auto fault = bucket_fault_locked()) return std::move(*fault);
  if (request.method != "GET") return store_refusal(405, "MethodNotAllowed");
  const Snapshot* found = nullptr;
  for (const auto& s : snapshots_) {
    if (s.backup_id == backup_id) found = &s;
  }
  // Snapshots that were seeded, or completed without a store, have no object key and end here.
  if (found == nullptr || found->object_key.empty()) return store_refusal(404, "NoSuchKey");
  const std::string signature = query_value(request.target, "X-Signature");
  bool signed_here = false;
  // Any download recorded for this backup will do, so the address from an earlier plan goes on
  // working after a newer one is made.
  for (const auto& [download_id, entry] : downloads_) {
    if (entry.first == backup_id && signature == crypto::sha256_hex(download_id).substr(0, 16)) signed_here = true;
  }
  if (!signed_here) return store_refusal(403, "SignatureDoesNotMatch");
  http::Headers headers;
  // The range is left to the store to apply, and its status and Content-Range are passed back, so
  // a resumed download sees the store's own partial answer.
  if (const auto range = request.header("Range")) headers.push_back({"Range", *range});
  auto stored = store_call("GET", "/" + store_bucket_ + "/" + found->object_key, {}, std::move(headers));
  if (!stored) return store_refusal(503, "ServiceUnavailable");
  Reply r;
  r.status = stored->status;
  if (!stored->content_range.empty()) r.headers.emplace_back("Content-Range", stored->content_range);
  r.body = std::move(stored->body);
  return r;
}

}  // namespace ridod::testing::maker

// The maker's cloud-save services as the stand-in plays them on the API
// host: the cloud-save credential ("/users/tools/credentials") and the
// control plane under "/v1/save-backups" (uploads with their part
// signatures, status, cancel and completion; downloads and their resume;
// deletion to the trash and its undoing; the catalogue in pages with the
// account's quota).
//
// Rules it holds to, as the real service would:
// - A credential is issued only for the stand-in account's bearer token
//   and only for the audience "lanternhall-save-backup"; the control plane
//   answers 401 to anything but a live credential it issued.
// - A call with an Idempotency-Key replays the first answer given to that
//   key on that address; the same key with another body is answered 409.
// - Ids are 32 lowercase hexadecimal characters; an address naming an id
//   it never gave out is answered 404 without a code (no such service).
// Faults: a test queues whole answers for the next control-plane or
// credential requests (a 401 once, 404 with or without a code, 409,
// 429/503 with Retry-After, an oversized body, a lying plan, fewer signed
// parts); queued answers go out before any check, in order.
//
// The control address "/__maker/cloud-saves" (any service host) lets a
// test that runs the stand-in as a program reach the same switches: a
// POST with `bucket=BadDigest` or `bucket=503` queues that refusal of the
// bucket host, `control=503` a control-plane 503, `maxObjectBytes=N` sets
// the largest object the quota names and creation accepts,
// `holdPartsAfter=N` holds every part that arrives once N parts were
// stored (held parts wait until `release=1`, then are refused unstored,
// as a store gone away would). Every answer, a GET's too, is the count of
// parts stored, uploads created and ready snapshots.
//
// The bucket host: with an S3-protocol store behind it (`use_object_store`)
// every upload is a multipart upload there. The front checks each part's
// signature (tied to its Content-MD5) and its Content-MD5 against the
// bytes, as the store it plays does and moto does not, answers the part's
// CRC-64 (or a wrong one, or none), and relays ranged reads of completed
// objects. Completion is refused unless the stored object's length,
// SHA-256 and CRC-64 are the ones the client declares.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/client.hpp"
#include "support_https/https_server.hpp"

namespace ridod::testing::maker {

class CloudSavesStandIn {
public:
  struct Snapshot {
    std::string backup_id;
    std::string game_key;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    std::string origin = "manual";
    std::string note;
    std::string state = "ready";
    std::uint64_t state_version = 1;
    std::string created_at = "2026-01-02T03:04:05Z";
    std::string object_key;  // in the object store, when one is used
    std::string archive_kind = "ludusaviFullZip";
  };
  struct Upload {
    std::string upload_id;
    std::string game_key;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    std::uint64_t part_size = 0;
    std::uint32_t part_count = 0;
    std::string state = "uploading";
    std::vector<std::uint32_t> received;
    std::optional<std::string> backup_id;
    std::string origin;
    std::string note;
    std::string store_upload_id;
    std::map<std::uint32_t, std::string> etags;
  };
  enum class Crc64Answer : std::uint8_t { exact, wrong, absent };

  // Registers the addresses on `server`; `session_bearer` is the
  // Authorization value of the signed-in stand-in account.
  void serve(TestHttpsServer& server, std::string_view session_bearer, std::string bucket_host);

  // The next credential or control-plane answers, in order.
  void queue_credential_reply(Reply reply);
  void queue_control_reply(Reply reply);
  // Part size of new uploads (default 8 MiB) and the catalogue's page size.
  void set_part_size(std::uint64_t bytes);
  void set_page_size(std::size_t items);
  // Which parts an upload's status names as received (order and repeats kept).
  void set_received_parts(const std::string& upload_id, std::vector<std::uint32_t> parts);
  // A snapshot in the catalogue (its addresses registered).
  void add_snapshot(Snapshot snapshot);
  // `count` ready automatic snapshots of `game`, as a long-used account
  // holds them: ids the stand-in gives out, one a day back from the newest,
  // each added by `add_snapshot`. A game holds at most
  // `max_snapshots_per_kind` of its one archive kind; a larger count is
  // refused (false, nothing added), as the service never holds more than
  // its quota names.
  bool seed_snapshots(const std::string& game, std::size_t count);

  std::uint64_t credentials_issued() const;
  std::uint64_t uploads_created() const;
  std::optional<Upload> upload(const std::string& upload_id) const;
  std::vector<Snapshot> snapshots() const;
  // Expiry seconds of the credentials issued from now on (default 3600).
  void set_credential_lifetime(std::int64_t seconds);

  // The S3-protocol store ("http://127.0.0.1:PORT") and the bucket there
  // (made now) behind the bucket host; false when the store refused.
  bool use_object_store(std::string origin, std::string bucket);
  void set_crc64_answer(Crc64Answer answer);
  // The next answers of the bucket host, before any check, in order.
  void queue_bucket_reply(Reply reply);
  // Parts the store accepted through the front.
  std::uint64_t parts_stored() const;
  // The largest object the quota names and an upload's creation accepts
  // (default 2 GiB).
  void set_max_object_bytes(std::uint64_t bytes);
  // The retention notice every catalogue page carries ({"version"}); none
  // (the default) leaves it null.
  void set_retention_notice(std::optional<std::string> version);
  // Parts arriving once `stored` parts were stored wait (at most a minute)
  // until `release_held_parts`, then are refused without being stored.
  void hold_parts_after(std::uint64_t stored);
  void release_held_parts();
  // Accepts one plain PUT of a whole object at "/<object_key>" on the
  // bucket host, relayed to the store as one request after the same
  // Content-MD5 check as a part and answered with its CRC-64 as a part
  // is: a yardstick that takes the parts' road through the front.
  void accept_single_put(const std::string& object_key);
  // Opens a multipart upload of `object_key` in the store and accepts, at
  // "/yardstick/<object_key>" on the bucket host, its parts (PUT with "partNumber",
  // the same Content-MD5 check, relay and CRC-64 answer as an upload's
  // parts) and its completion (POST: the store joins the parts, the joined
  // object is read back whole as an upload's completion does, and the
  // answer is "<size> <sha256> <crc64>"): a yardstick that takes the whole
  // multipart road through the front. False when the store refused.
  bool accept_multipart_yardstick(const std::string& object_key);
  // Answers a GET of "/yardstick-read/<object_key>" on the bucket host with
  // the stored object, relayed as a completed backup's download is (the
  // store's answer taken whole, then sent): a yardstick that reads through
  // the front.
  void accept_yardstick_read(const std::string& object_key);

  // The `maxCount` every game's quota names for its archive kind.
  static constexpr std::uint32_t max_snapshots_per_kind = 10;
  static constexpr std::string_view credentials_path = "/users/tools/credentials";
  static constexpr std::string_view control_base = "/v1/save-backups";

private:
  Reply credentials(const ServedRequest& request);
  // Queued fault, authorization and idempotency around an operation.
  Reply control(const ServedRequest& request, const std::function<Reply(const ServedRequest&)>& operation,
                bool keyed);
  Reply create_upload(const ServedRequest& request, const std::string& game);
  Reply sign_parts(const ServedRequest& request, const std::string& upload_id);
  Reply upload_status(const std::string& upload_id, bool cancel);
  Reply complete_upload(const ServedRequest& request, const std::string& upload_id);
  Reply request_download(const std::string& backup_id, std::optional<std::uint64_t> from,
                         std::optional<std::string> resumed_id = std::nullopt);
  Reply delete_snapshot(const std::string& backup_id, bool undo);
  Reply list(const ServedRequest& request);
  void register_upload_locked(const std::string& upload_id, const std::string& game);
  void register_snapshot_locked(const std::string& backup_id, const std::string& game);
  std::string next_id_locked(std::string_view kind);
  struct StoreAnswer {
    int status = 0;
    std::string body;
    std::string etag;
    std::string content_range;
  };
  std::optional<StoreAnswer> store_call(const std::string& method, const std::string& target, std::string body,
                                        http::Headers headers = {}) const;
  // Length, SHA-256 and CRC-64 of a stored object, read once without
  // keeping it; none when the store gives no whole answer.
  struct StoredDigest {
    std::uint64_t size = 0;
    std::string sha256;
    std::uint64_t crc64 = 0;
  };
  std::optional<StoredDigest> store_digest(const std::string& target) const;
  Reply put_part(const ServedRequest& request, const std::string& upload_id);
  Reply put_single_object(const ServedRequest& request, const std::string& object_key);
  struct YardstickUpload {
    std::string store_upload_id;
    std::map<std::uint32_t, std::string> etags;
  };
  Reply yardstick_request(const ServedRequest& request, const std::string& object_key, YardstickUpload& upload);
  Reply get_object(const ServedRequest& request, const std::string& backup_id);
  std::optional<Reply> bucket_fault_locked();
  Reply control_address(const ServedRequest& request);

  mutable std::mutex mutex_;
  TestHttpsServer* server_ = nullptr;
  std::string session_bearer_;
  std::string bucket_host_;
  std::deque<Reply> credential_replies_;
  std::deque<Reply> control_replies_;
  std::map<std::string, std::int64_t> credentials_;  // credential -> expiry
  std::int64_t credential_lifetime_ = 3600;
  std::uint64_t issued_ = 0;
  std::uint64_t ids_ = 0;
  std::uint64_t part_size_ = 8 * 1024 * 1024;
  std::size_t page_size_ = 2;
  std::map<std::string, Upload> uploads_;
  std::vector<Snapshot> snapshots_;
  std::map<std::string, std::pair<std::string, Reply>> replays_;  // address + key -> (body, answer)
  std::map<std::string, std::pair<std::string, std::uint64_t>> downloads_;  // id -> (backup id, size)
  std::optional<http::Client> store_;
  std::string store_origin_;
  std::string store_bucket_;
  Crc64Answer crc64_answer_ = Crc64Answer::exact;
  std::deque<Reply> bucket_replies_;
  std::uint64_t parts_stored_ = 0;
  std::uint64_t max_object_bytes_ = 2147483648ull;
  std::optional<std::string> retention_notice_;
  std::optional<std::uint64_t> hold_parts_after_;
  std::uint64_t hold_releases_ = 0;
  std::condition_variable parts_released_;
};

}  // namespace ridod::testing::maker

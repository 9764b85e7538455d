// The client of the maker's cloud-save control plane: the only code that
// talks to "/v1/save-backups". One client per game key and operation; it
// keeps no state of its own beyond its configuration.
//
// What it promises:
// - Ten calls, each one synchronous HTTPS exchange (connect 5 s, whole
//   exchange 45 s, no redirect followed, nothing re-sent by the HTTP
//   layer). Every argument is checked before anything is sent: a bad id,
//   idempotency key, part list or cursor is `invalid_request`.
// - Every request carries exactly Idempotency-Key (calls that change
//   something), Content-Type (calls with a body), Accept, Cache-Control
//   and, added last, the bearer token. No user agent, no client identity.
//   The token is never logged.
// - The operation's gate is asked before the token is fetched, after it,
//   after the answer and after reading it: a gate that turned false drops
//   whatever was on its way and gives `superseded`.
// - A 401 is answered by one forced token refresh and one re-send of the
//   same request; a second 401 is a `service` error.
// - Every answer becomes the typed record or one ControlPlaneError: a
//   success body that does not read, or more than 512 KiB, is `network`; a
//   404 without the code "BACKUP_NOT_FOUND" is `no_service`; any other
//   status is `service` with its code (or "BACKUP_STORAGE_UNAVAILABLE"),
//   details and Retry-After seconds.
// - Nothing is retried apart from that one re-send, nothing is written,
//   nothing is logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/cloud_saves/control/records.hpp"
#include "core/base/result.hpp"
#include "core/http/client.hpp"

namespace ridod::cloud_control {

enum class ControlErrorClass : std::uint8_t { service, not_signed_in, no_service, superseded, invalid_request, network };
std::string_view control_error_class_name(ControlErrorClass kind);

// The one error of cloud-save operations (the control plane, its token
// source and the object store's overload answers).
struct ControlPlaneError {
  ControlErrorClass kind = ControlErrorClass::network;
  // For `service` only.
  std::uint16_t status = 0;
  std::string code;
  std::optional<ErrorDetails> details;
  std::optional<std::uint32_t> retry_after_seconds;

  static ControlPlaneError of(ControlErrorClass kind) { return ControlPlaneError{kind, 0, {}, {}, {}}; }
  static ControlPlaneError service(std::uint16_t status, std::string code,
                                   std::optional<std::uint32_t> retry_after = std::nullopt) {
    return ControlPlaneError{ControlErrorClass::service, status, std::move(code), std::nullopt, retry_after};
  }
  friend bool operator==(const ControlPlaneError&, const ControlPlaneError&) = default;
};

template <class T>
using ControlResult = Result<T, ControlPlaneError>;

// Supplies the bearer token: from its cache unless `force_refresh`.
using CloudTokenSource = std::function<ControlResult<std::string>(bool force_refresh)>;
// True while the account and profile that started the operation are still
// the current ones; may turn false at any time from another thread.
using OperationGate = std::function<bool()>;

// 16 to 100 bytes of ASCII letters, digits, "-", "." and "_".
bool is_idempotency_key(std::string_view key);
// 1 to 32 bytes, a lowercase ASCII letter first, then letters or digits.
bool is_game_key(std::string_view key);
// Exactly 32 characters of 0-9 and a-f.
bool is_control_id(std::string_view id);

// The origin of the maker's API service this program is built for.
std::string built_control_origin();
// The host name of the cloud object store's bucket (a build setting).
std::string built_bucket_host();

// The body cap of every answer.
inline constexpr std::uint64_t control_answer_cap = 524288;

class CloudControlClient {
public:
  // Fails with `invalid_request` for a bad game key and with `network`
  // when the HTTP client cannot be made. `origin` is the API origin
  // ("https://host[:port]"); the program passes the built one.
  static ControlResult<CloudControlClient> create(std::string game_key, CloudTokenSource tokens, OperationGate gate,
                                                  std::string origin = built_control_origin());

  const std::string& game_key() const { return game_key_; }

  ControlResult<UploadPlan> create_upload(const CloudUploadRequest& request, std::string_view key) const;
  ControlResult<SignedParts> sign_upload_parts(std::string_view upload_id, const std::vector<PartDigest>& parts,
                                               std::string_view key) const;
  ControlResult<UploadStatus> get_upload_status(std::string_view upload_id) const;
  ControlResult<UploadStatus> cancel_upload(std::string_view upload_id, std::string_view key) const;
  ControlResult<UploadResult> complete_upload(std::string_view upload_id, const CloudUploadCheck& check,
                                              std::string_view key) const;
  ControlResult<DownloadPlan> request_download(std::string_view backup_id, std::string_view key) const;
  ControlResult<DownloadPlan> resume_download(std::string_view download_id, std::uint64_t received_bytes,
                                              std::string_view key) const;
  ControlResult<DeletedSnapshot> delete_snapshot(std::string_view backup_id, std::string_view key) const;
  ControlResult<CatalogItem> undo_delete_snapshot(std::string_view backup_id, std::string_view key) const;
  ControlResult<CatalogPage> list_snapshots(bool trash, const std::optional<std::string>& cursor) const;

  // An answer as the calls read it: status, Retry-After and the body.
  struct Answer {
    int status = 0;
    std::optional<std::uint32_t> retry_after;
    std::string body;
  };

private:
  CloudControlClient(std::string game_key, CloudTokenSource tokens, OperationGate gate, std::string origin,
                     std::shared_ptr<const http::Client> http);

  struct Call {
    std::string method;
    std::string url;
    std::optional<std::string> key;
    std::optional<std::string> body;
  };
  // Checks a key or id and builds the address of a game item.
  ControlResult<std::string> item_url(std::string_view collection, std::string_view id,
                                      std::initializer_list<std::string_view> extra) const;
  // The send steps; a success answer comes back for the caller to read.
  ControlResult<Answer> exchange(const Call& call) const;
  template <class T, class Reader>
  ControlResult<T> run(const Call& call, Reader read) const;

  std::string game_key_;
  CloudTokenSource tokens_;
  OperationGate gate_;
  std::string origin_;
  std::shared_ptr<const http::Client> http_;
};

// The HTTP profile of the client: connect 5 s, whole exchange 45 s, no
// redirects, no user agent, no default headers.
http::ClientProfile control_client_profile();

}  // namespace ridod::cloud_control

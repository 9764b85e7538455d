// The program's HTTP client over libcurl.
//
// One ClientProfile per kind of client fixes its time-outs, its redirect
// policy and its default headers. The client never lets the library follow
// a redirect or decode content: redirects are decided by next_redirect
// (redirect.hpp), per profile, and a redirect from https to http is refused
// on every profile; every
// request asks for the identity encoding. Bodies arrive in pieces, with an
// optional byte cap checked against Content-Length before reading and
// against every piece while reading.
//
// A request runs on a transfer thread of its own; the caller awaits the
// answer's head and each body piece (or blocks for them). Dropping a
// Response, or the awaiting side of a race, abandons the request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/base/result.hpp"
#include "core/http/url.hpp"

namespace ridod::http {

using Millis = std::chrono::milliseconds;

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// The first header of that name, compared without regard to ASCII case.
const std::string* find_header(const Headers& headers, std::string_view name);

enum class ErrorKind {
  build,               // the client or the request could not be made
  invalid_url,         // the address does not parse as http or https
  connect,             // no connection (resolution, refusal)
  tls,                 // the TLS handshake or the peer's certificate failed
  timeout,             // connect, read or total time-out
  redirect_refused,    // the profile's redirect rule refused the address
  too_many_redirects,  // more redirects than the profile follows
  body_too_large,      // announced or streamed body beyond the cap
  transfer,            // sending or receiving failed after the connection
  aborted,             // the caller stopped waiting
};

struct HttpError {
  ErrorKind kind = ErrorKind::transfer;
  // A short description; never holds the request address.
  std::string message;

  bool is_redirect_failure() const {
    return kind == ErrorKind::redirect_refused || kind == ErrorKind::too_many_redirects;
  }
  bool is_timeout() const { return kind == ErrorKind::timeout; }
};

template <class T>
using HttpResult = Result<T, HttpError>;

// One redirect that a profile may follow.
struct RedirectCheck {
  const Url& from;
  const Url& to;
  // Addresses visited before this redirect (1 for the first redirect).
  std::size_t visited = 1;
};
// Answers none to follow, or the refusal's text.
using RedirectRule = std::function<std::optional<std::string>(const RedirectCheck&)>;

// Which HTTP versions a client may speak: whatever the server offers, or
// HTTP/1.1 only (no HTTP/2 header compression tables hold its headers).
enum class HttpVersion : std::uint8_t { any, http1_1 };

struct ClientProfile {
  std::optional<std::string> user_agent;  // none: no User-Agent header at all
  HttpVersion version = HttpVersion::any;
  Headers default_headers;
  std::optional<Millis> connect_timeout;
  // Whole request: connect, send, head and body.
  std::optional<Millis> total_timeout;
  // The longest wait for the answer's head or for the next body bytes.
  std::optional<Millis> read_timeout;
  // 0: no redirect is followed and a redirect answer is an answer like any
  // other. Otherwise up to this many are followed; one more fails.
  std::size_t max_redirects = 0;
  // Checked first for every redirect whose Location parses: before the
  // http(s)-only and https-to-http refusals and before the count (see
  // redirect.hpp), so a profile's rule refuses and logs every redirect it
  // does not allow.
  RedirectRule redirect_rule;
  // Only "https" addresses: any other is refused before a connection is
  // made (`invalid_url`), and libcurl is held to the one protocol.
  bool https_only = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // after the profile's default headers
  std::string body;
  // Sent instead of `body` when not empty, without a copy: the caller keeps
  // these bytes alive and unchanged until the Response is dropped or the
  // call has failed. Dropping a Response (or failing before handing one
  // out) joins the thread that sends them, so nothing reads them after.
  std::string_view borrowed_body;
  // Replaces the profile's total time-out for this request.
  std::optional<Millis> timeout;
  // The body may hold at most this many bytes (exactly the cap passes).
  std::optional<std::uint64_t> body_cap;
};

namespace detail {
struct Transfer;
}

class Response {
public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const;
  const Headers& headers() const;
  const std::string* header(std::string_view name) const { return find_header(headers(), name); }
  // The address the answer finally came from, after redirects.
  const Url& final_url() const;

  // The next piece of the body; none at its end. A body error, an exceeded
  // cap or the read time-out is an error. Pieces are whatever arrived since
  // the last call, at most 1 MiB.
  asio::awaitable<HttpResult<std::optional<std::string>>> next_piece();
  HttpResult<std::optional<std::string>> next_piece_blocking(std::stop_token stop = {});

  // The whole body (under the request's cap).
  asio::awaitable<HttpResult<std::string>> read_all();
  HttpResult<std::string> read_all_blocking(std::stop_token stop = {});

private:
  friend class Client;
  explicit Response(std::shared_ptr<detail::Transfer> transfer);
  HttpResult<void> check_announced_cap();
  HttpResult<std::optional<std::string>> take_piece_locked();
  std::shared_ptr<detail::Transfer> transfer_;
  bool cap_checked_ = false;
  std::uint64_t received_ = 0;
};

class Client {
public:
  // Fails only when the library cannot be set up.
  static HttpResult<Client> create(ClientProfile profile);

  const ClientProfile& profile() const { return *profile_; }

  // Sends the request and completes when the answer's head has arrived
  // (after any redirects the profile follows).
  asio::awaitable<HttpResult<Response>> send(Request request) const;
  HttpResult<Response> send_blocking(Request request, std::stop_token stop = {}) const;

private:
  explicit Client(std::shared_ptr<const ClientProfile> profile) : profile_(std::move(profile)) {}
  HttpResult<std::shared_ptr<detail::Transfer>> start(Request request) const;
  static Response wrap(std::shared_ptr<detail::Transfer> transfer);
  std::shared_ptr<const ClientProfile> profile_;
};

// Reads the certificates that an https exchange of this process verifies
// against (the system's and the current extra ones) into the shared store
// now, so that a caller about to make one can have them read while it does
// other work: parsing the system's bundle takes longer than a loopback
// handshake. Blocks while it reads; nothing when the store is read already.
// A failure is left for the exchange itself to report.
void preload_trust_store();

// Strict reading of a Content-Length value: visible ASCII, one optional
// leading '+', then decimal digits only, not empty, no overflow.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace ridod::http

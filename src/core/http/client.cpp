#include "core/http/client.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "core/http/network_settings.hpp"
#include "core/http/redirect.hpp"
#include "core/http/trust_store.hpp"

namespace ridod::http {
namespace {

constexpr std::size_t piece_limit = 1 << 20;        // largest piece handed out
constexpr std::size_t buffer_limit = 4 * piece_limit;  // transfer pauses above this
constexpr long poll_millis = 50;

using WakeChannel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// Removes every occurrence of the address from a library message.
std::string without_address(std::string text, const std::string& address) {
  if (address.empty()) return text;
  for (auto at = text.find(address); at != std::string::npos; at = text.find(address)) {
    text.erase(at, address.size());
  }
  return text;
}

}  // namespace

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 32 && u <= 126))) return std::nullopt;
  }
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

namespace detail {

struct Transfer {
  std::shared_ptr<const ClientProfile> profile;
  Request request;
  Url first_url;
  NetworkOverrides network;

  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<WakeChannel> wake;  // the async waiter's, when one waits

  bool head_ready = false;
  int status = 0;
  Headers headers;
  Url final_url;
  // The body taken from the library and not handed out yet, as pieces of
  // at most piece_limit bytes. A piece is allocated once, at the size it
  // will reach, and leaves whole: the bytes are copied once on their way
  // from the library to the reader, never moved up a growing buffer or
  // copied into a bigger one.
  std::deque<std::string> pieces;
  std::size_t buffered = 0;  // bytes in `pieces`
  bool done = false;
  std::optional<HttpError> error;
  bool paused = false;
  // Body bytes arrived that no waiter was told of yet: told once per pass
  // of the transfer loop rather than once per network read, which would
  // wake the reader for every few kilobytes.
  bool unannounced_body = false;
  std::atomic<bool> abort{false};
  CURLM* multi = nullptr;
  std::thread worker;

  // The worker thread never touches the waiter's channel itself: it posts
  // the signal to the channel's executor. A runtime that shuts down
  // abandons the channel's pending receive without resetting the channel's
  // state, and a send from this thread in that moment would complete an
  // operation that is already gone. A posted signal instead runs on the
  // runtime's own threads, never beside its shut-down, or is dropped with
  // the runtime's queue.
  void notify_locked() {
    cv.notify_all();
    if (wake) {
      asio::post(wake->get_executor(), [channel = wake] { (void)channel->try_send(std::error_code(), true); });
    }
  }

  void wake_worker() {
    std::lock_guard lock(m);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }

  void stop_and_join() {
    abort = true;
    wake_worker();
    if (worker.joinable()) worker.join();
  }

  void run();

  // `expected` is how many more body bytes the answer announced, when it
  // did: the last piece is sized to what is still coming, so a small body
  // does not take a piece-sized allocation.
  void append_body_locked(const char* data, std::size_t n, std::optional<std::uint64_t> expected) {
    while (n > 0) {
      if (pieces.empty() || pieces.back().size() >= piece_limit) {
        pieces.emplace_back();
        const std::size_t want =
            expected ? static_cast<std::size_t>(std::min<std::uint64_t>(*expected, piece_limit)) : piece_limit / 16;
        pieces.back().reserve(std::max(want, std::min(n, piece_limit)));
      }
      std::string& last = pieces.back();
      const std::size_t part = std::min(n, piece_limit - last.size());
      last.append(data, part);
      data += part;
      n -= part;
      buffered += part;
      if (expected) *expected -= std::min<std::uint64_t>(*expected, part);
    }
  }
};

namespace {

// One exchange with one address (redirects start a new one).
struct Exchange {
  Transfer* t = nullptr;
  const Url* url = nullptr;
  Headers headers;
  std::string_view method;
  std::size_t followed = 0;  // redirects followed before this exchange
  std::optional<std::string> location;
  // Set when the answer was a redirect that is followed or refused; the
  // worker applies it once this exchange has ended.
  std::optional<HttpResult<NextRequest>> redirect;
  bool published = false;
  // Body framing by Content-Length is done here, so that an odd value
  // reaches the caller as it was sent instead of failing the exchange.
  std::optional<std::uint64_t> expected_length;
  std::uint64_t body_received = 0;
  bool body_complete = false;
  bool head_request = false;
  std::chrono::steady_clock::time_point last_activity;
  char errbuf[CURL_ERROR_SIZE] = {};
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  ex.last_activity = std::chrono::steady_clock::now();
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    ex.headers.clear();
    ex.location.reset();
    return n;
  }
  if (line == "\r\n" || line == "\n") return n;  // judged by on_header_entry
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  Header h{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))};
  if (iequals(h.name, "location")) ex.location = h.value;
  ex.headers.push_back(std::move(h));
  return n;
}

struct HeaderCall {
  Exchange* ex;
  CURL* easy;
};

size_t on_header_entry(char* data, size_t size, size_t count, void* user) {
  auto& call = *static_cast<HeaderCall*>(user);
  auto& ex = *call.ex;
  const size_t n = on_header(data, size, count, &ex);
  std::string_view line(data, size * count);
  if (line != "\r\n" && line != "\n") return n;
  long code = 0;
  curl_easy_getinfo(call.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) {
    ex.headers.clear();
    return n;
  }
  Transfer& t = *ex.t;
  auto next = next_redirect(RedirectInput{*ex.url, ex.method, static_cast<int>(code),
                                          ex.location ? std::optional<std::string_view>(*ex.location) : std::nullopt,
                                          ex.followed},
                            *t.profile);
  if (!next) {
    ex.redirect.emplace(fail(std::move(next).error()));
    return 0;  // ends this exchange; the worker fails the request
  }
  if (*next) {
    ex.redirect.emplace(std::move(**next));
    return 0;  // ends this exchange; the worker sends the next request
  }
  if (!ex.head_request && code != 204 && code != 304 && find_header(ex.headers, "Transfer-Encoding") == nullptr) {
    if (const auto* length = find_header(ex.headers, "Content-Length")) ex.expected_length = parse_content_length(*length);
    if (ex.expected_length && *ex.expected_length == 0) ex.body_complete = true;
  }
  std::lock_guard lock(t.m);
  t.status = static_cast<int>(code);
  t.headers = ex.headers;
  t.final_url = *ex.url;
  t.head_ready = true;
  ex.published = true;
  t.notify_locked();
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  Transfer& t = *ex.t;
  const size_t n = size * count;
  if (t.abort) return 0;
  ex.last_activity = std::chrono::steady_clock::now();
  if (ex.body_complete) return n;  // bytes past the announced length are dropped
  std::lock_guard lock(t.m);
  if (t.buffered >= buffer_limit) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  std::size_t take = n;
  std::optional<std::uint64_t> still;
  if (ex.expected_length) {
    still = *ex.expected_length - ex.body_received;
    take = static_cast<std::size_t>(std::min<std::uint64_t>(n, *still));
  }
  t.append_body_locked(data, take, still);
  ex.body_received += take;
  if (ex.expected_length && ex.body_received == *ex.expected_length) ex.body_complete = true;
  if (!t.pieces.empty() && t.pieces.front().size() >= piece_limit) {
    t.unannounced_body = false;
    t.notify_locked();
  } else {
    t.unannounced_body = true;
  }
  return n;
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  const auto* pem = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  return add_pem_certificates(store, *pem) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

// Hands the connection the shared store (one more reference; the context
// releases the store it was made with).
CURLcode use_trust_store(CURL*, void* ssl_ctx, void* user) {
  auto* store = static_cast<X509_STORE*>(user);
  if (X509_STORE_up_ref(store) != 1) return CURLE_SSL_CERTPROBLEM;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

HttpError error_for(CURLcode code, const Exchange& ex, const std::string& address) {
  std::string detail = ex.errbuf[0] != '\0' ? std::string(ex.errbuf) : std::string(curl_easy_strerror(code));
  detail = without_address(std::move(detail), address);
  ErrorKind kind = ErrorKind::transfer;
  std::string prefix;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      kind = ErrorKind::timeout;
      prefix = "operation timed out";
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      kind = ErrorKind::connect;
      prefix = "error trying to connect";
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      kind = ErrorKind::tls;
      prefix = "tls handshake failed";
      break;
    default:
      prefix = ex.published ? "error reading a body from connection" : "error sending request";
      break;
  }
  return HttpError{kind, prefix + ": " + detail};
}

curl_slist* append(curl_slist* list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list, line.c_str());
  return grown != nullptr ? grown : list;
}

}  // namespace

void Transfer::run() {
  const ClientProfile& p = *profile;
  Url current = first_url;
  std::string method = request.method;
  // Taken, not copied: upload bodies run to tens of MiB, and nothing reads
  // the request's body after this. A borrowed body is sent from the
  // caller's bytes, which stay put until this thread is joined.
  const std::string owned_body = std::move(request.body);
  std::string_view body = request.borrowed_body.empty() ? std::string_view(owned_body) : request.borrowed_body;
  std::size_t followed = 0;
  // Once a redirect has left the first origin, the caller's credentials
  // stay behind for the rest of the chain.
  CredentialsAfterRedirect credentials = CredentialsAfterRedirect::keep;
  const auto started = std::chrono::steady_clock::now();
  const std::optional<Millis> total = request.timeout ? request.timeout : p.total_timeout;

  auto finish = [&](std::optional<HttpError> e) {
    std::lock_guard lock(m);
    if (e && !error) error = std::move(e);
    done = true;
    notify_locked();
  };

  CURLM* my_multi = curl_multi_init();
  if (my_multi == nullptr) {
    finish(HttpError{ErrorKind::build, "the HTTP library could not be set up"});
    return;
  }
  {
    std::lock_guard lock(m);
    multi = my_multi;
  }

  std::optional<HttpError> outcome;
  for (;;) {
    // Where the library names its built-in certificate locations, an https
    // exchange verifies against the process's shared store of them (and
    // of the extra certificates) instead of reading them again; a library
    // without such locations keeps its own trust, the extra ones added.
    TrustStore trust;
    if (current.scheme == "https") {
      const TrustSources sources = system_trust_sources(network.extra_ca_pem);
      if (!sources.bundle_file.empty() || !sources.bundle_folder.empty()) {
        auto shared = shared_trust_store(sources);
        if (!shared) {
          outcome = HttpError{ErrorKind::tls, "the trusted certificates could not be read: " + shared.error()};
          break;
        }
        trust = std::move(*shared);
      }
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
      outcome = HttpError{ErrorKind::build, "the HTTP library could not be set up"};
      break;
    }
    Exchange ex;
    ex.t = this;
    ex.url = &current;
    ex.method = method;
    ex.followed = followed;
    ex.last_activity = std::chrono::steady_clock::now();
    HeaderCall header_call{&ex, easy};
    const std::string address = current.serialize();

    curl_slist* headers = nullptr;
    Headers merged = p.default_headers;
    for (const auto& h : request.headers) {
      bool replaced = false;
      for (auto& d : merged) {
        if (iequals(d.name, h.name)) {
          d.value = h.value;
          replaced = true;
        }
      }
      if (!replaced) merged.push_back(h);
    }
    if (find_header(merged, "Accept-Encoding") == nullptr) merged.push_back({"Accept-Encoding", "identity"});
    for (const auto& h : merged) {
      if (credentials == CredentialsAfterRedirect::drop && is_credential_header(h.name)) continue;
      headers = append(headers, h.name + ": " + h.value);
    }
    headers = append(headers, "Expect:");
    curl_slist* connect_to = nullptr;
    for (const auto& c : network.connect_to) connect_to = append(connect_to, c);

    curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, p.https_only ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    ex.head_request = method == "HEAD";
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, ex.errbuf);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_entry);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &header_call);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
    if (p.user_agent) curl_easy_setopt(easy, CURLOPT_USERAGENT, p.user_agent->c_str());
    if (p.version == HttpVersion::http1_1) curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    if (p.connect_timeout) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(p.connect_timeout->count()));
    if (total) {
      const auto spent = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - started);
      const long left = std::max<long>(1, static_cast<long>((*total - spent).count()));
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, left);
    }
    if (current.host_is_loopback_literal()) curl_easy_setopt(easy, CURLOPT_PROXY, "");
    if (connect_to != nullptr) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
    if (trust && curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, use_trust_store) == CURLE_OK) {
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, trust.get());
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    } else if (!network.extra_ca_pem.empty()) {
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &network.extra_ca_pem);
    }
    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && body.empty()) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // The bytes behind `body` outlive the handle (it is cleaned up
        // before the loop turns), so the library may send from them without
        // a copy. An empty body is given as "": a null pointer would have
        // the library read the body through its read callback instead.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
      }
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    curl_multi_add_handle(my_multi, easy);
    bool connected = false;
    std::optional<CURLcode> result;
    std::optional<HttpError> local;
    for (;;) {
      int running = 0;
      curl_multi_perform(my_multi, &running);
      {
        std::lock_guard lock(m);
        if (unannounced_body) {
          unannounced_body = false;
          notify_locked();
        }
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(my_multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      if (result) break;
      if (ex.body_complete) {
        result = CURLE_OK;
        break;
      }
      if (abort) {
        local = HttpError{ErrorKind::aborted, "request abandoned"};
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      bool resume = false;
      {
        std::lock_guard lock(m);
        if (paused) {
          ex.last_activity = now;
          if (buffered < buffer_limit / 2) {
            paused = false;
            resume = true;
          }
        }
      }
      if (resume) curl_easy_pause(easy, CURLPAUSE_CONT);
      if (!connected) {
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        if (pretransfer > 0) {
          connected = true;
          ex.last_activity = now;
        }
      }
      if (p.read_timeout && connected && now - ex.last_activity > *p.read_timeout) {
        local = HttpError{ErrorKind::timeout, "operation timed out: no data within the read time-out"};
        break;
      }
      curl_multi_poll(my_multi, nullptr, 0, poll_millis, nullptr);
    }
    curl_multi_remove_handle(my_multi, easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);

    if (local) {
      outcome = std::move(local);
      break;
    }
    if (ex.redirect) {
      if (!*ex.redirect) {
        outcome = std::move(*ex.redirect).error();
        break;
      }
      NextRequest& next = **ex.redirect;
      current = std::move(next.url);
      method = std::move(next.method);
      if (next.body == BodyAfterRedirect::drop) body = {};
      if (next.credentials == CredentialsAfterRedirect::drop) credentials = CredentialsAfterRedirect::drop;
      ++followed;
      continue;
    }
    if (ex.body_complete) break;
    if (*result != CURLE_OK) {
      outcome = error_for(*result, ex, address);
    } else if (ex.expected_length && ex.body_received < *ex.expected_length) {
      outcome = HttpError{ErrorKind::transfer, "error reading a body from connection: transfer closed with " +
                                                   std::to_string(*ex.expected_length - ex.body_received) +
                                                   " bytes remaining to read"};
    }
    break;
  }

  {
    std::lock_guard lock(m);
    multi = nullptr;
  }
  curl_multi_cleanup(my_multi);
  if (outcome) {
    finish(std::move(outcome));
  } else {
    std::lock_guard lock(m);
    if (!head_ready && !error) error = HttpError{ErrorKind::transfer, "error sending request: no answer"};
    done = true;
    notify_locked();
  }
}

}  // namespace detail

namespace {

using detail::Transfer;

// Takes the transfer's wake channel back when a wait ends in any way, the
// destruction of its frame at runtime shut-down included: the worker thread
// must never signal a channel whose executor is gone.
struct WakeRegistration {
  std::shared_ptr<Transfer> transfer;
  ~WakeRegistration() {
    std::lock_guard lock(transfer->m);
    transfer->wake.reset();
  }
};

// Waits on the transfer until `ready` holds (checked under its lock).
// False when the wait itself was cancelled.
template <class Ready>
asio::awaitable<bool> wait_async(const std::shared_ptr<Transfer>& transfer, Ready ready) {
  WakeRegistration registration{transfer};
  Transfer& t = *transfer;
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<WakeChannel>(executor, 1);
  for (;;) {
    {
      std::lock_guard lock(t.m);
      if (ready()) co_return true;
      t.wake = channel;
    }
    std::error_code ec;
    (void)co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    auto state = co_await asio::this_coro::cancellation_state;
    if (ec || state.cancelled() != asio::cancellation_type::none) co_return false;
  }
}

template <class Ready>
bool wait_blocking(Transfer& t, Ready ready, const std::stop_token& stop) {
  std::unique_lock lock(t.m);
  while (!ready()) {
    if (stop.stop_requested()) return false;
    t.cv.wait_for(lock, std::chrono::milliseconds(poll_millis));
  }
  return true;
}

HttpError aborted_error() { return HttpError{ErrorKind::aborted, "request abandoned"}; }

}  // namespace

Response::Response(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    if (transfer_) transfer_->stop_and_join();
    transfer_ = std::move(other.transfer_);
    cap_checked_ = other.cap_checked_;
    received_ = other.received_;
  }
  return *this;
}
Response::~Response() {
  if (transfer_) transfer_->stop_and_join();
}

int Response::status() const { return transfer_->status; }
const Headers& Response::headers() const { return transfer_->headers; }
const Url& Response::final_url() const { return transfer_->final_url; }

HttpResult<void> Response::check_announced_cap() {
  if (cap_checked_) return ok;
  cap_checked_ = true;
  const auto& cap = transfer_->request.body_cap;
  if (!cap) return ok;
  if (const auto* length = header("Content-Length")) {
    if (auto n = parse_content_length(*length); n && *n > *cap) {
      return fail(HttpError{ErrorKind::body_too_large, "the announced body is larger than allowed"});
    }
  }
  return ok;
}

HttpResult<std::optional<std::string>> Response::take_piece_locked() {
  Transfer& t = *transfer_;
  if (!t.pieces.empty()) {
    std::string piece = std::move(t.pieces.front());
    t.pieces.pop_front();
    t.buffered -= piece.size();
    if (t.paused && t.multi != nullptr) curl_multi_wakeup(t.multi);
    const auto& cap = t.request.body_cap;
    if (cap && (received_ + piece.size() > *cap)) {
      return fail(HttpError{ErrorKind::body_too_large, "the body is larger than allowed"});
    }
    received_ += piece.size();
    return std::optional<std::string>(std::move(piece));
  }
  if (t.error) return fail(*t.error);
  return std::optional<std::string>();
}

asio::awaitable<HttpResult<std::optional<std::string>>> Response::next_piece() {
  if (auto capped = check_announced_cap(); !capped) co_return fail(std::move(capped).error());
  Transfer& t = *transfer_;
  const bool woke = co_await wait_async(transfer_, [&] { return t.buffered != 0 || t.done; });
  if (!woke) co_return fail(aborted_error());
  std::lock_guard lock(t.m);
  co_return take_piece_locked();
}

HttpResult<std::optional<std::string>> Response::next_piece_blocking(std::stop_token stop) {
  RIDOD_TRY_VOID(check_announced_cap());
  Transfer& t = *transfer_;
  if (!wait_blocking(t, [&] { return t.buffered != 0 || t.done; }, stop)) return fail(aborted_error());
  std::lock_guard lock(t.m);
  return take_piece_locked();
}

asio::awaitable<HttpResult<std::string>> Response::read_all() {
  std::string body;
  for (;;) {
    auto piece = co_await next_piece();
    if (!piece) co_return fail(std::move(piece).error());
    if (!*piece) co_return body;
    body += **piece;
  }
}

HttpResult<std::string> Response::read_all_blocking(std::stop_token stop) {
  std::string body;
  for (;;) {
    auto piece = next_piece_blocking(stop);
    if (!piece) return fail(std::move(piece).error());
    if (!*piece) return body;
    body += **piece;
  }
}

void preload_trust_store() {
  global_init();
  const TrustSources sources = system_trust_sources(detail::current_network_overrides().extra_ca_pem);
  if (sources.bundle_file.empty() && sources.bundle_folder.empty()) return;
  (void)shared_trust_store(sources);
}

HttpResult<Client> Client::create(ClientProfile profile) {
  global_init();
  return Client(std::make_shared<const ClientProfile>(std::move(profile)));
}

HttpResult<std::shared_ptr<detail::Transfer>> Client::start(Request request) const {
  auto url = parse_url(request.url);
  if (!url || (url->scheme != "http" && url->scheme != "https")) {
    return fail(HttpError{ErrorKind::invalid_url, "builder error: invalid address"});
  }
  if (profile_->https_only && url->scheme != "https") {
    return fail(HttpError{ErrorKind::invalid_url, "builder error: only https addresses are allowed"});
  }
  auto t = std::make_shared<detail::Transfer>();
  t->profile = profile_;
  t->request = std::move(request);
  t->first_url = std::move(*url);
  t->network = detail::current_network_overrides();
  t->worker = std::thread([raw = t.get()] { raw->run(); });
  return t;
}

namespace {

asio::awaitable<HttpResult<Response>> await_head(std::shared_ptr<Transfer> transfer,
                                                 Response (*wrap)(std::shared_ptr<Transfer>)) {
  Transfer& t = *transfer;
  const std::shared_ptr<Transfer> waited = transfer;
  Response response = wrap(std::move(transfer));
  const bool woke = co_await wait_async(waited, [&] { return t.head_ready || t.done; });
  if (!woke) co_return fail(aborted_error());
  {
    std::lock_guard lock(t.m);
    if (!t.head_ready) co_return fail(t.error.value_or(aborted_error()));
  }
  co_return response;
}

}  // namespace

Response Client::wrap(std::shared_ptr<detail::Transfer> transfer) { return Response(std::move(transfer)); }

asio::awaitable<HttpResult<Response>> Client::send(Request request) const {
  // Not a coroutine itself: the request is handed to the transfer before
  // anything is suspended, and only the shared transfer enters the frame.
  auto started = start(std::move(request));
  if (!started) {
    return [](HttpError error) -> asio::awaitable<HttpResult<Response>> { co_return fail(std::move(error)); }(
        std::move(started).error());
  }
  return await_head(std::move(*started), &Client::wrap);
}

HttpResult<Response> Client::send_blocking(Request request, std::stop_token stop) const {
  auto started = start(std::move(request));
  if (!started) return fail(std::move(started).error());
  Response response(std::move(*started));
  Transfer& t = *response.transfer_;
  if (!wait_blocking(t, [&] { return t.head_ready || t.done; }, stop)) return fail(aborted_error());
  std::lock_guard lock(t.m);
  if (!t.head_ready) return fail(t.error.value_or(aborted_error()));
  return response;
}

}  // namespace ridod::http

/*
 * Plays a scripted HTTPS server on the loopback address, with certificates made afresh for each
 * instance. One thread accepts connections and gives each its own thread, which does the
 * handshake, reads a single request, logs it, picks a handler by path and sends the reply with its
 * stalls and cuts before closing. The handlers, their positions and the log are shared between
 * those threads and the test under one mutex. Waits are short or can be woken, so that the
 * destructor can stop and join every thread.
 */
#include "support_https/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <cstring>
#include <stdexcept>

namespace ridod::testing {
namespace {

[[noreturn]] void die(const char* what) { throw std::runtime_error(std::string("test server: ") + what); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char can
    // hold.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

EVP_PKEY* make_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) die("key generation");
  return key;
}

// The context names both certificates because the values "hash" and "keyid" are computed from
// them: the subject needs its public key set first, and the issuer its subject key identifier.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) die("extension");
  // Adds a copy, so the extension made here is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate that the caller extends, signs and frees. A null issuer makes
// the certificate name itself as issuer, as a root does.
X509* make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, long serial) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starts an hour in the past, so that a small difference between clocks does not make the
  // certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // Copied out before the BIO is freed, since data points into the BIO's own memory.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

bool is_ip(const std::string& name) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms; only whether the parse
  // succeeds is used.
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 304: return "Not Modified";
    case 401: return "Unauthorized";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 503: return "Service Unavailable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

std::optional<std::string> ServedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

TestCertificates make_test_certificates(const std::vector<std::string>& names) {
  EVP_PKEY* ca_key = make_key();
  X509* ca = make_cert(ca_key, "ridod test CA", nullptr, 1);
  add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be in place before the server certificate is built, whose authority key identifier is
  // taken from it.
  add_ext(ca, ca, NID_subject_key_identifier, "hash");
  // Signed after the last extension, because the signature covers them all.
  if (X509_sign(ca, ca_key, EVP_sha256()) == 0) die("CA signature");

  EVP_PKEY* key = make_key();
  X509* cert = make_cert(key, "localhost", ca, 2);
  std::string san = "DNS:localhost,IP:127.0.0.1";
  // IP literals need their own entry type, as clients do not match an address against a DNS entry.
  // The name "dl.example.test" appends ",DNS:dl.example.test".
  for (const auto& n : names) san += (is_ip(n) ? ",IP:" : ",DNS:") + n;
  add_ext(cert, ca, NID_subject_alt_name, san);
  add_ext(cert, ca, NID_basic_constraints, "CA:FALSE");
  add_ext(cert, ca, NID_ext_key_usage, "serverAuth");
  add_ext(cert, ca, NID_authority_key_identifier, "keyid");
  if (X509_sign(cert, ca_key, EVP_sha256()) == 0) die("server signature");

  TestCertificates out{pem_of(ca), pem_of(cert), pem_of(key)};
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return out;
}

Reply ServedFile::serve(const ServedRequest& request) const {
  Reply r;
  if (etag) r.headers.emplace_back("ETag", *etag);
  if (last_modified) r.headers.emplace_back("Last-Modified", *last_modified);
  r.shared_body = content;
  r.begin = 0;
  r.end = content->size();
  const auto range = request.header("Range");
  // Only the open form "bytes=N-" is honoured. Other forms, such as "bytes=0-99" or "bytes=-500",
  // get the whole file with status 200.
  if (!range || !honour_range || range->rfind("bytes=", 0) != 0 || range->back() != '-') return r;
  if (const auto if_range = request.header("If-Range")) {
    // A weak tag (W/) does not match as a tag, and the date is compared as text, not as a time. On
    // a mismatch the whole file goes out, so a client does not join parts of two versions.
    const bool same = (etag && *if_range == *etag && etag->rfind("W/", 0) != 0) ||
                      (last_modified && *if_range == *last_modified);
    if (!same) return r;
  }
  // Drops the six characters of "bytes=" and the final dash: "bytes=200-" has 10 characters, so 3
  // are taken, giving 200. With 1000 bytes of content the answer is "bytes 200-999/1000".
  const std::uint64_t from = std::stoull(range->substr(6, range->size() - 7));
  const std::uint64_t size = content->size();
  // A start equal to the size is refused too, so empty content answers "bytes=0-" with 416. The
  // refusal is a fresh reply without the validators or the body.
  if (from >= size) {
    Reply refused;
    refused.status = 416;
    refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return refused;
  }
  r.status = 206;
  r.headers.emplace_back("Content-Range",
                         "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
  r.begin = from;
  return r;
}

TestHttpsServer::TestHttpsServer(std::vector<std::string> names, std::uint16_t port) {
  // Applies to the whole process: writing to a connection the client has dropped then returns an
  // error instead of ending the test program.
  std::signal(SIGPIPE, SIG_IGN);
  certs_ = make_test_certificates(names);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) die("context");
  BIO* cert_bio = BIO_new_mem_buf(certs_.server_cert_pem.data(), static_cast<int>(certs_.server_cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(certs_.server_key_pem.data(), static_cast<int>(certs_.server_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) die("certificate");
  // The context holds its own references to the certificate and the key, so the local ones are
  // released here.
  X509_free(cert);
  EVP_PKEY_free(key);
  ssl_ctx_ = ctx;

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (::listen(listen_fd_, 64) != 0) die("listen");
  // With port 0 the system picks the port at bind, so the real number has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop at once uses the listening socket and its connections use the
  // TLS context.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestHttpsServer::~TestHttpsServer() {
  {
    // Set under the mutex so that a thread about to wait in sleep_unless_stopped cannot miss the
    // wake-up.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // The acceptor goes first: once it has ended, no further connection thread can be added to the
  // list.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    // The threads are taken out under the lock but joined without it, since a connection still
    // being served needs the mutex to log its request and would otherwise never finish.
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

http::ScopedNetworkOverrides::Settings TestHttpsServer::overrides() const {
  http::ScopedNetworkOverrides::Settings s;
  s.extra_ca_pem = certs_.ca_pem;
  s.connect_to.push_back("::127.0.0.1:" + std::to_string(port_));
  return s;
}

void TestHttpsServer::handle(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  // Replaces whatever the path had, a sequence included, and the position starts again at zero.
  handlers_[path] = {std::move(handler)};
  sequence_pos_[path] = 0;
}

void TestHttpsServer::handle_unknown(Handler handler) {
  std::lock_guard lock(mutex_);
  unknown_ = std::move(handler);
}

void TestHttpsServer::handle_sequence(const std::string& path, std::vector<Handler> handlers) {
  std::lock_guard lock(mutex_);
  // An empty list makes the path count as unknown, so handle_unknown or the 404 answers it.
  handlers_[path] = std::move(handlers);
  sequence_pos_[path] = 0;
}

std::vector<ServedRequest> TestHttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void TestHttpsServer::set_logged_bodies(LoggedBodies bodies) {
  std::lock_guard lock(mutex_);
  logged_bodies_ = bodies;
}

std::size_t TestHttpsServer::request_count() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

bool TestHttpsServer::sleep_unless_stopped(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // True means the full time has passed, false that the server is stopping. The predicate keeps a
  // spurious wake-up from ending the wait early.
  return !stop_cv_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

void TestHttpsServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The wait lasts at most 20 ms, so the loop soon sees the stop flag even when no client
    // connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Finished threads stay in the list until the destructor joins them.
    connections_.emplace_back([this, fd] { serve_connection(fd); });
  }
}

void TestHttpsServer::serve_connection(int fd) {
  // A blocked receive returns after 100 ms, which gives the loops below their chance to look at
  // the stop flag.
  timeval tv{0, 100 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  SSL_set_fd(ssl, fd);
  // Releases the session and the socket, so it runs once, right before each return. Without the
  // clean shutdown the client gets no TLS close notice and can tell that the stream was cut off.
  auto finish = [&](bool clean) {
    if (clean) SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  };
  // The handshake and reads retry on the receive time-out until stopped.
  for (;;) {
    const int rc = SSL_accept(ssl);
    if (rc == 1) break;
    const int err = SSL_get_error(ssl, rc);
    if (stopping_ || (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE &&
                      !(err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))) {
      finish(false);
      return;
    }
  }
  std::string data;
  char buf[16384];
  std::size_t head_end = std::string::npos;
  // The head may arrive in pieces, and the last read may already hold the start of the body; those
  // bytes stay in data and are picked up after parsing.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    const int err = SSL_get_error(ssl, n);
    if (stopping_ || !(err == SSL_ERROR_WANT_READ ||
                       (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))) {
      finish(false);
      return;
    }
  }
  ServedRequest request;
  {
    std::string_view head(data.data(), head_end);
    const auto line_end = head.find("\r\n");
    const std::string_view first = head.substr(0, line_end);
    const auto sp1 = first.find(' ');
    const auto sp2 = first.find(' ', sp1 + 1);
    request.method = std::string(first.substr(0, sp1));
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
    // "/a?x=1" and the path "/a".
    request.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    request.path = request.target.substr(0, request.target.find('?'));
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto next = head.find("\r\n", pos);
      if (next == std::string_view::npos) next = head.size();
      const auto line = head.substr(pos, next - pos);
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      }
      // After the last line next is the head's size, so this steps past the end and stops the
      // loop.
      pos = next + 2;
    }
    request.body = data.substr(head_end + 4);
    // Without this header the body is just what arrived together with the head.
    if (auto cl = request.header("Content-Length")) {
      const std::size_t want = std::stoull(*cl);
      // The body is grown once to its announced length (bounded, so a
      // lying length cannot take the memory): a part of tens of MiB is not
      // copied again each time the string would have regrown.
      request.body.reserve(std::min<std::size_t>(want, std::size_t{1} << 30));
      while (request.body.size() < want && !stopping_) {
        // Cleared so that a value left by an earlier call is not mistaken for a receive time-out.
        errno = 0;
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          request.body.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        // Only the receive time-out is waited out; an end of the stream or
        // an error ends the body where it is.
        const int err = SSL_get_error(ssl, n);
        if (!(err == SSL_ERROR_WANT_READ || (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))))
          break;
      }
    }
  }
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Logged before the handler runs, so a request whose answer is stalled or cut is already
    // counted.
    if (logged_bodies_ == LoggedBodies::kept) {
      log_.push_back(request);
    } else {
      ServedRequest entry;
      entry.method = request.method;
      entry.target = request.target;
      entry.path = request.path;
      entry.headers = request.headers;
      log_.push_back(std::move(entry));
    }
    auto it = handlers_.find(request.path);
    if (it != handlers_.end() && !it->second.empty()) {
      auto& pos = sequence_pos_[request.path];
      // The last handler repeats: with two handlers the positions 0, 1, 2, 3 pick the first, the
      // second, the second and the second.
      handler = it->second[std::min(pos, it->second.size() - 1)];
      ++pos;
    } else {
      handler = unknown_;
    }
  }
  Reply reply;
  if (handler) {
    // Runs on a copy and without the mutex, so a handler may call the server's own methods, and a
    // slow one does not hold up other connections.
    reply = handler(request);
  } else {
    reply.status = 404;
    reply.body = "not found";
  }
  if (reply.stall_head.count() > 0 && !sleep_unless_stopped(reply.stall_head)) {
    finish(false);
    return;
  }
  std::string_view body = reply.body;
  if (reply.shared_body) {
    // Only a view, so reply has to live until the last byte is sent; begin must lie within the
    // shared body and not after end.
    body = std::string_view(*reply.shared_body).substr(reply.begin, reply.end - reply.begin);
  }
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
  bool has_length = false;
  for (const auto& [k, v] : reply.headers) {
    head += k + ": " + v + "\r\n";
    has_length = has_length || iequals(k, "Content-Length");
  }
  // Measured before the HEAD and cut handling below, so HEAD announces the length GET would have,
  // and a cut answer announces more than it sends. A length given by the handler stands even if it
  // is wrong.
  if (reply.content_length && !has_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  auto write_all = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      // SSL_write takes an int length, so large bodies go out in pieces of at most 1 MiB.
      const int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  if (!write_all(head)) {
    finish(false);
    return;
  }
  if (request.method == "HEAD") body = {};
  std::uint64_t limit = body.size();
  if (reply.cut_after) limit = std::min<std::uint64_t>(limit, *reply.cut_after);
  std::uint64_t sent = 0;
  auto send_until = [&](std::uint64_t until) {
    // Clamped to the cut: with 100 body bytes, a cut after 40 and a stall after 60, 40 bytes go
    // out, the stall follows and nothing more is sent.
    until = std::min(until, limit);
    if (until <= sent) return true;
    if (!write_all(body.substr(sent, until - sent))) return false;
    sent = until;
    return true;
  };
  bool ok = true;
  if (reply.stall_body) {
    ok = send_until(reply.stall_body->first) && sleep_unless_stopped(reply.stall_body->second);
  }
  ok = ok && send_until(limit);
  // A cut at or beyond the body's length cuts nothing, so such an answer still ends with a clean
  // shutdown.
  const bool cut = reply.cut_after && *reply.cut_after < body.size();
  finish(ok && !cut);
}

}  // namespace ridod::testing

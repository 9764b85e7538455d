// The fetch of a signed document pair: address forming, the GET with its
// status rule, the capped body read and the UTF-8 checks of both bodies.
#include <span>
#include <vector>

#include "commands/signed_sources/signed_sources.hpp"
#include "content_rules/address_rules.hpp"
#include "core/crypto/random_id.hpp"
#include "core/http/client.hpp"
#include "core/http/url.hpp"
#include "core/text/unicode.hpp"
#include "platform/fs.hpp"

namespace ridod::signed_sources {
namespace {

using Clock = std::chrono::steady_clock;

// application/x-www-form-urlencoded serialisation of one value.
std::string form_encode(std::string_view value) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: as a signed char, anything from 0x80 up would be negative and the
  // shift below would index outside the digit table.
  for (const unsigned char c : value) {
    // The ranges are spelled out so that the result does not depend on the locale, as isalnum
    // would.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High half first, then low half: "/" is 0x2F and becomes "%2F". A value "a b/c" as a whole
      // gives "a+b%2Fc".
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0F]);
    }
  }
  return out;
}

// The time left before the deadline, or none once it has passed.
std::optional<std::chrono::milliseconds> time_left(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return std::chrono::milliseconds::max();
  const auto now = Clock::now();
  if (now >= *deadline) return std::nullopt;
  // Rounded up, so that a rest of 0.4 ms becomes 1 ms. As the deadline is still ahead here, the
  // result is never zero.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
  return left;
}

asio::awaitable<SignedResult<http::Response>> get_ok(const http::Client& client, const http::Url& url,
                                                     std::optional<Clock::time_point> deadline) {
  http::Request request;
  request.method = "GET";
  request.url = url.serialize();
  if (deadline) {
    // Worked out anew for each request, so the document and its signature share one deadline. With
    // a limit of 10 s and 7 s used by the document, the signature gets 3 s. A deadline that has
    // passed fails before anything is sent.
    const auto left = time_left(deadline);
    if (!left) co_return fail(SignedSourceErrorKind::network);
    request.timeout = *left;
  }
  auto sending = client.send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return fail(SignedSourceErrorKind::network);
  const int status = sent->status();
  // Exactly 200 is taken; a partial or an empty success such as 206 or 204 is refused like any
  // other status. 404 has its own kind so that callers can tell an absent document from a failing
  // server.
  if (status == 200) co_return std::move(*sent);
  if (status == 404) co_return fail(SignedSourceErrorKind::http404);
  co_return fail(SignedSourceErrorKind::http_status);
}

asio::awaitable<SignedResult<std::string>> get_capped(const http::Client& client, const http::Url& url,
                                                      std::uint64_t cap,
                                                      std::optional<Clock::time_point> deadline) {
  auto getting = get_ok(client, url, deadline);
  auto response = co_await std::move(getting);
  if (!response) co_return fail(response.error());
  // The response is a local of this frame and is read by reference, so the body has to be awaited
  // before returning.
  auto reading = read_capped_body(*response, cap);
  auto body = co_await std::move(reading);
  co_return body;
}

asio::awaitable<SignedResult<Signed>> fetch_pair(const http::Client& client, std::string_view address,
                                                 std::uint64_t document_cap, std::uint64_t signature_cap,
                                                 std::optional<std::string> token,
                                                 std::optional<Clock::time_point> deadline) {
  // Both addresses are built before the first request, so a malformed one costs no download. The
  // address is only a view: the calling coroutine must keep the string alive until this one ends.
  auto document_url = build_source_url(address, token);
  if (!document_url) co_return fail(document_url.error());
  // The suffix goes on before the token, so the query ends up behind it:
  // "tools.json.minisig?r=abc". Both requests carry the same token.
  const std::string signature_address = std::string(address) + ".minisig";
  auto signature_url = build_source_url(signature_address, token);
  if (!signature_url) co_return fail(signature_url.error());

  auto getting_document = get_capped(client, *document_url, document_cap, deadline);
  auto document = co_await std::move(getting_document);
  if (!document) co_return fail(document.error());
  // Requested only after the document arrived whole, so a failed document is the error that gets
  // reported.
  auto getting_signature = get_capped(client, *signature_url, signature_cap, deadline);
  auto signature = co_await std::move(getting_signature);
  if (!signature) co_return fail(signature.error());
  co_return combine_signed_pair(std::move(*document), std::move(*signature));
}

}  // namespace

SignedResult<http::Url> build_source_url(std::string_view address, const std::optional<std::string>& token) {
  auto url = http::parse_url(address);
  if (!url) return fail(SignedSourceErrorKind::network);
  if (token) {
    // Keeps a query that is already there: "a=1" with the token "x y" becomes "a=1&r=x+y". Without
    // a token the address stays as parsed.
    std::string query = url->query ? *url->query + "&" : std::string();
    query += "r=" + form_encode(*token);
    url->query = std::move(query);
  }
  return std::move(*url);
}

asio::awaitable<SignedResult<http::Response>> http_get_ok(const http::Client& client, const http::Url& url) {
  auto getting = get_ok(client, url, std::nullopt);
  co_return co_await std::move(getting);
}

asio::awaitable<SignedResult<std::string>> read_capped_body(http::Response& response, std::uint64_t cap) {
  // An early way out that saves the download. The header may be absent or unreadable, and is then
  // ignored; the count in the loop below is what enforces the cap.
  if (const std::string* announced = response.header("Content-Length")) {
    if (const auto length = http::parse_content_length(*announced); length && *length > cap) {
      co_return fail(SignedSourceErrorKind::size);
    }
  }
  std::string body;
  while (true) {
    auto reading = response.next_piece();
    auto piece = co_await std::move(reading);
    if (!piece) {
      // The client has a body limit of its own; reaching it is reported as size, like the cap
      // here, and every other break as network.
      co_return fail(piece.error().kind == http::ErrorKind::body_too_large ? SignedSourceErrorKind::size
                                                                          : SignedSourceErrorKind::network);
    }
    // An empty optional marks the end of the body, as distinct from an error above.
    if (!*piece) break;
    // The guard keeps the unsigned subtraction from wrapping. With a cap of 100 and 90 bytes read,
    // the room is 10: a piece of 10 is taken, one of 11 is refused before it is appended, so the
    // body never exceeds the cap.
    const std::uint64_t room = body.size() >= cap ? 0 : cap - body.size();
    if ((*piece)->size() > room) co_return fail(SignedSourceErrorKind::size);
    body += **piece;
  }
  co_return body;
}

asio::awaitable<SignedResult<std::string>> http_get_capped(const http::Client& client, const http::Url& url,
                                                           std::uint64_t cap) {
  auto getting = get_capped(client, url, cap, std::nullopt);
  co_return co_await std::move(getting);
}

SignedResult<Signed> combine_signed_pair(std::string document, std::string signature) {
  // Both texts are later stored in a JSON copy, and JSON is UTF-8. The two kinds tell which half
  // was unusable.
  if (!text::is_valid_utf8(document)) return fail(SignedSourceErrorKind::schema);
  if (!text::is_valid_utf8(signature)) return fail(SignedSourceErrorKind::signature);
  return Signed{std::move(document), std::move(signature)};
}

asio::awaitable<SignedResult<Signed>> fetch_document_with_minisig(const http::Client& client,
                                                                  std::string address,
                                                                  std::uint64_t document_cap,
                                                                  std::uint64_t signature_cap,
                                                                  std::optional<std::string> token) {
  // fetch_pair sees the address as a view. The string is a by-value parameter of this frame, and
  // the await keeps the frame alive until the fetch is over.
  auto fetching = fetch_pair(client, address, document_cap, signature_cap, std::move(token), std::nullopt);
  co_return co_await std::move(fetching);
}

asio::awaitable<SignedResult<Signed>> fetch_finder_rules_document(const http::Client& client,
                                                                  std::string address,
                                                                  std::uint64_t document_cap,
                                                                  std::uint64_t signature_cap,
                                                                  std::optional<std::string> token,
                                                                  std::chrono::milliseconds limit) {
  // Set once, before the first request, so the limit covers the pair as a whole and not each
  // request.
  const auto deadline = Clock::now() + limit;
  auto fetching = fetch_pair(client, address, document_cap, signature_cap, std::move(token), deadline);
  co_return co_await std::move(fetching);
}

std::string remote_source_url(const SignedSourceKind& kind, CacheLayout layout, bool staging) {
  // v2 marks staging in the file name, while v1 uses separate folders for tools and catalogs. A
  // staging catalog of v2 for the key "abc" is "mods/v2/abc/catalog.staging.json". Voice in v1 and
  // the finder have one path whatever the flag says, and the finder ignores the layout too.
  const std::string s = staging ? ".staging" : "";
  const bool v2 = layout == CacheLayout::v2;
  std::string path;
  switch (kind.tag) {
    case SignedSourceKindTag::tools:
      path = v2 ? "tools/v2/tools" + s + ".json"
                : (staging ? "tidewell/tools-staging/v1/tools.json" : "tools/v1/tools.json");
      break;
    case SignedSourceKindTag::catalog:
      path = v2 ? "mods/v2/" + kind.game_key + "/catalog" + s + ".json"
                : (staging ? "tidewell/mods-staging/v1/" + kind.game_key + "/catalog.json"
                           : "mods/v1/" + kind.game_key + "/catalog.json");
      break;
    case SignedSourceKindTag::voice:
      path = v2 ? "tidewell/packs/v2/voice" + s + ".json" : "tidewell/packs/voice.json";
      break;
    case SignedSourceKindTag::finder: path = "finder/v1/finder-rules.json"; break;
  }
  return "https://" + std::string(content_rules::download_host()) + "/" + path;
}

SignedResult<std::string> random_retry_token() {
  auto token = crypto::random_hex_id();
  // No random number means no request can be formed, so it is reported as network like a failed
  // fetch.
  if (!token) return fail(SignedSourceErrorKind::network);
  return std::move(*token);
}

Result<std::string, LocalReadFailure> read_local_file_within(const std::filesystem::path& path, std::uint64_t cap) {
  // The type is judged on the open handle, never by a look before the open:
  // a FIFO swapped in between would block the reader for ever.
  auto file = platform::File::open(path, {.mode = platform::OpenMode::read, .no_follow = true});
  if (!file) return fail(LocalReadFailure::unreadable);
  std::string content;
  std::vector<std::byte> chunk(65536);
  // At most cap + 1 bytes are read: one more than the cap tells it is over.
  while (content.size() <= cap) {
    // With a cap of 100, a file of 100 bytes is read whole, and one more read of 1 byte finds the
    // end. A file of 200 bytes stops at 101, which is enough to know it is over. A read may return
    // less than asked, hence the loop.
    const std::uint64_t want = std::min<std::uint64_t>(chunk.size(), cap + 1 - content.size());
    auto got = file->read(std::span(chunk.data(), static_cast<std::size_t>(want)));
    if (!got) return fail(LocalReadFailure::unreadable);
    if (*got == 0) break;
    content.append(reinterpret_cast<const char*>(chunk.data()), *got);
  }
  // Checked after the loop, so content above the cap is never returned, not even cut short.
  if (content.size() > cap) return fail(LocalReadFailure::over_cap);
  return content;
}

std::optional<std::string> read_local_file_capped(const std::filesystem::path& path, std::uint64_t cap) {
  // Drops the difference between unreadable and over the cap; a caller that has to report it uses
  // read_local_file_within directly.
  auto read = read_local_file_within(path, cap);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace ridod::signed_sources

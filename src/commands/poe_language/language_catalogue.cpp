/*
 * Asks the API service's catalogue for a region's languages, packs and latest version, and joins
 * the answers into one package address and version. Each request goes through one helper that
 * reads the token, sends, passes on a rotated token, checks the status and parses a size-limited
 * body into an envelope type. The record forms describe those envelopes to the JSON reader.
 * Requests run strictly one after another, so a token renewed by one answer can serve the next.
 */
#include "commands/poe_language/language_catalogue.hpp"

#include "commands/pack_cache/pack_cache.hpp"
#include "core/base/program_version.hpp"
#include "core/http/client.hpp"
#include "core/http/url.hpp"
#include "core/json/json.hpp"

namespace ridod::poe_language {

namespace {

constexpr std::uint64_t catalogue_body_cap = 65'536;

// A region's platform word may come as `code` or as `key`; both may be missing, and `code` is
// preferred when both are there.
struct BackendRegion {
  std::uint32_t id = 0;
  std::optional<std::string> code;
  std::optional<std::string> key;
};
struct Named {
  std::uint64_t id = 0;
  std::string name;
};
// Joined to a language through language_id. The address may be missing without making the whole
// list unreadable; that matters only for the chosen pack.
struct Pack {
  std::uint32_t server_region_id = 0;
  std::uint64_t language_id = 0;
  std::optional<std::string> download_url;
};
// Carries its own region, so the answer can be compared with the region that was asked for.
struct CatalogueVersion {
  std::string version;
  std::uint32_t server_region_id = 0;
};
struct RegionsEnvelope {
  std::vector<BackendRegion> data;
};
struct NamedEnvelope {
  std::vector<Named> data;
};
struct PacksEnvelope {
  std::vector<Pack> data;
};
// `data` may be missing, which reads as "no version yet" and not as a malformed answer.
struct VersionEnvelope {
  std::optional<CatalogueVersion> data;
};

using json::Casing;
using json::UnknownKeys;

// This and the following overloads are picked by their tag type. Each form is a function-local
// static, built once on first use and shared by later reads.
const json::RecordForm<BackendRegion>& json_record(json::Tag<BackendRegion>) {
  static const auto d = json::RecordForm<BackendRegion>("BackendRegion", Casing::camel, UnknownKeys::skip)
                            .field("id", &BackendRegion::id)
                            .field("code", &BackendRegion::code, json::defaulted_field)
                            .field("key", &BackendRegion::key, json::defaulted_field);
  return d;
}
const json::RecordForm<Named>& json_record(json::Tag<Named>) {
  static const auto d = json::RecordForm<Named>("Named", Casing::camel, UnknownKeys::skip)
                            .field("id", &Named::id)
                            .field("name", &Named::name);
  return d;
}
// The address needs its key spelled out, since camel casing of download_url would give
// "downloadUrl", not "downloadURL".
const json::RecordForm<Pack>& json_record(json::Tag<Pack>) {
  static const auto d = json::RecordForm<Pack>("Pack", Casing::camel, UnknownKeys::skip)
                            .field("server_region_id", &Pack::server_region_id)
                            .field("language_id", &Pack::language_id)
                            .field("download_url", &Pack::download_url, {.key = "downloadURL", .defaulted = true});
  return d;
}
const json::RecordForm<CatalogueVersion>& json_record(json::Tag<CatalogueVersion>) {
  static const auto d = json::RecordForm<CatalogueVersion>("Version", Casing::camel, UnknownKeys::skip)
                            .field("version", &CatalogueVersion::version)
                            .field("server_region_id", &CatalogueVersion::server_region_id);
  return d;
}
const json::RecordForm<RegionsEnvelope>& json_record(json::Tag<RegionsEnvelope>) {
  static const auto d = json::RecordForm<RegionsEnvelope>("Envelope", Casing::camel, UnknownKeys::skip)
                            .field("data", &RegionsEnvelope::data);
  return d;
}
const json::RecordForm<NamedEnvelope>& json_record(json::Tag<NamedEnvelope>) {
  static const auto d = json::RecordForm<NamedEnvelope>("Envelope", Casing::camel, UnknownKeys::skip)
                            .field("data", &NamedEnvelope::data);
  return d;
}
const json::RecordForm<PacksEnvelope>& json_record(json::Tag<PacksEnvelope>) {
  static const auto d = json::RecordForm<PacksEnvelope>("Envelope", Casing::camel, UnknownKeys::skip)
                            .field("data", &PacksEnvelope::data);
  return d;
}
const json::RecordForm<VersionEnvelope>& json_record(json::Tag<VersionEnvelope>) {
  static const auto d = json::RecordForm<VersionEnvelope>("Envelope", Casing::camel, UnknownKeys::skip)
                            .field("data", &VersionEnvelope::data, json::defaulted_field);
  return d;
}

std::string pending(std::string_view detail) {
  return poe_localization::kind_message_text(poe_localization::LocalizationErrorKind::new_package_pending, detail);
}

// Lengths are counted in bytes: 128 pass, 129 fail. "1.2" is accepted, "1.2" followed by a line
// feed is not.
bool plain_version(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The cast to unsigned char above matters here: with a signed char, bytes from 0x80 up would
    // be negative and count as below 0x20.
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
  }
  return true;
}

// The ending is compared by case, so a path ending in ".ZIP" is refused.
bool valid_package_address(const std::string& address) {
  const auto url = http::parse_url(address);
  return url && url->scheme == "https" && !url->host.empty() && url->username.empty() && url->password.empty() &&
         !url->fragment && url->path.ends_with(".zip");
}

// One request of the fetch: its envelope, or the fetch's failure text.
template <class Envelope>
asio::awaitable<Result<Envelope, std::string>> ask(const http::Client& client, const CatalogueRequest& request,
                                                   const std::string& path) {
  // Read for each request instead of once per fetch, because the previous answer may have replaced
  // the token. A sign-in that has ended since yields no token and ends the fetch.
  auto snapshot = request.sessions->token_for_generation(request.session_stamp);
  if (!snapshot || !snapshot->access_token) co_return fail(std::string(sessions::session_unavailable_text));
  http::Request get;
  get.url = request.origin + "/games/" + std::string(game_key(request.game)) + "/" + path;
  get.headers = {{"Authorization", "Bearer " + *snapshot->access_token},
                 {"X-Ajax", "fetch"},
                 {"X-RIDOD-Client", std::string(program_client_header)}};
  auto response = co_await client.send(std::move(get));
  if (!response) co_return fail(std::string("下载请求失败: package metadata"));
  const auto* authorization = response->header("Authorization");
  // Done before the status is judged, so the sessions hear of refusals as well. Revision and
  // account tell them which token the answer belongs to.
  request.sessions->accept_rotated_token(
      snapshot->revision, snapshot->account_id,
      sessions::ApiAnswerFacts{response->status(),
                               authorization ? std::optional<std::string>(*authorization) : std::nullopt});
  const int status = response->status();
  if (status < 200 || status > 299) {
    // Padding to three digits affects only statuses below 100: 7 would read "007", 404 stays as it
    // is.
    std::string code = std::to_string(status);
    while (code.size() < 3) code.insert(code.begin(), '0');
    co_return fail("下载失败，HTTP状态码: " + code + " " + std::string(pack_cache::http_reason_phrase(status)));
  }
  std::string body;
  for (;;) {
    // Three outcomes: an error, a piece, or a success holding nothing, which marks the end of the
    // body.
    auto piece = co_await response->next_piece();
    if (!piece) co_return fail(std::string("下载数据失败: package metadata"));
    if (!*piece) break;
    // Checked before appending, so the body never grows past the cap: 65,000 bytes held and a
    // piece of 600 make 65,600 and stop the read, while exactly 65,536 pass.
    if (body.size() + (*piece)->size() > catalogue_body_cap) {
      co_return fail(std::string("下载数据失败: package metadata exceeds limit"));
    }
    body += **piece;
  }
  auto envelope = json::from_text<Envelope>(body);
  if (!envelope) co_return fail(std::string("下载数据失败: invalid package metadata"));
  co_return std::move(*envelope);
}

}  // namespace

// Takes the request by value, so it lives in this coroutine's frame; the helper calls hold only
// references to it and to the client.
asio::awaitable<Result<CataloguePackage, std::string>> fetch_language_package_metadata(CatalogueRequest request) {
  http::ClientProfile profile;
  profile.connect_timeout = std::chrono::milliseconds(15'000);
  profile.total_timeout = std::chrono::milliseconds(30'000);
  // With no redirect followed, the bearer token isn't carried on to an address named by an answer.
  profile.max_redirects = 0;
  // The token travels in no HTTP/2 header table.
  profile.version = http::HttpVersion::http1_1;
  auto client = http::Client::create(std::move(profile));
  if (!client) co_return fail(std::string("下载请求失败: client"));
  const std::string region = std::to_string(request.server_region);

  if (request.game == Game::poe2) {
    auto regions = co_await ask<RegionsEnvelope>(*client, request, "servers/regions");
    if (!regions) co_return fail(std::move(regions).error());
    const BackendRegion* found = nullptr;
    // Counted instead of stopping at the first hit, so that a region id listed twice is refused as
    // ambiguous.
    std::size_t matches = 0;
    for (const auto& r : regions->data) {
      if (r.id == request.server_region) {
        ++matches;
        found = &r;
      }
    }
    // `key` counts only when `code` is missing: code "other" with key "steam" is refused, no code
    // with key "steam" passes. A region without either word gives nullopt, which differs from
    // "steam".
    const std::optional<std::string> word = found ? (found->code ? found->code : found->key) : std::nullopt;
    if (request.server_region == 0 || matches != 1 || word != "steam") {
      co_return fail(pending("PoE2 requires a Steam region"));
    }
  }
  auto languages = co_await ask<NamedEnvelope>(*client, request, "localization/languages");
  if (!languages) co_return fail(std::move(languages).error());
  auto packs = co_await ask<PacksEnvelope>(*client, request, "localization/languagePacks?serverRegionId=" + region);
  if (!packs) co_return fail(std::move(packs).error());
  auto latest = co_await ask<VersionEnvelope>(
      *client, request, "localization/languagePacks/versions/latest?serverRegionId=" + region);
  if (!latest) co_return fail(std::move(latest).error());

  const Pack* chosen = nullptr;
  for (const auto& pack : packs->data) {
    // The region is in the query already, but packs of other regions in the answer are still
    // passed over.
    if (pack.server_region_id != request.server_region) continue;
    // A yes-or-no test per pack, so several language entries with the same id don't make one pack
    // count twice.
    const bool simplified = std::any_of(languages->data.begin(), languages->data.end(), [&](const Named& n) {
      return n.id == pack.language_id &&
             (n.name.find("简") != std::string::npos || n.name.find("簡") != std::string::npos);
    });
    if (!simplified) continue;
    // Two matching packs end the fetch; taking the first would let the order of the list decide.
    if (chosen != nullptr) co_return fail(pending("ambiguous backend CN package"));
    chosen = &pack;
  }
  if (chosen == nullptr) co_return fail(pending("no backend CN package"));
  if (!latest->data || latest->data->server_region_id != request.server_region ||
      !plain_version(latest->data->version)) {
    co_return fail(pending("no backend package version"));
  }
  // Looked at only after the choice, so a pack without an address still counts towards the
  // ambiguity check.
  if (!chosen->download_url) co_return fail(pending("no authenticated package address"));
  if (!valid_package_address(*chosen->download_url)) co_return fail(pending("invalid backend package address"));
  co_return CataloguePackage{*chosen->download_url, latest->data->version};
}

}  // namespace ridod::poe_language

#include "commands/hub/hub.hpp"

#include <cstdio>

#include "commands/signed_sources/signed_sources.hpp"
#include "content_rules/address_rules.hpp"
#include "core/async/rw_lock.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/fs/durable_write.hpp"
#include "core/http/client.hpp"
#include "core/http/profiles.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::hub {
namespace {

namespace stdfs = std::filesystem;

std::shared_ptr<async::AsyncRwLock>& hub_lock() {
  static auto lock = async::AsyncRwLock::make();
  return lock;
}

std::string hub_base_address() { return "https://" + std::string(content_rules::download_host()) + "/hubs/pbz/"; }

bool etag_bytes_allowed(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b != 127);
  });
}

bool visible_ascii_or_tab(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

std::string base64_standard(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                            (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                            std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  if (i + 1 == bytes.size()) {
    const std::uint32_t n = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t n = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                            (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string data_address(std::string_view media_type, std::string_view bytes) {
  return "data:" + std::string(media_type) + ";base64," + base64_standard(bytes);
}

// The cached document when it is present and its envelope passes.
std::optional<json::Value> valid_cached_document(const stdfs::path& dir) {
  auto cached = read_capped_file(dir / "hub.json", hub_document_cap);
  if (!cached) return std::nullopt;
  auto document = read_hub_envelope(*cached);
  if (!document) return std::nullopt;
  return std::move(*document);
}

Result<HubLoad, std::string> fall_back(const stdfs::path& dir, const std::string& reason) {
  if (auto cached = valid_cached_document(dir)) {
    log::write_log_line("hub pbz: cache(" + reason + ")");
    return HubLoad{std::move(*cached), HubSource::cache};
  }
  log::write_log_line("hub pbz: none(" + reason + ")");
  return fail(std::string(hub_unavailable_text));
}

struct Body {
  std::optional<std::string> bytes;  // none: over the cap or unreadable
};

asio::awaitable<Body> read_body_capped(http::Response& response, std::uint64_t cap) {
  auto reading = signed_sources::read_capped_body(response, cap);
  auto body = co_await std::move(reading);
  if (!body) co_return Body{};
  co_return Body{std::move(*body)};
}

}  // namespace

Result<json::Value, std::string> read_hub_envelope(std::string_view bytes) {
  if (bytes.size() > hub_document_cap) return fail(std::string("json too large"));
  auto value = json::from_text<json::Value>(bytes);
  if (!value) return fail(std::string("invalid json"));
  if (!value->is_object()) return fail(std::string("invalid hub envelope"));
  const json::Value* schema = value->as_object().find("schema_version");
  if (schema == nullptr || schema->kind() != json::Kind::unsigned_int || schema->as_unsigned() != 1) {
    return fail(std::string("invalid hub envelope"));
  }
  const json::Value* game = value->as_object().find("game");
  const json::Value* key = game != nullptr && game->is_object() ? game->as_object().find("key") : nullptr;
  if (key == nullptr || !key->is_string() || key->as_string() != "pbz") {
    return fail(std::string("invalid hub envelope"));
  }
  return std::move(*value);
}

Result<void, std::string> check_hub_envelope(std::string_view bytes) {
  RIDOD_TRY(read_hub_envelope(bytes));
  return ok;
}

std::string_view hub_source_word(HubSource from) {
  switch (from) {
    case HubSource::network: return "network";
    case HubSource::not_modified: return "notModified";
    case HubSource::cache: return "cache";
  }
  return "cache";
}

json::Value hub_load_value(HubLoad loaded) {
  json::Object answer;
  answer.insert_or_assign("data", std::move(loaded.document));
  answer.insert_or_assign("from", json::Value(std::string(hub_source_word(loaded.from))));
  return json::Value(std::move(answer));
}

std::optional<std::string_view> hub_asset_media_type(std::string_view path) {
  constexpr std::string_view prefix = "assets/";
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return std::nullopt;
  const std::string_view name = path.substr(prefix.size());
  if (name.find("..") != std::string_view::npos) return std::nullopt;
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '-' || c == '_';
    if (!allowed) return std::nullopt;
  }
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view extension = name.substr(dot + 1);
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "webp") return "image/webp";
  return std::nullopt;
}

std::optional<std::string> read_capped_file(const std::filesystem::path& path, std::uint64_t cap) {
  auto bytes = signed_sources::read_local_file_capped(path, cap);
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

Result<void, std::string> write_hub_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  if (!target.has_parent_path()) return fail(std::string("missing parent"));
  auto made = platform::make_directories(target.parent_path());
  if (!made) return fail(made.error().display());
  // The program's checked writer: its temporary is never reached through a
  // link, so nothing planted beside the cache is truncated by a refresh.
  auto written = fs::write_file_atomically(target, bytes);
  if (!written) return fail(written.error().display());
  return ok;
}

Result<std::filesystem::path, std::string> hub_cache_dir() {
  auto roaming = fs::resolve_roaming_data_dir();
  if (!roaming) return fail(roaming.error().display());
  return *roaming / "cache" / "hubs" / "pbz";
}

asio::awaitable<Result<HubLoad, std::string>> hub_load_in(std::string hub, std::filesystem::path dir) {
  if (hub != "pbz") co_return fail(std::string(unknown_hub_text));
  auto locking = hub_lock()->lock_exclusive(std::nullopt);
  auto guard = co_await std::move(locking);
  if (!guard) co_return fail(std::string(hub_unavailable_text));

  const std::string base = hub_base_address();
  auto client = http::Client::create(http::hub_profile());
  if (!client) co_return fail(client.error().message);

  std::optional<std::string> if_none_match;
  if (valid_cached_document(dir)) {
    auto etag = read_capped_file(dir / "hub.etag", hub_etag_cap);
    if (etag && etag_bytes_allowed(*etag)) if_none_match = std::move(*etag);
  }

  for (int attempt = 0; attempt < 2; ++attempt) {
    http::Request request;
    request.url = base + "hub.json";
    if (if_none_match) request.headers.push_back({"If-None-Match", *if_none_match});
    auto sending = client->send(std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent) co_return fall_back(dir, sent.error().is_timeout() ? "timeout" : "network");

    const int status = sent->status();
    if (status == 304) {
      if (auto cached = valid_cached_document(dir)) {
        log::write_log_line("hub pbz: 304");
        co_return HubLoad{std::move(*cached), HubSource::not_modified};
      }
      std::error_code ignored;
      stdfs::remove(dir / "hub.etag", ignored);
      if_none_match.reset();
      if (attempt == 0) continue;
      co_return fall_back(dir, "304 without cache");
    }
    if (status != 200) co_return fall_back(dir, "http " + std::to_string(status));

    std::optional<std::string> etag;
    if (const std::string* header = sent->header("ETag")) etag = *header;
    auto reading = read_body_capped(*sent, hub_document_cap);
    auto body = co_await std::move(reading);
    if (!body.bytes) co_return fall_back(dir, "invalid body");
    auto document = read_hub_envelope(*body.bytes);
    if (!document) co_return fall_back(dir, "invalid json");

    // The old tag goes before the document is replaced, so a stale tag is
    // never paired with a newer document.
    std::error_code remove_ec;
    stdfs::remove(dir / "hub.etag", remove_ec);
    if (!remove_ec) {
      auto written = write_hub_file_atomically(dir / "hub.json", *body.bytes);
      if (written && etag) (void)write_hub_file_atomically(dir / "hub.etag", *etag);
    }
    log::write_log_line("hub pbz: 200");
    co_return HubLoad{std::move(*document), HubSource::network};
  }
  co_return fall_back(dir, "304 without cache");
}

asio::awaitable<Result<HubLoad, std::string>> hub_load(std::string hub) {
  if (hub != "pbz") co_return fail(std::string(unknown_hub_text));
  auto dir = hub_cache_dir();
  if (!dir) co_return fail(dir.error());
  auto loading = hub_load_in(std::move(hub), std::move(*dir));
  co_return co_await std::move(loading);
}

asio::awaitable<Result<std::optional<std::string>, std::string>> hub_asset_in(std::string hub, std::string path,
                                                                              std::filesystem::path dir) {
  if (hub != "pbz") co_return fail(std::string(unknown_hub_text));
  const auto media_type = hub_asset_media_type(path);
  if (!media_type) co_return std::optional<std::string>();

  const std::string base = hub_base_address();
  auto client = http::Client::create(http::hub_profile());
  if (!client) co_return fail(client.error().message);

  const auto cached_path = dir / path;
  if (auto cached = read_capped_file(cached_path, hub_asset_cap)) {
    co_return std::optional<std::string>(data_address(*media_type, *cached));
  }

  http::Request request;
  request.url = base + path;
  auto sending = client->send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent || sent->status() < 200 || sent->status() > 299) co_return std::optional<std::string>();
  const std::string* content_type = sent->header("Content-Type");
  if (content_type == nullptr || !visible_ascii_or_tab(*content_type) || !content_type->starts_with("image/")) {
    co_return std::optional<std::string>();
  }
  auto reading = read_body_capped(*sent, hub_asset_cap);
  auto body = co_await std::move(reading);
  if (!body.bytes || body.bytes->empty()) co_return std::optional<std::string>();
  (void)write_hub_file_atomically(cached_path, *body.bytes);
  co_return std::optional<std::string>(data_address(*media_type, *body.bytes));
}

asio::awaitable<Result<std::optional<std::string>, std::string>> hub_asset(std::string hub, std::string path) {
  if (hub != "pbz") co_return fail(std::string(unknown_hub_text));
  auto dir = hub_cache_dir();
  if (!dir) co_return fail(dir.error());
  auto serving = hub_asset_in(std::move(hub), std::move(path), std::move(*dir));
  co_return co_await std::move(serving);
}

}  // namespace ridod::hub

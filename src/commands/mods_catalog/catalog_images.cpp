#include "commands/mods_catalog/catalog_images.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "content_rules/identifier_rules.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/http/profiles.hpp"
#include "platform/fs.hpp"

namespace ridod::mods_catalog {
namespace {

std::string encode_base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                   std::uint8_t(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  if (i < bytes.size()) {
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

struct CacheFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
};

// The download of one picture; none on any failure.
asio::awaitable<std::optional<std::string>> download_image(const http::Client& client,
                                                           const content_rules::Image& image) {
  http::Request request;
  request.method = "GET";
  request.url = image.url;
  auto sending = client.send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent || sent->status() != 200) co_return std::nullopt;
  auto reading = signed_sources::read_capped_body(*sent, max_image_bytes);
  auto body = co_await std::move(reading);
  if (!body || !image_bytes_match(*body, image)) co_return std::nullopt;
  co_return std::move(*body);
}

}  // namespace

Result<http::Client, std::string> build_catalog_image_client() {
  auto client = http::Client::create(http::sources_profile());
  if (!client) return fail(client.error().message);
  return std::move(*client);
}

bool image_bytes_match(std::string_view bytes, const content_rules::Image& image) {
  return bytes.size() <= max_image_bytes && bytes.size() == image.size && crypto::sha256_hex(bytes) == image.sha256;
}

bool is_image_cache_name(std::string_view name) {
  const auto dot = name.find('.');
  if (dot != 64 || !content_rules::is_lower_hex_sha256(name.substr(0, 64))) return false;
  const std::string_view extension = name.substr(65);
  return extension == "webp" || extension == "jpg" || extension == "png";
}

std::string image_data_url(std::string_view bytes, std::string_view extension) {
  const std::string_view subtype = extension == "jpg" ? std::string_view("jpeg") : extension;
  return "data:image/" + std::string(subtype) + ";base64," + encode_base64(bytes);
}

Result<void, std::string> prune_mod_image_cache(const std::filesystem::path& folder, std::uint64_t budget,
                                                const std::filesystem::path& keep) {
  if (auto made = platform::make_directories(folder); !made) return fail(made.error().display());
  auto listing = platform::list_directory(folder);
  if (!listing) return fail(listing.error().display());
  std::vector<CacheFile> files;
  std::uint64_t total = 0;
  for (const auto& entry : *listing) {
    if (!is_image_cache_name(entry.name)) continue;
    const auto path = folder / entry.name;
    auto status = platform::metadata_no_follow(path);
    if (!status || !status->is_regular()) continue;
    files.push_back({path, status->size, status->modified});
    total += status->size;
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const CacheFile& a, const CacheFile& b) { return a.modified < b.modified; });
  for (const auto& file : files) {
    if (total <= budget) return ok;
    if (file.path == keep) continue;
    if (auto removed = platform::remove_file(file.path); !removed) return fail(removed.error().display());
    total -= std::min(total, file.size);
  }
  if (total <= budget) return ok;
  return fail(std::string(image_cache_full_text));
}

asio::awaitable<Result<std::optional<std::string>, std::string>> serve_mod_image(const ImageServices& services,
                                                                                std::string game,
                                                                                std::string mod_id,
                                                                                std::uint64_t index) {
  using Answer = std::optional<std::string>;
  auto loaded = resolve_mods_catalog_source(services.sources, game);
  if (!loaded) co_return fail(std::move(loaded).error());
  if (!*loaded) co_return Answer();
  const auto& mods = (*loaded)->catalog.mods;
  const auto item = std::find_if(mods.begin(), mods.end(), [&](const auto& e) { return e.id == mod_id; });
  if (item == mods.end() || index >= item->images.size()) co_return Answer();
  const content_rules::Image image = item->images[static_cast<std::size_t>(index)];

  auto data = services.sources.data_folder();
  if (!data) co_return fail(std::move(data).error());
  const auto cache = *data / "mods" / "images";
  auto client = build_catalog_image_client();
  if (!client) co_return fail(std::move(client).error());

  auto locking = services.cache_lock->lock_exclusive(std::nullopt);
  auto guard = co_await std::move(locking);
  if (!guard) co_return Answer();

  const auto extension = content_rules::image_extension(image.url);
  if (!extension) co_return Answer();
  const auto path = cache / (image.sha256 + "." + std::string(*extension));
  std::optional<std::string> bytes = read_file_capped(path, max_image_bytes);
  if (!bytes || !image_bytes_match(*bytes, image)) {
    // A cached file that no longer matches goes before the fetch.
    (void)platform::remove_file(path);
    auto downloading = download_image(*client, image);
    bytes = co_await std::move(downloading);
    if (!bytes) co_return Answer();
    if (!fs::write_file_via_temp(path, *bytes)) co_return Answer();
  }
  std::error_code ignored;
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now(), ignored);
  if (!prune_mod_image_cache(cache, services.budget, path)) co_return Answer();
  co_return Answer(image_data_url(*bytes, *extension));
}

}  // namespace ridod::mods_catalog

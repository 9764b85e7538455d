/*
 * Answers requests from a mount the caller passes in and keeps no changing state of its own.
 * answer_block_request chooses a body, the thumbnail's first and then whatever resolve_block_asset
 * finds, and wraps hit and miss alike in one header set. resolve_block_asset cuts off the prefix
 * made by page_prefix and looks up the rest in the built-in files or the signed release.
 * block_frame_entry_address builds on the same prefix, so the two agree on where a page lives.
 */
#include "blocks/pages/page_assets.hpp"

#include <array>

#include "blocks/permit/page_artifacts.hpp"

namespace ridod::blocks {
namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

constexpr std::string_view not_found_body = "Unavailable";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The closing slash is part of the match: for gta6 at generation 7 the path begins /gta6/7/, so an
// address of generation 70 does not pass as generation 7.
std::string page_prefix(const BlockMount& page, std::string_view blocks_origin) {
  return std::string(blocks_origin) + "/" + page.game_key + "/" + std::to_string(page.generation) + "/";
}

}  // namespace

std::string_view block_asset_content_type(std::string_view archive_path) {
  const auto dot = archive_path.rfind('.');
  // A path without a dot is compared whole, so a file named just js counts as a script;
  // lib/app.min.js gives js.
  const std::string_view ext = dot == std::string_view::npos ? archive_path : archive_path.substr(dot + 1);
  struct Row {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr std::array rows{
      Row{"js", "text/javascript; charset=utf-8"}, Row{"mjs", "text/javascript; charset=utf-8"},
      Row{"html", "text/html; charset=utf-8"},     Row{"htm", "text/html; charset=utf-8"},
      Row{"css", "text/css; charset=utf-8"},       Row{"json", "application/json"},
      Row{"svg", "image/svg+xml"},                 Row{"png", "image/png"},
      Row{"jpg", "image/jpeg"},                    Row{"jpeg", "image/jpeg"},
      Row{"gif", "image/gif"},                     Row{"webp", "image/webp"},
      Row{"avif", "image/avif"},                   Row{"woff", "font/woff"},
      Row{"woff2", "font/woff2"},
  };
  for (const auto& row : rows)
    if (equals_ignoring_case(ext, row.ext)) return row.type;
  // Together with the nosniff header, this type keeps a browser from running an unknown file as a
  // script.
  return "application/octet-stream";
}

std::optional<BlockAssetAnswer> resolve_block_asset(const std::optional<BlockMount>& page, std::string_view address,
                                                    std::string_view blocks_origin,
                                                    std::span<const BuiltInPageFile> built_in) {
  if (!page) return std::nullopt;
  const std::string prefix = page_prefix(*page, blocks_origin);
  if (!address.starts_with(prefix)) return std::nullopt;
  const std::string_view path = address.substr(prefix.size());
  if (!page->signed_release) {
    for (const auto& file : built_in)
      if (file.name == path) return BlockAssetAnswer{std::string(file.content_type), bytes_of(file.body)};
    return std::nullopt;
  }
  if (!page->downloads) return std::nullopt;
  const auto& map = page->downloads->asset_paths;
  // Two steps: the requested path gives the archive path, and that gives the bytes.
  const auto entry = map.find(std::string(path));
  if (entry == map.end()) return std::nullopt;
  const auto& files = page->signed_release->page.files;
  const auto file = files.find(entry->second);
  if (file == files.end()) return std::nullopt;
  // The type follows the archive path, not the requested one. The span points into the release, so
  // the caller must keep the mount while it reads the body.
  return BlockAssetAnswer{std::string(block_asset_content_type(entry->second)),
                          std::span<const std::uint8_t>(file->second.data(), file->second.size())};
}

BlockResponse answer_block_request(const std::optional<BlockMount>& page, RequestMethod method,
                                   std::string_view address, std::string_view blocks_origin,
                                   std::string_view app_origin, std::span<const BuiltInPageFile> built_in) {
  return answer_block_request(std::nullopt, page, method, address, blocks_origin, app_origin, built_in);
}

BlockResponse answer_block_request(const std::optional<BlockAssetAnswer>& thumbnail,
                                   const std::optional<BlockMount>& page, RequestMethod method,
                                   std::string_view address, std::string_view blocks_origin,
                                   std::string_view app_origin, std::span<const BuiltInPageFile> built_in) {
  BlockResponse response;
  std::optional<BlockAssetAnswer> found;
  // Any other method leaves found empty, even with a thumbnail at hand, and so ends as a 404.
  if (method == RequestMethod::get) {
    found = thumbnail;
    if (!found) found = resolve_block_asset(page, address, blocks_origin, built_in);
  }
  const auto body = found ? found->body : bytes_of(not_found_body);
  response.status = found ? 200 : 404;
  response.reason = found ? "OK" : "Not Found";
  response.content_type = found ? found->content_type : "text/plain; charset=utf-8";
  // Copied, so the response stays valid after the mount and its release are let go.
  response.body.assign(body.begin(), body.end());
  const std::string origin(blocks_origin);
  // A sandbox without allow-same-origin gives the page an opaque origin, which browsers send as
  // null; the allow-origin value matches it so that module scripts and fonts, which are fetched
  // with CORS, can load. Both origins go into the policy as given, so they must hold no space or
  // semicolon.
  response.headers = {
      {"Content-Type", response.content_type},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Access-Control-Allow-Origin", "null"},
      {"Content-Security-Policy", "default-src 'none'; script-src " + origin + "; style-src " + origin +
                                      "; img-src " + origin + "; font-src " + origin +
                                      "; connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'; "
                                      "form-action 'none'; frame-ancestors " +
                                      std::string(app_origin) + "; sandbox allow-scripts"},
      {"Permissions-Policy", "camera=(), microphone=(), geolocation=(), clipboard-read=(), clipboard-write=()"},
  };
  return response;
}

std::optional<std::string> block_frame_entry_address(const std::optional<BlockMount>& page,
                                                     std::string_view blocks_origin) {
  if (!page) return std::nullopt;
  // Lookups are byte for byte, so the manifest's entry goes through the path rule before it
  // becomes part of an address. The built-in page enters at a name that preview_page_files lists.
  const std::string entry = page->signed_release
                                ? normalize_block_asset_path(page->signed_release->page.manifest.entry)
                                : std::string("index.html");
  return page_prefix(*page, blocks_origin) + entry;
}

}  // namespace ridod::blocks

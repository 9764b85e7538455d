// Serving a mounted block page from memory at the blocks' origin. Only the
// mounted page is served, only by GET, only under the address that names
// its game and generation, and every answer, found or not, carries the
// same strict headers: no caching, no sniffing, a content security policy
// that lets the page load nothing but its own files and runs it sandboxed
// (scripts only, an opaque origin) inside the app's own frames.
//
// The path after the page prefix is looked up exactly as received: no
// decoding, no dot-segment removal, no query stripping. The asset map was
// built once by the one block asset path rule, so a request either names a
// key of that map byte for byte or is not found; nothing a page asks can
// reach a file outside its own archive.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blocks/permit/preview.hpp"

namespace ridod::blocks {

// The content type of a file by the text after the last "." of its path
// inside the page archive (ASCII case ignored).
std::string_view block_asset_content_type(std::string_view archive_path);

// Files a mounted page without a package (the preview build's page) may
// be served: name, content type, bytes.
struct BuiltInPageFile {
  std::string_view name;
  std::string_view content_type;
  std::string_view body;
};

struct BlockAssetAnswer {
  std::string content_type;
  std::span<const std::uint8_t> body;  // borrowed from the package or the built-in files
};

// (mounted page or none, request address) -> the answer or not found.
std::optional<BlockAssetAnswer> resolve_block_asset(const std::optional<BlockMount>& page, std::string_view address,
                                                    std::string_view blocks_origin,
                                                    std::span<const BuiltInPageFile> built_in);

// The whole response of one request under the blocks' origin.
struct BlockResponse {
  int status = 404;
  std::string reason;
  std::string content_type;
  std::vector<std::uint8_t> body;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, Content-Type first
};
enum class RequestMethod : std::uint8_t { get, other };
BlockResponse answer_block_request(const std::optional<BlockMount>& page, RequestMethod method,
                                   std::string_view address, std::string_view blocks_origin,
                                   std::string_view app_origin, std::span<const BuiltInPageFile> built_in);
// The same with the save-thumbnail route's answer, which (for a GET) wins
// over the page's files.
BlockResponse answer_block_request(const std::optional<BlockAssetAnswer>& thumbnail,
                                   const std::optional<BlockMount>& page, RequestMethod method,
                                   std::string_view address, std::string_view blocks_origin,
                                   std::string_view app_origin, std::span<const BuiltInPageFile> built_in);

// The only address a frame may navigate to: the mounted page's entry.
std::optional<std::string> block_frame_entry_address(const std::optional<BlockMount>& page,
                                                     std::string_view blocks_origin);

}  // namespace ridod::blocks

#include "core/text/block_asset_path.hpp"

namespace ridod::text {
namespace {

bool needs_percent_encoding(unsigned char c) {
  if (c < 0x20 || c >= 0x7F) return true;
  switch (c) {
    case ' ': case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}': case '%':
    // A backslash would separate segments in a hierarchical URL; inside one
    // piece it is data.
    case '\\':
      return true;
    default:
      return false;
  }
}

void append_segment(std::string& out, std::string_view piece) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : piece) {
    if (needs_percent_encoding(c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string normalize_block_asset_path(std::string_view path) {
  // Built as a URL path that starts as "/", one segment per piece.
  std::string url_path = "/";
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (piece != "." && piece != "..") {
      if (url_path.size() > 1) url_path += '/';
      append_segment(url_path, piece);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const std::size_t first = url_path.find_first_not_of('/');
  return first == std::string::npos ? std::string() : url_path.substr(first);
}

}  // namespace ridod::text

// The one rule by which a block-relative path (a page's entry, an asset a
// page lists) becomes a URL path on the blocks' origin. Asset keys, permit
// entries and the frame address all use it, so a path names the same
// resource wherever it is compared.
//
// The rule is piece by piece, never a URL resolution:
// - the text is split at every "/"; each piece becomes one path segment;
// - "." and ".." pieces are dropped, not resolved: "a/./b/../c" is "a/b/c",
//   and no number of ".." pieces climbs above the origin's root;
// - characters of the URL path percent-encode set (controls, blank, `"`,
//   "#", "<", ">", "?", "`", "{", "}", bytes above 0x7E), "%" and "\" are
//   percent-encoded, so "?" and "#" stay part of the path, an encoded dot
//   stays literal, and a backslash never acts as a separator;
// - empty pieces after the first keep their empty segment ("a//b");
// - leading "/" characters of the result are removed.
// It never fails; a path without special characters comes back unchanged.
#pragma once

#include <string>
#include <string_view>

namespace ridod::text {

std::string normalize_block_asset_path(std::string_view path);

}  // namespace ridod::text

// The preview build's own block page. That build mounts no signed release:
// it shows this page, compiled in, under a preview permit. The page is four
// files (the page, the bridge script, its script and its style sheet) and
// a manifest that declares its preferences.
//
// The page's digest binds the page to its manifest: the SHA-256 of the
// page, one zero byte, then the manifest, in lowercase hex. The preview
// permit derives its page digest from it, and the preferences of the page
// are checked against the same manifest.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "blocks/pages/page_assets.hpp"

namespace ridod::blocks {

extern const std::string_view preview_index_html;
extern const std::string_view preview_page_script;
extern const std::string_view preview_style_sheet;
extern const std::string_view preview_page_manifest;

// 64 lowercase hex digits.
std::string preview_page_digest();

// The files served for a mounted page without a package, with the bridge
// script (which the shell owns) as "ridod.js".
std::vector<BuiltInPageFile> preview_page_files(std::string_view bridge_script);

}  // namespace ridod::blocks

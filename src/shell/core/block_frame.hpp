// Block pages in frames of the main window: the one rule by which a
// block-relative path becomes a URL path on the blocks' origin, the
// navigation rule of the main view, and the text that puts the block SDK
// into block frames (and nowhere else).
#pragma once

#include <string>
#include <string_view>

#include "core/text/block_asset_path.hpp"

namespace ridod::shell {

// The block asset path rule lives with the text rules, where the permits
// reach it too (see core/text/block_asset_path.hpp).
using text::normalize_block_asset_path;

// Whether the main view may navigate a frame to `uri`: the app's own pages,
// and block pages on the blocks' origin (which only frames can show).
bool main_view_navigation_allowed(std::string_view uri);

// Which frame of a view a page arrives in, as the web view tells it when the
// page's response comes in.
enum class FrameKind { main_frame, sub_frame };

enum class FrameContentDecision { allow, refuse };

// Whether a page arriving in a frame of the main view may be shown. The
// app's own pages run with the app's commands, so they are shown only as
// the top document: a block frame that navigates itself (or is navigated)
// to the app's origin is refused before anything of the page runs. Other
// addresses were already decided by the navigation rule above.
FrameContentDecision decide_frame_content(std::string_view uri, FrameKind frame);

// The script added to every frame of the main view: it runs the SDK only in
// a frame (not the top document) whose origin is the blocks' origin, and
// only once per document.
std::string block_sdk_injection(std::string_view sdk_script);

// The SDK as the page sees it (block_sdk.js, compiled in).
extern const std::string_view block_sdk_script;

}  // namespace ridod::shell

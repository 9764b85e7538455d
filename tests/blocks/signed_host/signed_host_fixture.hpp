// What the signed-host tests share: the main view as the caller, and the
// current time as the block list reads it.
#pragma once

#include <chrono>
#include <string>

#include "blocks/permit/preview.hpp"
#include "support_blocks/block_fixture.hpp"

namespace ridod::testing {

inline const blocks::CallerView main_caller{"main", std::string(blocks::app_origin)};

inline block_manifest::Instant block_now() { return to_instant(std::chrono::system_clock::now()); }

}  // namespace ridod::testing

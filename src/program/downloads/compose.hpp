// The composition of block-page downloads (feature `downloads`): the
// download and cache commands with their watch channel in the views, the
// staging store the foundation opens beside the download journal, and the
// download block host started on that store right after the foundation.
#pragma once

#include "program/context/context.hpp"

namespace ridod::blocks {
struct FoundationHooks;
}

namespace ridod::program {

// Sets `states().downloads` and registers the commands.
[[nodiscard]] bool register_downloads_feature(ProgramContext& ctx);
void add_downloads_foundation_hooks(ProgramContext& ctx, blocks::FoundationHooks& hooks);
void compose_downloads(ProgramContext& ctx);

}  // namespace ridod::program

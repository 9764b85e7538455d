// The composition of managed mods (feature `managed`): the managed mods
// service the block foundation opens (its start recovers unfinished
// installs, its worker writes confirmed changes on the blocking pool), with
// the desktop's folder opener, the sign-in it refuses changes without, the
// Visual C++ runtime its component repair puts right, and the local saves'
// backups its storage view counts.
#pragma once

#include "program/context/context.hpp"

namespace ridod::blocks {
struct FoundationHooks;
}

namespace ridod::program {

void add_managed_foundation_hooks(ProgramContext& ctx, blocks::FoundationHooks& hooks);

}  // namespace ridod::program

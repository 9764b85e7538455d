// The composition of the Path of Exile account link (feature
// `account_link`): its commands, and at its setup step (after the sign-in
// sessions) the link's worker on the local data folder, the installation
// id of the roaming folder, the Secret Service for its items (a copy in
// memory is useless to the tools), the maker's API, the desktop's address
// opener, the tools catalogue's tools read through the external tools'
// state, and its switch through the program's one reader of the held
// catalogue's switches (`read_held_feature_flags`).
#pragma once

#include "program/context/context.hpp"

namespace ridod::program {

// Sets `states().account_link` (the worker starts at `compose_account_link`).
void open_account_link(ProgramContext& ctx);
[[nodiscard]] bool register_account_link_feature(ProgramContext& ctx);
void compose_account_link(ProgramContext& ctx);
void stop_account_link(ProgramContext& ctx);

}  // namespace ridod::program

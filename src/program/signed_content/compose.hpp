// The composition of signed content (feature `signed`): the signed
// sources (voice manifest, bulletins, hubs), the sign-in sessions, the
// block list and the block app of the main window's signed pages, page
// admission with its hardware and tool hosts, and the block hosts that
// serve a mounted page beside the feature hosts: cache, logs, preferences
// and configuration.
//
// The block foundation's start is a step of several features: each adds
// its hooks (`add_*_foundation_hooks`), the foundation opens their stores,
// and the hosts start on them in a fixed order (see the program's setup).
#pragma once

#include <optional>
#include <string_view>

#include "blocks/logs/log_install_context.hpp"
#include "program/context/context.hpp"
#include "shell/core/program_host.hpp"

namespace ridod::blocks {
struct FoundationHooks;
}

namespace ridod::program {

// Sets the signed states, the sessions' state and the foundation's state.
void open_signed(ProgramContext& ctx);
// The signed sources', sessions', preferences', configuration watch and
// block page commands (the tool host on the tools' state).
[[nodiscard]] bool register_signed_feature(ProgramContext& ctx);
// Starts the sign-in sessions (their token rotations go to the main view).
void compose_sessions(ProgramContext& ctx);
// The foundation's data folder, identity check and main window check, and
// the block app's start as its last step (after `open_local_saves`, which
// the program runs first so the app knows which hosts exist).
void add_signed_foundation_hooks(ProgramContext& ctx, blocks::FoundationHooks& hooks,
                                 std::function<void()> before_block_app);
// The cache block's host on the store and lock table the foundation opened.
void compose_cache_host(ProgramContext& ctx);
// The logs block's host; an export asks where to save through the dialog.
// `save_scope` is the GTA6 install's save scope as its page launch checks
// it (empty where launches check none): a run is the install's only under
// the profile it was made in.
void compose_logs_host(ProgramContext& ctx, blocks::logs::SaveScopeLookup save_scope);
// The preferences store and the configuration block's service.
void compose_configuration_hosts(ProgramContext& ctx);
void stop_signed(ProgramContext& ctx);

void on_signed_window_event(ProgramContext& ctx, bool focus_gained);
shell::BlockSchemeAnswer answer_block_scheme(ProgramContext& ctx, std::string_view method, std::string_view uri,
                                             std::optional<std::string_view> fetch_dest,
                                             std::optional<std::string_view> accept);
bool block_frame_navigation_allowed(const ProgramContext& ctx, std::string_view uri);

}  // namespace ridod::program

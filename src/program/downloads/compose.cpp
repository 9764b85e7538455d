#include "program/downloads/compose.hpp"

#include "blocks/foundation/foundation_start.hpp"
#include "blocks/permit/preview.hpp"
#include "program/downloads/download_commands.hpp"
#include "program/signed_content/signed_commands.hpp"

namespace ridod::program {

bool register_downloads_feature(ProgramContext& ctx) {
  ctx.states().downloads = std::make_shared<program::DownloadCommandStates>();
  return program::register_download_commands(ctx.dispatcher(), ctx.states().downloads, ctx.runtime(),
                                           ctx.view_scripts());
}

void add_downloads_foundation_hooks(ProgramContext&, blocks::FoundationHooks& hooks) {
  // The staging store of block-page downloads, beside the download journal.
  hooks.download_settings = [](const std::filesystem::path& folder, const blocks::FoundationState& state) {
    return program::download_host_settings(folder, state.named_locks);
  };
}

void compose_downloads(ProgramContext& ctx) {
  // The download block host runs on the download store opened by the
  // foundation; the block pages reach it through the main window's relay.
  const auto& foundation = *ctx.states().foundation;
  if (!foundation.preview || !foundation.preview->download_host || !ctx.folders().app_data) return;
  program::start_download_host(*ctx.states().downloads, foundation.preview->download_host, *ctx.folders().app_data,
                             ctx.app().identifier, ctx.runtime(), ctx.states().signed_states->block_app());
}

}  // namespace ridod::program

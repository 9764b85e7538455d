/*
 * Queues the early preparation of the save tool on the blocking pool, from pins built for the
 * download host and the app data folder.
 */
#include "shell/save_start.hpp"

#include <asio/post.hpp>

#include "blocks/download/cancel_install.hpp"
#include "content_rules/address_rules.hpp"
#include "core/async/runtime.hpp"
#include "core/fs/data_dirs.hpp"
#include "saves/tool/save_tool_install.hpp"

namespace ridod::shell {

// The task holds the runtime by reference, so the runtime must still exist when it runs.
void start_save_code(async::Runtime& runtime) {
  asio::post(runtime.blocking_executor(), [&runtime] {
    auto data_folder = fs::resolve_app_data_dir();
    // Without a data folder the step ends silently.
    if (!data_folder) return;
    saves::SaveToolPlace place;
    place.pins = saves::built_save_tool_pins(content_rules::download_host());
    place.data_folder = *data_folder;
    // The program ships no resource archive: the download is the source.
    (void)saves::maybe_prepare_save_tool_at_start(runtime, std::move(place), blocks::is_recorded_installation_file);
  });
}

}  // namespace ridod::shell

#include "program/saves/save_start.hpp"

#include <asio/post.hpp>

#include "blocks/saves/local/restore_resume.hpp"
#include "content_rules/address_rules.hpp"
#include "core/async/named_locks.hpp"
#include "core/async/runtime.hpp"
#include "core/fs/data_dirs.hpp"
#include "saves/snapshot/pending_backup.hpp"
#include "saves/tool/save_tool_install.hpp"

namespace ridod::program {

void run_save_start(async::Runtime& runtime, const std::filesystem::path& data_folder, async::NamedLockTable* locks) {
  (void)blocks::saves_local::resume_gta6_local_restores(data_folder, locks);
  (void)start_local_saves_refresh(runtime, data_folder);
}

bool start_local_saves_refresh(async::Runtime& runtime, const std::filesystem::path& data_folder) {
  saves::SaveToolPlace place;
  place.pins = saves::built_save_tool_pins(content_rules::download_host());
  place.data_folder = data_folder;
  // The program ships no resource archive: the download is the source.
  const auto installations = saves::pbz_installation_record_exists(data_folder) ? saves::PbzInstallations::recorded
                                                                                : saves::PbzInstallations::none;
  return saves::prepare_save_tool_at_start_if_wanted(runtime, std::move(place), installations);
}

void start_save_code(async::Runtime& runtime, std::shared_ptr<async::NamedLockTable> locks) {
  asio::post(runtime.blocking_executor(), [&runtime, locks = std::move(locks)] {
    auto data_folder = fs::resolve_app_data_dir();
    if (!data_folder) return;
    run_save_start(runtime, *data_folder, locks.get());
  });
}

}  // namespace ridod::program

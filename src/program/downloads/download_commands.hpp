// The download commands registered with the dispatcher: the block pages'
// download requests and watch subscriptions (relayed by the main window),
// and the cache usage and clearing commands of the settings page.
//
// The download host is set once the block foundation opened its store;
// until then the block-page commands answer unavailable.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "shell/core/dispatcher.hpp"

namespace ridod::async {
class Runtime;
}
namespace ridod::async {
class NamedLockTable;
}
namespace ridod::blocks {
struct DownloadBlockHost;
struct DownloadHost;
struct DownloadHostSettings;
struct BlockApp;
}

namespace ridod::program {

class DownloadCommandStates {
public:
  void set_download_host(std::shared_ptr<blocks::DownloadBlockHost> host);
  std::shared_ptr<blocks::DownloadBlockHost> download_host() const;

private:
  mutable std::mutex mutex_;
  std::shared_ptr<blocks::DownloadBlockHost> host_;
};

// Runs a script in the top frame of the view with that label (from any
// thread; the shell posts it to its loop).
using RunInView = std::function<bool(const std::string& label, const std::string& script)>;

[[nodiscard]] bool register_download_commands(shell::Dispatcher& dispatcher, std::shared_ptr<DownloadCommandStates> states,
                                              async::Runtime& runtime, RunInView run_in_view);

// Where the foundation finds the incoming files of a download: the staging
// store "download-cache" in the local data folder.
blocks::DownloadHostSettings download_host_settings(const std::filesystem::path& local_data_dir,
                                                   std::shared_ptr<async::NamedLockTable> locks);

// The download block host over the foundation's store: synthetic in the
// preview build, otherwise live, with the artifacts of the mounted signed
// page's game description. A cancel is carried out only for an
// installation the local saves service recorded for the page's game.
void start_download_host(DownloadCommandStates& states, std::shared_ptr<blocks::DownloadHost> base,
                         const std::filesystem::path& local_data_dir, std::string_view app_identifier,
                         async::Runtime& runtime, std::shared_ptr<const blocks::BlockApp> app);

}  // namespace ridod::program

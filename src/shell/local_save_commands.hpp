// The local saves commands registered with the dispatcher: a block page's
// save calls, its watch of its save tasks and the watch's end, relayed by
// the main window.
//
// The service is set once, at the block foundation's place in setup, on
// the save task store opened there; until then every call and watch
// answers the error reply with "unavailable". Calls run on the runtime's
// blocking pool (they may wait for the user's answer in a dialog); the
// unwatch runs in the dispatcher and is refused for any caller but the
// main web view at the app's own origin.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "shell/dispatcher.hpp"

namespace ridod::async {
class Runtime;
}
namespace ridod::blocks::saves_local {
class LocalSaveService;
}

namespace ridod::shell {

class LocalSaveStates {
public:
  void set_service(std::shared_ptr<blocks::saves_local::LocalSaveService> service);
  std::shared_ptr<blocks::saves_local::LocalSaveService> service() const;

private:
  mutable std::mutex mutex_;
  std::shared_ptr<blocks::saves_local::LocalSaveService> service_;
};

// Runs a script in the top frame of the view with that label.
using RunSaveScript = std::function<void(const std::string& label, const std::string& script)>;

[[nodiscard]] bool register_local_save_commands(Dispatcher& dispatcher, std::shared_ptr<LocalSaveStates> states,
                                                async::Runtime& runtime, RunSaveScript run_in_view);

}  // namespace ridod::shell

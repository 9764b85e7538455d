// The commands of the signed sources registered with the dispatcher: the
// voice manifest, the bulletins, the game hub, the block host account
// stamp, and the report of a block page that did not finish opening.
//
// The block-host commands read one app-wide state, the block app (the
// block preview state, the block list state and the sign-in state). It is
// registered once, at the block foundation's place in setup; until then
// those commands refuse every caller.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "blocks/permit/preview.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::async {
class Runtime;
}
namespace ridod::blocks {
struct BlockApp;
struct CacheBlockHost;
namespace config {
class ConfigurationService;
class ConfigWatchTable;
}
namespace preferences {
class PreferencesStore;
}
}
namespace ridod::managed {
class ManagedService;
}
namespace ridod::blocks::logs {
struct LogsBlockHost;
}
namespace ridod::blocks::game {
struct GameHostSlot;
}
namespace ridod::block_manifest {
class BlockListSource;
class SignInState;
}

namespace ridod::program {

class SignedCommandStates {
public:
  SignedCommandStates();
  SignedCommandStates(const SignedCommandStates&) = delete;
  SignedCommandStates& operator=(const SignedCommandStates&) = delete;
  // Stops the block list's refresh loop: destroy this before the runtime.
  ~SignedCommandStates();

  // False when a block app was registered before (the first one stays).
  bool register_block_app(std::shared_ptr<const blocks::BlockApp> app);
  // None until the block foundation registered it.
  std::shared_ptr<const blocks::BlockApp> block_app() const;

  // The block list source whose refresh loop runs for this app.
  void keep_block_list_source(std::unique_ptr<block_manifest::BlockListSource> source);
  // A window event of the window labelled `label`: the main window gaining
  // focus refreshes the block list (one refresh at a time). True when a
  // refresh was started (it may only wait for one already running).
  bool on_window_event(async::Runtime& runtime, std::string_view label, bool focus_gained);
  // Ends the refresh loop (at exit, before the runtime shuts down).
  void stop_block_list();

  // The cache block's host, once the block foundation opened its store;
  // until then its requests answer unavailable.
  void set_cache_block_host(std::shared_ptr<const blocks::CacheBlockHost> host);
  std::shared_ptr<const blocks::CacheBlockHost> cache_block_host() const;
  // The logs block's host, likewise.
  void set_logs_block_host(std::shared_ptr<const blocks::logs::LogsBlockHost> host);
  std::shared_ptr<const blocks::logs::LogsBlockHost> logs_block_host() const;

  // The managed mods service, once the block foundation opened it; until
  // then the managed block's own requests answer unavailable.
  void set_managed_service(std::shared_ptr<managed::ManagedService> service);
  std::shared_ptr<managed::ManagedService> managed_service() const;

  // The configuration block service, once the block foundation opened the
  // configuration task store; until then "config." requests answer
  // unavailable.
  void set_config_service(std::shared_ptr<blocks::config::ConfigurationService> service);
  std::shared_ptr<blocks::config::ConfigurationService> config_service() const;
  // The configuration watches of the pages (made with the states).
  std::shared_ptr<blocks::config::ConfigWatchTable> config_watch_table() const;

  // The preferences block's store ("block-preferences" of the local data
  // folder), once the block foundation made it; until then its command
  // answers "preview is unavailable".
  void set_preferences_store(std::shared_ptr<blocks::preferences::PreferencesStore> store);
  std::shared_ptr<blocks::preferences::PreferencesStore> preferences_store() const;

  // The slot of the game page, whose shown installation the other block
  // hosts act on; until it is set they find the installation afresh. Held
  // weakly: the page's host holds these states through its services.
  void set_game_pages(std::shared_ptr<blocks::game::GameHostSlot> slot);
  std::shared_ptr<blocks::game::GameHostSlot> game_pages() const;

private:
  mutable std::mutex mutex_;
  std::shared_ptr<const blocks::BlockApp> block_app_;
  std::shared_ptr<const blocks::CacheBlockHost> cache_block_host_;
  std::shared_ptr<const blocks::logs::LogsBlockHost> logs_block_host_;
  std::shared_ptr<blocks::config::ConfigurationService> config_service_;
  std::shared_ptr<managed::ManagedService> managed_service_;
  std::shared_ptr<blocks::config::ConfigWatchTable> config_watch_table_;
  std::shared_ptr<blocks::preferences::PreferencesStore> preferences_store_;
  std::weak_ptr<blocks::game::GameHostSlot> game_pages_;
  std::unique_ptr<block_manifest::BlockListSource> block_list_source_;
};

// What the block app of a run is made from.
struct SignedBlockStart {
  std::string app_identifier;
  std::filesystem::path local_data_dir;
  // The block list's public key (minisign, Base64) and the download
  // service host of block lists and releases.
  std::string block_list_key;
  std::string download_host;
  std::chrono::system_clock::time_point now;
  // "block-list-updated" to the main window.
  std::function<void()> list_updated;
  // The sign-in as the block hosts read it (none: nobody is ever signed in).
  std::shared_ptr<block_manifest::SignInState> sign_in;
  // The block hosts whose states the block foundation opened.
  blocks::HostStates hosts;
  // The foundation opened the download store, so the download block host
  // runs on it: permits then offer the download groups.
  bool downloads = false;
  // The main view has the block scheme and the SDK script: signed pages may
  // be mounted from the moment the app answers.
  bool pages_mountable = false;
};

// The block preview state (running in the normal build, with the preview
// permit file in the local data folder) and, in the normal build with a
// usable key, the block list state. A missing or unusable key leaves the
// block list out: every signed block page is then refused.
std::shared_ptr<blocks::BlockApp> make_signed_block_app(const SignedBlockStart& start);

// Makes the block app and registers it. With a runtime the block list's
// refresh loop starts on it (it first loads the accepted list in the
// blocking pool); without one the accepted list is loaded here and nothing
// refreshes it. False when one was registered before.
bool start_signed_block_app(SignedCommandStates& states, const SignedBlockStart& start, async::Runtime* runtime);

// Registers `block_preview_preferences` (the preferences block; its body
// runs in the blocking pool). A signed page's declarations are those of
// its admitted page manifest; the built-in preview page has the sample's.
[[nodiscard]] bool register_preferences_commands(shell::Dispatcher& dispatcher, std::shared_ptr<SignedCommandStates> states,
                                                 async::Runtime& runtime);

// Runs a script in the web view with that label (posted to the main
// thread by the caller's implementation).
using RunScriptInView = std::function<bool(const std::string& label, const std::string& script)>;

// Registers `block_preview_managed_watch` and `block_preview_managed_unwatch`.
// A watch with `configuration` true subscribes the page to its
// configuration task rows, otherwise to its managed task rows, streamed
// into the page's channel. Unwatching removes either kind.
[[nodiscard]] bool register_config_watch_commands(shell::Dispatcher& dispatcher, std::shared_ptr<SignedCommandStates> states,
                                                  async::Runtime& runtime, RunScriptInView run_in_view);

// The block list key and download host this program was built with.
std::string built_in_block_list_key();
std::string built_in_block_download_host();

// Registers the commands whose bodies exist. Task commands run their
// coroutines on the runtime's executor. False when one was refused.
//
// `block_preview_managed` carries the block pages' requests to their hosts
// by the request's name: "cache." to the cache block, "logs." to the
// logs block and "config." to the configuration block (all in the
// blocking pool); every other request is the managed mods service's.
[[nodiscard]] bool register_signed_commands(shell::Dispatcher& dispatcher, std::shared_ptr<SignedCommandStates> states,
                              async::Runtime& runtime);

}  // namespace ridod::program

// The desktop shell on GTK 3 and WebKitGTK: the hidden main window with its
// web view, the app scheme (assets and commands), events pushed into the
// page, the tray, the single instance, and the run loop with its exit
// requests. One per process.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "blocks/logs/log_export.hpp"
#include "blocks/pages/tools_state.hpp"
#include "core/async/runtime.hpp"
#include "core/json/value.hpp"
#include "shell/app_context.hpp"
#include "shell/dispatcher.hpp"
#include "shell/download_commands.hpp"
#include "shell/auto_backup_wiring.hpp"
#include "shell/cloud_host_commands.hpp"
#include "shell/local_save_commands.hpp"
#include "shell/events.hpp"
#include "shell/lifecycle.hpp"
#include "shell/open_request.hpp"
#include "shell/rendering.hpp"
#include "shell/reports_seam.hpp"
#include "shell/runtime_notice.hpp"
#include "shell/session_commands.hpp"
#include "shell/account_link_commands.hpp"
#include "shell/feedback_commands.hpp"
#include "shell/game_block_commands.hpp"
#include "shell/signed_commands.hpp"
#include "shell/single_instance.hpp"
#include "shell/tray_model.hpp"
#include "shell/window_size.hpp"

namespace ridod::ext_tools {
class ExtToolsState;
struct ExtToolsServices;
}
namespace ridod::poe_language {
struct LanguageServices;
}
namespace ridod::runtime_api {
struct RuntimeServices;
}
namespace ridod::mod_operations {
struct ModServices;
}
namespace ridod::launch_commands {
struct LaunchCommandServices;
}
namespace ridod::mods_catalog {
struct ModsCatalogCommandState;
}

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace ridod::quitwarden {
class InstallerQuitEndpoint;
}
namespace ridod::blocks {
struct FoundationState;
}

namespace ridod::shell {

class AppUpdateService;

class CloudAvailabilityWatcher;

struct ShellOptions {
  std::vector<std::string> args;
  bool automation = false;  // honoured only in builds made for tests
};

class ShellApp {
public:
  ShellApp(AppContext context, ShellOptions options);
  ~ShellApp();
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  // The process's shell, once built.
  static ShellApp* instance() noexcept;

  // Takes the single instance (or forwards this start and answers 0 at
  // once), builds the windows, runs setup and the loop; answers the exit
  // code. A build failure is "Error: ..." and 1.
  int run();

  // Queues work on the main loop (from any thread).
  static void post(std::function<void()> fn);

  // Emits an event to every view, or only to the views of one label.
  void emit(std::string_view event, json::Value payload, std::optional<std::string_view> to_label = std::nullopt);

  void fit_main_window();
  // Refits the main window in keep mode (moves, resizes, focus gains).
  void fit_main_window_keep();
  void show_notification(std::string_view title, std::string_view body);
  void hide_main_window();
  void enter_exiting_mode();
  // Asks the run loop to exit with a code (an exit request that the
  // lifecycle may hold back).
  void request_exit(std::int32_t code);
  void request_relaunch();

  Lifecycle& lifecycle() { return *lifecycle_; }
  PendingOpen& pending_open() { return pending_open_; }
  RuntimeNoticeState& runtime_notice() { return *notice_; }
  const AppContext& context() const { return context_; }
  async::Runtime& runtime() { return *runtime_; }
  // The update service; none when this build has no update feed.
  std::shared_ptr<AppUpdateService> update_service() const { return update_; }
  EventHub& events() { return events_; }
  // Every event of the main window (focus gains refresh the block list).
  void on_main_window_event(bool focus_gained);
  // True once the block foundation registered the block preview state.
  bool preview_registered() const { return signed_states_->block_app() != nullptr; }

  // The scheme handler (gtk/scheme.cpp).
  void handle_scheme_request(WebKitURISchemeRequest* request);
  // The blocks' origin: the mounted block page, served from memory.
  void handle_block_scheme_request(WebKitURISchemeRequest* request);
  // Whether a frame of the main view may go to `uri` on the blocks'
  // origin: only the mounted page's entry address.
  bool block_frame_navigation_allowed(std::string_view uri) const;
  // The reserved shell commands (gtk/shell_commands.cpp); false when the
  // name is not one.
  bool handle_shell_command(const CommandCall& call);

  WebKitWebView* main_view() const noexcept { return main_view_; }
  GtkWidget* main_window() const noexcept { return main_window_; }
  // Evaluates a script in the top frame of the view with that label.
  void evaluate_in_view(std::string_view label, const std::string& script);

  // Runs `fn` on the main thread and waits for its answer (at once when
  // called there); fails when the loop has ended or does not answer.
  Result<void, std::string> run_on_main(std::function<Result<void, std::string>()> fn);

  // The folder dialog of a block page's directory choice, parented to the
  // main window and run on the main thread; the calling (blocking) thread
  // waits for the player's answer. None when nothing was chosen or the
  // window loop has ended; an empty path for a choice that is not a local
  // folder. Never call it on the main thread. A title replaces the
  // product name; a start folder is where the dialog opens.
  std::optional<std::filesystem::path> pick_folder_for_block(std::string title = {},
                                                             std::optional<std::filesystem::path> start = {});
  // The confirmation dialog of a destructive save step, a modal message
  // dialog of the main window with the confirm button and "取消", run on
  // the main thread while the calling (blocking) thread waits; false when
  // declined, closed, or the loop has ended. Never call it on the main thread.
  bool confirm_for_block(const blocks::saves_local::ConfirmRequest& request);
  // A message dialog of the main window with the given buttons (the
  // first is the default), run on the main thread while the calling thread
  // waits; the label chosen, none when closed or the loop has ended.
  std::optional<std::string> choose_for_block(std::string title, std::string message,
                                              std::vector<std::string> buttons);
  // The window's save dialog for a block's export, waited for off the main
  // thread; none when the player cancelled or the loop ended.
  std::optional<blocks::logs::SaveDialogChoice> pick_save_file_for_block(const blocks::logs::SaveDialogRequest& request);

  // The runtime-notice window (gtk/notice_window.cpp); main thread only.
  bool notice_window_exists() const noexcept { return notice_window_ != nullptr; }
  Result<void, std::string> create_notice_window();
  Result<void, std::string> place_and_show_notice_window();
  Result<void, std::string> hide_notice_window();

  // Applies the rendering chosen at start (shell/rendering.hpp) to a web
  // view's settings; every view of the program renders the same way.
  void apply_rendering(WebKitWebView* view) const;

  // Tray menu choices and icon clicks (gtk/tray.cpp).
  void on_tray_menu_event(std::string_view id);
  // Replaces the tray menu with one for the running tools; without a tray
  // icon it does nothing. Main thread only.
  Result<void, std::string> refresh_tray_menu(const std::vector<TrayToolEntry>& tools);
  void on_main_window_close_request();

private:
  void setup();
  void on_second_instance(ForwardedStart start);
  bool create_main_window();
  void prepare_main_window();
  bool create_tray();
  void start_quit_endpoint();
  bool register_commands();
  std::shared_ptr<FeedbackService> make_feedback_service();
  bool register_ext_tools();
  bool register_runtime();
  bool register_game_adapters();
  bool register_poe_language();
  bool register_aion2_voice();
  std::shared_ptr<launch_commands::LaunchCommandServices> launch_services();
  bool register_mods_catalog();
  bool register_mods();
  blocks::ExternalToolsCatalogue external_tools_catalogue();
  void remember_displays();
  // Main thread only: the lifecycle reaches them through GtkMainWindowHost.
  MainWindowSnapshot snapshot_main_window();
  void restore_main_window(MainWindowSnapshot snapshot);
  void save_window_states();

  AppContext context_;
  ShellOptions options_;
  std::unique_ptr<async::Runtime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<AppUpdateService> update_;
  std::unique_ptr<Lifecycle> lifecycle_;
  std::unique_ptr<SingleInstance> single_instance_;
  std::unique_ptr<quitwarden::InstallerQuitEndpoint> quit_endpoint_;
  ReportsSeam reports_;
  PendingOpen pending_open_;
  std::unique_ptr<RuntimeNoticeHost> notice_host_;
  std::unique_ptr<RuntimeNoticeState> notice_;
  // Tells the main window whether GTA6 cloud saves are available; from the
  // sessions' setup step to the exit.
  std::unique_ptr<CloudAvailabilityWatcher> cloud_watcher_;
  std::shared_ptr<SignedCommandStates> signed_states_ = std::make_shared<SignedCommandStates>();
  std::shared_ptr<SessionCommandState> session_states_ = std::make_shared<SessionCommandState>();
  // The feedback commands and the delivery task started at setup.
  std::shared_ptr<FeedbackService> feedback_;
  std::shared_ptr<AccountLinkService> account_link_ = std::make_shared<AccountLinkService>();
  void init_account_link();
  std::shared_ptr<DownloadCommandStates> download_states_ = std::make_shared<DownloadCommandStates>();
  // The local saves block's service: opened with the block app, filled
  // and registered right after the foundation start.
  std::shared_ptr<LocalSaveStates> local_save_states_ = std::make_shared<LocalSaveStates>();
  // Automatic backups around GTA6 page launches, on the local saves service.
  std::shared_ptr<ProgramAutoBackups> auto_backups_ = std::make_shared<ProgramAutoBackups>(local_save_states_);
  std::shared_ptr<blocks::saves_local::LocalSaveService> local_saves_;
  std::shared_ptr<CloudHostStates> cloud_host_states_ = std::make_shared<CloudHostStates>();
  std::shared_ptr<blocks::cloud_host::CloudHostService> cloud_host_;
  std::shared_ptr<blocks::cloud_host::CloudUploadWorker> cloud_uploads_;
  std::shared_ptr<GameBlockStates> game_block_states_ = std::make_shared<GameBlockStates>();
  // The maker's tools: made empty before setup, filled by the first
  // catalogue load.
  std::shared_ptr<ext_tools::ExtToolsState> ext_tools_;
  std::shared_ptr<const ext_tools::ExtToolsServices> ext_tools_services_;
  std::shared_ptr<mods_catalog::ModsCatalogCommandState> mods_catalog_;
  // The game runtime's services; made with the commands, read by the
  // launch's repair and the watcher's repair cycle.
  std::shared_ptr<const runtime_api::RuntimeServices> runtime_services_;
  std::shared_ptr<const mod_operations::ModServices> mod_services_;
  std::shared_ptr<const poe_language::LanguageServices> poe_language_services_;
  // What the block foundation registered at setup (its tables, stores and hosts).
  std::shared_ptr<blocks::FoundationState> foundation_;
  EventHub events_;
  WindowLimits limits_;
  bool limits_managed_ = false;
  WebKitWebContext* web_context_ = nullptr;
  RenderingChoice rendering_ = RenderingChoice::keep_default;
  GtkWidget* main_window_ = nullptr;
  WebKitWebView* main_view_ = nullptr;
  GtkWidget* notice_window_ = nullptr;
  WebKitWebView* notice_view_ = nullptr;
  void* tray_ = nullptr;
  int exit_code_ = 0;
  bool relaunch_ = false;
  std::filesystem::path program_path_;  // this program's file as it was at start
  std::atomic<bool> loop_running_{false};
  std::thread::id main_thread_;

  friend class MainWindowFit;
  friend class GtkMainWindowHost;
};

// The runtime-notice window's host on GTK (gtk/notice_window.cpp).
std::unique_ptr<RuntimeNoticeHost> make_notice_host(ShellApp& app);

// Registers the bodies of the application commands that exist; false when
// one was refused.
[[nodiscard]] bool register_app_commands(Dispatcher& dispatcher, ShellApp& app);

// The bridge script (bridge.js, compiled in).
extern const std::string_view bridge_script;

}  // namespace ridod::shell

// The desktop shell on GTK 3 and WebKitGTK: the hidden main window with its
// web view, the app scheme (assets and commands), events pushed into the
// page, the tray, the single instance, and the run loop with its exit
// requests. One per process.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/json/value.hpp"
#include "platform/start_memory.hpp"
#include "shell/core/app_context.hpp"
#include "shell/core/dispatcher.hpp"
#include "shell/core/events.hpp"
#include "shell/core/lifecycle.hpp"
#include "shell/core/open_request.hpp"
#include "shell/core/program_host.hpp"
#include "shell/core/rendering.hpp"
#include "shell/core/runtime_notice.hpp"
#include "shell/core/single_instance.hpp"
#include "shell/core/tray_model.hpp"
#include "shell/core/window_size.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace ridod::quitwarden {
class InstallerQuitEndpoint;
}

namespace ridod::shell {

struct ShellOptions {
  std::vector<std::string> args;
  bool automation = false;  // honoured only in builds made for tests
};

class ShellApp final : public ShellHost, private Dialogs {
public:
  // `program` is the program this shell hosts; it outlives the shell.
  ShellApp(AppContext context, ShellOptions options, HostedProgram& program);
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
  void emit(std::string_view event, json::Value payload,
            std::optional<std::string_view> to_label = std::nullopt) override;

  // The shell as the program reaches it (shell/core/program_host.hpp).
  const AppContext& context() const override { return context_; }
  void evaluate_in_view_later(std::string label, std::string script) override;
  Dialogs& dialogs() override { return *this; }
  void show_main_window() override { fit_main_window(); }
  bool open_folder(const std::filesystem::path& folder) override;
  bool has_main_window() const override { return main_window_ != nullptr; }
  void show_running_tools(std::vector<TrayToolEntry> tools) override;
  void remember_monitors() override;
  std::optional<std::vector<MonitorFact>> monitors() const override;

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

  Lifecycle& lifecycle() override { return *lifecycle_; }
  PendingOpen& pending_open() override { return pending_open_; }
  RuntimeNoticeState& runtime_notice() override { return *notice_; }
  async::Runtime& runtime() { return *runtime_; }
  EventHub& events() { return events_; }
  // Every event of the main window (focus gains refresh the block list).
  void on_main_window_event(bool focus_gained);
  // The main view has finished loading its page (each time it does).
  void on_main_page_loaded();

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
  // Setup's last showing step: shows the main window unless the start asks
  // for the tray and a tray host answers (decide_start_window). A later
  // start keeps the switches' own rule: the window it finds is already
  // where the first start put it.
  void show_main_window_at_setup(std::span<const std::string> args, bool exiting);
  // Whether the tray icon can be seen: a StatusNotifier host on the session
  // bus draws the indicator, or an XEmbed tray on this screen docks its
  // fallback icon. Asked at each close, since panels come and go.
  TrayHost tray_host() const;

private:
  // The main window's dialogs (Dialogs): modal, run on the main thread
  // while the calling (blocking) thread waits; never on the main thread.
  bool confirm(const ConfirmDialogRequest& request) override;
  std::optional<std::string> choose(const ChoiceDialogRequest& request) override;
  std::optional<std::filesystem::path> pick_folder(const FolderDialogRequest& request) override;
  std::optional<SaveFileChoice> pick_save_file(const SaveFileDialogRequest& request) override;

  void setup();
  void on_second_instance(ForwardedStart start);
  bool create_main_window();
  void prepare_main_window();
  bool create_tray();
  void start_quit_endpoint();
  // Main thread only: the lifecycle reaches them through GtkMainWindowHost.
  MainWindowSnapshot snapshot_main_window();
  void restore_main_window(MainWindowSnapshot snapshot);
  void save_window_states();

  AppContext context_;
  ShellOptions options_;
  HostedProgram* program_;
  // The shell as the program's threads reach it; cleared when the shell goes.
  std::shared_ptr<ShellHostCell> cell_;
  std::unique_ptr<async::Runtime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<Lifecycle> lifecycle_;
  std::unique_ptr<SingleInstance> single_instance_;
  std::unique_ptr<quitwarden::InstallerQuitEndpoint> quit_endpoint_;
  PendingOpen pending_open_;
  std::unique_ptr<RuntimeNoticeHost> notice_host_;
  std::unique_ptr<RuntimeNoticeState> notice_;
  // The tray's running tools as last shown (main thread).
  std::vector<TrayToolEntry> shown_tools_;
  bool tools_shown_ = false;
  // The monitors as setup read them, for other threads.
  mutable std::mutex monitors_mutex_;
  std::optional<std::vector<MonitorFact>> monitors_;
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
  bool start_memory_released_ = false;
  platform::StartTailWatch start_tail_watch_;
  unsigned start_tail_looks_ = 0;  // the timer that looks for the start's tail to end
  unsigned start_tail_last_ = 0;   // the timer of the last hand-back
  std::filesystem::path program_path_;  // this program's file as it was at start
  std::atomic<bool> loop_running_{false};
  std::thread::id main_thread_;

  friend class MainWindowFit;
  friend class GtkMainWindowHost;
};

// The runtime-notice window's host on GTK (gtk/notice_window.cpp).
std::unique_ptr<RuntimeNoticeHost> make_notice_host(ShellApp& app);

// The bridge script (bridge.js, compiled in).
extern const std::string_view bridge_script;

}  // namespace ridod::shell

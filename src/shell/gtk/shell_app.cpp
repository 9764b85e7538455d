#include "shell/gtk/shell_app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <mutex>
#include <cstdio>
#include <future>
#include <utility>

#include <asio/post.hpp>

#include "core/fs/data_dirs.hpp"
#include "core/fs/file_read.hpp"
#include "core/http/test_trust.hpp"
#include "core/log/log.hpp"
#include "platform/process.hpp"
#include "platform/start_memory.hpp"
#include "platform/system.hpp"
#include "quitwarden/pipe/listener.hpp"
#include "shell/core/block_frame.hpp"
#include "shell/core/permissions.hpp"
#include "shell/core/setup_steps.hpp"
#include "shell/core/start_args.hpp"
#include "shell/core/tray_model.hpp"
#include "shell/core/web_view_folders.hpp"
#include "shell/core/window_state.hpp"

namespace ridod::shell {
namespace {

ShellApp* the_app = nullptr;

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  delete fn;
  return G_SOURCE_REMOVE;
}

// The fit's view of the GTK main window. GTK speaks logical pixels for
// window sizes and monitor work areas alike, so the scale here is 1 and the
// logical constants apply as they are.
class GtkFitWindow final : public FitWindow {
public:
  explicit GtkFitWindow(GtkWidget* widget) : window_(GTK_WINDOW(widget)), widget_(widget) {}

  GdkWindowState state() {
    GdkWindow* w = gtk_widget_get_window(widget_);
    return w ? gdk_window_get_state(w) : GdkWindowState(0);
  }
  bool is_minimized() override { return (state() & GDK_WINDOW_STATE_ICONIFIED) != 0; }
  bool is_maximized() override { return (state() & GDK_WINDOW_STATE_MAXIMIZED) != 0; }
  bool is_fullscreen() override { return (state() & GDK_WINDOW_STATE_FULLSCREEN) != 0; }
  std::optional<std::pair<WorkArea, double>> monitor() override {
    GdkDisplay* display = gtk_widget_get_display(widget_);
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* w = gtk_widget_get_window(widget_)) monitor = gdk_display_get_monitor_at_window(display, w);
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return std::pair{WorkArea{area.x, area.y, area.width, area.height}, 1.0};
  }
  std::pair<std::int64_t, std::int64_t> inner_size() override {
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    return {w, h};
  }
  std::pair<std::int64_t, std::int64_t> outer_size() override {
    if (GdkWindow* w = gtk_widget_get_window(widget_); w && gtk_widget_get_visible(widget_)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(w, &frame);
      return {frame.width, frame.height};
    }
    return inner_size();
  }
  std::pair<std::int64_t, std::int64_t> outer_position() override {
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    return {x, y};
  }
  Result<void, std::string> set_min_inner_size(std::int64_t w, std::int64_t h) override {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(w);
    geometry.min_height = static_cast<int>(h);
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    return ok;
  }
  Result<void, std::string> set_inner_size(std::int64_t w, std::int64_t h) override {
    gtk_window_resize(window_, static_cast<int>(w), static_cast<int>(h));
    return ok;
  }
  Result<void, std::string> set_outer_position(std::int64_t x, std::int64_t y) override {
    gtk_window_move(window_, static_cast<int>(x), static_cast<int>(y));
    return ok;
  }

private:
  GtkWindow* window_;
  GtkWidget* widget_;
};

void log_fit_failure(const Result<void, std::string>& fitted) {
  if (!fitted) log::write_log_line("[window-size] could not fit main window: " + fitted.error());
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<ShellApp*>(data)->on_main_window_close_request();
  return TRUE;  // the main window is never destroyed by a close request
}

void on_view_close(WebKitWebView*, gpointer data) { static_cast<ShellApp*>(data)->on_main_window_close_request(); }

// Moves, resizes and focus gains refit the window (after GTK has applied
// the change).
gboolean on_window_changed(GtkWidget*, GdkEvent* event, gpointer) {
  const bool focus_change = event->type == GDK_FOCUS_CHANGE;
  const bool focus_gained = focus_change && reinterpret_cast<GdkEventFocus*>(event)->in;
  if (ShellApp* app = ShellApp::instance()) app->on_main_window_event(focus_gained);
  if (focus_change && !focus_gained) return FALSE;
  ShellApp::post([] {
    if (ShellApp* app = ShellApp::instance()) app->fit_main_window_keep();
  });
  return FALSE;
}

// How long after the main page has loaded the start's background work is
// taken to be over at the latest (the services' first passes end within a
// few seconds on a loaded machine), and how often the loop looks for its
// end before that.
constexpr guint start_tail_seconds = 5;
constexpr guint start_tail_look_ms = 100;

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) {
    if (view == static_cast<ShellApp*>(data)->main_view()) static_cast<ShellApp*>(data)->on_main_page_loaded();
    return;
  }
  if (event != WEBKIT_LOAD_STARTED) return;
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "ridod-label"));
  if (label != nullptr) static_cast<ShellApp*>(data)->events().forget_view(label);
}

void on_block_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<ShellApp*>(data)->handle_block_scheme_request(request);
}

// The views show only the app's own pages, and the main view's frames block
// pages; everything else is refused (links to the web go through the
// system's handler instead).
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string_view uri = webkit_uri_request_get_uri(request);
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "ridod-label"));
    const bool main = label != nullptr && std::string_view(label) == main_label;
    const std::string prefix = std::string(app_origin) + "/";
    const bool app_page = uri == app_origin || uri.starts_with(prefix);
    // A frame on the blocks' origin shows the mounted page's entry and
    // nothing else: no navigation away, no other page of that origin.
    const bool block_page = main && main_view_navigation_allowed(uri) && !app_page &&
                            ShellApp::instance() != nullptr && ShellApp::instance()->block_frame_navigation_allowed(uri);
    if (!(app_page || block_page)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // The navigation step does not say which frame navigates, so the frame is
  // checked when the page's response arrives: an app page only as the top
  // document, never in a block frame.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision));
    const FrameKind frame = webkit_response_policy_decision_is_main_frame_main_resource(response_decision)
                                ? FrameKind::main_frame
                                : FrameKind::sub_frame;
    if (decide_frame_content(uri != nullptr ? uri : "", frame) == FrameContentDecision::refuse) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<ShellApp*>(data)->handle_scheme_request(request);
}

// A test build pointed at the local stand-in for the maker's services.
// The web view's network process knows neither the connect-to mapping nor
// the extra authority the program's own clients use, so it goes through
// the stand-in's tunnelling proxy and takes the stand-in's certificate for
// the mapped service hosts. A release build has no installed trust.
void apply_test_trust(WebKitWebContext* context) {
  const http::TestTrust* trust = http::installed_test_trust();
  if (trust == nullptr || !trust->web_proxy) return;
  WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(trust->web_proxy->c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(context),
                                                         WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
  webkit_network_proxy_settings_free(proxy);
  if (!trust->server_cert_file) return;
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_file(trust->server_cert_file->c_str(), &error);
  if (certificate == nullptr) {
    log::write_log_line(std::string("[test-trust] the server certificate cannot be read: ") +
                        (error != nullptr ? error->message : "unknown error"));
    g_clear_error(&error);
    return;
  }
  for (const std::string& host : http::mapped_hosts(*trust)) {
    if (!host.empty()) webkit_web_context_allow_tls_certificate_for_host(context, certificate, host.c_str());
  }
  g_object_unref(certificate);
}

// The web view's folders as shell/core/web_view_folders.hpp chooses them.
WebKitWebContext* new_web_context() {
  ResolvedFolder data;
  if (auto local = fs::resolve_local_data_dir()) {
    data.path = std::move(*local);
  } else {
    data.error = local.error().display();
  }
  ResolvedFolder cache;
  if (auto found = fs::resolve_cache_data_dir()) {
    cache.path = std::move(*found);
  } else {
    cache.error = found.error().display();
  }
  const WebViewFolders chosen = choose_web_view_folders(data, cache);
  for (const auto& line : chosen.log_lines) log::write_log_line(line);
  WebKitWebsiteDataManager* manager =
      chosen.data ? webkit_website_data_manager_new("base-data-directory", chosen.data->c_str(),
                                                    "base-cache-directory", chosen.cache->c_str(), nullptr)
                  : webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

#ifdef RIDOD_AUTOMATION_ALLOWED
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<ShellApp*>(data)->main_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}
#endif

gboolean on_terminate_signal(gpointer data) {
  // A request to end from outside carries no code: it takes the deferred exit.
  auto* app = static_cast<ShellApp*>(data);
  if (!app->lifecycle().on_exit_requested(std::nullopt)) app->request_exit(0);
  return G_SOURCE_CONTINUE;
}

#ifdef RIDOD_AUTOMATION_ALLOWED
// Test builds only: stands in for choosing "quit" in the tray menu, which a
// test cannot click.
gboolean on_tray_quit_signal(gpointer data) {
  static_cast<ShellApp*>(data)->on_tray_menu_event("quit");
  return G_SOURCE_CONTINUE;
}

// Test builds only: stands in for choosing any item of the tray menu, the
// one whose id "tray/choose.txt" of the local data folder holds.
gboolean on_tray_choose_signal(gpointer data) {
  auto local = fs::resolve_local_data_dir();
  if (!local) return G_SOURCE_CONTINUE;
  auto id = fs::read_regular_file_capped(*local / "tray" / "choose.txt", 4096);
  if (!id) return G_SOURCE_CONTINUE;
  std::string chosen = *id;
  while (!chosen.empty() && (chosen.back() == '\n' || chosen.back() == '\r')) chosen.pop_back();
  static_cast<ShellApp*>(data)->on_tray_menu_event(chosen);
  return G_SOURCE_CONTINUE;
}
#endif

std::optional<WindowGeometry> geometry_of(GtkWidget* window) {
  if (window == nullptr) return std::nullopt;
  int w = 0, h = 0, x = 0, y = 0;
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  gtk_window_get_position(GTK_WINDOW(window), &x, &y);
  if (w <= 0 || h <= 0) return std::nullopt;
  return WindowGeometry{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), x, y,
                        gtk_window_is_maximized(GTK_WINDOW(window)) != FALSE};
}

}  // namespace

// The lifecycle's window host; reached only through MainThreadWindow, which
// calls it on the main thread.
class GtkMainWindowHost final : public MainWindowHost {
public:
  explicit GtkMainWindowHost(ShellApp& app) : app_(app) {}
  MainWindowSnapshot snapshot() override { return app_.snapshot_main_window(); }
  void restore(MainWindowSnapshot snapshot) override { app_.restore_main_window(snapshot); }

private:
  ShellApp& app_;
};

ShellApp::ShellApp(AppContext context, ShellOptions options, HostedProgram& program)
    : context_(std::move(context)),
      options_(std::move(options)),
      program_(&program),
      cell_(std::make_shared<ShellHostCell>(this)) {}

ShellApp::~ShellApp() {
  for (unsigned* source : {&start_tail_looks_, &start_tail_last_}) {
    if (*source != 0) g_source_remove(std::exchange(*source, 0));
  }
  quit_endpoint_.reset();
  program_->stop();
  if (runtime_) runtime_->shutdown();
  cell_->clear();
  if (the_app == this) the_app = nullptr;
}

bool ShellApp::open_folder(const std::filesystem::path& folder) {
  GFile* file = g_file_new_for_path(folder.c_str());
  gchar* uri = g_file_get_uri(file);
  const gboolean opened = g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  g_free(uri);
  g_object_unref(file);
  return opened != FALSE;
}

ShellApp* ShellApp::instance() noexcept { return the_app; }

void ShellApp::post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), nullptr);
}

int ShellApp::run() {
  // Taken now: once an update has renamed a new build over this file, the
  // process's own image names the old, deleted inode, and a relaunch from
  // it would start nothing.
  if (auto self = platform::current_executable_path()) program_path_ = std::move(*self);
  // A later start hands its arguments to the running program and ends.
  ForwardedStart own_start{options_.args, {}};
  if (auto cwd = platform::current_directory()) own_start.working_folder = cwd->string();
  auto acquired = SingleInstance::acquire_for_this_user(context_.identifier, own_start, [](ForwardedStart start) {
    post([start = std::move(start)]() mutable {
      if (ShellApp* app = ShellApp::instance()) app->on_second_instance(std::move(start));
    });
  });
  switch (start_role_after_acquire(acquired && *acquired, acquired ? nullptr : &acquired.error())) {
    case StartRole::run_as_the_instance: single_instance_ = std::move(*acquired); break;
    case StartRole::end_after_forwarding: return 0;
    case StartRole::end_unforwarded:
      log::write_log_line("[ridod-tidewell] another instance is running but did not take this start; this start "
                          "ends: " + acquired.error().text);
      return 1;
    case StartRole::run_without_single_instance:
      log::write_log_line("[ridod-tidewell] single instance unavailable: " + acquired.error().text);
      break;
  }

  g_set_prgname(context_.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("Error: cannot open the display\n", stderr);
    return 1;
  }
  the_app = this;
  main_thread_ = std::this_thread::get_id();
  runtime_ = std::make_unique<async::Runtime>();
  dispatcher_ = std::make_unique<Dispatcher>([this](std::function<void()> work) {
    asio::post(runtime_->executor(), std::move(work));
  });
  // The program's shared states exist from here: the lifecycle's exit
  // reaches the reports and the tools through them.
  program_->open(cell_, *runtime_, *dispatcher_);
  ProgramExitParts exit_parts = program_->exit_parts();
  LifecycleHost host;
  host.main_window = std::make_shared<MainThreadWindow>(
      std::make_unique<GtkMainWindowHost>(*this),
      MainLoop{[this] { return std::this_thread::get_id() == main_thread_; },
               [this](std::function<void()> work) {
                 if (!loop_running_) return false;
                 post(std::move(work));
                 return true;
               }});
  host.emit = [this](std::string_view event, json::Value payload) { emit(event, std::move(payload)); };
  host.enter_exiting_mode = [this] {
    // May be called from the runtime; windows are touched on the main thread.
    set_exiting();
    post([this] { hide_main_window(); });
  };
  host.spawn = [this](std::function<void()> work) { asio::post(runtime_->executor(), std::move(work)); };
  host.spawn_blocking = [this](std::function<void()> work) {
    asio::post(runtime_->blocking_executor(), std::move(work));
  };
  host.request_exit = [this](std::int32_t code) { request_exit(code); };
  host.flush_reports_for_exit = std::move(exit_parts.flush_reports_for_exit);
  host.remove_running_marker = std::move(exit_parts.remove_running_marker);
  host.resume_reports = std::move(exit_parts.resume_reports);
  host.clear_exiting = [] { clear_exiting(); };
  std::shared_ptr<ToolsExitGate> tools = exit_parts.tools_gate;
  if (!tools) tools = std::make_shared<NoExternalTools>();
  lifecycle_ = std::make_unique<Lifecycle>(std::move(host), std::move(tools));
  notice_host_ = make_notice_host(*this);
  notice_ = std::make_unique<RuntimeNoticeState>(*notice_host_);
  // A command table that disagrees with the registered bodies is a
  // programming error that stops the start.
  if (!program_->register_commands()) return 101;

  if (!create_main_window()) {
    std::fputs("Error: the main window could not be created\n", stderr);
    return 1;
  }
  g_unix_signal_add(SIGTERM, on_terminate_signal, this);
  g_unix_signal_add(SIGINT, on_terminate_signal, this);
#ifdef RIDOD_AUTOMATION_ALLOWED
  if (options_.automation) {
    g_unix_signal_add(SIGUSR1, on_tray_quit_signal, this);
    g_unix_signal_add(SIGUSR2, on_tray_choose_signal, this);
  }
#endif
  post([this] { setup(); });
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;

  lifecycle_->on_final_exit();
  save_window_states();
  quit_endpoint_.reset();
  program_->stop();
  runtime_->shutdown();
  single_instance_.reset();
  if (relaunch_ && !options_.args.empty() && !program_path_.empty()) {
    if (auto started = platform::spawn_detached(program_path_, options_.args); !started) {
      log::write_log_line("[ridod-tidewell] relaunch failed: " + started.error().display());
    }
  }
  return exit_code_;
}

void ShellApp::on_main_page_loaded() {
  // The start is over once the main page has loaded and the loop has
  // nothing else to do: what only the start used (its code, the memory it
  // built its tables in and freed) goes back to the system then. The
  // services' first passes and the page's first calls go on for a moment
  // after, on other threads, and touch start-only code of their own, so it
  // is given back once more as soon as the process has gone quiet, and a
  // last time when the start's tail is surely over (what a first pass ran
  // after waiting on the network). Once per run: a reload is no new start.
  if (start_memory_released_) return;
  start_memory_released_ = true;
  const auto release = [](gpointer) -> gboolean {
    (void)platform::release_start_memory();
    return G_SOURCE_REMOVE;
  };
  g_idle_add_full(G_PRIORITY_LOW, release, nullptr, nullptr);
  const auto look = [](gpointer data) -> gboolean {
    auto* app = static_cast<ShellApp*>(data);
    const auto used = platform::read_process_processor_time();
    if (!used || !app->start_tail_watch_.look(platform::StartTailWatch::Clock::now(), *used)) return G_SOURCE_CONTINUE;
    app->start_tail_looks_ = 0;
    (void)platform::release_start_memory();
    return G_SOURCE_REMOVE;
  };
  start_tail_looks_ = g_timeout_add_full(G_PRIORITY_LOW, start_tail_look_ms, look, this, nullptr);
  const auto last = [](gpointer data) -> gboolean {
    auto* app = static_cast<ShellApp*>(data);
    app->start_tail_last_ = 0;
    if (app->start_tail_looks_ != 0) g_source_remove(std::exchange(app->start_tail_looks_, 0));
    (void)platform::release_start_memory();
    return G_SOURCE_REMOVE;
  };
  start_tail_last_ = g_timeout_add_seconds_full(G_PRIORITY_LOW, start_tail_seconds, last, this, nullptr);
}

void ShellApp::on_main_window_event(bool focus_gained) {
  if (runtime_) program_->on_main_window_event(focus_gained);
}

void ShellApp::apply_rendering(WebKitWebView* view) const {
  if (rendering_ != RenderingChoice::compositing_off) return;
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

bool ShellApp::create_main_window() {
  rendering_ = choose_rendering(read_renderer_facts());
  web_context_ = new_web_context();
  webkit_web_context_register_uri_scheme(web_context_, "ridod", on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "ridod");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ridod");
  const std::string block_scheme(blocks_origin.substr(0, blocks_origin.find(':')));
  webkit_web_context_register_uri_scheme(web_context_, block_scheme.c_str(), on_block_scheme_request, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, block_scheme.c_str());
  // Module scripts of a sandboxed page are fetched in CORS mode; the
  // answers allow only the opaque origin ("null").
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, block_scheme.c_str());
  apply_test_trust(web_context_);

  bool automation = false;
#ifdef RIDOD_AUTOMATION_ALLOWED
  if (options_.automation) {
    automation = true;
    // WebKit's automation cannot take a screenshot of a view without
    // accelerated compositing; a test that keeps one as an artefact asks
    // for the web view's default rendering instead.
    const char* rendering = std::getenv("RIDOD_TEST_RENDERING");
    if (rendering != nullptr && std::string_view(rendering) == "default") rendering_ = RenderingChoice::keep_default;
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
#endif

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bridge(bridge_script);
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Every frame gets the block SDK text; it runs only in frames on the
  // blocks' origin. The top frame never does, and block frames never get
  // the bridge.
  const std::string sdk = block_sdk_injection(block_sdk_script);
  WebKitUserScript* sdk_script = webkit_user_script_new(sdk.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, sdk_script);
  webkit_user_script_unref(sdk_script);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                            content, "is-controlled-by-automation", automation ? TRUE : FALSE,
                                            nullptr));
  g_object_unref(content);
  if (view == nullptr) return false;
  main_view_ = WEBKIT_WEB_VIEW(view);
  g_object_set_data_full(G_OBJECT(view), "ridod-label", g_strdup(main_label.data()), g_free);
  WebKitSettings* settings = webkit_web_view_get_settings(main_view_);
#ifdef RIDOD_DEVTOOLS_ALLOWED
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  apply_rendering(main_view_);

  const WindowDeclaration& decl = context_.windows.front();
  main_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(main_window_), decl.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(main_window_), decl.decorations ? TRUE : FALSE);
  gtk_window_set_default_size(GTK_WINDOW(main_window_), decl.inner_width, decl.inner_height);
  gtk_container_add(GTK_CONTAINER(main_window_), view);
  g_signal_connect(main_window_, "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(main_view_, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(main_view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(main_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(main_window_, "configure-event", G_CALLBACK(on_window_changed), this);
  g_signal_connect(main_window_, "focus-in-event", G_CALLBACK(on_window_changed), this);
  gtk_widget_show(view);
  // The main window starts hidden whatever its declaration says; setup
  // decides whether to show it.
  webkit_web_view_load_uri(main_view_, (std::string(app_origin) + "/").c_str());
  return true;
}

void ShellApp::prepare_main_window() {
  FitMode mode = FitMode::default_geometry;
  if (auto roaming = fs::resolve_roaming_data_dir()) {
    if (auto saved = read_saved_main_size(*roaming)) {
      gtk_window_resize(GTK_WINDOW(main_window_), static_cast<int>(saved->first), static_cast<int>(saved->second));
      // Position and maximized state come with the size when the record has them.
      const WindowStates states = read_window_states(*roaming);
      if (auto it = states.find(main_label); it != states.end()) {
        gtk_window_move(GTK_WINDOW(main_window_), it->second.x, it->second.y);
        if (it->second.maximized) gtk_window_maximize(GTK_WINDOW(main_window_));
      }
      mode = FitMode::keep_geometry;
    }
  }
  limits_managed_ = true;
  GtkFitWindow fit(main_window_);
  log_fit_failure(fit_window_to_work_area(fit, mode, limits_));
}

void ShellApp::fit_main_window_keep() {
  if (!limits_managed_ || main_window_ == nullptr) return;
  GtkFitWindow fit(main_window_);
  log_fit_failure(fit_window_to_work_area(fit, FitMode::keep_geometry, limits_));
}

void ShellApp::fit_main_window() {
  if (is_exiting() || main_window_ == nullptr) return;
  gtk_window_deiconify(GTK_WINDOW(main_window_));
  fit_main_window_keep();
  gtk_widget_show(main_window_);
  gtk_window_present(GTK_WINDOW(main_window_));
}

void ShellApp::restore_main_window(MainWindowSnapshot snapshot) {
  g_assert(std::this_thread::get_id() == main_thread_);
  if (main_window_ == nullptr) return;
  GtkWindow* window = GTK_WINDOW(main_window_);
  if (snapshot.visible != 1) {
    gtk_widget_hide(main_window_);
  } else if (snapshot.minimized == 1) {
    gtk_widget_show(main_window_);
    gtk_window_iconify(window);
  } else {
    gtk_widget_show(main_window_);
    gtk_window_deiconify(window);
    if (snapshot.focused == 1) gtk_window_present(window);
  }
}

void ShellApp::save_window_states() {
  auto roaming = fs::resolve_roaming_data_dir();
  if (!roaming) return;
  WindowStates windows;
  if (auto g = geometry_of(main_window_)) windows.insert_or_assign(std::string(main_label), *g);
  if (auto g = geometry_of(notice_window_)) windows.insert_or_assign(std::string(runtime_notice_label), *g);
  if (auto saved = shell::save_window_states(*roaming, windows); !saved) {
    log::write_log_line("[window-size] could not save the window state: " + saved.error());
  }
}

Result<void, std::string> ShellApp::run_on_main(std::function<Result<void, std::string>()> fn) {
  if (std::this_thread::get_id() == main_thread_) return fn();
  if (!loop_running_) return fail(std::string("the window loop has ended"));
  auto promise = std::make_shared<std::promise<Result<void, std::string>>>();
  auto answer = promise->get_future();
  post([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    return fail(std::string("the window did not answer"));
  }
  return answer.get();
}

namespace {

struct FolderChoice {
  std::promise<std::optional<std::filesystem::path>> answer;
};

void on_folder_chosen(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FolderChoice> choice(static_cast<FolderChoice*>(data));
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    // A choice without a local path (a remote location) is answered as an
    // empty path, which the configuration block refuses.
    chosen = std::filesystem::path();
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(file);
      g_free(file);
    }
  }
  choice->answer.set_value(std::move(chosen));
  g_object_unref(dialog);
}

}  // namespace

namespace {

struct ConfirmChoice {
  std::promise<bool> answer;
};

void on_confirm_answered(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<ConfirmChoice> choice(static_cast<ConfirmChoice*>(data));
  choice->answer.set_value(response == GTK_RESPONSE_ACCEPT);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

bool ShellApp::confirm(const ConfirmDialogRequest& request) {
  if (std::this_thread::get_id() == main_thread_ || !loop_running_) return false;
  auto* choice = new ConfirmChoice;
  auto answer = choice->answer.get_future();
  post([this, choice, request] {
    GtkWidget* dialog = gtk_message_dialog_new(main_window_ ? GTK_WINDOW(main_window_) : nullptr, GTK_DIALOG_MODAL,
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", request.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), "取消", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    g_signal_connect(dialog, "response", G_CALLBACK(on_confirm_answered), choice);
    gtk_widget_show_all(dialog);
  });
  // The player may take as long as they like; a loop that ends meanwhile
  // never answers, and the step counts as declined.
  while (answer.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready) {
    if (!loop_running_) return false;
  }
  return answer.get();
}

namespace {

struct ButtonChoice {
  std::promise<int> answer;
};

void on_button_chosen(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<ButtonChoice> choice(static_cast<ButtonChoice*>(data));
  choice->answer.set_value(response);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

std::optional<std::string> ShellApp::choose(const ChoiceDialogRequest& request) {
  const std::string& title = request.title;
  const std::string& message = request.message;
  const std::vector<std::string>& buttons = request.buttons;
  if (std::this_thread::get_id() == main_thread_ || !loop_running_ || buttons.empty()) return std::nullopt;
  auto* choice = new ButtonChoice;
  auto answer = choice->answer.get_future();
  post([this, choice, title, message, buttons] {
    GtkWidget* dialog = gtk_message_dialog_new(main_window_ ? GTK_WINDOW(main_window_) : nullptr, GTK_DIALOG_MODAL,
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    for (std::size_t i = 0; i < buttons.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<gint>(i));
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    g_signal_connect(dialog, "response", G_CALLBACK(on_button_chosen), choice);
    gtk_widget_show_all(dialog);
  });
  while (answer.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready) {
    if (!loop_running_) return std::nullopt;
  }
  const int chosen = answer.get();
  if (chosen < 0 || static_cast<std::size_t>(chosen) >= buttons.size()) return std::nullopt;
  return buttons[static_cast<std::size_t>(chosen)];
}

std::optional<std::filesystem::path> ShellApp::pick_folder(const FolderDialogRequest& request) {
  std::string title = request.title;
  std::optional<std::filesystem::path> start = request.start;
  if (std::this_thread::get_id() == main_thread_ || !loop_running_) return std::nullopt;
  auto* choice = new FolderChoice;
  auto answer = choice->answer.get_future();
  post([this, choice, title = std::move(title), start = std::move(start)] {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.empty() ? context_.product_name.c_str() : title.c_str(), main_window_ ? GTK_WINDOW(main_window_) : nullptr,
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start->c_str());
    g_signal_connect(chooser, "response", G_CALLBACK(on_folder_chosen), choice);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  // The player may take as long as they like; a loop that ends meanwhile
  // never answers, and the call ends without a choice.
  while (answer.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready) {
    if (!loop_running_) return std::nullopt;
  }
  return answer.get();
}

namespace {

struct SaveChoice {
  std::promise<std::optional<SaveFileChoice>> answer;
};

void on_save_file_chosen(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<SaveChoice> choice(static_cast<SaveChoice*>(data));
  std::optional<SaveFileChoice> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    // A place without a local path (a remote location) is answered as the
    // address it has, which the export refuses to write to.
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = SaveFileChoice{SaveFileChoice::Kind::path, file};
      g_free(file);
    } else if (char* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog))) {
      chosen = SaveFileChoice{SaveFileChoice::Kind::address, uri};
      g_free(uri);
    }
  }
  choice->answer.set_value(std::move(chosen));
  g_object_unref(dialog);
}

}  // namespace

std::optional<SaveFileChoice> ShellApp::pick_save_file(const SaveFileDialogRequest& request) {
  if (std::this_thread::get_id() == main_thread_ || !loop_running_) return std::nullopt;
  auto* choice = new SaveChoice;
  auto answer = choice->answer.get_future();
  post([this, choice, request] {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(request.title.c_str(), main_window_ ? GTK_WINDOW(main_window_) : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), request.proposed_name.c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter_name.c_str());
    gtk_file_filter_add_pattern(filter, ("*." + request.filter_extension).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the filter
    g_signal_connect(chooser, "response", G_CALLBACK(on_save_file_chosen), choice);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  // As with the folder dialog: no time limit, and no answer once the loop
  // has ended.
  while (answer.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready) {
    if (!loop_running_) return std::nullopt;
  }
  return answer.get();
}

void ShellApp::hide_main_window() {
  if (main_window_ != nullptr) gtk_widget_hide(main_window_);
}

void ShellApp::enter_exiting_mode() {
  set_exiting();
  hide_main_window();
}

MainWindowSnapshot ShellApp::snapshot_main_window() {
  g_assert(std::this_thread::get_id() == main_thread_);
  if (main_window_ == nullptr) return {0, 0, 0};
  GtkFitWindow fit(main_window_);
  return {static_cast<std::uint8_t>(gtk_widget_get_visible(main_window_) ? 1 : 0),
          static_cast<std::uint8_t>(fit.is_minimized() ? 1 : 0),
          static_cast<std::uint8_t>(gtk_window_is_active(GTK_WINDOW(main_window_)) ? 1 : 0)};
}

void ShellApp::request_exit(std::int32_t code) {
  post([this, code] {
    if (lifecycle_->on_exit_requested(code)) return;
    exit_code_ = code;
    if (loop_running_) gtk_main_quit();
  });
}

void ShellApp::request_relaunch() {
  relaunch_ = true;
  request_exit(restart_exit_code);
}

void ShellApp::evaluate_in_view(std::string_view label, const std::string& script) {
  WebKitWebView* view = label == main_label ? main_view_ : label == runtime_notice_label ? notice_view_ : nullptr;
  if (view == nullptr) return;
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void ShellApp::evaluate_in_view_later(std::string label, std::string script) {
  post([label = std::move(label), script = std::move(script)] {
    if (ShellApp* app = ShellApp::instance()) app->evaluate_in_view(label, script);
  });
}

void ShellApp::show_running_tools(std::vector<TrayToolEntry> tools) {
  post([tools = std::move(tools)] {
    ShellApp* app = ShellApp::instance();
    if (app == nullptr) return;
    const auto same = [&] {
      if (!app->tools_shown_ || tools.size() != app->shown_tools_.size()) return false;
      for (std::size_t i = 0; i < tools.size(); ++i) {
        if (tools[i].id != app->shown_tools_[i].id || tools[i].title != app->shown_tools_[i].title) return false;
      }
      return true;
    };
    if (same()) return;
    if (app->refresh_tray_menu(tools)) {
      app->shown_tools_ = tools;
      app->tools_shown_ = true;
    }
  });
}

void ShellApp::emit(std::string_view event, json::Value payload, std::optional<std::string_view> to_label) {
  auto deliveries = events_.deliveries(event, payload, to_label);
  post([this, deliveries = std::move(deliveries)] {
    for (const auto& d : deliveries) evaluate_in_view(d.view_label, d.script);
  });
}

void ShellApp::on_second_instance(ForwardedStart start) {
  if (is_exiting()) return;
  if (should_show_main_window(start.args, false)) fit_main_window();
  // The open request of a later start reaches the page only as an event.
  auto request = parse_open_request(start.args);
  if (request) emit("app://open-request", open_request_view(*request));
}

void ShellApp::show_main_window_at_setup(std::span<const std::string> args, bool exiting) {
  switch (decide_start_window(args, exiting, tray_host())) {
    case StartWindow::keep_hidden:
      return;
    case StartWindow::show_without_tray:
      log::write_log_line("[ridod-tidewell] no tray host answers: the window is shown although --minimized was given");
      [[fallthrough]];
    case StartWindow::show:
      fit_main_window();
      return;
  }
}

void ShellApp::on_main_window_close_request() {
  switch (decide_main_window_close(tray_host())) {
    case CloseAction::swallow:
      return;
    case CloseAction::hide_to_tray:
      hide_main_window();
      if (auto roaming = fs::resolve_roaming_data_dir()) {
        if (claim_tray_hint(*roaming)) show_notification(tray_hint_title, tray_hint_body);
      }
      return;
    case CloseAction::request_quit:
      log::write_log_line("[ridod-tidewell] no tray host answers: closing the window quits");
      on_tray_menu_event("quit");
      return;
  }
}

void ShellApp::start_quit_endpoint() {
  quitwarden::MainThreadHandOff hand_off;
  hand_off.post = [](std::function<void()> task) {
    post(std::move(task));
    return true;
  };
  hand_off.begin_deferred_exit = [this] { return lifecycle_->begin_deferred_exit(0).has_value(); };
  quit_endpoint_ = quitwarden::start_installer_quit_endpoint(
      std::move(hand_off), [](std::string_view line) { log::write_log_line(line); });
}

void ShellApp::remember_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return;
  std::vector<MonitorFact> list;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count && i < 16; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) continue;
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    list.push_back(MonitorFact{static_cast<std::uint32_t>(geometry.width * scale),
                               static_cast<std::uint32_t>(geometry.height * scale), static_cast<double>(scale)});
  }
  std::lock_guard lock(monitors_mutex_);
  monitors_ = std::move(list);
}

std::optional<std::vector<MonitorFact>> ShellApp::monitors() const {
  std::lock_guard lock(monitors_mutex_);
  return monitors_;
}

void ShellApp::setup() {
  AppSetupSteps steps;
  // The program's steps first; the shell's own fill the rest.
  program_->fill_setup_steps(steps);
  steps.prepare_main_window = [this] { prepare_main_window(); };
  // A desktop without a tray host still gets the program: the window and
  // the second start bring it back.
  steps.create_tray = [this] {
    if (!create_tray()) log::write_log_line("[ridod-tidewell] tray icon unavailable");
  };
  steps.load_pending_open_from_args = [this] { pending_open_.load_from_args(options_.args); };
  steps.start_installer_quit_endpoint = [this] { start_quit_endpoint(); };
  steps.show_main_window_if_due = [this] { show_main_window_at_setup(options_.args, is_exiting()); };
  steps.write_setup_line = [this] {
    log::write_log_line("[ridod-tidewell] app setup, app id = " + context_.identifier);
    log::write_log_line("[ridod-tidewell] version " + context_.version);
  };
  run_app_setup(steps);
}

}  // namespace ridod::shell

#include "shell/gtk/shell_app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <mutex>
#include <cstdio>
#include <future>

#include <asio/post.hpp>

#include "blocks/cache/cache_host.hpp"
#include "blocks/configuration/config_install_records.hpp"
#include "blocks/configuration/config_installation.hpp"
#include "blocks/configuration/config_service.hpp"
#include "blocks/preferences/preferences_store.hpp"
#include "blocks/foundation/foundation_start.hpp"
#include "commands/game_finder/finder_rules_source.hpp"
#include "commands/game_finder/game_art.hpp"
#include "commands/game_finder/local_facts.hpp"
#include "commands/game_finder/game_finder_commands.hpp"
#include "commands/game_finder/folder_scan_commands.hpp"
#include "commands/launch_commands/launch_commands.hpp"
#include "blocks/permit/preview.hpp"
#include "commands/reports/reports_state.hpp"
#include "core/fs/data_dirs.hpp"
#include "content_rules/address_rules.hpp"
#include "shell/app_update_service.hpp"
#include "shell/page_launch_scope.hpp"
#include "discovery/installed_apps.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/secrets/credential_store.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/quarantine.hpp"
#include "core/http/test_trust.hpp"
#include "core/log/log.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "quitwarden/pipe/listener.hpp"
#include "shell/block_frame.hpp"
#include "blocks/logs/logs_host.hpp"
#include "shell/block_page_commands.hpp"
#include "shell/block_tools_wiring.hpp"
#include "shell/cloud_host_commands.hpp"
#include "shell/cloud_launch_check.hpp"
#include "shell/cloud_save_commands.hpp"
#include "shell/game_block_commands.hpp"
#include "shell/managed_run_records.hpp"
#include "shell/managed_runtime_facts.hpp"
#include "shell/managed_local_backups.hpp"
#include "shell/managed_start.hpp"
#include "shell/vc_provisioning.hpp"
#include "shell/command_wiring.hpp"
#include "shell/reports_commands.hpp"
#include "shell/permissions.hpp"
#include "shell/program_install_lookups.hpp"
#include "shell/session_commands.hpp"
#include "shell/save_start.hpp"
#include "shell/setup_steps.hpp"
#include "commands/ext_tools/ext_tools_commands.hpp"
#include "commands/ext_tools/tool_block_answers.hpp"
#include "commands/mods_catalog/mods_catalog_commands.hpp"
#include "commands/community_mods/operation/mods_commands.hpp"
#include "commands/community_mods/operation/mods_program.hpp"
#include "commands/community_mods/operation/mod_operations.hpp"
#include "core/async/spawn.hpp"
#include "commands/aion2_voice/voice_commands.hpp"
#include "commands/ledger_commands/ledger_commands.hpp"
#include "commands/game_adapters/localization_commands.hpp"
#include "commands/poe_language/language_bodies.hpp"
#include "commands/poe_language/language_commands.hpp"
#include "commands/poe_engine/engine_commands.hpp"
#include "commands/game_runtime/api/build_gate.hpp"
#include "core/fs/path_safety.hpp"
#include "commands/game_runtime/api/ensure.hpp"
#include "commands/game_runtime/api/repair_cycle.hpp"
#include "commands/game_runtime/api/runtime_commands.hpp"
#include "commands/game_runtime/api/status.hpp"
#include "shell/window_state.hpp"
#include "shell/start_args.hpp"
#include "shell/tray_model.hpp"

namespace ridod::shell {
namespace {

// Opens a folder with the desktop's default file manager.
Result<void, payload::TaskError> open_folder_with_desktop(const std::filesystem::path& folder) {
  GFile* file = g_file_new_for_path(folder.c_str());
  gchar* uri = g_file_get_uri(file);
  const gboolean opened = g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  g_free(uri);
  g_object_unref(file);
  if (!opened) return fail(payload::TaskError::failed);
  return ok;
}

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

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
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

#ifdef RIDOD_AUTOMATION_ALLOWED
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<ShellApp*>(data)->main_view();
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

ShellApp::ShellApp(AppContext context, ShellOptions options)
    : context_(std::move(context)),
      options_(std::move(options)),
      foundation_(std::make_shared<blocks::FoundationState>()) {}

ShellApp::~ShellApp() {
  quit_endpoint_.reset();
  signed_states_->stop_block_list();
  if (runtime_) runtime_->shutdown();
  if (the_app == this) the_app = nullptr;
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
  auto folder = single_instance_folder();
  if (folder) {
    auto acquired = SingleInstance::acquire(*folder, context_.identifier, own_start, [](ForwardedStart start) {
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
  } else {
    log::write_log_line("[ridod-tidewell] single instance unavailable: " + folder.error());
  }

  g_set_prgname(context_.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("Error: cannot open the display\n", stderr);
    return 1;
  }
  the_app = this;
  main_thread_ = std::this_thread::get_id();
  runtime_ = std::make_unique<async::Runtime>();
  // The updater comes before the dispatcher: the page may check for an
  // update as soon as it runs. No key, no feed.
  if (auto keys = read_update_keys(context_.update_public_keys); !keys.empty()) {
    AppUpdateSettings update;
    update.feed_url = update_feed_url(content_rules::download_host());
    update.keys = std::move(keys);
    if (auto local = fs::resolve_local_data_dir()) update.download_folder = *local / "updates";
    update.running_version = context_.version;
    if (!update.download_folder.empty()) update_ = std::make_shared<AppUpdateService>(std::move(update));
  }
  dispatcher_ = std::make_unique<Dispatcher>([this](std::function<void()> work) {
    asio::post(runtime_->executor(), std::move(work));
  });
  feedback_ = make_feedback_service();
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
  host.flush_reports_for_exit = [this] {
    if (reports_.is_set_up()) reports_.flush_for_exit();
  };
  host.remove_running_marker = [this] {
    if (reports_.is_set_up()) reports_.remove_running_marker();
  };
  host.resume_reports = [this] {
    if (reports_.is_set_up()) reports_.write_running_marker();
  };
  host.clear_exiting = [] { clear_exiting(); };
  // The exit reaches the maker's tools through their install registry;
  // the state exists from here, its services from command registration.
  ext_tools_ = std::make_shared<ext_tools::ExtToolsState>();
  lifecycle_ = std::make_unique<Lifecycle>(
      std::move(host), std::make_shared<ext_tools::ExtToolsExitGate>(ext_tools_, [this] { return ext_tools_services_; }));
  notice_host_ = make_notice_host(*this);
  notice_ = std::make_unique<RuntimeNoticeState>(*notice_host_);
  // A command table that disagrees with the registered bodies is a
  // programming error that stops the start.
  if (!register_commands()) return 101;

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
  signed_states_->stop_block_list();
  feedback_->stop_delivery();
  account_link_->stop();
  if (cloud_uploads_) cloud_uploads_->stop();
  cloud_watcher_.reset();
  runtime_->shutdown();
  single_instance_.reset();
  if (relaunch_ && !options_.args.empty() && !program_path_.empty()) {
    if (auto started = platform::spawn_detached(program_path_, options_.args); !started) {
      log::write_log_line("[ridod-tidewell] relaunch failed: " + started.error().display());
    }
  }
  return exit_code_;
}

void ShellApp::on_main_window_event(bool focus_gained) {
  if (runtime_) (void)signed_states_->on_window_event(*runtime_, main_label, focus_gained);
}

bool ShellApp::register_commands() {
  const bool registered = register_app_commands(*dispatcher_, *this) &&
                          register_signed_commands(*dispatcher_, signed_states_, *runtime_) &&
                          register_session_commands(*dispatcher_, session_states_, *runtime_) &&
                          game_finder::register_game_finder_commands(*dispatcher_, *runtime_) &&
                          game_finder::register_game_art_commands(*dispatcher_, *runtime_) &&
                          game_finder::register_local_facts_commands(*dispatcher_, *runtime_) &&
                          game_finder::register_folder_scan_commands(*dispatcher_, *runtime_) &&
                          launch_commands::register_launch_commands(*dispatcher_, *runtime_, launch_services()) &&
                          register_report_commands(*dispatcher_, *runtime_) &&
                          register_feedback_commands(*dispatcher_, feedback_, *runtime_) &&
                          register_account_link_commands(*dispatcher_, account_link_) &&
                          register_download_commands(*dispatcher_, download_states_, *runtime_,
                                                     [](const std::string& label, const std::string& script) {
                                                       post([label, script] {
                                                         if (ShellApp* app = ShellApp::instance()) {
                                                           app->evaluate_in_view(label, script);
                                                         }
                                                       });
                                                     }) &&
                          register_preferences_commands(*dispatcher_, signed_states_, *runtime_) &&
                          register_config_watch_commands(*dispatcher_, signed_states_, *runtime_,
                                                         [](const std::string& label, const std::string& script) {
                                                           post([label, script] {
                                                             if (ShellApp* app = ShellApp::instance()) {
                                                               app->evaluate_in_view(label, script);
                                                             }
                                                           });
                                                         }) &&
                          register_block_page_commands(*dispatcher_, signed_states_, *runtime_,
                                                       external_tools_catalogue()) &&
                          register_game_block_commands(*dispatcher_, signed_states_, game_block_states_, *runtime_) &&
                          register_local_save_commands(*dispatcher_, local_save_states_, *runtime_,
                                                       [](const std::string& label, const std::string& script) {
                                                         post([label, script] {
                                                           if (ShellApp* app = ShellApp::instance()) {
                                                             app->evaluate_in_view(label, script);
                                                           }
                                                         });
                                                       }) &&
                          register_cloud_host_commands(*dispatcher_, cloud_host_states_, *runtime_,
                                                       [](const std::string& label, const std::string& script) {
                                                         post([label, script] {
                                                           if (ShellApp* app = ShellApp::instance()) {
                                                             app->evaluate_in_view(label, script);
                                                           }
                                                         });
                                                       }) &&
                          register_ext_tools() && register_mods_catalog() &&
                          ledger_commands::register_ledger_commands(*dispatcher_, *runtime_) &&
                          register_runtime() && register_game_adapters() && register_poe_language() &&
                          register_mods() &&
                          poe_engine::register_poe_engine_commands(
                              *dispatcher_, *runtime_,
                              poe_engine::program_engine_services([](std::string_view event, json::Value payload) {
                                post([event = std::string(event), payload = std::move(payload)]() mutable {
                                  if (ShellApp* app = ShellApp::instance()) app->emit(event, std::move(payload));
                                });
                              })) &&
                          register_aion2_voice() &&
                          register_cloud_save_commands(
                              *dispatcher_,
                              CloudSaveCommandServices{gta6_cloud_availability_of(signed_states_),
                                                       []() -> std::optional<std::filesystem::path> {
                                                         auto local = fs::resolve_app_data_dir();
                                                         if (!local) return std::nullopt;
                                                         return *local;
                                                       }},
                              *runtime_) &&
                          register_not_built_commands(*dispatcher_);
  if (!registered) {
    std::fputs("a command body was refused by the dispatcher\n", stderr);
    return false;
  }
  // The wiring table must tell the truth about what the program can do.
  constexpr std::array owners{CommandOwner::shell_app, CommandOwner::shell_signed, CommandOwner::sessions,
                              CommandOwner::game_finder, CommandOwner::launch, CommandOwner::shell_reports,
                              CommandOwner::feedback, CommandOwner::shell_downloads, CommandOwner::block_preferences,
                              CommandOwner::block_pages, CommandOwner::block_game, CommandOwner::block_configuration,
                              CommandOwner::ext_tools, CommandOwner::account_link, CommandOwner::mods_catalog,
                              CommandOwner::ledger, CommandOwner::runtime, CommandOwner::game_adapters,
                              CommandOwner::local_saves, CommandOwner::poe_language, CommandOwner::mods,
                              CommandOwner::poe_engine, CommandOwner::aion2_voice, CommandOwner::cloud_settings,
                              CommandOwner::cloud_host};
  const auto mismatches = wiring_mismatches(*dispatcher_, owners);
  for (const auto& name : mismatches) {
    std::fprintf(stderr, "command %s: its registered body disagrees with the command wiring table\n", name.c_str());
  }
  return mismatches.empty();
}

// The account link reads the catalogue's switch and tools through the
// external tools' state, the installation id of the roaming folder, the
// sign-in sessions and the desktop's address opener; its items go to the
// Secret Service only (a copy in memory is useless to the tools).
void ShellApp::init_account_link() {
  std::optional<account_link::AccountLinkServices> services;
  auto local = fs::resolve_app_data_dir();
  auto roaming = fs::resolve_roaming_data_dir();
  auto api = feedback::build_api_client(feedback::built_api_base());
  if (local && roaming && api) {
    account_link::AccountLinkServices s;
    s.local_folder = *local;
    s.credentials = platform::CredentialStore::open_keyring_only(std::string(credential_service_name));
    s.sessions = session_states_->sessions();
    s.api = std::move(*api);
    s.feature_flag = [this]() -> std::optional<bool> {
      if (!ext_tools_ || !ext_tools_services_) return std::nullopt;
      auto flags = ext_tools::current_feature_flags(*ext_tools_, ext_tools_services_->catalogue);
      if (!flags) return std::nullopt;
      return flags->account_link;
    };
    s.tool_candidates = [this] {
      std::vector<account_link::LinkToolCandidate> out;
      if (!ext_tools_ || !ext_tools_services_) return out;
      for (const auto& entry : ext_tools::current_tool_entries(*ext_tools_, ext_tools_services_->catalogue)) {
        if (entry.account_link.empty()) continue;
        const auto found = ext_tools_services_->locate(entry.install);
        auto install = account_link::ToolInstall::not_installed;
        if (found.state == discovery::AppInstallState::installed && found.folder && found.executable) {
          install = account_link::ToolInstall::installed;
        } else if (found.state == discovery::AppInstallState::unreadable) {
          install = account_link::ToolInstall::unreadable;
        }
        out.push_back({entry.id, entry.account_link, install});
      }
      return out;
    };
    s.install_id = [folder = *roaming]() -> Result<std::string, account_link::LinkError> {
      auto id = reports::load_or_create_install_id(folder);
      if (!id) return fail(account_link::link_error(account_link::Code::storage));
      return std::move(*id);
    };
    s.open_address = [opener = platform::gio_address_opener()](
                         std::string_view address) -> Result<void, account_link::LinkError> {
      if (!opener || !opener->open_address(address)) {
        return fail(account_link::link_error(account_link::Code::invalid_authorize_url));
      }
      return ok;
    };
    s.wall_ms = account_link::system_wall_ms;
    s.monotonic_ms = account_link::system_monotonic_ms;
    services = std::move(s);
  }
  account_link_->init_account_link(std::move(services), [](json::Value payload) {
    post([payload = std::move(payload)]() mutable {
      if (ShellApp* app = ShellApp::instance()) app->emit("account-link://poe-state", std::move(payload));
    });
  });
  session_states_->set_session_listener([link = account_link_] { link->notify_session_changed(); });
}

blocks::ExternalToolsCatalogue ShellApp::external_tools_catalogue() {
  return program_block_tools_catalogue(*runtime_, ext_tools_, [this] { return ext_tools_services_; });
}

bool ShellApp::register_ext_tools() {
  if (!ext_tools_) ext_tools_ = std::make_shared<ext_tools::ExtToolsState>();
  // Every catalogue load hands its error-report switch to reporting; the
  // effect goes to the page from the main thread.
  auto services = ext_tools::program_ext_tools_services([this](bool on) {
    (void)reports_.apply_feature_switch(on, [](bool active) {
      post([active] {
        if (ShellApp* app = ShellApp::instance()) app->emit("reports-feature-changed", json::Value(active));
      });
    });
  });
  // Install progress goes to every window from the main thread.
  services.emit = [](std::string_view event, json::Value payload) {
    post([event = std::string(event), payload = std::move(payload)]() mutable {
      if (ShellApp* app = ShellApp::instance()) app->emit(event, std::move(payload));
    });
  };
  // The game mod's state in the facts files comes from the game runtime,
  // whose services are made after the tools' commands.
  services.facts.game_mod = [this](const content_rules::GameMod& mod,
                                   const ext_tools::InstallInput& current) -> std::optional<ext_tools::GameModFact> {
    if (!runtime_services_) return std::nullopt;
    auto state = runtime_api::game_mod_state_at(*runtime_services_, mod, current.dir);
    if (!state) return std::nullopt;
    return ext_tools::GameModFact{std::move(state->state), std::move(state->reason)};
  };
  // The localization facts of a Path of Exile install come from its
  // language status, whose services are made after the tools' commands.
  services.facts.sources.localization = [this](std::string_view game, std::string_view dir) {
    std::optional<ext_tools::LocalizationFacts> facts;
    if (poe_language_services_) facts = poe_language::install_localization_facts(*poe_language_services_, game, dir);
    return facts;
  };
  ext_tools_services_ = std::make_shared<const ext_tools::ExtToolsServices>(std::move(services));
  return ext_tools::register_ext_tools_commands(*dispatcher_, ext_tools_, ext_tools_services_, *runtime_);
}

// The runtime's events go to every window from the main thread; the
// watched installs are the lifecycle's.
bool ShellApp::register_runtime() {
  runtime_api::ProgramRuntimeInputs inputs;
  inputs.tools = ext_tools_;
  inputs.tool_services = ext_tools_services_;
  inputs.runtime = runtime_.get();
  inputs.emit = [](std::string_view event, json::Value payload) {
    post([event = std::string(event), payload = std::move(payload)]() mutable {
      if (ShellApp* app = ShellApp::instance()) app->emit(event, std::move(payload));
    });
  };
  inputs.watched = [watch = lifecycle_->watch()](std::string_view game) {
    std::vector<std::filesystem::path> roots;
    std::lock_guard lock(watch->mutex);
    for (const auto& install : watch->installs) {
      if (install.game == game) roots.emplace_back(install.install_root);
    }
    return roots;
  };
  // A root with community mods is the mods operations' own: the ensure
  // runs one of the runtime kind there (the services exist by then).
  inputs.community_mods_operation = [this](std::string_view game,
                                           std::string_view root) -> Result<RuntimeStatus, std::string> {
    const auto services = mod_services_;
    if (!services) return fail(std::string(runtime_api::community_mods_unavailable_text));
    mod_operations::ModOperationRequest request;
    request.kind = mod_operations::RequestKind::runtime;
    auto done = mod_operations::execute_community_mod_operation(*services, std::string(game), std::filesystem::path(root),
                                                                mod_operations::make_mod_operation_id(), request);
    if (!done) return fail(done.error().message);
    // What the root's runtime is now, as the runtime's own status reads it.
    const auto runtime = runtime_services_;
    if (!runtime) return runtime_api::runtime_status_of(RuntimeState::placed);
    auto profile = runtime_api::find_runtime_package_for_game(*runtime, game);
    if (!profile) return fail(std::move(profile).error());
    return runtime_api::get_game_runtime_status(*runtime, game, root, *profile);
  };
  inputs.settle_mod_transaction = [this](std::string_view game,
                                         std::string_view root) -> Result<bool, RuntimeStatus> {
    const auto services = mod_services_;
    if (!services) return fail(runtime_api::runtime_status_of(RuntimeState::failed));
    auto settled = mod_operations::settle_root_mod_transaction(*services, std::string(game), std::filesystem::path(root));
    if (!settled) return fail(std::move(settled).error());
    return *settled == mod_operations::RootSettle::busy;
  };
  // Before the runtime leaves every root of a game (a tool's removal), the
  // game's unfinished mod transactions are settled, any running process of
  // the game stopping it.
  inputs.settle_mod_transactions_of_game = [this](std::string_view game) -> Result<bool, RuntimeStatus> {
    const auto services = mod_services_;
    if (!services) return fail(runtime_api::runtime_status_of(RuntimeState::failed));
    auto settled = mod_operations::settle_game_mod_transactions(*services, std::string(game),
                                                                mod_transaction::RunningReach::any_process);
    if (!settled) return fail(std::move(settled).error());
    return *settled == mod_operations::RootSettle::busy;
  };
  // Before the runtime's restore, the game's unfinished mod transactions
  // are settled, each root stopped only by the game running from it.
  inputs.settle_mod_transactions_at_each_root = [this](std::string_view game) -> Result<bool, RuntimeStatus> {
    const auto services = mod_services_;
    if (!services) return fail(runtime_api::runtime_status_of(RuntimeState::failed));
    auto settled = mod_operations::settle_game_mod_transactions(*services, std::string(game),
                                                                mod_transaction::RunningReach::at_each_root);
    if (!settled) return fail(std::move(settled).error());
    return *settled == mod_operations::RootSettle::busy;
  };
  runtime_services_ = runtime_api::program_runtime_services(std::move(inputs));
  return runtime_api::register_runtime_commands(*dispatcher_, *runtime_, runtime_services_,
                                                platform::x11_window_system());
}

// The localization adapters send their progress through the main loop.
bool ShellApp::register_game_adapters() {
  auto services = game_adapters::program_adapter_services(*runtime_, [](std::string_view event, json::Value payload) {
    post([event = std::string(event), payload = std::move(payload)]() mutable {
      if (ShellApp* app = ShellApp::instance()) app->emit(event, std::move(payload));
    });
  });
  return game_adapters::register_game_adapter_commands(*dispatcher_, std::move(services));
}

// The language commands' progress goes to every window from the main
// thread; their plans live in the process-wide registry.
bool ShellApp::register_poe_language() {
  auto services = poe_language::program_language_services([](std::string_view event, json::Value payload) {
    post([event = std::string(event), payload = std::move(payload)]() mutable {
      if (ShellApp* app = ShellApp::instance()) app->emit(event, std::move(payload));
    });
  });
  services.session_source = [states = session_states_] { return states->sessions(); };
  poe_language_services_ = std::make_shared<const poe_language::LanguageServices>(std::move(services));
  return poe_language::register_poe_language_commands(*dispatcher_, *runtime_, poe_language_services_);
}

// The voice pack's progress goes to every window from the main thread.
bool ShellApp::register_aion2_voice() {
  return aion2_voice::register_aion2_voice_commands(*dispatcher_, *runtime_, [](std::string_view event, json::Value payload) {
    post([event = std::string(event), payload = std::move(payload)]() mutable {
      if (ShellApp* app = ShellApp::instance()) app->emit(event, std::move(payload));
    });
  });
}

// The launch waits for the runtime's repair of the install; the services
// are read at each launch, after the commands made them.
std::shared_ptr<launch_commands::LaunchCommandServices> ShellApp::launch_services() {
  auto services = launch_commands::program_launch_services();
  services->launch.repair_runtime = [this](std::string_view game_key, std::string_view folder) {
    if (runtime_services_) {
      (void)runtime_api::repair_runtime_before_launch(*runtime_services_, game_key, folder, "beforeLaunch");
    }
  };
  return services;
}

// The catalogue's items are checked against the tools the program holds.
bool ShellApp::register_mods_catalog() {
  mods_catalog_ = mods_catalog::make_mods_catalog_state(
      mods_catalog::program_catalog_source_hooks(ext_tools_, ext_tools_services_));
  return mods_catalog::register_mods_catalog_commands(*dispatcher_, mods_catalog_, *runtime_);
}

// The community-mod operations read the catalogue the way its commands do,
// register "@game-runtime" with the tools' install registry and send their
// events to every window from the main thread.
bool ShellApp::register_mods() {
  auto services = mod_operations::program_mod_services(ext_tools_, ext_tools_services_, *runtime_,
                                       [](std::string_view event, json::Value payload) {
                                         post([event = std::string(event), payload = std::move(payload)]() mutable {
                                           if (ShellApp* app = ShellApp::instance()) app->emit(event, std::move(payload));
                                         });
                                       });
  // The game runtime around the operations, read through the runtime's own
  // services: build detection, the tools' game mods, the runtime package.
  auto wired = std::make_shared<mod_operations::ModServices>(*services);
  if (const auto rs = runtime_services_) {
    wired->policy = rs->policy;
    wired->game_build = [rs](std::string_view game, const std::filesystem::path& root,
                             const content_rules::RuntimeProfile& profile) {
      const auto build = runtime_api::collect_runtime_gate_names(game, root, profile, rs->exe_cache_folder);
      return mod_operations::GameBuild{build.verified, build.build_id};
    };
    wired->tool_mods = [rs](std::string_view game) {
      std::vector<mod_operations::ToolModOffer> out;
      if (!rs->tool_entries || !rs->installed_tool_folder) return out;
      for (const auto& entry : rs->tool_entries()) {
        if (entry.game != game || !entry.install.game_mod) continue;
        const auto folder = rs->installed_tool_folder(entry);
        if (!folder) continue;
        auto source = fs::join_checked_relative_path(*folder, entry.install.game_mod->source);
        if (!source) continue;
        const auto& mod = *entry.install.game_mod;
        out.push_back({entry.id, mod.runtime, mod.name, std::move(*source), mod.builds});
      }
      return out;
    };
    wired->game_tool_installed = [rs](std::string_view game) {
      if (!rs->tool_entries || !rs->installed_tool_folder) return false;
      for (const auto& entry : rs->tool_entries()) {
        if (entry.id == game && rs->installed_tool_folder(entry)) return true;
      }
      return false;
    };
    wired->runtime_package = [rs](const content_rules::RuntimeProfile& profile) {
      return runtime_api::install_game_runtime_from_manifest(*rs, profile);
    };
    wired->runtime_state_after_commit = [rs](std::string_view game, const std::filesystem::path& root) {
      (void)runtime_api::publish_runtime_state_after_mods_commit(*rs, game, root.string());
    };
  }
  mod_services_ = wired;
  return mod_operations::register_mods_commands(*dispatcher_, std::move(wired), *runtime_);
}

void ShellApp::apply_rendering(WebKitWebView* view) const {
  if (rendering_ != RenderingChoice::compositing_off) return;
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

bool ShellApp::create_main_window() {
  rendering_ = choose_rendering(read_renderer_facts());
  web_context_ = webkit_web_context_new();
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

bool ShellApp::confirm_for_block(const blocks::saves_local::ConfirmRequest& request) {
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

std::optional<std::string> ShellApp::choose_for_block(std::string title, std::string message,
                                                      std::vector<std::string> buttons) {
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

std::optional<std::filesystem::path> ShellApp::pick_folder_for_block(std::string title,
                                                                     std::optional<std::filesystem::path> start) {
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
  std::promise<std::optional<blocks::logs::SaveDialogChoice>> answer;
};

void on_save_file_chosen(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<SaveChoice> choice(static_cast<SaveChoice*>(data));
  std::optional<blocks::logs::SaveDialogChoice> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    // A place without a local path (a remote location) is answered as the
    // address it has, which the export refuses to write to.
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = blocks::logs::SaveDialogChoice{blocks::logs::SaveDialogChoice::Kind::path, file};
      g_free(file);
    } else if (char* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog))) {
      chosen = blocks::logs::SaveDialogChoice{blocks::logs::SaveDialogChoice::Kind::address, uri};
      g_free(uri);
    }
  }
  choice->answer.set_value(std::move(chosen));
  g_object_unref(dialog);
}

}  // namespace

std::optional<blocks::logs::SaveDialogChoice> ShellApp::pick_save_file_for_block(
    const blocks::logs::SaveDialogRequest& request) {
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

void ShellApp::on_main_window_close_request() {
  if (is_exiting()) return;
  hide_main_window();
  if (auto roaming = fs::resolve_roaming_data_dir()) {
    if (claim_tray_hint(*roaming)) show_notification(tray_hint_title, tray_hint_body);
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

namespace {

// The monitors as the feedback's environment facts tell them, read on the
// main thread at setup (GTK is not called from the collection's thread).
struct DisplayFacts {
  std::mutex mutex;
  std::optional<std::vector<feedback::DisplayFact>> displays;
};
DisplayFacts& display_facts() {
  static DisplayFacts facts;
  return facts;
}

}  // namespace

void ShellApp::remember_displays() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return;
  std::vector<feedback::DisplayFact> list;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count && i < 16; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) continue;
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    list.push_back(feedback::DisplayFact{static_cast<std::uint32_t>(geometry.width * scale),
                                         static_cast<std::uint32_t>(geometry.height * scale),
                                         static_cast<double>(scale)});
  }
  std::lock_guard lock(display_facts().mutex);
  display_facts().displays = std::move(list);
}

std::shared_ptr<FeedbackService> ShellApp::make_feedback_service() {
  // Feedback reads the one sign-in the program keeps: the sessions started
  // at their setup step. Before that step, feedback goes out anonymously.
  auto services = program_feedback_services(
      [states = session_states_] { return states->sessions(); },
      [](std::string_view event, json::Value payload) {
        if (ShellApp* app = ShellApp::instance()) app->emit(event, std::move(payload));
      },
      [] {
        std::lock_guard lock(display_facts().mutex);
        return display_facts().displays;
      });
  // Feedback is open while the tools catalogue switches it on: the held
  // catalogue's switch, else the one of the catalogue the data folder holds.
  services.feedback_flag = [this]() -> Result<bool, std::string> {
    if (!ext_tools_ || !ext_tools_services_) return false;
    auto flags = RIDOD_TRY(ext_tools::current_feature_flags(*ext_tools_, ext_tools_services_->catalogue));
    return flags.feedback;
  };
  return std::make_shared<FeedbackService>(std::move(services));
}

void ShellApp::setup() {
  AppSetupSteps steps;
  steps.prepare_main_window = [this] { prepare_main_window(); };
  steps.init_reports = [this]() -> Result<void, std::string> {
    auto roaming = fs::resolve_roaming_data_dir();
    if (!roaming) return fail(roaming.error().display());
    auto local = fs::resolve_local_data_dir();
    if (!local) return fail("获取应用数据目录失败: " + local.error().display());
    const http::TestTrust* trust = http::installed_test_trust();
    const bool mapped = trust != nullptr && !trust->connect_to.empty();
    // The tools whose reports are collected are those of the catalogue the
    // external tools hold (else the data folder's), read at each collection.
    auto tools = [state = ext_tools_, services = ext_tools_services_] {
      std::vector<ReportingTool> out;
      if (!state || !services) return out;
      for (auto& tool : ext_tools::current_tool_entries(*state, services->catalogue)) {
        out.push_back({std::move(tool.id), std::move(tool.game)});
      }
      return out;
    };
    return reports_.init({*roaming, *local, RIDOD_API_ORIGIN, mapped ? NetworkCheck::none : NetworkCheck::routes,
                          std::move(tools)});
  };
  // A desktop without a tray host still gets the program: the window and
  // the second start bring it back.
  steps.create_tray = [this] {
    if (!create_tray()) log::write_log_line("[ridod-tidewell] tray icon unavailable");
  };
  steps.set_app_handle_cell = [] {
    fs::set_records_rebuilt_emitter([] {
      if (ShellApp* app = ShellApp::instance()) app->emit("records-rebuilt", json::Value());
    });
  };
  // The signed finder rules, the game-process watcher, the sign-in
  // sessions, the account link, the feedback pipeline and the block
  // foundation start here, in this order, when their services exist.
  steps.load_signed_finder_rules = [this] { (void)game_finder::load_signed_finder_rules(*runtime_); };
  steps.load_pending_open_from_args = [this] { pending_open_.load_from_args(options_.args); };
  steps.register_sessions = [this] {
    // The cloud account generation lives in the local data folder; without
    // one no sign-in gets a generation (nothing is queued or uploaded).
    auto local = fs::resolve_app_data_dir();
    (void)session_states_->start_sessions(
        [](json::Value payload) {
          if (ShellApp* app = ShellApp::instance()) app->emit("auth://token-rotation", std::move(payload), main_label);
        },
        local ? std::optional<std::filesystem::path>(*local) : std::nullopt);
    CloudAvailabilityWatcher::Sources sources;
    sources.available = gta6_cloud_availability_of(signed_states_);
    sources.identity = signed_in_identity_of(session_states_->sessions());
    sources.announce = [](bool available) {
      if (ShellApp* app = ShellApp::instance()) {
        app->emit("cloud-save-availability-changed", json::Value(available), main_label);
      }
    };
    if (session_states_->sessions()) cloud_watcher_ = std::make_unique<CloudAvailabilityWatcher>(std::move(sources));
  };
  steps.start_game_process_watcher = [this] {
    // The watcher's events go to every window; posted to the main thread,
    // where the web views live.
    // The same snapshots tell the tray which of the maker's tools run; the
    // menu is rebuilt when that set changes.
    auto observe_tools = [this, shown = std::make_shared<std::vector<std::pair<std::string, std::string>>>()](
                             const std::vector<platform::RunningProcess>& snapshot) {
      if (!ext_tools_ || !ext_tools_services_) return;
      auto running = ext_tools::running_tool_titles(ext_tools_, ext_tools_services_, snapshot);
      post([this, shown, running]() {
        if (running == *shown) return;
        std::vector<TrayToolEntry> tools;
        for (const auto& [id, title] : running) tools.push_back({id, title});
        if (refresh_tray_menu(tools)) *shown = running;
      });
    };
    // At the end of every cycle the runtime's automatic repairs are decided;
    // one that met another operation is launched again at the next cycle.
    auto cycle = std::make_shared<runtime_api::RepairCycleState>();
    auto repairs = [this, cycle](const std::vector<launch::WatchedInstall>& installs,
                                 const std::vector<launch::GameProcessEvent>& events) {
      if (!runtime_services_) return;
      std::vector<runtime_api::WatchedRoot> watched;
      for (const auto& install : installs) watched.push_back({install.game, install.install_root});
      std::vector<runtime_api::ProcessChange> changes;
      for (const auto& event : events) {
        changes.push_back({event.install.game, event.install.install_root,
                           event.state == launch::ProcessState::exited ? "exited" : "started"});
      }
      runtime_api::run_runtime_repair_cycle(
          *cycle, *runtime_services_, watched, changes,
          runtime_api::automatic_repair_launcher(runtime_services_, *runtime_, cycle->due));
    };
    if (!launch_commands::start_game_process_watcher(
            lifecycle_->watch(),
            [this](json::Value payload) {
              post([this, payload = std::move(payload)]() mutable { emit("game-process", std::move(payload)); });
            },
            platform::snapshot_running_processes, std::move(observe_tools), std::move(repairs))) {
      std::fputs("[launch] the game-process watcher could not be started\n", stderr);
    }
  };
  steps.init_account_link = [this] { init_account_link(); };
  steps.start_feedback_pipeline = [this] {
    remember_displays();
    feedback_->start_delivery();
  };
  steps.start_installer_quit_endpoint = [this] { start_quit_endpoint(); };
  // The block foundation: the named lock table, the task stores (a damaged
  // journal is set aside and the rebuild notice given; running downloads
  // are paused and cancelled ones cleaned up) and the block hosts that
  // exist. Its last step sets up the block handling of the main window:
  // the block app of the signed block pages (the block preview state and
  // the block list state with its refresh loop).
  steps.start_block_foundation = [this] {
    blocks::FoundationHooks hooks;
    hooks.resolve_data_folder = [] { return fs::resolve_app_data_dir(); };
    // The accepted block manifest is loaded by the block list state; the
    // check here is the one of the identity.
    hooks.check_block_manifest = [this] { return context_.identifier == blocks::production_identifier; };
    hooks.has_main_window = [this] { return main_window_ != nullptr; };
    // The cloud-save host's task store, opened first of the hosts; without
    // it no page is offered the cloud-save words.
    hooks.open_cloud_save_host = [this](const std::filesystem::path& folder) {
      cloud_host_ = blocks::cloud_host::open_cloud_host_service(folder);
      if (!cloud_host_) log::write_log_line("[blocks] cloud save task history unavailable");
    };
    // The staging store of block-page downloads, beside the download journal.
    hooks.download_settings = [](const std::filesystem::path& folder, const blocks::FoundationState& state) {
      return download_host_settings(folder, state.named_locks);
    };
    // The managed mods service: its start recovers unfinished installs and
    // its worker writes confirmed changes on the blocking pool.
    hooks.open_managed_host = [this](const std::filesystem::path& folder, blocks::FoundationState&,
                                     bool) -> Result<void, payload::TaskError> {
      ManagedStartParts parts;
      parts.emit_main = [](std::string_view event, json::Value payload) {
        if (ShellApp* app = ShellApp::instance()) app->emit(event, std::move(payload), main_label);
      };
      parts.open_folder = open_folder_with_desktop;
      // Signed out: the sessions are running and hold no sign-in.
      parts.signed_out = [states = session_states_] {
        auto sessions = states ? states->sessions() : nullptr;
        return sessions && !sessions->snapshot().access_token;
      };
      parts.vc_runtime = [this] { return managed_vc_runtime_of(program_vc_provisioning(*runtime_)); };
      // The storage view counts the local saves' backups of the installation.
      {
        std::filesystem::path local_app_data;
        if (auto found = platform::local_app_data_folder()) local_app_data = *found;
        parts.local_backup_folders =
            program_local_backup_folders(signed_states_, local_save_states_, folder, local_app_data);
      }
      return start_managed_service(signed_states_, folder, *runtime_, std::move(parts));
    };
    hooks.set_up_main_block_webview = [this]() -> Result<void, std::string> {
      auto local = fs::resolve_app_data_dir();
      if (!local) return fail(local.error());
      SignedBlockStart start;
      start.app_identifier = context_.identifier;
      start.local_data_dir = *local;
      start.block_list_key = built_in_block_list_key();
      start.download_host = built_in_block_download_host();
      start.now = std::chrono::system_clock::now();
      start.sign_in = session_states_->sign_in();
      // The configuration block's service is made right after the
      // foundation start from the states opened by then.
      start.hosts.configuration = foundation_->config_host && foundation_->config_host->store &&
                                  foundation_->named_locks && foundation_->config_operations;
      // So is the logs block's host, on the logs store opened by then:
      // without it no page is offered its logs.
      start.hosts.logs = foundation_->logs_host && foundation_->named_locks;
      // The local saves block's task store; without it no page is offered
      // its save words and every save call answers unavailable.
      local_saves_ = open_program_local_saves(*local, foundation_->named_locks);
      start.hosts.local_saves = local_saves_ != nullptr;
      // The managed mods service the foundation started: pages of the
      // managed games are offered its groups.
      start.hosts.managed = signed_states_->managed_service() != nullptr;
      start.hosts.cloud_saves = cloud_host_ != nullptr && local_saves_ != nullptr;
      // The download store was opened before this step; the download
      // block host is started on it right after the foundation start.
      start.downloads = foundation_->preview && foundation_->preview->download_host;
      start.list_updated = [] {
        if (ShellApp* app = ShellApp::instance()) app->emit("block-list-updated", json::Value(), main_label);
      };
      start_signed_block_app(*signed_states_, start, runtime_.get());
      // The block scheme and the SDK script were set up with the main
      // view: signed pages may be mounted from now on.
      if (auto app = signed_states_->block_app(); app && app->preview && main_view_ != nullptr)
        app->preview->sdk_ready.store(true);
      return ok;
    };
    blocks::start_block_foundation(context_.identifier, hooks, *foundation_);
    // The save code prepares its tool in the background for users whose
    // games need it.
    start_save_code(*runtime_, foundation_->named_locks);
    // The cache block works on the store and lock table opened above; it
    // finds the page's install through the game library, the managed
    // runtime's folder in the engine's records of the local data folder,
    // and asks the process list what runs.
    if (foundation_->cache_store && foundation_->named_locks) {
      auto cache = std::make_shared<blocks::CacheBlockHost>();
      cache->store = foundation_->cache_store;
      cache->named_locks = foundation_->named_locks;
      if (auto local = fs::resolve_app_data_dir()) {
        std::filesystem::path local_app_data;
        if (auto folder = platform::local_app_data_folder()) local_app_data = *folder;
        cache->neighbours = program_cache_neighbours(signed_states_, *local, local_app_data);
      }
      cache->admit = blocks::admit_through_block_host_gate(signed_states_->block_app(), [] {
        return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      });
      signed_states_->set_cache_block_host(std::move(cache));
    }
    // The game block host answers a game page's calls with the lock table
    // opened above as its installation coordinator; its hosts are built
    // per page on the first call.
    {
      auto services = std::make_shared<blocks::game::GameHostServices>(*desktop_game_host_services(
          foundation_->named_locks, foundation_->game_launch_options_folder, *runtime_,
          [](std::string_view event, json::Value payload) {
            if (ShellApp* app = ShellApp::instance()) app->emit(event, std::move(payload), main_label);
          }));
      start_gpu_preference_sweep(*runtime_);
      // A VevidovORO page's state carries its build check against the
      // runtime package the runtime management holds.
      services->pbz_build_check = program_pbz_build_check([this] { return runtime_services_; });
      // A GTA6 page launch records its backup before the game starts.
      services->prepare_launch_backup = ProgramAutoBackups::launch_hook(auto_backups_);
      // A GTA6 page launch starts on the saves its page showed.
      if (auto local = fs::resolve_app_data_dir(); local && local_saves_) {
        std::filesystem::path local_app_data;
        if (auto folder = platform::local_app_data_folder()) local_app_data = *folder;
        services->page_launch_save_scope = page_launch_save_scope_source(
            *local, installed_game_folder_finder(program_page_install_sources(signed_states_, *local, local_app_data)));
        services->finish_pending_profile_restore = finish_page_launch_restore(local_saves_);
      }
      // A GTA6 installation whose managed change was cut off is neither
      // shown as managed nor started until the change is finished.
      services->managed_install_unfinished = managed_install_unfinished_probe(signed_states_);
      // Such a change is tried again first; one its recovery cannot finish
      // because a file is held asks the player to close what holds it.
      services->managed_install_interruption = managed_install_interruption_probe(signed_states_);
      // A managed GTA6 run leaves its run record for the logs block.
      if (foundation_->logs_host) {
        services->record_managed_run = make_managed_run_recorder(
            foundation_->logs_host->data_folder, session_states_->sessions(), [states = signed_states_] {
              return mounted_gta6_description_digest(states->block_app());
            });
        services->latest_run_exit_code =
            make_latest_run_exit_reader(foundation_->logs_host->data_folder, session_states_->sessions());
        // A backup whose record missed its run's end learns it from there.
        if (auto_backups_) auto_backups_->set_run_evidence_folder(foundation_->logs_host->data_folder);
      }
      // The warnings of a managed GTA6 start, confirmed in the main window.
      services->confirm_launch_warnings = [this](const std::string& title, const std::string& text) {
        return confirm_for_block(blocks::saves_local::ConfirmRequest{title, text, "确定"});
      };
      // Before a GTA6 page launch the cloud may offer a newer save.
      if (auto local = fs::resolve_app_data_dir()) {
        CloudLaunchCheckStart check;
        check.data_folder = *local;
        check.sessions = session_states_->sessions();
        check.local_saves = local_saves_;
        check.cloud_host = cloud_host_states_;
        check.available = gta6_cloud_availability_of(signed_states_);
        check.install =
            program_cloud_install_sources(signed_states_, *local, foundation_->game_launch_options_folder);
        check.signed_states = signed_states_;
        check.locks = foundation_->named_locks;
        check.host_instance = game_block_states_->slot().preview_identity;
        check.run_in_background = [runtime = runtime_.get()](std::function<void()> work) {
          asio::post(runtime->blocking_executor(), std::move(work));
        };
        check.emit = [](const std::string& id, bool active) {
          ShellApp* app = ShellApp::instance();
          if (!app) return false;
          app->emit(blocks::cloud_host::launch_check_event,
                    json::Value(json::Object{{"id", json::Value(id)}, {"active", json::Value(active)}}), main_label);
          return true;
        };
        check.ask = [this](const blocks::cloud_host::LaunchDialog& dialog) {
          return choose_for_block(dialog.title, dialog.message, dialog.buttons);
        };
        services->cloud_launch_check = make_cloud_launch_check(std::move(check));
      }
      // A launch's pending record carries the signed-in account where its
      // cloud hand-off may use it.
      auto_backups_->set_signed_in_account([sessions = session_states_->sessions()]() -> std::uint64_t {
        if (!sessions) return 0;
        const auto identity = sessions->identity();
        return identity.signed_in ? identity.account_id : 0;
      });
      // A launch's pending record carries its cloud origin, built under
      // the sign-in and the machine's cloud account generation.
      auto_backups_->set_origin_session(
          program_origin_session(session_states_->sessions(), session_states_->cloud_accounts(),
                                 game_block_states_->slot().preview_identity));
      // A VevidovORO launch waiting for a running restore tells the page.
      auto_backups_->set_event_sink([](std::string_view event, json::Value payload) {
        if (ShellApp* app = ShellApp::instance()) app->emit(event, std::move(payload), main_label);
      });
      game_block_states_->set_services(std::move(services));
    }
    // The logs block reads the runs and logs of the install the mounted
    // page names, found by the game library's finders over the page's game
    // description; an export asks where to save through the window's save
    // dialog.
    if (foundation_->logs_host && foundation_->named_locks) {
      auto logs = std::make_shared<blocks::logs::LogsBlockHost>();
      logs->services.store = foundation_->logs_host->store;
      logs->services.named_locks = foundation_->named_locks;
      std::filesystem::path local_app_data;
      if (auto folder = platform::local_app_data_folder()) local_app_data = *folder;
      logs->services.lookups =
          program_page_install_lookups(signed_states_, foundation_->logs_host->data_folder, local_app_data);
      logs->services.save_dialog = [this](const blocks::logs::SaveDialogRequest& request) {
        return pick_save_file_for_block(request);
      };
      logs->open_folder = open_folder_with_desktop;
      signed_states_->set_logs_block_host(std::move(logs));
    }
    // The download block host runs on the download store opened above;
    // the block pages reach it through the main window's relay.
    if (foundation_->preview && foundation_->preview->download_host) {
      if (auto local = fs::resolve_app_data_dir()) {
        start_download_host(*download_states_, foundation_->preview->download_host, *local, context_.identifier,
                            *runtime_, signed_states_->block_app());
      }
    }
    // The local saves block: calls admitted through the block host gate,
    // the page's GTA6 installation from the managed engine's records,
    // confirmations in the main window's dialog.
    if (local_saves_) {
      if (auto local = fs::resolve_app_data_dir()) {
        LocalSaveStart start;
        start.local_data_dir = *local;
        start.app = signed_states_->block_app();
        start.preview_identity = game_block_states_->slot().preview_identity;
        start.confirm = [this](const blocks::saves_local::ConfirmRequest& request) { return confirm_for_block(request); };
        start.pick_folder = [this](const blocks::saves_local::FolderPickRequest& request) {
          return pick_folder_for_block(request.title, request.start);
        };
        start.game_used = [](const std::string& game_key) {
          if (ShellApp* app = ShellApp::instance()) app->emit("block-game-used", json::Value(game_key), main_label);
        };
        // Settled GTA6 run snapshots go to the cloud upload queue.
        cloud_uploads_ = start_program_cloud_uploads(
            *auto_backups_, CloudUploadStart{*local, session_states_->sessions(), {}, local_saves_, start.preview_identity,
                                             program_cloud_install_sources(signed_states_, *local)});
        if (cloud_watcher_) cloud_watcher_->set_upload_pass(program_upload_pass(cloud_uploads_, *runtime_));
        ProgramAutoBackups::serve_saves_page(auto_backups_, *local_saves_);
        start_program_local_saves(*local_save_states_, local_saves_, *runtime_, std::move(start));
        // Runs a stopped program left are backed up now, off the main
        // thread.
        asio::post(runtime_->blocking_executor(), [backups = auto_backups_] { (void)backups->take_up_left_records(); });
      }
    }
    // The cloud-save block: calls admitted through the same gate, the
    // page's GTA6 installation through the local saves service, trash
    // confirmations in the main window's dialog.
    if (cloud_host_ && local_saves_) {
      CloudHostStart start;
      start.app = signed_states_->block_app();
      start.sessions = session_states_->sessions();
      start.local_saves = local_saves_;
      start.confirm = [this](const blocks::saves_local::ConfirmRequest& request) { return confirm_for_block(request); };
      start.run_job = [runtime = runtime_.get()](std::function<void()> work) {
        asio::post(runtime->blocking_executor(), std::move(work));
      };
      if (auto local = fs::resolve_app_data_dir())
        start.install =
            program_cloud_install_sources(signed_states_, *local, foundation_->game_launch_options_folder);
      start.signed_states = signed_states_;
      start.host_instance = game_block_states_->slot().preview_identity;
      start_program_cloud_host(*cloud_host_states_, cloud_host_, std::move(start));
    }
    // The configuration block works on the configuration task store, the
    // lock table and the plan tickets opened above. It resolves the page's
    // installation from the mounted GTA6 package and the managed engine's
    // records in the local data folder (slot binding and install ledger).
    // The running check reads the process list; the folder dialog runs on
    // the main thread while the call waits in the blocking pool.
    if (foundation_->preview) {
      signed_states_->set_preferences_store(
          std::make_shared<blocks::preferences::PreferencesStore>(foundation_->preview->preferences_folder));
    }
    if (foundation_->config_host && foundation_->config_host->store && foundation_->named_locks &&
        foundation_->config_operations) {
      if (auto local = fs::resolve_app_data_dir()) {
        auto service = std::make_shared<blocks::config::ConfigurationService>();
        service->data_folder = *local;
        service->store = foundation_->config_host->store;
        service->named_locks = foundation_->named_locks;
        service->operations = foundation_->config_operations;
        service->admit = blocks::config::admit_configuration_through_gate(signed_states_->block_app(), [] {
          return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
        });
        service->neighbours.resolve_installation =
            [resolution = blocks::config::ConfigResolveContext{
                 signed_states_->block_app(),
                 blocks::config::recorded_install_sources(*local, signed_states_->block_app())}](
                const payload::Scope& scope) { return blocks::config::resolve_config_installation(resolution, scope); };
        service->neighbours.is_game_running = [](const blocks::config::ConfigInstallation& installation) {
          return blocks::config::is_config_game_running(installation);
        };
        service->neighbours.pick_folder = [this] { return pick_folder_for_block(); };
        signed_states_->set_config_service(std::move(service));
      }
    }
  };
  steps.show_main_window_if_due = [this] {
    if (should_show_main_window(options_.args, is_exiting())) fit_main_window();
  };
  steps.write_setup_line = [this] {
    log::write_log_line("[ridod-tidewell] app setup, app id = " + context_.identifier);
    log::write_log_line("[ridod-tidewell] version " + context_.version);
  };
  run_app_setup(steps);
}

}  // namespace ridod::shell

// The runtime-notice window: a small frameless, transparent, always-on-top
// window in a corner of the screen that shows the front end's notice view.
// Created on the first notice and then only hidden and shown again.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <asio/steady_timer.hpp>

#include "core/fs/data_dirs.hpp"
#include "shell/gtk/shell_app.hpp"
#include "shell/core/permissions.hpp"
#include "shell/core/window_state.hpp"

namespace ridod::shell {
namespace {

// The monitor under the centre of the window in front (the game the user is
// looking at), else the primary monitor.
GdkMonitor* monitor_of_foreground(GdkDisplay* display) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GdkWindow* active = gdk_screen_get_active_window(gdk_display_get_default_screen(display));
  G_GNUC_END_IGNORE_DEPRECATIONS
  GdkMonitor* monitor = nullptr;
  if (active != nullptr) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(active, &frame);
    if (frame.width > 0 && frame.height > 0) {
      monitor = gdk_display_get_monitor_at_point(display, frame.x + frame.width / 2, frame.y + frame.height / 2);
    }
    g_object_unref(active);
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  return monitor;
}

class GtkNoticeHost final : public RuntimeNoticeHost {
public:
  explicit GtkNoticeHost(ShellApp& app) : app_(app) {}

  bool window_exists() override {
    bool exists = false;
    (void)app_.run_on_main([&]() -> Result<void, std::string> {
      exists = app_.notice_window_exists();
      return ok;
    });
    return exists;
  }
  Result<void, std::string> create_window() override {
    return app_.run_on_main([this] { return app_.create_notice_window(); });
  }
  Result<void, std::string> emit_notice(json::Value view) override {
    app_.emit(runtime_notice_event, std::move(view), runtime_notice_label);
    return ok;
  }
  Result<void, std::string> place_and_show() override {
    return app_.run_on_main([this] { return app_.place_and_show_notice_window(); });
  }
  Result<void, std::string> hide_window() override {
    return app_.run_on_main([this] { return app_.hide_notice_window(); });
  }
  void schedule_auto_close(std::uint64_t token) override {
    auto timer = std::make_shared<asio::steady_timer>(app_.runtime().executor(),
                                                      std::chrono::milliseconds(runtime_notice_auto_close_ms));
    timer->async_wait([timer, token](const std::error_code& error) {
      if (error) return;
      if (ShellApp* app = ShellApp::instance()) (void)app->runtime_notice().close_notice(token);
    });
  }

private:
  ShellApp& app_;
};

}  // namespace

std::unique_ptr<RuntimeNoticeHost> make_notice_host(ShellApp& app) { return std::make_unique<GtkNoticeHost>(app); }

Result<void, std::string> ShellApp::create_notice_window() {
  if (notice_window_ != nullptr) return ok;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bridge(bridge_script);
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  gboolean automated = FALSE;
#ifdef RIDOD_AUTOMATION_ALLOWED
  // Under a test's WebDriver session the notice is one of the session's
  // windows, so the test reads what the notice says as a player sees it.
  automated = options_.automation ? TRUE : FALSE;
#endif
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                            content, "is-controlled-by-automation", automated, nullptr));
  g_object_unref(content);
  if (view == nullptr) return fail(std::string("the notice view could not be created"));
  g_object_set_data_full(G_OBJECT(view), "ridod-label", g_strdup(runtime_notice_label.data()), g_free);
  apply_rendering(WEBKIT_WEB_VIEW(view));
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, std::string(runtime_notice_title).c_str());
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_resizable(w, FALSE);
  gtk_window_set_keep_above(w, TRUE);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
  gtk_window_set_accept_focus(w, FALSE);
  gtk_window_set_focus_on_map(w, FALSE);
  gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  gtk_widget_set_app_paintable(window, TRUE);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
    gtk_widget_set_visual(window, visual);
  }
  gtk_window_set_default_size(w, runtime_notice_width, runtime_notice_height);
  // The window-state service restores every window but "main".
  if (auto roaming = fs::resolve_roaming_data_dir()) {
    if (auto saved = restorable_geometry(read_window_states(*roaming), runtime_notice_label)) {
      gtk_window_move(w, saved->x, saved->y);
    }
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_STARTED) static_cast<ShellApp*>(data)->events().forget_view(runtime_notice_label);
                   }),
                   this);
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                     auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                     WebKitURIRequest* request =
                         webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
                     const std::string_view uri = webkit_uri_request_get_uri(request);
                     if (!uri.starts_with(std::string(app_origin) + "/")) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     return FALSE;
                   }),
                   nullptr);
  notice_window_ = window;
  notice_view_ = WEBKIT_WEB_VIEW(view);
  const std::string url = std::string(app_origin) + "/index.html?" + std::string(runtime_notice_url_query);
  webkit_web_view_load_uri(notice_view_, url.c_str());
  return ok;
}

Result<void, std::string> ShellApp::place_and_show_notice_window() {
  if (notice_window_ == nullptr) return fail(std::string("the notice window does not exist"));
  GtkWindow* w = GTK_WINDOW(notice_window_);
  if (GdkMonitor* monitor = monitor_of_foreground(gtk_widget_get_display(notice_window_))) {
    // GTK speaks logical pixels for windows and work areas alike.
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    const auto [x, y] = runtime_notice_position(WorkArea{area.x, area.y, area.width, area.height}, 1.0);
    gtk_window_move(w, x, y);
    gtk_window_resize(w, runtime_notice_width, runtime_notice_height);
  }
  gtk_window_set_accept_focus(w, FALSE);
  gtk_widget_show(notice_window_);
  return ok;
}

Result<void, std::string> ShellApp::hide_notice_window() {
  if (notice_window_ != nullptr) gtk_widget_hide(notice_window_);
  return ok;
}

}  // namespace ridod::shell

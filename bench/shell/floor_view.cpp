// The floor of the start bench: the least a program can do to show the
// main view. A bare GTK window with one web view that loads the program's
// own built front end from its custom scheme, served from the same
// embedded asset pack by the same serving rule, and nothing else: no
// command channel, no setup steps, no tray, no second web view, and the
// web view's default settings.
//
//   shell_floor_view [--automation] [--program-rendering]
//
// With --automation (which the bench passes through WebDriver) it allows
// the automation session and answers its request for a web view with this
// one, as the program does when built for tests. With --program-rendering
// the web view renders as the program decides for this machine (no
// accelerated compositing where GL runs on the CPU): the floor of the
// program's own rendering, so that what the program adds shows apart from
// what its rendering choice saves.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

#include "shell/core/app_context.hpp"
#include "shell/core/assets.hpp"
#include "shell/core/permissions.hpp"
#include "shell/core/rendering.hpp"
#include "shell/core/window_size.hpp"

namespace {

struct Floor {
  ridod::shell::AssetTable assets{ridod::shell::embedded_asset_pack()};
  ridod::shell::CspPolicy csp = ridod::shell::production_csp();
  WebKitWebView* view = nullptr;
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* floor = static_cast<Floor*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = ridod::shell::serve_asset(floor->assets, floor->csp, path ? path : "/");
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(served->bytes.data(), served->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  if (served->csp) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Floor*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  bool automation = false;
  bool program_rendering = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
    if (std::strcmp(argv[i], "--program-rendering") == 0) program_rendering = true;
  }
  Floor floor;
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "ridod", on_scheme_request, &floor, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "ridod");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ridod");
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &floor);
  }
  floor.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  if (program_rendering &&
      ridod::shell::choose_rendering(ridod::shell::read_renderer_facts()) == ridod::shell::RenderingChoice::compositing_off) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(floor.view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(ridod::shell::default_logical_width),
                              static_cast<int>(ridod::shell::default_logical_height));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(floor.view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(floor.view, (std::string(ridod::shell::app_origin) + "/").c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

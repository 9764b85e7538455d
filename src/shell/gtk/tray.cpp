// The tray icon (Ayatana AppIndicator), its menu and the notification.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include "core/fs/data_dirs.hpp"
#include "core/fs/durable_write.hpp"
#include "core/log/log.hpp"
#include "shell/gtk/shell_app.hpp"
#include "shell/core/tray_model.hpp"

// Xlib's macros (None, Status, True...) clash with names in the headers
// above, so it comes last.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace ridod::shell {
namespace {

void on_item_activate(GtkMenuItem* item, gpointer) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "ridod-id"));
  if (ShellApp* app = ShellApp::instance(); app && id) app->on_tray_menu_event(id);
}

GtkWidget* build_menu(const std::vector<TrayMenuItem>& items, GtkWidget** open_item) {
  GtkWidget* menu = gtk_menu_new();
  for (const TrayMenuItem& item : items) {
    GtkWidget* widget = nullptr;
    if (item.kind == TrayMenuItem::Kind::separator) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
      if (item.kind == TrayMenuItem::Kind::submenu) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(item.children, nullptr));
      } else {
        g_object_set_data_full(G_OBJECT(widget), "ridod-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), nullptr);
        if (open_item != nullptr && item.id == "open") *open_item = widget;
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  return menu;
}

// The DPI of the display the tray sits on, from the primary monitor's scale
// and the font DPI the desktop sets.
unsigned measure_tray_dpi() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return 0;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  const int scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 0;
  gint font_dpi = -1;
  if (GtkSettings* settings = gtk_settings_get_default()) g_object_get(settings, "gtk-xft-dpi", &font_dpi, nullptr);
  return tray_dpi_from_display(scale, font_dpi);
}

#ifdef RIDOD_AUTOMATION_ALLOWED
// Test builds only: no tray host runs under a test's X server, so nothing
// shows the indicator's menu. The menu is also written out, one item a
// line ("<id>\t<text>\t<1 when enabled>", submenus flattened in order),
// to "tray/menu.txt" of the local data folder, where a test reads it.
void append_tray_menu_lines(const std::vector<TrayMenuItem>& items, std::string& out) {
  for (const TrayMenuItem& item : items) {
    if (item.kind == TrayMenuItem::Kind::separator) continue;
    out += item.id + "\t" + item.text + "\t" + (item.enabled ? "1" : "0") + "\n";
    append_tray_menu_lines(item.children, out);
  }
}

void write_tray_menu_for_tests(const std::vector<TrayMenuItem>& items) {
  auto local = fs::resolve_local_data_dir();
  if (!local) return;
  std::string text;
  append_tray_menu_lines(items, text);
  if (auto written = fs::write_file_atomically(*local / "tray" / "menu.txt", text); !written) {
    log::write_log_line("[ridod-tidewell] tray menu for tests not written: " + written.error().display());
  }
}
#endif

// The indicator is drawn by the panel when a StatusNotifier host has
// registered with the watcher on the session bus. No bus, no watcher or a
// watcher without host all mean nobody draws it. The call is bounded so a
// stuck bus cannot hold the close.
bool status_notifier_host_registered() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered =
      value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value) != FALSE;
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

// Without a StatusNotifier host the indicator falls back to a status icon,
// which is seen only where an XEmbed system tray manages the screen (the
// tray selection of the screen has an owner).
bool xembed_tray_managed() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  const Atom atom = XInternAtom(x, selection.c_str(), False);
  return XGetSelectionOwner(x, atom) != None;
}

}  // namespace

TrayHost ShellApp::tray_host() const {
  if (tray_ == nullptr) return TrayHost::absent;
  return status_notifier_host_registered() || xembed_tray_managed() ? TrayHost::answers : TrayHost::absent;
}

bool ShellApp::create_tray() {
  // The brand mark at the size the display asks for, as a file the tray
  // host can read; the themed fallback icon keeps the tray usable when the
  // file cannot be written.
  const unsigned size = tray_icon_size_for_dpi(measure_tray_dpi());
  std::optional<std::filesystem::path> icon_file;
  if (auto local = fs::resolve_local_data_dir()) {
    auto placed = place_tray_icon(*local / "tray", size);
    if (placed) {
      icon_file = *placed;
    } else {
      log::write_log_line("[ridod-tidewell] tray icon image unavailable: " + placed.error());
    }
  }
  // The image is named by its full path: a theme path of our own makes the
  // indicator's fallback tray (no session bus) read freed memory.
  const std::string icon_name = icon_file ? icon_file->string() : std::string("applications-games");
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  AppIndicator* indicator = app_indicator_new(std::string(tray_id).c_str(), icon_name.c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (indicator == nullptr) return false;
  app_indicator_set_title(indicator, std::string(tray_tooltip).c_str());
  tray_ = indicator;
  if (!refresh_tray_menu({})) return false;
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return true;
}

Result<void, std::string> ShellApp::refresh_tray_menu(const std::vector<TrayToolEntry>& tools) {
  if (tray_ == nullptr) return ok;
  auto* indicator = static_cast<AppIndicator*>(tray_);
  GtkWidget* open_item = nullptr;
  const auto model = build_tray_menu_model(tools);
  GtkWidget* menu = build_menu(model, &open_item);
#ifdef RIDOD_AUTOMATION_ALLOWED
  if (options_.automation) write_tray_menu_for_tests(model);
#endif
  if (menu == nullptr) return fail(std::string("tray menu unavailable"));
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // The indicator's primary click shows the menu; its secondary (middle)
  // activation stands for the left click that opens the window.
  if (open_item != nullptr) app_indicator_set_secondary_activate_target(indicator, open_item);
  return ok;
}

void ShellApp::on_tray_menu_event(std::string_view id) {
  const TrayChoice choice = route_tray_menu_event(id);
  switch (choice.kind) {
    case TrayChoice::Kind::ignore:
      return;
    case TrayChoice::Kind::open_main_window:
      fit_main_window();
      return;
    case TrayChoice::Kind::quit_requested:
      emit("tray://quit-requested", json::Value());
      return;
    case TrayChoice::Kind::running_tool:
      program_->on_tray_tool_choice(choice.tool_id, choice.action == RunningToolAction::quit);
      return;
  }
}

void ShellApp::show_notification(std::string_view title, std::string_view body) {
  if (!notify_is_initted() && !notify_init(context_.product_name.c_str())) return;
  NotifyNotification* n = notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr);
  if (n == nullptr) return;
  GError* error = nullptr;
  if (!notify_notification_show(n, &error) && error != nullptr) g_error_free(error);
  g_object_unref(n);
}

}  // namespace ridod::shell

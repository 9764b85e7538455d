// The tray icon (Ayatana AppIndicator), its menu and the notification.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include "core/log/log.hpp"
#include "shell/gtk/shell_app.hpp"
#include "shell/tray_model.hpp"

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

}  // namespace

bool ShellApp::create_tray() {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  AppIndicator* indicator = app_indicator_new(std::string(tray_id).c_str(), "applications-games",
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (indicator == nullptr) return false;
  app_indicator_set_title(indicator, std::string(tray_tooltip).c_str());
  GtkWidget* open_item = nullptr;
  GtkWidget* menu = build_menu(build_tray_menu_model({}), &open_item);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // The indicator's primary click shows the menu; its secondary (middle)
  // activation stands for the left click that opens the window.
  if (open_item != nullptr) app_indicator_set_secondary_activate_target(indicator, open_item);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray_ = indicator;
  return true;
}

void ShellApp::on_tray_menu_event(std::string_view id) {
  if (is_exiting()) return;
  if (id == "open") {
    fit_main_window();
  } else if (id == "quit") {
    emit("tray://quit-requested", json::Value());
  }
  // "tool-open:" and "tool-quit:" go to the external-tools service, which
  // adds its entries when it exists; title items do nothing.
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

// The shell's reserved commands: events, version, data folder, opening
// addresses, dialogs, the page-drawn title bar's window operations,
// relaunch. All run on the main thread; the update feed's reserved
// commands are the program's.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/fs/data_dirs.hpp"
#include "shell/gtk/shell_app.hpp"
#include "shell/core/open_address.hpp"
#include "shell/core/permissions.hpp"
#include "shell/core/window_ops.hpp"

namespace ridod::shell {
namespace {

json::Value error_text(std::string text) { return json::Value(std::move(text)); }

struct DialogAnswer {
  Resolver resolver;
  bool ask;
};

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* answer = static_cast<DialogAnswer*>(data);
  if (answer->ask) {
    answer->resolver.resolve(json::Value(response == GTK_RESPONSE_YES));
  } else {
    answer->resolver.resolve(json::Value());
  }
  delete answer;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

GdkWindowEdge edge_from(std::string_view edge) {
  if (edge == "North") return GDK_WINDOW_EDGE_NORTH;
  if (edge == "South") return GDK_WINDOW_EDGE_SOUTH;
  if (edge == "East") return GDK_WINDOW_EDGE_EAST;
  if (edge == "West") return GDK_WINDOW_EDGE_WEST;
  if (edge == "NorthEast") return GDK_WINDOW_EDGE_NORTH_EAST;
  if (edge == "NorthWest") return GDK_WINDOW_EDGE_NORTH_WEST;
  if (edge == "SouthEast") return GDK_WINDOW_EDGE_SOUTH_EAST;
  return GDK_WINDOW_EDGE_SOUTH_WEST;
}

// The pointer position for a drag started by the page.
bool pointer_position(GtkWidget* window, int& x, int& y) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  if (seat == nullptr) return false;
  GdkDevice* pointer = gdk_seat_get_pointer(seat);
  if (pointer == nullptr) return false;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return true;
}

void shell_event_listen(ShellApp& app, const CommandCall& call) {
  const Resolver& r = call.resolver;
  const std::string_view label = call.caller.label;
  auto event = command_argument<std::string>(call, "event");
  auto target = command_argument<json::Value>(call, "target");
  auto handler = command_argument<std::uint64_t>(call, "handler");
  if (!event) return r.reject(event.error());
  if (!target) return r.reject(target.error());
  if (!handler) return r.reject(handler.error());
  if (!is_valid_event_name(*event)) return r.reject(error_text("invalid event name " + *event));
  auto parsed = read_event_target(*target);
  if (!parsed) return r.reject(error_text(parsed.error()));
  r.resolve(json::Value(app.events().listen(label, *event, *parsed, *handler)));
}

void shell_event_unlisten(ShellApp& app, const CommandCall& call) {
  const Resolver& r = call.resolver;
  const std::string_view label = call.caller.label;
  auto event = command_argument<std::string>(call, "event");
  auto id = command_argument<std::uint64_t>(call, "eventId");
  if (!event) return r.reject(event.error());
  if (!id) return r.reject(id.error());
  app.events().unlisten(label, *event, *id);
  r.resolve(json::Value());
}

void shell_event_emit(ShellApp& app, const CommandCall& call) {
  const Resolver& r = call.resolver;
  const std::string_view name = call.name;
  auto event = command_argument<std::string>(call, "event");
  auto payload = command_argument<std::optional<json::Value>>(call, "payload");
  if (!event) return r.reject(event.error());
  if (!payload) return r.reject(payload.error());
  if (!is_valid_event_name(*event)) return r.reject(error_text("invalid event name " + *event));
  std::optional<std::string> to;
  if (name == "shell:event_emit_to") {
    auto target = command_argument<json::Value>(call, "target");
    if (!target) return r.reject(target.error());
    auto parsed = read_event_target(*target);
    if (!parsed) return r.reject(error_text(parsed.error()));
    if (parsed->kind == EventTarget::Kind::any_label) to = parsed->label;
  }
  app.emit(*event, payload->value_or(json::Value()),
       to ? std::optional<std::string_view>(*to) : std::optional<std::string_view>());
  r.resolve(json::Value());
}

void shell_app_version(ShellApp& app, const CommandCall& call) {
  const Resolver& r = call.resolver;
  r.resolve(json::Value(app.context().version));
}

void shell_app_data_dir(ShellApp&, const CommandCall& call) {
  const Resolver& r = call.resolver;
  auto dir = fs::resolve_roaming_data_dir();
  if (!dir) return r.reject(error_text(dir.error().display()));
  r.resolve(json::Value(dir->string()));
}

void shell_open(ShellApp&, const CommandCall& call) {
  const Resolver& r = call.resolver;
  auto path = command_argument<std::string>(call, "path");
  if (!path) return r.reject(path.error());
  if (!is_openable_address(*path)) return r.reject(error_text("this address cannot be opened"));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(path->c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "open failed";
    if (error) g_error_free(error);
    return r.reject(error_text(text));
  }
  r.resolve(json::Value());
}

void shell_dialog_message(ShellApp& app, const CommandCall& call) {
  const Resolver& r = call.resolver;
  const std::string_view name = call.name;
  auto message = command_argument<std::string>(call, "message");
  auto title = command_argument<std::optional<std::string>>(call, "title");
  if (!message) return r.reject(message.error());
  if (!title) return r.reject(title.error());
  const bool ask = name == "shell:dialog_ask";
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(app.main_window()), GTK_DIALOG_MODAL,
                                             ask ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                             ask ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", message->c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title->value_or(app.context().product_name).c_str());
  auto* pending = new DialogAnswer{r, ask};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), pending);
  gtk_widget_show(dialog);
}

void shell_dialog_open(ShellApp& app, const CommandCall& call) {
  const Resolver& r = call.resolver;
  auto directory = command_argument<std::optional<bool>>(call, "directory");
  auto title = command_argument<std::optional<std::string>>(call, "title");
  if (!directory) return r.reject(directory.error());
  if (!title) return r.reject(title.error());
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title->value_or(app.context().product_name).c_str(), GTK_WINDOW(app.main_window()),
      directory->value_or(false) ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
  json::Value answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      answer = json::Value(std::string(file));
      g_free(file);
    }
  }
  g_object_unref(chooser);
  r.resolve(std::move(answer));
}

void shell_window(ShellApp& app, const CommandCall& call) {
  const Resolver& r = call.resolver;
  auto op = command_argument<std::string>(call, "op");
  auto edge = command_argument<std::optional<std::string>>(call, "edge");
  if (!op) return r.reject(op.error());
  if (!edge) return r.reject(edge.error());
  const std::optional<WindowOp> which = read_window_op(*op);
  if (!which) return r.reject(error_text("unknown window operation " + *op));
  GtkWindow* window = GTK_WINDOW(app.main_window());
  int x = 0, y = 0;
  switch (*which) {
    case WindowOp::minimize:
      gtk_window_iconify(window);
      break;
    case WindowOp::toggle_maximize:
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
      break;
    case WindowOp::close:
      app.on_main_window_close_request();
      break;
    case WindowOp::is_maximized:
      r.resolve(json::Value(static_cast<bool>(gtk_window_is_maximized(window))));
      return;
    case WindowOp::start_drag:
      if (pointer_position(app.main_window(), x, y)) gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
      break;
    case WindowOp::start_resize:
      if (pointer_position(app.main_window(), x, y)) {
        gtk_window_begin_resize_drag(window, edge_from(edge->value_or("")), 1, x, y, GDK_CURRENT_TIME);
      }
      break;
  }
  r.resolve(json::Value());
}

void shell_relaunch(ShellApp& app, const CommandCall& call) {
  const Resolver& r = call.resolver;
  r.resolve(json::Value());
  app.request_relaunch();
}

// The reserved commands by name. A name the table does not hold is not a
// shell command.
using ShellCommandHandler = void (*)(ShellApp&, const CommandCall&);
constexpr std::pair<std::string_view, ShellCommandHandler> shell_command_handlers[] = {
    {"shell:event_listen", shell_event_listen},
    {"shell:event_unlisten", shell_event_unlisten},
    {"shell:event_emit", shell_event_emit},
    {"shell:event_emit_to", shell_event_emit},
    {"shell:app_version", shell_app_version},
    {"shell:app_data_dir", shell_app_data_dir},
    {"shell:open", shell_open},
    {"shell:dialog_message", shell_dialog_message},
    {"shell:dialog_ask", shell_dialog_message},
    {"shell:dialog_open", shell_dialog_open},
    {"shell:window", shell_window},
    {"shell:relaunch", shell_relaunch},
};

}  // namespace

bool ShellApp::handle_shell_command(const CommandCall& call) {
  for (const auto& [name, handler] : shell_command_handlers) {
    if (name == call.name) {
      handler(*this, call);
      return true;
    }
  }
  // The update's commands are the program's.
  return program_->handle_reserved_command(call);
}

}  // namespace ridod::shell

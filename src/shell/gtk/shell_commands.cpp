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
#include "shell/core/reserved_calls.hpp"
#include "shell/core/window_ops.hpp"

namespace ridod::shell {
namespace {

// Rejections built here are plain JSON strings, so the page receives the bare text and not an
// object.
json::Value error_text(std::string text) { return json::Value(std::move(text)); }

// Carries a message dialog's pending answer from shell_dialog_message to on_dialog_response. It is
// allocated with new because the command returns before the user answers, and the response handler
// deletes it.
struct DialogAnswer {
  Resolver resolver;
  bool ask;
};

// Settles the call that opened the dialog. A question answers true for the Yes button alone: No,
// or closing the dialog by its frame or Escape, arrives as another response code and gives false.
// A plain message resolves with an empty value whichever way it was closed.
void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* answer = static_cast<DialogAnswer*>(data);
  if (answer->ask) {
    answer->resolver.resolve(json::Value(response == GTK_RESPONSE_YES));
  } else {
    answer->resolver.resolve(json::Value());
  }
  // Both the holder and the dialog end here. Destroying the dialog drops its signal connection, so
  // the freed pointer cannot reach this handler again.
  delete answer;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Matching is exact and case-sensitive. SouthWest has no test of its own: it is the final return,
// which also takes any text not listed, including the empty string shell_window passes when the
// page gave no edge.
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
  // These are root window coordinates, which the begin_move_drag and begin_resize_drag calls in
  // shell_window expect. On a false return x and y are left untouched.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return true;
}

// The listener is registered under the label of the calling view, taken from the call and not from
// the page's arguments. Both the event name and the target are checked before the hub is touched,
// so a rejected call registers nothing.
void shell_event_listen(ShellApp& app, const CommandCall& call, const ReservedArguments& read) {
  const Resolver& r = call.resolver;
  const std::string_view label = call.caller.label;
  const auto& args = std::get<reserved::EventListen>(read);
  if (!is_valid_event_name(args.event)) return r.reject(error_text("invalid event name " + args.event));
  auto parsed = read_event_target(args.target);
  if (!parsed) return r.reject(error_text(parsed.error()));
  r.resolve(json::Value(app.events().listen(label, args.event, *parsed, args.handler)));
}

void shell_event_unlisten(ShellApp& app, const CommandCall& call, const ReservedArguments& read) {
  const auto& args = std::get<reserved::EventUnlisten>(read);
  app.events().unlisten(call.caller.label, args.event, args.event_id);
  call.resolver.resolve(json::Value());
}

// Serves both emit and emit_to. Only a target of kind any_label narrows delivery to one label;
// with no target, or one of another kind, `to` stays empty and the event goes to every view. An
// unreadable target rejects the call before anything is emitted.
void shell_event_emit(ShellApp& app, const CommandCall& call, const ReservedArguments& read) {
  const Resolver& r = call.resolver;
  const auto& args = std::get<reserved::EventEmit>(read);
  if (!is_valid_event_name(args.event)) return r.reject(error_text("invalid event name " + args.event));
  std::optional<std::string> to;
  if (args.target) {
    auto parsed = read_event_target(*args.target);
    if (!parsed) return r.reject(error_text(parsed.error()));
    if (parsed->kind == EventTarget::Kind::any_label) to = parsed->label;
  }
  // The view passed here points into `to`, which lives until the function returns. An absent
  // payload is sent as a default JSON value.
  app.emit(args.event, args.payload.value_or(json::Value()),
       to ? std::optional<std::string_view>(*to) : std::optional<std::string_view>());
  r.resolve(json::Value());
}

void shell_app_version(ShellApp& app, const CommandCall& call, const ReservedArguments&) {
  const Resolver& r = call.resolver;
  r.resolve(json::Value(app.context().version));
}

void shell_app_data_dir(ShellApp&, const CommandCall& call, const ReservedArguments&) {
  const Resolver& r = call.resolver;
  auto dir = fs::resolve_roaming_data_dir();
  if (!dir) return r.reject(error_text(dir.error().display()));
  r.resolve(json::Value(dir->string()));
}

void shell_open(ShellApp&, const CommandCall& call, const ReservedArguments& read) {
  const Resolver& r = call.resolver;
  const std::string& path = std::get<reserved::Open>(read).path;
  // The address comes from the page, so this check has to come before the desktop's default
  // handler is launched.
  if (!is_openable_address(path)) return r.reject(error_text("this address cannot be opened"));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(path.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "open failed";
    if (error) g_error_free(error);
    return r.reject(error_text(text));
  }
  r.resolve(json::Value());
}

// Shows the dialog and returns at once; the call stays unanswered until on_dialog_response runs.
// One handler serves both dialog commands, so it looks the name up again to choose between a
// Yes/No question and a message with OK.
void shell_dialog_message(ShellApp& app, const CommandCall& call, const ReservedArguments& read) {
  const Resolver& r = call.resolver;
  const auto& args = std::get<reserved::DialogMessage>(read);
  const bool ask = find_reserved_command(call.name) == ReservedCommand::dialog_ask;
  // The message goes through "%s" because GTK treats this parameter as a printf format; a text
  // such as "100% done" would otherwise be read as a conversion.
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(app.main_window()), GTK_DIALOG_MODAL,
                                             ask ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                             ask ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", args.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), args.title.value_or(app.context().product_name).c_str());
  auto* pending = new DialogAnswer{r, ask};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), pending);
  gtk_widget_show(dialog);
}

void shell_dialog_open(ShellApp& app, const CommandCall& call, const ReservedArguments& read) {
  const Resolver& r = call.resolver;
  const auto& args = std::get<reserved::DialogOpen>(read);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      args.title.value_or(app.context().product_name).c_str(), GTK_WINDOW(app.main_window()),
      args.directory.value_or(false) ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  // Unlike the message dialog, this waits here in a nested main loop, so other main loop work can
  // run before the call is answered.
  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
  json::Value answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The filename is null when the choice has no local path; the answer then stays the default
    // value, the same as after a cancel.
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      answer = json::Value(std::string(file));
      g_free(file);
    }
  }
  // A native chooser is not a widget owned by GTK's window list, so this reference is the caller's
  // to drop.
  g_object_unref(chooser);
  r.resolve(std::move(answer));
}

void shell_window(ShellApp& app, const CommandCall& call, const ReservedArguments& read) {
  const Resolver& r = call.resolver;
  const auto& args = std::get<reserved::Window>(read);
  const std::optional<WindowOp> which = read_window_op(args.op);
  if (!which) return r.reject(error_text("unknown window operation " + args.op));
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
      // The one operation with a result of its own, so it returns before the shared empty answer
      // below.
      r.resolve(json::Value(static_cast<bool>(gtk_window_is_maximized(window))));
      return;
    case WindowOp::start_drag:
      // The 1 is the primary mouse button, the one held while the page's title bar is dragged.
      // Without a pointer no drag begins, and the call still resolves.
      if (pointer_position(app.main_window(), x, y)) gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
      break;
    case WindowOp::start_resize:
      if (pointer_position(app.main_window(), x, y)) {
        gtk_window_begin_resize_drag(window, edge_from(args.edge.value_or("")), 1, x, y, GDK_CURRENT_TIME);
      }
      break;
  }
  r.resolve(json::Value());
}

void shell_relaunch(ShellApp& app, const CommandCall& call, const ReservedArguments&) {
  const Resolver& r = call.resolver;
  // The page is answered before the relaunch is requested, since the request leads to the end of
  // the run loop.
  r.resolve(json::Value());
  app.request_relaunch();
}

// The handler of each reserved command, given the arguments its reader read.
using ShellCommandHandler = void (*)(ShellApp&, const CommandCall&, const ReservedArguments&);
// Pairs each command with the handler whose std::get names the argument type its reader produces;
// a wrong pairing compiles but throws when the call runs.
ShellCommandHandler shell_command_handler(ReservedCommand command) {
  switch (command) {
    case ReservedCommand::event_listen: return shell_event_listen;
    case ReservedCommand::event_unlisten: return shell_event_unlisten;
    case ReservedCommand::event_emit:
    case ReservedCommand::event_emit_to: return shell_event_emit;
    case ReservedCommand::app_version: return shell_app_version;
    case ReservedCommand::app_data_dir: return shell_app_data_dir;
    case ReservedCommand::open: return shell_open;
    case ReservedCommand::dialog_message:
    case ReservedCommand::dialog_ask: return shell_dialog_message;
    case ReservedCommand::dialog_open: return shell_dialog_open;
    case ReservedCommand::window: return shell_window;
    case ReservedCommand::relaunch: return shell_relaunch;
  }
  return shell_relaunch;
}

}  // namespace

// A true result means the call was taken, not that it succeeded: arguments that cannot be read are
// rejected here and still give true. For other names the program's own result is passed on.
bool ShellApp::handle_shell_command(const CommandCall& call) {
  // A name that is not the shell's own may be one of the update's
  // commands, which are the program's.
  const std::optional<ReservedCommand> command = find_reserved_command(call.name);
  if (!command) return program_->handle_reserved_command(call);
  auto read = read_reserved_call(*command, call);
  if (!read) {
    call.resolver.reject(std::move(read.error()));
    return true;
  }
  shell_command_handler(*command)(*this, call, *read);
  return true;
}

}  // namespace ridod::shell

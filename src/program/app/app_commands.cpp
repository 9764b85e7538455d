/*
 * Maps command names to calls on the shell host and on free functions for autostart, records and
 * machine probes, and turns each result into a JSON value or an error. Most handlers return their
 * answer directly; the update preparation and the quit status answer later through the call's
 * resolver. Handlers with arguments read them before acting, so an unreadable one changes nothing.
 * The host is captured by reference and must outlive the registered handlers.
 */
#include "program/app/app_commands.hpp"

#include "core/fs/quarantine.hpp"
#include "shell/core/autostart.hpp"
#include "shell/core/lifecycle.hpp"
#include "shell/core/open_request.hpp"
#include "shell/core/probes.hpp"
#include "shell/core/runtime_notice.hpp"

namespace ridod::program {
using shell::Install;
using shell::autostart_folder;
using shell::current_program_path;
using shell::is_network_metered;
using shell::probe_packet_capture_driver;
using shell::read_autostart_entry;
using shell::set_autostart;
using shell::CommandAnswer;
using shell::CommandCall;
using shell::UpdatePreparation;
using shell::update_preparation_view;
using shell::Dispatcher;
using shell::ShellHost;
namespace {

// Gives failures from the shell functions one form, a JSON string. Errors from `command_argument`
// are passed on as they come and do not go through here.
json::Value text_error(std::string text) { return json::Value(std::move(text)); }

}  // namespace

bool register_app_commands(Dispatcher& d, ShellHost& app, BlockingRunner run_blocking) {
  // Combined with `&=`, not `&&`, so a refused command does not keep the later ones from being
  // registered; the result is still false.
  bool all = true;
  all &= d.register_command("quit_app", [&app](const CommandCall&) -> CommandAnswer {
    auto begun = app.lifecycle().begin_deferred_exit(0);
    if (!begun) return fail(text_error(begun.error()));
    return json::Value();
  });
  all &= d.register_command("show_main_window", [&app](const CommandCall&) -> CommandAnswer {
    app.show_main_window();
    return json::Value();
  });
  all &= d.register_command("lifecycle_watch", [&app](const CommandCall& call) -> CommandAnswer {
    auto installs = command_argument<std::vector<Install>>(call, "installs");
    if (!installs) return fail(installs.error());
    auto replaced = app.lifecycle().replace_watch(*installs);
    if (!replaced) return fail(text_error(replaced.error()));
    return json::Value();
  });
  // Answered when the preparation ends: its waits never hold the runtime
  // thread the call came in on.
  all &= d.register_deferred_command("lifecycle_prepare_update", [&app](CommandCall call) {
    // The callback copies the resolver because `call` belongs to this handler and is gone once it
    // returns, while the preparation may end later.
    app.lifecycle().prepare_update([resolver = call.resolver](Result<UpdatePreparation, std::string> prepared) {
      if (!prepared) {
        resolver.reject(text_error(prepared.error()));
        return;
      }
      resolver.resolve(update_preparation_view(*prepared));
    });
  });
  all &= d.register_command("lifecycle_cancel_update", [&app](const CommandCall&) -> CommandAnswer {
    auto cancelled = app.lifecycle().cancel_update();
    if (!cancelled) return fail(text_error(cancelled.error()));
    return json::Value();
  });
  all &= d.register_deferred_command("quit_status", [&app, run_blocking](CommandCall call) {
    // The queued work owns a copy of the resolver, since `call` may be gone when it runs. It holds
    // `app` by reference, so the host must still exist then.
    run_blocking([&app, resolver = call.resolver] {
      auto status = app.lifecycle().quit_busy_status();
      if (!status) return resolver.reject(text_error(status.error()));
      resolver.resolve(quit_busy_status_view(*status));
    });
  });
  all &= d.register_command("take_open_request", [&app](const CommandCall&) -> CommandAnswer {
    auto request = app.pending_open().take();
    // No waiting request is a normal answer, JSON null, and not an error.
    if (!request) return json::Value();
    return open_request_view(*request);
  });
  all &= d.register_command("runtime_notice_show", [&app](const CommandCall& call) -> CommandAnswer {
    auto game = command_argument<std::string>(call, "game");
    if (!game) return fail(game.error());
    auto name = command_argument<std::string>(call, "name");
    if (!name) return fail(name.error());
    // Two layers: the outer result says whether the argument could be read, the inner optional
    // whether there is an icon. An empty inner value passes the check and reaches show() as no
    // icon.
    auto icon = command_argument<std::optional<std::string>>(call, "icon");
    if (!icon) return fail(icon.error());
    // The calling window's label goes along with each notice command, so the notice code is told
    // which window is asking.
    auto shown = app.runtime_notice().show(call.caller.label, *game, *name, *icon);
    if (!shown) return fail(text_error(shown.error()));
    return json::Value();
  });
  all &= d.register_command("runtime_notice_read", [&app](const CommandCall& call) -> CommandAnswer {
    auto notice = app.runtime_notice().read(call.caller.label);
    if (!notice) return fail(text_error(notice.error()));
    return std::move(*notice);
  });
  all &= d.register_command("runtime_notice_ready", [&app](const CommandCall& call) -> CommandAnswer {
    auto token = command_argument<std::uint64_t>(call, "token");
    if (!token) return fail(token.error());
    auto readied = app.runtime_notice().ready(call.caller.label, *token);
    if (!readied) return fail(text_error(readied.error()));
    return json::Value();
  });
  all &= d.register_command("runtime_notice_close", [&app](const CommandCall& call) -> CommandAnswer {
    // Unlike in runtime_notice_ready, the token may be empty here; close() is then given the empty
    // optional.
    auto token = command_argument<std::optional<std::uint64_t>>(call, "token");
    if (!token) return fail(token.error());
    auto closed = app.runtime_notice().close(call.caller.label, *token);
    if (!closed) return fail(text_error(closed.error()));
    return json::Value();
  });
  all &= d.register_command("autostart_set", [](const CommandCall& call) -> CommandAnswer {
    auto on = command_argument<bool>(call, "on");
    if (!on) return fail(on.error());
    auto folder = autostart_folder();
    if (!folder) return fail(text_error("保存开机自启失败: " + folder.error()));
    std::filesystem::path program;
    // The program's path is looked up only for switching on. Switching off passes an empty path,
    // so a failed lookup cannot keep autostart from being removed.
    if (*on) {
      auto path = current_program_path();
      if (!path) return fail(text_error(path.error()));
      program = *path;
    }
    auto set = set_autostart(*folder, *on, program);
    if (!set) return fail(text_error(set.error()));
    return json::Value();
  });
  all &= d.register_command("autostart_get", [](const CommandCall&) -> CommandAnswer {
    auto folder = autostart_folder();
    // The prefix marks a failure to find the folder while reading; the same failure in
    // autostart_set has its own prefix. Errors from the entry itself go out without one.
    if (!folder) return fail(text_error("读取开机自启失败: " + folder.error()));
    auto on = read_autostart_entry(*folder);
    if (!on) return fail(text_error(on.error()));
    return json::Value(*on);
  });
  all &= d.register_command("take_rebuilt_records", [](const CommandCall&) -> CommandAnswer {
    json::Array names;
    // Fetches the names that the "records-rebuilt" event leaves out, as its payload is null. With
    // nothing pending the answer is an empty array, not null.
    for (auto& name : fs::take_pending_rebuilt_records()) names.emplace_back(std::move(name));
    return json::Value(std::move(names));
  });
  all &= d.register_command("account_link_steam_enabled", [](const CommandCall&) -> CommandAnswer {
    // Answers false on every call without consulting any state.
    return json::Value(false);
  });
  all &= d.register_command("driver_status", [](const CommandCall&) -> CommandAnswer {
    return json::Value(probe_packet_capture_driver());
  });
  all &= d.register_command("network_metered", [](const CommandCall&) -> CommandAnswer {
    return json::Value(is_network_metered());
  });
  return all;
}

}  // namespace ridod::program

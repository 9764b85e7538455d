#include "program/update/compose.hpp"

#include <array>

#include <asio/co_spawn.hpp>

#include "content_rules/address_rules.hpp"
#include "core/async/runtime.hpp"
#include "program/update/app_update_service.hpp"
#include "shell/core/permissions.hpp"

namespace ridod::program {
namespace {

using program::AppUpdateService;
using shell::Resolver;

json::Value error_text(std::string text) { return json::Value(std::move(text)); }

// The update commands run on the runtime and answer when their work ends;
// a service that is missing (no update feed in this build) answers that.
asio::awaitable<void> answer_update_call(Resolver resolver, std::shared_ptr<AppUpdateService> service,
                                         asio::awaitable<Result<json::Value, std::string>> task) {
  auto result = co_await std::move(task);
  if (result) resolver.resolve(std::move(*result));
  else resolver.reject(error_text(std::move(result.error())));
  (void)service;
}

asio::awaitable<Result<json::Value, std::string>> download_update(std::shared_ptr<AppUpdateService> service,
                                                                 async::Runtime& runtime, std::uint32_t rid,
                                                                 EventSink sink) {
  // Named, not temporaries of the awaited expression: GCC 12 has destroyed
  // such temporaries twice.
  program::UpdateProgressEvent on_event = [rid, sink = std::move(sink)](json::Value event) {
    event.as_object().insert_or_assign("rid", json::Value(static_cast<std::uint64_t>(rid)));
    sink("ridod://update-download", std::move(event));
  };
  auto done = co_await service->download(runtime, rid, std::move(on_event));
  if (!done) co_return fail(std::move(done.error()));
  co_return json::Value();
}

asio::awaitable<Result<json::Value, std::string>> install_update(std::shared_ptr<AppUpdateService> service,
                                                                async::Runtime& runtime, std::uint32_t rid) {
  auto work = [service, rid] { return service->install_over_program(rid); };
  auto installed = co_await async::run_blocking(runtime, std::move(work));
  if (!installed) co_return fail(std::move(installed.error()));
  co_return json::Value();
}

void start_update_call(ProgramContext& ctx, const Resolver& resolver, std::shared_ptr<AppUpdateService> service,
                       asio::awaitable<Result<json::Value, std::string>> task) {
  asio::co_spawn(ctx.runtime().executor(), answer_update_call(resolver, service, std::move(task)),
                 [resolver](std::exception_ptr error) {
                   if (error) resolver.reject(error_text("update task failed"));
                 });
}

constexpr std::array<std::string_view, 4> update_commands{"shell:update_check", "shell:update_download",
                                                          "shell:update_install", "shell:update_close"};

}  // namespace

void open_update(ProgramContext& ctx) { open_update(ctx, program::locate_running_program); }

void open_update(ProgramContext& ctx, program::ProgramLocator locate_program) {
  auto keys = program::read_update_keys(ctx.app().update_public_keys);
  if (keys.empty() || !ctx.folders().local_data) return;
  program::AppUpdateSettings update;
  update.feed_url = program::update_feed_url(content_rules::download_host());
  update.keys = std::move(keys);
  update.download_folder = *ctx.folders().local_data / "updates";
  update.running_version = ctx.app().version;
  update.locate_program = std::move(locate_program);
  ctx.states().update = std::make_shared<AppUpdateService>(std::move(update));
}

bool handle_update_command(ProgramContext& ctx, const shell::CommandCall& call) {
  if (std::find(update_commands.begin(), update_commands.end(), call.name) == update_commands.end()) return false;
  const Resolver& r = call.resolver;
  auto service = ctx.states().update;
  if (!service) {
    r.reject(error_text(std::string(program::update_not_configured_text)));
    return true;
  }
  if (call.name == "shell:update_check") {
    start_update_call(ctx, r, service, service->check(ctx.runtime()));
    return true;
  }
  auto rid = shell::command_argument<std::uint32_t>(call, "rid");
  if (!rid) {
    r.reject(rid.error());
    return true;
  }
  if (call.name == "shell:update_download") {
    start_update_call(ctx, r, service,
                      download_update(service, ctx.runtime(), *rid, ctx.emitter(std::string(shell::main_label))));
  } else if (call.name == "shell:update_install") {
    start_update_call(ctx, r, service, install_update(service, ctx.runtime(), *rid));
  } else {
    service->close(*rid);
    r.resolve(json::Value());
  }
  return true;
}

}  // namespace ridod::program

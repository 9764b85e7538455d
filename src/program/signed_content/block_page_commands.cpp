#include "program/signed_content/block_page_commands.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "blocks/pages/hardware_facts.hpp"
#include "blocks/pages/page_admission.hpp"
#include "blocks/pages/tool_block.hpp"
#include "blocks/pages/tools_state.hpp"
#include "commands/block_manifest/preview_commands.hpp"
#include "core/async/runtime.hpp"
#include "core/json/json.hpp"
#include "core/payload/task_error.hpp"
#include "platform/system.hpp"
#include "program/context/page_calls.hpp"
#include "program/signed_content/block_caller.hpp"
#include "program/signed_content/signed_commands.hpp"

namespace ridod::program {
using shell::CommandCall;
using shell::command_argument;
using shell::Dispatcher;
namespace {

// The registered block app, or one without preview state, which every
// caller check refuses.
std::shared_ptr<const blocks::BlockApp> page_block_app(const SignedCommandStates& states) {
  if (auto app = states.block_app()) return app;
  static const auto none = std::make_shared<const blocks::BlockApp>();
  return none;
}

json::Value reply_value(const std::string& text) {
  auto value = json::from_text<json::Value>(text);
  return value ? std::move(*value) : json::Value(nullptr);
}

}  // namespace

bool register_block_page_commands(Dispatcher& d, std::shared_ptr<SignedCommandStates> states,
                                  async::Runtime& runtime, blocks::ExternalToolsCatalogue tools_catalogue) {
  bool all = true;
  all &= d.register_deferred_command("block_preview_permit", [states, &runtime](CommandCall call) {
    const json::Value* payload = call.payload ? &*call.payload : nullptr;
    auto args = block_manifest::read_block_preview_permit_args(payload);
    if (!args) return call.resolver.reject(json::Value(std::move(args).error()));
    auto app = page_block_app(*states);
    std::optional<std::filesystem::path> data_dir;
    if (app->preview) data_dir = app->preview->permit_file.parent_path();
    blocks::PageAdmissionContext context{
        app, block_manifest::BlockReleaseApp{runtime, app->block_list, app->sessions, data_dir}};
    auto resolver = call.resolver;
    asio::co_spawn(
        runtime.executor(),
        blocks::run_block_preview_permit(std::move(context), block_caller_view(call.caller), std::move(args->game),
                                         args->generation, std::move(args->mode)),
        [resolver](std::exception_ptr error, std::string reply) {
          // A refusal is always a reply; only a broken task answers
          // "unavailable" on its behalf.
          if (error) return resolver.resolve(reply_value(R"({"kind":"unavailable"})"));
          resolver.resolve(reply_value(reply));
        });
  });
  all &= d.register_deferred_command("block_preview_hardware", [states, &runtime](CommandCall call) {
    auto envelope = program::read_page_call(call, {});
    if (!envelope) return call.resolver.reject(envelope.error());
    auto args = command_argument<json::Value>(call, "args");
    if (!args) return call.resolver.reject(args.error());
    asio::post(runtime.blocking_executor(),
               [app = page_block_app(*states), caller = block_caller_view(call.caller), generation = envelope->generation,
                page_sha256 = std::move(envelope->page_sha256), args = std::move(*args), resolver = call.resolver] {
                 try {
                   const blocks::RandomSource random = [](std::span<std::uint8_t> bytes) -> Result<void, std::string> {
                     if (auto filled = platform::fill_random(bytes); !filled) return fail(filled.error().display());
                     return ok;
                   };
                   auto report = blocks::run_block_preview_hardware(*app, caller, generation, page_sha256, args,
                                                                    blocks::HardwareSources{}, random);
                   if (!report) return resolver.reject(payload::task_error_code_value(report.error()));
                   resolver.resolve(std::move(*report));
                 } catch (const std::exception&) {
                   resolver.reject(payload::task_error_code_value(payload::TaskError::failed));
                 }
               });
  });
  // The tools state the tool host asks: the catalogue the external tools
  // hold, else the files the tools service keeps in the local data folder.
  const std::shared_ptr<blocks::ToolsState> tools =
      blocks::CatalogueToolsState::in_app_data_folder(std::move(tools_catalogue));
  all &= d.register_deferred_command("block_preview_tool", [states, tools, &runtime](CommandCall call) {
    auto envelope = program::read_page_call(call, {});
    if (!envelope) return call.resolver.reject(envelope.error());
    auto online = command_argument<bool>(call, "online");
    if (!online) return call.resolver.reject(online.error());
    auto request = command_argument<json::Value>(call, "request");
    if (!request) return call.resolver.reject(request.error());
    asio::post(runtime.blocking_executor(),
               [app = page_block_app(*states), caller = block_caller_view(call.caller), generation = envelope->generation,
                page_sha256 = std::move(envelope->page_sha256), online = *online, request = std::move(*request), tools,
                resolver = call.resolver] {
                 const auto now =
                     std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
                 auto answer = blocks::run_tool_block_call(*app, tools.get(), caller, generation, page_sha256,
                                                           online, request, now);
                 if (!answer) return resolver.reject(blocks::write_tool_error(answer.error()));
                 resolver.resolve(std::move(*answer));
               });
  });
  return all;
}

}  // namespace ridod::program

/*
 * Turns two page calls into coroutines on the runtime and sends their results back through the
 * call's resolver. Arguments are read before a task starts, so a bad one rejects at once. From
 * there start_task spawns the work, answer_task delivers its result, and the completion handler
 * covers exceptions. Each task holds a shared pointer to the state.
 */
#include "commands/mods_catalog/mods_catalog_commands.hpp"

#include <exception>

#include <asio/co_spawn.hpp>

#include "core/async/runtime.hpp"

namespace ridod::mods_catalog {
namespace {

using shell::CommandAnswer;
using shell::CommandCall;
using shell::Resolver;
using State = std::shared_ptr<ModsCatalogCommandState>;

// The resolver is taken by value so that the coroutine frame owns a copy; start_task returns while
// the task may still be running, and a reference would dangle.
asio::awaitable<void> answer_task(Resolver resolver, asio::awaitable<CommandAnswer> task) {
  CommandAnswer answer = co_await std::move(task);
  resolver.answer(answer);
}

void start_task(async::Runtime& runtime, const Resolver& resolver, asio::awaitable<CommandAnswer> task) {
  // An exception skips the answer in answer_task, so this handler rejects the call instead;
  // without it the call would get no reply.
  asio::co_spawn(runtime.executor(), answer_task(resolver, std::move(task)), [resolver](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      resolver.reject(json::Value(std::string(e.what())));
    } catch (...) {
      resolver.reject(json::Value(std::string("command task failed")));
    }
  });
}

// The view goes to the page as its JSON text, so its key order stays.
asio::awaitable<CommandAnswer> run_load(State state, std::string game, Trigger trigger) {
  // The loader takes references into the state. The state parameter lives in this coroutine's
  // frame and keeps them valid across the wait.
  auto loading = load_mods_catalog_view(state->states, state->load, std::move(game), trigger);
  auto view = co_await std::move(loading);
  if (!view) co_return fail(json::Value(std::move(view).error()));
  co_return json::Value(std::move(*view));
}

asio::awaitable<CommandAnswer> run_image(State state, std::string game, std::string mod_id, std::uint64_t index) {
  auto serving = serve_mod_image(state->images, std::move(game), std::move(mod_id), index);
  auto image = co_await std::move(serving);
  if (!image) co_return fail(json::Value(std::move(image).error()));
  // Success without a picture is answered as JSON null, not as a rejection.
  if (!*image) co_return json::Value();
  co_return json::Value(std::move(**image));
}

}  // namespace

std::shared_ptr<ModsCatalogCommandState> make_mods_catalog_state(CatalogSourceHooks hooks) {
  auto state = std::make_shared<ModsCatalogCommandState>();
  // The hooks are copied here and moved on the next line; the other order would copy from a
  // moved-from object.
  state->load.sources = hooks;
  state->images.sources = std::move(hooks);
  return state;
}

void answer_mods_catalog_load(State state, async::Runtime& runtime, CommandCall call) {
  auto game = shell::command_argument<std::string>(call, "game");
  if (!game) return call.resolver.reject(game.error());
  auto trigger = shell::command_argument<Trigger>(call, "trigger");
  if (!trigger) return call.resolver.reject(trigger.error());
  start_task(runtime, call.resolver, run_load(std::move(state), std::move(*game), *trigger));
}

void answer_mods_catalog_image(State state, async::Runtime& runtime, CommandCall call) {
  auto game = shell::command_argument<std::string>(call, "game");
  if (!game) return call.resolver.reject(game.error());
  auto mod_id = shell::command_argument<std::string>(call, "modId");
  if (!mod_id) return call.resolver.reject(mod_id.error());
  auto index = shell::command_argument<std::uint64_t>(call, "index");
  if (!index) return call.resolver.reject(index.error());
  start_task(runtime, call.resolver, run_image(std::move(state), std::move(*game), std::move(*mod_id), *index));
}

}  // namespace ridod::mods_catalog

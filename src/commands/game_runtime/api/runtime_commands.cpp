/*
 * Turns front-end command calls into game runtime work and answers them through the call's
 * resolver. Arguments are read first and a bad one rejects the call at once; longer work is then
 * posted to the blocking pool, where its result or error text settles the call. Background repair
 * checks take a different path: they claim the root's operation entry before being posted and give
 * it back when they end. The same check serves the page's command and the watcher's launcher,
 * which queues a root that was busy. The tools' install registry and removal guard are attached to
 * the services as hooks that return holds.
 */
#include "commands/game_runtime/api/runtime_commands.hpp"

#include <asio/post.hpp>

#include "commands/ext_tools/catalogue.hpp"
#include "commands/game_runtime/api/ensure.hpp"
#include "commands/game_runtime/api/fullscreen.hpp"
#include "commands/game_runtime/api/restore.hpp"
#include "commands/game_runtime/api/status.hpp"
#include "commands/game_runtime/api/tool_removal.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "core/async/runtime.hpp"
#include "core/async/spawn.hpp"
#include "core/json/error.hpp"
#include "games/game_operations.hpp"

namespace ridod::runtime_api {
namespace {

namespace stdfs = std::filesystem;

using Services = std::shared_ptr<const RuntimeServices>;

// The resolver is copied into the posted work, because the call itself is gone by the time a
// worker runs it. A std::exception thrown by the work becomes a rejection, so the page still gets
// an answer.
template <class Work>
void answer_in_pool(async::Runtime& runtime, const shell::Resolver& resolver, Work work) {
  asio::post(runtime.blocking_executor(), [resolver, work = std::move(work)]() mutable {
    try {
      work(resolver);
    } catch (const std::exception& e) {
      resolver.reject(json::Value(std::string(e.what())));
    }
  });
}

// Empty text is refused. The ranges are spelled out so that the result does not depend on the
// locale.
bool is_ascii_alnum(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// Tests the text itself, so it gives the same answer on every platform. "C:\Games" and "C:/Games"
// pass, "C:Games" fails because its third character is no separator, and a network path passes by
// its two leading backslashes.
bool is_windows_absolute(std::string_view text) {
  if (text.size() >= 3 && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
      text[1] == ':' && (text[2] == '\\' || text[2] == '/')) {
    return true;
  }
  return text.starts_with("\\\\");
}

}  // namespace

// The limit counts bytes, not characters. Empty text passes the character checks but is refused at
// the end, as it is not an absolute path.
bool is_safe_absolute_path_argument(std::string_view text) {
  if (text.size() > 1024) return false;
  // Read as unsigned: with a signed char, the bytes of non-ASCII folder names would be negative,
  // fall below 32 and be refused.
  for (const unsigned char c : text) {
    if (c == '"' || c < 32 || c == 127) return false;
  }
  // C1 controls are two UTF-8 bytes: C2 80 to C2 9F.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    // C2 85 is refused, while C2 A0 lies past the range and passes. Testing the pair matters,
    // since the second byte alone also occurs inside ordinary characters.
    if (static_cast<unsigned char>(text[i]) == 0xC2 && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return false;
    }
  }
  return stdfs::path(std::string(text)).is_absolute() || is_windows_absolute(text);
}

// start_runtime_repair_check makes no such test itself, so a caller with arguments from the page
// must ask this first.
bool is_acceptable_check_target(std::string_view game_key, std::string_view root) {
  return is_ascii_alnum(game_key) && is_safe_absolute_path_argument(root);
}

// The entry is claimed on the caller's thread, before anything is posted, so a second call for the
// same root is turned away even while the first still waits for a worker.
void start_runtime_repair_check(Services services, async::Runtime& runtime, std::string_view game_key,
                                std::string_view root, std::string_view trigger, RepairCheckDone done) {
  auto handle = async::game_operation_lock(game_key, stdfs::path(std::string(root)));
  auto* started = std::get_if<async::StartedGameOperation>(&handle);
  if (started == nullptr) {
    if (done) done(RepairCheckOutcome::met_another_operation);
    return;
  }
  // Shared so that the entry can be moved out at the end: a value captured directly would be const
  // inside this non-mutable lambda.
  auto held = std::make_shared<async::StartedGameOperation>(std::move(*started));
  // The views are copied into strings, since the caller's text may be gone when the worker starts.
  asio::post(runtime.blocking_executor(), [services = std::move(services), held, game = std::string(game_key),
                                           root = std::string(root), trigger = std::string(trigger),
                                           done = std::move(done)] {
    // Stays `ran` when the check throws. The exception is logged, and the launcher below does not
    // queue the root again for it.
    auto outcome = RepairCheckOutcome::ran;
    try {
      outcome = run_runtime_repair_check(*services, game, root, trigger);
    } catch (const std::exception& e) {
      if (services->log) services->log(std::string(repair_check_failed_prefix) + e.what());
    }
    // Told before the entry is given back: whoever finds the root free
    // again also finds the check's outcome where `done` put it.
    if (done) done(outcome);
    async::finish_game_operation(std::move(*held));
  });
}

RepairLauncher automatic_repair_launcher(Services services, async::Runtime& runtime,
                                         std::shared_ptr<DueRepairs> due) {
  // The runtime is captured by reference and must outlive the launcher. Services are copied for
  // each check, because the launcher is called many times.
  return [services = std::move(services), &runtime, due = std::move(due)](
             std::string_view game, std::string_view root, std::string_view reason) {
    start_runtime_repair_check(services, runtime, game, root, reason,
                               [due, game = std::string(game), root = std::string(root),
                                reason = std::string(reason)](RepairCheckOutcome outcome) {
                                 // This can run on the launching thread, when the entry was held,
                                 // or on a worker, when the check itself reports meeting another
                                 // operation. Other outcomes are not queued.
                                 if (outcome == RepairCheckOutcome::met_another_operation && due) {
                                   due->add(game, root, reason);
                                 }
                               });
  };
}

// Each hook keeps a share of `tools`, so the tools' state lives as long as the services that hold
// the hooks.
void wire_automatic_removal_guard(RuntimeServices& services, std::shared_ptr<ext_tools::ExtToolsState> tools) {
  services.runtime_not_installing = [tools]() -> Result<RuntimeHold, std::string> {
    auto registered = ext_tools::ensure_game_runtime_not_installing(*tools->registry());
    if (!registered) return fail(std::move(registered).error());
    // The untyped shared pointer still destroys the registration as its real type, so the claim
    // ends when the last copy of the hold is dropped.
    return RuntimeHold(std::make_shared<ext_tools::InstallRegistration>(std::move(*registered)));
  };
  services.admit_automatic_removal = [tools](std::string_view id) -> Result<RuntimeHold, SkipReason> {
    // Handed to the guard as a callback, so the guard decides when the permit is taken. An empty
    // hold means another runtime operation has it.
    const auto take_permit = []() -> ext_tools::RuntimePermitHold {
      auto permit = RuntimePermit::try_take();
      if (!permit) return {};
      return std::make_shared<RuntimePermit>(std::move(*permit));
    };
    auto guard = ext_tools::begin_tool_removal_guard(tools->removal_sets(), std::string(id), take_permit,
                                                     *tools->registry());
    if (!guard) {
      // There is no default case: a refusal not listed here falls out of the switch and is
      // reported as guard_failed.
      switch (guard.error()) {
        case ext_tools::RemovalRefusal::already_tried:
          return fail(SkipReason::already_tried);
        case ext_tools::RemovalRefusal::operation_busy:
          return fail(SkipReason::operation_busy);
        case ext_tools::RemovalRefusal::job_busy:
          return fail(SkipReason::job_busy);
      }
      return fail(SkipReason::guard_failed);
    }
    return RuntimeHold(std::make_shared<ext_tools::ToolRemovalGuard>(std::move(*guard)));
  };
  services.mark_automatic_removal_tried = [tools](std::string_view id) { return tools->removal_sets()->mark_tried(id); };
}

namespace {

// Reads `game` before `root`, so when both are bad the error names `game`.
Result<std::pair<std::string, std::string>, json::Value> game_and_root(const shell::CommandCall& call) {
  auto game = shell::command_argument<std::string>(call, "game");
  if (!game) return fail(std::move(game).error());
  auto root = shell::command_argument<std::string>(call, "root");
  if (!root) return fail(std::move(root).error());
  return std::pair{std::move(*game), std::move(*root)};
}

}  // namespace

void answer_runtime_status_command(shell::CommandCall call, Services services, async::Runtime& runtime) {
  auto args = game_and_root(call);
  if (!args) return call.resolver.reject(args.error());
  // The arguments are moved into the work, which may run after this function has returned.
  answer_in_pool(runtime, call.resolver, [services = std::move(services), args = std::move(*args)](const shell::Resolver& r) {
    auto status = answer_runtime_status(*services, args.first, args.second);
    if (!status) return r.reject(json::Value(std::move(status).error()));
    r.resolve(runtime_status_value(*status));
  });
}

void answer_runtime_ensure_command(shell::CommandCall call, Services services, async::Runtime& runtime) {
  auto args = game_and_root(call);
  if (!args) return call.resolver.reject(args.error());
  auto reason = shell::command_argument<std::string>(call, "reason");
  if (!reason) return call.resolver.reject(reason.error());
  answer_in_pool(runtime, call.resolver,
                 [services = std::move(services), args = std::move(*args),
                  reason = std::move(*reason)](const shell::Resolver& r) {
                   // The reason goes on as the page sent it; no list of allowed words is applied
                   // here.
                   auto status = ensure_runtime_and_report(*services, args.first, args.second, reason);
                   if (!status) return r.reject(json::Value(std::move(status).error()));
                   r.resolve(runtime_status_value(*status));
                 });
}

void answer_runtime_check_command(shell::CommandCall call, Services services, async::Runtime& runtime) {
  auto args = game_and_root(call);
  if (!args) return call.resolver.reject(args.error());
  if (!is_acceptable_check_target(args->first, args->second)) {
    return call.resolver.reject(json::Value(std::string(invalid_game_folder_text)));
  }
  // No `done` is passed, so the page gets null whether the check was started or the root was busy.
  start_runtime_repair_check(std::move(services), runtime, args->first, args->second, "page");
  call.resolver.resolve(json::Value(nullptr));
}

void answer_runtime_restore_all_command(shell::CommandCall call, Services services, async::Runtime& runtime) {
  auto args = game_and_root(call);
  if (!args) return call.resolver.reject(args.error());
  answer_in_pool(runtime, call.resolver, [services = std::move(services), args = std::move(*args)](const shell::Resolver& r) {
    // restore_game_runtime has already reported a failure when it returns, so the text is just
    // passed on here.
    auto restored = restore_game_runtime(*services, args.first, args.second);
    if (!restored) return r.reject(json::Value(std::move(restored).error()));
    r.resolve(ledger::write_restore_result(*restored));
  });
}

void answer_is_exclusive_fullscreen_command(shell::CommandCall call, std::shared_ptr<platform::WindowSystem> windows,
                                            async::Runtime& runtime) {
  answer_in_pool(runtime, call.resolver, [windows = std::move(windows)](const shell::Resolver& r) {
    // Without a window system the answer is false.
    r.resolve(json::Value(windows && is_exclusive_fullscreen(*windows)));
  });
}

void answer_ext_tool_remove_command(shell::CommandCall call, Services services, async::Runtime& runtime) {
  auto id = shell::command_argument<std::string>(call, "id");
  if (!id) return call.resolver.reject(id.error());
  auto purge = shell::command_argument<bool>(call, "purge");
  if (!purge) return call.resolver.reject(purge.error());
  // Optional: a call that leaves it without a value is treated as a removal the user asked for.
  auto automatic = shell::command_argument<std::optional<bool>>(call, "automatic");
  if (!automatic) return call.resolver.reject(automatic.error());
  answer_in_pool(runtime, call.resolver,
                 [services = std::move(services), id = std::move(*id), purge = *purge,
                  automatic = automatic->value_or(false)](const shell::Resolver& r) {
                   auto steps = ext_tool_remove(*services, id, purge, automatic);
                   if (!steps) return r.reject(json::Value(std::move(steps).error()));
                   r.resolve(steps_answer_value(*steps));
                 });
}

// Nothing is posted, so `services` is used only during the call and a plain reference is enough.
void answer_ext_tool_auto_remove_skip_command(shell::CommandCall call, const RuntimeServices& services) {
  auto id = shell::command_argument<std::string>(call, "id");
  if (!id) return call.resolver.reject(id.error());
  auto reason = shell::command_argument<std::string>(call, "reason");
  if (!reason) return call.resolver.reject(reason.error());
  // The word is checked before the tool id, so a call with both wrong gets the error about the
  // reason.
  const auto matched = match_skip_reason(*reason);
  if (!matched) {
    // The argument error every command gives for a word outside its list.
    return call.resolver.reject(json::Value(json::command_invalid_args(
        "reason", "ext_tool_auto_remove_skip", json::unknown_variant(*reason, skip_reason_words()).message())));
  }
  if (!is_valid_tool_id(*id)) return call.resolver.reject(json::Value(std::string(invalid_tool_id_text)));
  (void)record_automatic_removal_skip(services, *id, *matched);
  // The result of recording is dropped on purpose of the answer: the page gets null whether or not
  // the skip was newly recorded.
  call.resolver.resolve(json::Value(nullptr));
}

}  // namespace ridod::runtime_api

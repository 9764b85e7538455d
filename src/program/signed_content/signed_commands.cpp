/*
 * Connects the page's commands to the block hosts that do the work. SignedCommandStates holds the
 * app, hosts and stores behind one mutex and hands out shared pointers, so a command takes what it
 * needs and works on without the lock. Block calls are routed by the request's name and posted to
 * the runtime's blocking pool, while plain fetches run as coroutines. Logs and managed calls carry
 * an admission function that is run for a permission group. start_signed_block_app registers the
 * app once and starts the block list; until then, commands that need the app refuse.
 */
#include "program/signed_content/signed_commands.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "blocks/pages/preview_page.hpp"
#include "blocks/cache/cache_host.hpp"
#include "blocks/game/builtin_description.hpp"
#include "blocks/logs/logs_host.hpp"
#include "blocks/signed_host/admission.hpp"
#include "blocks/signed_host/page_caller.hpp"
#include "blocks/configuration/config_service.hpp"
#include "blocks/configuration/config_watch.hpp"
#include "blocks/preferences/preferences_store.hpp"
#include "blocks/managed/frame/managed_service.hpp"
#include "blocks/managed/frame/managed_watch.hpp"
#include "blocks/permit/preview.hpp"
#include "blocks/signed_host/account.hpp"
#include "commands/block_manifest/block_list.hpp"
#include "commands/block_manifest/block_list_source.hpp"
#include "commands/block_manifest/preview_commands.hpp"
#include "commands/bulletin/bulletin.hpp"
#include "commands/hub/hub.hpp"
#include "commands/voice_manifest/voice_manifest.hpp"
#include "core/async/runtime.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/payload/managed_call.hpp"
#include "core/payload/managed_view_order.hpp"
#include "core/payload/task_error.hpp"
#include "program/context/page_calls.hpp"
#include "program/signed_content/block_caller.hpp"
#include "platform/system.hpp"
#include "shell/core/command_wiring.hpp"
#include "shell/core/ipc.hpp"
#include "shell/core/permissions.hpp"

namespace ridod::program {
using shell::CommandCall;
using shell::command_argument;
using shell::open_watch_channel;
using shell::CommandAnswer;
using shell::Dispatcher;
using shell::Resolver;
namespace {

json::Value text_value(std::string text) { return json::Value(std::move(text)); }

// The registered block app, or an empty one (no preview state), which
// every caller check refuses.
std::shared_ptr<const blocks::BlockApp> block_app_of(const SignedCommandStates& states) {
  if (auto app = states.block_app()) return app;
  // Built once and shared by later calls. It is const and has no preview, so it stays an app that
  // nothing is mounted in.
  static const auto none = std::make_shared<const blocks::BlockApp>();
  return none;
}

// Both arguments are taken by value because the coroutine's frame goes on after start has
// returned.
asio::awaitable<void> answer_when_done(Resolver resolver, asio::awaitable<CommandAnswer> task) {
  CommandAnswer answer = co_await std::move(task);
  resolver.answer(answer);
}

// Starts a command's coroutine on the runtime; the call is answered when it
// ends, and rejected when it ends by an exception.
void start(async::Runtime& runtime, const Resolver& resolver, asio::awaitable<CommandAnswer> task) {
  asio::co_spawn(runtime.executor(), answer_when_done(resolver, std::move(task)),
                 [resolver](std::exception_ptr error) {
                   // A null pointer means the coroutine ended normally and answer_when_done has
                   // already answered, so nothing more may be sent.
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::exception& e) {
                     resolver.reject(text_value(e.what()));
                   } catch (...) {
                     resolver.reject(text_value("command task failed"));
                   }
                 });
}

// A command body's typed answer as the value the call resolves with.
template <class T>
CommandAnswer answer_from(const T& answer) {
  auto value = json::to_value(answer);
  // An answer that cannot be written as JSON rejects the call with the reason instead of resolving
  // with part of it.
  if (!value) return fail(text_value(value.error().display()));
  return std::move(*value);
}

asio::awaitable<CommandAnswer> run_voice_manifest() {
  auto task = voice_manifest::voice_manifest();
  auto result = co_await std::move(task);
  if (!result) co_return fail(text_value(std::move(result).error()));
  co_return answer_from(*result);
}

asio::awaitable<CommandAnswer> run_bulletin_read(std::string source, std::string url) {
  auto task = bulletin::bulletin_read(std::move(source), std::move(url));
  // There is no error branch, as bulletin_read returns a plain answer and not a Result; the call
  // rejects when that answer cannot be written or an exception ends the coroutine.
  const bulletin::BulletinAnswer answer = co_await std::move(task);
  co_return answer_from(answer);
}

asio::awaitable<CommandAnswer> run_bulletin_seen(std::string source, std::vector<std::string> ids) {
  auto task = bulletin::bulletin_seen(std::move(source), std::move(ids));
  co_await std::move(task);
  co_return json::Value();
}

asio::awaitable<CommandAnswer> run_hub_load(std::string hub) {
  auto task = hub::hub_load(std::move(hub));
  auto result = co_await std::move(task);
  if (!result) co_return fail(text_value(std::move(result).error()));
  co_return hub::hub_load_value(std::move(*result));
}

asio::awaitable<CommandAnswer> run_hub_asset(std::string hub, std::string path) {
  auto task = hub::hub_asset(std::move(hub), std::move(path));
  auto result = co_await std::move(task);
  if (!result) co_return fail(text_value(std::move(result).error()));
  // Three outcomes reach the page: an error rejects, an empty result resolves with null, and
  // otherwise the content is the value.
  if (!*result) co_return json::Value();
  co_return json::Value(std::move(**result));
}

block_manifest::BlockListStart block_list_start(const SignedBlockStart& start) {
  return block_manifest::BlockListStart{start.app_identifier, start.block_list_key, start.local_data_dir,
                                        start.download_host};
}

block_manifest::BlockListHooks block_list_hooks(const SignedBlockStart& start) {
  block_manifest::BlockListHooks hooks;
  hooks.list_updated = start.list_updated;
  return hooks;
}

// Leaves block_list unset, so that either way of starting can fill it: from a plain list state, or
// from a running source. The caller gets a non-const app and must finish it before registration,
// after which it is shared as const.
std::shared_ptr<blocks::BlockApp> block_app_without_list(const SignedBlockStart& start) {
  auto app = std::make_shared<blocks::BlockApp>();
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(start.now);
  app->preview = blocks::make_preview(start.app_identifier, start.local_data_dir, now, start.downloads);
  // The sign-in state the block hosts read; a start without one (a test
  // without sessions) reads as nobody signed in.
  app->sessions = start.sign_in ? start.sign_in : std::make_shared<blocks::SignInState>();
  app->hosts = start.hosts;
  // The preview build's GTA6 permits carry the digest of the built-in
  // description, the one the game block host serves such a page over.
  app->bundled_gta6_game_description = blocks::game::builtin_gta6_game_description;
  // The preview build's page is compiled in; its permit names its digest.
  app->preview_template_sha256 = [] { return blocks::preview_page_digest(); };
  return app;
}

// admit_with_permit passes this function itself on, so the gate can read the clock when it checks,
// not just when the call came in.
block_manifest::Instant now_instant() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// A block-host call admitted as `kind` for the request's group: the caller
// record built from the admitted page, holding a permit, and the same gate
// again as the re-check, which withdraws the permit once the page, its
// release or the sign-in changed (once refused, the admission stays
// revoked).
struct PermittedHostCall {
  std::string game_key;
  blocks::BlockCaller caller;
  std::function<bool()> still_admitted;
};

Result<PermittedHostCall, payload::TaskError> admit_with_permit(const std::shared_ptr<SignedCommandStates>& states,
                                                                blocks::BlockHostKind kind,
                                                                const blocks::CallerView& caller,
                                                                std::uint32_t generation, const std::string& page_sha256,
                                                                const std::string& install_id,
                                                                payload::PermissionGroup group) {
  // The app is fetched anew for each admission, so one tried before the app is registered is
  // refused and a later one can succeed.
  const auto app = states->block_app();
  if (!app) return fail(payload::TaskError::unavailable);
  auto admitted = RIDOD_TRY(blocks::admit_page_caller(blocks::gate_block_host_call(
      app, kind, blocks::PageCall{caller, generation, page_sha256, install_id, group}, now_instant)));
  return PermittedHostCall{std::move(admitted.game_key), std::move(admitted.caller),
                           std::move(admitted.still_admitted)};
}

// The logs block's admission, as the logs kind.
std::function<Result<blocks::logs::LogsAdmission, payload::TaskError>(payload::PermissionGroup)> logs_admit(
    std::shared_ptr<SignedCommandStates> states, blocks::CallerView caller, std::uint32_t generation,
    std::string page_sha256, std::string install_id) {
  // Nothing is admitted yet. The function runs later, in the host's work, when the permission
  // group a request needs is known, so it owns copies of what it uses: the command's envelope is
  // gone by then. A second call makes a new admission.
  return [states, caller, generation, page_sha256, install_id](
             payload::PermissionGroup group) -> Result<blocks::logs::LogsAdmission, payload::TaskError> {
    auto call = admit_with_permit(states, blocks::BlockHostKind::logs, caller, generation, page_sha256, install_id, group);
    if (!call) return fail(call.error());
    return blocks::logs::LogsAdmission{std::move(call->caller), std::move(call->game_key),
                                       std::move(call->still_admitted)};
  };
}

// The managed block's admission, as the managed kind.
managed::ManagedAdmit managed_admit(std::shared_ptr<SignedCommandStates> states, blocks::CallerView caller,
                                    std::uint32_t generation, std::string page_sha256, std::string install_id) {
  // Built like the logs one but with the managed kind, and used in two ways: block_preview_managed
  // passes it to the dispatcher unrun, while the task watch runs it at once for managed_read.
  return [states, caller, generation, page_sha256, install_id](
             payload::PermissionGroup group) -> Result<managed::ManagedAdmission, payload::TaskError> {
    auto call =
        admit_with_permit(states, blocks::BlockHostKind::managed, caller, generation, page_sha256, install_id, group);
    if (!call) return fail(call.error());
    return managed::ManagedAdmission{std::move(call->caller), std::move(call->still_admitted)};
  };
}


// Every failure relayed through "block_preview_managed" reaches the page
// as the managed block's error of its kind with the managed wording, also
// when the logs, configuration or cache host refused it: the page reads one
// error form from this command, and another host's own message stays out.
json::Value managed_block_failure(payload::TaskError code) {
  return payload::write_managed_block_error(payload::managed_block_error(code));
}

// Whether a call comes from the main window's own document, the one place
// that relays a block page's calls.
bool from_main_window(const shell::CallerInfo& caller) {
  // Both tests are needed: a frame inside the main window can carry its label and still come from
  // another origin.
  return caller.label == shell::main_label && caller.frame_origin == shell::app_origin;
}

// An exception in a host's work: the page learns only that the work failed;
// what failed inside stays in the log.
json::Value managed_block_exception(std::string_view host, const std::exception& e) {
  log::write_log_line("[" + std::string(host) + "] request failed: " + e.what());
  return managed_block_failure(payload::TaskError::failed);
}

}  // namespace

// The table is made here and not replaced later, which is why config_watch_table returns it
// without taking the lock.
SignedCommandStates::SignedCommandStates()
    : config_watch_table_(std::make_shared<blocks::config::ConfigWatchTable>()) {}

// Stops the list source if nobody did before; after an earlier stop_block_list there is nothing
// left to stop.
SignedCommandStates::~SignedCommandStates() { stop_block_list(); }

void SignedCommandStates::set_managed_service(std::shared_ptr<managed::ManagedService> service) {
  std::lock_guard lock(mutex_);
  managed_service_ = std::move(service);
}

// The caller gets a shared pointer of its own, so work in progress keeps its service alive when
// another is set. Null until one was set, which the commands answer with unavailable. The host and
// store getters below follow the same pattern.
std::shared_ptr<managed::ManagedService> SignedCommandStates::managed_service() const {
  std::lock_guard lock(mutex_);
  return managed_service_;
}

void SignedCommandStates::set_cache_block_host(std::shared_ptr<const blocks::CacheBlockHost> host) {
  std::lock_guard lock(mutex_);
  cache_block_host_ = std::move(host);
}

std::shared_ptr<const blocks::CacheBlockHost> SignedCommandStates::cache_block_host() const {
  std::lock_guard lock(mutex_);
  return cache_block_host_;
}

void SignedCommandStates::set_logs_block_host(std::shared_ptr<const blocks::logs::LogsBlockHost> host) {
  std::lock_guard lock(mutex_);
  logs_block_host_ = std::move(host);
}

std::shared_ptr<const blocks::logs::LogsBlockHost> SignedCommandStates::logs_block_host() const {
  std::lock_guard lock(mutex_);
  return logs_block_host_;
}

void SignedCommandStates::set_config_service(std::shared_ptr<blocks::config::ConfigurationService> service) {
  std::lock_guard lock(mutex_);
  config_service_ = std::move(service);
}

std::shared_ptr<blocks::config::ConfigurationService> SignedCommandStates::config_service() const {
  std::lock_guard lock(mutex_);
  return config_service_;
}

std::shared_ptr<blocks::config::ConfigWatchTable> SignedCommandStates::config_watch_table() const {
  return config_watch_table_;
}

void SignedCommandStates::set_preferences_store(std::shared_ptr<blocks::preferences::PreferencesStore> store) {
  std::lock_guard lock(mutex_);
  preferences_store_ = std::move(store);
}

std::shared_ptr<blocks::preferences::PreferencesStore> SignedCommandStates::preferences_store() const {
  std::lock_guard lock(mutex_);
  return preferences_store_;
}

// Kept without ownership: game_pages locks a weak pointer, so whoever made the slot must hold it
// for as long as pages should be found.
void SignedCommandStates::set_game_pages(std::shared_ptr<blocks::game::GameHostSlot> slot) {
  std::lock_guard lock(mutex_);
  game_pages_ = std::move(slot);
}

std::shared_ptr<blocks::game::GameHostSlot> SignedCommandStates::game_pages() const {
  std::lock_guard lock(mutex_);
  return game_pages_.lock();
}

// The first app stays. The test and the assignment share one lock, so of two racing starts just
// one gets true.
bool SignedCommandStates::register_block_app(std::shared_ptr<const blocks::BlockApp> app) {
  std::lock_guard lock(mutex_);
  if (block_app_) return false;
  block_app_ = std::move(app);
  return true;
}

std::shared_ptr<const blocks::BlockApp> SignedCommandStates::block_app() const {
  std::lock_guard lock(mutex_);
  return block_app_;
}

void SignedCommandStates::keep_block_list_source(std::unique_ptr<block_manifest::BlockListSource> source) {
  std::lock_guard lock(mutex_);
  block_list_source_ = std::move(source);
}

// The app is taken under the lock, the refresh is asked for outside it. True means that
// refresh_block_list_on_focus returned something; before registration there is no list and the
// answer is false.
bool SignedCommandStates::on_window_event(async::Runtime& runtime, std::string_view label, bool focus_gained) {
  const auto app = block_app();
  if (!app) return false;
  const block_manifest::WindowEvent event{
      focus_gained ? block_manifest::WindowEventKind::focus_changed : block_manifest::WindowEventKind::other,
      focus_gained};
  return block_manifest::refresh_block_list_on_focus(runtime, app->block_list, label, event).has_value();
}

void SignedCommandStates::stop_block_list() {
  std::unique_ptr<block_manifest::BlockListSource> source;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock and stopped after it is released: if stop waits for work that
    // itself asks these states for something, holding mutex_ would block both. A second call finds
    // nothing to stop.
    source = std::move(block_list_source_);
  }
  if (source) source->stop();
}

std::shared_ptr<blocks::BlockApp> make_signed_block_app(const SignedBlockStart& start) {
  auto app = block_app_without_list(start);
  // The list made here has no source behind it; start_signed_block_app uses this way when there is
  // no runtime, and loads the list itself.
  app->block_list = block_manifest::make_block_list_state(block_list_start(start), block_list_hooks(start));
  return app;
}

namespace {

// The main window peeks at the block games when it hears "block-list-updated"
// and only then: a list the source's first refresh brought before the app
// that answers those peeks was registered would be told to a window whose
// peeks still find no app, and the game pages would stay on their older
// pages for the whole run (seen on a loaded machine, where the start's
// thread lost the processor between the two). The gate keeps such an event
// and sends it once the app answers.
class ListEventGate {
public:
  explicit ListEventGate(std::function<void()> send) : send_(std::move(send)) {}

  void tell() {
    {
      std::lock_guard lock(mutex_);
      // While closed, events are merged into one flag: tell, tell, open gives a single send, and a
      // tell after that sends at once. The event carries no data, so nothing is lost by merging.
      if (!open_) {
        missed_ = true;
        return;
      }
    }
    // Sent outside the lock, so a slow or re-entering send_ does not hold up open or another tell.
    send_();
  }

  void open() {
    bool missed = false;
    {
      std::lock_guard lock(mutex_);
      // Opening and taking the missed mark happen under one lock. A tell running at the same time
      // either comes before and leaves the mark, or comes after and sends itself, so the event is
      // neither dropped nor sent by both. The mark is cleared, so opening again sends nothing.
      open_ = true;
      missed = std::exchange(missed_, false);
    }
    if (missed) send_();
  }

private:
  std::mutex mutex_;
  bool open_ = false;
  bool missed_ = false;
  std::function<void()> send_;
};

}  // namespace

bool start_signed_block_app(SignedCommandStates& states, const SignedBlockStart& start, async::Runtime* runtime) {
  // An early exit that spares building an app and starting a source. Two starts at once can both
  // pass it; register_block_app makes the final decision.
  if (states.block_app()) return false;
  if (runtime == nullptr) {
    auto app = make_signed_block_app(start);
    // Written before registration, since other threads can see the app from that moment.
    app->preview->sdk_ready.store(start.pages_mountable);
    auto list = app->block_list;
    if (!states.register_block_app(std::move(app))) return false;
    // Loaded after the registration, so whoever reacts to the list finds the app already there.
    if (list) list->ensure_loaded();
    return true;
  }
  auto app = block_app_without_list(start);
  app->preview->sdk_ready.store(start.pages_mountable);
  auto hooks = block_list_hooks(start);
  std::shared_ptr<ListEventGate> gate;
  if (hooks.list_updated) {
    // The real callback moves into the gate and the hook is replaced by one that goes through it.
    // The hook shares ownership of the gate, so the gate lives on with the source after this
    // function returns. Without a callback no gate is needed.
    gate = std::make_shared<ListEventGate>(std::move(hooks.list_updated));
    hooks.list_updated = [gate] { gate->tell(); };
  }
  auto source = block_manifest::start_block_list_source(*runtime, block_list_start(start), std::move(hooks));
  // Set now, while app is still non-const and known here alone. Without a source block_list stays
  // empty.
  if (source) app->block_list = source->state();
  platform::crash_point("signed.block-app.before-register");
  // When another start won, source was not handed to the states and ends with this function; the
  // gate stays closed, so no event goes out for it.
  if (!states.register_block_app(std::move(app))) return false;
  states.keep_block_list_source(std::move(source));
  // Must follow the registration; an event held back since the source started goes out here, on
  // the starting thread.
  if (gate) gate->open();
  return true;
}

std::string built_in_block_list_key() { return RIDOD_BLOCK_LIST_KEY; }
std::string built_in_block_download_host() { return RIDOD_BLOCK_DOWNLOAD_HOST; }

bool register_signed_commands(Dispatcher& d, std::shared_ptr<SignedCommandStates> states, async::Runtime& runtime) {
  // Commands keep runtime by reference, so it must outlive them, and states by shared pointer. A
  // failed registration turns the result false without skipping the rest.
  bool all = true;
  const auto payload_of = [](const CommandCall& call) { return call.payload ? &*call.payload : nullptr; };

  all &= d.register_deferred_command("voice_manifest", [&runtime](CommandCall call) {
    start(runtime, call.resolver, run_voice_manifest());
  });
  all &= d.register_deferred_command("bulletin_read", [&runtime](CommandCall call) {
    // Arguments are read here, before the coroutine starts: the first one that does not fit
    // rejects the call, and the coroutine gets strings of its own, not references into a call that
    // may be gone by then.
    auto source = command_argument<std::string>(call, "source");
    if (!source) return call.resolver.reject(source.error());
    auto url = command_argument<std::string>(call, "url");
    if (!url) return call.resolver.reject(url.error());
    start(runtime, call.resolver, run_bulletin_read(std::move(*source), std::move(*url)));
  });
  all &= d.register_deferred_command("bulletin_seen", [&runtime](CommandCall call) {
    auto source = command_argument<std::string>(call, "source");
    if (!source) return call.resolver.reject(source.error());
    auto ids = command_argument<std::vector<std::string>>(call, "ids");
    if (!ids) return call.resolver.reject(ids.error());
    start(runtime, call.resolver, run_bulletin_seen(std::move(*source), std::move(*ids)));
  });
  all &= d.register_deferred_command("hub_load", [&runtime](CommandCall call) {
    auto hub = command_argument<std::string>(call, "hub");
    if (!hub) return call.resolver.reject(hub.error());
    start(runtime, call.resolver, run_hub_load(std::move(*hub)));
  });
  all &= d.register_deferred_command("hub_asset", [&runtime](CommandCall call) {
    auto hub = command_argument<std::string>(call, "hub");
    if (!hub) return call.resolver.reject(hub.error());
    auto path = command_argument<std::string>(call, "path");
    if (!path) return call.resolver.reject(path.error());
    start(runtime, call.resolver, run_hub_asset(std::move(*hub), std::move(*path)));
  });

  all &= d.register_deferred_command("block_preview_managed", [states, &runtime](CommandCall call) {
    auto envelope = program::read_page_call(call, {program::PageField::seq, program::PageField::install_id,
                                                    program::PageField::request});
    if (!envelope) return call.resolver.reject(envelope.error());
    // Only the main window's own page relays block calls; any other caller
    // is refused before a host is chosen.
    if (!from_main_window(call.caller)) return call.resolver.reject(managed_block_failure(payload::TaskError::not_permitted));
    // Only the name is looked at here; the host of that name reads the rest.
    const json::Value* name = envelope->request.is_object() ? envelope->request.as_object().find("name") : nullptr;
    // A request without a text name yields an empty one, which fits no prefix and so lands in the
    // managed branch. The prefixes decide the host: logs., config. and cache. have their own, and
    // what is left is managed.
    const std::string request_name = name != nullptr && name->is_string() ? name->as_string() : std::string();
    if (request_name.starts_with("logs.")) {
      // The host is taken here and held by the posted work, so a host that is not set refuses at
      // once and one replaced later still finishes this call.
      auto host = states->logs_block_host();
      if (!host) return call.resolver.reject(managed_block_failure(payload::TaskError::unavailable));
      // The strings are copied into the admission, since the next line moves them into the page
      // record.
      auto admit = logs_admit(states, block_caller_view(call.caller), envelope->generation, envelope->page_sha256, envelope->install_id);
      blocks::logs::LogsPageCall page{envelope->generation, std::move(envelope->page_sha256), std::move(envelope->install_id), std::move(admit)};
      asio::post(runtime.blocking_executor(), [host, page = std::move(page), request = std::move(envelope->request),
                                               resolver = call.resolver] {
        // Caught inside the posted work: an exception leaving it would end up in the pool, with
        // the page's call left unanswered.
        try {
          auto answer = blocks::logs::dispatch_logs_block_call(*host, page, request);
          if (!answer) return resolver.reject(managed_block_failure(answer.error()));
          resolver.resolve(std::move(*answer));
        } catch (const std::exception& e) {
          resolver.reject(managed_block_exception("logs", e));
        }
      });
      return;
    }
    if (request_name.starts_with("config.")) {
      auto service = states->config_service();
      if (!service) return call.resolver.reject(managed_block_failure(payload::TaskError::unavailable));
      // No admission function goes along, unlike for logs; the record carries the caller, and the
      // configuration service has an admit of its own that takes it.
      blocks::config::ConfigPageCall page{block_caller_view(call.caller), envelope->generation, std::move(envelope->page_sha256),
                                          std::move(envelope->install_id)};
      asio::post(runtime.blocking_executor(), [service, page = std::move(page), request = std::move(envelope->request),
                                               resolver = call.resolver] {
        try {
          auto answer = blocks::config::handle_config_call(*service, page, request);
          if (!answer) return resolver.reject(managed_block_failure(answer.error()));
          resolver.resolve(std::move(*answer));
        } catch (const std::exception& e) {
          resolver.reject(managed_block_exception("config", e));
        }
      });
      return;
    }
    // cache. is singled out by exclusion and handled after this block, so the block itself serves
    // the names that fit none of the three prefixes.
    if (!request_name.starts_with("cache.")) {
      // Every other request is the managed block's own: one that does not
      // read as its call is refused as such, whatever its name.
      auto managed = payload::read_managed_call(envelope->request);
      if (!managed) {
        return call.resolver.reject(
            payload::write_managed_block_error(payload::managed_block_error(payload::TaskError::invalid_params)));
      }
      // Every request about an installation names one of 1 to 128 bytes; a
      // repair's own id is compared first.
      const auto refuse = [&](payload::TaskError code) {
        call.resolver.reject(payload::write_managed_block_error(payload::managed_block_error(code)));
      };
      // The admission is made for the envelope's installation, so a repair naming another would be
      // admitted for one and done on the other. As it is compared first, a repair of "a" with an
      // empty envelope id answers not_permitted and not invalid_params.
      if (managed->name() == payload::ManagedRequestName::managed_repair) {
        const auto& repair = std::get<payload::managed_args::RepairRequest>(managed->call).repair;
        const auto& repair_id = std::visit([](const auto& r) -> const std::string& { return r.install_id; }, repair);
        if (repair_id != envelope->install_id) return refuse(payload::TaskError::not_permitted);
      }
      // The library request is exempt and may leave the id empty. For the rest, 128 bytes pass and
      // 129 are refused.
      if (managed->name() != payload::ManagedRequestName::managed_library &&
          (envelope->install_id.empty() || envelope->install_id.size() > 128)) {
        return refuse(payload::TaskError::invalid_params);
      }
      // Looked up after the request's form is checked, so a malformed request gets invalid_params
      // whether or not a service is there.
      auto service = states->managed_service();
      if (!service) {
        return call.resolver.reject(
            payload::write_managed_block_error(payload::managed_block_error(payload::TaskError::unavailable)));
      }
      auto admit = managed_admit(states, block_caller_view(call.caller), envelope->generation, std::move(envelope->page_sha256),
                                 std::move(envelope->install_id));
      // The page reads the host's records with their keys in their own
      // order, so a record's answer goes out as text written in it.
      const auto* order = payload::managed_answer_order(managed->name());
      asio::post(runtime.blocking_executor(), [service, admit = std::move(admit), request = std::move(envelope->request),
                                               resolver = call.resolver, order] {
        try {
          auto answer = managed::dispatch_managed_block_call(*service, admit, request);
          // Here the error is already the JSON value the page reads, so it goes out without
          // managed_block_failure.
          if (!answer) return resolver.reject(std::move(answer).error());
          if (order == nullptr) return resolver.resolve(std::move(*answer));
          resolver.resolve_written(payload::text_in_key_order(*answer, *order));
        } catch (const std::exception& e) {
          resolver.reject(managed_block_exception("managed", e));
        }
      });
      return;
    }
    auto host = states->cache_block_host();
    if (!host) return call.resolver.reject(managed_block_failure(payload::TaskError::unavailable));
    blocks::CachePageCall page{block_caller_view(call.caller), envelope->generation, std::move(envelope->page_sha256), std::move(envelope->install_id)};
    asio::post(runtime.blocking_executor(), [host, page = std::move(page), request = std::move(envelope->request),
                                             resolver = call.resolver] {
      try {
        auto answer = blocks::dispatch_cache_block_call(*host, page, request);
        if (!answer) return resolver.reject(managed_block_failure(answer.error()));
        resolver.resolve(std::move(*answer));
      } catch (const std::exception& e) {
        resolver.reject(managed_block_exception("cache", e));
      }
    });
  });

  all &= d.register_command("block_host_stamp", [states, payload_of](const CommandCall& call) -> CommandAnswer {
    // block_app_of does not return null, so the app can be dereferenced even before one is
    // registered; the call is then refused by the caller check.
    const auto app = block_app_of(*states);
    return blocks::run_block_host_stamp(*app, block_caller_view(call.caller), payload_of(call));
  });
  all &= d.register_command("block_host_account", [states, payload_of](const CommandCall& call) -> CommandAnswer {
    const auto app = block_app_of(*states);
    return blocks::run_block_host_account(*app, block_caller_view(call.caller), payload_of(call), now_instant());
  });
  all &= d.register_command("block_preview_open_failed", [states, payload_of](const CommandCall& call) -> CommandAnswer {
    const auto app = block_app_of(*states);
    // The result of the caller check is passed on as a flag instead of refusing here, so
    // block_preview_open_failed decides what follows from it.
    const bool main_caller = blocks::is_main_app_origin_caller(*app, block_caller_view(call.caller));
    auto logged = block_manifest::block_preview_open_failed(main_caller, payload_of(call));
    if (!logged) return fail(text_value(std::move(logged).error()));
    return std::move(*logged);
  });
  return all;
}

bool register_config_watch_commands(Dispatcher& d, std::shared_ptr<SignedCommandStates> states,
                                    async::Runtime& runtime, RunScriptInView run_in_view) {
  namespace cfg = blocks::config;
  bool all = true;
  all &= d.register_deferred_command("block_preview_managed_watch", [states, &runtime,
                                                                    run_in_view](CommandCall call) {
    auto envelope = program::read_page_call(call, {program::PageField::install_id, program::PageField::seq});
    if (!envelope) return call.resolver.reject(envelope.error());
    auto opened = open_watch_channel(call, run_in_view);
    if (!opened) return call.resolver.reject(opened.error());
    auto channel = std::move(*opened);
    // Without "configuration" the page watches its managed tasks.
    auto configuration = command_argument<std::optional<bool>>(call, "configuration");
    if (!configuration) return call.resolver.reject(configuration.error());
    // Every refusal is the managed block's error of its kind, as the other
    // managed commands give it.
    const auto refuse = [&call](payload::TaskError code) { call.resolver.reject(managed_block_failure(code)); };
    // Left out and false mean the same, the task watch; true goes on to the configuration watch
    // below.
    if (!configuration->value_or(false)) {
      // The page's managed tasks.
      auto managed = states->managed_service();
      if (!managed) return refuse(payload::TaskError::unavailable);
      if (envelope->install_id.empty() || envelope->install_id.size() > 128) return refuse(payload::TaskError::invalid_params);
      // Admitted at once, for reading alone. The admission goes to the watch together with its
      // still_admitted re-check.
      auto admission = managed_admit(states, block_caller_view(call.caller), envelope->generation, std::move(envelope->page_sha256),
                                     std::move(envelope->install_id))(payload::PermissionGroup::managed_read);
      if (!admission) return refuse(admission.error());
      // Each row reaches the page with the keys in the order of a task row.
      auto id = managed::start_managed_watch(runtime, managed, *admission, [channel](const json::Value& row) {
        // The callback shares ownership of the channel, so the channel lasts as long as rows can
        // come. What the send returns goes back to the watch.
        return channel->send_written(payload::text_in_key_order(row, payload::managed_watch_row_order()));
      });
      if (!id) return refuse(id.error());
      return call.resolver.resolve(json::Value(std::move(*id)));
    }
    auto service = states->config_service();
    // admit is a function held by the service and may be unset, so it is tested before it is
    // called below.
    if (!service || !service->admit) return refuse(payload::TaskError::unavailable);
    const cfg::ConfigPageCall page{block_caller_view(call.caller), envelope->generation, std::move(envelope->page_sha256),
                                   std::move(envelope->install_id)};
    if (page.install_id.empty() || page.install_id.size() > 128) return refuse(payload::TaskError::invalid_params);
    auto admission = service->admit(page, payload::PermissionGroup::config_read);
    if (!admission) return refuse(admission.error());
    // Judged by the scope in the admitted caller record, not by anything the page sent, so a page
    // of another game gets no configuration watch.
    if (admission->caller.binding.scope.game != cfg::config_game_key) return refuse(payload::TaskError::not_permitted);
    // The table passed here is the one block_preview_managed_unwatch looks in first, with the id
    // the page is given below.
    auto id = cfg::start_config_watch(runtime, service, states->config_watch_table(), std::move(*admission),
                                      [channel](const json::Value& row) { return channel->send(row); });
    if (!id) return refuse(id.error());
    call.resolver.resolve(json::Value(std::move(*id)));
  });
  all &= d.register_command("block_preview_managed_unwatch", [states](const CommandCall& call) -> CommandAnswer {
    auto id = command_argument<std::string>(call, "subscriptionId");
    if (!id) return fail(id.error());
    // Only the main window's page ends a watch.
    if (!from_main_window(call.caller)) return fail(managed_block_failure(payload::TaskError::not_permitted));
    // The id does not say here which kind of watch it names. The configuration table is asked
    // first, and the managed service just when the table had no such id. With neither a table
    // entry nor a service, the answer is still null.
    auto removed = cfg::unwatch_config_subscription(*states->config_watch_table(), *id);
    if (!removed) return fail(managed_block_failure(removed.error()));
    if (*removed) return json::Value();
    if (auto managed = states->managed_service()) {
      auto stopped = managed::unwatch_managed_subscription(*managed, *id);
      if (!stopped) return fail(managed_block_failure(stopped.error()));
    }
    return json::Value();
  });
  return all;
}

bool register_preferences_commands(Dispatcher& d, std::shared_ptr<SignedCommandStates> states,
                                   async::Runtime& runtime) {
  namespace prefs = blocks::preferences;
  return d.register_deferred_command("block_preview_preferences", [states, &runtime](CommandCall call) {
    auto envelope = program::read_page_call(call, {program::PageField::seq, program::PageField::request});
    if (!envelope) return call.resolver.reject(envelope.error());
    const auto refuse = [&call](prefs::Code code, std::string_view message) {
      call.resolver.reject(payload::write_preferences_block_error(prefs::PreferencesError{code, std::string(message)}));
    };
    // Asks block_app directly rather than block_app_of, as the posted work keeps this very app. No
    // app counts as not permitted, not as unavailable.
    const auto app = states->block_app();
    if (!app || !blocks::is_main_app_origin_caller(*app, block_caller_view(call.caller))) {
      return refuse(prefs::Code::not_permitted, "preferences require the preview host");
    }
    auto store = states->preferences_store();
    if (!store) return refuse(prefs::Code::unavailable, "preview is unavailable");
    prefs::PreferencesCall page{block_caller_view(call.caller), envelope->generation, std::move(envelope->page_sha256), std::move(envelope->request)};
    asio::post(runtime.blocking_executor(), [app, store, page = std::move(page), resolver = call.resolver] {
      try {
        // The time is read when the work runs, not when the call came in, so waiting in the pool's
        // queue counts.
        auto answer = prefs::preferences_worker(*app, *store, nullptr, page, now_instant());
        if (!answer) return resolver.reject(payload::write_preferences_block_error(answer.error()));
        resolver.resolve(std::move(*answer));
      } catch (const std::exception&) {
        // The page gets a fixed text; what the exception said is not passed on.
        resolver.reject(payload::write_preferences_block_error(
            prefs::PreferencesError{prefs::Code::failed, "preferences worker failed"}));
      }
    });
  });
}

}  // namespace ridod::program

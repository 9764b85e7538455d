/*
 * Turns community-mod calls into jobs and answers each call's resolver with what its job returns.
 * An operation goes from its request reader through queue_mods_operation to run_mods_command,
 * which validates the request, checks the root, executes it and may report a failure. Operations
 * and status reads share the one thread of ModsQueue, while the dismissal and the legacy count go
 * to the runtime's blocking pool through start_blocking. Argument errors reject the call at once,
 * before any job exists; failures found later, inside an operation, a status read or a dismissal,
 * carry an operation id. The shared operation slot and the failure-record lock keep these jobs
 * from crossing work under way.
 */
#include "commands/community_mods/operation/mods_commands.hpp"

#include <condition_variable>
#include <deque>
#include <thread>

#include <asio/co_spawn.hpp>

#include "commands/community_mods/failure_records.hpp"
#include "content_rules/identifier_rules.hpp"
#include "core/async/runtime.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/path_safety.hpp"
#include "core/text/path_text.hpp"
#include "platform/fs.hpp"

namespace ridod::mod_operations {

namespace stdfs = std::filesystem;
using shell::CommandAnswer;
using shell::CommandCall;
using shell::Resolver;
using Services = std::shared_ptr<const ModServices>;

// The text tests come first, so a wrong game or a malformed root is refused before the disk is
// touched. The returned path is what the later steps work on.
Result<stdfs::path, RuntimeStatus> check_mods_game_root(std::string_view game, std::string_view root) {
  if (game != "pbz" || !text::is_safe_absolute_path_argument(root)) {
    return fail(classify_failure_text(game_root_invalid_text));
  }
  const stdfs::path path(root);
  // Links are refused before the folder test, and that test does not follow links either, so a
  // link to a folder does not count as a folder.
  RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(path));
  auto status = platform::metadata_no_follow(path);
  if (!status || !status->is_directory()) return fail(classify_failure_text(game_root_missing_text));
  return path;
}

// Accepts 1 to 1000 ids and is all or nothing: one bad id refuses the whole list. Ids ending in
// "-mod" are refused even when otherwise valid, because that form names the game mods external
// tools place.
Result<void, RuntimeStatus> check_mod_id_list(const std::vector<std::string>& ids) {
  if (ids.empty() || ids.size() > 1000) return fail(classify_failure_text(mod_ids_invalid_text));
  for (const auto& id : ids) {
    if (!content_rules::is_valid_mod_id(id) || id.ends_with("-mod")) {
      return fail(classify_failure_text(mod_ids_invalid_text));
    }
  }
  return ok;
}

namespace {

CommandAnswer reject_error(const community_mods::ModOperationError& error) {
  return fail(community_mods::write_mods_operation_failure(error));
}

// For failures outside an operation's own result: the id must be set before the error is written
// out, since the written text is what the caller receives.
CommandAnswer reject_status(const std::string& op_id, const RuntimeStatus& status) {
  auto error = community_mods::build_mod_operation_error(status);
  error.op_id = op_id;
  return reject_error(error);
}

// The reply goes out as one JSON string holding the written text, not as an object.
CommandAnswer answer_result(const OperationResult& result) {
  if (!result) return reject_error(result.error());
  return json::Value(community_mods::write_mods_status_reply(*result));
}

// The resolver and the work are taken by value so that they live in the coroutine's frame while it
// is suspended; the runtime is only referenced and must outlive the call.
asio::awaitable<void> answer_blocking(async::Runtime& runtime, Resolver resolver, std::function<CommandAnswer()> work) {
  CommandAnswer answer = co_await async::run_blocking(runtime, std::move(work));
  resolver.answer(answer);
}

void start_blocking(async::Runtime& runtime, const Resolver& resolver, std::function<CommandAnswer()> work) {
  // An exception that leaves the coroutine arrives in this completion handler, which rejects the
  // call so that it does not stay unanswered. A null pointer means the coroutine ended normally
  // and has already answered.
  asio::co_spawn(runtime.executor(), answer_blocking(runtime, resolver, std::move(work)),
                 [resolver](std::exception_ptr error) {
                   if (error) resolver.reject(json::Value(std::string("command task failed")));
                 });
}

}  // namespace

// The operations and the status read wait for the operation slot; they
// run one after another on a thread of their own, in arrival order, so a
// waiting command never holds a thread of the blocking pool that the
// running operation's download needs.
class ModsQueue {
public:
  ModsQueue() : state_(std::make_shared<State>()) {
    // The thread is detached and holds its own share of the state, so the reference given to run
    // stays valid after the queue object is gone.
    std::thread([state = state_] { run(*state); }).detach();
  }
  // A job under way finishes (or the process ends first); queued ones are
  // dropped. The thread owns the queue's state, so it never outlives it.
  ~ModsQueue() {
    {
      std::lock_guard lock(state_->mutex);
      // Set under the mutex so the change cannot fall between the worker's test of the condition
      // and its going to sleep, which would lose the wake-up.
      state_->stopping = true;
    }
    state_->changed.notify_all();
  }
  // A copy would share the state, and destroying either one would stop the thread for both.
  ModsQueue(const ModsQueue&) = delete;
  ModsQueue& operator=(const ModsQueue&) = delete;

  void post(Resolver resolver, std::function<CommandAnswer()> work) {
    {
      std::lock_guard lock(state_->mutex);
      state_->jobs.emplace_back(std::move(resolver), std::move(work));
    }
    state_->changed.notify_all();
  }

private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<Resolver, std::function<CommandAnswer()>>> jobs;
    bool stopping = false;
  };

  // The worker loop: it takes one job under the lock and runs it with the lock released, so post
  // never waits for a running job.
  static void run(State& state) {
    for (;;) {
      std::pair<Resolver, std::function<CommandAnswer()>> job;
      {
        std::unique_lock lock(state.mutex);
        state.changed.wait(lock, [&] { return state.stopping || !state.jobs.empty(); });
        // Tested before the queue is touched, so jobs still waiting at shutdown are dropped and
        // not drained.
        if (state.stopping) return;
        job = std::move(state.jobs.front());
        state.jobs.pop_front();
      }
      // A standard exception from a job rejects that job's call with its text and the loop goes
      // on, so one failing job does not hold up the ones behind it.
      try {
        job.first.answer(job.second());
      } catch (const std::exception& e) {
        job.first.reject(json::Value(std::string(e.what())));
      }
    }
  }

  std::shared_ptr<State> state_;
};

namespace {

// Checks the shape of a request without touching the disk. A confirmed request wraps another one
// and is checked by recursion, so it must hold an inner request. Requests for the whole root carry
// no ids and pass.
Result<void, RuntimeStatus> validate_mod_operation_request(const ModOperationRequest& request) {
  switch (request.kind) {
    case RequestKind::confirmed:
      RIDOD_TRY_VOID(validate_mod_operation_request(*request.inner));
      // Disabling replaces nothing, so a replace list that comes with it is refused: enabled=false
      // with replace {"a"} fails as "conflictChanged".
      if (request.inner->kind == RequestKind::set_enabled && !request.inner->enabled && !request.replace.empty()) {
        return fail(blocker_failure("conflictChanged", {}));
      }
      return ok;
    case RequestKind::install: return check_mod_id_list(request.mod_ids);
    case RequestKind::update:
    case RequestKind::set_enabled:
    case RequestKind::remove:
    // A single id is checked as a list of one, so it meets the same rules as the ids of an
    // install.
    case RequestKind::override_unverified: return check_mod_id_list({request.mod_id});
    default: return ok;
  }
}

// The name and the valid targets of a request, for its error report.
std::pair<std::string, std::vector<std::string>> describe_mod_operation(const ModOperationRequest& request) {
  // The name comes from the wrapped request, because "confirmed" alone does not say which
  // operation was asked; the targets below are taken from the outer one.
  const ModOperationRequest& r = request.kind == RequestKind::confirmed && request.inner ? *request.inner : request;
  std::string name = "mods.reconcile";
  switch (r.kind) {
    case RequestKind::install: name = "mods.install"; break;
    case RequestKind::update: name = "mods.update"; break;
    case RequestKind::set_enabled: name = r.enabled ? "mods.enable" : "mods.disable"; break;
    case RequestKind::remove:
    case RequestKind::remove_all: name = "mods.remove"; break;
    case RequestKind::disable_all: name = "mods.disable"; break;
    case RequestKind::override_unverified: name = "mods.enable"; break;
    default: break;
  }
  std::vector<std::string> targets;
  for (const auto& id : request_targets(request)) {
    // The request may have failed because of its ids, so each is tested again here and bad ones
    // are left out of the report, which names at most 1000.
    if (targets.size() < 1000 && content_rules::is_valid_mod_id(id)) targets.push_back(id);
  }
  return {name, targets};
}

// Refusals the player answers, and those the rules foresee (a mod that asks
// for a newer program is refused as the catalogue says, not by a fault of
// this one), go to no error report.
bool is_unreported_reason(std::string_view reason) {
  for (const auto word : {"consent", "conflict", "cancelled", "conflictChanged", "cascadeRequired", "dependencyDisabled",
                          "needsLanternhallUpdate"}) {
    if (reason == word) return true;
  }
  return false;
}

// The shared body of the seven operation commands; `op_id` was made when
// the call's arguments were read.
CommandAnswer run_mods_command(const Services& services, const std::string& game, const std::string& root,
                               const ModOperationRequest& request, const std::string& op_id) {
  // What the operation logs may name a path under the root.
  if (services->remember_root) services->remember_root(root);
  // Gathering the checks and the execution in one result lets a refused request and a failed
  // operation pass through the same reporting and answering below.
  auto answered = [&]() -> OperationResult {
    auto fail_with = [&](const RuntimeStatus& status) -> OperationResult {
      auto error = community_mods::build_mod_operation_error(status);
      error.op_id = op_id;
      return fail(std::move(error));
    };
    // The request is checked before the root, so when both are wrong the caller hears about the
    // request.
    if (auto valid = validate_mod_operation_request(request); !valid) return fail_with(valid.error());
    auto path = check_mods_game_root(game, root);
    if (!path) return fail_with(path.error());
    // The operation gets the same id that the failures above carry, so the caller sees one id
    // whichever step fails.
    return execute_community_mod_operation(*services, game, *path, op_id, request);
  }();
  if (!answered && services->report && !is_unreported_reason(answered.error().reason)) {
    auto [name, targets] = describe_mod_operation(request);
    std::string joined;
    // The comma goes before every id but the first: "a" then "b" gives "a,b", and no targets give
    // an empty text.
    for (const auto& id : targets) joined += (joined.empty() ? "" : ",") + id;
    // Reports the root as the caller sent it, since a failure may come before there is a checked
    // path.
    services->report(name, answered.error().reason, "Mod 操作失败 id=" + joined, game, root);
  }
  return answer_result(answered);
}

struct GameRoot {
  std::string game;
  std::string root;
};

// Stops at the first argument that cannot be read and hands back its error, ready to reject the
// call with.
Result<GameRoot, json::Value> read_game_root(const CommandCall& call) {
  auto game = shell::command_argument<std::string>(call, "game");
  if (!game) return fail(std::move(game).error());
  auto root = shell::command_argument<std::string>(call, "root");
  if (!root) return fail(std::move(root).error());
  return GameRoot{std::move(*game), std::move(*root)};
}

using RequestReader = std::function<Result<ModOperationRequest, json::Value>(const CommandCall&)>;

// A list left out counts as empty, but one the reader cannot accept still fails the call.
Result<std::vector<std::string>, json::Value> optional_list(const CommandCall& call, std::string_view key) {
  auto list = shell::command_argument<std::optional<std::vector<std::string>>>(call, key);
  if (!list) return fail(std::move(list).error());
  return list->value_or(std::vector<std::string>{});
}

}  // namespace

// Only the runtime's address is kept. The queue is shared by copies of the state and stops when
// the last owner lets go of it.
std::shared_ptr<const ModsCommandState> make_mods_command_state(Services services, async::Runtime& runtime) {
  return std::make_shared<const ModsCommandState>(
      ModsCommandState{std::move(services), std::make_shared<ModsQueue>(), &runtime});
}

namespace {

// Reads the game and root, then the request, makes the call's operation id
// and queues the operation; a missing or mistyped argument fails the call
// before anything waits.
void queue_mods_operation(const ModsCommandState& state, CommandCall call, const RequestReader& read) {
  auto where = read_game_root(call);
  if (!where) return call.resolver.reject(where.error());
  auto request = read(call);
  if (!request) return call.resolver.reject(request.error());
  // The job runs later on another thread, so it copies what it needs and keeps no reference to the
  // call or the state. The id is made here, when the job is queued, not when it starts.
  state.queue->post(call.resolver, [services = state.services, where = *where, request = *request,
                                    op_id = make_mod_operation_id()] {
    return run_mods_command(services, where.game, where.root, request, op_id);
  });
}

// The result is wrapped as confirmed even when no replace list was sent; the id itself is checked
// later, on the queue's thread.
Result<ModOperationRequest, json::Value> read_single_mod_request(const CommandCall& call, RequestKind kind) {
  auto id = shell::command_argument<std::string>(call, "modId");
  if (!id) return fail(std::move(id).error());
  auto replace = optional_list(call, "replace");
  if (!replace) return fail(std::move(replace).error());
  ModOperationRequest inner;
  inner.kind = kind;
  inner.mod_id = std::move(*id);
  return confirmed_request(std::move(inner), std::move(*replace));
}

// Builds a reader that cannot fail and looks at no arguments, for operations that need only the
// game and root read before it.
RequestReader whole_root_request(RequestKind kind) {
  return [kind](const CommandCall&) -> Result<ModOperationRequest, json::Value> {
    ModOperationRequest request;
    request.kind = kind;
    return request;
  };
}

// The status of a root, once the operation slot is free and "@game-runtime"
// is registered with the tools' install registry for the read.
CommandAnswer read_mods_status(const Services& services, const GameRoot& where, const std::string& op_id) {
  auto path = check_mods_game_root(where.game, where.root);
  if (!path) return reject_status(op_id, path.error());
  // Declared before the registration on purpose: locals go in reverse order, so the registration
  // is dropped while the slot is still held, also on the early return.
  auto slot = mod_operation_slot().wait();
  std::shared_ptr<void> registration;
  // The hook is optional; without it the status is computed with no registration.
  if (services->register_game_runtime) {
    auto registered = services->register_game_runtime();
    if (!registered) return reject_status(op_id, classify_failure_owned_text(registered.error()));
    registration = std::move(*registered);
  }
  return answer_result(compute_mods_status(*services, where.game, *path, op_id));
}

// The root's failure record goes only when it is the asked operation's, and
// never while an operation runs.
CommandAnswer dismiss_mods_failure(const Services& services, const GameRoot& where, const std::string& asked) {
  // This id names the dismissal call itself in its answers; `asked` is the id of the failed
  // operation.
  const auto op_id = make_mod_operation_id();
  auto path = check_mods_game_root(where.game, where.root);
  if (!path) return reject_status(op_id, path.error());
  // Taken without waiting and held until the function returns, so no operation can start while the
  // record is being removed.
  auto slot = mod_operation_slot().try_take();
  if (!slot) return reject_status(op_id, classify_failure_text(operation_busy_text));
  auto data = services->data_folder();
  if (!data) return reject_status(op_id, classify_failure_owned_text("获取应用数据目录失败: " + data.error()));
  bool dismissed = false;
  {
    // Reading, comparing and removing happen under one lock; otherwise a newer failure could be
    // written in between and be deleted in place of the one asked for.
    std::lock_guard lock(community_mods::mods_failure_lock());
    auto record = community_mods::read_mods_failure_record(*data, where.game, *path);
    if (!record) return reject_status(op_id, record.error());
    // The outer level says the read worked, the inner one that a record exists. No record, or one
    // of another operation, is no failure: asked "A" with "B" on disk keeps the file and answers
    // dismissed=false.
    if (*record && (*record)->op_id == asked) {
      auto file = community_mods::mods_failure_record_path(*data, where.game, *path);
      if (!file) return reject_status(op_id, file.error());
      if (auto removed = fs::remove_file_checked(*file); !removed) return reject_status(op_id, removed.error());
      dismissed = true;
    }
  }
  // Sent after the lock is released and only when a record was removed. The result of emit is
  // dropped, since the record is already gone and the dismissal stands.
  if (dismissed && services->emit) {
    (void)services->emit("game-files-changed", json::Value(json::Object{{"game", json::Value(where.game)},
                                                                        {"root", json::Value(where.root)}}));
  }
  return json::Value(community_mods::write_mod_failure_dismissal(op_id, dismissed));
}

}  // namespace

void answer_mods_install(const ModsCommandState& state, CommandCall call) {
  queue_mods_operation(state, std::move(call), [](const CommandCall& c) -> Result<ModOperationRequest, json::Value> {
    auto ids = shell::command_argument<std::vector<std::string>>(c, "modIds");
    if (!ids) return fail(std::move(ids).error());
    // Required here, unlike in the single-mod requests: an install without "replace" fails the
    // call.
    auto replace = shell::command_argument<std::vector<std::string>>(c, "replace");
    if (!replace) return fail(std::move(replace).error());
    ModOperationRequest inner;
    inner.kind = RequestKind::install;
    inner.mod_ids = std::move(*ids);
    return confirmed_request(std::move(inner), std::move(*replace));
  });
}

void answer_mods_update(const ModsCommandState& state, CommandCall call) {
  queue_mods_operation(state, std::move(call),
                       [](const CommandCall& c) { return read_single_mod_request(c, RequestKind::update); });
}

void answer_mods_override_unverified(const ModsCommandState& state, CommandCall call) {
  queue_mods_operation(state, std::move(call), [](const CommandCall& c) {
    return read_single_mod_request(c, RequestKind::override_unverified);
  });
}

void answer_mods_set_enabled(const ModsCommandState& state, CommandCall call) {
  queue_mods_operation(state, std::move(call), [](const CommandCall& c) -> Result<ModOperationRequest, json::Value> {
    auto id = shell::command_argument<std::string>(c, "modId");
    if (!id) return fail(std::move(id).error());
    auto enabled = shell::command_argument<bool>(c, "enabled");
    if (!enabled) return fail(std::move(enabled).error());
    // An absent cascade is passed on as absent, which keeps it apart from an explicit false.
    auto cascade = shell::command_argument<std::optional<bool>>(c, "cascade");
    if (!cascade) return fail(std::move(cascade).error());
    auto replace = shell::command_argument<std::vector<std::string>>(c, "replace");
    if (!replace) return fail(std::move(replace).error());
    ModOperationRequest inner;
    inner.kind = RequestKind::set_enabled;
    inner.mod_id = std::move(*id);
    inner.enabled = *enabled;
    inner.cascade = *cascade;
    // Enabling is always confirmed, and a plain disable goes unwrapped. A disable that names
    // replacements is wrapped too, so that the list reaches validate_mod_operation_request and is
    // refused there; returned bare, the list would be lost silently.
    if (*enabled || !replace->empty()) return confirmed_request(std::move(inner), std::move(*replace));
    return inner;
  });
}

// Takes no replace list and is not wrapped as confirmed; only the cascade choice goes with the id.
void answer_mods_remove(const ModsCommandState& state, CommandCall call) {
  queue_mods_operation(state, std::move(call), [](const CommandCall& c) -> Result<ModOperationRequest, json::Value> {
    auto id = shell::command_argument<std::string>(c, "modId");
    if (!id) return fail(std::move(id).error());
    auto cascade = shell::command_argument<std::optional<bool>>(c, "cascade");
    if (!cascade) return fail(std::move(cascade).error());
    ModOperationRequest request;
    request.kind = RequestKind::remove;
    request.mod_id = std::move(*id);
    request.cascade = *cascade;
    return request;
  });
}

void answer_mods_remove_all(const ModsCommandState& state, CommandCall call) {
  queue_mods_operation(state, std::move(call), whole_root_request(RequestKind::remove_all));
}

void answer_mods_disable_all(const ModsCommandState& state, CommandCall call) {
  queue_mods_operation(state, std::move(call), whole_root_request(RequestKind::disable_all));
}

// Shares the queue with the operations, so a status asked after an install waits for it and then
// reads what it left.
void answer_mods_status(const ModsCommandState& state, CommandCall call) {
  auto where = read_game_root(call);
  if (!where) return call.resolver.reject(where.error());
  state.queue->post(call.resolver, [services = state.services, where = *where, op_id = make_mod_operation_id()] {
    return read_mods_status(services, where, op_id);
  });
}

void answer_mods_dismiss_failure(const ModsCommandState& state, CommandCall call) {
  auto where = read_game_root(call);
  if (!where) return call.resolver.reject(where.error());
  auto asked = shell::command_argument<std::string>(call, "opId");
  if (!asked) return call.resolver.reject(asked.error());
  // Runs on the pool and not in the queue: queued, it would wait behind the running operation and
  // not be refused as busy.
  start_blocking(*state.runtime, call.resolver, [services = state.services, where = *where, asked = *asked] {
    return dismiss_mods_failure(services, where, asked);
  });
}

void answer_mods_legacy_pbz_count(const ModsCommandState& state, CommandCall call) {
  start_blocking(*state.runtime, call.resolver, [services = state.services]() -> CommandAnswer {
    auto data = services->data_folder();
    if (!data) return json::Value(nullptr);
    bool failed = false;
    // A count of 0 alone is ambiguous, so the flag decides: 0 with failed set answers null, 0
    // without it answers 0.
    const auto count = count_legacy_pbz_mods_or_zero(*data, failed);
    if (failed) return json::Value(nullptr);
    return json::Value(count);
  });
}

}  // namespace ridod::mod_operations

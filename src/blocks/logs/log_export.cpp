/*
 * Runs one log export from the page's request to the written package. run_log_export_request asks
 * the store first, which either has a finished answer, joins the caller to a running export or
 * hands over a registration for new work. New work collects the logs under a shared install lock,
 * releases it, shows the save dialog, then builds and writes the package. Because the dialog can
 * stay open for long, the caller's admission and the install context are checked again before the
 * write, and the store accepts the result only after it.
 */
#include "blocks/logs/log_export.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>

#include "blocks/foundation/game_diagnostics.hpp"
#include "blocks/foundation/in_flight_wait.hpp"
#include "blocks/logs/export_target.hpp"
#include "blocks/logs/log_collection.hpp"
#include "blocks/logs/run_records.hpp"
#include "core/fs/path_safety.hpp"

namespace ridod::blocks::logs {

json::Value write_log_export_answer(const LogExportAnswer& answer) {
  json::Object object;
  object.insert_or_assign("fileCount", json::Value(answer.file_count));
  object.insert_or_assign("size", json::Value(answer.size));
  return json::Value(std::move(object));
}

namespace {

LogExportAnswer answer_of(const payload::TaskFileSummary& state) { return LogExportAnswer{state.file_count, state.size}; }

// The chosen target: a path, absolute, ending in ".zip" in any letter case,
// with no link on its way.
Result<std::filesystem::path, TaskError> checked_target(const SaveDialogChoice& choice) {
  if (choice.kind != SaveDialogChoice::Kind::path || choice.text.empty()) return fail(TaskError::invalid_params);
  std::filesystem::path target(choice.text);
  if (!target.is_absolute()) return fail(TaskError::invalid_params);
  const std::string extension = target.extension().string();
  // The extension includes its dot, so a lone "." is refused by the size test and "game.ZIP" is
  // compared as "ZIP".
  if (extension.size() < 2 || !is_zip_extension(std::string_view(extension).substr(1))) {
    return fail(TaskError::invalid_params);
  }
  if (!fs::refuse_link_or_reparse_path(target)) return fail(TaskError::not_permitted);
  return target;
}

// Steps after the store registered the request. Dropping `registration` on
// any early return releases it: no row is written and joiners are told
// unavailable.
Result<LogExportAnswer, TaskError> export_registered(const LogExportServices& services, const LogExportRequest& request,
                                                     LogExportStore::Registration registration) {
  const BlockCaller& caller = request.caller;
  const Scope& scope = caller.binding.scope;
  if (!services.named_locks) return fail(TaskError::unavailable);
  if (!scope.install) return fail(TaskError::invalid_params);
  // Shared: exports of one install run together, but not beside an
  // operation that holds the install exclusively. Held while the install's
  // files are read, never while the save dialog waits for the user.
  auto lock = async::try_lock_named_shared(*services.named_locks, scope.game, *scope.install);
  if (!lock) return fail(payload::task_error_from_lock(lock.error()));
  // Wrapped in an optional so that the lock can be released in the middle of the function; an
  // early return before that releases it as well.
  std::optional<async::NamedSharedGuard> reading(std::move(*lock));

  if (!caller.admission(true)) return fail(TaskError::unavailable);
  auto context = resolve_log_install_context(services.lookups, scope);
  if (!context) return fail(context.error());
  // The install may have changed between the call's arrival and this point, so the context is
  // resolved anew under the lock and must equal the captured one.
  if (!same_log_install_context(*context, request.captured_context)) return fail(TaskError::unavailable);

  auto run = find_install_run(*context, scope, request.launch_operation_id);
  // A request that names a launch whose run is not found gets no folder search, so unrelated files
  // are not exported in its name. A request without a launch id may search folders even when no
  // run exists.
  const bool folder_search = run.has_value() || !request.launch_operation_id;
  auto collected = collect_game_logs_redacted(*context, run, folder_search);
  reading.reset();
  // An exit code alone is worth exporting, since the summary can still carry its diagnosis; with
  // neither logs nor a code the export ends before the dialog opens.
  if (collected.files.empty() && !collected.view.exit_code) return fail(TaskError::unavailable);

  auto summary = render_game_diagnostics_summary(collected.view);
  if (!summary) return fail(TaskError::failed);

  // Asked again so that a caller that lost its admission during the collection does not get a
  // dialog.
  if (!caller.admission(true)) return fail(TaskError::unavailable);
  if (!services.save_dialog) return fail(TaskError::unavailable);
  auto choice = services.save_dialog(SaveDialogRequest{std::string(save_dialog_title), std::string(save_dialog_file_name),
                                                       std::string(save_dialog_filter_name),
                                                       std::string(save_dialog_filter_extension)});
  if (!choice) return fail(TaskError::cancelled);
  auto target = checked_target(*choice);
  if (!target) return fail(target.error());
  // The state of the target seen here is handed to the writer further down, together with the
  // path.
  auto at_dialog = check_export_target(*target);
  if (!at_dialog) return fail(at_dialog.error());

  auto package = build_game_diagnostics_package(std::move(collected.files), std::move(*summary));
  if (!package) return fail(TaskError::failed);

  ExportWriteHooks hooks;
  // Compares with the context the logs were collected from. The hook captures locals by reference,
  // so it must not be kept beyond this function.
  hooks.still_current = [&]() -> Result<void, TaskError> {
    if (!caller.admission(true)) return fail(TaskError::unavailable);
    auto again = resolve_log_install_context(services.lookups, scope);
    if (!again || !same_log_install_context(*again, *context)) return fail(TaskError::unavailable);
    return ok;
  };
  const std::string_view bytes(reinterpret_cast<const char*>(package->zip.data()), package->zip.size());
  RIDOD_TRY_VOID(write_log_file_atomically(*target, *at_dialog, bytes, hooks));

  payload::TaskFileSummary state{"succeeded", package->file_count, static_cast<std::uint64_t>(package->zip.size())};
  // Accepting consumes the registration and comes after the write, so a failed write leaves no row
  // behind.
  auto accepted = services.store->accept(std::move(registration), caller, json::Value(), std::move(state));
  if (!accepted) return fail(accepted.error());
  return answer_of(accepted->state);
}

using InFlightAnswer = Result<payload::Snapshot<payload::TaskFileSummary>, TaskError>;

// The caller and the joined request are taken by value because the coroutine outlives the call
// that creates it. The out reference must stay valid until the coroutine ends, which
// wait_for_in_flight ensures by running the context to its end.
asio::awaitable<void> wait_into(BlockCaller caller, JoinedInFlight<payload::TaskFileSummary> joined,
                                std::optional<InFlightAnswer>& out) {
  auto waited = wait_in_flight_outcome<payload::TaskFileSummary>(std::move(caller), std::move(joined));
  auto answer = co_await std::move(waited);
  out.emplace(std::move(answer));
}

// A repeated request of the same page while the first is still running:
// its answer is whatever became of the first one. The wait runs on a
// context of this thread, which the body already blocks.
Result<LogExportAnswer, TaskError> wait_for_in_flight(const BlockCaller& caller,
                                                      JoinedInFlight<payload::TaskFileSummary> joined) {
  asio::io_context io;
  std::optional<InFlightAnswer> answer;
  asio::co_spawn(io, wait_into(caller, std::move(joined), answer), asio::detached);
  io.run();
  // Still empty when the context ran out of work before the wait delivered an outcome.
  if (!answer) return fail(TaskError::unavailable);
  if (!*answer) return fail(answer->error());
  return answer_of((*answer)->state);
}

}  // namespace

// A malformed launch id is refused before the store is asked, so it never registers a request.
Result<LogExportAnswer, TaskError> run_log_export_request(const LogExportServices& services,
                                                          const LogExportRequest& request) {
  if (request.launch_operation_id && !is_launch_operation_id(*request.launch_operation_id)) {
    return fail(TaskError::invalid_params);
  }
  if (!services.store) return fail(TaskError::unavailable);
  // The launch id, or null without one, goes to the store beside the request id as a description
  // of what was asked.
  json::Value fingerprint =
      request.launch_operation_id ? json::Value(*request.launch_operation_id) : json::Value();
  auto started = services.store->start_or_join(request.caller, request.request_id, "", std::move(fingerprint));
  if (!started) return fail(started.error());
  // Index 1 is a finished export answered from its stored summary, index 2 one still running, and
  // index 0 a new registration that is moved into the export.
  switch (started->index()) {
    case 1:
      return answer_of(std::get<1>(*started).state);
    case 2:
      return wait_for_in_flight(request.caller, std::get<2>(std::move(*started)));
    default:
      return export_registered(services, request, std::get<0>(std::move(*started)));
  }
}

}  // namespace ridod::blocks::logs

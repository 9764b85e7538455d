/*
 * Answers one logs request of a game page, from the JSON form to the JSON answer.
 * dispatch_logs_block_call reads the request, checks it against the page, gets an admission, takes
 * the install's slot, resolves the install context and then branches on the request type. The slot
 * comes before the context, so the install is looked up while the slot is held. A performance
 * request also resolves the context before its wait and again after its work, and many of its dead
 * ends give a null answer instead of an error. Successful answers that carry results leave through
 * answer_if_admitted.
 */
#include "blocks/logs/logs_host.hpp"

#include "blocks/logs/run_registry.hpp"

#include <algorithm>

#include "blocks/logs/log_collection.hpp"
#include "blocks/logs/performance.hpp"
#include "blocks/logs/run_records.hpp"
#include "core/async/named_locks.hpp"
#include "platform/fs.hpp"

namespace ridod::blocks::logs {
namespace {

constexpr std::size_t logs_install_id_max_bytes = 128;

// True for an empty text as well; the caller's length check rules that out.
bool is_hex_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The reference points into call, so it is valid only as long as call lives. Every alternative of
// the variant must have an install_id for this to compile.
const std::string& request_install_id(const LogsCall& call) {
  return std::visit([](const auto& args) -> const std::string& { return args.install_id; }, call.call);
}

PermissionGroup group_of(const LogsCall& call) {
  return std::holds_alternative<LogsExport>(call.call) ? PermissionGroup::logs : PermissionGroup::logs_read;
}

TaskError slot_error(async::LockError error) {
  return error == async::LockError::busy ? TaskError::busy : TaskError::failed;
}

// The last gate before an answer leaves. An admission without a still_admitted function counts as
// withdrawn, so the finished answer is dropped.
Result<json::Value, TaskError> answer_if_admitted(const LogsAdmission& admission, json::Value answer) {
  if (!admission.still_admitted || !admission.still_admitted()) return fail(TaskError::unavailable);
  return answer;
}

}  // namespace

const json::RecordForm<LogsRead>& json_record(json::Tag<LogsRead>) {
  static const auto declared = json::RecordForm<LogsRead>("Read")
                                   .field("install_id", &LogsRead::install_id)
                                   .field("launch_operation_id", &LogsRead::launch_operation_id);
  return declared;
}
const json::RecordForm<LogsPerformance>& json_record(json::Tag<LogsPerformance>) {
  static const auto declared = json::RecordForm<LogsPerformance>("Performance")
                                   .field("install_id", &LogsPerformance::install_id)
                                   .field("launch_operation_id", &LogsPerformance::launch_operation_id);
  return declared;
}
const json::RecordForm<LogsOpen>& json_record(json::Tag<LogsOpen>) {
  static const auto declared = json::RecordForm<LogsOpen>("Open")
                                   .field("install_id", &LogsOpen::install_id)
                                   .field("source_id", &LogsOpen::source_id);
  return declared;
}
const json::RecordForm<LogsExport>& json_record(json::Tag<LogsExport>) {
  static const auto declared = json::RecordForm<LogsExport>("Export")
                                   .field("install_id", &LogsExport::install_id)
                                   .field("launch_operation_id", &LogsExport::launch_operation_id)
                                   .field("request_id", &LogsExport::request_id);
  return declared;
}
// The four names stand in the same order as the alternatives of LogsCall::call; keep both lists in
// step when adding a request.
const json::AdjacentForm<LogsCall>& json_adjacent(json::Tag<LogsCall>) {
  static const json::AdjacentForm<LogsCall> declared(
      "Call", &LogsCall::call, {"logs.read", "logs.performance", "logs.open", "logs.export"});
  return declared;
}

bool logs_supported_for_game(std::string_view game_key) { return game_key == "pbz" || game_key == "gta6"; }

// An id that is present but empty is invalid, since its size is 0 and not 32. Digits of either
// case pass.
bool is_valid_launch_operation_id(const std::optional<std::string>& id) {
  return !id || (id->size() == 32 && is_hex_text(*id));
}

Result<json::Value, TaskError> dispatch_logs_block_call(const LogsBlockHost& host, const LogsPageCall& page,
                                                        const json::Value& request) {
  auto read = json::from_value<LogsCall>(request);
  if (!read) return fail(TaskError::invalid_params);
  if (page.install_id.empty() || page.install_id.size() > logs_install_id_max_bytes) {
    return fail(TaskError::invalid_params);
  }
  const bool performance = std::holds_alternative<LogsPerformance>(read->call);
  // Compared before the gate runs, so a request for another install never reaches page.admit.
  if (request_install_id(*read) != page.install_id) {
    if (performance) return json::Value();
    return fail(TaskError::not_permitted);
  }
  if (!page.admit) return fail(TaskError::unavailable);
  auto admission = page.admit(group_of(*read));
  if (!admission) return fail(admission.error());
  if (!logs_supported_for_game(admission->game_key)) return fail(TaskError::not_permitted);
  // A performance answer is of a finished run: wait (briefly) for the named
  // run to end, and answer only if the install is the same one before the
  // wait, after the slot is taken and after the work.
  std::optional<LogInstallContext> before;
  // The wait comes before the slot is taken. Held during the wait, the slot would turn away other
  // requests for the same install as busy.
  if (performance) {
    const auto& args = std::get<LogsPerformance>(read->call);
    if (args.launch_operation_id.empty()) return fail(TaskError::invalid_params);
    if (admission->game_key != "gta6") return json::Value();
    auto resolved = resolve_log_install_context(host.services.lookups, admission->caller.binding.scope);
    if (!resolved) return json::Value();
    wait_for_run_to_finish(run_evidence_dir(host.services.lookups.data_folder, admission->caller.binding.scope.account,
                                            "gta6", page.install_id),
                           args.launch_operation_id, host.run_finish_wait);
    // The page may have been closed or replaced during the wait, so it is checked again before the
    // slot is touched.
    if (!admission->still_admitted || !admission->still_admitted()) return fail(TaskError::unavailable);
    before = std::move(*resolved);
  }
  if (!host.services.named_locks) return fail(TaskError::unavailable);
  // Optional so that the export branch can give the slot up early; the other branches hold it
  // until they return.
  std::optional<async::NamedExclusiveGuard> slot_guard;
  {
    auto slot = async::try_lock_named_exclusive(*host.services.named_locks, admission->game_key, page.install_id);
    if (!slot) return fail(slot_error(slot.error()));
    slot_guard.emplace(std::move(*slot));
  }

  const Scope& scope = admission->caller.binding.scope;
  auto context = resolve_log_install_context(host.services.lookups, scope);
  if (!context) {
    if (performance) return json::Value();
    return fail(context.error());
  }
  // A game whose description declares no log sources is not served either.
  if (context->log_sources.empty()) return fail(TaskError::not_permitted);

  if (const auto* args = std::get_if<LogsRead>(&read->call)) {
    if (!is_valid_launch_operation_id(args->launch_operation_id)) return fail(TaskError::invalid_params);
    const auto run = find_install_run(*context, scope, args->launch_operation_id);
    // False only when the request names a run and find_install_run gave none. With no id named,
    // the search stays on even when there is no latest run.
    const bool folder_search = run.has_value() || !args->launch_operation_id;
    const auto collected = collect_game_logs_redacted(*context, run, folder_search);
    auto value = json::to_value(collected.view);
    if (!value) return fail(TaskError::failed);
    return answer_if_admitted(*admission, std::move(*value));
  }
  if (const auto* args = std::get_if<LogsPerformance>(&read->call)) {
    // Covers the time from before the wait until the slot was taken: if the install, its paths,
    // description or save scope changed, the answer is null. The comparison after the work covers
    // the rest.
    if (!before || !same_log_install_context(*before, *context)) return json::Value();
    const auto run = find_install_run(*context, scope, std::optional<std::string>(args->launch_operation_id));
    if (!run) return json::Value();
    auto view = performance_for_run(context->log_sources, *run);
    // Kept only when the install still resolves to the same context.
    if (view) {
      auto after = resolve_log_install_context(host.services.lookups, scope);
      if (!after || !same_log_install_context(*context, *after)) view.reset();
    }
    return answer_if_admitted(*admission, view ? write_performance_view(*view) : json::Value());
  }
  if (const auto* args = std::get_if<LogsOpen>(&read->call)) {
    std::optional<std::filesystem::path> folder;
    for (const auto& source : context->log_sources) {
      // With a source_id only that source counts; without one, the first source in list order that
      // has an existing folder wins.
      if (args->source_id && source.sourceId != *args->source_id) continue;
      auto found = find_log_source_folder(*context, source);
      if (!found) continue;
      // The path found must lead to a directory now; a file or a failed status moves the search on
      // to the next source.
      auto status = platform::metadata_follow(*found);
      if (status && status->is_directory()) {
        folder = std::move(found);
        break;
      }
    }
    if (!folder) return fail(TaskError::unavailable);
    // Opening a folder cannot be undone, so admission is checked before it and not only before the
    // answer.
    if (!admission->still_admitted || !admission->still_admitted()) return fail(TaskError::unavailable);
    if (!host.open_folder) return fail(TaskError::failed);
    if (auto opened = host.open_folder(*folder); !opened) return fail(TaskError::failed);
    return answer_if_admitted(*admission, json::Value(json::Object{}));
  }
  const auto& args = std::get<LogsExport>(read->call);
  // The export takes the slot itself.
  slot_guard.reset();
  // The export gets the context resolved while the slot was still held, along with the caller from
  // the admission.
  LogExportRequest export_request{args.install_id, args.request_id, args.launch_operation_id, admission->caller,
                                  *context};
  auto exported = run_log_export_request(host.services, export_request);
  if (!exported) return fail(exported.error());
  return answer_if_admitted(*admission, write_log_export_answer(*exported));
}

}  // namespace ridod::blocks::logs

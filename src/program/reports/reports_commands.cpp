/*
 * Connects the page's report and localization-record commands to the functions that do the work.
 * Arguments are read before anything is queued, so a bad one is rejected without a job. The work
 * is then posted to the blocking pool, and the job answers through its own copy of the resolver.
 * Reading the report settings is the exception, answered directly without the pool. Report
 * commands look up the installed reports state anew for each call, and record jobs resolve their
 * folder anew in the same way.
 */
#include "program/reports/reports_commands.hpp"

#include <asio/post.hpp>

#include <chrono>

#include "commands/record/localization_records.hpp"
#include "commands/reports/capture.hpp"
#include "commands/reports/reports_state.hpp"
#include "core/fs/data_dirs.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::program {
using shell::CommandAnswer;
using shell::CommandCall;
using shell::Resolver;
using shell::Dispatcher;
using shell::command_argument;
namespace {

// The get and set commands both answer through here, so the page sees one shape for the settings.
json::Value settings_value(const reports::Settings& settings) {
  json::Object object;
  object.insert_or_assign("enabled", json::Value(settings.enabled));
  object.insert_or_assign("available", json::Value(settings.available));
  return json::Value(std::move(object));
}

// The roaming data folder, created when missing.
Result<std::filesystem::path, std::string> records_folder() {
  // Runs at the start of each record job, reads included, so even a listing creates the folder on
  // a first run.
  auto roaming = fs::resolve_roaming_data_dir();
  if (!roaming) return fail("获取应用数据目录失败: " + roaming.error().display());
  if (auto made = platform::make_directories(*roaming); !made) {
    return fail("创建数据目录失败: " + made.error().display());
  }
  return std::move(*roaming);
}

json::Value record_value(const records::LocalizationRecord& record) {
  return json::to_value(record).value();
}

// Reads the four numbers that pick out one variant and stops at the first that fails: with both
// `platformId` and `fontId` unusable, the page hears of `platformId` only. The error is already a
// JSON value, so callers pass it to `reject` as it is.
Result<records::VariantIds, json::Value> variant_ids(const CommandCall& call) {
  auto region = command_argument<std::int64_t>(call, "serverRegionId");
  if (!region) return fail(region.error());
  auto platform_id = command_argument<std::int64_t>(call, "platformId");
  if (!platform_id) return fail(platform_id.error());
  auto language = command_argument<std::int64_t>(call, "languageId");
  if (!language) return fail(language.error());
  auto font = command_argument<std::int64_t>(call, "fontId");
  if (!font) return fail(font.error());
  return records::VariantIds{*region, *platform_id, *language, *font};
}

// Runs `work` in the blocking pool and answers its result.
template <class Work>
void answer_in_pool(async::Runtime& runtime, const Resolver& resolver, Work work) {
  // The resolver is copied into the job because the command handler has usually returned by the
  // time the job runs. `work` must own what it uses for the same reason, so the callers capture
  // argument values rather than references.
  asio::post(runtime.blocking_executor(), [resolver, work = std::move(work)] {
    Result<json::Value, std::string> answer = work();
    // The early return keeps the answer single: a job that resolved does not go on to reject.
    if (answer) return resolver.resolve(std::move(*answer));
    resolver.reject(json::Value(answer.error()));
  });
}

std::int64_t unix_seconds_now() {
  using namespace std::chrono;
  // The cast drops the fraction: 1700000000.9 seconds gives 1700000000. This is wall time, so it
  // can step back when the system clock is set.
  return duration_cast<seconds>(platform::wall_now().time_since_epoch()).count();
}

// The handlers hold `runtime` by reference, so it must outlive the commands registered here. A
// refused name does not stop the later ones from being tried; it only turns the result false.
bool register_record_commands(Dispatcher& d, async::Runtime& runtime) {
  bool all = true;
  all &= d.register_deferred_command("list_localization_records", [&runtime](CommandCall call) {
    auto game = command_argument<std::string>(call, "gameKey");
    if (!game) return call.resolver.reject(game.error());
    answer_in_pool(runtime, call.resolver, [game = *game]() -> Result<json::Value, std::string> {
      // On failure `RIDOD_TRY` leaves the lambda with the error, and `answer_in_pool` turns that
      // text into the rejection.
      const auto folder = RIDOD_TRY(records_folder());
      const auto list = RIDOD_TRY(records::list_localization_records(folder, game));
      // An empty list resolves with an empty array, whereas the single-record lookups below answer
      // no match with an empty JSON value.
      json::Array out;
      for (const auto& record : list) out.push_back(record_value(record));
      return json::Value(std::move(out));
    });
  });
  all &= d.register_deferred_command("find_localization_record_by_path", [&runtime](CommandCall call) {
    auto game = command_argument<std::string>(call, "gameKey");
    if (!game) return call.resolver.reject(game.error());
    auto path = command_argument<std::string>(call, "installPath");
    if (!path) return call.resolver.reject(path.error());
    answer_in_pool(runtime, call.resolver, [game = *game, path = *path]() -> Result<json::Value, std::string> {
      const auto folder = RIDOD_TRY(records_folder());
      const auto found = RIDOD_TRY(records::find_localization_record_by_path(folder, game, path));
      // No match is not a failure: the call resolves, and only a folder or lookup error rejects
      // it.
      return found ? record_value(*found) : json::Value();
    });
  });
  all &= d.register_deferred_command("get_localization_record", [&runtime](CommandCall call) {
    auto game = command_argument<std::string>(call, "gameKey");
    if (!game) return call.resolver.reject(game.error());
    auto ids = variant_ids(call);
    if (!ids) return call.resolver.reject(ids.error());
    answer_in_pool(runtime, call.resolver, [game = *game, ids = *ids]() -> Result<json::Value, std::string> {
      const auto folder = RIDOD_TRY(records_folder());
      const auto found = RIDOD_TRY(records::get_localization_record(folder, game, ids));
      return found ? record_value(*found) : json::Value();
    });
  });
  all &= d.register_deferred_command("save_localization_record", [&runtime](CommandCall call) {
    auto game = command_argument<std::string>(call, "gameKey");
    if (!game) return call.resolver.reject(game.error());
    auto ids = variant_ids(call);
    if (!ids) return call.resolver.reject(ids.error());
    auto version = command_argument<std::string>(call, "version");
    if (!version) return call.resolver.reject(version.error());
    auto path = command_argument<std::string>(call, "installPath");
    if (!path) return call.resolver.reject(path.error());
    auto release = command_argument<std::int64_t>(call, "releaseAt");
    if (!release) return call.resolver.reject(release.error());
    // The method is optional in the saved variant, but an argument that cannot be read still
    // rejects the call.
    auto method = command_argument<std::optional<std::string>>(call, "method");
    if (!method) return call.resolver.reject(method.error());
    // The strings are moved because the handler needs them no more; the job then owns the whole
    // variant.
    records::SavedVariant saved{*ids, std::move(*version), std::move(*path), *release, std::move(*method)};
    answer_in_pool(runtime, call.resolver, [game = *game, saved = std::move(saved)]() -> Result<json::Value, std::string> {
      const auto folder = RIDOD_TRY(records_folder());
      // The time is taken when the job runs, not when the command arrives: a save received at
      // second 100 that waits in the pool until 103 is stamped 103.
      RIDOD_TRY_VOID(records::save_localization_record(folder, game, saved, unix_seconds_now()));
      return json::Value();
    });
  });
  all &= d.register_deferred_command("delete_localization_record", [&runtime](CommandCall call) {
    auto game = command_argument<std::string>(call, "gameKey");
    if (!game) return call.resolver.reject(game.error());
    auto ids = variant_ids(call);
    if (!ids) return call.resolver.reject(ids.error());
    answer_in_pool(runtime, call.resolver, [game = *game, ids = *ids]() -> Result<json::Value, std::string> {
      const auto folder = RIDOD_TRY(records_folder());
      // The game and the four ids name the record, as in the lookup by ids; the install path plays
      // no part.
      RIDOD_TRY_VOID(records::delete_localization_record(folder, game, ids));
      return json::Value();
    });
  });
  return all;
}

}  // namespace

bool register_report_commands(Dispatcher& d, async::Runtime& runtime) {
  bool all = true;
  all &= d.register_deferred_command("report_capture", [&runtime](CommandCall call) {
    auto capture = command_argument<reports::Capture>(call, "report");
    if (!capture) return call.resolver.reject(capture.error());
    // A capture has two steps. The first takes over the report here, before the pool is involved,
    // and may refuse it, so a refused report queues no job. Only the finishing step runs in the
    // pool.
    auto pending = reports::begin_report_capture(reports::installed_reports_state(), std::move(*capture));
    if (!pending) return call.resolver.reject(json::Value(pending.error()));
    asio::post(runtime.blocking_executor(), [resolver = call.resolver, pending = std::move(*pending)] {
      auto done = reports::finish_report_capture(pending);
      if (done) return resolver.resolve(json::Value());
      resolver.reject(json::Value(done.error()));
    });
  });
  // Registered as a plain command: it returns its answer instead of keeping the resolver, so the
  // work is done before the handler returns and should stay short.
  all &= d.register_command("reports_settings_get", [](const CommandCall&) -> CommandAnswer {
    auto settings = reports::reports_settings_get(reports::installed_reports_state());
    if (!settings) return fail(json::Value(settings.error()));
    return settings_value(*settings);
  });
  all &= d.register_deferred_command("reports_settings_set", [&runtime](CommandCall call) {
    auto enabled = command_argument<bool>(call, "enabled");
    if (!enabled) return call.resolver.reject(enabled.error());
    asio::post(runtime.blocking_executor(), [resolver = call.resolver, value = *enabled] {
      // The state is looked up when the job runs. The answer holds the settings the setter
      // returns, so the page can show the outcome without a second call.
      auto settings = reports::reports_settings_set(reports::installed_reports_state(), value);
      if (!settings) return resolver.reject(json::Value(settings.error()));
      resolver.resolve(settings_value(*settings));
    });
  });
  // `&&` differs from the `&=` above: if one of the three report commands was refused, the record
  // commands are not registered at all and the caller gets false.
  return all && register_record_commands(d, runtime);
}

}  // namespace ridod::program

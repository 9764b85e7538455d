/*
 * Registers the page's error-report commands and turns their results into JSON replies. Sending a
 * report and changing the setting are deferred: arguments are checked in the handler, the work
 * runs on the blocking pool, and a copied resolver answers from there. Reading the settings
 * answers directly in the handler.
 */
#include "shell/reports_commands.hpp"

#include <asio/post.hpp>

#include "commands/reports/capture.hpp"
#include "commands/reports/reports_state.hpp"

namespace ridod::shell {
namespace {

json::Value settings_value(const reports::Settings& settings) {
  json::Object object;
  object.insert_or_assign("enabled", json::Value(settings.enabled));
  object.insert_or_assign("available", json::Value(settings.available));
  return json::Value(std::move(object));
}

}  // namespace

// The handlers keep a reference to the runtime, so it must outlive their registration. Using &=
// does not short-circuit: after one failed registration the others are still tried, and the result
// is false.
bool register_report_commands(Dispatcher& d, async::Runtime& runtime) {
  bool all = true;
  all &= d.register_deferred_command("report_capture", [&runtime](CommandCall call) {
    auto capture = command_argument<reports::Capture>(call, "report");
    if (!capture) return call.resolver.reject(capture.error());
    // The call ends with the handler, so the task owns a resolver copy and the moved capture.
    asio::post(runtime.blocking_executor(), [resolver = call.resolver, capture = std::move(*capture)] {
      auto done = reports::report_capture(reports::installed_reports_state(), capture);
      if (done) return resolver.resolve(json::Value());
      resolver.reject(json::Value(done.error()));
    });
  });
  all &= d.register_command("reports_settings_get", [](const CommandCall&) -> CommandAnswer {
    auto settings = reports::reports_settings_get(reports::installed_reports_state());
    if (!settings) return fail(json::Value(settings.error()));
    return settings_value(*settings);
  });
  all &= d.register_deferred_command("reports_settings_set", [&runtime](CommandCall call) {
    auto enabled = command_argument<bool>(call, "enabled");
    if (!enabled) return call.resolver.reject(enabled.error());
    asio::post(runtime.blocking_executor(), [resolver = call.resolver, value = *enabled] {
      // The reply carries the settings returned by the change, in the same shape as
      // reports_settings_get.
      auto settings = reports::reports_settings_set(reports::installed_reports_state(), value);
      if (!settings) return resolver.reject(json::Value(settings.error()));
      resolver.resolve(settings_value(*settings));
    });
  });
  return all;
}

}  // namespace ridod::shell

/*
 * Ties the reporting object in the program's states to the program's start, its exit and the
 * feature switch. `open_reports` has to come first: the start, exit and switch steps use that
 * pointer unchecked, and a copy taken earlier would stay null.
 */
#include "program/reports/compose.hpp"

#include "commands/ext_tools/ext_tools_commands.hpp"
#include "core/http/test_trust.hpp"
#include "program/reports/reports_commands.hpp"
#include "program/reports/reports_seam.hpp"

namespace ridod::program {

void open_reports(ProgramContext& ctx) { ctx.states().reports = std::make_shared<program::ReportsSeam>(); }

bool register_reports_feature(ProgramContext& ctx) {
  return program::register_report_commands(ctx.dispatcher(), ctx.runtime());
}

Result<void, std::string> compose_reports(ProgramContext& ctx) {
  const auto& folders = ctx.folders();
  if (!folders.roaming) return fail(folders.roaming_error);
  // Both folders are needed, and the first one without a value decides the error: with neither
  // resolved, only the roaming text is returned.
  if (!folders.local_data) return fail("获取应用数据目录失败: " + folders.local_data_error);
  const http::TestTrust* trust = http::installed_test_trust();
  // Mapped means that a test trust is installed and its `connect_to` has entries; a trust with an
  // empty `connect_to` keeps the route check on.
  const bool mapped = trust != nullptr && !trust->connect_to.empty();
  // The tools whose reports are collected are those of the catalogue the
  // external tools hold (else the data folder's), read at each collection.
  auto tools = [&ctx] {
    std::vector<program::ReportingTool> out;
    const auto state = ctx.states().tools;
    const auto services = ctx.states().tool_services;
    // Either part may still be unset when a collection runs; the list is then empty rather than a
    // failure. The lambda holds `ctx` by reference, so `ctx` has to outlive the reporting that
    // calls it.
    if (!state || !services) return out;
    for (auto& tool : ext_tools::current_tool_entries(*state, services->catalogue)) {
      out.push_back({std::move(tool.id), std::move(tool.game)});
    }
    return out;
  };
  return ctx.states().reports->init({*folders.roaming, *folders.local_data, RIDOD_API_ORIGIN,
                                     mapped ? program::NetworkCheck::none : program::NetworkCheck::routes,
                                     std::move(tools)});
}

void fill_report_exit_parts(ProgramContext& ctx, shell::ProgramExitParts& parts) {
  auto reports = ctx.states().reports;
  // The closures share ownership of the reporting object and test `is_set_up()` when they run, so
  // they can be filled in before reporting starts, and they do nothing if its start failed.
  parts.flush_reports_for_exit = [reports] {
    if (reports->is_set_up()) reports->flush_for_exit();
  };
  parts.remove_running_marker = [reports] {
    if (reports->is_set_up()) reports->remove_running_marker();
  };
  parts.resume_reports = [reports] {
    if (reports->is_set_up()) reports->write_running_marker();
  };
}

std::function<void(bool on)> reports_feature_switch(ProgramContext& ctx) {
  // The pointer and the emitter are copied here, so the returned function does not go back to
  // `ctx`. The event carries the value that reporting announces, not `on` itself.
  return [reports = ctx.states().reports, sink = ctx.emitter()](bool on) {
    (void)reports->apply_feature_switch(on, [sink](bool active) {
      sink("reports-feature-changed", json::Value(active));
    });
  };
}

}  // namespace ridod::program

#include "program/reports/reports_seam.hpp"

#include "commands/consent/consent.hpp"
#include "commands/reports/capture.hpp"
#include "commands/reports/crash_note.hpp"
#include "commands/reports/reports_state.hpp"
#include "commands/signed_sources/signed_sources.hpp"
#include "core/log/log.hpp"
#include "core/log/log_sink.hpp"
#include "platform/crash_capture.hpp"
#include "platform/fs.hpp"
#include "platform/os_facts.hpp"
#include "shell/core/app_context.hpp"

#ifndef RIDOD_SOURCE_COMMIT
#define RIDOD_SOURCE_COMMIT "0000000000000000000000000000000000000000"
#endif

namespace ridod::program {
using shell::app_identifier;
using shell::app_version;

std::filesystem::path ReportsSeam::running_marker_path(const std::filesystem::path& roaming_folder) {
  return reports::running_marker_path(roaming_folder);
}

reports::ReportsOptions program_reports_options(const ReportsSeamOptions& options) {
  reports::ReportsOptions service;
  service.roaming_folder = options.roaming_folder;
  service.local_folder = options.local_folder;
  service.app_identifier = std::string(app_identifier);
  service.version = std::string(app_version);
  service.commit = RIDOD_SOURCE_COMMIT;
  service.api_base = options.api_base;
  service.os_version = platform::os_version_text();
  if (options.network_check == NetworkCheck::routes) service.network_state = platform::read_network_state;
  // The error-report switch of the tools catalogue the data folder holds
  // (no catalogue: off; an unreadable one: off).
  service.feature_available = [local = options.local_folder] {
    auto flags = signed_sources::read_tool_feature_flags(local);
    return flags && flags->error_reports;
  };
  // Nothing leaves for the maker's service until the consent files of the
  // data folder record that the user accepted the agreement.
  service.agreement_accepted = [local = options.local_folder] { return consent::has_accepted_agreement(local); };
  // The tools whose report folders the upload loop collects, read anew at
  // each collection so a catalogue loaded later counts at once.
  service.tools = [tools = options.tools, local = options.local_folder] {
    std::vector<reports::ToolEntry> out;
    if (tools) {
      for (auto& tool : tools()) out.push_back({std::move(tool.id), std::move(tool.game_key)});
      return out;
    }
    auto catalogue = signed_sources::read_tools_catalogue_from_data_folder(local);
    if (!catalogue || !*catalogue) return out;
    for (const auto& tool : (*catalogue)->tools) out.push_back({tool.id, tool.game});
    return out;
  };
  // Read before arming: arming empties the note for this run.
  service.previous_crash_note = reports::read_crash_note(options.roaming_folder);
  return service;
}

Result<void, std::string> ReportsSeam::init(const ReportsSeamOptions& options) {
  RIDOD_TRY_VOID(log::set_up_log_sink(options.roaming_folder));
  reports::ReportsOptions service = program_reports_options(options);
  const auto note = reports::crash_note_path(options.roaming_folder);
  auto armed = platform::make_directories(note.parent_path());
  if (armed) armed = platform::arm_crash_capture(note);
  if (!armed) {
    log::write_log_line("[reports] crash capture unavailable: " + armed.error().display());
  }
  RIDOD_TRY_VOID(reports::init_reports(std::move(service)));
  // Failed fetches and checks of signed manifests are worth a report; the
  // signed sources hand them over through their sink.
  (void)signed_sources::set_manifest_report_sink([](const signed_sources::ManifestReport& report) {
    reports::queue_error_report(reports::FailedOperation{report.source, report.name, report.message, report.detail,
                                                         std::nullopt});
  });
  set_up_ = true;
  return ok;
}

void ReportsSeam::write_running_marker() {
  if (auto* state = reports::installed_reports_state()) (void)reports::write_running_marker(*state);
}

bool ReportsSeam::apply_feature_switch(bool on, const std::function<void(bool)>& announce) {
  return reports::apply_reports_feature_switch(reports::installed_reports_state(), on, announce);
}

void ReportsSeam::flush_for_exit() {
  if (auto* state = reports::installed_reports_state()) reports::flush_reports_before_exit(*state);
}

void ReportsSeam::remove_running_marker() {
  if (auto* state = reports::installed_reports_state()) (void)reports::remove_running_marker(*state);
}

}  // namespace ridod::program

// The part of error reporting the shell drives at start and exit: the log
// sink, the crash capture, and the reports service with its running marker
// "logs/running.json", whose removal is the clean-exit mark.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commands/reports/reports_state.hpp"
#include "core/base/result.hpp"

namespace ridod::program {

// Whether uploads ask the system's routes first. A test build whose
// requests are mapped to local services asks nothing: its service is
// reachable without any route off the machine.
enum class NetworkCheck : bool { routes, none };

// One of the maker's tools whose report folder is collected: its id and
// the game it serves.
struct ReportingTool {
  std::string id;
  std::string game_key;
};

struct ReportsSeamOptions {
  std::filesystem::path roaming_folder;
  std::filesystem::path local_folder;
  std::string api_base;
  NetworkCheck network_check = NetworkCheck::routes;
  // The tools of the catalogue the external tools hold; unset: those of the
  // catalogue the local data folder holds.
  std::function<std::vector<ReportingTool>()> tools;
};

// The reports service's options as this program sets them: its folders,
// identity and address, the error-report switch and the tools whose report
// folders are collected, both read from the tools catalogue the data
// folder holds at the time they are asked for.
reports::ReportsOptions program_reports_options(const ReportsSeamOptions& options);

class ReportsSeam {
public:
  // Sets up the log sink, files the last run's crash note, arms the crash
  // capture for this run and starts the reports service.
  Result<void, std::string> init(const ReportsSeamOptions& options);
  bool is_set_up() const noexcept { return set_up_; }
  // The exit flush: one short upload pass, no more reports, marker removed.
  void flush_for_exit();
  void remove_running_marker();
  // A cancelled update exit: the program runs on, so the marker is back.
  void write_running_marker();
  // The external tools' error-report switch as their side learns it; the
  // resulting availability goes to `announce` (the page's
  // "reports-feature-changed" event). False before reporting is set up.
  bool apply_feature_switch(bool on, const std::function<void(bool)>& announce);

  static std::filesystem::path running_marker_path(const std::filesystem::path& roaming_folder);

private:
  bool set_up_ = false;
};

}  // namespace ridod::program

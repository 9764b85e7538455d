// The composition of error reports (feature `reports`): the report and
// localization-record commands, the reporting start at its setup step
// (after the log sink, before any service that reports), the exit steps
// the lifecycle runs through it, and the catalogue's error-report switch
// that the maker's tools hand it at every catalogue load.
#pragma once

#include <functional>
#include <string>

#include "core/base/result.hpp"
#include "program/context/context.hpp"

namespace ridod::program {

// Sets `states().reports` (not yet started).
void open_reports(ProgramContext& ctx);
[[nodiscard]] bool register_reports_feature(ProgramContext& ctx);
// Starts reporting on the data folders, reading the tools whose reports
// are collected from the tools' state at each collection.
Result<void, std::string> compose_reports(ProgramContext& ctx);
// The lifecycle's report steps (each does nothing until reporting started).
void fill_report_exit_parts(ProgramContext& ctx, shell::ProgramExitParts& parts);
// The catalogue's switch: reporting turned on or off, and the change told
// to every window ("reports-feature-changed").
std::function<void(bool on)> reports_feature_switch(ProgramContext& ctx);

}  // namespace ridod::program

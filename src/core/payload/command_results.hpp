// Command results written in one step as compact JSON text, the data of the
// download "Started" event, enumeration words other features' records
// carry, and two matchers over stored keys and entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/enum_identifiers.hpp"
#include "core/json/json.hpp"

namespace ridod::payload {

// {"feedback":..,"errorReports":..,"accountLink":..}
std::string write_feature_flags_text(bool feedback, bool error_reports, bool account_link);

// The counts of a localization reset, laid flat into its result.
struct ResetCounts {
  std::uint64_t restored = 0;
  std::uint64_t removed = 0;
  std::uint64_t kept = 0;
  std::uint64_t stale = 0;
  std::uint64_t needs_repair = 0;
  std::vector<std::string> needs_repair_files;
};
struct Poe2ResetResult {
  ResetCounts counts;
  json::Value status;  // the localization client view, as its owner built it
};
json::JsonResult<std::string> write_poe2_reset_result_text(const Poe2ResetResult& result);

// One step of a tool removal.
struct RuntimeStepResult {
  std::string step;
  bool success = false;
  bool skipped = false;
  std::optional<std::string> warning;
  std::optional<std::string> detail;
  friend bool operator==(const RuntimeStepResult&, const RuntimeStepResult&) = default;
};
const json::RecordForm<RuntimeStepResult>& json_record(json::Tag<RuntimeStepResult>);
// {"steps":[...]}
json::JsonResult<std::string> write_tool_removal_steps_text(const std::vector<RuntimeStepResult>& steps);

// The "Started" event's data: {"contentLength": n}.
void write_download_started_data(json::Writer& w, std::uint64_t content_length);

enum class PackageEntryOp { replace, add };
const json::EnumTable<PackageEntryOp>& json_enum(json::Tag<PackageEntryOp>);
enum class DriftState { ok, unknown, stale };
const json::EnumTable<DriftState>& json_enum(json::Tag<DriftState>);
enum class BuildCheck { verify, disabled };
const json::EnumTable<BuildCheck>& json_enum(json::Tag<BuildCheck>);
enum class Rollback { clean, partial, pending };
const json::EnumTable<Rollback>& json_enum(json::Tag<Rollback>);

json::Value write_localization_kind_value(LanternhallLocalizationKind kind);
void write_package_entry_op(json::Writer& w, PackageEntryOp op);
void write_drift_state(json::Writer& w, DriftState state);
void write_build_check(json::Writer& w, BuildCheck check);
void write_rollback(json::Writer& w, Rollback rollback);

// The field index (0 to 8) of a localization record key, none for any other
// key (which the record ignores).
std::optional<std::size_t> match_localization_record_key(std::string_view key);

// True when every filter that is set is met: a set game filter by a string
// "game" equal to it, a set installation filter by a string "installId"
// equal to it. A missing key or one that is not a string fails its filter.
bool entry_matches_game_and_install(const json::Object& entry, std::optional<std::string_view> game,
                                    std::optional<std::string_view> install_id);

}  // namespace ridod::payload

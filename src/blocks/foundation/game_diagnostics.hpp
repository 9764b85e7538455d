// The game diagnostics package of a log export: the redacted log excerpts
// and "summary.json", packed by the diagnostics package writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/diagnostics/diagnostics_package.hpp"
#include "core/payload/permission_approval.hpp"

namespace ridod::blocks {

inline constexpr std::string_view redacted_log_about = "脱敏的本机日志";
inline constexpr std::string_view summary_about = "游戏诊断摘要";

// One collected, already redacted excerpt.
struct RedactedLogFile {
  std::string name;  // "logs/<source>-<n>.log"
  std::string text;
};

struct LogSourceStatusView {
  std::string source_id;
  std::string status;  // "present", "missing" or "unknown"
};

struct LogSourceView {
  std::string source_id;
  payload::UtcTime observed_at;
  std::string text;
  bool truncated = false;
  bool current_run = false;
  std::string kind = "excerpt";  // the only kind of evidence there is
};

struct LaunchDiagnosisView {
  std::optional<std::string> launch_operation_id;
  payload::UtcTime observed_at;
  std::string status;  // "classified", "no_logs" or "unknown"
  std::optional<std::string> diagnosis_id;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> diagnosis;
  std::optional<std::string> action;
  std::vector<LogSourceStatusView> sources;
  std::vector<LogSourceView> evidence;
};

// Keys in the order "summary.json" writes them; "diagnosis" and "action" are
// left out when none, the other optional values are written as null.
const json::RecordForm<LogSourceStatusView>& json_record(json::Tag<LogSourceStatusView>);
const json::RecordForm<LogSourceView>& json_record(json::Tag<LogSourceView>);
const json::RecordForm<LaunchDiagnosisView>& json_record(json::Tag<LaunchDiagnosisView>);

// The evidence text of an excerpt: its last five lines without carriage
// returns before line ends, joined by line feeds, at most 800 characters.
// `shortened` tells whether the text is shorter than the excerpt.
std::string evidence_text(std::string_view excerpt, bool& shortened);

// "summary.json": two blanks per level, one member per line.
Result<std::string, std::string> render_game_diagnostics_summary(const LaunchDiagnosisView& view);

std::vector<diagnostics::PackageEntry> describe_redacted_log_files(std::vector<RedactedLogFile> files);

struct GameDiagnosticsPackage {
  std::vector<std::byte> zip;
  std::uint64_t file_count = 0;  // entries besides the manifest
};
// The excerpts, then "summary.json", under the 2 MiB package limit.
Result<GameDiagnosticsPackage, std::string> build_game_diagnostics_package(std::vector<RedactedLogFile> files,
                                                                           std::string summary);

// Exactly three characters, "zip" in any letter case.
bool is_zip_extension(std::string_view extension);

// 32 characters of 0-9, a-f, A-F.
bool is_launch_operation_id(std::string_view id);

}  // namespace ridod::blocks

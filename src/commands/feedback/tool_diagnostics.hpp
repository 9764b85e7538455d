// What a maker's tool wrote into its diagnostics folder for a feedback,
// taken into the package under strict limits.
//
// The folder is read once the tool's manifest "diagnostics.json" is there:
// at most 257 entries are looked at, 255 paths kept besides the manifest,
// 20 files taken and 10 MiB read and taken in all. Names must be plain
// ASCII file names that are no device names and no dumps or images; every
// text file is redacted (JSON files as JSON, where invalid JSON is replaced
// whole), every shown name and description too. What is left out is named
// in the dropped list, so the manifest says what the package lacks.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostics/diagnostics_package.hpp"
#include "core/base/result.hpp"
#include "core/text/redaction.hpp"

namespace ridod::feedback {

inline constexpr std::uint64_t tool_folder_byte_limit = 10485760;
inline constexpr std::string_view invalid_json_text = R"({"diagnostic":"invalid JSON omitted"})";

struct ToolDiagnosticsResult {
  std::string id;
  diagnostics::ToolCheckOutcome status = diagnostics::ToolCheckOutcome::ok;
  std::vector<std::string> dropped;
  std::vector<diagnostics::PackageEntry> files;
};

// A diagnostics file's bytes as redacted text: decoded (byte-order marks,
// UTF-16 without one), then as JSON (redacted value, compact) or as text.
std::string redact_diagnostic_json(std::span<const text::PathRedaction> redactions, std::string_view bytes,
                                   bool as_json);

// What the tools feature does for one run: whether the tool is installed,
// and starting it in its diagnostics mode with the folder to write into and
// the game folder the feedback is about (a failure text when it cannot be
// started).
struct ToolRunHooks {
  std::function<bool()> installed;
  std::function<Result<void, std::string>(const std::filesystem::path& folder,
                                          const std::optional<std::string>& game_dir)>
      start;
};

// One tool's own diagnostics for a feedback: "notInstalled", "spawnFailed",
// "timeout" (no manifest before the shared deadline), or what its folder
// gave; a folder that cannot be made or read gives "overLimit" with
// "diagnosticsUnavailable". The folder is local data / "feedback" / local
// id / tool id, made anew (an existing one is refused). Never fails.
ToolDiagnosticsResult collect_tool_diagnostics(std::string_view tool_id, const ToolRunHooks& hooks,
                                               const std::filesystem::path& local_data, std::string_view local_id,
                                               const std::optional<std::string>& game_dir,
                                               std::chrono::steady_clock::time_point deadline);

// Reads a tool's diagnostics folder; fails only when it cannot be listed.
Result<ToolDiagnosticsResult, std::string> collect_tool_diagnostic_folder(
    std::string_view tool_id, const std::filesystem::path& folder, std::span<const text::PathRedaction> redactions);

}  // namespace ridod::feedback

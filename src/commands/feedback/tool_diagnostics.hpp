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

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/foundation/diagnostics_package.hpp"
#include "core/base/result.hpp"
#include "core/text/redaction.hpp"

namespace ridod::feedback {

inline constexpr std::uint64_t tool_folder_byte_limit = 10485760;
inline constexpr std::string_view invalid_json_text = R"({"diagnostic":"invalid JSON omitted"})";

struct ToolDiagnosticsResult {
  std::string id;
  blocks::ToolCheckOutcome status = blocks::ToolCheckOutcome::ok;
  std::vector<std::string> dropped;
  std::vector<blocks::PackageEntry> files;
};

// A diagnostics file's bytes as redacted text: decoded (byte-order marks,
// UTF-16 without one), then as JSON (redacted value, compact) or as text.
std::string redact_diagnostic_json(std::span<const text::PathRedaction> redactions, std::string_view bytes,
                                   bool as_json);

// Reads a tool's diagnostics folder; fails only when it cannot be listed.
Result<ToolDiagnosticsResult, std::string> collect_tool_diagnostic_folder(
    std::string_view tool_id, const std::filesystem::path& folder, std::span<const text::PathRedaction> redactions);

}  // namespace ridod::feedback

// The diagnostics package: one ZIP of named files with a "manifest.json"
// that lists what is inside and names every file that was left out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "content_rules/diagnostics_manifest.hpp"
#include "core/base/result.hpp"

namespace ridod::blocks {

struct PackageEntry {
  std::string name;  // path inside the archive, "/" between folders
  std::string about;
  std::string bytes;
};

// The manifest's records are the content rules' own, so the package and the
// checks of a received package agree on one form.
using ToolCheckOutcome = content_rules::DiagnosticsToolStatus;
using ToolState = content_rules::DiagnosticsTool;
using PackageFile = content_rules::DiagnosticsFile;
using PackageManifest = content_rules::DiagnosticsPackageManifest;

// The sum of accepted contents never exceeds this, whatever the limit.
inline constexpr std::uint64_t package_entry_cap = 20000000;
inline constexpr std::uint64_t game_log_package_limit = 2097152;
inline constexpr std::string_view manifest_over_limit_text = "诊断清单超过包上限";

struct DiagnosticsPackage {
  std::vector<std::byte> zip;
  PackageManifest manifest;
};

// The manifest as written into the archive (pretty, two blanks).
std::string render_package_manifest(const PackageManifest& manifest);

// Packages the entries: refused names and entries over the cap are left out
// first, then entries from the end until the archive fits `limit`.
Result<DiagnosticsPackage, std::string> write_diagnostics_package_zip(std::vector<PackageEntry> entries,
                                                                      PackageManifest& manifest, std::uint64_t limit);

}  // namespace ridod::blocks

// The diagnostics package: one ZIP of named files with a "manifest.json"
// that lists what is inside and names every file that was left out. The
// feedback of the main page and the block pages' game-diagnostics export
// write the same package, so it sits below both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "content_rules/diagnostics_manifest.hpp"
#include "core/base/result.hpp"
#include "core/json/value.hpp"

namespace ridod::diagnostics {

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

}  // namespace ridod::diagnostics

namespace ridod::diagnostics {

// ---- Reading a package back

inline constexpr std::string_view account_entry_name = "lanternhall/account.json";
inline constexpr std::string_view manifest_entry_name = "manifest.json";

// A package manifest as read back, with the schema number it carried.
struct SchemaManifest {
  std::uint32_t schema = 1;
  PackageManifest manifest;
};

// The manifest record from JSON: an object by key (other keys skipped) or
// an array of its values in order; every key is required; a tool's status
// is one of its five names, case-sensitive. Failure: "诊断清单不可读".
Result<SchemaManifest, std::string> read_package_manifest(const json::Value& value);

// The package without "lanternhall/account.json": none when it holds no
// account file (the caller keeps its package), else a package rebuilt from
// every other entry (the old manifest's texts kept) by the package writer.
// Failures are short texts ("诊断包不可读", "诊断包文件过多", "诊断清单缺失",
// "诊断清单不可读", "诊断清单过大", "诊断附件不可读", "诊断附件过大") or the
// writer's own. Never touches a file.
Result<std::optional<DiagnosticsPackage>, std::string> strip_account_from_diagnostics_package(
    std::span<const std::byte> package);

// ---- Entry rules

// Whether an entry may go into a package: a relative "/"-separated name
// without empty, "." or ".." parts, ":" or "\", whose size keeps the
// running total within 20,000,000 bytes (the total then includes it).
// A refused entry adds "packageLimit:<name>" to `notes` and leaves the
// total as it was.
bool admit_package_entry(std::string_view name, std::uint64_t size, std::uint64_t& total,
                         std::vector<std::string>& notes);

// The summary of a finished diagnostics export, compact, keys in this
// order: {"status":..,"fileCount":..,"size":..}.
std::string write_task_file_summary(std::string_view status, std::uint64_t file_count, std::uint64_t size);

// The position of a key among the keys a feedback book record accepts
// ("windows", "queued", "sent", "attempts", "next_at", "sources",
// "delivered"); none for a key to skip.
std::optional<std::size_t> match_feedback_book_field(std::string_view key);

}  // namespace ridod::diagnostics

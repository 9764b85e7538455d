// manifest.json of the game diagnostics package: what the package holds,
// how the game's diagnostic tools ran, and what could not be included.
#pragma once

#include <string>
#include <vector>

namespace ridod::content_rules {

struct DiagnosticsFile {
  std::string name;   // entry name in the package
  std::string about;  // short description for people reading the package
};

enum class DiagnosticsToolStatus { ok, not_installed, spawn_failed, timeout, over_limit };

struct DiagnosticsTool {
  std::string id;
  DiagnosticsToolStatus status = DiagnosticsToolStatus::ok;
  std::vector<std::string> dropped;
};

struct DiagnosticsPackageManifest {
  std::vector<DiagnosticsFile> files;
  std::vector<DiagnosticsTool> tools;
  std::vector<std::string> missing;  // "packageLimit:<name>" for files left out by size
};

// Pretty JSON (two spaces, ": "), keys in fixed order, no key left out, no
// trailing newline; non-ASCII text written as UTF-8.
std::string write_diagnostics_manifest_json(const DiagnosticsPackageManifest& manifest);

}  // namespace ridod::content_rules

#include "blocks/foundation/game_diagnostics.hpp"

#include "core/json/json.hpp"

namespace ridod::blocks {

std::string evidence_text(std::string_view excerpt, bool& shortened) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= excerpt.size()) {
    const std::size_t end = excerpt.find('\n', start);
    std::string_view line = excerpt.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // A final line feed ends the last line; it starts no empty one.
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  const std::size_t first = lines.size() > 5 ? lines.size() - 5 : 0;
  std::string text;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i != first) text.push_back('\n');
    text.append(lines[i]);
  }
  // At most 800 characters (UTF-8 code points), never cutting one.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == 800) {
      text.resize(i);
      break;
    }
    ++chars;
  }
  shortened = text.size() < excerpt.size();
  return text;
}

Result<std::string, std::string> render_game_diagnostics_summary(const LaunchDiagnosisView& view) {
  json::Writer w(json::Style::pretty);
  const auto optional_text = [&](const std::optional<std::string>& text) {
    if (text) w.string(*text);
    else w.null();
  };
  w.begin_object();
  w.key("launchOperationId");
  optional_text(view.launch_operation_id);
  w.key("observedAt");
  w.string(payload::format_rfc3339_utc(view.observed_at));
  w.key("status");
  w.string(view.status);
  w.key("diagnosisId");
  optional_text(view.diagnosis_id);
  w.key("exitCode");
  if (view.exit_code) w.signed_int(*view.exit_code);
  else w.null();
  if (view.diagnosis) {
    w.key("diagnosis");
    w.string(*view.diagnosis);
  }
  if (view.action) {
    w.key("action");
    w.string(*view.action);
  }
  w.key("sources");
  w.begin_array();
  for (const auto& source : view.sources) {
    w.begin_object();
    w.key("sourceId");
    w.string(source.source_id);
    w.key("status");
    w.string(source.status);
    w.end_object();
  }
  w.end_array();
  w.key("evidence");
  w.begin_array();
  for (const auto& item : view.evidence) {
    w.begin_object();
    w.key("sourceId");
    w.string(item.source_id);
    w.key("observedAt");
    w.string(payload::format_rfc3339_utc(item.observed_at));
    w.key("kind");
    w.string("excerpt");
    w.key("text");
    w.string(item.text);
    w.key("truncated");
    w.boolean(item.truncated);
    w.key("currentRun");
    w.boolean(item.current_run);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  auto text = std::move(w).finish();
  if (!text) return fail(text.error().display());
  return std::move(*text);
}

std::vector<PackageEntry> describe_redacted_log_files(std::vector<RedactedLogFile> files) {
  std::vector<PackageEntry> entries;
  entries.reserve(files.size());
  for (auto& file : files) {
    entries.push_back(PackageEntry{std::move(file.name), std::string(redacted_log_about), std::move(file.text)});
  }
  return entries;
}

Result<GameDiagnosticsPackage, std::string> build_game_diagnostics_package(std::vector<RedactedLogFile> files,
                                                                           std::string summary) {
  auto entries = describe_redacted_log_files(std::move(files));
  entries.push_back(PackageEntry{"summary.json", std::string(summary_about), std::move(summary)});
  PackageManifest manifest;
  auto package = write_diagnostics_package_zip(std::move(entries), manifest, game_log_package_limit);
  if (!package) return fail(std::move(package).error());
  return GameDiagnosticsPackage{std::move(package->zip), package->manifest.files.size()};
}

bool is_zip_extension(std::string_view extension) {
  if (extension.size() != 3) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(extension[0]) == 'z' && lower(extension[1]) == 'i' && lower(extension[2]) == 'p';
}

bool is_launch_operation_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (const char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace ridod::blocks

/*
 * Turns collected log excerpts and a launch diagnosis into the contents of a diagnostics package.
 * The evidence text cut here is sized for a diagnosis view, the record forms fix how that view is
 * written as JSON, and the rendered summary is then handed as a plain string to the package
 * builder, which puts it after the log files. Failures come back as error strings. The functions
 * share no state apart from the record forms, which are built once on first use.
 */
#include "blocks/foundation/game_diagnostics.hpp"

#include "core/json/json.hpp"

namespace ridod::blocks {

std::string evidence_text(std::string_view excerpt, bool& shortened) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // `<=` lets an empty excerpt, or one ending in a line feed, run one more round with `start`
  // equal to the size. That round adds an empty line and leaves through the break below.
  while (start <= excerpt.size()) {
    const std::size_t end = excerpt.find('\n', start);
    std::string_view line = excerpt.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Only a carriage return directly before a line feed is dropped; one at the very end of the
    // excerpt without a line feed stays in the text.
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
    // Bytes of the form 10xxxxxx continue a character and are not counted, so a three-byte
    // character counts once.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == 800) {
      // `i` is the first byte of character 801, so the cut falls between characters. The start of
      // the joined lines is kept and their end is lost.
      text.resize(i);
      break;
    }
    ++chars;
  }
  // Compares bytes, so dropped line ends count too: "a\r\nb\n" has 5 bytes and gives "a\nb" with
  // 3, which sets `shortened`.
  shortened = text.size() < excerpt.size();
  return text;
}

const json::RecordForm<LogSourceStatusView>& json_record(json::Tag<LogSourceStatusView>) {
  static const auto declared = json::RecordForm<LogSourceStatusView>("LogSourceStatusView")
                               .field("source_id", &LogSourceStatusView::source_id)
                               .field("status", &LogSourceStatusView::status);
  return declared;
}

const json::RecordForm<LogSourceView>& json_record(json::Tag<LogSourceView>) {
  static const auto declared = json::RecordForm<LogSourceView>("LogSourceView")
                               .field("source_id", &LogSourceView::source_id)
                               .field("observed_at", &LogSourceView::observed_at)
                               .field("kind", &LogSourceView::kind)
                               .field("text", &LogSourceView::text)
                               .field("truncated", &LogSourceView::truncated)
                               .field("current_run", &LogSourceView::current_run);
  return declared;
}

const json::RecordForm<LaunchDiagnosisView>& json_record(json::Tag<LaunchDiagnosisView>) {
  static const auto declared =
      json::RecordForm<LaunchDiagnosisView>("LaunchDiagnosisView")
          .field("launch_operation_id", &LaunchDiagnosisView::launch_operation_id)
          .field("observed_at", &LaunchDiagnosisView::observed_at)
          .field("status", &LaunchDiagnosisView::status)
          .field("diagnosis_id", &LaunchDiagnosisView::diagnosis_id)
          .field("exit_code", &LaunchDiagnosisView::exit_code)
          .field("diagnosis", &LaunchDiagnosisView::diagnosis, {.skip_if_none = true})
          .field("action", &LaunchDiagnosisView::action, {.skip_if_none = true})
          .field("sources", &LaunchDiagnosisView::sources)
          .field("evidence", &LaunchDiagnosisView::evidence);
  return declared;
}

Result<std::string, std::string> render_game_diagnostics_summary(const LaunchDiagnosisView& view) {
  auto text = json::to_json_text(view, json::Style::pretty);
  if (!text) return fail(text.error().display());
  return std::move(*text);
}

std::vector<diagnostics::PackageEntry> describe_redacted_log_files(std::vector<RedactedLogFile> files) {
  std::vector<diagnostics::PackageEntry> entries;
  entries.reserve(files.size());
  for (auto& file : files) {
    entries.push_back(
        diagnostics::PackageEntry{std::move(file.name), std::string(redacted_log_about), std::move(file.text)});
  }
  return entries;
}

Result<GameDiagnosticsPackage, std::string> build_game_diagnostics_package(std::vector<RedactedLogFile> files,
                                                                           std::string summary) {
  // `files` is consumed here; the summary must be added afterwards to stay the last entry.
  auto entries = describe_redacted_log_files(std::move(files));
  entries.push_back(diagnostics::PackageEntry{"summary.json", std::string(summary_about), std::move(summary)});
  diagnostics::PackageManifest manifest;
  auto package =
      diagnostics::write_diagnostics_package_zip(std::move(entries), manifest, diagnostics::game_log_package_limit);
  if (!package) return fail(std::move(package).error());
  // The count is read from the manifest inside the writer's answer, not from the local one passed
  // in.
  return GameDiagnosticsPackage{std::move(package->zip), package->manifest.files.size()};
}

bool is_zip_extension(std::string_view extension) {
  // Also guards the three index reads below. The extension comes without its dot: ".zip" has four
  // characters and is refused.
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

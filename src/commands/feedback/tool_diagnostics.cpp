#include "commands/feedback/tool_diagnostics.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include "core/diagnostics/log_redaction.hpp"
#include "commands/feedback/feedback_store.hpp"
#include "core/payload/tool_id.hpp"
#include "core/json/json.hpp"
#include "core/log/diagnostics_files.hpp"
#include "core/payload/redact_json.hpp"
#include "core/text/unicode.hpp"
#include "platform/fs.hpp"

namespace ridod::feedback {

namespace {

namespace stdfs = std::filesystem;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  std::size_t n = 0;
  while (i < text.size() && n < count) {
    if (!text::next_utf8_scalar(text, i)) break;
    ++n;
  }
  return std::string(text.substr(0, i));
}

bool is_device_name(std::string_view name) {
  const std::string stem = ascii_lower(name.substr(0, name.find('.')));
  static constexpr std::array<std::string_view, 4> plain = {"con", "prn", "aux", "nul"};
  if (std::find(plain.begin(), plain.end(), stem) != plain.end()) return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9';
}

bool name_is_refused(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == ".." || name.back() == '.') return true;
  if (is_device_name(name)) return true;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return true;
  }
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  static constexpr std::array<std::string_view, 9> binary = {"mdmp", "core", "jpeg", "webp", "dmp",
                                                              "png",  "jpg",  "bmp",  "gif"};
  const std::string extension = ascii_lower(name.substr(dot + 1));
  return std::find(binary.begin(), binary.end(), extension) != binary.end();
}

std::string extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

}  // namespace

std::string redact_diagnostic_json(std::span<const text::PathRedaction> redactions, std::string_view bytes,
                                   bool as_json) {
  const std::string decoded = diagnostics::decode_log_bytes(bytes);
  if (!as_json) return text::redact_text(redactions, decoded);
  auto value = json::from_text<json::Value>(decoded);
  if (!value) return std::string(invalid_json_text);
  return json::to_text(payload::redact_json_value(redactions, *value), json::Style::compact);
}

Result<ToolDiagnosticsResult, std::string> collect_tool_diagnostic_folder(
    std::string_view tool_id, const stdfs::path& folder, std::span<const text::PathRedaction> redactions) {
  auto listed = platform::list_directory(folder);
  if (!listed) return fail(listed.error().display());
  ToolDiagnosticsResult out;
  out.id = std::string(tool_id);
  std::vector<std::string> names;
  std::size_t seen = 0;
  for (const auto& entry : *listed) {
    if (++seen > 257) break;
    if (entry.name == "diagnostics.json") continue;
    names.push_back(entry.name);
  }
  if (names.size() > 255) {
    names.resize(255);
    out.dropped.emplace_back("directoryEntryLimit");
  }
  std::sort(names.begin(), names.end());
  names.insert(names.begin(), "diagnostics.json");

  json::Value manifest;
  if (auto text = log::read_diagnostics_file_capped(folder / "diagnostics.json", tool_folder_byte_limit)) {
    if (auto parsed = json::from_text<json::Value>(*text)) manifest = std::move(*parsed);
  }
  const json::Value* described = manifest.is_object() ? manifest.as_object().find("files") : nullptr;

  std::uint64_t taken_files = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_taken = 0;
  for (const auto& name : names) {
    const std::string shown = first_chars(text::redact_text(redactions, text::lossy_utf8(name)), 200);
    const auto drop = [&] { out.dropped.push_back(shown); };
    if (name_is_refused(name)) {
      drop();
      continue;
    }
    const stdfs::path path = folder / name;
    auto status = platform::metadata_no_follow(path);
    if (!log::check_diagnostics_path(path) || !status || status->is_directory() || status->is_link_or_reparse() ||
        taken_files >= 20) {
      drop();
      continue;
    }
    if (status->size + bytes_read > tool_folder_byte_limit) {
      drop();
      continue;
    }
    auto bytes = log::read_diagnostics_file_capped(path, tool_folder_byte_limit - bytes_read);
    if (!bytes) {
      drop();
      continue;
    }
    const std::string extension = ascii_lower(extension_of(name));
    std::string content;
    if (extension == "json" || extension == "txt" || extension == "log" || extension == "csv") {
      content = redact_diagnostic_json(redactions, *bytes, extension == "json");
    } else {
      content = std::move(*bytes);
    }
    bytes_read += status->size;
    bytes_taken += content.size();
    if (bytes_taken > tool_folder_byte_limit) {
      drop();
      continue;
    }
    ++taken_files;
    std::string entry_name = name;
    if (shown != name) {
      const std::string ext = extension_of(name);
      entry_name = "attachment-" + std::to_string(taken_files) + "." + (ext.empty() ? std::string("bin") : ext);
    }
    std::string full = "tools/" + out.id + "/" + entry_name;
    const bool taken_before = std::any_of(out.files.begin(), out.files.end(),
                                          [&](const diagnostics::PackageEntry& e) { return e.name == full; });
    if (taken_before) full = "tools/" + out.id + "/attachment-" + std::to_string(taken_files) + "-" + entry_name;
    std::string about = "工具提供的诊断文件";
    if (described != nullptr && described->is_array()) {
      for (const auto& element : described->as_array()) {
        const json::Value* n = element.is_object() ? element.as_object().find("name") : nullptr;
        if (n == nullptr || !n->is_string() || n->as_string() != name) continue;
        const json::Value* a = element.as_object().find("about");
        if (a != nullptr && a->is_string()) about = text::redact_text(redactions, first_chars(a->as_string(), 200));
        break;
      }
    }
    out.files.push_back(diagnostics::PackageEntry{std::move(full), std::move(about), std::move(content)});
  }
  out.status = out.dropped.empty() ? diagnostics::ToolCheckOutcome::ok : diagnostics::ToolCheckOutcome::over_limit;
  return out;
}

ToolDiagnosticsResult collect_tool_diagnostics(std::string_view tool_id, const ToolRunHooks& hooks,
                                               const stdfs::path& local_data, std::string_view local_id,
                                               const std::optional<std::string>& game_dir,
                                               std::chrono::steady_clock::time_point deadline) {
  ToolDiagnosticsResult out;
  out.id = std::string(tool_id);
  const auto unavailable = [&] {
    out.status = diagnostics::ToolCheckOutcome::over_limit;
    out.dropped = {"diagnosticsUnavailable"};
    out.files.clear();
    return out;
  };
  if (!hooks.installed || !hooks.installed()) {
    out.status = diagnostics::ToolCheckOutcome::not_installed;
    return out;
  }
  std::vector<std::string> names;
  if (game_dir) names.push_back(*game_dir);
  const auto redactions = text::build_privacy_redactions(names);
  if (!is_valid_feedback_id(local_id) || !payload::is_valid_tool_id(tool_id)) return unavailable();
  const stdfs::path folder = local_data / "feedback" / std::string(local_id) / std::string(tool_id);
  if (!log::check_diagnostics_path(folder) || !platform::make_directories(folder.parent_path()) ||
      !platform::make_directory(folder)) {
    return unavailable();
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    out.status = diagnostics::ToolCheckOutcome::timeout;
    return out;
  }
  auto started = hooks.start ? hooks.start(folder, game_dir) : Result<void, std::string>(fail(std::string("no starter")));
  if (!started) {
    out.status = diagnostics::ToolCheckOutcome::spawn_failed;
    return out;
  }
  const stdfs::path manifest = folder / "diagnostics.json";
  for (;;) {
    auto status = platform::metadata_no_follow(manifest);
    if (log::check_diagnostics_path(manifest) && status && !status->is_directory() && !status->is_link_or_reparse()) {
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      out.status = diagnostics::ToolCheckOutcome::timeout;
      return out;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100), deadline - now));
  }
  auto read = collect_tool_diagnostic_folder(tool_id, folder, redactions);
  if (!read) return unavailable();
  return std::move(*read);
}

}  // namespace ridod::feedback

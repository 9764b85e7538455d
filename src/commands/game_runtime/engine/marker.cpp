#include "commands/game_runtime/engine/marker.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "commands/game_runtime/engine/engine_text.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"

namespace ridod::runtime_engine {

namespace stdfs = std::filesystem;

namespace {

using json::Casing;
using json::UnknownKeys;


bool is_sha256_text(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}


bool is_device_stem(std::string_view segment) {
  const auto dot = segment.find('.');
  const auto stem = ascii_lowered(segment.substr(0, dot));
  static constexpr std::array<std::string_view, 4> plain = {"con", "prn", "aux", "nul"};
  if (std::find(plain.begin(), plain.end(), stem) != plain.end()) return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

const json::RecordForm<GateRecord>& json_record(json::Tag<GateRecord>) {
  static const auto declared = json::RecordForm<GateRecord>("GateRecord", Casing::camel, UnknownKeys::refuse)
                               .field("path", &GateRecord::path)
                               .field("sha256", &GateRecord::sha256)
                               .field("size", &GateRecord::size)
                               .field("owned", &GateRecord::owned)
                               .field("policy_version", &GateRecord::policy_version, json::defaulted_field);
  return declared;
}

const json::RecordForm<ModRecord>& json_record(json::Tag<ModRecord>) {
  static const auto declared = json::RecordForm<ModRecord>("ModRecord", Casing::camel, UnknownKeys::skip)
                               .field("id", &ModRecord::id)
                               .field("name", &ModRecord::name)
                               .field("files", &ModRecord::files);
  return declared;
}

const json::RecordForm<Marker>& json_record(json::Tag<Marker>) {
  static const auto declared =
      json::RecordForm<Marker>("Marker", Casing::camel, UnknownKeys::skip)
          .field("id", &Marker::id)
          .field("version", &Marker::version)
          .field("placed_at", &Marker::placed_at)
          .field("owned_runtime", &Marker::owned_runtime, json::defaulted_field)
          .field("files", &Marker::files, json::defaulted_field)
          .field("generated", &Marker::generated, json::defaulted_field)
          .field("mods", &Marker::mods, json::defaulted_field)
          .field("gate", &Marker::gate, {.defaulted = true, .skip_if_none = true});
  return declared;
}

Result<std::string, RuntimeStatus> encode_runtime_marker(const Marker& marker) {
  auto text = json::to_json_text(marker, json::Style::pretty);
  if (!text) return fail(classify_failure_display(text.error().display()));
  if (text->size() > marker_cap) return fail(engine_message(marker_too_large_text));
  return std::move(*text);
}

Result<Marker, RuntimeStatus> decode_runtime_marker(std::string_view bytes) {
  auto marker = json::from_text<Marker>(bytes);
  if (!marker) return fail(classify_failure_display(marker.error().display()));
  return std::move(*marker);
}

bool is_valid_mod_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool is_valid_gate_path(std::string_view path) {
  if (!fs::is_safe_relative_path(path)) return false;
  std::size_t start = 0;
  for (;;) {
    const auto end = path.find('/', start);
    const auto segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment.ends_with(' ') || segment.ends_with('.')) return false;
    if (segment.find_first_of("<>:\"|?*") != std::string_view::npos) return false;
    if (is_device_stem(segment)) return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (last_extension_lowered(path) != "json") return false;
  const auto low = ascii_lowered(path);
  return low != marker_relative_path && !low.starts_with("ue4ss/mods/");
}

Result<void, RuntimeStatus> check_runtime_marker(const Marker& marker, const stdfs::path& root, std::string_view base) {
  if (marker.files.size() > 256 || marker.generated.size() > 16) return fail(engine_message(marker_list_limit_text));
  std::set<std::string> seen;
  std::uint64_t total = 0;
  for (const auto& file : marker.files) {
    const auto ext = last_extension_lowered(file.path);
    const bool kind = ext == "dll" || ext == "ini" || ext == "lua" || ext == "txt";
    if (file.size < 1 || file.size > 67108864 || !is_sha256_text(file.sha256) || !kind ||
        !seen.insert(ascii_lowered(file.path)).second) {
      return fail(engine_message(marker_file_invalid_text));
    }
    total = total > UINT64_MAX - file.size ? UINT64_MAX : total + file.size;
  }
  if (total > 134217728) return fail(engine_message(marker_size_limit_text));
  for (const auto& path : marker.generated) {
    const auto ext = last_extension_lowered(path);
    if ((ext != "log" && ext != "txt") || !seen.insert(ascii_lowered(path)).second) {
      return fail(engine_message(marker_generated_invalid_text));
    }
  }
  for (const auto& file : marker.files) RIDOD_TRY_VOID(fs::join_checked_relative_path(root, under_base(base, file.path)));
  for (const auto& path : marker.generated) RIDOD_TRY_VOID(fs::join_checked_relative_path(root, under_base(base, path)));
  if (marker.gate) {
    const auto& gate = *marker.gate;
    if (!is_valid_gate_path(gate.path) || !is_sha256_text(gate.sha256) || gate.size < 1 || gate.size > 65536 ||
        !seen.insert(ascii_lowered(gate.path)).second) {
      return fail(engine_message(marker_gate_invalid_text));
    }
    RIDOD_TRY_VOID(fs::join_checked_relative_path(root, under_base(base, gate.path)));
  }
  for (const auto& mod : marker.mods) {
    if (mod.files.size() > 200) return fail(engine_message(marker_mod_files_limit_text));
    if (!is_valid_mod_name(mod.name)) return fail(engine_message(marker_mod_name_invalid_text));
    const auto prefix = under_base(base, "ue4ss/Mods/" + mod.name + "/");
    for (const auto& file : mod.files) {
      if (!file.starts_with(prefix)) return fail(engine_message(marker_mod_path_outside_text));
      RIDOD_TRY_VOID(fs::join_checked_relative_path(root, file));
    }
  }
  return ok;
}

Result<std::optional<Marker>, RuntimeStatus> read_runtime_marker(const stdfs::path& root, std::string_view base) {
  auto path = RIDOD_TRY(fs::join_checked_relative_path(root, under_base(base, marker_relative_path)));
  if (!platform::metadata_follow(path)) return std::optional<Marker>();
  auto bytes = RIDOD_TRY(fs::read_regular_file_capped(path, marker_cap));
  auto marker = RIDOD_TRY(decode_runtime_marker(bytes));
  RIDOD_TRY_VOID(check_runtime_marker(marker, root, base));
  return std::optional<Marker>(std::move(marker));
}

}  // namespace ridod::runtime_engine

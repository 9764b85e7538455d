// The placement marker "ue4ss/ridod-runtime.json" below the runtime's base
// folder: the program's ownership record of a game folder (which runtime
// profile was placed and when, whether the runtime's own files are the
// program's, the files and generated files it may change, the tool mods
// it placed and the allow-list file).
//
// What this unit promises:
// - One text form: indented JSON, keys in the declared order, "[]" for
//   empty lists, the gate left out when there is none; `encode` and
//   `decode` round-trip byte for byte.
// - Reading skips unknown keys except in the gate, which refuses them; a
//   repeated key, a negative or fractional number or trailing text fails.
// - `read_runtime_marker` applies every validity rule before a caller may
//   trust a single path of it: count and size limits, file kinds, no path
//   given twice in any letter case, every path joined onto the root with
//   the checked join (no link, no alias), every mod file inside its own
//   mod's folder. A marker that fails is never repaired in place.
// - Markers are at most 1 MiB, encoded or read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/game_runtime/engine/folder_probes.hpp"
#include "content_rules/runtime_profiles.hpp"
#include "core/base/failure.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::runtime_engine {

inline constexpr std::uint64_t marker_cap = 1048576;
inline constexpr std::string_view marker_relative_path = "ue4ss/ridod-runtime.json";

inline constexpr std::string_view marker_too_large_text = "Mod 归属记录超过大小上限";
inline constexpr std::string_view marker_list_limit_text = "归属清单超过上限";
inline constexpr std::string_view marker_file_invalid_text = "归属文件事实无效";
inline constexpr std::string_view marker_size_limit_text = "归属清单超过大小上限";
inline constexpr std::string_view marker_generated_invalid_text = "归属生成文件无效";
inline constexpr std::string_view marker_gate_invalid_text = "归属白名单事实无效";
inline constexpr std::string_view marker_mod_files_limit_text = "Mod 归属文件超过上限";
inline constexpr std::string_view marker_mod_name_invalid_text = "Mod 归属名称无效";
inline constexpr std::string_view marker_mod_path_outside_text = "Mod 归属路径越界";

struct ModRecord {
  std::string id;
  std::string name;
  std::vector<std::string> files;
  friend bool operator==(const ModRecord&, const ModRecord&) = default;
};

struct Marker {
  std::string id;
  std::string version;
  std::uint64_t placed_at = 0;
  bool owned_runtime = true;
  std::vector<content_rules::RuntimeFile> files;
  std::vector<std::string> generated;
  std::vector<ModRecord> mods;
  std::optional<GateRecord> gate;
};

// The encoded text; "Mod 归属记录超过大小上限" above 1 MiB.
Result<std::string, RuntimeStatus> encode_runtime_marker(const Marker& marker);
Result<Marker, RuntimeStatus> decode_runtime_marker(std::string_view bytes);

// A mod folder name: 1 to 64 bytes of A-Z, a-z, 0-9, "-" and "_".
bool is_valid_mod_name(std::string_view name);
bool is_valid_gate_path(std::string_view path);

// The marker below `base` in `root`, checked; none when it is absent.
Result<std::optional<Marker>, RuntimeStatus> read_runtime_marker(const std::filesystem::path& root,
                                                                 std::string_view base);
// The validity rules on a decoded marker.
Result<void, RuntimeStatus> check_runtime_marker(const Marker& marker, const std::filesystem::path& root,
                                                 std::string_view base);

const json::RecordForm<GateRecord>& json_record(json::Tag<GateRecord>);
const json::RecordForm<ModRecord>& json_record(json::Tag<ModRecord>);
const json::RecordForm<Marker>& json_record(json::Tag<Marker>);

}  // namespace ridod::runtime_engine

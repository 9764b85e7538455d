/*
 * Declares how runtime profiles, gates and game mods map to JSON, and holds the rules their values
 * must meet. Reading and checking are separate: the read functions only convert, so a record that
 * was read still has to go through its is_valid function. A profile comes first, because a gate is
 * checked against the profile it belongs to and a mod against the list of profiles. The file list
 * and the generated paths of a profile share one set of lower-cased paths, which makes a clash
 * between the two lists visible.
 */
#include "content_rules/runtime_profiles.hpp"

#include <algorithm>
#include <array>

#include "content_rules/identifier_rules.hpp"
#include "content_rules/text_basics.hpp"
#include "core/json/codec.hpp"
#include "core/text/unicode.hpp"

namespace ridod::content_rules {

using json::FieldOptions;
using json::defaulted_field;
using json::RecordForm;
using json::UnknownKeys;

namespace {

// The limit for one file, while the next one bounds both the sum of a profile's files and its
// package. Two files of exactly 64 MiB fill the total and pass; one more byte in a third file
// fails.
constexpr std::uint64_t max_runtime_file = 67108864;      // 64 MiB
constexpr std::uint64_t max_runtime_total = 134217728;    // 128 MiB

// The empty test is needed because all_of is true for an empty range.
bool is_ascii_alnum_text(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_letter(c) || is_ascii_digit(c); });
}

// Looser than parse_semver: "3.0" or "v3-beta" pass. '@' is not in the set, so in a runtime_tag
// the last '@' is the one between id and version.
bool is_runtime_version(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; });
}

// Without '.', '/' and '\' in the set, a name cannot hold a path separator or a ".." step.
bool is_mod_name(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '-'; });
}

// Stops at UINT64_MAX instead of wrapping, so a huge declared size cannot bring a sum back under a
// limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Reduces the JSON layer's error to its message text, the failure form that the three public
// readers share.
template <class T>
Result<T, std::string> read_value(const json::Value& value) {
  auto read = json::from_value<T>(value);
  if (!read) return fail(read.error().message());
  return std::move(*read);
}

}  // namespace

// Like the other json_record functions, builds its form once, on the first call, and returns a
// reference that stays valid for the rest of the program. Unknown keys are skipped here, so a
// document may carry additional ones.
const RecordForm<RuntimePackage>& json_record(json::Tag<RuntimePackage>) {
  static const auto declared = RecordForm<RuntimePackage>("RuntimePackage", json::Casing::camel, UnknownKeys::skip)
                               .field("url", &RuntimePackage::url)
                               .field("sha256", &RuntimePackage::sha256)
                               .field("size", &RuntimePackage::size);
  return declared;
}

const RecordForm<RuntimeFile>& json_record(json::Tag<RuntimeFile>) {
  static const auto declared = RecordForm<RuntimeFile>("RuntimeFile", json::Casing::camel, UnknownKeys::skip)
                               .field("path", &RuntimeFile::path)
                               .field("sha256", &RuntimeFile::sha256)
                               .field("size", &RuntimeFile::size);
  return declared;
}

const RecordForm<RuntimeBuild>& json_record(json::Tag<RuntimeBuild>) {
  static const auto declared = RecordForm<RuntimeBuild>("RuntimeBuild", json::Casing::camel, UnknownKeys::skip)
                               .field("steam_build_id", &RuntimeBuild::steam_build_id)
                               .field("exe_sha256", &RuntimeBuild::exe_sha256);
  return declared;
}

// The one form here that refuses unknown keys, so adding a key to gate records needs a matching
// field here first.
const RecordForm<RuntimeGate>& json_record(json::Tag<RuntimeGate>) {
  static const auto declared = RecordForm<RuntimeGate>("RuntimeGate", json::Casing::camel, UnknownKeys::refuse)
                               .field("path", &RuntimeGate::path)
                               .field("url", &RuntimeGate::url)
                               .field("sha256", &RuntimeGate::sha256)
                               .field("size", &RuntimeGate::size)
                               .field("runtime_id", &RuntimeGate::runtime_id)
                               .field("policy_version", &RuntimeGate::policy_version);
  return declared;
}

// `generated` and `gate` are the two fields declared with a default: without them a profile has an
// empty list and no gate. They are also left out when there is nothing to write.
const RecordForm<RuntimeProfile>& json_record(json::Tag<RuntimeProfile>) {
  static const auto declared = RecordForm<RuntimeProfile>("RuntimeProfile", json::Casing::camel, UnknownKeys::skip)
                               .field("id", &RuntimeProfile::id)
                               .field("kind", &RuntimeProfile::kind)
                               .field("game", &RuntimeProfile::game)
                               .field("version", &RuntimeProfile::version)
                               .field("base", &RuntimeProfile::base)
                               .field("exe", &RuntimeProfile::exe)
                               .field("steam_app_id", &RuntimeProfile::steam_app_id)
                               .field("package", &RuntimeProfile::package)
                               .field("files", &RuntimeProfile::files)
                               .field("builds", &RuntimeProfile::builds)
                               .field("generated", &RuntimeProfile::generated,
                                      FieldOptions{.defaulted = true, .skip_if_empty = true})
                               .field("gate", &RuntimeProfile::gate, FieldOptions{.defaulted = true, .skip_if_none = true});
  return declared;
}

const RecordForm<GameMod>& json_record(json::Tag<GameMod>) {
  static const auto declared = RecordForm<GameMod>("GameMod", json::Casing::camel, UnknownKeys::skip)
                               .field("runtime", &GameMod::runtime)
                               .field("name", &GameMod::name)
                               .field("source", &GameMod::source)
                               .field("builds", &GameMod::builds);
  return declared;
}

Result<RuntimeProfile, std::string> read_runtime_profile_value(const json::Value& value) {
  return read_value<RuntimeProfile>(value);
}
Result<RuntimeGate, std::string> read_runtime_gate_value(const json::Value& value) {
  return read_value<RuntimeGate>(value);
}
Result<GameMod, std::string> read_game_mod_value(const json::Value& value) { return read_value<GameMod>(value); }

// Adds to the caller's `seen` and `total` rather than resetting them, so both must start fresh for
// each profile. On false they keep what was gathered up to the refused file, whose size is already
// counted. Comparing the total with its limit is left to the caller.
bool check_runtime_file_list(const std::vector<RuntimeFile>& files, std::set<std::string>& seen, std::uint64_t& total) {
  static constexpr std::array<std::string_view, 4> extensions = {"dll", "ini", "lua", "txt"};
  for (const RuntimeFile& file : files) {
    total = saturating_add(total, file.size);
    if (!is_safe_relative_path(file.path) || !has_allowed_file_extension(file.path, extensions)) return false;
    // Lower-casing makes "Mods/A.lua" and "mods/a.lua" the same entry, as they would be one file
    // on a file system that ignores case.
    if (!seen.insert(text::to_lower(file.path)).second) return false;
    if (!is_lower_hex_sha256(file.sha256)) return false;
    if (file.size < 1 || file.size > max_runtime_file) return false;
  }
  return true;
}

// True for an empty list, so the caller has to refuse that case itself. Repeated builds are not
// looked for.
bool check_runtime_build_list(const std::vector<RuntimeBuild>& builds) {
  return std::all_of(builds.begin(), builds.end(), [](const RuntimeBuild& build) {
    return is_build_id(build.steam_build_id) && is_lower_hex_sha256(build.exe_sha256);
  });
}

// Expects the `seen` set already filled by check_runtime_file_list: "txt" is allowed in both
// lists, so a shipped "Notes.txt" and a generated "notes.txt" would otherwise pass side by side.
bool check_generated_log_paths(const std::vector<std::string>& generated, std::set<std::string>& seen) {
  static constexpr std::array<std::string_view, 2> extensions = {"log", "txt"};
  for (const std::string& path : generated) {
    if (!is_safe_relative_path(path) || !has_allowed_file_extension(path, extensions)) return false;
    if (!seen.insert(text::to_lower(path)).second) return false;
  }
  return true;
}

// Covers everything in the profile except its gate, which is_valid_runtime_gate judges on its own.
bool is_valid_runtime_profile(const RuntimeProfile& profile, const ManifestPolicy& policy) {
  if (!is_valid_tool_id(profile.id) || profile.kind != "ue4ss" || !is_ascii_alnum_text(profile.game)) return false;
  if (!is_runtime_version(profile.version) || !is_safe_relative_path(profile.base)) return false;
  if (!is_safe_relative_path(profile.exe) || !is_digits(profile.steam_app_id, 10)) return false;
  const RuntimePackage& package = profile.package;
  // The profile's id takes part in the address check, so a package address is judged for this
  // profile and not in general.
  if (!is_allowed_runtime_url(package.url, profile.id, policy) || !is_lower_hex_sha256(package.sha256)) return false;
  if (package.size < 1 || package.size > max_runtime_total) return false;
  // Count limits come before the walk over the entries: 1 to 256 files, then 1 to 64 builds, and
  // up to 16 generated paths, where none is fine.
  if (profile.files.empty() || profile.files.size() > 256) return false;
  std::set<std::string> seen;
  std::uint64_t total = 0;
  // The list check must run first in this condition, as it fills the `total` that the second half
  // compares.
  if (!check_runtime_file_list(profile.files, seen, total) || total > max_runtime_total) return false;
  if (profile.builds.empty() || profile.builds.size() > 64 || !check_runtime_build_list(profile.builds)) return false;
  return profile.generated.size() <= 16 && check_generated_log_paths(profile.generated, seen);
}

std::string runtime_tag(const RuntimeProfile& profile) { return profile.id + "@" + profile.version; }

bool is_valid_runtime_gate(const RuntimeGate& gate, const RuntimeProfile& profile, const ManifestPolicy& policy) {
  return is_valid_gate_path(gate.path) && is_allowed_runtime_url(gate.url, profile.id, policy) &&
         is_lower_hex_sha256(gate.sha256) && gate.size >= 1 && gate.size <= 65536 &&
         gate.runtime_id == runtime_tag(profile) && gate.policy_version >= 1 &&
         gate.policy_version <= 9007199254740991ULL;
}

// One and the same profile has to match both the mod's runtime and the tool's game; two profiles
// that match one each do not count. The mod's builds are checked for their form, not against the
// builds of that profile.
bool is_valid_game_mod(const GameMod& mod, const std::vector<RuntimeProfile>& profiles, std::string_view tool_game) {
  const bool known = std::any_of(profiles.begin(), profiles.end(), [&](const RuntimeProfile& profile) {
    return profile.id == mod.runtime && profile.game == tool_game;
  });
  if (!known || !is_mod_name(mod.name) || !is_safe_relative_path(mod.source)) return false;
  if (mod.builds.empty() || mod.builds.size() > 64) return false;
  return std::all_of(mod.builds.begin(), mod.builds.end(), [](const std::string& b) { return is_build_id(b); });
}

// The name follows the content hash, so a gate with a new hash gets a new file name. The hash goes
// in unchecked, so pass a gate that is_valid_runtime_gate accepted.
std::string gate_cache_file_name(const RuntimeGate& gate) { return "gate-" + gate.sha256 + ".json"; }

ToolGameMod derive_tool_game_mod(std::string_view tool_id, const GameMod& mod,
                                 const std::filesystem::path& install_folder) {
  // Filled by position, so the order must follow the members of ToolGameMod; swapping two of the
  // strings would still compile. The path operator `/` drops the install folder when its right
  // side is absolute, so `mod` should have passed is_valid_game_mod.
  return ToolGameMod{std::string(tool_id) + "-mod", std::string(tool_id), mod.runtime, mod.name,
                     install_folder / mod.source, mod.builds};
}

}  // namespace ridod::content_rules

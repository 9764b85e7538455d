/*
 * Works out how the runtime is to be started: which arguments and variables it gets, and which
 * saved settings and files influence them. Facts are read from the runtime folder or the save data
 * folder first, then the plan is built from those facts and the checked option values, and a save
 * data folder or a start without mods may afterwards overwrite some variables. That order matters,
 * because later steps replace entries that earlier ones put in the plan's environment map.
 * Separate helpers produce the text and the settings hash that the launch digest rests on.
 */
#include "blocks/game/vantle_plan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "content_rules/game_description/value_domain.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/path_safety.hpp"
#include "core/json/writer.hpp"
#include "core/text/unicode.hpp"
#include "discovery/path_helpers.hpp"
#include "platform/fs.hpp"

namespace ridod::blocks::game {
namespace {

// Folds ASCII letters alone, independent of the locale; bytes of multi-byte UTF-8 characters pass
// unchanged.
char vantle_plan_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool vantle_plan_same_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (vantle_plan_lower(a[i]) != vantle_plan_lower(b[i])) return false;
  }
  return true;
}

// The result is a view into the caller's text and lives no longer than it. A trailing '\r' goes
// too, because lines are split at '\n' and CRLF files leave one behind.
std::string_view vantle_plan_trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// A whole-text decimal number within 0.0001 of one of the whole numbers
// [low, high].
bool vantle_plan_number_near(std::string_view text, int low, int high) {
  if (text.empty() || text.size() > 32) return false;
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // The number must use up the whole text, so "2x" fails, and "inf" or "nan" fail as not finite.
  // For the range 0 to 3, "2.00005" is accepted and "2.5" is not.
  if (end != copy.c_str() + copy.size() || !std::isfinite(value)) return false;
  for (int n = low; n <= high; ++n) {
    if (std::fabs(value - n) <= 0.0001) return true;
  }
  return false;
}

bool vantle_plan_known_language(std::string_view value) {
  static constexpr std::string_view names[] = {"de",   "en",    "es",    "fr",    "pl",   "ru",
                                               "tr",   "auto",  "pt-br", "zh-cn", "zh-tw"};
  for (const auto name : names) {
    if (vantle_plan_same_nocase(value, name)) return true;
  }
  return vantle_plan_number_near(value, -1, 9);
}

// One "key=value" line of an INI text; blank lines, comments and section
// headers give none.
std::optional<std::pair<std::string_view, std::string_view>> vantle_plan_ini_line(std::string_view line) {
  line = vantle_plan_trim(line);
  if (line.empty() || line.front() == ';' || line.front() == '#' || line.front() == '[') return std::nullopt;
  // Splits at the first '=', so a value may contain more of them. The line `upscaler = "fsr"`
  // gives the key upscaler and the value fsr: spaces are trimmed before one pair of quotes is
  // removed, and spaces inside the quotes stay. A value may be empty, a key may not.
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const auto key = vantle_plan_trim(line.substr(0, eq));
  if (key.empty()) return std::nullopt;
  auto value = vantle_plan_trim(line.substr(eq + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::pair{key, value};
}

// The status is that of the entry itself, so a link to a regular file does not count, nor does a
// missing file.
bool vantle_plan_is_plain_file(const std::filesystem::path& path) {
  auto status = platform::metadata_no_follow(path);
  return status && status->is_regular();
}

// The runtime's package names its folders in capitals; a copy unpacked
// by hand may have them in lower case.
bool vantle_plan_has_runtime_file(const std::filesystem::path& bin, std::string_view folder, std::string_view name) {
  std::string lower(folder);
  std::transform(lower.begin(), lower.end(), lower.begin(), vantle_plan_lower);
  return vantle_plan_is_plain_file(bin / std::string(folder) / std::string(name)) ||
         vantle_plan_is_plain_file(bin / lower / std::string(name));
}

}  // namespace

bool is_gta6_game_program_name(std::string_view name) {
  return text::is_valid_utf8(name) && vantle_plan_same_nocase(name, "game_scarlett_master.exe");
}

// Accepts the names in any letter case or a number for 0 to 3, so "FSR" and "2.0" pass and "4"
// does not.
bool is_known_upscaler(std::string_view text) {
  text = vantle_plan_trim(text);
  for (const auto name : {"off", "fsr", "dlss", "dittosr"}) {
    if (vantle_plan_same_nocase(text, name)) return true;
  }
  return vantle_plan_number_near(text, 0, 3);
}

// Later lines win over earlier ones, whichever section they stand in. "default" clears a saved
// choice, while an unknown upscaler or language is skipped and leaves the earlier one:
// "upscaler=fsr" followed by "upscaler=zzz" keeps fsr, and a further "upscaler=default" leaves
// none. Keys must match exactly; these values ignore case.
void apply_vantle_settings_ini(launch::GraphicsFacts& facts, std::string_view text, bool language_chosen) {
  facts.saved_upscaler.reset();
  facts.pipeline_cache_dir.reset();
  bool language_seen = false;
  static constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.starts_with(bom)) text.remove_prefix(bom.size());
  std::size_t pos = 0;
  // The last line need not end in '\n': end is then the text's size, and pos moves one past it,
  // which ends the loop. An empty text gives one blank line and no entry.
  while (pos <= text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const auto entry = vantle_plan_ini_line(text.substr(pos, end - pos));
    pos = end + 1;
    if (!entry) continue;
    const auto [key, value] = *entry;
    const bool is_default = vantle_plan_same_nocase(value, "default");
    if (key == "pipeline_cache_dir") {
      if (is_default) {
        facts.pipeline_cache_dir.reset();
      } else {
        facts.pipeline_cache_dir = std::string(value);
      }
    } else if (key == "upscaler") {
      if (is_default) {
        facts.saved_upscaler.reset();
      } else if (is_known_upscaler(value)) {
        facts.saved_upscaler = std::string(value);
      }
    } else if (key == "language") {
      if (is_default) {
        language_seen = false;
      } else if (vantle_plan_known_language(value)) {
        language_seen = true;
      }
    }
  }
  // A language chosen as a launch option counts even where the file says "default" or names none.
  facts.has_language_choice = language_chosen || language_seen;
}

std::optional<std::filesystem::path> resolve_pipeline_cache_dir(const std::filesystem::path& root,
                                                                std::string_view value) {
  if (vantle_plan_trim(value).empty() || value.find('\0') != std::string_view::npos) return std::nullopt;
  const std::filesystem::path given{std::string(value)};
  // Works on the path's text without touching the disk, so the folder need not exist. With the
  // root /r/Vantle, "shaders" becomes /r/Vantle/shaders, while "cache/../../x" folds to /r/x,
  // whose relative path "../x" is refused below.
  const auto folded = (given.is_absolute() ? given : root / given).lexically_normal();
  const auto base = root.lexically_normal();
  // The runtime writes its compiled shaders there: a folder the settings
  // file names outside the runtime's own is not handed over.
  const auto rel = folded.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return folded;
}

// Stops at the first value that fails: code 0 for an undeclared option, 2 for a value outside its
// domain, 1 for one not available. With nothing chosen it succeeds.
Result<void, PlanRefusal> check_launch_option_values(std::span<const content_rules::LaunchOption> options,
                                                     const std::map<std::string, json::Value>& chosen,
                                                     const launch::AvailabilityMap& availability) {
  for (const auto& entry : chosen) {
    const auto& id = entry.first;
    const auto& value = entry.second;
    const auto declared = std::find_if(options.begin(), options.end(),
                                       [&](const content_rules::LaunchOption& option) { return option.optionId == id; });
    if (declared == options.end()) return fail(PlanRefusal{0});
    if (!content_rules::domain_accepts(declared->domain, value, content_rules::KeyNames::any_name())) {
      return fail(PlanRefusal{2});
    }
    const auto allowed = availability.find(id);
    // An option without an availability entry is refused, not taken as unrestricted.
    if (allowed == availability.end() || !launch::value_allowed_by_constraint(allowed->second, value)) {
      return fail(PlanRefusal{1});
    }
  }
  return ok;
}

Result<VantleLaunchPlan, PlanRefusal> build_vantle_launch_plan(const std::filesystem::path& root,
                                                               const std::filesystem::path& game_program,
                                                               const launch::GraphicsFacts& facts,
                                                               std::span<const content_rules::LaunchOption> options,
                                                               const launch::AvailabilityMap& availability,
                                                               const std::map<std::string, json::Value>& chosen) {
  if (!root.is_absolute() || !game_program.is_absolute()) return fail(PlanRefusal{3});
  if (!is_gta6_game_program_name(game_program.filename().native())) return fail(PlanRefusal{3});
  // Runs before the option loop below, which can then rely on chosen values being declared, within
  // their domain and available.
  RIDOD_TRY_VOID(check_launch_option_values(options, chosen, availability));
  VantleLaunchPlan plan;
  plan.root = root;
  plan.program = root / "bin" / "vantle.exe";
  plan.working_folder = root / "bin";
  if (!game_program.has_parent_path() || game_program.parent_path() == game_program) return fail(PlanRefusal{3});
  plan.game_folder = game_program.parent_path();
  // The managed launch replaces the second argument with the translated game path, so its position
  // must not change.
  plan.arguments = {"run", game_program.string(), "--execute"};
  plan.environment.insert_or_assign("VANTLE_DATA_DIR", (root / "data").string());
  plan.environment.insert_or_assign("VANTLE_CACHE_DIR", (root / "cache").string());
  if (facts.pipeline_cache_dir) {
    // A saved folder that cannot be used does not refuse the plan; the variable is left out and
    // the flag records it.
    if (auto folder = resolve_pipeline_cache_dir(root, *facts.pipeline_cache_dir)) {
      plan.environment.insert_or_assign("VANTLE_PIPELINE_CACHE_DIR", folder->string());
    } else {
      plan.pipeline_dir_ignored = true;
    }
  }
  std::set<std::string> used;
  // Walks the declared options, not the chosen values, so switches reach the command line in
  // declaration order. An option without a chosen value adds nothing.
  for (const auto& option : options) {
    const auto value = chosen.find(option.optionId);
    if (value == chosen.end()) continue;
    const auto setting = launch::launch_setting_of_option(option);
    if (!setting) return fail(PlanRefusal{5});
    if (facts.dlss_files_missing && (launch::is_dlss_setting(*setting) || launch::is_dlss_value(value->second))) {
      return fail(PlanRefusal{1});
    }
    // Two chosen options that map to the same setting are refused, as otherwise the later one
    // would silently replace the earlier variable or repeat the switch.
    if (!used.insert(setting->name).second) return fail(PlanRefusal{6});
    const auto text = launch::render_launch_setting_value(*setting, value->second);
    if (!text) return fail(PlanRefusal{5});
    if (setting->place == launch::SettingPlace::command_line) {
      plan.arguments.push_back(setting->name);
      plan.arguments.push_back(*text);
    } else {
      plan.environment.insert_or_assign(setting->name, *text);
    }
  }
  // Has to come after the option loop: try_emplace leaves an upscaler chosen there in place. The
  // default "fsr" is added when DLSS files are missing and the settings file saved no recognised
  // upscaler. The language default below follows the same pattern.
  if (facts.dlss_files_missing && !(facts.saved_upscaler && is_known_upscaler(*facts.saved_upscaler))) {
    plan.environment.try_emplace("VANTLE_UPSCALER", "fsr");
  }
  if (!facts.has_language_choice) plan.environment.try_emplace("VANTLE_LANGUAGE", "zh-CN");
  return plan;
}

std::optional<std::filesystem::path> find_vantle_controls_ini(const std::filesystem::path& data_folder) {
  auto path = fs::join_checked_relative_path(data_folder, "controls.ini");
  if (!path) return std::nullopt;
  // Opened without following a link, a regular file on the open handle,
  // read to its end under the cap.
  if (!discovery::read_file_bytes_capped(*path, vantle_controls_cap, discovery::LinkPolicy::refuse)) {
    return std::nullopt;
  }
  return std::move(*path);
}

// Every path is worked out before the plan is touched, so a refusal leaves it as it was.
// Afterwards the defaults under the runtime root and a pipeline folder taken from the settings
// file are replaced.
Result<void, PlanRefusal> apply_vantle_data_dir(VantleLaunchPlan& plan, const std::filesystem::path& data_folder) {
  auto controls = find_vantle_controls_ini(data_folder);
  if (!controls) return fail(PlanRefusal{3});
  auto data = fs::join_checked_relative_path(data_folder, "data");
  auto cache = fs::join_checked_relative_path(data_folder, "cache");
  auto pipelines = fs::join_checked_relative_path(data_folder, "cache/pipelines");
  if (!data || !cache || !pipelines) return fail(PlanRefusal{3});
  plan.data_folder = data_folder;
  plan.environment.insert_or_assign("VANTLE_DATA_DIR", data->string());
  plan.environment.insert_or_assign("VANTLE_CACHE_DIR", cache->string());
  plan.environment.insert_or_assign("VANTLE_PIPELINE_CACHE_DIR", pipelines->string());
  plan.environment.insert_or_assign("VANTLE_CONTROLS_INI", controls->string());
  return ok;
}

// Overwrites what launch options may have set for these variables, so it belongs after the plan is
// built. Running it twice changes nothing more.
void force_vanilla_environment(std::map<std::string, std::string>& environment) {
  environment.insert_or_assign("VANTLE_NO_MODS", "1");
  environment.insert_or_assign("VANTLE_MFG_UNLOCKER", "0");
  environment.erase("VANTLE_MFG_UNLOCKER_DLL");
}

void force_vanilla_environment(VantleLaunchPlan& plan) { force_vanilla_environment(plan.environment); }

std::optional<std::string_view> check_clean_launch_folders(const VantleLaunchPlan& plan) {
  return check_clean_launch_folders(plan.environment, plan.root, plan.game_folder);
}

// No result means nothing was found, or that the check did not apply; a text is the reason to
// stop. The presence of VANTLE_NO_MODS decides, not its value. Folders are checked in order and
// the first problem is returned.
std::optional<std::string_view> check_clean_launch_folders(const std::map<std::string, std::string>& environment,
                                                           const std::filesystem::path& runtime_root,
                                                           const std::filesystem::path& game_folder) {
  if (!environment.contains("VANTLE_NO_MODS")) return std::nullopt;
  constexpr std::string_view proxy_names[] = {"xinput1_4.dll", "winmm.dll", "dxgi.dll"};
  for (const auto& folder : {runtime_root / "bin", runtime_root, game_folder}) {
    if (folder.empty() || !fs::refuse_link_or_reparse_path(folder)) return clean_launch_unverified_text;
    auto status = platform::metadata_no_follow(folder);
    if (!status || !status->is_directory()) return clean_launch_unverified_text;
    auto listing = platform::list_directory(folder);
    if (!listing) return clean_launch_proxy_text;
    for (const auto name : proxy_names) {
      // Entry names are lowered before comparing, so "DXGI.dll" is found as well. The kind of
      // entry is not looked at.
      const bool present = std::any_of(listing->begin(), listing->end(), [&](const platform::DirEntry& entry) {
        return text::to_lower(entry.name) == name;
      });
      if (present) return clean_launch_proxy_text;
    }
  }
  return std::nullopt;
}

launch::GraphicsFacts read_vantle_runtime_facts(const std::filesystem::path& runtime_root, bool language_chosen,
                                                const std::optional<std::filesystem::path>& data_folder) {
  launch::GraphicsFacts facts;
  const auto bin = runtime_root / "bin";
  facts.d3d12_core_missing = !vantle_plan_has_runtime_file(bin, "D3D12", "D3D12Core.dll");
  // One missing name is enough to set the flag, and each name may be found in either spelling of
  // the folder.
  facts.dlss_files_missing = !std::all_of(std::begin(vantle_dlss_names), std::end(vantle_dlss_names),
                                          [&](std::string_view name) {
                                            return vantle_plan_has_runtime_file(bin, "DLSS", name);
                                          });
  // Set before the settings are read, because without a readable file apply_vantle_settings_ini
  // does not run and this value stands.
  facts.has_language_choice = language_chosen;
  auto text = discovery::read_file_bytes_capped(data_folder.value_or(runtime_root) / std::string(vantle_settings_path),
                                                vantle_settings_cap, discovery::LinkPolicy::refuse);
  if (text) apply_vantle_settings_ini(facts, *text, language_chosen);
  return facts;
}

// The text is hashed into the preflight digest, so renaming a key or changing a value's form moves
// the digest of every launch. A missing root or settings hash is written as null, which keeps it
// distinct from an empty string.
std::string host_launch_facts_text(const HostLaunchFacts& facts) {
  json::Object options;
  for (const auto& [id, value] : facts.options) options.insert_or_assign(id, value);
  json::Object out;
  out.insert_or_assign("availableValues", launch::availability_map_view(facts.available));
  out.insert_or_assign("options", json::Value(std::move(options)));
  out.insert_or_assign("root", facts.root ? json::Value(*facts.root) : json::Value());
  out.insert_or_assign("settingsSha256", facts.settings_sha256 ? json::Value(*facts.settings_sha256) : json::Value());
  out.insert_or_assign("slot", json::Value(facts.slot));
  return json::to_canonical_text(json::Value(std::move(out)));
}

// Reads the same path under the same cap as read_vantle_runtime_facts, so the hash describes the
// file the facts came from. The raw bytes are hashed, and even an edited comment line changes the
// result.
std::optional<std::string> vantle_settings_sha256(const std::filesystem::path& runtime_root,
                                                  const std::optional<std::filesystem::path>& data_folder) {
  auto text = discovery::read_file_bytes_capped(data_folder.value_or(runtime_root) / std::string(vantle_settings_path),
                                                vantle_settings_cap, discovery::LinkPolicy::refuse);
  if (!text) return std::nullopt;
  return crypto::sha256_hex(*text);
}

}  // namespace ridod::blocks::game

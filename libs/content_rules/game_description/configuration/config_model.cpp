/*
 * Turns parsed JSON into build, file and key records, then judges a version's whole list of them
 * in a second pass. Each reader runs a table of field rules that write into a local record, and a
 * failure gains a path segment at each level on its way out. The second pass goes from build to
 * file to key and ends with the file's template, which it parses with the INI code. Reading proves
 * form only: identifiers, known paths, uniqueness and limits are settled in the second pass, so a
 * record that was read may still be refused.
 */
#include "content_rules/game_description/configuration/config_model.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "content_rules/game_description/configuration/config_domain.hpp"
#include "content_rules/game_description/configuration/ini/ini_document.hpp"
#include "content_rules/identifier_rules.hpp"
#include "content_rules/record_reader.hpp"
#include "content_rules/text_basics.hpp"
#include "core/json/enumeration.hpp"
#include "core/json/error.hpp"

namespace ridod::content_rules {
namespace {

// The table is a function-local static, built on the first call and kept until exit, so the
// returned reference stays valid.
const json::EnumTable<ConfigRoot>& root_words() {
  static const json::EnumTable<ConfigRoot> table("ConfigRoot",
                                                 {{"dataRoot", ConfigRoot::dataRoot},
                                                  {"vantleRoot", ConfigRoot::vantleRoot}});
  return table;
}
const json::EnumTable<ConfigFormat>& format_words() {
  static const json::EnumTable<ConfigFormat> table("ConfigFormat", {{"ini", ConfigFormat::ini}});
  return table;
}
const json::EnumTable<ConfigEncoding>& encoding_words() {
  static const json::EnumTable<ConfigEncoding> table("ConfigEncoding", {{"utf8", ConfigEncoding::utf8}});
  return table;
}

template <class E>
ReadStep read_word(const json::EnumTable<E>& table, const json::Value& value, E& out) {
  // The table reads from a local copy, so the caller's value stays as it was whatever the read
  // does to its argument.
  json::Value copy = value;
  auto word = table.read_value(copy);
  if (!word) return fail(read_failure(word.error().message()));
  out = *word;
  return ok;
}

ReadStep read_bool(const json::Value& value, bool& out) {
  if (!value.is_bool()) {
    return fail(read_failure(json::invalid_type(json::found_of(value), json::expected::boolean).message()));
  }
  out = value.as_bool();
  return ok;
}

// A list whose elements are records of their own, each failure located by
// its position.
template <class T, class F>
ReadStep read_list(const json::Value& value, std::vector<T>& out, F read_one) {
  if (!value.is_array()) {
    return fail(read_failure(json::invalid_type(json::found_of(value), json::expected::sequence).message()));
  }
  // Items gather in a local vector, so `out` keeps its former content when an element fails.
  std::vector<T> items;
  const json::Array& elements = value.as_array();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    auto item = read_one(elements[i]);
    // An element's failure is relative to that element, so its position is added here: a fault in
    // the third element is located under index 2.
    if (!item) return fail(under(std::move(item).error(), index_segment(i)));
    items.push_back(std::move(*item));
  }
  out = std::move(items);
  return ok;
}

// Reads a record; a key the record does not list is located at that key.
template <std::size_t N>
ReadStep read_located_record(const json::Value& value, std::string_view record_name,
                             const std::array<FieldRule, N>& fields) {
  auto step = read_record(value, record_name, fields);
  // Success, a value that is no object and a failure that already has a path go back unchanged.
  // The search below is for failures that name no place.
  if (step || !value.is_object() || !step.error().path.empty()) return step;
  // Keys are visited in ascending order and a known key's failure carries
  // its own segment, so a failure without one that follows an unknown key
  // stopped at the first unknown key.
  for (const auto& member : value.as_object()) {
    const std::string& key = member.first;
    const bool known = std::any_of(fields.begin(), fields.end(), [&](const FieldRule& f) { return f.key == key; });
    if (!known) return fail(under(std::move(step).error(), field_segment(key)));
  }
  // With no unknown key to point at, the failure stays located at the record itself.
  return step;
}

}  // namespace

Result<ConfigKey, JsonReadFailure> read_config_key(const json::Value& value) {
  ConfigKey key;
  // The rules hold references to `key` and fill it as they run. A failed read may leave it half
  // filled, and it is then dropped because only the failure is returned.
  const std::array<FieldRule, 8> fields{{
      {"keyId", true, [&](const json::Value& v) { return read_string(v, key.keyId); }},
      {"section", true, [&](const json::Value& v) { return read_string(v, key.section); }},
      {"name", true, [&](const json::Value& v) { return read_string(v, key.name); }},
      {"domain", true,
       [&](const json::Value& v) -> ReadStep {
         // The form is tested before the domain is stored, so a key from this reader has a domain
         // that config_domain.cpp can turn into its model again.
         RIDOD_TRY_VOID(read_config_domain(v));
         key.domain = v;
         return ok;
       }},
      {"canRemove", false, [&](const json::Value& v) { return read_bool(v, key.canRemove); }},
      {"aliases", false, [&](const json::Value& v) { return read_string_list(v, key.aliases); }},
      {"bindingKeys", false, [&](const json::Value& v) { return read_string_list(v, key.bindingKeys); }},
      {"directory", false, [&](const json::Value& v) { return read_bool(v, key.directory); }},
  }};
  RIDOD_TRY_VOID(read_located_record(value, "ConfigKey", fields));
  return key;
}

Result<ConfigFile, JsonReadFailure> read_config_file(const json::Value& value) {
  ConfigFile file;
  const std::array<FieldRule, 7> fields{{
      {"configId", true, [&](const json::Value& v) { return read_string(v, file.configId); }},
      {"rootId", true, [&](const json::Value& v) { return read_word(root_words(), v, file.rootId); }},
      {"relativePath", true, [&](const json::Value& v) { return read_string(v, file.relativePath); }},
      {"format", true, [&](const json::Value& v) { return read_word(format_words(), v, file.format); }},
      {"encoding", false, [&](const json::Value& v) { return read_word(encoding_words(), v, file.encoding); }},
      {"template", false,
       [&](const json::Value& v) -> ReadStep {
         std::string text;
         RIDOD_TRY_VOID(read_string(v, text));
         // The optional is set only when the key is present, so check_template can tell a missing
         // template, which passes, from an empty one, which is parsed.
         file.template_text = std::move(text);
         return ok;
       }},
      {"keys", true, [&](const json::Value& v) { return read_list(v, file.keys, read_config_key); }},
  }};
  RIDOD_TRY_VOID(read_located_record(value, "ConfigFile", fields));
  return file;
}

Result<ConfigBuild, JsonReadFailure> read_config_build(const json::Value& value) {
  ConfigBuild build;
  const std::array<FieldRule, 3> fields{{
      {"artifactId", true, [&](const json::Value& v) { return read_string(v, build.artifactId); }},
      {"binarySha256", true, [&](const json::Value& v) { return read_string(v, build.binarySha256); }},
      {"files", true, [&](const json::Value& v) { return read_list(v, build.files, read_config_file); }},
  }};
  RIDOD_TRY_VOID(read_located_record(value, "ConfigBuild", fields));
  return build;
}

Result<std::vector<ConfigBuild>, JsonReadFailure> read_game_configurations(const json::Value& value) {
  std::vector<ConfigBuild> builds;
  RIDOD_TRY_VOID(read_list(value, builds, read_config_build));
  return builds;
}

bool config_key_names_clash(std::string_view a, std::string_view b) noexcept { return ascii_iequals(a, b); }

namespace {

// These pairs of root and path are the ones ini_profile_for gives a dialect to. A path added here
// without a dialect there would make parse_config_file fail for that file.
bool is_known_file(const ConfigFile& file) {
  if (file.rootId == ConfigRoot::vantleRoot) return file.relativePath == controls_file_path;
  return file.relativePath == settings_file_path || file.relativePath == menu_style_file_path;
}

// The two vectors belong to the file and grow with each key that is checked, so a key is compared
// with all keys before it. Key identifiers are compared exactly, names without regard to ASCII
// case.
bool check_key(const ConfigFile& file, const ConfigKey& key, std::vector<std::string>& key_ids,
               std::vector<std::string>& lowered_names) {
  const bool settings = file.rootId == ConfigRoot::dataRoot && file.relativePath == settings_file_path;
  if (!is_valid_rule_id(key.keyId)) return false;
  if (std::find(key_ids.begin(), key_ids.end(), key.keyId) != key_ids.end()) return false;
  key_ids.push_back(key.keyId);

  if (!config_domain_is_valid(key.domain)) return false;
  // Sections exist in the settings dialect alone. The parser files entries of the other dialects
  // under an empty section, and a key that named one there would be reported as ambiguous once its
  // line was found.
  if (settings ? !is_valid_rule_id(key.section) : !key.section.empty()) return false;

  if (!key.aliases.empty() && file.rootId != ConfigRoot::vantleRoot) return false;

  // The directory flag and this name go together: the flag needs the settings file, this name and
  // a default-only domain, and the name without the flag is refused.
  if (key.directory) {
    if (!settings || key.name != "pipeline_cache_dir" || !config_domain_is_default_only(key.domain)) return false;
  } else if (key.name == "pipeline_cache_dir") {
    return false;
  }

  for (const std::string& binding : key.bindingKeys) {
    if (!is_valid_rule_id(binding)) return false;
  }

  // Names and aliases share one list of lowered names, so a clash is found between two keys and
  // also within one key: the name "Jump" with the alias "jump" is refused.
  auto add_name = [&](const std::string& name) {
    if (!is_valid_rule_id(name)) return false;
    std::string lowered = ascii_lower(name);
    if (std::find(lowered_names.begin(), lowered_names.end(), lowered) != lowered_names.end()) return false;
    lowered_names.push_back(std::move(lowered));
    return true;
  };
  if (!add_name(key.name)) return false;
  // add_name captures by reference, so the copy that all_of works with still adds to the file's
  // list. A key without aliases passes.
  return std::all_of(key.aliases.begin(), key.aliases.end(), add_name);
}

bool check_template(const ConfigFile& file) {
  if (!file.template_text) return true;
  auto document = parse_config_file(file, *file.template_text);
  if (!document) return false;
  // has_value() asks the Result, not the optional inside it: a key missing from the template
  // passes, while an ambiguous one or a value that cannot be unquoted fails.
  return std::all_of(file.keys.begin(), file.keys.end(), [&](const ConfigKey& key) {
    return read_config_key_value(*document, key).has_value();
  });
}

bool check_file(const ConfigFile& file) {
  if (file.keys.empty() || file.keys.size() > 128) return false;
  std::vector<std::string> key_ids;
  std::vector<std::string> lowered_names;
  for (const ConfigKey& key : file.keys) {
    if (!check_key(file, key, key_ids, lowered_names)) return false;
  }
  // The template comes last, so it is searched with names and sections that have already passed.
  return check_template(file);
}

}  // namespace

bool check_version_configurations(std::string_view game_key, std::span<const ConfigBuild> builds,
                                  std::span<const std::string> distribution_artifact_ids) {
  // An empty list is valid for any game, which is why this test stands before the one on the game
  // key.
  if (builds.empty()) return true;
  if (game_key != "gta6" || builds.size() > 16) return false;
  for (std::size_t b = 0; b < builds.size(); ++b) {
    const ConfigBuild& build = builds[b];
    if (std::find(distribution_artifact_ids.begin(), distribution_artifact_ids.end(), build.artifactId) ==
        distribution_artifact_ids.end()) {
      return false;
    }
    if (!is_lower_hex_sha256(build.binarySha256)) return false;
    for (std::size_t earlier = 0; earlier < b; ++earlier) {
      // Only the pair must be unique: one artifact may appear with two hashes, but not twice with
      // the same hash.
      if (builds[earlier].artifactId == build.artifactId && builds[earlier].binarySha256 == build.binarySha256) {
        return false;
      }
    }
    if (build.files.empty()) return false;
    for (std::size_t f = 0; f < build.files.size(); ++f) {
      const ConfigFile& file = build.files[f];
      if (!is_known_file(file)) return false;
      if (!is_valid_rule_id(file.configId)) return false;
      // Identifier and location must each be unique within a build, though another build may
      // repeat them. With three known locations, a build that passes has at most three files.
      for (std::size_t earlier = 0; earlier < f; ++earlier) {
        const ConfigFile& other = build.files[earlier];
        if (other.configId == file.configId) return false;
        if (other.rootId == file.rootId && other.relativePath == file.relativePath) return false;
      }
      if (!check_file(file)) return false;
    }
  }
  return true;
}

}  // namespace ridod::content_rules

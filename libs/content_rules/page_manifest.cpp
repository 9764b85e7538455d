#include "content_rules/page_manifest.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "content_rules/identifier_rules.hpp"
#include "content_rules/record_reader.hpp"
#include "content_rules/semver.hpp"
#include "content_rules/text_basics.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/codec.hpp"
#include "core/json/error.hpp"

namespace ridod::content_rules {
namespace {

constexpr std::array<std::string_view, 19> known_permission_groups = {
    "ui",       "game",        "tool",      "logs",       "save",        "cache",        "config",
    "account",  "managed",     "download",  "logsread",   "hardware",    "saveread",     "savecloud",
    "configread", "preferences", "managedread", "downloadread", "savecloudread"};

constexpr std::array<std::string_view, 3> preference_types = {"boolean", "integer", "enum"};

bool is_preference_key(std::string_view key) {
  if (key.empty() || key.size() > 32 || !is_ascii_lower(key.front())) return false;
  for (const char c : key) {
    if (!is_ascii_lower(c) && !is_ascii_digit(c) && c != '-') return false;
  }
  return true;
}

Result<PageFile, JsonReadFailure> read_page_file(const json::Value& value) {
  PageFile file;
  const std::array<FieldRule, 3> fields = {
      FieldRule{"path", true, [&](const json::Value& v) { return read_string(v, file.path); }},
      FieldRule{"size", true, [&](const json::Value& v) { return read_u64(v, file.size); }},
      FieldRule{"sha256", true, [&](const json::Value& v) { return read_string(v, file.sha256); }},
  };
  auto read = read_record(value, "PageFile", fields);
  if (!read) return fail(std::move(read).error());
  return file;
}

}  // namespace

Result<PreferenceRule, JsonReadFailure> read_preference_rule_value(const json::Value& value) {
  if (!value.is_object() && !value.is_array()) {
    return fail(read_failure(
        json::invalid_type(json::found_of(value), json::internal_description("PreferenceRule")).message()));
  }
  // The tag: the "type" entry of the object form, the first element of the
  // array form. Its failures are located at the tag; the body's at the rule.
  const bool object_form = value.is_object();
  const json::Value* tag = nullptr;
  if (object_form) {
    tag = value.as_object().find("type");
  } else if (!value.as_array().empty()) {
    tag = &value.as_array().front();
  }
  if (tag == nullptr) return fail(read_failure(json::missing_field("type").message()));
  const JsonPathSegment tag_segment = object_form ? key_segment("type") : index_segment(0);
  if (!tag->is_string()) {
    return fail(under(
        read_failure(json::invalid_type(json::found_of(*tag), json::expected::variant_identifier).message()),
        tag_segment));
  }
  const std::string& kind = tag->as_string();
  const auto variant = std::find(preference_types.begin(), preference_types.end(), kind);
  if (variant == preference_types.end()) {
    return fail(under(read_failure(json::unknown_variant(kind, preference_types).message()), tag_segment));
  }

  PreferenceRule rule;
  IntegerPreference integer;
  EnumPreference enumeration;
  std::vector<FieldRule> fields;
  if (*variant == "boolean") {
    rule = BooleanPreference{};
  } else if (*variant == "integer") {
    fields = {FieldRule{"min", true, [&](const json::Value& v) { return read_i64(v, integer.min); }},
              FieldRule{"max", true, [&](const json::Value& v) { return read_i64(v, integer.max); }}};
  } else {
    fields = {FieldRule{"values", true, [&](const json::Value& v) { return read_string_list(v, enumeration.values); }}};
  }
  const std::string variant_name = *variant == "boolean" ? "Boolean" : *variant == "integer" ? "Integer" : "Enum";

  ReadStep body = ok;
  if (object_form) {
    json::Object rest = value.as_object();
    rest.erase("type");
    body = read_record(json::Value(std::move(rest)), variant_name, fields);
  } else {
    const json::Array& items = value.as_array();
    const std::size_t count = items.size() - 1;
    if (count < fields.size()) {
      body = fail(read_failure(
          json::invalid_length(count, json::struct_variant_description("PreferenceRule", variant_name) + " with " +
                                          std::to_string(fields.size()) +
                                          (fields.size() == 1 ? " element" : " elements"))
              .message()));
    } else if (count > fields.size()) {
      body = fail(read_failure(json::invalid_length(count, json::elements_in_sequence(fields.size())).message()));
    } else {
      for (std::size_t i = 0; i < fields.size() && body; ++i) body = fields[i].read(items[i + 1]);
    }
  }
  // Keys and positions of the body never appear in the location.
  if (!body) return fail(read_failure(std::move(body).error().message));
  if (*variant == "integer") rule = integer;
  if (*variant == "enum") rule = std::move(enumeration);
  return rule;
}

Result<PageManifest, JsonReadFailure> read_page_manifest_value(const json::Value& value) {
  PageManifest manifest;
  const auto read_files = [&](const json::Value& v) -> ReadStep {
    if (!v.is_array()) return fail(read_failure(json::invalid_type(json::found_of(v), json::expected::sequence).message()));
    const json::Array& items = v.as_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto file = read_page_file(items[i]);
      if (!file) return fail(under(std::move(file).error(), index_segment(i)));
      manifest.files.push_back(std::move(*file));
    }
    return ok;
  };
  const auto read_preferences = [&](const json::Value& v) -> ReadStep {
    // Only leaving the key out gives the empty map; null is refused.
    if (!v.is_object()) return fail(read_failure(json::invalid_type(json::found_of(v), json::expected::map).message()));
    for (const auto& [key, member] : v.as_object()) {
      auto rule = read_preference_rule_value(member);
      if (!rule) return fail(under(std::move(rule).error(), key_segment(key)));
      manifest.preferences.emplace(key, std::move(*rule));
    }
    return ok;
  };
  const std::array<FieldRule, 5> fields = {
      FieldRule{"entry", true, [&](const json::Value& v) { return read_string(v, manifest.entry); }},
      FieldRule{"minApiVersion", true, [&](const json::Value& v) { return read_string(v, manifest.min_api_version); }},
      FieldRule{"permissionGroups", true,
                [&](const json::Value& v) { return read_string_list(v, manifest.permission_groups); }},
      FieldRule{"files", true, read_files},
      FieldRule{"preferences", false, read_preferences},
  };
  auto read = read_record(value, "PageManifest", fields);
  if (!read) return fail(std::move(read).error());
  return manifest;
}

bool is_valid_preference_rule(const PreferenceRule& rule) {
  if (std::holds_alternative<BooleanPreference>(rule)) return true;
  if (const auto* integer = std::get_if<IntegerPreference>(&rule)) {
    const auto limit = static_cast<std::int64_t>(max_safe_integer);
    return integer->min >= -limit && integer->max <= limit && integer->min <= integer->max;
  }
  const auto& values = std::get<EnumPreference>(rule).values;
  if (values.empty()) return false;
  std::set<std::string_view> seen;
  for (const std::string& value : values) {
    if (value.size() > 64 || !seen.insert(value).second) return false;
  }
  return true;
}

bool is_valid_page_file_path(std::string_view path) {
  if (!is_portable_relative_path(path)) return false;
  for (const char c : path) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-' && c != '.' && c != '/' && c != '_') return false;
  }
  return true;
}

bool is_page_permission_group(std::string_view group) {
  for (const std::string_view known : known_permission_groups) {
    if (known == group) return true;
  }
  return false;
}

Result<void, SubmissionFieldError> check_page_manifest(const PageManifest& manifest, const PageFiles& files) {
  if (!parse_semver(manifest.min_api_version)) {
    return fail(SubmissionFieldError("manifest.json.minApiVersion", "须为 SemVer"));
  }
  if (!is_valid_page_file_path(manifest.entry) || !ascii_lower(manifest.entry).ends_with(".html") ||
      !files.contains(manifest.entry)) {
    return fail(SubmissionFieldError("manifest.json.entry", "入口须指向包内列明的 HTML 文件"));
  }
  std::set<std::string_view> groups;
  for (const std::string& group : manifest.permission_groups) {
    if (!is_page_permission_group(group) || !groups.insert(group).second) {
      return fail(SubmissionFieldError("manifest.json.permissionGroups", "未知或重复的组 " + group));
    }
  }
  if (!manifest.preferences.empty() && !groups.contains("preferences")) {
    return fail(SubmissionFieldError("manifest.json.preferences", "未声明 preferences 权限组"));
  }
  for (const auto& [key, rule] : manifest.preferences) {
    if (!is_preference_key(key) || !is_valid_preference_rule(rule)) {
      return fail(SubmissionFieldError("manifest.json.preferences." + key, "键、类型或取值范围无效"));
    }
  }
  std::set<std::string_view> listed;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const PageFile& file = manifest.files[i];
    const std::string at = "manifest.json.files[" + std::to_string(i) + "]";
    if (!is_valid_page_file_path(file.path) || !listed.insert(file.path).second) {
      return fail(SubmissionFieldError(at, "非法或重复文件路径"));
    }
    const auto found = files.find(file.path);
    if (found == files.end()) return fail(SubmissionFieldError(at, "ZIP 中缺少文件或路径大小写不符"));
    if (file.size != found->second.size()) return fail(SubmissionFieldError(at + ".size", "与解压后的大小不符"));
    if (file.sha256 != crypto::sha256_hex(std::span<const std::uint8_t>(found->second))) {
      return fail(SubmissionFieldError(at + ".sha256", "与解压后的 SHA-256 不符"));
    }
  }
  for (const auto& [name, bytes] : files) {
    if (!listed.contains(name)) return fail(SubmissionFieldError("page.zip/" + name, "未列入清单文件表"));
  }
  return ok;
}

}  // namespace ridod::content_rules

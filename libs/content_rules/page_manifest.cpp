#include "content_rules/page_manifest.hpp"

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

constexpr std::array<std::string_view, 19> kPermissionGroups = {
    "ui",       "game",        "tool",      "logs",       "save",        "cache",        "config",
    "account",  "managed",     "download",  "logsread",   "hardware",    "saveread",     "savecloud",
    "configread", "preferences", "managedread", "downloadread", "savecloudread"};

constexpr std::array<std::string_view, 3> kPreferenceTypes = {"boolean", "integer", "enum"};

bool is_preference_key(std::string_view key) {
  if (key.empty() || key.size() > 32 || !is_ascii_lower(key.front())) return false;
  for (const char c : key) {
    if (!is_ascii_lower(c) && !is_ascii_digit(c) && c != '-') return false;
  }
  return true;
}

Result<PageFile, JsonReadFailure> read_page_file(const json::Value& value) {
  PageFile file;
  const std::array<FieldSpec, 3> fields = {
      FieldSpec{"path", true, [&](const json::Value& v) { return read_string(v, file.path); }},
      FieldSpec{"size", true, [&](const json::Value& v) { return read_u64(v, file.size); }},
      FieldSpec{"sha256", true, [&](const json::Value& v) { return read_string(v, file.sha256); }},
  };
  auto read = read_record(value, "PageFile", fields);
  if (!read) return fail(std::move(read).error());
  return file;
}

}  // namespace

Result<PreferenceRule, JsonReadFailure> read_preference_rule_value(const json::Value& value) {
  if (!value.is_object()) {
    return fail(read_failure(
        json::invalid_type(json::found_of(value), json::internal_description("PreferenceRule")).message()));
  }
  json::Object rest = value.as_object();
  const json::Value* tag = rest.find("type");
  if (tag == nullptr) return fail(read_failure(json::missing_field("type").message()));
  if (!tag->is_string()) {
    return fail(read_failure(json::invalid_type(json::found_of(*tag), json::expected::variant_identifier).message()));
  }
  const std::string kind = tag->as_string();
  rest.erase("type");
  const json::Value fields_value(std::move(rest));
  if (kind == "boolean") {
    auto read = read_record(fields_value, "boolean", std::span<const FieldSpec>());
    if (!read) return fail(std::move(read).error());
    return PreferenceRule(BooleanPreference{});
  }
  if (kind == "integer") {
    IntegerPreference rule;
    const std::array<FieldSpec, 2> fields = {
        FieldSpec{"min", true, [&](const json::Value& v) { return read_i64(v, rule.min); }},
        FieldSpec{"max", true, [&](const json::Value& v) { return read_i64(v, rule.max); }},
    };
    auto read = read_record(fields_value, "integer", fields);
    if (!read) return fail(std::move(read).error());
    return PreferenceRule(rule);
  }
  if (kind == "enum") {
    EnumPreference rule;
    const std::array<FieldSpec, 1> fields = {
        FieldSpec{"values", true, [&](const json::Value& v) { return read_string_list(v, rule.values); }},
    };
    auto read = read_record(fields_value, "enum", fields);
    if (!read) return fail(std::move(read).error());
    return PreferenceRule(std::move(rule));
  }
  return fail(read_failure(json::unknown_variant(kind, kPreferenceTypes).message()));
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
    if (v.is_null()) return ok;  // an optional key given as null is absent
    if (!v.is_object()) return fail(read_failure(json::invalid_type(json::found_of(v), json::expected::map).message()));
    for (const auto& [key, member] : v.as_object()) {
      auto rule = read_preference_rule_value(member);
      if (!rule) return fail(under(std::move(rule).error(), key_segment(key)));
      manifest.preferences.emplace(key, std::move(*rule));
    }
    return ok;
  };
  const std::array<FieldSpec, 5> fields = {
      FieldSpec{"entry", true, [&](const json::Value& v) { return read_string(v, manifest.entry); }},
      FieldSpec{"minApiVersion", true, [&](const json::Value& v) { return read_string(v, manifest.min_api_version); }},
      FieldSpec{"permissionGroups", true,
                [&](const json::Value& v) { return read_string_list(v, manifest.permission_groups); }},
      FieldSpec{"files", true, read_files},
      FieldSpec{"preferences", false, read_preferences},
  };
  auto read = read_record(value, "PageManifest", fields);
  if (!read) return fail(std::move(read).error());
  return manifest;
}

bool is_valid_preference_rule(const PreferenceRule& rule) {
  if (std::holds_alternative<BooleanPreference>(rule)) return true;
  if (const auto* integer = std::get_if<IntegerPreference>(&rule)) {
    const auto limit = static_cast<std::int64_t>(kMaxSafeInteger);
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
  for (const std::string_view known : kPermissionGroups) {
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

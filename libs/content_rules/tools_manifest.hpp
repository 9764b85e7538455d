// The tools and runtimes manifest: the maker's external tools (installers
// the program can download, install, start and remove) and the game
// runtimes they depend on. Strict per document, lenient per entry: a wrong
// frame refuses the document, a bad tool, runtime or optional part of a
// tool is dropped and recorded as a ManifestIssue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "content_rules/address_rules.hpp"
#include "content_rules/runtime_profiles.hpp"
#include "core/base/result.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "core/json/value.hpp"

namespace ridod::content_rules {

struct ContractRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
};

struct PackageInfo {
  std::string version;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<std::vector<std::string>> silent_args;
};

struct InstallInfo {
  std::optional<GameMod> game_mod;
  bool purge_on_uninstall = false;
  std::string uninstall_key;
  std::optional<std::string> exe;
  std::optional<PackageInfo> package;
};

struct ToolEntry {
  std::string id;
  bool content = false;  // "kind" is exactly "content"; otherwise a runtime tool
  std::string game;
  std::string name;
  std::string summary;
  std::vector<std::string> permissions;
  std::vector<std::string> account_link;  // empty or exactly {"poe"}
  std::optional<std::vector<std::string>> description;
  std::optional<std::string> icon;
  std::optional<std::string> preview;
  ContractRange contract;
  std::optional<std::string> min_lanternhall;
  InstallInfo install;
  std::optional<std::string> download_page;
  std::optional<std::string> latest;
  bool listed = true;
  std::optional<std::string> listed_from;
};

struct ManifestIssue {
  std::optional<std::string> id;
  std::string path;
  friend bool operator==(const ManifestIssue&, const ManifestIssue&) = default;
};

struct ToolsManifest {
  std::vector<RuntimeProfile> runtimes;
  std::vector<ToolEntry> tools;
  std::vector<ManifestIssue> issues;
  std::uint64_t seq = 0;
  bool feedback = false;
  bool error_reports = false;
  bool account_link_v2 = false;
};

const json::RecordForm<ContractRange>& json_record(json::Tag<ContractRange>);
// Appends {"min":N,"max":N} (both always, compact) to the text being
// written: the form of a tool entry's "contract" when it is written out.
void write_contract_range(const ContractRange& range, json::Writer& w);
// The member-name matcher of a range record (and of the preference rule's
// integer bounds): "min" and "max", byte for byte; any other name is
// refused as an unknown member naming the two.
enum class RangeField { min, max };
Result<RangeField, std::string> read_range_field_name(std::string_view name);
const json::RecordForm<PackageInfo>& json_record(json::Tag<PackageInfo>);

enum class ManifestError { invalid_json, shape, unsupported_schema };

Result<ToolsManifest, ManifestError> parse_tools_manifest(std::string_view bytes, const ManifestPolicy& policy);

// Picks the candidate with the highest seq (the first on a tie), unless
// the baseline's seq is higher. Source: 0 first, 1 second, 2 baseline.
std::pair<ToolsManifest, int> choose_newest_tools_manifest(const std::optional<ToolsManifest>& first,
                                                           const std::optional<ToolsManifest>& second,
                                                           const ToolsManifest& baseline);

// Up to the first "-" or "+": three "."-separated parts of 1..9 digits.
bool is_three_part_version(std::string_view text);
// The failing path of the entry rules, or none.
std::optional<std::string_view> check_tool_entry(const ToolEntry& entry, const ManifestPolicy& policy);
bool is_valid_package_info(const PackageInfo& package, std::string_view tool_id, const ManifestPolicy& policy);
bool is_valid_silent_args(const std::vector<std::string>& args);
// Null or an empty list: no description; 1..8 clean lines of at most 80
// characters after trimming: the trimmed lines; anything else fails.
Result<std::optional<std::vector<std::string>>, std::monostate> read_tool_description(const json::Value& value);
bool accept_tool_preview_url(std::string_view url, std::string_view tool_id, const ManifestPolicy& policy);

// The document used when no signed one is available; it must read.
std::string_view builtin_tools_manifest_text();

}  // namespace ridod::content_rules

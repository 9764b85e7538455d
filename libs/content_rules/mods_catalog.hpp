// The mods catalogue: the signed per-game list of community mods the
// program can install: what each mod is, where it came from, the exact
// archive downloaded, how it is installed, what it needs and conflicts
// with, the game builds it was made for and its preview images. Strict per
// document, lenient per entry: a bad entry is dropped and recorded.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "content_rules/address_rules.hpp"
#include "content_rules/runtime_profiles.hpp"
#include "core/base/result.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"

namespace ridod::content_rules {

struct Upstream {
  std::string provider;
  std::string page_url;
  std::string version;
  std::vector<std::string> authors;
  std::optional<std::string> project_id;
  std::optional<std::string> file_id;
  std::optional<std::string> license_id;
  std::optional<std::string> license_url;
  std::string permission_evidence_ref;
  std::optional<std::string> updated_at;
};

struct Distribution {
  std::string mode;
  std::string original_url;
};

struct UpstreamArtifact {
  std::string file_name;
  std::string sha256;
  std::uint64_t size = 0;
};

struct DeliveryArtifact {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

struct ModFile {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
};

struct ModInstall {
  std::string adapter_id;
  std::string source;
  std::string mod_folder;
  std::vector<ModFile> files;
};

struct RuntimeRequirement {
  std::string id;
  std::string version;
};

struct Dependency {
  std::string mod_id;
  std::string version;
  std::string kind;
};

struct Conflict {
  std::string mod_id;
  std::optional<std::string> reason;
};

struct Image {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ModEntry {
  std::string id;
  std::string game;
  std::string name;
  std::string summary;
  std::optional<std::string> description;
  std::optional<std::uint8_t> featured;
  std::string category;
  std::string version;
  Upstream upstream;
  Distribution distribution;
  UpstreamArtifact upstream_artifact;
  DeliveryArtifact delivery_artifact;
  std::string carrier;
  ModInstall install;
  std::vector<RuntimeRequirement> runtime_requirements;
  std::vector<Dependency> dependencies;
  std::vector<Conflict> conflicts;
  std::vector<std::string> builds;
  std::vector<std::string> incompatible_builds;
  std::vector<Image> images;
  std::optional<json::Value> effects;
  std::optional<std::string> min_lanternhall;
};

const json::RecordForm<Upstream>& json_record(json::Tag<Upstream>);
const json::RecordForm<Distribution>& json_record(json::Tag<Distribution>);
const json::RecordForm<UpstreamArtifact>& json_record(json::Tag<UpstreamArtifact>);
const json::RecordForm<DeliveryArtifact>& json_record(json::Tag<DeliveryArtifact>);
const json::RecordForm<ModFile>& json_record(json::Tag<ModFile>);
const json::RecordForm<ModInstall>& json_record(json::Tag<ModInstall>);
const json::RecordForm<RuntimeRequirement>& json_record(json::Tag<RuntimeRequirement>);
const json::RecordForm<Dependency>& json_record(json::Tag<Dependency>);
const json::RecordForm<Conflict>& json_record(json::Tag<Conflict>);
const json::RecordForm<Image>& json_record(json::Tag<Image>);
const json::RecordForm<ModEntry>& json_record(json::Tag<ModEntry>);

Result<ModEntry, std::string> read_mod_entry_value(const json::Value& value);

struct RejectedModEntry {
  std::optional<std::string> id;
  std::string path;
  friend bool operator==(const RejectedModEntry&, const RejectedModEntry&) = default;
};

struct ModsCatalog {
  std::string kind = "ridod.mods-catalog";
  std::uint64_t schema = 1;
  std::string game;
  std::uint64_t seq = 0;
  std::string issued_at;
  std::vector<ModEntry> mods;
  std::vector<RejectedModEntry> rejected;
  bool strict = false;
};

inline constexpr std::uint64_t max_mods_catalog_bytes = 4194304;

// The document error path ("size", "json", "header", "seq", "issuedAt",
// "mods") or the catalogue.
Result<ModsCatalog, std::string> parse_mods_catalog(std::string_view bytes, std::string_view game,
                                                    const ManifestPolicy& policy);
// The path of the first rule the entry fails, or the entry. The sets hold
// the ids and lower-cased folders accepted before it.
Result<ModEntry, std::string> check_mod_entry(ModEntry entry, std::string_view game, const ManifestPolicy& policy,
                                              const std::set<std::string>& accepted_ids,
                                              const std::set<std::string>& accepted_folders);

// "incompatible", "adapted" or "unverified" for a game build.
std::string_view mod_build_status(const ModEntry& entry, std::string_view build_id);
bool mod_requirements_met(const ModEntry& entry, const std::vector<RuntimeProfile>& profiles,
                          std::string_view program_version);
// "webp", "jpg" or "png" when the address ends in that extension.
std::optional<std::string_view> image_extension(std::string_view url);

}  // namespace ridod::content_rules

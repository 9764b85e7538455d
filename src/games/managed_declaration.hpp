// The declaration of a managed mod library item: its identity, install
// segments made of archive members, dependencies, exclusive groups,
// conflicts, hotkeys, runtime requirements, suitable builds, texts and
// images. Every record here refuses keys it does not list; texts are kept
// exactly as read (the library checks their form).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/enum_identifiers.hpp"
#include "core/json/json.hpp"

namespace ridod::payload {

struct LibraryDependency {
  std::string item_id;
  std::string version;
  friend bool operator==(const LibraryDependency&, const LibraryDependency&) = default;
};
struct ExclusiveGroup {
  std::string group_id;
  bool allow_none = false;
  friend bool operator==(const ExclusiveGroup&, const ExclusiveGroup&) = default;
};
struct Exclusion {
  std::string item_id;
  std::optional<std::string> reason;
  friend bool operator==(const Exclusion&, const Exclusion&) = default;
};
struct Hotkey {
  std::string key;
  std::string scope;
  friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

// One archive member an install segment places.
struct Member {
  std::string archive_member;
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<MemberAction> action;
  std::optional<std::string> expected_old_sha256;
  friend bool operator==(const Member&, const Member&) = default;
};

struct InstallSegment {
  std::string adapter_id;
  std::optional<std::string> source;
  std::optional<std::string> mod_folder;
  std::vector<Member> files;
  friend bool operator==(const InstallSegment&, const InstallSegment&) = default;
};

struct RuntimeRequirement {
  std::string id;
  std::string version;
  friend bool operator==(const RuntimeRequirement&, const RuntimeRequirement&) = default;
};

struct Image {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Image&, const Image&) = default;
};

struct Declaration {
  std::string item_id;
  std::vector<InstallSegment> install_plans;
  std::vector<LibraryDependency> dependencies;
  std::vector<ExclusiveGroup> exclusive_groups;
  std::vector<Exclusion> conflicts;
  std::vector<Hotkey> hotkeys;
  std::vector<RuntimeRequirement> runtime_requirements;
  std::vector<std::string> builds;
  std::vector<std::string> incompatible_builds;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::optional<std::string> category_id;
  std::optional<std::string> description;
  std::vector<Image> images;
  friend bool operator==(const Declaration&, const Declaration&) = default;
};

const json::RecordForm<LibraryDependency>& json_record(json::Tag<LibraryDependency>);
const json::RecordForm<ExclusiveGroup>& json_record(json::Tag<ExclusiveGroup>);
const json::RecordForm<Exclusion>& json_record(json::Tag<Exclusion>);
const json::RecordForm<Hotkey>& json_record(json::Tag<Hotkey>);
const json::RecordForm<Member>& json_record(json::Tag<Member>);
const json::RecordForm<InstallSegment>& json_record(json::Tag<InstallSegment>);
const json::RecordForm<RuntimeRequirement>& json_record(json::Tag<RuntimeRequirement>);
const json::RecordForm<Image>& json_record(json::Tag<Image>);
const json::RecordForm<Declaration>& json_record(json::Tag<Declaration>);

// Readers from a parsed value (object by key, array by position); a
// failure is the reader's text and nothing of the record is kept.
Result<Declaration, std::string> read_declaration_value(json::Value value);
Result<InstallSegment, std::string> read_install_segment_value(json::Value value);
Result<Member, std::string> read_member_value(json::Value value);
Result<RuntimeRequirement, std::string> read_runtime_requirement_value(json::Value value);
Result<Image, std::string> read_image_value(json::Value value);

}  // namespace ridod::payload

// A game version's save-sync declaration with its members, and the licence
// statements of a download artifact and of the components it bundles. All
// refuse keys they do not list and read from an object or an array.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/enum_identifiers.hpp"
#include "core/json/json.hpp"

namespace ridod::payload {

// The only owner kind: the member's files belong to the Steam user. It
// carries no keys besides its tag.
struct SteamUserOwner {
  friend bool operator==(const SteamUserOwner&, const SteamUserOwner&) = default;
};
const json::RecordForm<SteamUserOwner>& json_record(json::Tag<SteamUserOwner>);

// {"kind": "steamUser"}
struct SaveOwner {
  std::variant<SteamUserOwner> owner;
  friend bool operator==(const SaveOwner&, const SaveOwner&) = default;
};
const json::InternalForm<SaveOwner>& json_internal(json::Tag<SaveOwner>);

struct SaveMember {
  std::string member_id;
  SaveRoot root_id = SaveRoot::game_root;
  std::string relative_path;
  std::optional<SaveOwner> owner;  // present: an owner, never null
  friend bool operator==(const SaveMember&, const SaveMember&) = default;
};
const json::RecordForm<SaveMember>& json_record(json::Tag<SaveMember>);

struct VersionSaveSync {
  std::vector<SaveMember> members;
  bool require_all_members = false;
  bool snapshot_before_modded_launch = false;
  bool cloud = false;
  friend bool operator==(const VersionSaveSync&, const VersionSaveSync&) = default;
};
const json::RecordForm<VersionSaveSync>& json_record(json::Tag<VersionSaveSync>);

struct ComponentLicense {
  std::string name;
  std::string version;
  std::string evidence_url;
  std::string redistribution;
  friend bool operator==(const ComponentLicense&, const ComponentLicense&) = default;
};
const json::RecordForm<ComponentLicense>& json_record(json::Tag<ComponentLicense>);

struct UpstreamLicense {
  std::string source;
  std::string evidence_url;
  std::string redistribution;
  std::vector<ComponentLicense> bundled_components;
  std::optional<std::string> repackage;
  friend bool operator==(const UpstreamLicense&, const UpstreamLicense&) = default;
};
const json::RecordForm<UpstreamLicense>& json_record(json::Tag<UpstreamLicense>);

}  // namespace ridod::payload

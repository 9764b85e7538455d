/*
 * Declares the JSON forms of the save synchronisation and licence records. Each form is built
 * once, on first use, and describes one type; nested types such as the owner inside a member have
 * their own form, found through the tag overloads. Field options mark what the JSON may leave out.
 */
#include "games/save_sync_records.hpp"

namespace ridod::payload {

using json::FieldOptions;
using json::RecordForm;

// Has no fields: which variant was chosen is all this owner says, and that is carried by the name
// given in the SaveOwner form below.
const RecordForm<SteamUserOwner>& json_record(json::Tag<SteamUserOwner>) {
  static const RecordForm<SteamUserOwner> declared("variant SaveOwner::SteamUser");
  return declared;
}

const json::InternalForm<SaveOwner>& json_internal(json::Tag<SaveOwner>) {
  // "steamUser" is the text stored in JSON for this variant, so changing it would stop existing
  // data from being read.
  static const json::InternalForm<SaveOwner> declared("SaveOwner", &SaveOwner::owner, {"steamUser"});
  return declared;
}

const RecordForm<SaveMember>& json_record(json::Tag<SaveMember>) {
  // The owner may be absent but not null, and a member without one is written without the key, so
  // output never contains a null that reading would refuse.
  static const auto declared =
      RecordForm<SaveMember>("SaveMember")
          .field("member_id", &SaveMember::member_id)
          .field("root_id", &SaveMember::root_id)
          .field("relative_path", &SaveMember::relative_path)
          .field("owner", &SaveMember::owner, FieldOptions{.defaulted = true, .skip_if_none = true, .refuse_null = true});
  return declared;
}

const RecordForm<VersionSaveSync>& json_record(json::Tag<VersionSaveSync>) {
  // Shared by the three settings below. `members` goes without it, so a record has to state its
  // members, while a left-out setting keeps the default.
  static constexpr FieldOptions defaulted{.defaulted = true};
  static const auto declared =
      RecordForm<VersionSaveSync>("VersionSaveSync")
          .field("members", &VersionSaveSync::members)
          .field("require_all_members", &VersionSaveSync::require_all_members, defaulted)
          .field("snapshot_before_modded_launch", &VersionSaveSync::snapshot_before_modded_launch, defaulted)
          .field("cloud", &VersionSaveSync::cloud, defaulted);
  return declared;
}

const RecordForm<ComponentLicense>& json_record(json::Tag<ComponentLicense>) {
  static const auto declared = RecordForm<ComponentLicense>("ComponentLicense")
                               .field("name", &ComponentLicense::name)
                               .field("version", &ComponentLicense::version)
                               .field("evidence_url", &ComponentLicense::evidence_url)
                               .field("redistribution", &ComponentLicense::redistribution);
  return declared;
}

const RecordForm<UpstreamLicense>& json_record(json::Tag<UpstreamLicense>) {
  static const auto declared =
      RecordForm<UpstreamLicense>("UpstreamLicense")
          .field("source", &UpstreamLicense::source)
          .field("evidence_url", &UpstreamLicense::evidence_url)
          .field("redistribution", &UpstreamLicense::redistribution)
          .field("bundled_components", &UpstreamLicense::bundled_components, FieldOptions{.defaulted = true})
          .field("repackage", &UpstreamLicense::repackage, FieldOptions{.defaulted = true});
  return declared;
}

}  // namespace ridod::payload

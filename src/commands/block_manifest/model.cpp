/*
 * Declares how the block list and the consent agreement map to JSON, and compares host API
 * versions. Each json_enum and json_record overload is picked by its tag type and hands out one
 * table or form; nested records such as a release inside an assignment are read through their own
 * overloads. The parse functions only start that reading at the outermost record and turn an error
 * into display text. Meaning is not judged here: a manifest that reads well may still be refused
 * elsewhere.
 */
#include "commands/block_manifest/model.hpp"

#include "content_rules/semver.hpp"
#include "core/json/writer.hpp"

namespace ridod::block_manifest {
namespace {

// Optional members of the block list: absent is none, null is refused,
// and in array form they may be left off the end.
constexpr json::FieldOptions optional_field{.defaulted = true, .skip_if_none = true, .refuse_null = true};

}  // namespace

// The table is a function-local static, built once at the first call even when threads race for
// it, so the returned reference stays valid for the rest of the run.
const json::EnumTable<SignedDocumentKind>& json_enum(json::Tag<SignedDocumentKind>) {
  static const json::EnumTable<SignedDocumentKind> table("SignedDocumentKind",
                                                         {{"block-list", SignedDocumentKind::block_list}});
  return table;
}
// ChannelField is read and written through this table: its codec turns these words into
// ReleaseChannel and back. Both directions test for production and take everything else as
// preview, so a third word added here alone would be read as preview.
const json::EnumTable<ChannelWordEnum>& json_enum(json::Tag<ChannelWordEnum>) {
  static const json::EnumTable<ChannelWordEnum> table(
      "ReleaseChannel", {{"production", ChannelWordEnum::production}, {"preview", ChannelWordEnum::preview}});
  return table;
}
const json::EnumTable<SigningKeyStatus>& json_enum(json::Tag<SigningKeyStatus>) {
  static const json::EnumTable<SigningKeyStatus> table("SigningKeyStatus",
                                                       {{"active", SigningKeyStatus::active},
                                                        {"retired", SigningKeyStatus::retired},
                                                        {"revoked", SigningKeyStatus::revoked}});
  return table;
}
// The words here are repeated in artifact_type_word below, so a change to one must be made in
// both, or the two would name the same type differently.
const json::EnumTable<BlockArtifactType>& json_enum(json::Tag<BlockArtifactType>) {
  static const json::EnumTable<BlockArtifactType> table("BlockArtifactType",
                                                        {{"game-description", BlockArtifactType::game_description},
                                                         {"page-package", BlockArtifactType::page_package},
                                                         {"helper-package", BlockArtifactType::helper_package},
                                                         {"mod-library", BlockArtifactType::mod_library}});
  return table;
}

// There is no default case, so a compiler can warn when a new enumerator is left out. The empty
// string after the switch is reached only by a value outside the four listed.
std::string_view artifact_type_word(BlockArtifactType type) {
  switch (type) {
    case BlockArtifactType::game_description: return "game-description";
    case BlockArtifactType::page_package: return "page-package";
    case BlockArtifactType::helper_package: return "helper-package";
    case BlockArtifactType::mod_library: return "mod-library";
  }
  return "";
}

// An installation stores each artifact under this name, with its signature beside it under the
// same name plus ".minisig": page.zip goes with page.zip.minisig. Renaming one here means that
// release folders already on disk no longer match.
std::string_view artifact_file_name(BlockArtifactType type) {
  switch (type) {
    case BlockArtifactType::game_description: return "game.json";
    case BlockArtifactType::page_package: return "page.zip";
    case BlockArtifactType::helper_package: return "helper.zip";
    case BlockArtifactType::mod_library: return "library.json";
  }
  return "";
}

// The optional capability_profile has to stay last, because the array form can only leave members
// off the end.
const json::RecordForm<ArtifactRef>& json_record(json::Tag<ArtifactRef>) {
  static const auto declared = json::RecordForm<ArtifactRef>("ArtifactRef")
                               .field("version", &ArtifactRef::version)
                               .field("sha256", &ArtifactRef::sha256)
                               .field("size", &ArtifactRef::size)
                               .field("key_id", &ArtifactRef::key_id)
                               .field("url", &ArtifactRef::url)
                               .field("capability_profile", &ArtifactRef::capability_profile, optional_field);
  return declared;
}

// Unlike ArtifactRef, a library is numbered by seq instead of carrying a version text, and none of
// its members may be left out.
const json::RecordForm<LibraryRef>& json_record(json::Tag<LibraryRef>) {
  static const auto declared = json::RecordForm<LibraryRef>("LibraryRef")
                               .field("seq", &LibraryRef::seq)
                               .field("sha256", &LibraryRef::sha256)
                               .field("size", &LibraryRef::size)
                               .field("key_id", &LibraryRef::key_id)
                               .field("url", &LibraryRef::url);
  return declared;
}

// The order of the fields is the order of the written keys, so moving one changes the text that
// write_release_text produces for the same release.
const json::RecordForm<Release>& json_record(json::Tag<Release>) {
  static const auto declared = json::RecordForm<Release>("Release")
                               .field("game", &Release::game)
                               .field("page", &Release::page)
                               .field("permission_groups", &Release::permission_groups)
                               .field("features", &Release::features)
                               .field("helper", &Release::helper, optional_field)
                               .field("mod_library", &Release::mod_library, optional_field);
  return declared;
}

// Only the fallback may be missing. An installation tries the primary first and turns to the
// fallback after it.
const json::RecordForm<Assignment>& json_record(json::Tag<Assignment>) {
  static const auto declared = json::RecordForm<Assignment>("Assignment")
                               .field("primary", &Assignment::primary)
                               .field("fallback", &Assignment::fallback, optional_field);
  return declared;
}

const json::RecordForm<Rollout>& json_record(json::Tag<Rollout>) {
  static const auto declared = json::RecordForm<Rollout>("Rollout")
                               .field("cohort_id", &Rollout::cohort_id)
                               .field("assignment", &Rollout::assignment);
  return declared;
}

const json::RecordForm<Block>& json_record(json::Tag<Block>) {
  static const auto declared = [] {
    // The member is called default_assignment because "default" is a reserved word in C++, so the
    // JSON key is set by hand on a copy of the shared options. The lambda lets that copy be
    // prepared inside the one-time initialisation.
    json::FieldOptions default_key = optional_field;
    default_key.key = "default";
    return json::RecordForm<Block>("Block")
        .field("game_key", &Block::game_key)
        .field("enabled", &Block::enabled)
        .field("default", &Block::default_assignment, default_key)
        .field("rollout", &Block::rollout, optional_field);
  }();
  return declared;
}

// The fingerprint read here is just text from the list. When block_signing_keys_agree compares two
// registrations it works the fingerprint out from public_key and does not look at this member.
const json::RecordForm<Registration>& json_record(json::Tag<Registration>) {
  static const auto declared = json::RecordForm<Registration>("Registration")
                               .field("key_id", &Registration::key_id)
                               .field("public_key", &Registration::public_key)
                               .field("fingerprint", &Registration::fingerprint)
                               .field("game_key", &Registration::game_key)
                               .field("artifact_types", &Registration::artifact_types)
                               .field("status", &Registration::status);
  return declared;
}

// No field has options, so each key must be present: a list without blocks still has to carry the
// "blocks" key.
const json::RecordForm<Manifest>& json_record(json::Tag<Manifest>) {
  static const auto declared = json::RecordForm<Manifest>("Manifest")
                               .field("schema", &Manifest::schema)
                               .field("type", &Manifest::type)
                               .field("channel", &Manifest::channel)
                               .field("seq", &Manifest::seq)
                               .field("issued_at", &Manifest::issued_at)
                               .field("expires_at", &Manifest::expires_at)
                               .field("keys", &Manifest::keys)
                               .field("blocks", &Manifest::blocks);
  return declared;
}

// The two defaulted members do not use optional_field, so refusing null is not asked for here as
// it is in the block list. Left out, they stay none and false.
const json::RecordForm<Definition>& json_record(json::Tag<Definition>) {
  static const auto declared = json::RecordForm<Definition>("Definition")
                               .field("privacy", &Definition::privacy)
                               .field("terms", &Definition::terms)
                               .field("scopes", &Definition::scopes)
                               .field("privacy_policy_version", &Definition::privacy_policy_version,
                                      json::FieldOptions{.defaulted = true})
                               .field("allows_existing_features", &Definition::allows_existing_features,
                                      json::FieldOptions{.defaulted = true});
  return declared;
}

Result<Manifest, std::string> parse_block_list_manifest(std::string_view bytes) {
  auto read = json::from_text<Manifest>(bytes);
  if (!read) return fail(read.error().display());
  return std::move(*read);
}

// Takes a value that is already parsed, where parse_block_list_manifest starts from bytes; the
// errors come back as text in the same way.
Result<Definition, std::string> read_consent_definition(const json::Value& value) {
  auto read = json::from_value<Definition>(value);
  if (!read) return fail(read.error().display());
  return std::move(*read);
}

std::string write_release_text(const Release& release) {
  auto text = json::to_json_text(release);
  // Every member of a release has a writer; writing cannot fail.
  return text ? std::move(*text) : std::string();
}

bool is_supported_host_api_version(std::string_view version) {
  const auto parsed = content_rules::parse_semver(version);
  const auto host = content_rules::parse_semver(host_api_version);
  // A version text that does not parse counts as unsupported, not as an error.
  if (!parsed || !host) return false;
  // The major part needs its own test, since order alone would let 0.9.0 through as being below
  // 1.2.0. With the host at 1.2.0, 1.0.0 and 1.2.0 pass, while 1.3.0 and 2.0.0 do not.
  if (parsed->major != host->major) return false;
  return content_rules::compare_semver(*parsed, *host) != std::strong_ordering::greater;
}

// The first check rules out anything above the host version and the last anything below it, so
// only a version that compares equal remains: 1.1.0 and 1.3.0 both fail. The bound is
// host_api_version itself, so raising that constant moves this test too, whatever the function's
// name says.
bool is_host_api_version_1_2(std::string_view version) {
  if (!is_supported_host_api_version(version)) return false;
  // Both results are dereferenced untested because is_supported_host_api_version has just parsed
  // the same two texts; that call must stay first.
  const auto parsed = content_rules::parse_semver(version);
  const auto host = content_rules::parse_semver(host_api_version);
  return content_rules::compare_semver(*parsed, *host) != std::strong_ordering::less;
}

bool is_gated_host_api_version(std::string_view version) {
  const auto parsed = content_rules::parse_semver(version);
  const auto host = content_rules::parse_semver(host_api_version);
  if (!parsed || !host) return false;
  // The build part is compared by itself: "1.2.0+x" has build x where the host has none, so it is
  // refused. No test of the major part is needed, as equality already covers it.
  return content_rules::compare_semver(*parsed, *host) == std::strong_ordering::equal &&
         parsed->build == host->build;
}

}  // namespace ridod::block_manifest

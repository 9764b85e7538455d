// The block list document ("block-list.json") and its records, read for
// form only: exact keys, types and presence. What a list must satisfy to
// be accepted lives with the block list state.
//
// No block-list record accepts null anywhere: an optional key is either
// absent or carries a value of its type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/block_manifest/instant.hpp"
#include "core/base/result.hpp"
#include "commands/signed_sources/signed_sources.hpp"
#include "core/json/json.hpp"

namespace ridod::block_manifest {

enum class SignedDocumentKind : std::uint8_t { block_list };
// The channel enumeration is the signed documents' own.
using ReleaseChannel = signed_sources::ReleaseChannel;
enum class SigningKeyStatus : std::uint8_t { active, retired, revoked };
enum class BlockArtifactType : std::uint8_t { game_description, page_package, helper_package, mod_library };

const json::EnumTable<SignedDocumentKind>& json_enum(json::Tag<SignedDocumentKind>);
const json::EnumTable<SigningKeyStatus>& json_enum(json::Tag<SigningKeyStatus>);
const json::EnumTable<BlockArtifactType>& json_enum(json::Tag<BlockArtifactType>);

using signed_sources::channel_word;
std::string_view artifact_type_word(BlockArtifactType type);
// "game.json", "page.zip", "helper.zip", "library.json".
std::string_view artifact_file_name(BlockArtifactType type);

// A channel member: the string "production" or "preview" (or the
// one-key object form with a null value).
struct ChannelField {
  ReleaseChannel value = ReleaseChannel::production;
  friend bool operator==(const ChannelField&, const ChannelField&) = default;
};
enum class ChannelWordEnum : std::uint8_t { production, preview };
const json::EnumTable<ChannelWordEnum>& json_enum(json::Tag<ChannelWordEnum>);

struct ArtifactRef {
  std::string version;
  std::string sha256;
  std::uint64_t size = 0;
  std::string key_id;
  std::string url;
  std::optional<std::string> capability_profile;
  friend bool operator==(const ArtifactRef&, const ArtifactRef&) = default;
};

struct LibraryRef {
  std::uint64_t seq = 0;
  std::string sha256;
  std::uint64_t size = 0;
  std::string key_id;
  std::string url;
  friend bool operator==(const LibraryRef&, const LibraryRef&) = default;
};

struct Release {
  ArtifactRef game;
  ArtifactRef page;
  std::vector<std::string> permission_groups;
  std::vector<std::string> features;
  std::optional<ArtifactRef> helper;
  std::optional<LibraryRef> mod_library;
  friend bool operator==(const Release&, const Release&) = default;
};

struct Assignment {
  Release primary;
  std::optional<Release> fallback;
  friend bool operator==(const Assignment&, const Assignment&) = default;
};

struct Rollout {
  std::string cohort_id;
  Assignment assignment;
  friend bool operator==(const Rollout&, const Rollout&) = default;
};

struct Block {
  std::string game_key;
  bool enabled = false;
  std::optional<Assignment> default_assignment;  // key "default"
  std::optional<Rollout> rollout;
  friend bool operator==(const Block&, const Block&) = default;
};

struct Registration {
  std::string key_id;
  std::string public_key;
  std::string fingerprint;
  std::string game_key;
  std::vector<BlockArtifactType> artifact_types;
  SigningKeyStatus status = SigningKeyStatus::active;
  friend bool operator==(const Registration&, const Registration&) = default;
};

struct Manifest {
  std::uint64_t schema = 0;
  SignedDocumentKind type = SignedDocumentKind::block_list;
  ChannelField channel;
  std::uint64_t seq = 0;
  Timestamp issued_at;
  Timestamp expires_at;
  std::vector<Registration> keys;
  std::vector<Block> blocks;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// One version of the external tools' consent agreement.
struct Definition {
  std::string privacy;
  std::string terms;
  std::vector<std::string> scopes;
  std::optional<std::string> privacy_policy_version;
  bool allows_existing_features = false;
  friend bool operator==(const Definition&, const Definition&) = default;
};

const json::RecordForm<ArtifactRef>& json_record(json::Tag<ArtifactRef>);
const json::RecordForm<LibraryRef>& json_record(json::Tag<LibraryRef>);
const json::RecordForm<Release>& json_record(json::Tag<Release>);
const json::RecordForm<Assignment>& json_record(json::Tag<Assignment>);
const json::RecordForm<Rollout>& json_record(json::Tag<Rollout>);
const json::RecordForm<Block>& json_record(json::Tag<Block>);
const json::RecordForm<Registration>& json_record(json::Tag<Registration>);
const json::RecordForm<Manifest>& json_record(json::Tag<Manifest>);
const json::RecordForm<Definition>& json_record(json::Tag<Definition>);

// The bytes of block-list.json as one Manifest (UTF-8, one value, white
// space around it only, no byte-order mark). The failure text names the
// key or value concerned.
Result<Manifest, std::string> parse_block_list_manifest(std::string_view bytes);
Result<Definition, std::string> read_consent_definition(const json::Value& value);

// Compact JSON of a release with the written key order (game, page,
// permissionGroups, features, then helper and modLibrary only when set).
std::string write_release_text(const Release& release);

// The host API version offered to block pages.
inline constexpr std::string_view host_api_version = "1.2.0";
// Major 1 and not above 1.2.0.
bool is_supported_host_api_version(std::string_view version);
// Supported and not below 1.2.0.
bool is_host_api_version_1_2(std::string_view version);
// What the block host gates let through: the host's own version, compared
// part by part including the build part, so "1.2.0+x" is refused.
bool is_gated_host_api_version(std::string_view version);

}  // namespace ridod::block_manifest

namespace ridod::json {
template <>
struct Codec<block_manifest::ChannelField> {
  using Inner = Codec<block_manifest::ChannelWordEnum>;
  static std::string expected() { return Inner::expected(); }
  static block_manifest::ChannelField wrap(block_manifest::ChannelWordEnum e) {
    return {e == block_manifest::ChannelWordEnum::production ? block_manifest::ReleaseChannel::production
                                                             : block_manifest::ReleaseChannel::preview};
  }
  static JsonResult<block_manifest::ChannelField> read_text(TextReader& r) {
    auto e = Inner::read_text(r);
    if (!e) return fail(std::move(e).error());
    return wrap(*e);
  }
  static JsonResult<block_manifest::ChannelField> read_value(Value& v, const ReadContext& ctx) {
    auto e = Inner::read_value(v, ctx);
    if (!e) return fail(std::move(e).error());
    return wrap(*e);
  }
  static void write(Writer& w, const block_manifest::ChannelField& c) {
    Inner::write(w, c.value == block_manifest::ReleaseChannel::production ? block_manifest::ChannelWordEnum::production
                                                                          : block_manifest::ChannelWordEnum::preview);
  }
};
}  // namespace ridod::json

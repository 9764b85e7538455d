// Small record forms that other features read and this one declares once:
// a verified install fact, the size-and-digest content record, a
// save-store directory id, the expected voice package of an install and a
// save member's folder tree. Each reads an object (by key) or an array of
// its values in order; a key given twice fails the read, and integers
// never take a fraction or an exponent. The stored sign-in session is read
// beside its writer (`sessions::read_session_record`), a saved
// configuration key beside its record (`payload::read_optional_saved_key`).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::feedback {

enum class FactDriftState : std::uint8_t { ok, unknown, stale };
const json::EnumTable<FactDriftState>& json_enum(json::Tag<FactDriftState>);

// A verified fact of an install. Unknown keys are skipped.
struct FactRecord {
  std::optional<std::string> value;
  std::optional<std::string> source;
  std::optional<std::string> verified_at;
  FactDriftState state = FactDriftState::unknown;
};
const json::RecordForm<FactRecord>& json_record(json::Tag<FactRecord>);

// size and sha256, both required; any other key fails.
struct SizeSha256 {
  std::uint64_t size = 0;
  std::string sha256;
};
const json::RecordForm<SizeSha256>& json_record(json::Tag<SizeSha256>);

using DirectoryId = std::array<std::uint32_t, 3>;

// The expected voice package of an install request: size, then sha256.
struct ExpectedPak {
  std::uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const ExpectedPak&, const ExpectedPak&) = default;
};
// The object form: both keys required, other keys skipped.
const json::RecordForm<ExpectedPak>& json_record(json::Tag<ExpectedPak>);

// One file of a save member: its byte count and SHA-256. Any other key
// fails the read.
struct MemberFileDigest {
  std::uint64_t bytes = 0;
  std::string sha256;
  friend bool operator==(const MemberFileDigest&, const MemberFileDigest&) = default;
};
const json::RecordForm<MemberFileDigest>& json_record(json::Tag<MemberFileDigest>);

// One save member's folder tree: folders and files as relative paths. Both
// keys are required and any other key fails the read.
struct MemberTree {
  std::vector<std::string> directories;
  std::map<std::string, MemberFileDigest> files;
  friend bool operator==(const MemberTree&, const MemberTree&) = default;
};
const json::RecordForm<MemberTree>& json_record(json::Tag<MemberTree>);

Result<FactRecord, std::string> read_localization_fact(std::string_view text);
// null gives none; anything else is read as the record.
Result<std::optional<SizeSha256>, std::string> read_size_sha256_record(std::string_view text);
// Exactly three 32-bit unsigned integers.
Result<DirectoryId, std::string> read_directory_id(std::string_view text);
Result<std::optional<DirectoryId>, std::string> read_optional_directory_id(std::string_view text);
// The elements of an "expectPak" array: exactly two, an unsigned size (null,
// negative or fractional fails) and the sha256 text. The elements are
// consumed.
Result<ExpectedPak, std::string> read_expected_pak_array(json::Array elements);
// null gives none; anything else is read as the tree.
Result<std::optional<MemberTree>, std::string> read_optional_member_tree(std::string_view text);

// {"bytes":n,"sha256":"..."}, compact.
void write_file_digest(const MemberFileDigest& digest, json::Writer& writer);
// A compact object, "directories" then "files": the folders ascending and
// without repeats whatever order the tree holds them in, the files
// ascending by path. Fails only when the writer has failed.
Result<void, json::Error> write_member_tree(const MemberTree& tree, json::Writer& writer);

}  // namespace ridod::feedback

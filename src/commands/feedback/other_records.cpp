/*
 * Parses small JSON records through one declared form per type and writes a member tree back as
 * JSON with its folders in a fixed order. Each json_record or json_enum overload builds its table
 * on first use and hands out the same reference afterwards. Readers that take text go through
 * read_whole, which turns a parser error into display text; the optional ones ask is_null_text
 * first. The expectPak reader instead takes elements that are already parsed. The writers add to a
 * caller's json::Writer, and write_member_tree checks that writer for failure once, after its last
 * write.
 */
#include "commands/feedback/other_records.hpp"

#include <algorithm>

namespace ridod::feedback {

namespace {

// The form comes from the tag overload for T, so a type needs its json_record (or a built-in
// reading) before it can be used here. The error leaves as text because the callers return
// std::string errors.
template <class T>
Result<T, std::string> read_whole(std::string_view text) {
  auto read = json::from_text<T>(text);
  if (!read) return fail(read.error().display());
  return std::move(*read);
}

// True only when the whole text is one null. With anything but whitespace after it, as in "null
// 1", the answer is false and the caller goes on to the full read instead of reporting none.
bool is_null_text(std::string_view text) {
  json::TextReader reader(text);
  auto value = reader.value();
  return value && value->is_null() && !reader.peek_non_ws();
}

}  // namespace

// The names pair with the enumerators by position: ok, unknown, stale. Reordering or inserting in
// one list means doing the same in the other.
const json::EnumTable<FactDriftState>& json_enum(json::Tag<FactDriftState>) {
  static const auto table = json::EnumTable<FactDriftState>::sequential("FactDriftState", {"ok", "unknown", "stale"});
  return table;
}

// The order of the fields matters beyond style, since the array form of a record gives its values
// in this order.
const json::RecordForm<FactRecord>& json_record(json::Tag<FactRecord>) {
  static const auto declared = json::RecordForm<FactRecord>("Fact", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("value", &FactRecord::value)
                                   .field("source", &FactRecord::source)
                                   .field("verified_at", &FactRecord::verified_at)
                                   .field("state", &FactRecord::state);
  return declared;
}

// No unknown-key mode is passed here, unlike the forms that skip, so an extra key is an error.
const json::RecordForm<SizeSha256>& json_record(json::Tag<SizeSha256>) {
  static const auto declared = json::RecordForm<SizeSha256>("Content")
                                   .field("size", &SizeSha256::size)
                                   .field("sha256", &SizeSha256::sha256);
  return declared;
}

// Same two fields as SizeSha256 but a form of its own, because this one tolerates extra keys.
const json::RecordForm<ExpectedPak>& json_record(json::Tag<ExpectedPak>) {
  static const auto declared = json::RecordForm<ExpectedPak>("ExpectedPak", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("size", &ExpectedPak::size)
                                   .field("sha256", &ExpectedPak::sha256);
  return declared;
}

const json::RecordForm<MemberFileDigest>& json_record(json::Tag<MemberFileDigest>) {
  static const auto declared = json::RecordForm<MemberFileDigest>("FileDigest")
                                   .field("bytes", &MemberFileDigest::bytes)
                                   .field("sha256", &MemberFileDigest::sha256);
  return declared;
}

const json::RecordForm<MemberTree>& json_record(json::Tag<MemberTree>) {
  static const auto declared = json::RecordForm<MemberTree>("MemberTree")
                                   .field("directories", &MemberTree::directories)
                                   .field("files", &MemberTree::files);
  return declared;
}

Result<FactRecord, std::string> read_localization_fact(std::string_view text) { return read_whole<FactRecord>(text); }

// The null test has to come before the record read, which expects an object or an array and would
// reject null.
Result<std::optional<SizeSha256>, std::string> read_size_sha256_record(std::string_view text) {
  if (is_null_text(text)) return std::optional<SizeSha256>{};
  auto read = RIDOD_TRY(read_whole<SizeSha256>(text));
  return std::optional<SizeSha256>(std::move(read));
}

// Reads a list of any length first and counts afterwards, so a wrong count gets its own message:
// [1,2] fails with "invalid length 2, expected 3". An element that is not a 32-bit unsigned
// integer fails earlier, with the parser's error.
Result<DirectoryId, std::string> read_directory_id(std::string_view text) {
  auto read = RIDOD_TRY(read_whole<std::vector<std::uint32_t>>(text));
  if (read.size() != 3) return fail(std::string("invalid length ") + std::to_string(read.size()) + ", expected 3");
  return DirectoryId{read[0], read[1], read[2]};
}

Result<std::optional<DirectoryId>, std::string> read_optional_directory_id(std::string_view text) {
  if (is_null_text(text)) return std::optional<DirectoryId>{};
  auto read = RIDOD_TRY(read_directory_id(text));
  return std::optional<DirectoryId>(read);
}

// Both length checks come before the indexing below, which relies on exactly two elements. Each
// message names the part that failed, size or sha256, and the size is converted first, so when
// both are bad the size is the one reported.
Result<ExpectedPak, std::string> read_expected_pak_array(json::Array elements) {
  if (elements.size() < 2) {
    return fail("expectPak is too short: " + std::to_string(elements.size()) + " element(s), expected 2");
  }
  if (elements.size() > 2) {
    return fail("expectPak is too long: " + std::to_string(elements.size()) + " elements, expected 2");
  }
  auto size = json::from_value<std::uint64_t>(std::move(elements[0]));
  if (!size) return fail("expectPak size: " + size.error().display());
  auto sha256 = json::from_value<std::string>(std::move(elements[1]));
  if (!sha256) return fail("expectPak sha256: " + sha256.error().display());
  return ExpectedPak{*size, std::move(*sha256)};
}

Result<std::optional<MemberTree>, std::string> read_optional_member_tree(std::string_view text) {
  if (is_null_text(text)) return std::optional<MemberTree>{};
  auto read = RIDOD_TRY(read_whole<MemberTree>(text));
  return std::optional<MemberTree>(std::move(read));
}

// Returns nothing about failure; a failed write stays in the writer, where write_member_tree finds
// it.
void write_file_digest(const MemberFileDigest& digest, json::Writer& writer) {
  writer.begin_object();
  writer.key("bytes");
  writer.unsigned_int(digest.bytes);
  writer.key("sha256");
  writer.string(digest.sha256);
  writer.end_object();
}

Result<void, json::Error> write_member_tree(const MemberTree& tree, json::Writer& writer) {
  // Views avoid copying the names and leave the tree untouched; they point into tree.directories,
  // which outlives them here.
  std::vector<std::string_view> folders(tree.directories.begin(), tree.directories.end());
  std::sort(folders.begin(), folders.end());
  // std::unique drops only neighbouring repeats, so the sort must come first: b, a, b becomes a,
  // b, b and then a, b.
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  writer.begin_object();
  writer.key("directories");
  writer.begin_array();
  for (const auto folder : folders) writer.string(folder);
  writer.end_array();
  writer.key("files");
  writer.begin_object();
  // The map already iterates in ascending path order and holds each path once, so the files need
  // no sort of their own.
  for (const auto& [path, digest] : tree.files) {
    writer.key(path);
    write_file_digest(digest, writer);
  }
  writer.end_object();
  writer.end_object();
  if (const auto& failure = writer.failure()) return fail(*failure);
  return ok;
}

}  // namespace ridod::feedback

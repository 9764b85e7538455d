#include "commands/feedback/other_records.hpp"

namespace ridod::feedback {

namespace {

template <class T>
Result<T, std::string> read_whole(std::string_view text) {
  auto read = json::from_text<T>(text);
  if (!read) return fail(read.error().display());
  return std::move(*read);
}

bool is_null_text(std::string_view text) {
  json::TextReader reader(text);
  auto value = reader.value();
  return value && value->is_null() && !reader.peek_non_ws();
}

}  // namespace

const json::RecordSpec<SessionRecord>& json_record(json::Tag<SessionRecord>) {
  static const auto declared = json::RecordSpec<SessionRecord>("Session", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("epoch", &SessionRecord::epoch)
                                   .field("state", &SessionRecord::state)
                                   .field("sub", &SessionRecord::sub);
  return declared;
}

const json::EnumTable<FactDriftState>& json_enum(json::Tag<FactDriftState>) {
  static const auto table = json::EnumTable<FactDriftState>::sequential("FactDriftState", {"ok", "unknown", "stale"});
  return table;
}

const json::RecordSpec<FactRecord>& json_record(json::Tag<FactRecord>) {
  static const auto declared = json::RecordSpec<FactRecord>("Fact", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("value", &FactRecord::value)
                                   .field("source", &FactRecord::source)
                                   .field("verified_at", &FactRecord::verified_at)
                                   .field("state", &FactRecord::state);
  return declared;
}

const json::RecordSpec<SizeSha256>& json_record(json::Tag<SizeSha256>) {
  static const auto declared = json::RecordSpec<SizeSha256>("Content")
                                   .field("size", &SizeSha256::size)
                                   .field("sha256", &SizeSha256::sha256);
  return declared;
}

const json::RecordSpec<SavedKeyRecord>& json_record(json::Tag<SavedKeyRecord>) {
  static const auto declared = json::RecordSpec<SavedKeyRecord>("SavedKey")
                                   .field("name", &SavedKeyRecord::name)
                                   .field("value", &SavedKeyRecord::value);
  return declared;
}

Result<SessionRecord, std::string> read_session_record(std::string_view text) { return read_whole<SessionRecord>(text); }

Result<FactRecord, std::string> read_localization_fact(std::string_view text) { return read_whole<FactRecord>(text); }

Result<std::optional<SizeSha256>, std::string> read_size_sha256_record(std::string_view text) {
  if (is_null_text(text)) return std::optional<SizeSha256>{};
  auto read = RIDOD_TRY(read_whole<SizeSha256>(text));
  return std::optional<SizeSha256>(std::move(read));
}

Result<std::optional<SavedKeyRecord>, std::string> read_optional_saved_key(std::string_view text) {
  if (is_null_text(text)) return std::optional<SavedKeyRecord>{};
  auto read = RIDOD_TRY(read_whole<SavedKeyRecord>(text));
  return std::optional<SavedKeyRecord>(std::move(read));
}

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

}  // namespace ridod::feedback

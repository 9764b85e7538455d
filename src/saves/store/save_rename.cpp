/*
 * Maps a rename record to and from JSON, and reads the file and folder identities the save store
 * compares. Text and value readers share one record form and end in the same normalizing step as
 * the writer, so a flag given as false never reaches a caller or the output. Identities come from
 * an opened file or folder, and a failed open or metadata call is passed on as its IoError.
 */
#include "saves/store/save_rename.hpp"

#include <algorithm>
#include <array>

namespace ridod::saves {

namespace {

// `Rename`'s keys in declared order.
constexpr std::array<std::string_view, 9> save_rename_keys = {
    "relative", "version", "next", "before", "after", "blobs", "expect_blob_count", "display", "stage_id"};

}  // namespace

std::optional<std::size_t> match_save_stage_field(std::string_view key) {
  for (std::size_t i = 0; i < save_rename_keys.size(); ++i) {
    const auto declared = save_rename_keys[i];
    // std::equal takes its length from the first range alone; without this test a shorter key
    // would be read past its end.
    if (declared.size() != key.size()) continue;
    if (std::equal(declared.begin(), declared.end(), key.begin())) return i;
  }
  return std::nullopt;
}

const json::RecordForm<Rename>& json_record(json::Tag<Rename>) {
  // Built once, on the first call. match_save_stage_field answers with an index, so the field
  // calls below must keep the order of save_rename_keys; a new field belongs at the same place in
  // both.
  static const auto declared = json::RecordForm<Rename>("Rename", json::Casing::snake, json::UnknownKeys::skip)
                                   .match_keys(&match_save_stage_field)
                                   .field("relative", &Rename::relative)
                                   .field("version", &Rename::version)
                                   .field("next", &Rename::next)
                                   .field("before", &Rename::before)
                                   .field("after", &Rename::after)
                                   .field("blobs", &Rename::blobs)
                                   .field("expect_blob_count", &Rename::expect_blob_count,
                                          json::FieldOptions{.defaulted = true, .skip_if_none = true})
                                   .field("display", &Rename::display)
                                   .field("stage_id", &Rename::stage_id,
                                          json::FieldOptions{.defaulted = true, .skip_if_none = true});
  return declared;
}

namespace {
// The flag is a presence: false and absent mean the same and both are
// left out when written.
Rename rename_normalized(Rename rename) {
  // An empty optional does not equal false, so this clears just a present false. After it, records
  // read with false and without the key compare equal.
  if (rename.expect_blob_count == false) rename.expect_blob_count.reset();
  return rename;
}
}  // namespace

Result<SaveFileIdentity, IoError> read_file_identity(platform::File& file) {
  auto status = file.metadata();
  if (!status) return fail(status.error());
  // The device is cut to its low half, but the link count is capped: a count of 2^32 + 1 reads as
  // 0xFFFFFFFF and not as a misleading 1.
  return SaveFileIdentity{static_cast<std::uint32_t>(status->identity.device & 0xFFFFFFFFu), status->identity.inode,
                          static_cast<std::uint32_t>(std::min<std::uint64_t>(status->link_count, 0xFFFFFFFFu))};
}

Result<DirectoryId, IoError> read_directory_id(const std::filesystem::path& folder) {
  auto dir = platform::Dir::open(folder);
  if (!dir) return fail(dir.error());
  auto status = platform::metadata_of(*dir);
  if (!status) return fail(status.error());
  // An inode of 0x0000000500000007 is recorded as 5 and 7, so no bit of it is lost.
  return DirectoryId{static_cast<std::uint32_t>(status->identity.device & 0xFFFFFFFFu),
                     static_cast<std::uint32_t>(status->identity.inode >> 32),
                     static_cast<std::uint32_t>(status->identity.inode & 0xFFFFFFFFu)};
}

Result<std::string, json::Error> write_rename_text(const Rename& rename) {
  return json::to_json_text(rename_normalized(rename), json::Style::compact);
}

json::JsonResult<Rename> read_rename_text(std::string_view text) {
  auto read = json::from_text<Rename>(text);
  if (!read) return read;
  return rename_normalized(std::move(*read));
}

json::JsonResult<Rename> read_rename_value(const json::Value& value) {
  auto read = json::from_value<Rename>(value);
  if (!read) return read;
  return rename_normalized(std::move(*read));
}

}  // namespace ridod::saves

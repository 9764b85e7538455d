// The four files of one resumable download and its checkpoint record.
//
// Beside the finished file N the download keeps N.part (the bytes so far),
// N.part.json (the checkpoint: which download the part belongs to and the
// validators the server gave) and N.part.json.tmp (the checkpoint while it
// is written). Reading never changes a file, and every checkpoint that
// cannot be used reads as none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "core/json/record.hpp"

namespace ridod::transfer {

namespace stdfs = std::filesystem;

struct ResumablePaths {
  stdfs::path target;
  stdfs::path part;
  stdfs::path checkpoint;
  stdfs::path checkpoint_tmp;
  friend bool operator==(const ResumablePaths&, const ResumablePaths&) = default;
};

// The resume checkpoint (not the account link's record of the same name).
struct Metadata {
  std::optional<std::string> url;
  std::optional<std::string> response_url;
  std::string version;
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};
const json::RecordForm<Metadata>& json_record(json::Tag<Metadata>);

// A checkpoint larger than this is not one the program wrote; it reads as
// none rather than being loaded whole.
inline constexpr std::uint64_t checkpoint_cap = 64 * 1024;

ResumablePaths resumable_paths_for(const stdfs::path& folder, const std::string& file_name);

// None for a missing, unreadable, linked, oversized or malformed file.
std::optional<Metadata> read_resume_checkpoint(const ResumablePaths& paths);
// Writes the compact record to checkpoint_tmp and renames it over the
// checkpoint (no flush to stable storage).
Result<void, std::string> write_resume_checkpoint(const ResumablePaths& paths, const Metadata& metadata);

// A file that is not there counts as removed.
Result<void, std::string> remove_resumable_file(const stdfs::path& path);
// part, checkpoint, checkpoint_tmp in this order; the first failure ends it.
Result<void, std::string> remove_resume_files(const ResumablePaths& paths);
// Removes the other voice-pack files of the folder and keeps the current
// download's four.
Result<void, std::string> prune_voice_pack_files(const stdfs::path& folder, const ResumablePaths& current);

// "磁盘空间不够：" + text for a full disk (codes 39 and 112), otherwise
// "读写语音包缓存失败: " + text.
std::string describe_resumable_io_error(const IoError& error);

}  // namespace ridod::transfer

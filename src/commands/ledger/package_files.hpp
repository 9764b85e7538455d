// The steps with which installs bring a package's files into a game folder
// beside the install ledger.
//
// What this unit promises:
// - `is_package_relative_path` passes only plain relative names joined by
//   "/": no empty, "." or ".." part, no leading or doubled "/", and no
//   backslash, colon, "{" or "}" anywhere (no drive, stream name or
//   unfilled placeholder). Non-ASCII names pass.
// - `zip_entry_file_time` reads an entry's MS-DOS time as the machine's
//   local time: an impossible date or time, or a reading skipped by a
//   daylight-saving change, gives none; a reading that exists twice gives
//   the earlier instant.
// - `extract_zip_entry_to_file` never opens the target for writing: the
//   entry goes to the target's ".tmp" sibling (a stale one is overwritten),
//   which is flushed to disk and renamed over the target; the folder is
//   flushed after the rename. Until the rename the target keeps its
//   previous content, after it the whole entry, also across a power cut.
//   A failure deletes the temporary file. The entry is copied through the
//   ZIP layer's one checked read (`zip::stream_entry`): an entry that
//   unpacks to more or less than it declares, fails its CRC-32 or does not
//   decompress fails the extraction, and the target keeps what it held.
//   Temporary sibling: L10NString.dat -> L10NString.dat.tmp.
// - `ZipEntryBatch` brings many entries in with the same promise for each
//   target, at the cost of two flushes for the whole batch: every entry
//   is written to its ".tmp" sibling unflushed; `commit` then flushes the
//   volume once (all data on disk), renames each temporary over its
//   target, and flushes the volume again (the new names on disk) before
//   it returns. A crash before the first flush ends leaves every target
//   as it was (and stale ".tmp" siblings, which a later extraction
//   overwrites); one during the renames leaves each target old or whole.
//   A failure, or a batch dropped before `commit`, deletes the temporary
//   files not yet moved. One read buffer serves the whole batch.
//   `Flush::each_file` instead flushes each file and each folder it
//   renamed in (for batches of a few files on a busy volume).
//   `Flush::unpublished_folder` is for targets in a folder of the caller's
//   that nothing reads until the caller moves it into place after
//   `commit`: entries are written to their targets directly, and `commit`
//   flushes the volume once. A failure, or a batch dropped before
//   `commit`, deletes the files it wrote.
//   `extract` answers the byte count it wrote.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/zip/dos_time.hpp"
#include "core/zip/reader.hpp"

namespace ridod::ledger {

inline constexpr std::string_view create_dir_failed_prefix = "创建目录失败: ";
inline constexpr std::string_view create_file_failed_prefix = "创建文件失败: ";
inline constexpr std::string_view extract_failed_prefix = "解压文件失败: ";

bool is_package_relative_path(std::string_view text);

std::optional<std::chrono::system_clock::time_point> zip_entry_file_time(const std::optional<zip::DosDateTime>& stamp);

// Extracts entry `index` of `archive` to `target`.
Result<void, std::string> extract_zip_entry_to_file(const zip::ZipArchive& archive, std::size_t index,
                                                    const std::filesystem::path& target);

class ZipEntryBatch {
public:
  enum class Flush { each_file, whole_volume, unpublished_folder };

  // All targets of a whole-volume batch are on the volume of the first
  // one's folder.
  ZipEntryBatch(const zip::ZipArchive& archive, Flush flush);
  ~ZipEntryBatch();
  ZipEntryBatch(const ZipEntryBatch&) = delete;
  ZipEntryBatch& operator=(const ZipEntryBatch&) = delete;

  // Writes entry `index` to `target`'s ".tmp" sibling (to `target` itself
  // in an unpublished folder); the byte count written.
  Result<std::uint64_t, std::string> extract(std::size_t index, const std::filesystem::path& target);
  // Makes every extracted entry its target's content, durably.
  Result<void, std::string> commit();

private:
  struct Staged {
    std::filesystem::path temporary;
    std::filesystem::path target;
  };
  void drop_staged();

  const zip::ZipArchive& archive_;
  Flush flush_;
  std::unique_ptr<std::byte[]> buffer_;
  std::vector<Staged> staged_;
  std::vector<std::filesystem::path> made_folders_;
  struct VolumeHandle;
  std::unique_ptr<VolumeHandle> volume_;
};

}  // namespace ridod::ledger

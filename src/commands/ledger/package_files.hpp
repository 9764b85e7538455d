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
//   A failure deletes the temporary file.
//   Temporary sibling: L10NString.dat -> L10NString.dat.tmp.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace ridod::ledger

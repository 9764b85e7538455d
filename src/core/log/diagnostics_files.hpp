// Guarded file operations for the program's logs, reports and small state
// files in the data folders. Every path must be absolute and free of links
// (the Windows system's reparse points) along its whole chain; a write
// replaces the whole file or leaves the old one; a read never loads more
// than the caller's cap. Failures are texts that callers pass on or log as
// they are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace ridod::log {

inline constexpr std::string_view diagnostics_path_not_absolute_text = "诊断路径必须是绝对路径";
inline constexpr std::string_view diagnostics_path_has_link_text = "诊断路径含重解析点";
inline constexpr std::string_view diagnostics_path_invalid_text = "诊断路径无效";
inline constexpr std::string_view diagnostics_random_failure_text = "随机编号生成失败";
inline constexpr std::string_view diagnostics_file_is_link_text = "诊断文件含重解析点";
inline constexpr std::string_view diagnostics_file_too_large_or_not_file_text =
    "诊断文件超过上限或不是普通文件";
inline constexpr std::string_view diagnostics_file_too_large_text = "诊断文件超过上限";

// Removes from `folder` the ".<32 hex>-<pid>.tmp" files of writers that
// are no longer running; a running writer's temporary stays.
void remove_stray_diagnostics_temporaries(const std::filesystem::path& folder);

// Succeeds when the path is absolute and neither it nor any existing
// ancestor is a link. Missing components are fine.
Result<void, std::string> check_diagnostics_path(const std::filesystem::path& path);

// The named steps of that replacement; a test build ends the process at
// the step named by RIDOD_CRASH_AT.
inline constexpr std::string_view crash_diagnostics_after_temp_synced = "diagnostics-write.after-temp-synced";
inline constexpr std::string_view crash_diagnostics_after_replace = "diagnostics-write.after-replace";

// Replaces the target with `bytes` through a new temporary sibling
// (".<32 hex>-<writer's pid>.tmp") that is flushed and then renamed over
// the target; after it, the temporaries of writers that died before their
// rename (a cut process) are removed from the folder.
// Missing parent folders are created. On failure the target keeps its old
// content and no temporary file is left behind.
Result<void, std::string> write_diagnostics_file_atomically(const std::filesystem::path& target,
                                                            std::string_view bytes);

// The file's bytes when it is a regular file of at most `cap` bytes. A
// missing file fails with the I/O error's text.
Result<std::string, std::string> read_diagnostics_file_capped(const std::filesystem::path& path,
                                                              std::uint64_t cap);

// The process-wide lock under which the installation identifier file is
// read, created or removed, so an identifier is never removed while it is
// being created.
std::mutex& install_id_lock();

// "diagnostics/install-id" under a data folder.
std::filesystem::path install_id_path(const std::filesystem::path& data_folder);

// The installation identifier kept in "diagnostics/install-id" under a data
// folder: the file's content when it is exactly 32 hexadecimal characters
// (either letter case; the file is read up to 128 bytes), otherwise 32 new
// random lowercase ones written in its place through a temporary file.
// Fails with the failure text of the random source or of the write.
Result<std::string, std::string> load_or_create_install_id(const std::filesystem::path& data_folder);

// Removes the installation identifier file of a data folder; a file that is
// already gone counts as removed.
Result<void, std::string> remove_install_id(const std::filesystem::path& data_folder);

}  // namespace ridod::log

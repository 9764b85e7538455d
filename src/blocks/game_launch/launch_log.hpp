// The launch logs of managed GTA6 launches: one fresh file per launch in
// "data/logs" of the install root, which becomes the game's standard
// output and error and takes the launch's own "[host] " lines.
//
// Promises:
// - A new log's name sorts after every well-formed log already there,
//   also when the clock was set back; the file is created only when no
//   file of that name exists, and every write goes to its end.
// - Nothing is created or removed when the folder is, or lies under, a
//   link; only well-formed names that are plain files are counted or
//   removed, and the four newest older logs stay.
// - A log that cannot be removed costs one host line in the new log and
//   never fails the launch.
// - The exit of the launched process is appended as a host line of its
//   own, after a line break (the game's last line may lack one): its exit
//   code when it is known, else that it could not be read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace ridod::game_launch {

inline constexpr std::string_view launch_log_prefix = "gta6-launch-";
inline constexpr std::string_view launch_log_suffix = ".log";
inline constexpr std::size_t launch_log_name_length = 69;
inline constexpr std::size_t kept_older_logs = 4;
inline constexpr std::string_view remove_failed_host_line = "[host] could not remove an old launch log\n";

// The timestamp of a well-formed launch log name, or none.
std::optional<std::uint64_t> launch_log_timestamp(std::string_view name);
// "gta6-launch-" + 20 digits + "-" + the 32 hex digits + ".log".
std::string launch_log_name(std::uint64_t timestamp_ms, std::string_view hex32);

struct LaunchLog {
  std::filesystem::path path;
  platform::File file;
};
Result<LaunchLog, IoError> create_launch_log(const std::filesystem::path& install_root);

// "[host] " + `text` + "\n", appended; a failed write is dropped (the log is
// best effort and never stops a launch).
void write_launch_log_line(platform::File& log, std::string_view text);

// The text appended when the launched process ended: "\n[host] exit_code="
// and the code, or "\n[host] could not read the exit code", then "\n".
std::string launch_exit_host_text(std::optional<int> exit_code);

// Waits on a thread of its own ("vantle-exit-log") for `process` to end,
// then appends its exit to `log`. False when the thread could not start
// (nothing is written then; the caller says so in the log).
bool watch_launch_exit(platform::ProcessHandle process, std::shared_ptr<platform::File> log);

}  // namespace ridod::game_launch
